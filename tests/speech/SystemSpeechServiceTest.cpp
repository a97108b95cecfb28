// The system speech service over a scripted recognizer that reports from a thread of its own:
// authorization and the order of the checks, the private temporary WAV file and its removal,
// contextual strings, the one-shot time-out and its exactly-once completion, and the live
// session's partials, outcome, finish and cancel.
#include "speech/SystemSpeechService.h"
#include "speech/CancellationError.h"
#include "speech/TranscriptionError.h"

#include "support/FakeSystemSpeechRecognizer.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <thread>

using namespace quill;
using namespace std::chrono_literals;
using test::FakeSpeechTask;
using test::FakeSystemSpeechRecognizer;
using test::runTask;
using test::waitUntil;
using Kind = TranscriptionError::Kind;
using Status = SpeechAuthorizationStatus;

namespace {

// Runs the task to its end and returns the TranscriptionError it threw, or nothing when it
// succeeded. Any other exception, such as a SpeechRecognitionError, passes through and fails the
// test.
template<typename T> std::optional<TranscriptionError> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const TranscriptionError &error) {
        return error;
    }
    return std::nullopt;
}

// What a call failed with, as the user reads it; none when it succeeded.
template<typename T> std::optional<QString> failureTextOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const TranscriptionError &error) {
        return error.description();
    } catch (const SpeechRecognitionError &error) {
        return error.description();
    }
    return std::nullopt;
}

// Taken from the error type itself, so the tests follow its wording.
const QString permissionText = TranscriptionError(Kind::permissionDenied).description();
const QString englishOnlyText = QStringLiteral("The system speech recognizer only understands English.");
// The description the fake recognizer's failure yields when its available flag is false, as the
// cases below expect.
const QString unavailableText = QStringLiteral("The fake recognizer is unavailable.");

// Runs on another thread, as the recognizer reports.
void fromRecognizerThread(const std::function<void()> &report)
{
    // Joining makes the call synchronous: the report runs off the main thread but has finished
    // before the test goes on. Whatever it hands to the main thread still waits for the event
    // loop.
    std::thread thread(report);
    thread.join();
}

// Names the terms "term0" up to "term" plus count − 1. For example, 25 gives term0 to term24, and
// hintsWithTerms(20).terms is its first 20, which is what the truncation checks compare against.
STTHints hintsWithTerms(int count)
{
    STTHints hints;
    for (int i = 0; i < count; ++i)
        hints.terms.append(QStringLiteral("term%1").arg(i));
    return hints;
}

class SystemSpeechServiceTest : public ::testing::Test
{
protected:
    // Tests that need another timing call makeService again. That replaces the service but keeps
    // the same recognizer and its recorded tasks.
    SystemSpeechServiceTest() { makeService(); }

    void makeService(SystemSpeechService::Timing timing = {})
    {
        service = std::make_unique<SystemSpeechService>(recognizer, timing);
    }

    // A prepared service whose recognizer answers every file with text.
    void answerFilesWith(const QString &text, QList<double> confidences = {})
    {
        recognizer->onStart = [=](FakeSpeechTask &task) {
            // Capturing the task by reference holds up only because the thread is joined before
            // onStart returns.
            fromRecognizerThread([&task, text, confidences] { task.reportFinal(text, confidences); });
        };
    }

    // Shared with the service so tests can script the recognizer and inspect the fileTasks,
    // liveTasks and authorizationRequests it records.
    std::shared_ptr<FakeSystemSpeechRecognizer> recognizer = std::make_shared<FakeSystemSpeechRecognizer>();
    std::unique_ptr<SystemSpeechService> service;
};

} // namespace

TEST_F(SystemSpeechServiceTest, DescribesItself)
{
    EXPECT_EQ(service->serviceType(), STTServiceType::appleSpeech);
    EXPECT_EQ(service->displayName(), QStringLiteral("System Speech Recognition"));
    EXPECT_FALSE(service->requiresNetwork());
    // Before prepare(), authorization is still undetermined.
    EXPECT_EQ(service->authorizationStatus(), Status::notDetermined);
}

