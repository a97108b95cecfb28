// Live on-device transcription of one dictation. The recording is re-decoded in the background
// whenever more than a second of new audio with voice in it has arrived; the segments of each
// pass split into confirmed text, which won't change any more, and the newest segments, which
// may. All state lives on a worker thread of the session's own and is touched by one piece of
// work at a time, in the order the work was handed over.
#pragma once

#include "platform/WhisperEngine.h"
#include "speech/StreamingSampleTranscriptionSession.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quill {

namespace detail {
class WhisperStreamingActor;
}

class WhisperKitStreamingSession final : public StreamingSampleTranscriptionSession
{
public:
    using TextCallback = std::function<void(const QString &text)>;

    static constexpr int sampleRate = 16000;
    // The newest segments of a pass stay unconfirmed: the next pass may still change them.
    static constexpr qsizetype requiredSegmentsForConfirmation = 2;
    static constexpr float silenceThreshold = 0.3f;
    static constexpr qsizetype compressionCheckWindow = 60;
    static constexpr qsizetype relativeEnergyWindow = 20;
    static constexpr double minimumNewAudioSeconds = 1.0;
    static constexpr std::chrono::milliseconds pollInterval {100};

    // Starts decoding at once. onPartial gets the whole current transcript when it changes,
    // onConfirmedDelta (when set) each newly confirmed piece; both on the main thread, in order,
    // never after cancel(). The recognizer is kept for the session's lifetime.
    static std::shared_ptr<WhisperKitStreamingSession> start(std::shared_ptr<WhisperRecognizer> recognizer,
                                                             WhisperDecodingOptions options, TextCallback onPartial,
                                                             TextCallback onConfirmedDelta);
    // Cancels; the worker ends on its own once a running pass returns.
    ~WhisperKitStreamingSession() override;

    // Any thread, but not while the session is being destroyed. Chunks are appended in the
    // order of the calls.
    void appendSamples(const QList<float> &samples) override;
    // Any thread. Ignored: this session takes 16 kHz samples.
    void appendAudioBuffer(const AudioBuffer &buffer) override;
    // Main thread. Stops taking samples, waits for the running pass, then decodes what the
    // passes haven't confirmed. Throws TranscriptionError, or CancellationError after cancel().
    QCoro::Task<TranscriptionResult> finish() override;
    // Any thread.
    void cancel() override;

    // Whether a pass should end early: its newest tokens repeat themselves or are unlikely.
    static bool shouldStopEarly(const WhisperProgress &progress, const WhisperDecodingOptions &options);

private:
    WhisperKitStreamingSession(std::shared_ptr<WhisperRecognizer> recognizer, WhisperDecodingOptions options,
                               TextCallback onPartial, TextCallback onConfirmedDelta);

    std::shared_ptr<std::atomic_bool> m_cancelled;
    std::shared_ptr<detail::WhisperStreamingActor> m_actor;
};

} // namespace quill
