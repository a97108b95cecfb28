/*
 * Builds the messages for audio-input errors. Each error kind maps to a fixed sentence, with any
 * detail appended after a space. The same text serves as the exception's what() and as
 * description().
 */
#include "platform/AudioInput.h"

#include <utility>

namespace quill {

namespace {
QString describe(AudioInputError::Kind kind, const QString &detail)
{
    QString text;
    switch (kind) {
    case AudioInputError::Kind::noInputDevice:
        text = QStringLiteral("No audio input device found.");
        break;
    case AudioInputError::Kind::serverUnavailable:
        text = QStringLiteral("The sound server is not available.");
        break;
    case AudioInputError::Kind::formatCreationFailed:
        text = QStringLiteral("Unsupported audio format.");
        break;
    case AudioInputError::Kind::converterCreationFailed:
        text = QStringLiteral("Failed to create audio converter.");
        break;
    case AudioInputError::Kind::bufferCreationFailed:
        text = QStringLiteral("Failed to create audio buffer.");
        break;
    case AudioInputError::Kind::conversionFailed:
        text = QStringLiteral("Audio conversion failed.");
        break;
    case AudioInputError::Kind::startFailed:
        text = QStringLiteral("The audio input could not be started.");
        break;
    }
    // An empty detail leaves the sentence as it is, with no trailing space.
    if (!detail.isEmpty())
        text += QLatin1Char(' ') + detail;
    return text;
}
} // namespace

// The base class is initialised before the members, so detail is read for the what() text before
// it is moved into m_detail.
AudioInputError::AudioInputError(Kind kind, QString detail)
    : std::runtime_error(describe(kind, detail).toStdString())
    , m_kind(kind)
    , m_detail(std::move(detail))
{
}

QString AudioInputError::description() const { return describe(m_kind, m_detail); }

} // namespace quill
