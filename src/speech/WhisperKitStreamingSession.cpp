/*
 * Live transcription runs in a WhisperStreamingActor that sits on a worker thread of its own,
 * while the session object is only a front that posts queued lambdas to it. start() builds the
 * thread and the actor and queues startLoop(). appendSamples() queues each chunk. The loop in
 * processIfNeeded() either sleeps for one poll or decodes a snapshot of the recording. finish()
 * stops the recording, wakes the loop, waits for it, runs a final pass and sends the result back
 * through a QPromise. Text goes to the main thread in queued lambdas, which the shared atomic
 * cancel flag silences once it is set.
 */
#include "speech/WhisperKitStreamingSession.h"

#include "platform/AudioAnalysis.h"
#include "service/WhisperSpecialTokens.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/Graphemes.h"
#include "speech/CancellationError.h"
#include "speech/TranscriptionError.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QElapsedTimer>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace quill::detail {

// Where finish() spent its time, for the latency tracker.
struct FinishTimings
{
    // Seconds from the start of finish() until the live loop had ended: nanoseconds from
    // QElapsedTimer divided by 1e9.
    double livePass = 0; // waiting for the pass that was running
    WhisperPassTimings finalPass;
};

// The session's state and work, living on the session's worker thread. Work arrives as queued
// calls, so it runs one piece at a time in the order it was handed over; a pass gives the
// thread up while it sleeps and while the recognizer decodes, so samples keep arriving meanwhile.
// Every coroutine holds the actor while it runs; the last holder lets it go on its own thread,
// which then ends.
class WhisperStreamingActor final : public QObject, public std::enable_shared_from_this<WhisperStreamingActor>
{
    Q_OBJECT

public:
    using Session = WhisperKitStreamingSession;

    // m_transcribeTask is built from m_recognizer in the initializer list, which works only
    // because m_recognizer is declared first. One transcribe task serves every pass of the
    // session.
    WhisperStreamingActor(std::shared_ptr<WhisperRecognizer> recognizer, WhisperDecodingOptions options,
                          Session::TextCallback onPartial, Session::TextCallback onConfirmedDelta,
                          std::shared_ptr<std::atomic_bool> cancelled)
        : m_recognizer(std::move(recognizer))
        , m_transcribeTask(m_recognizer->makeTranscribeTask())
        , m_decodingOptions(std::move(options))
        , m_onPartial(std::move(onPartial))
        , m_onConfirmedDelta(std::move(onConfirmedDelta))
        , m_cancelled(std::move(cancelled))
        , m_pollTimer(this)
    {
        // The duration that finish() reports counts from here, when the actor is built, and not
        // from the first sample.
        m_startTime.start();
        // Single-shot, because PollWait restarts the timer for each poll.
        m_pollTimer.setSingleShot(true);
        m_pollTimer.setInterval(Session::pollInterval);
        connect(&m_pollTimer, &QTimer::timeout, this, &WhisperStreamingActor::wakeSleeper);
    }

    // The deleter in the session posts deleteLater(), so this runs on the worker thread. Quitting
    // the thread lets its finished signal delete the QThread as well.
    ~WhisperStreamingActor() override
    {
        // Its thread exists for it alone.
        thread()->quit();
    }

    // The loop's task is kept so that finish() can await it and cancel() can drop it.
    void startLoop() { m_loopTask.emplace(processIfNeeded()); }

    // Chunks that arrive after finish() or cancel() are dropped. Each chunk adds one
    // average-energy entry. The floor is the lowest of the newest relativeEnergyWindow entries,
    // the current one included: with 25 entries, windowStart is 5 and entries 5 to 24 are
    // compared. The two energy lists therefore always have the same length.
    void appendSamples(const QList<float> &samples)
    {
        if (m_isCancelled || !m_isRecording)
            return;
        m_audioSamples += samples;
        m_averageEnergies.append(AudioAnalysis::averageEnergy(samples));
        const qsizetype windowStart = std::max<qsizetype>(0, m_averageEnergies.size() - Session::relativeEnergyWindow);
        const float floor = *std::min_element(m_averageEnergies.cbegin() + windowStart, m_averageEnergies.cend());
        m_relativeEnergies.append(AudioAnalysis::relativeEnergy(samples, floor));
    }

