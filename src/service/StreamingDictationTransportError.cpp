/*
 * Builds the error thrown when no transport can be made. m_what is filled from m_description,
 * which is declared before it and so is already set, and it keeps the UTF-8 bytes that what()
 * points into.
 */
#include "service/StreamingDictationTransportError.h"

namespace quill {

StreamingDictationTransportError::StreamingDictationTransportError(int code, QString description)
    : m_code(code)
    , m_description(std::move(description))
    , m_what(m_description.toUtf8())
{
}

StreamingDictationTransportError StreamingDictationTransportError::noAPIKey()
{
    return StreamingDictationTransportError(-1, QStringLiteral("No API key configured"));
}

} // namespace quill
