/*
 * Builds recorder errors whose what() text is the same user-facing sentence that description(kind)
 * returns, so both always agree.
 */
#include "speech/AudioRecorderError.h"

namespace quill {

// The runtime_error message is converted from the description once, at construction.
AudioRecorderError::AudioRecorderError(Kind kind)
    : std::runtime_error(description(kind).toStdString())
    , m_kind(kind)
{
}

QString AudioRecorderError::description(Kind kind)
{
    // Each kind maps to one fixed English sentence; a value outside the enumerators falls through
    // the switch to a default-constructed QString.
    switch (kind) {
    case Kind::permissionDenied:
        return QStringLiteral(
            "Microphone permission denied. Please enable microphone access in your privacy settings.");
    case Kind::engineSetupFailed:
        return QStringLiteral("Failed to setup audio engine.");
    case Kind::noInputNode:
        return QStringLiteral("No audio input device found.");
    case Kind::formatCreationFailed:
        return QStringLiteral("Failed to create audio format.");
    case Kind::converterCreationFailed:
        return QStringLiteral("Failed to create audio converter.");
    case Kind::bufferCreationFailed:
        return QStringLiteral("Failed to create audio buffer.");
    case Kind::alreadyRecording:
        return QStringLiteral("Recording is already in progress.");
    case Kind::inputStopped:
        return QStringLiteral("The microphone stopped.");
    }
    return {};
}

} // namespace quill
