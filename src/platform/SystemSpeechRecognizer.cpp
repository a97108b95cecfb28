/*
 * Builds the recognizer's error so that its text reaches both what() and description().
 */
#include "platform/SystemSpeechRecognizer.h"

namespace quill {

SpeechRecognitionError::SpeechRecognitionError(const QString &description)
    : std::runtime_error(description.toStdString())
    , m_description(description)
{
}

} // namespace quill
