// A request that failed in transport: no connection, a host not found, a time-out, a
// cancelled transfer or a body cut short. Its description is the network layer's own text.
#pragma once

#include <QNetworkReply>
#include <QString>

#include <stdexcept>

namespace quill {

class NetworkError : public std::runtime_error
{
public:
    NetworkError(QNetworkReply::NetworkError code, const QString &description);

    QNetworkReply::NetworkError code() const { return m_code; }
    const QString &description() const { return m_description; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
};

} // namespace quill
