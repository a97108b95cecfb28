// The remote Whisper service: a whole recording in one request, either straight to OpenAI with
// the user's own key or through the Quillbend backend with the service key. No streaming.
// Main thread only; keeps nothing between calls.
#pragma once

#include "service/ServiceEndpoints.h"
#include "speech/TranscriptionService.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <chrono>

namespace quill {

class AuthenticationManager;

class OpenAIWhisperService final : public TranscriptionService
{
public:
    static constexpr std::chrono::seconds requestTimeout {60};
    static inline const QString openAITranscriptionPath = QStringLiteral("/v1/audio/transcriptions");
    static inline const QString backendTranscriptionPath = QStringLiteral("/transcription/whisper");

    // openAIBaseAddress: scheme and host of OpenAI's API, no trailing slash.
    OpenAIWhisperService(OpenAIWhisperMode mode, AuthenticationManager &authManager,
                         QString openAIBaseAddress = QString::fromUtf16(defaultOpenAIBaseAddress));
    ~OpenAIWhisperService() override;

    STTServiceType serviceType() const override { return STTServiceType::openAIWhisper; }
    QString displayName() const override;
    bool requiresNetwork() const override { return true; }
    OpenAIWhisperMode mode() const { return m_mode; }

    // Checks that the route's key is there; sends nothing. Throws TranscriptionError
    // (serviceNotConfigured for the backend, invalidAPIKey for OpenAI).
    QCoro::Task<> prepare() override;
    // Throws TranscriptionError, NetworkError for a failure in transport, DecodingError for a
    // reply that doesn't decode.
    using TranscriptionService::transcribe;
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override;

    // The two requests; each returns the cleaned text.
    QCoro::Task<QString> transcribeWithOpenAI(QByteArray wav, std::optional<STTHints> hints);
    QCoro::Task<QString> transcribeViaBackend(QByteArray wav, std::optional<STTHints> hints);

private:
    OpenAIWhisperMode m_mode;
    QPointer<AuthenticationManager> m_authManager;
    QString m_openAIBaseAddress;
};

} // namespace quill
