// How both combined dictation paths (WebSocket and upload) report a failure. Its users read
// the three fields; it has no text of its own for the user.
#pragma once

#include "service/DictationErrorCode.h"

#include <QByteArray>
#include <QString>

#include <exception>

namespace quill {

class CombinedDictationError : public std::exception
{
public:
    CombinedDictationError(DictationErrorCode code, QString message, bool isRecoverable);

    DictationErrorCode code() const { return m_code; }
    const QString &message() const { return m_message; }
    // The service's "recoverable" flag, or true for a lost connection.
    bool isRecoverable() const { return m_isRecoverable; }

    const char *what() const noexcept override;

    bool operator==(const CombinedDictationError &other) const;

private:
    DictationErrorCode m_code;
    QString m_message;
    bool m_isRecoverable;
    QByteArray m_what;
};

} // namespace quill
