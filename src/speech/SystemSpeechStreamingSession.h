// A live recognition by the desktop's speech recognizer, fed the microphone's own buffers. The
// recognizer reports on its own thread; the session settles on the first outcome (final
// result, the recognizer's error, or the cancellation) and keeps it.
#pragma once

#include "platform/SystemSpeechRecognizer.h"
#include "speech/StreamingTranscriptionSession.h"

#include <QFuture>
#include <QPromise>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quill {

class SystemSpeechStreamingSession final : public StreamingTranscriptionSession,
                                           public std::enable_shared_from_this<SystemSpeechStreamingSession>
{
public:
    using TextCallback = std::function<void(const QString &text)>;

    // onPartial gets the whole current transcript whenever it changes, on the main thread, in
    // order, never after cancel().
    explicit SystemSpeechStreamingSession(TextCallback onPartial);
    ~SystemSpeechStreamingSession() override;

    // For the recognizer: handleResult() on a session that may be gone by then.
    SpeechResultHandler resultHandler();
    // The recognition that feeds the session; set once, right after it started.
    void setRecognitionTask(std::shared_ptr<LiveSpeechRecognitionTask> task);

    // Any thread. Dropped once the audio has ended or the session was cancelled.
    void appendAudioBuffer(const AudioBuffer &buffer) override;
    // Main thread. Ends the audio (once) and waits, without a time limit of its own, for the
    // outcome: the result, the recognizer's error, or CancellationError after cancel().
    QCoro::Task<TranscriptionResult> finish() override;
    // Any thread. An outcome already there stays.
    void cancel() override;

    // The recognizer's report, on its thread.
    void handleResult(const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error);

private:
    void complete(std::optional<TranscriptionResult> result, std::exception_ptr error);

    const TextCallback m_onPartial;
    const std::chrono::steady_clock::time_point m_startTime;

    std::mutex m_lock; // guards the members up to m_isCancelled
    std::shared_ptr<LiveSpeechRecognitionTask> m_recognitionTask;
    bool m_hasOutcome = false;
    bool m_didEndAudio = false;
    bool m_isCancelled = false;

    // Completed once, from whichever thread settles first.
    QPromise<TranscriptionResult> m_outcome;
    const QFuture<TranscriptionResult> m_outcomeFuture;
    // Read by partials already queued to the main thread.
    const std::shared_ptr<std::atomic_bool> m_cancelled;
    // The result handler's alone.
    QString m_lastPartialText;
};

} // namespace quill