    // The promise carries the result or the exception back to the main thread, and finish() is
    // called on it in either case. The timings are copied only on success. self keeps the actor
    // alive across the suspensions.
    QCoro::Task<> runFinish(std::shared_ptr<QPromise<TranscriptionResult>> promise,
                            std::shared_ptr<FinishTimings> timings)
    {
        const auto self = shared_from_this();
        try {
            // Awaited into a local: GCC 12 miscompiles a co_await inside an argument.
            TranscriptionResult result = co_await finish();
            *timings = m_finishTimings;
            promise->addResult(std::move(result));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }

    // The flags are set before the wake-up, so that the resumed pause() sees the cancellation and
    // throws. m_streamingError already holds a CancellationError, so the loop's catch keeps that
    // one and doesn't store its own.
    void cancel()
    {
        m_isRecording = false;
        m_isCancelled = true;
        m_streamingError = std::make_exception_ptr(CancellationError());
        wakeSleeper();
        m_loopTask.reset();
    }

    // Logs at most once per session, however many buffers arrive.
    void logUnsupportedBuffer()
    {
        if (m_didLogUnsupportedBuffer)
            return;
        m_didLogUnsupportedBuffer = true;
        debugLog("⚠️ On-device streaming ignores audio buffers; it expects 16 kHz samples");
    }

private:
    // The loop's poll: over when the poll interval has passed or at wakeSleeper(), whichever
    // comes first. Not a wait for a queued signal: Qt still delivers a queued call after its
    // disconnection, so a second wake-up (finish, then cancel) would resume the loop twice.
    class PollWait
    {
    public:
        explicit PollWait(WhisperStreamingActor &actor)
            : m_actor(actor)
        {
        }
        bool await_ready() const noexcept { return false; }
        // The handle is stored before the timer starts. Either the timeout or an early
        // wakeSleeper() can then resume it.
        void await_suspend(std::coroutine_handle<> sleeper)
        {
            m_actor.m_sleeper = sleeper;
            m_actor.m_pollTimer.start();
        }
        void await_resume() const noexcept { }

    private:
        WhisperStreamingActor &m_actor;
    };

    // Resumes the polling loop, once, if it is asleep: the session was cancelled, is finishing,
    // or the poll interval is over.
    void wakeSleeper()
    {
        // std::exchange clears the handle before resuming it. A second call, such as finish
        // followed by cancel, or a late timeout, finds nothing to resume.
        m_pollTimer.stop();
        if (const std::coroutine_handle<> sleeper = std::exchange(m_sleeper, {}))
            sleeper.resume();
    }

    // Each iteration either sleeps for one poll or decodes once. The first exception ends the loop
    // and stays in m_streamingError unless an error is already there, so finish() can rethrow it.
    // A CancellationError thrown by pause() counts too, but isn't logged.
    QCoro::Task<> processIfNeeded()
    {
        const auto self = shared_from_this();
        while (m_isRecording && !m_streamingError && !m_isCancelled) {
            try {
                co_await transcribeCurrentBuffer(false);
            } catch (...) {
                if (!m_isCancelled)
                    debugLog("🎤 Streaming pass failed; the final pass will not run");
                if (!m_streamingError)
                    m_streamingError = std::current_exception();
                break;
            }
        }
    }

    // Clearing m_isRecording makes appendSamples() drop further chunks and ends the loop after its
    // current iteration. wakeSleeper() cuts a running poll short. The checks run in a fixed order:
    // cancellation, then a loop error, then an empty recording.
    QCoro::Task<TranscriptionResult> finish()
    {
        const auto self = shared_from_this();
        m_isRecording = false;
        wakeSleeper();
        QElapsedTimer waiting;
        waiting.start();
        if (m_loopTask) {
            co_await *m_loopTask;
            m_loopTask.reset();
        }
        m_finishTimings.livePass = double(waiting.nsecsElapsed()) / 1e9;
        if (m_isCancelled)
            throw CancellationError();
        if (m_streamingError)
            std::rethrow_exception(m_streamingError);
        if (m_audioSamples.isEmpty())
            throw TranscriptionError(TranscriptionError::Kind::noAudioData);
        // The final pass skips the new-audio and voice checks and decodes from the end of the
        // confirmed text, like every pass.
        co_await transcribeCurrentBuffer(true);
        const QString text = stripWhisperSpecialTokens(currentText()).trimmed();
        co_return TranscriptionResult {text, double(m_startTime.nsecsElapsed()) / 1e9, std::nullopt};
    }

    // The copy is a snapshot, so chunks appended while the pass is suspended wait for the next
    // pass. A live pass runs only when more than minimumNewAudioSeconds of new audio has come in:
    // 24000 new samples at 16000 Hz is 1.5 s, which passes. It also needs voice in that audio.
    // Otherwise the pass sleeps for one poll.
    QCoro::Task<> transcribeCurrentBuffer(bool isFinal)
    {
        // Samples appended from here on wait for the next pass.
        const QList<float> samples = m_audioSamples;
        if (samples.isEmpty()) {
            if (isFinal)
                throw TranscriptionError(TranscriptionError::Kind::noAudioData);
            co_await pause();
            co_return;
        }
        if (!isFinal) {
            const double newSeconds = double(samples.size() - m_lastBufferSize) / Session::sampleRate;
            if (newSeconds <= Session::minimumNewAudioSeconds) {
                co_await pause();
                co_return;
            }
            // Chunks vary in length; each energy entry stands for the average chunk.
            const double secondsPerEntry = double(samples.size()) / Session::sampleRate / m_relativeEnergies.size();
            if (!AudioAnalysis::isVoiceDetected(m_relativeEnergies, newSeconds, Session::silenceThreshold,
                                                secondsPerEntry)) {
                co_await pause();
                co_return;
            }
        }
        // Set before decoding, so the next pass measures its new audio from this snapshot even
        // when this pass throws.
        m_lastBufferSize = samples.size();

        // Decode from where the confirmed text ends: confirmed audio is not decoded again.
        WhisperDecodingOptions options = m_decodingOptions;
        options.clipTimestamps = {m_lastConfirmedSegmentEndSeconds};
        // The atomic flag, unlike m_isCancelled, is set at once by the session's cancel() from any
        // thread. A running decode can therefore stop without waiting for the actor's queued
        // cancel().
        WhisperEarlyStopCheck earlyStop = [options, cancelled = m_cancelled](const WhisperProgress &progress) {
            return cancelled->load() || Session::shouldStopEarly(progress, options);
        };
        WhisperTranscription result;
        // TranscriptionError passes through unchanged, and other std::exception types are wrapped
        // into one. Anything else propagates as it is.
        try {
            result = co_await m_transcribeTask->run(samples, options, std::move(earlyStop));
        } catch (const TranscriptionError &) {
            throw;
        } catch (const std::exception &error) {
            throw TranscriptionError::transcriptionFailed(WhisperEngineError::describe(error));
        }
        // A result that arrives after cancellation is dropped without updating the text or calling
        // back.
        if (m_isCancelled)
            throw CancellationError();
        if (isFinal)
            m_finishTimings.finalPass = result.timings;

        const QList<WhisperSegment> &segments = result.segments;
        // With requiredSegmentsForConfirmation at 2, a pass that yields 5 segments confirms the
        // first 3, and confirmedEnd is the end of segment index 2. The text is appended only when
        // confirmedEnd moves past the previous end, so a pass can't add the same segments twice.
        // The newest 2 segments replace the previous unconfirmed ones.
        if (segments.size() > Session::requiredSegmentsForConfirmation) {
            const qsizetype confirmedCount = segments.size() - Session::requiredSegmentsForConfirmation;
            const float confirmedEnd = segments.at(confirmedCount - 1).end;
            if (confirmedEnd > m_lastConfirmedSegmentEndSeconds) {
                for (qsizetype i = 0; i < confirmedCount; ++i)
                    m_confirmedText += segments.at(i).text;
                m_lastConfirmedSegmentEndSeconds = confirmedEnd;
                emitConfirmedDelta();
            }
            m_unconfirmedSegments = segments.sliced(confirmedCount);
        } else {
            m_unconfirmedSegments = segments;
        }
        emitPartial();
    }

    // Throws CancellationError when the session is cancelled before or during the sleep.
    QCoro::Task<> pause()
    {
        if (m_isCancelled)
            throw CancellationError();
        co_await PollWait(*this);
        if (m_isCancelled)
            throw CancellationError();
    }

    // Posts the whole trimmed transcript. Empty text and text equal to the last partial are
    // skipped.
    void emitPartial()
    {
        const QString text = currentText().trimmed();
        if (text.isEmpty() || text == m_lastPartialText)
            return;
        m_lastPartialText = text;
        post(m_onPartial, text);
    }

    // m_lastEmittedConfirmedLength counts graphemes. graphemePrefix() turns that count into a
    // UTF-16 offset: after "Hi " (3) the text grows to "Hi you" (6), and the delta is "you". The
    // length moves on even when the stripped delta is empty, so special tokens alone are never
    // sent again.
    void emitConfirmedDelta()
    {
        if (!m_onConfirmedDelta)
            return;
        // Counted in characters as the user sees them, so a delta never splits one.
        const qsizetype length = graphemeCount(m_confirmedText);
        if (length <= m_lastEmittedConfirmedLength)
            return;
        const qsizetype start = graphemePrefix(m_confirmedText, m_lastEmittedConfirmedLength).size();
        const QString delta = m_confirmedText.mid(start);
        m_lastEmittedConfirmedLength = length;
        const QString cleaned = stripWhisperSpecialTokens(delta);
        if (!cleaned.isEmpty())
            post(m_onConfirmedDelta, cleaned);
    }

    // Raw text that may still hold special tokens; finish() strips them, while emitPartial() posts
    // the text only trimmed.
    QString currentText() const
    {
        QString text = m_confirmedText;
        for (const WhisperSegment &segment : m_unconfirmedSegments)
            text += segment.text;
        return text;
    }

    // Queued calls to one receiver from one thread arrive in the order they were made.
    void post(const Session::TextCallback &callback, const QString &text) const
    {
        QObject *mainThread = QCoreApplication::instance();
        if (!callback || !mainThread)
            return;
        QMetaObject::invokeMethod(
            mainThread,
            [callback, text, cancelled = m_cancelled] {
                if (!cancelled->load())
                    callback(text);
            },
            Qt::QueuedConnection);
    }

    const std::shared_ptr<WhisperRecognizer> m_recognizer;
    const std::unique_ptr<WhisperTranscribeTask> m_transcribeTask;
    const WhisperDecodingOptions m_decodingOptions;
    const Session::TextCallback m_onPartial;
    const Session::TextCallback m_onConfirmedDelta;
    const std::shared_ptr<std::atomic_bool> m_cancelled;
    QElapsedTimer m_startTime;

    // The whole recording so far. Passes decode snapshots of it from the confirmed end onward.
    QList<float> m_audioSamples;
    // One entry per appended chunk, never trimmed. m_relativeEnergies runs parallel to it.
    QList<float> m_averageEnergies;
    QList<float> m_relativeEnergies;
    bool m_isRecording = true;
    bool m_isCancelled = false;
    std::exception_ptr m_streamingError;
    // Sample count of the last snapshot that was decoded. The new-audio check counts from here.
    qsizetype m_lastBufferSize = 0;
    // End of the last confirmed segment, as the recognizer reports it. Each pass uses it as its
    // clip start.
    float m_lastConfirmedSegmentEndSeconds = 0.0f;
    QString m_confirmedText;
    qsizetype m_lastEmittedConfirmedLength = 0;
    QList<WhisperSegment> m_unconfirmedSegments;
    QString m_lastPartialText;
    std::optional<QCoro::Task<>> m_loopTask;
    FinishTimings m_finishTimings;
    bool m_didLogUnsupportedBuffer = false;
    QTimer m_pollTimer; // a child, so that it moves to the worker thread with the actor
    std::coroutine_handle<> m_sleeper; // the loop, while it waits in a poll
};

} // namespace quill::detail

