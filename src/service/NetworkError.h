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

    // A transfer that took too long: silent past its transfer time-out (which Qt reports as an
    // abort) or past the longest the whole exchange may take.
    static NetworkError timedOut();

    // Whether a reply's error is a failure of the connection itself. Qt reports an HTTP error
    // status as a reply error too (400 as a protocol error, 407 as a proxy one): a reply with
    // such a status is an answer.
    static bool isConnectionFailure(QNetworkReply::NetworkError error);

    QNetworkReply::NetworkError code() const { return m_code; }
    const QString &description() const { return m_description; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
};

} // namespace quill
