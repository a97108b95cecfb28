// The error of all transcription code. Its description is what the user sees.
#pragma once

#include <QString>

#include <stdexcept>

namespace quill {

class TranscriptionError : public std::runtime_error
{
public:
    enum class Kind {
        // These five carry a detail, appended to their text unchanged.
        modelNotFound,
        modelLoadFailed,
        modelDownloadFailed,
        transcriptionFailed,
        apiError,
        // These carry nothing.
        modelNotLoaded,
        noAudioData,
        permissionDenied,
        networkUnavailable,
        invalidAPIKey,
        invalidURL,
        serviceNotConfigured,
    };

    // The detail is ignored for the kinds that carry none.
    explicit TranscriptionError(Kind kind, QString detail = {});

    static TranscriptionError modelNotFound(QString detail);
    static TranscriptionError modelLoadFailed(QString detail);
    static TranscriptionError modelDownloadFailed(QString detail);
    static TranscriptionError transcriptionFailed(QString detail);
    static TranscriptionError apiError(QString detail);

    Kind kind() const { return m_kind; }
    // Empty for the kinds that carry none.
    const QString &detail() const { return m_detail; }
    QString description() const;

    static bool carriesDetail(Kind kind);
    static QString description(Kind kind, const QString &detail);

private:
    Kind m_kind;
    QString m_detail;
};

} // namespace quill