namespace quill {

using detail::WhisperStreamingActor;

// The constructor is private, so the session is wrapped with new instead of make_shared.
std::shared_ptr<WhisperKitStreamingSession>
WhisperKitStreamingSession::start(std::shared_ptr<WhisperRecognizer> recognizer, WhisperDecodingOptions options,
                                  TextCallback onPartial, TextCallback onConfirmedDelta)
{
    return std::shared_ptr<WhisperKitStreamingSession>(new WhisperKitStreamingSession(
        std::move(recognizer), std::move(options), std::move(onPartial), std::move(onConfirmedDelta)));
}

// The actor is created on the calling thread and moved before the worker starts. startLoop() is
// queued so that it runs on the worker. The thread deletes itself once its event loop has
// finished.
WhisperKitStreamingSession::WhisperKitStreamingSession(std::shared_ptr<WhisperRecognizer> recognizer,
                                                       WhisperDecodingOptions options, TextCallback onPartial,
                                                       TextCallback onConfirmedDelta)
    : m_cancelled(std::make_shared<std::atomic_bool>(false))
{
    auto *worker = new QThread;
    worker->setObjectName(QStringLiteral("whisper-streaming"));
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);

    auto *actor = new WhisperStreamingActor(std::move(recognizer), std::move(options), std::move(onPartial),
                                            std::move(onConfirmedDelta), m_cancelled);
    actor->moveToThread(worker);
    // Deleted on its own thread, whichever thread lets go of it last.
    m_actor = std::shared_ptr<WhisperStreamingActor>(actor, [](WhisperStreamingActor *gone) { gone->deleteLater(); });
    worker->start();
    QMetaObject::invokeMethod(
        actor, [actor] { actor->startLoop(); }, Qt::QueuedConnection);
}

