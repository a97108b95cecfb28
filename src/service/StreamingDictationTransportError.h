// Why no WebSocket transport could be made for the signed-in user.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace quill {

class StreamingDictationTransportError : public std::exception
{
public:
    static constexpr char16_t errorDomain[] = u"StreamingDictationTransport";

    // No service key is held: code -1, "No API key configured".
    static StreamingDictationTransportError noAPIKey();

    QString domain() const { return QString::fromUtf16(errorDomain); }
    int code() const { return m_code; }
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    StreamingDictationTransportError(int code, QString description);

    int m_code;
    QString m_description;
    QByteArray m_what;
};

} // namespace quill