TEST_F(SystemSpeechServiceTest, PrepareLearnsAuthorizationOnceAndChecksTheRecognizer)
{
    struct Case
    {
        const char *name;
        bool hasRecognizer;
        Status answer;
        bool available;
        std::optional<QString> expected;
    };
    // The recognizer works offline: a missing language or model never asks for a network.
    const Case cases[] = {
        {"authorized and available", true, Status::authorized, true, std::nullopt},
        {"denied", true, Status::denied, true, permissionText},
        {"restricted", true, Status::restricted, true, permissionText},
        {"denied and unavailable", true, Status::denied, false, permissionText},
        {"authorized, no model", true, Status::authorized, false, unavailableText},
        {"no recognizer for the locale", false, Status::authorized, true, englishOnlyText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeSystemSpeechRecognizer>();
        fake->authorizationAnswer = c.answer;
        fake->available = c.available;
        // A null recognizer stands for a locale with no recognizer.
        SystemSpeechService subject(c.hasRecognizer ? fake : nullptr);
        // Preparing twice shows the outcome repeats. Denied and unavailable together report the
        // permission, so authorization is checked before availability. With no recognizer,
        // authorization is never asked.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(failureTextOf(subject.prepare()), c.expected);
        // The status is learned once per instance; later calls use it unchanged.
        EXPECT_EQ(fake->authorizationRequests, c.hasRecognizer ? 1 : 0);
    }
}

TEST_F(SystemSpeechServiceTest, OneShotChecksComeInOrderAndSendNothing)
{
    // Unavailable beats an empty recording.
    recognizer->available = false;
    // The recording is empty, yet unavailability is what is reported.
    EXPECT_EQ(failureTextOf(service->transcribe({}, std::nullopt)), unavailableText);

    // Available, but prepare() never ran: the system is not asked here.
    recognizer->available = true;
    // The sample list is non-empty, so only the missing authorization can fail it. transcribe()
    // does not ask for authorization itself.
    EXPECT_EQ(failureOf(service->transcribe({0.1f}, std::nullopt))->kind(), Kind::permissionDenied);
    EXPECT_EQ(recognizer->authorizationRequests, 0);

    runTask(service->prepare());
    // After prepare(), an empty recording fails before any file task is started.
    EXPECT_EQ(failureOf(service->transcribe({}, std::nullopt))->kind(), Kind::noAudioData);
    EXPECT_TRUE(recognizer->fileTasks.isEmpty());

    SystemSpeechService withoutRecognizer(nullptr);
    EXPECT_EQ(failureTextOf(withoutRecognizer.transcribe({0.1f}, std::nullopt)), englishOnlyText);
}

TEST_F(SystemSpeechServiceTest, OneShotRecognizesAPrivateFloatWavThatIsRemovedAfterwards)
{
    runTask(service->prepare());
    answerFilesWith(QStringLiteral("hello there"), {0.5, 1.0});
    const QList<float> samples {0.25f, -1.0f, 0.0f};

    // 25 terms go in, and only the first 20 reach the request. The confidence 0.75 is the mean of
    // 0.5 and 1.0.
    const TranscriptionResult result = runTask(service->transcribe(samples, hintsWithTerms(25)));
    EXPECT_EQ(result.text, QStringLiteral("hello there"));
    EXPECT_EQ(result.confidence, 0.75);
    ASSERT_TRUE(result.durationSeconds);
    EXPECT_GE(*result.durationSeconds, 0.0);

    ASSERT_EQ(recognizer->fileTasks.size(), 1);
    const FakeSpeechTask &task = *recognizer->fileTasks.first();
    // A fresh upper-case UUID name in the temporary folder, readable by the user alone.
    const QFileInfo info(task.path);
    EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.wav$"))
                    .match(info.fileName())
                    .hasMatch())
        << info.fileName().toStdString();
    // Masking out the ReadUser and WriteUser bits leaves the rest, which must be exactly owner
    // read and write: no group or other access.
    EXPECT_EQ(task.filePermissions & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The file is gone once transcribe returns. The bytes and permissions checked here are what
    // the fake recorded while the file still existed.
    EXPECT_FALSE(QFileInfo::exists(task.path));

    // 32-bit float, mono, 16 kHz, the samples as they were.
    const QByteArray &wav = task.fileBytes;
    // A 44-byte header plus 3 samples × 4 bytes.
    ASSERT_EQ(wav.size(), 44 + 3 * 4);
    EXPECT_EQ(wav.left(4), "RIFF");
    // The RIFF size is the total minus 8: 36 header bytes after the size field plus 12 data bytes,
    // 48 in all.
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 4), 36u + 12u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 20), 3); // IEEE float
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 22), 1);
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);
    EXPECT_EQ(qFromLittleEndian<quint16>(wav.constData() + 34), 32);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(qFromLittleEndian<quint32>(wav.constData() + 40), 12u);
    // Exact comparison: the floats are written bit for bit, not rescaled.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(qFromLittleEndian<float>(wav.constData() + 44 + 4 * i), samples[i]);

    // A file request without partial results and the first 20 terms.
    EXPECT_FALSE(task.options.shouldReportPartialResults);
    EXPECT_EQ(task.options.contextualStrings, hintsWithTerms(20).terms);
}

