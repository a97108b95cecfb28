/*
 * Drives one live recognition. The microphone's buffers go to the recognizer's task, partial texts
 * are posted to the application object's thread, and the final result, an error or a cancellation
 * settles a QPromise once. finish() awaits a copy of that promise's future, so the destructor
 * settles it with a CancellationError if nothing else did. m_lock guards the task and the flags
 * for settlement and end of audio, while the shared m_cancelled flag outlives the session for
 * queued callbacks.
 */
#include "speech/SystemSpeechStreamingSession.h"

#include "speech/CancellationError.h"
#include "speech/SystemSpeechService.h"
#include "speech/TranscriptionError.h"

#include <QCoreApplication>

#include <QCoroFuture>

namespace quill {

SystemSpeechStreamingSession::SystemSpeechStreamingSession(TextCallback onPartial)
    : m_onPartial(std::move(onPartial))
    , m_startTime(std::chrono::steady_clock::now())
    , m_outcomeFuture(m_outcome.future())
    , m_cancelled(std::make_shared<std::atomic_bool>(false))
{
    m_outcome.start();
}

SystemSpeechStreamingSession::~SystemSpeechStreamingSession()
{
    // A session let go unsettled stops its recognition, so that later ones can run, and
    // settles a finish() still waiting (which holds no reference to the session).
    std::shared_ptr<LiveSpeechRecognitionTask> task;
    bool unsettled = false;
    {
        const std::lock_guard lock(m_lock);
        task = std::move(m_recognitionTask);
        unsettled = !m_hasOutcome;
        m_hasOutcome = true;
    }
    m_cancelled->store(true);
    if (!unsettled)
        return;
    if (task)
        task->cancel();
    m_outcome.setException(std::make_exception_ptr(CancellationError()));
    m_outcome.finish();
}

SpeechResultHandler SystemSpeechStreamingSession::resultHandler()
{
    return
        [weakSelf = weak_from_this()](const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error) {
            if (const auto self = weakSelf.lock())
                self->handleResult(result, std::move(error));
        };
}

void SystemSpeechStreamingSession::setRecognitionTask(std::shared_ptr<LiveSpeechRecognitionTask> task)
{
    const std::lock_guard lock(m_lock);
    m_recognitionTask = std::move(task);
}

void SystemSpeechStreamingSession::appendAudioBuffer(const AudioBuffer &buffer)
{
    std::shared_ptr<LiveSpeechRecognitionTask> task;
    {
        const std::lock_guard lock(m_lock);
        // Buffers that arrive after finish() or cancel() are dropped; the task is called outside
        // the lock.
        if (m_isCancelled || m_didEndAudio)
            return;
        task = m_recognitionTask;
    }
    if (task)
        task->appendAudioBuffer(buffer);
}

QCoro::Task<TranscriptionResult> SystemSpeechStreamingSession::finish()
{
    std::shared_ptr<LiveSpeechRecognitionTask> task;
    bool audioWasEnded = false;
    {
        const std::lock_guard lock(m_lock);
        audioWasEnded = m_didEndAudio;
        m_didEndAudio = true;
        task = m_recognitionTask;
    }
    // endAudio() is sent at most once across finish() and cancel(); a second finish() just waits
    // on the same outcome.
    if (!audioWasEnded && task)
        task->endAudio();
    // Nothing of the session is touched after the wait: its owner may have let it go.
    const QFuture<TranscriptionResult> outcome = m_outcomeFuture;
    TranscriptionResult result = co_await outcome;
    co_return result;
}

void SystemSpeechStreamingSession::cancel()
{
    std::shared_ptr<LiveSpeechRecognitionTask> task;
    bool audioWasEnded = false;
    {
        const std::lock_guard lock(m_lock);
        m_isCancelled = true;
        // Moving the task out leaves none for later appends, finishes or the destructor to use.
        task = std::move(m_recognitionTask);
        audioWasEnded = m_didEndAudio;
        m_didEndAudio = true;
    }
    m_cancelled->store(true);
    if (task) {
        if (!audioWasEnded)
            task->endAudio();
        task->cancel();
    }
    // Does nothing if a result or error has already settled the session.
    complete(std::nullopt, std::make_exception_ptr(CancellationError()));
}

void SystemSpeechStreamingSession::handleResult(const std::optional<SpeechRecognitionResult> &result,
                                                std::exception_ptr error)
{
    if (error) {
        complete(std::nullopt, std::move(error));
        return;
    }
    if (!result) {
        complete(
            std::nullopt,
            std::make_exception_ptr(TranscriptionError::transcriptionFailed(QStringLiteral("No result returned"))));
        return;
    }
    if (result->isFinal) {
        // Timed from the session's construction, so it covers the whole recording as well as the
        // recognition.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_startTime;
        complete(TranscriptionResult {result->formattedString, elapsed.count(),
                                      SystemSpeechService::meanConfidence(result->segmentConfidences)},
                 nullptr);
        return;
    }
    const QString &text = result->formattedString;
    // An empty partial, or one repeating the last, is not posted, so the callback never sees the
    // same text twice in a row.
    if (text.isEmpty() || text == m_lastPartialText)
        return;
    m_lastPartialText = text;
    QObject *mainThread = QCoreApplication::instance();
    if (!m_onPartial || !mainThread)
        return;
    // Queued calls to one receiver arrive in the order they were made.
    QMetaObject::invokeMethod(
        mainThread,
        [callback = m_onPartial, text, cancelled = m_cancelled] {
            // Checked on the main thread when the call runs, so a partial queued before cancel()
            // or destruction is not delivered after it.
            if (!cancelled->load())
                callback(text);
        },
        Qt::QueuedConnection);
}

void SystemSpeechStreamingSession::complete(std::optional<TranscriptionResult> result, std::exception_ptr error)
{
    {
        const std::lock_guard lock(m_lock);
        // The first settlement wins; later results, errors or cancellations return here without
        // touching the promise.
        if (m_hasOutcome)
            return;
        m_hasOutcome = true;
    }
    if (result)
        m_outcome.addResult(std::move(*result));
    else
        m_outcome.setException(error);
    m_outcome.finish();
}

} // namespace quill
