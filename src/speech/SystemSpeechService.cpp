/*
 * Runs the desktop recognizer in two ways. transcribe() writes the samples to a private temporary
 * 32-bit float WAV file, hands its path to recognize(), and awaits a QPromise that a ResumeGuard
 * settles once, from either the recognizer's handler or a single-shot time-out.
 * startStreamingSession() instead builds a SystemSpeechStreamingSession and gives it the
 * recognizer's live task. Both need prepare() to have recorded an authorized status; transcribe()
 * only reads that status and never asks for it.
 */
#include "speech/SystemSpeechService.h"

#include "settings/DebugLog.h"
#include "settings/UuidText.h"
#include "speech/SystemSpeechStreamingSession.h"
#include "speech/TranscriptionError.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

#include <QCoroFuture>

#include <exception>
#include <mutex>
#include <optional>

namespace quill {

namespace {

// The recording as the recognizer reads it back: 32-bit float PCM, mono, 16 kHz.
constexpr quint32 recordingSampleRate = 16000;
// The most samples whose float WAV file still fits the 32-bit size fields.
constexpr qsizetype maximumFileSamples = (0xFFFFFFFFll - 36) / 4;

// Builds the 44-byte header followed by each sample as a little-endian float. For one second of
// 16000 samples, the data size is 64000, the RIFF size field 64036 and the whole array 64044
// bytes; the byte rate is 16000 × 4 = 64000, and each frame is 4 bytes of one channel.
QByteArray floatWavData(const QList<float> &samples)
{
    // The caller keeps the count at or below maximumFileSamples, so this product, and 36 plus it,
    // fit in 32 bits.
    const auto dataSize = static_cast<quint32>(samples.size() * 4);
    QByteArray bytes;
    bytes.reserve(44 + qsizetype(dataSize));
    const auto append32 = [&bytes](quint32 value) {
        char raw[4];
        qToLittleEndian(value, raw);
        bytes.append(raw, 4);
    };
    const auto append16 = [&bytes](quint16 value) {
        char raw[2];
        qToLittleEndian(value, raw);
        bytes.append(raw, 2);
    };
    bytes.append("RIFF", 4);
    append32(36 + dataSize);
    bytes.append("WAVEfmt ", 8);
    append32(16);
    append16(3); // IEEE float
    append16(1);
    append32(recordingSampleRate);
    append32(recordingSampleRate * 4);
    append16(4);
    append16(32);
    bytes.append("data", 4);
    append32(dataSize);
    for (const float sample : samples) {
        char raw[4];
        qToLittleEndian(sample, raw);
        bytes.append(raw, 4);
    }
    return bytes;
}

// Removes the file it was given when it goes, whatever ended the recognition.
class TemporaryFileRemoval
{
public:
    explicit TemporaryFileRemoval(QString path)
        : m_path(std::move(path))
    {
    }
    ~TemporaryFileRemoval() { QFile::remove(m_path); }
    TemporaryFileRemoval(const TemporaryFileRemoval &) = delete;
    TemporaryFileRemoval &operator=(const TemporaryFileRemoval &) = delete;

private:
    QString m_path;
};

TranscriptionError writeFailure(const QString &cause)
{
    return TranscriptionError::transcriptionFailed(QStringLiteral("Failed to write audio file: ") + cause);
}

// Lets a one-shot recognition be resumed exactly once, by the recognizer's report or by the
// time-out, whichever comes first.
struct ResumeGuard
{
    std::mutex lock;
    bool didResume = false;
    std::shared_ptr<SpeechRecognitionTask> recognitionTask;
    QPromise<SpeechRecognitionResult> outcome;

    // Both contenders call this before settling. The first gets true and every later caller false,
    // so the promise is finished once.
    bool claim()
    {
        const std::lock_guard guard(lock);
        if (didResume)
            return false;
        didResume = true;
        return true;
    }

    void resume(SpeechRecognitionResult result)
    {
        outcome.addResult(std::move(result));
        outcome.finish();
    }