TEST_F(SystemSpeechServiceTest, ContextualStringsComeOnlyFromTerms)
{
    runTask(service->prepare());
    answerFilesWith(QStringLiteral("x"));
    STTHints promptOnly;
    promptOnly.prompt = QStringLiteral("A prompt");
    // Neither missing hints nor a prompt alone gives any contextual strings.
    runTask(service->transcribe({0.1f}, std::nullopt));
    runTask(service->transcribe({0.1f}, promptOnly));
    runTask(service->transcribe({0.1f}, hintsWithTerms(3)));
    ASSERT_EQ(recognizer->fileTasks.size(), 3);
    EXPECT_TRUE(recognizer->fileTasks[0]->options.contextualStrings.isEmpty());
    EXPECT_TRUE(recognizer->fileTasks[1]->options.contextualStrings.isEmpty());
    EXPECT_EQ(recognizer->fileTasks[2]->options.contextualStrings, hintsWithTerms(3).terms);
}

TEST_F(SystemSpeechServiceTest, OneShotOutcomesOfTheRecognizer)
{
    runTask(service->prepare());
    struct Case
    {
        const char *name;
        std::function<void(FakeSpeechTask &)> report;
        QString expectedText; // when it succeeds
        // The mean of the reported confidences, or none when none were given.
        std::optional<double> expectedConfidence;
        QString expectedError; // the description, when it fails
    };
    const Case cases[] = {
        {"partials are ignored until the final result",
         [](FakeSpeechTask &t) {
             t.reportPartial(QStringLiteral("hel"));
             t.reportFinal(QStringLiteral("hello"));
         },
         QStringLiteral("hello"),
         std::nullopt,
         {}},
        {"only the first outcome counts",
         [](FakeSpeechTask &t) {
             t.reportFinal(QStringLiteral("first"), {0.2});
             t.reportError(QStringLiteral("late"));
             // The later error and final result after the first outcome are ignored.
             t.reportFinal(QStringLiteral("second"));
         },
         QStringLiteral("first"),
         0.2,
         {}},
        {"the recognizer's error",
         [](FakeSpeechTask &t) { t.reportError(QStringLiteral("decoder broke")); },
         {},
         std::nullopt,
         QStringLiteral("decoder broke")},
        {"neither result nor error",
         [](FakeSpeechTask &t) { t.reportNothing(); },
         {},
         std::nullopt,
         QStringLiteral("Transcription failed: No result returned")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script is replaced for each case. Capturing c by reference works because the report
        // runs to its end inside onStart.
        recognizer->onStart = [&](FakeSpeechTask &task) { fromRecognizerThread([&] { c.report(task); }); };
        QString text;
        std::optional<double> confidence;
        QString error;
        try {
            const TranscriptionResult result = runTask(service->transcribe({0.1f, 0.2f}, std::nullopt));
            text = result.text;
            confidence = result.confidence;
        } catch (const TranscriptionError &e) {
            error = e.description();
        } catch (const SpeechRecognitionError &e) {
            // The recognizer's own error reaches the caller unchanged.
            error = e.description();
        }
        EXPECT_EQ(text, c.expectedText);
        EXPECT_EQ(confidence, c.expectedConfidence);
        EXPECT_EQ(error, c.expectedError);
        // The temporary file is removed whatever the outcome, errors included.
        EXPECT_FALSE(QFileInfo::exists(recognizer->fileTasks.last()->path));
    }
}

TEST_F(SystemSpeechServiceTest, OneShotTimesOutCancelsAndIgnoresALateResult)
{
    // A service whose recognition times out after 50 ms. No onStart script is set, so the file
    // task gets no answer in time.
    makeService({std::chrono::milliseconds(50)});
    runTask(service->prepare());
    const auto error = failureOf(service->transcribe({0.1f}, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), QStringLiteral("Transcription failed: Recognition timed out"));
    ASSERT_EQ(recognizer->fileTasks.size(), 1);
    FakeSpeechTask &task = *recognizer->fileTasks.first();
    // The timed-out task is cancelled exactly once, and its file is removed.
    EXPECT_EQ(task.cancelCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(task.path));
    // Arrives after the time-out: nothing left to resume, nothing breaks.
    fromRecognizerThread([&] { task.reportFinal(QStringLiteral("too late")); });
    // Delivers whatever the late report queued for the main thread. It must neither crash nor
    // resume the call that already failed.
    QCoreApplication::processEvents();
}

TEST_F(SystemSpeechServiceTest, AFileThatCantBeCreatedFailsBeforeRecognition)
{
    runTask(service->prepare());
    QTemporaryDir parent;
    // On Unix, QDir::tempPath follows TMPDIR, so pointing it at a folder that does not exist makes
    // creating the WAV file fail.
    const test::ScopedEnvironment tmp("TMPDIR", (parent.path() + QStringLiteral("/missing")).toUtf8());
    const auto error = failureOf(service->transcribe({0.1f}, std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::transcriptionFailed);
    // The creation failure's own description is nested inside the write failure's detail.
    EXPECT_EQ(error->detail(),
              QStringLiteral("Failed to write audio file: Transcription failed: Failed to create audio file"));
    EXPECT_TRUE(recognizer->fileTasks.isEmpty());
}

TEST_F(SystemSpeechServiceTest, StartingASessionPreparesFirst)
{
    recognizer->authorizationAnswer = Status::denied;
    // Starting a session runs the authorization check itself, unlike transcribe(), so the
    // recognizer is asked once here.
    EXPECT_EQ(failureOf(service->startStreamingSession(std::nullopt, {}, {}))->kind(), Kind::permissionDenied);
    EXPECT_EQ(recognizer->authorizationRequests, 1);

    auto unavailable = std::make_shared<FakeSystemSpeechRecognizer>();
    unavailable->available = false;
    SystemSpeechService other(unavailable);
    EXPECT_EQ(failureTextOf(other.startStreamingSession(std::nullopt, {}, {})), unavailableText);
    SystemSpeechService withoutRecognizer(nullptr);
    EXPECT_EQ(failureTextOf(withoutRecognizer.startStreamingSession(std::nullopt, {}, {})), englishOnlyText);
    EXPECT_TRUE(recognizer->liveTasks.isEmpty());
    EXPECT_TRUE(unavailable->liveTasks.isEmpty());
}

namespace {

// Records each partial together with the thread it arrived on, and keeps the session and the
// fake's live task for the test body.
class SystemSpeechSessionTest : public SystemSpeechServiceTest
{
protected:
    void start(std::optional<STTHints> hints = std::nullopt)
    {
        session = runTask(service->startStreamingSession(
            std::move(hints),
            [this](const QString &text) {
                partials.append(text);
                partialThreads.append(QThread::currentThread());
            },
            [this](const QString &text) { confirmed.append(text); }));
        // A fatal assertion in this helper only leaves the helper. The test carries on with task
        // unset.
        ASSERT_EQ(recognizer->liveTasks.size(), 1);
        task = recognizer->liveTasks.first();
    }

    // 48 kHz stereo, 8 samples, so 4 frames, all with the given value.
    static AudioBuffer buffer(float value) { return AudioBuffer {48000, 2, QList<float>(8, value)}; }

    std::shared_ptr<StreamingTranscriptionSession> session;
    std::shared_ptr<FakeSpeechTask> task;
    QStringList partials;
    QList<QThread *> partialThreads;
    QStringList confirmed;
};

} // namespace

TEST_F(SystemSpeechSessionTest, PartialsReachTheMainThreadOnceEachAndInOrder)
{
    start(hintsWithTerms(21));
    EXPECT_TRUE(task->options.shouldReportPartialResults);
    // 21 terms go in, and the first 20 are sent.
    EXPECT_EQ(task->options.contextualStrings, hintsWithTerms(20).terms);

    fromRecognizerThread([&] {
        task->reportPartial(QStringLiteral("the"));
        task->reportPartial(QStringLiteral("the"));
        task->reportPartial(QString());
        task->reportPartial(QStringLiteral("the weather"));
        task->reportPartial(QStringLiteral("the"));
    });
    // Partials arrive on the main thread later, so the test waits for them. Of the five reports,
    // the repeated "the" and the empty one are dropped. The final "the" differs from the partial
    // just before it, so it passes.
    ASSERT_TRUE(waitUntil([&] { return partials.size() == 3; }));
    EXPECT_EQ(partials, (QStringList {QStringLiteral("the"), QStringLiteral("the weather"), QStringLiteral("the")}));
    for (QThread *thread : std::as_const(partialThreads))
        EXPECT_EQ(thread, QThread::currentThread());

    fromRecognizerThread([&] { task->reportFinal(QStringLiteral("the weather is nice"), {0.5, 1.0}); });
    const TranscriptionResult result = runTask(session->finish());
    EXPECT_EQ(result.text, QStringLiteral("the weather is nice"));
    EXPECT_EQ(result.confidence, 0.75);
    ASSERT_TRUE(result.durationSeconds);
    EXPECT_GE(*result.durationSeconds, 0.0);
    QCoreApplication::processEvents();
    // This path never calls the confirmed-text callback.
    EXPECT_TRUE(confirmed.isEmpty());
}

TEST_F(SystemSpeechSessionTest, FinishEndsTheAudioOnceAndKeepsItsOutcome)
{
    start();
    session->appendAudioBuffer(buffer(0.1f));
    auto waiting = session->finish();
    // The audio was already ended, so this buffer never reaches the task.
    session->appendAudioBuffer(buffer(0.2f)); // after the end: dropped
    EXPECT_EQ(task->endAudioCount(), 1);
    fromRecognizerThread([&] { task->reportFinal(QStringLiteral("done")); });
    EXPECT_EQ(runTask(std::move(waiting)).text, QStringLiteral("done"));

    // A second finish() returns the kept result without ending the audio again.
    EXPECT_EQ(runTask(session->finish()).text, QStringLiteral("done"));
    EXPECT_EQ(task->endAudioCount(), 1);
    const QList<AudioBuffer> appended = task->appendedBuffers();
    ASSERT_EQ(appended.size(), 1);
    // Buffers reach the live task at their own rate, with no conversion.
    EXPECT_EQ(appended.first().samples.first(), 0.1f);
    EXPECT_EQ(appended.first().sampleRate, 48000);

    // A cancel after the result leaves it in place.
    session->cancel();
    EXPECT_EQ(runTask(session->finish()).text, QStringLiteral("done"));
}

TEST_F(SystemSpeechSessionTest, CancelBeforeTheResultEndsEverything)
{
    start();
    fromRecognizerThread([&] { task->reportPartial(QStringLiteral("queued")); });
    session->cancel();
    // Cancelling ends the audio and cancels the task, once each.
    EXPECT_EQ(task->endAudioCount(), 1);
    EXPECT_EQ(task->cancelCount(), 1);
    session->appendAudioBuffer(buffer(0.3f));
    EXPECT_TRUE(task->appendedBuffers().isEmpty());
    // finish() after a cancel throws CancellationError, and keeps doing so even when a result
    // arrives later.
    EXPECT_THROW(runTask(session->finish()), CancellationError);
    // Neither the result that comes later nor a partial queued before the cancel gets through.
    fromRecognizerThread([&] { task->reportFinal(QStringLiteral("late")); });
    EXPECT_THROW(runTask(session->finish()), CancellationError);
    QCoreApplication::processEvents();
    // Even after the event loop runs, the partial reported before the cancel never reaches the
    // callback.
    EXPECT_TRUE(partials.isEmpty());
    EXPECT_EQ(task->endAudioCount(), 1);
}

TEST_F(SystemSpeechSessionTest, FailuresOfTheRecognitionReachFinish)
{
    start();
    auto waiting = session->finish();
    fromRecognizerThread([&] { task->reportError(QStringLiteral("audio device vanished")); });
    try {
        runTask(std::move(waiting));
        ADD_FAILURE() << "finish() succeeded";
    } catch (const SpeechRecognitionError &error) {
        // The recognizer's error reaches finish() as its own type, with its text unchanged.
        EXPECT_EQ(error.description(), QStringLiteral("audio device vanished"));
    }

    // Cleared so the second start() finds exactly one live task.
    recognizer->liveTasks.clear();
    start();
    fromRecognizerThread([&] { task->reportNothing(); });
    const auto error = failureOf(session->finish());
    ASSERT_TRUE(error);
    // Here the detail carries no "Transcription failed" prefix; that appears only in the
    // description.
    EXPECT_EQ(error->detail(), QStringLiteral("No result returned"));
}

TEST_F(SystemSpeechSessionTest, ASessionLetGoWhileFinishWaitsSettlesIt)
{
    start();
    auto waiting = session->finish();
    // Dropping the last reference while finish() waits cancels the task once and makes the pending
    // finish() throw CancellationError.
    session.reset();
    EXPECT_EQ(task->cancelCount(), 1);
    EXPECT_THROW(runTask(std::move(waiting)), CancellationError);
}
