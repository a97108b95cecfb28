// The transcription service of the desktop's own speech recognizer (PocketSphinx on Linux): a
// whole recording through a temporary WAV file, or a live session fed the microphone's own
// buffers. Main thread only.
#pragma once

#include "platform/SystemSpeechRecognizer.h"
#include "speech/StreamingTranscriptionService.h"

#include <QLocale>
#include <QStringList>

#include <chrono>
#include <memory>

namespace quill {

struct SystemSpeechServiceTiming
{
    // The longest a one-shot recognition may take before it is cancelled.
    std::chrono::milliseconds recognitionTimeout = std::chrono::seconds(60);
};

class SystemSpeechService final : public StreamingTranscriptionService
{
public:
    using Timing = SystemSpeechServiceTiming;

    static constexpr qsizetype maximumContextualStrings = 20;

    // The desktop's recognizer for the locale.
    explicit SystemSpeechService(const QLocale &locale);
    // recognizer may be null: the desktop has none for the locale.
    explicit SystemSpeechService(std::shared_ptr<SystemSpeechRecognizer> recognizer, Timing timing = {});
    ~SystemSpeechService() override;

    STTServiceType serviceType() const override { return STTServiceType::appleSpeech; }
    QString displayName() const override;
    // The recognizer runs on the device.
    bool requiresNetwork() const override { return false; }

    // Asks for authorization once per instance. Throws TranscriptionError permissionDenied when
    // refused, SpeechRecognitionError saying why when there is no usable recognizer (the
    // language or the model; it never needs the network).
    QCoro::Task<> prepare() override;
    // Throws TranscriptionError or the recognizer's own SpeechRecognitionError.
    using TranscriptionService::transcribe;
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override;
    // Runs prepare() first. Only onPartial is ever called.
    QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
    startStreamingSession(std::optional<STTHints> hints, TextCallback onPartial,
                          TextCallback onConfirmedDelta) override;

    SpeechAuthorizationStatus authorizationStatus() const { return m_authorizationStatus; }

    // The first maximumContextualStrings terms; none without hints.
    static QStringList contextualStrings(const std::optional<STTHints> &hints);
    // The mean of the segments' confidences; none without segments.
    static std::optional<double> meanConfidence(const QList<double> &confidences);

private:
    bool recognizerIsAvailable() const;
    SpeechRecognitionError unavailableError() const;
    QCoro::Task<SpeechRecognitionResult> recognize(QString path, SpeechRecognitionOptions options);

    std::shared_ptr<SystemSpeechRecognizer> m_speechRecognizer;
    SpeechAuthorizationStatus m_authorizationStatus = SpeechAuthorizationStatus::notDetermined;
    Timing m_timing;
};

} // namespace quill