    void resume(std::exception_ptr error)
    {
        outcome.setException(std::move(error));
        outcome.finish();
    }
};

// An error or a missing result settles with a failure. A non-final result is ignored, and the
// guard stays open for the final one or the time-out.
void handleRecognition(ResumeGuard &guard, const std::optional<SpeechRecognitionResult> &result,
                       std::exception_ptr error)
{
    if (error) {
        if (guard.claim())
            guard.resume(std::move(error));
    } else if (!result) {
        if (guard.claim())
            guard.resume(
                std::make_exception_ptr(TranscriptionError::transcriptionFailed(QStringLiteral("No result returned"))));
    } else if (result->isFinal) {
        if (guard.claim())
            guard.resume(*result);
    }
}

void timeoutFired(ResumeGuard &guard)
{
    // Claiming first means that a report the recognizer sends after this cancellation finds the
    // guard taken and is dropped.
    if (!guard.claim())
        return;
    debugLog("⚠️ System speech recognition timed out");
    std::shared_ptr<SpeechRecognitionTask> task;
    {
        // The task is read under the lock because recognize() stores and resets it under the same
        // lock.
        const std::lock_guard lock(guard.lock);
        task = guard.recognitionTask;
    }
    if (task)
        task->cancel();
    guard.resume(
        std::make_exception_ptr(TranscriptionError::transcriptionFailed(QStringLiteral("Recognition timed out"))));
}

} // namespace

SystemSpeechService::SystemSpeechService(const QLocale &locale)
    : SystemSpeechService(SystemSpeechRecognizer::forLocale(locale))
{
}

SystemSpeechService::SystemSpeechService(std::shared_ptr<SystemSpeechRecognizer> recognizer, Timing timing)
    : m_speechRecognizer(std::move(recognizer))
    , m_timing(timing)
{
}

SystemSpeechService::~SystemSpeechService() = default;

QString SystemSpeechService::displayName() const { return quill::displayName(STTServiceType::appleSpeech); }

bool SystemSpeechService::recognizerIsAvailable() const
{
    return m_speechRecognizer && m_speechRecognizer->isAvailable();
}

SpeechRecognitionError SystemSpeechService::unavailableError() const
{
    // The recognizer runs offline: what is missing is the language or the model, never a network.
    if (!m_speechRecognizer)
        return SpeechRecognitionError(SystemSpeechRecognizer::noRecognizerDescription());
    const QString why = m_speechRecognizer->unavailabilityDescription();
    return SpeechRecognitionError(why.isEmpty() ? QStringLiteral("The system speech recognizer is unavailable.") : why);
}

QStringList SystemSpeechService::contextualStrings(const std::optional<STTHints> &hints)
{
    if (!hints)
        return {};
    // mid() takes at most 20 terms: 5 terms give 5, and 30 give the first 20.
    return hints->terms.mid(0, maximumContextualStrings);
}

std::optional<double> SystemSpeechService::meanConfidence(const QList<double> &confidences)
{
    if (confidences.isEmpty())
        return std::nullopt;
    double sum = 0.0;
    for (const double confidence : confidences)
        sum += confidence;
    // For confidences 0.8 and 0.6 this gives 1.4 / 2 = 0.7.
    return sum / double(confidences.size());
}

QCoro::Task<> SystemSpeechService::prepare()
{
    // Only a status that is still undetermined is asked about, so a granted or refused answer
    // sticks for the instance's life.
    if (m_authorizationStatus == SpeechAuthorizationStatus::notDetermined && m_speechRecognizer) {
        const SpeechAuthorizationStatus status = co_await m_speechRecognizer->requestAuthorization();
        m_authorizationStatus = status;
    }
    // Without a recognizer there is nobody to ask; it can't be used either way.
    if (!m_speechRecognizer && m_authorizationStatus == SpeechAuthorizationStatus::notDetermined)
        throw unavailableError();
    if (m_authorizationStatus != SpeechAuthorizationStatus::authorized)
        throw TranscriptionError(TranscriptionError::Kind::permissionDenied);
    debugLog("🎤 System speech recognition authorized");
    if (!recognizerIsAvailable())
        throw unavailableError();
}

QCoro::Task<TranscriptionResult> SystemSpeechService::transcribe(QList<float> samples, std::optional<STTHints> hints)
{
    if (!recognizerIsAvailable())
        throw unavailableError();
    // The status the last prepare() learned; nobody is asked here.
    if (m_authorizationStatus != SpeechAuthorizationStatus::authorized)
        throw TranscriptionError(TranscriptionError::Kind::permissionDenied);
    if (samples.isEmpty())
        throw TranscriptionError(TranscriptionError::Kind::noAudioData);

    const auto started = std::chrono::steady_clock::now();
    debugLog("🎤 Transcribing", samples.size(), "samples with the system recognizer...");
    // The limit is (4294967295 − 36) / 4 = 1073741814 samples. That is the most whose data size,
    // plus the 36 header bytes, still fits the 32-bit RIFF size field; at 16 kHz it is over 18
    // hours.
    if (samples.size() > maximumFileSamples)
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Failed to create audio buffer"));

    // Private to the user from the start; a name that is taken is never written through. Qt
    // answers an empty temporary folder when $TMPDIR doesn't exist: never the working folder.
    const QString folder = QDir::tempPath();
    const QString path = QDir(folder).filePath(uuidText(QUuid::createUuid()) + QStringLiteral(".wav"));
    QFile file(path);
    if (folder.isEmpty() || QDir::isRelativePath(path)
        || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw writeFailure(
            TranscriptionError::transcriptionFailed(QStringLiteral("Failed to create audio file")).description());
    }
    // Set up only after the open succeeded, so a failed open never removes a file that was already
    // under that name. Every later throw, including one from the recognition, removes the file.
    const TemporaryFileRemoval removal(path);
    const QByteArray wav = floatWavData(samples);
    // Drops the sample list, which the coroutine frame would otherwise hold through the whole
    // recognition.
    samples = {};
    if (file.write(wav) != wav.size() || !file.flush())
        throw writeFailure(file.errorString());
    file.close();

    SpeechRecognitionOptions options;
    options.shouldReportPartialResults = false;
    options.contextualStrings = contextualStrings(hints);

    const SpeechRecognitionResult result = co_await recognize(path, std::move(options));
    // elapsed runs from just after the first checks, so it includes writing the file as well as
    // the recognition.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    debugLog("🎤 System speech transcription completed in",
             QString::asprintf("%.2f", elapsed.count()) + QStringLiteral("s:"), result.formattedString);
    co_return TranscriptionResult {result.formattedString, elapsed.count(), meanConfidence(result.segmentConfidences)};
}

