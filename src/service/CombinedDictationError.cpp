/*
 * Holds one dictation failure and its what() text, built once from the code's raw name, ": " and
 * the message; equality ignores that text.
 */
#include "service/CombinedDictationError.h"

namespace quill {

CombinedDictationError::CombinedDictationError(DictationErrorCode code, QString message, bool isRecoverable)
    : m_code(code)
    , m_message(std::move(message))
    , m_isRecoverable(isRecoverable)
    , m_what((toRaw(code) + QStringLiteral(": ") + m_message).toUtf8())
{
}

const char *CombinedDictationError::what() const noexcept
{
    // Valid as long as this error lives.
    return m_what.constData();
}

bool CombinedDictationError::operator==(const CombinedDictationError &other) const
{
    return m_code == other.m_code && m_message == other.m_message && m_isRecoverable == other.m_isRecoverable;
}

} // namespace quill