// Cancels, so the flag silences pending callbacks and the actor stops its loop.
WhisperKitStreamingSession::~WhisperKitStreamingSession() { cancel(); }

// The chunk is copied into the lambda. Queued calls to one receiver keep their order, so chunks
// arrive in the order of the calls.
void WhisperKitStreamingSession::appendSamples(const QList<float> &samples)
{
    WhisperStreamingActor *actor = m_actor.get();
    QMetaObject::invokeMethod(
        actor, [actor, samples] { actor->appendSamples(samples); }, Qt::QueuedConnection);
}

// The buffer itself is never handed to the actor; only the one-time log is queued.
void WhisperKitStreamingSession::appendAudioBuffer(const AudioBuffer &)
{
    WhisperStreamingActor *actor = m_actor.get();
    QMetaObject::invokeMethod(
        actor, [actor] { actor->logUnsupportedBuffer(); }, Qt::QueuedConnection);
}

// The timings object is shared with the actor, which fills it before it adds the result to the
// promise. Reading it after the await therefore sees the filled values.
QCoro::Task<TranscriptionResult> WhisperKitStreamingSession::finish()
{
    auto promise = std::make_shared<QPromise<TranscriptionResult>>();
    promise->start();
    QFuture<TranscriptionResult> result = promise->future();
    std::shared_ptr<WhisperStreamingActor> actor = m_actor;
    auto timings = std::make_shared<detail::FinishTimings>();
    QMetaObject::invokeMethod(
        actor.get(), [actor, promise, timings] { actor->runFinish(promise, timings); }, Qt::QueuedConnection);
    // An exception set on the promise comes out of this await, so the latency details are recorded
    // only after a successful finish.
    TranscriptionResult transcription = co_await result;
    DictationLatencyTracker &latency = DictationLatencyTracker::shared();
    latency.addDetail(DictationPhase::transcription, QStringLiteral("live pass"), timings->livePass);
    latency.addDetail(DictationPhase::transcription, QStringLiteral("queued"), timings->finalPass.queued);
    latency.addDetail(DictationPhase::transcription, QStringLiteral("encoder"), timings->finalPass.encoder);
    latency.addDetail(DictationPhase::transcription, QStringLiteral("decoding"), timings->finalPass.decoding);
    co_return transcription;
}

// The flag is stored before the actor's cancel() is queued. It takes effect at once for callbacks
// already queued and for a running pass's early-stop check.
void WhisperKitStreamingSession::cancel()
{
    m_cancelled->store(true);
    WhisperStreamingActor *actor = m_actor.get();
    QMetaObject::invokeMethod(
        actor, [actor] { actor->cancel(); }, Qt::QueuedConnection);
}

// The repetition check looks only at the newest compressionCheckWindow tokens, and only once there
// are more than that: at 61 tokens, tokens 2 to 61 are checked. The probability check needs both
// an average from the pass and a threshold in the options.
bool WhisperKitStreamingSession::shouldStopEarly(const WhisperProgress &progress, const WhisperDecodingOptions &options)
{
    if (progress.tokens.size() > compressionCheckWindow) {
        const double ratio = WhisperEngine::compressionRatio(progress.tokens.last(compressionCheckWindow));
        if (ratio > options.compressionRatioThreshold.value_or(0.0f))
            return true;
    }
    if (progress.averageLogProbability && options.logProbThreshold
        && *progress.averageLogProbability < *options.logProbThreshold)
        return true;
    return false;
}

} // namespace quill

#include "WhisperKitStreamingSession.moc"