QCoro::Task<SpeechRecognitionResult> SystemSpeechService::recognize(QString path, SpeechRecognitionOptions options)
{
    // The guard is shared by the recognizer's handler, the time-out lambda and this frame, so
    // whichever of them lets go last frees it.
    auto guard = std::make_shared<ResumeGuard>();
    // start() puts the promise in the running state before its future is taken and awaited.
    guard->outcome.start();
    const QFuture<SpeechRecognitionResult> outcome = guard->outcome.future();

    // The handler keeps the guard until the recognizer lets go of it.
    auto task = m_speechRecognizer->recognizeFile(
        path, std::move(options),
        [guard](const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error) {
            handleRecognition(*guard, result, std::move(error));
        });
    {
        const std::lock_guard lock(guard->lock);
        // Stored under the lock, since timeoutFired() reads it under the same lock to cancel it.
        guard->recognitionTask = std::move(task);
    }

    // The timer lives in this coroutine frame, so it is stopped and disconnected as soon as
    // recognize() returns or throws.
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &timeout, [guard] { timeoutFired(*guard); });
    timeout.start(m_timing.recognitionTimeout);

    std::optional<SpeechRecognitionResult> result;
    std::exception_ptr failure;
    // The exception is caught rather than left to propagate, so the task is released below on the
    // failing path too.
    try {
        SpeechRecognitionResult value = co_await outcome;
        result = std::move(value);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // The task holds the handler, which holds the guard: once the outcome is in, the task
        // goes, whether or not the recognizer ever lets go of the handler.
        const std::lock_guard lock(guard->lock);
        guard->recognitionTask.reset();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
SystemSpeechService::startStreamingSession(std::optional<STTHints> hints, TextCallback onPartial,
                                           TextCallback onConfirmedDelta)
{
    // Only the on-device Whisper session confirms text piecewise.
    Q_UNUSED(onConfirmedDelta);
    // prepare() may ask for authorization, and it throws on refusal or when no recognizer is
    // usable.
    co_await prepare();
    if (!recognizerIsAvailable())
        throw unavailableError();

    SpeechRecognitionOptions options;
    options.shouldReportPartialResults = true;
    options.contextualStrings = contextualStrings(hints);

    // Made as a shared_ptr before resultHandler() is called, because that handler takes a weak
    // reference through weak_from_this().
    auto session = std::make_shared<SystemSpeechStreamingSession>(std::move(onPartial));
    // A result reported before setRecognitionTask() runs is still handled, since the handler needs
    // only the session, not its task.
    session->setRecognitionTask(m_speechRecognizer->startLiveRecognition(std::move(options), session->resultHandler()));
    co_return session;
}

} // namespace quill
