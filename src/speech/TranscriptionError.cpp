/*
 * Builds the user-facing message of a transcription error from its kind and, for the five kinds
 * that carry one, a detail string. The constructor passes the detail through carriesDetail()
 * twice: once for the text handed to std::runtime_error and once for the stored detail. As a
 * result, what() and description() give the same words, and a detail given to a kind that carries
 * none is dropped. The named factories are shorthands for the kinds that carry a detail.
 */
#include "speech/TranscriptionError.h"

#include <utility>

namespace quill {

// Any kind not listed, including one added to the enum later, falls to the default and loses its
// detail in the constructor.
bool TranscriptionError::carriesDetail(Kind kind)
{
    switch (kind) {
    case Kind::modelNotFound:
    case Kind::modelLoadFailed:
    case Kind::modelDownloadFailed:
    case Kind::transcriptionFailed:
    case Kind::apiError:
        return true;
    default:
        return false;
    }
}

// The detail follows the colon and space unchanged. For example, modelNotFound with "tiny" gives
// "Model not found at: tiny", and an empty detail leaves the text ending in ": ".
QString TranscriptionError::description(Kind kind, const QString &detail)
{
    switch (kind) {
    case Kind::modelNotFound:
        return QStringLiteral("Model not found at: ") + detail;
    case Kind::modelLoadFailed:
        return QStringLiteral("Failed to load model: ") + detail;
    case Kind::modelDownloadFailed:
        return QStringLiteral("Failed to download model: ") + detail;
    case Kind::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + detail;
    case Kind::apiError:
        return QStringLiteral("API error: ") + detail;
    case Kind::modelNotLoaded:
        return QStringLiteral("Transcription model not loaded. Please wait for initialization.");
    case Kind::noAudioData:
        return QStringLiteral("No audio data to transcribe.");
    case Kind::permissionDenied:
        return QStringLiteral("Speech recognition permission denied. Please enable in System Settings.");
    case Kind::networkUnavailable:
        return QStringLiteral("Network connection required for this transcription service.");
    case Kind::invalidAPIKey:
        return QStringLiteral("Invalid API key. Please check your OpenAI API key.");
    case Kind::invalidURL:
        return QStringLiteral("Invalid API URL. Please contact support.");
    case Kind::serviceNotConfigured:
        return QStringLiteral("Transcription service not configured. Please check settings.");
    }
    // Reached only for a value outside the enumerators, since every listed case returns; such a
    // value yields an empty text.
    return {};
}

// The detail is filtered before both uses, so permissionDenied built with a detail still gets the
// fixed permission text and an empty detail().
TranscriptionError::TranscriptionError(Kind kind, QString detail)
    : std::runtime_error(description(kind, carriesDetail(kind) ? detail : QString()).toStdString())
    , m_kind(kind)
    , m_detail(carriesDetail(kind) ? std::move(detail) : QString())
{
}

TranscriptionError TranscriptionError::modelNotFound(QString detail)
{
    return TranscriptionError(Kind::modelNotFound, std::move(detail));
}

TranscriptionError TranscriptionError::modelLoadFailed(QString detail)
{
    return TranscriptionError(Kind::modelLoadFailed, std::move(detail));
}

TranscriptionError TranscriptionError::modelDownloadFailed(QString detail)
{
    return TranscriptionError(Kind::modelDownloadFailed, std::move(detail));
}

TranscriptionError TranscriptionError::transcriptionFailed(QString detail)
{
    return TranscriptionError(Kind::transcriptionFailed, std::move(detail));
}

TranscriptionError TranscriptionError::apiError(QString detail)
{
    return TranscriptionError(Kind::apiError, std::move(detail));
}

// Gives the same text as what(), rebuilt as a QString from the kind and the already filtered
// detail.
QString TranscriptionError::description() const { return description(m_kind, m_detail); }

} // namespace quill
