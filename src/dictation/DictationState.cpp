/*
 * Turns dictation states and error kinds into short names for diagnostics. A previewing state
 * reports only its text's length, and an error state names its error kind, so no dictated words
 * reach the logs. Each switch has one case per enumerator. A value outside them, such as one cast
 * from a stray integer, gives an empty string.
 */
#include "dictation/DictationState.h"

namespace quill {

QString describe(DictationError::Kind kind)
{
    switch (kind) {
    case DictationError::Kind::rateLimitExceeded:
        return QStringLiteral("rateLimitExceeded");
    case DictationError::Kind::emptyTranscript:
        return QStringLiteral("emptyTranscript");
    case DictationError::Kind::transcriptionFailed:
        return QStringLiteral("transcriptionFailed");
    case DictationError::Kind::generationFailed:
        return QStringLiteral("generationFailed");
    case DictationError::Kind::insertionFailed:
        return QStringLiteral("insertionFailed");
    case DictationError::Kind::permissionDenied:
        return QStringLiteral("permissionDenied");
    case DictationError::Kind::modelNotDownloaded:
        return QStringLiteral("modelNotDownloaded");
    case DictationError::Kind::modelDownloading:
        return QStringLiteral("modelDownloading");
    case DictationError::Kind::microphoneStopped:
        return QStringLiteral("microphoneStopped");
    case DictationError::Kind::noMicrophone:
        return QStringLiteral("noMicrophone");
    case DictationError::Kind::soundServerUnavailable:
        return QStringLiteral("soundServerUnavailable");
    }
    return {};
}

QString describe(const DictationState &state)
{
    switch (state.kind) {
    case DictationState::Kind::idle:
        return QStringLiteral("idle");
    case DictationState::Kind::waitingForMicrophone:
        return QStringLiteral("waitingForMicrophone");
    case DictationState::Kind::listening:
        return QStringLiteral("listening");
    case DictationState::Kind::processing:
        return QStringLiteral("processing");
    case DictationState::Kind::previewing:
        // The count is in UTF-16 code units, not graphemes: a preview of "hello world" reads
        // "previewing(11 chars)".
        return QStringLiteral("previewing(%1 chars)").arg(state.text.size());
    case DictationState::Kind::inserting:
        return QStringLiteral("inserting");
    case DictationState::Kind::inserted:
        return QStringLiteral("inserted");
    case DictationState::Kind::transcribed:
        return QStringLiteral("transcribed");
    case DictationState::Kind::error:
        // An error state without its error gives "error()" rather than failing.
        return QStringLiteral("error(%1)").arg(state.error ? describe(state.error->kind) : QString());
    case DictationState::Kind::cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

} // namespace quill
