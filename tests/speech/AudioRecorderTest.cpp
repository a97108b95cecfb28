// The recorder's rules over a scripted microphone: start, stop and cancel, the delegate's calls
// and their order, the level meter, the live consumers and the recording handed over at stop.
#include "speech/AudioRecorder.h"
#include "speech/AudioRecorderDelegate.h"
#include "speech/AudioRecorderError.h"
#include "speech/SoundManager.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSoundPlayer.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace quill;
using quill::test::FakeAudioInput;
using quill::test::FakeSoundPlayer;
using quill::test::runTask;
using quill::test::waitUntil;

namespace {

// Keeps every delegate call in arrival order, so tests can check both the sequence and the
// payloads.
class RecordingDelegate final : public AudioRecorderDelegate
{
public:
    // "start", "level", "finish", "fail", in the order heard.
    QStringList events;
    QList<float> levels;
    QList<QList<float>> recordings;
    QList<std::exception_ptr> failures;
    // Sticky: set once any delegate call runs on a thread other than the application's, and never
    // cleared.
    bool calledOffMainThread = false;

    void audioRecorderDidStartRecording() override { note(QStringLiteral("start")); }
    void audioRecorderDidUpdateLevel(float level) override
    {
        note(QStringLiteral("level"));
        levels.append(level);
    }
    void audioRecorderDidFinishRecording(const QList<float> &samples) override
    {
        note(QStringLiteral("finish"));
        recordings.append(samples);
    }
    void audioRecorderDidFail(std::exception_ptr error) override
    {
        note(QStringLiteral("fail"));
        failures.append(error);
    }

private:
    // Each callback goes through here, so the event log and the thread check cover all four calls
    // alike.
    void note(const QString &event)
    {
        events.append(event);
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            calledOffMainThread = true;
    }
};

// Runs everything queued on the main thread, including what those tasks queue in turn.
void settle()
{
    // Five passes let a posted task post another one and still have it run; a chain deeper than
    // five would be left queued.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A buffer of count copies of value, so an RMS or an expected recording can be worked out by hand.
QList<float> constant(float value, qsizetype count) { return QList<float>(count, value); }

QList<float> concatenated(std::initializer_list<QList<float>> parts)
{
    QList<float> all;
    for (const auto &part : parts)
        all.append(part);
    return all;
}

// Rethrows the stored failure and returns it if it is an Error; a failure of any other type
// propagates and fails the test.
template<typename Error> Error thrownBy(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Error &caught) {
        return caught;
    }
}

// Members are declared in dependency order: the recorder is built last from the input, the cue
// manager and the manual clock. Time only moves on clock.advance(), so the level throttle is fully
// controlled by the test.
class AudioRecorderTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder.setDelegate(&delegate); }

    void start() { runTask(recorder.startRecording()); }

    FakeAudioInput input;
    FakeSoundPlayer player;
    SoundManager sounds {player};
    ManualClock clock;
    AudioRecorder recorder {input, sounds, clock};
    RecordingDelegate delegate;
};

// startRecording() only posts its delegate calls; they are seen after settle(). The recorder asks
// the input for 4096-frame buffers converted to 16 kHz.
TEST_F(AudioRecorderTest, DelegateHearsOfEachStepAfterItReturnedAndInOrder)
{
    start();
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_TRUE(delegate.events.isEmpty()) << "the start is reported only after startRecording() returned";
    EXPECT_EQ(input.bufferFrames, 4096);
    EXPECT_EQ(input.targetSampleRate, 16000);
    settle();
    EXPECT_EQ(delegate.events, QStringList {QStringLiteral("start")});

    // 1365 and 1366 are roughly what one 4096-frame buffer at 48 kHz becomes at 16 kHz. With the
    // clock never advanced, the second buffer's level falls inside the 33 ms throttle, so only one
    // "level" is expected.
    const auto first = constant(0.1f, 1365);
    const auto second = constant(-0.1f, 1366);
    input.deliver(FakeAudioInput::capture(first));
    input.deliver(FakeAudioInput::capture(second));
    settle();

    recorder.stopRecording();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(player.plays(), QStringList {QStringLiteral("play:recording-stop")});
    EXPECT_EQ(delegate.events.count(QStringLiteral("finish")), 0)
        << "the finish is reported after stopRecording() returned";
    settle();

    EXPECT_EQ(delegate.events,
              (QStringList {QStringLiteral("start"), QStringLiteral("level"), QStringLiteral("finish")}));
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first(), concatenated({first, second}));
    // A stop drains the input so nothing captured is lost, and it leaves the engine open for the
    // next recording.
    EXPECT_EQ(input.stops, QList<AudioInput::StopMode> {AudioInput::StopMode::drain});
    EXPECT_TRUE(input.isOpen()) << "the engine stays held after a stop";
    EXPECT_FALSE(delegate.calledOffMainThread);
}

// The stop takes 30 ms, and two held buffers arrive during it. The second argument to capture() is
// the device frame count: 700 samples come from 2100 frames, three frames per sample as elsewhere.
TEST_F(AudioRecorderTest, StopWaitsForTheBuffersTheCaptureThreadStillHolds)
{
    // The last words: buffers captured before the stop but delivered while the input stops must be
    // part of the recording, even when a new recording (with a new delegate) starts meanwhile.
    input.stopLatency = std::chrono::milliseconds(30);
    const auto spoken = constant(0.2f, 1365);
    const auto lastWords = constant(0.3f, 1365);
    const auto tail = constant(0.4f, 700);
    input.heldAtStop = {FakeAudioInput::capture(lastWords), FakeAudioInput::capture(tail, 2100)};
    QList<float> streamed;
    recorder.setAudioSamplesConsumer([&](const QList<float> &samples) { streamed.append(samples); });

    start();
    input.deliver(FakeAudioInput::capture(spoken));
    // A new delegate and a new start follow the stop at once. The held buffers must still join the
    // old recording and not the new one.
    recorder.stopRecording();

    RecordingDelegate next;
    recorder.setDelegate(&next);
    start();
    const auto nextSpoken = constant(-0.2f, 1365);
    input.deliver(FakeAudioInput::capture(nextSpoken));

    ASSERT_TRUE(waitUntil([&] { return !delegate.recordings.isEmpty(); }));
    EXPECT_EQ(delegate.recordings.first(), concatenated({spoken, lastWords, tail}));
    // The live consumer is not tied to a recording, so it counts the buffers from both.
    EXPECT_EQ(streamed.size(), spoken.size() + nextSpoken.size() + lastWords.size() + tail.size())
        << "the live consumer hears the last buffers too";

    recorder.stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !next.recordings.isEmpty(); }));
    EXPECT_EQ(next.recordings.first(), nextSpoken);
    EXPECT_EQ(delegate.recordings.size(), 1);
}

// A start while recording throws alreadyRecording and touches neither the input nor the running
// capture. The later stop then hands over the buffer as usual.
TEST_F(AudioRecorderTest, SecondStartFailsAndLeavesTheRecordingRunning)
{
    start();
    try {
        start();
        FAIL() << "a second start must fail";
    } catch (const AudioRecorderError &error) {
        EXPECT_EQ(error.kind(), AudioRecorderError::Kind::alreadyRecording);
        EXPECT_EQ(error.description(), QStringLiteral("Recording is already in progress."));
    }
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_TRUE(input.isCapturing());
    EXPECT_TRUE(input.stops.isEmpty());
    EXPECT_EQ(input.startCount, 1);

    const auto samples = constant(0.1f, 100);
    input.deliver(FakeAudioInput::capture(samples));
    settle();
    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first(), samples);
}

// The first start is still waiting on the input's 20 ms start latency when the second one is
// refused, so the input starts only once.
TEST_F(AudioRecorderTest, StartWhileTheInputIsStillStartingIsRefused)
{
    input.startLatency = std::chrono::milliseconds(20);
    auto first = recorder.startRecording();
    EXPECT_THROW(runTask(recorder.startRecording()), AudioRecorderError);
    runTask(std::move(first));
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(input.startCount, 1);
}

// Idle calls both before any recording and after a finished one must do nothing: no cue, no
// delegate call, no input stop.
TEST_F(AudioRecorderTest, StopOrCancelWhileNotRecordingDoesNothing)
{
    recorder.stopRecording();
    recorder.cancelRecording();
    start();
    recorder.stopRecording();
    settle();
    player.events.clear();
    delegate.events.clear();
    input.stops.clear();

    recorder.stopRecording();
    recorder.cancelRecording();
    settle();
    EXPECT_TRUE(player.plays().isEmpty());
    EXPECT_TRUE(delegate.events.isEmpty());
    EXPECT_TRUE(input.stops.isEmpty());
}

// An empty recording is still a recording: it plays the stop cue and delivers an empty list.
TEST_F(AudioRecorderTest, StopWithoutSamplesStillCuesAndHandsOverAnEmptyRecording)
{
    start();
    recorder.stopRecording();
    settle();
    EXPECT_EQ(player.plays(), QStringList {QStringLiteral("play:recording-stop")});
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_TRUE(delegate.recordings.first().isEmpty());
}

// Cancel discards instead of draining. The cancelled recording is reported as an empty list, and
// the 0.1 buffer from before the cancel reaches neither it nor the next recording.
TEST_F(AudioRecorderTest, CancelHandsOverNothingPlaysNoCueAndDropsLateBuffers)
{
    start();
    // Captured before the cancel, its hand-over still queued when the next recording starts: it
    // belongs to no recording.
    input.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
    recorder.cancelRecording();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(input.stops, QList<AudioInput::StopMode> {AudioInput::StopMode::discard});
    start();
    const auto fresh = constant(0.2f, 10);
    input.deliver(FakeAudioInput::capture(fresh));
    settle();
    EXPECT_TRUE(player.plays().isEmpty());
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_TRUE(delegate.recordings.first().isEmpty());

    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 2);
    EXPECT_EQ(delegate.recordings.last(), fresh);
}

// Each case runs on its own input, cues and recorder. The stop or cancel is called before the
// pending start is run, and it must take effect once that start completes. The delegate still
// hears start then finish.
TEST_F(AudioRecorderTest, StopOrCancelDuringTheInputsStartApplyOnceItStarted)
{
    struct Case
    {
        const char *name;
        void (AudioRecorder::*end)();
        QStringList plays;
        AudioInput::StopMode mode;
    };
    const Case cases[] = {
        {"stop", &AudioRecorder::stopRecording, {QStringLiteral("play:recording-stop")}, AudioInput::StopMode::drain},
        {"cancel", &AudioRecorder::cancelRecording, {}, AudioInput::StopMode::discard},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioInput slowInput;
        slowInput.startLatency = std::chrono::milliseconds(20);
        FakeSoundPlayer cues;
        SoundManager cueManager(cues);
        AudioRecorder slow(slowInput, cueManager, clock);
        RecordingDelegate heard;
        slow.setDelegate(&heard);

        auto starting = slow.startRecording();
        (slow.*c.end)();
        runTask(std::move(starting));
        settle();
        EXPECT_FALSE(slow.isRecording()) << "the recording must not be left running";
        EXPECT_EQ(slowInput.stops, QList<AudioInput::StopMode> {c.mode});
        EXPECT_EQ(cues.plays(), c.plays);
        EXPECT_EQ(heard.events, (QStringList {QStringLiteral("start"), QStringLiteral("finish")}));
    }
}

// Trace: the first delivery reports at t=0. A second at t=0 is dropped. At t=0.032 it is still
// dropped; at t=0.033 it is reported, so 33 ms is enough. At t=0.043 only 10 ms have passed, so it
// is dropped. That makes two reports. Each reported level is 4 × 0.1.
TEST_F(AudioRecorderTest, LevelIsReportedAtMostEvery33Milliseconds)
{
    start();
    const auto buffer = FakeAudioInput::capture(constant(0.1f, 1365));
    auto deliverAndSettle = [&] {
        input.deliver(buffer);
        settle();
    };
    deliverAndSettle(); // the first report: the last one is in the distant past
    deliverAndSettle();
    clock.advance(0.032);
    deliverAndSettle();
    clock.advance(0.001);
    deliverAndSettle();
    clock.advance(0.010);
    deliverAndSettle();
    ASSERT_EQ(delegate.levels.size(), 2);
    EXPECT_NEAR(delegate.levels.first(), 0.4f, 1e-5f);

    // The time of the last report is kept across recordings.
    recorder.stopRecording();
    settle();
    // After the restart, t=0.043 is 10 ms after the last report and is dropped. Advancing to
    // t=0.076 gives 43 ms, so a third report is made.
    start();
    deliverAndSettle();
    EXPECT_EQ(delegate.levels.size(), 2);
    clock.advance(0.033);
    deliverAndSettle();
    EXPECT_EQ(delegate.levels.size(), 3);
}

// A level of min(1, 4·RMS). An empty buffer gives 0, not a division by zero. An RMS of exactly
// 0.25 reaches 1 without clipping. 1600 samples at 16 kHz hold exactly 44 cycles of 440 Hz, so the
// sine's RMS is 0.1/√2 and its level about 0.283.
TEST(AudioRecorderLevel, IsFourTimesTheRootMeanSquareClampedToOne)
{
    struct Case
    {
        const char *name;
        QList<float> samples;
        float level;
    };
    QList<float> sine(1600);
    for (qsizetype i = 0; i < sine.size(); ++i)
        sine[i] = 0.1f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
    const Case cases[] = {
        {"no samples", {}, 0.0f},
        {"silence", constant(0.0f, 1365), 0.0f},
        {"constant 0.1", constant(0.1f, 1365), 0.4f},
        {"alternating 0.2", {0.2f, -0.2f, 0.2f, -0.2f}, 0.8f},
        {"sine of amplitude 0.1", sine, float(4.0 * 0.1 / std::sqrt(2.0))},
        {"rms exactly 0.25", constant(-0.25f, 10), 1.0f},
        {"loud", constant(0.9f, 10), 1.0f},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(AudioRecorder::normalizedLevel(c.samples), c.level, 1e-4f) << c.name;
}

TEST_F(AudioRecorderTest, ConsumersRunOnTheCaptureThreadAndOnlyWhileInstalled)
{
    start();
    // 5 samples from 15 frames. Delivered before any consumer exists, it reaches none of them but
    // stays in the recording.
    const auto early = FakeAudioInput::capture(constant(0.1f, 5), 15);
    input.deliver(early); // before any consumer: reaches none

    std::atomic<int> buffersSeen {0};
    std::atomic<int> samplesSeen {0};
    std::atomic<bool> onCaptureThread {true};
    const auto mainThread = std::this_thread::get_id();
    // Consumers run synchronously on whichever thread delivers. Here that is a separate
    // std::thread, so the atomic flag stays true only if every call happened off the main thread.
    recorder.setAudioBufferConsumer([&](const AudioBuffer &buffer) {
        buffersSeen += int(buffer.frameCount());
        onCaptureThread = onCaptureThread && std::this_thread::get_id() != mainThread;
    });
    recorder.setAudioSamplesConsumer([&](const QList<float> &samples) {
        samplesSeen += int(samples.size());
        onCaptureThread = onCaptureThread && std::this_thread::get_id() != mainThread;
    });

    std::thread capture([&] {
        for (int i = 0; i < 3; ++i)
            input.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
    });
    capture.join();
    EXPECT_EQ(buffersSeen, 3 * 4096);
    EXPECT_EQ(samplesSeen, 3 * 1365);
    EXPECT_TRUE(onCaptureThread);

    // Clearing with nullptr stops further calls at once. The following buffer still goes into the
    // recording: 5 + 4 × 1365 samples in all.
    recorder.setAudioBufferConsumer(nullptr);
    recorder.setAudioSamplesConsumer(nullptr);
    input.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
    EXPECT_EQ(buffersSeen, 3 * 4096);
    EXPECT_EQ(samplesSeen, 3 * 1365);

    settle();
    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first().size(), 5 + 4 * 1365) << "the recording keeps every buffer";
}

// Each consumer clears itself during its own call. This works only if the recorder releases its
// lock before calling out, and it leaves the second delivery with no samples consumer, so calls
// stays at 1.
TEST_F(AudioRecorderTest, ConsumersAreCalledOutsideTheirLocks)
{
    // A consumer that swaps the consumers itself would deadlock if it were called under a lock.
    start();
    int calls = 0;
    recorder.setAudioSamplesConsumer([&](const QList<float> &) {
        ++calls;
        recorder.setAudioSamplesConsumer(nullptr);
    });
    recorder.setAudioBufferConsumer([&](const AudioBuffer &) { recorder.setAudioBufferConsumer(nullptr); });
    std::thread capture([&] {
        input.deliver(FakeAudioInput::capture(constant(0.1f, 10)));
        input.deliver(FakeAudioInput::capture(constant(0.1f, 10)));
    });
    capture.join();
    EXPECT_EQ(calls, 1);
}

// Both failed captures still reach the buffer consumer (4 buffers) but not the samples consumer (2
// batches). bufferCreationFailed is reported as the recorder's own error. conversionFailed is
// passed on as the input's error, with its text. Recording goes on, and the recording keeps only
// the good samples.
TEST_F(AudioRecorderTest, ABufferThatCannotBeConvertedIsReportedAndRecordingGoesOn)
{
    int buffers = 0;
    int sampleBatches = 0;
    recorder.setAudioBufferConsumer([&](const AudioBuffer &) { ++buffers; });
    recorder.setAudioSamplesConsumer([&](const QList<float> &) { ++sampleBatches; });
    start();
    const auto before = constant(0.1f, 100);
    const auto after = constant(0.2f, 100);
    input.deliver(FakeAudioInput::capture(before));
    input.deliver(FakeAudioInput::failedCapture(AudioInputError(AudioInputError::Kind::bufferCreationFailed)));
    input.deliver(FakeAudioInput::failedCapture(AudioInputError(
        AudioInputError::Kind::conversionFailed, QStringLiteral("SRC ratio outside [1/256, 256] range."))));
    input.deliver(FakeAudioInput::capture(after));
    settle();

    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(buffers, 4) << "the device buffer is passed on even when it can't be converted";
    EXPECT_EQ(sampleBatches, 2);
    ASSERT_EQ(delegate.failures.size(), 2);
    EXPECT_EQ(thrownBy<AudioRecorderError>(delegate.failures[0]).kind(),
              AudioRecorderError::Kind::bufferCreationFailed);
    const auto converterError = thrownBy<AudioInputError>(delegate.failures[1]);
    EXPECT_EQ(converterError.kind(), AudioInputError::Kind::conversionFailed);
    EXPECT_TRUE(converterError.description().contains(QStringLiteral("SRC ratio")));

    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first(), concatenated({before, after}));
}

// The microphone stops on its own (its sound server died): the recording ends with what was said
// until then, handed over as at a stop but without the stop cue, after one report that says why.
TEST_F(AudioRecorderTest, ACaptureThatEndsOnItsOwnHandsOverWhatWasRecordedAndTheNextStartOpensAfresh)
{
    int buffers = 0;
    recorder.setAudioBufferConsumer([&](const AudioBuffer &) { ++buffers; });
    start();
    settle();
    const auto said = constant(0.1f, 100);
    const auto lastWords = constant(0.3f, 40);
    input.deliver(FakeAudioInput::capture(said));
    input.deliver(FakeAudioInput::capture(lastWords, 120)); // the shorter piece before the end
    input.failCapture(AudioInputError(AudioInputError::Kind::noInputDevice, QStringLiteral("gone")));
    settle();

    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(buffers, 2) << "the end of a capture is no buffer";
    ASSERT_EQ(delegate.failures.size(), 1);
    EXPECT_EQ(thrownBy<AudioRecorderError>(delegate.failures[0]).kind(), AudioRecorderError::Kind::inputStopped);
    EXPECT_EQ(delegate.events,
              (QStringList {QStringLiteral("start"), QStringLiteral("level"), QStringLiteral("fail"),
                            QStringLiteral("finish")}));
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first(), concatenated({said, lastWords}));
    // The input is closed after such an end, so the next start opens it again and openCount
    // reaches 2.
    EXPECT_FALSE(input.isOpen()) << "the device it was opened on is gone";
    EXPECT_TRUE(player.plays().isEmpty()) << "nobody pressed stop";

    // What the user does next with the recording that already ended changes nothing.
    recorder.stopRecording();
    recorder.cancelRecording();
    settle();
    EXPECT_EQ(delegate.failures.size(), 1);
    EXPECT_EQ(delegate.recordings.size(), 1);
    EXPECT_TRUE(player.plays().isEmpty());

    start();
    EXPECT_EQ(input.openCount, 2);
    const auto after = constant(0.2f, 100);
    input.deliver(FakeAudioInput::capture(after));
    settle();
    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 2);
    EXPECT_EQ(delegate.recordings.last(), after);
}

// recorderError empty means the input's own error is expected, of kind inputError. opened says
// whether the engine is still open after the failure: failures about permission or the engine's
// creation leave it closed, and later ones leave it open.
TEST_F(AudioRecorderTest, StartFailuresLeaveTheRecorderIdle)
{
    using Kind = AudioRecorderError::Kind;
    struct Case
    {
        const char *name;
        std::function<void(FakeAudioInput &)> script;
        std::optional<Kind> recorderError; // none: the input's own error, of this kind
        bool opened;
        AudioInputError::Kind inputError = AudioInputError::Kind::startFailed;
    };
    const Case cases[] = {
        {"permission denied", [](FakeAudioInput &in) { in.permissionStatus = AudioInput::Permission::denied; },
         Kind::permissionDenied, false},
        {"permission refused when asked",
         [](FakeAudioInput &in) {
             in.permissionStatus = AudioInput::Permission::notDetermined;
             in.permissionAnswer = false;
         },
         Kind::permissionDenied, false},
        {"engine can't be made", [](FakeAudioInput &in) { in.openSucceeds = false; }, Kind::engineSetupFailed, false},
        {"no input device", [](FakeAudioInput &in) { in.defaultDevice.reset(); }, Kind::noInputNode, true},
        // Not a missing microphone: the HUD names the sound server.
        {"no sound server",
         [](FakeAudioInput &in) { in.installError = AudioInputError(AudioInputError::Kind::serverUnavailable); },
         std::nullopt, true, AudioInputError::Kind::serverUnavailable},
        {"format",
         [](FakeAudioInput &in) { in.installError = AudioInputError(AudioInputError::Kind::formatCreationFailed); },
         Kind::formatCreationFailed, true},
        {"converter",
         [](FakeAudioInput &in) { in.installError = AudioInputError(AudioInputError::Kind::converterCreationFailed); },
         Kind::converterCreationFailed, true},
        {"device refuses to start",
         [](FakeAudioInput &in) {
             in.startError = AudioInputError(AudioInputError::Kind::startFailed, QStringLiteral("busy"));
         },
         std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioInput failing;
        c.script(failing);
        FakeSoundPlayer cues;
        SoundManager cueManager(cues);
        AudioRecorder broken(failing, cueManager, clock);
        RecordingDelegate heard;
        broken.setDelegate(&heard);

        try {
            runTask(broken.startRecording());
            ADD_FAILURE() << "the start must fail";
        } catch (const AudioRecorderError &error) {
            ASSERT_TRUE(c.recorderError.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *c.recorderError);
        } catch (const AudioInputError &error) {
            EXPECT_FALSE(c.recorderError.has_value());
            EXPECT_EQ(error.kind(), c.inputError);
            // Only a refusal at device start comes after the tap is installed, so only that case
            // checks for the tap's removal.
            if (c.inputError == AudioInputError::Kind::startFailed) {
                EXPECT_EQ(failing.removeTapCount, 1) << "a refused start removes the tap";
            }
        }
        EXPECT_FALSE(broken.isRecording());
        EXPECT_EQ(failing.isOpen(), c.opened) << "the engine stays held after a refused start";
        settle();
        // A failed start reaches the caller as an exception and never the delegate.
        EXPECT_TRUE(heard.events.isEmpty());

        // Nothing is left half-started: with the fault gone, the next start works.
        failing.permissionStatus = AudioInput::Permission::granted;
        failing.openSucceeds = true;
        failing.defaultDevice = AudioInput::Format {48000, 2};
        failing.installError.reset();
        failing.startError.reset();
        broken.teardownAudioEngine();
        runTask(broken.startRecording());
        EXPECT_TRUE(broken.isRecording());
        broken.cancelRecording();
    }
}

// audioFormatChanged() is true only when the sample rate differs. 48000 Hz mono after stereo keeps
// the engine, so there are no extra opens or closes. The rebuild happens at the next start: one
// close, then a second open at 44100.
TEST_F(AudioRecorderTest, AnotherSampleRateBetweenRecordingsRebuildsTheEngine)
{
    start();
    recorder.stopRecording();
    EXPECT_FALSE(runTask(recorder.audioFormatChanged()));

    input.defaultDevice = AudioInput::Format {48000, 1}; // other channels, same rate: kept
    EXPECT_FALSE(runTask(recorder.audioFormatChanged()));
    start();
    recorder.stopRecording();
    EXPECT_EQ(input.openCount, 1);
    EXPECT_EQ(input.closeCount, 0);

    input.defaultDevice = AudioInput::Format {44100, 2};
    EXPECT_TRUE(runTask(recorder.audioFormatChanged()));
    start();
    EXPECT_EQ(input.closeCount, 1);
    EXPECT_EQ(input.openCount, 2);
    EXPECT_EQ(input.inputFormat()->sampleRate, 44100);
    EXPECT_FALSE(runTask(recorder.audioFormatChanged()));
}

// The input was set up while there was no microphone (the sound server not there yet, or gone):
// a start names the missing microphone until one appears, and then records from it.
TEST_F(AudioRecorderTest, AMicrophoneThatAppearsAfterASetUpWithoutOneIsTakenAtTheNextStart)
{
    input.defaultDevice.reset();
    runTask(recorder.prewarm());
    ASSERT_TRUE(input.isOpen());
    EXPECT_FALSE(runTask(recorder.audioFormatChanged())) << "still none";
    try {
        start();
        ADD_FAILURE() << "recorded without a microphone";
    } catch (const AudioRecorderError &error) {
        EXPECT_EQ(error.kind(), AudioRecorderError::Kind::noInputNode);
    }
    EXPECT_EQ(input.openCount, 1);

    input.defaultDevice = AudioInput::Format {44100, 1};
    EXPECT_TRUE(runTask(recorder.audioFormatChanged()));
    start();
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(input.openCount, 2);
    EXPECT_EQ(input.inputFormat()->sampleRate, 44100);
    const auto samples = constant(0.1f, 100);
    input.deliver(FakeAudioInput::capture(samples));
    settle();
    recorder.stopRecording();
    settle();
    ASSERT_EQ(delegate.recordings.size(), 1);
    EXPECT_EQ(delegate.recordings.first(), samples);
}

// prewarm() neither asks for permission nor opens while permission is undetermined. It swallows a
// failed open, though that attempt counts, so the successful prewarm is the second open and the
// start adds none.
TEST_F(AudioRecorderTest, PrewarmSetsUpOnlyWhenAlreadyAllowedAndNeverFails)
{
    input.permissionStatus = AudioInput::Permission::notDetermined;
    runTask(recorder.prewarm());
    EXPECT_EQ(input.permissionRequests, 0) << "the pre-warm never asks";
    EXPECT_EQ(input.openCount, 0);

    input.permissionStatus = AudioInput::Permission::granted;
    input.openSucceeds = false;
    EXPECT_NO_THROW(runTask(recorder.prewarm()));
    EXPECT_FALSE(input.isOpen());

    input.openSucceeds = true;
    runTask(recorder.prewarm());
    EXPECT_TRUE(input.isOpen());
    EXPECT_FALSE(input.isCapturing());
    start();
    EXPECT_EQ(input.openCount, 2) << "a pre-warmed engine is reused";
}

// With no delegate, a stop still cues and the samples go nowhere. A delegate destroyed while calls
// are queued reads back as null from delegate(), and the later settle and stop must deliver
// nothing to it.
TEST_F(AudioRecorderTest, WithoutADelegateRecordingWorksAndTheSamplesAreDropped)
{
    recorder.setDelegate(nullptr);
    start();
    input.deliver(FakeAudioInput::capture(constant(0.1f, 100)));
    settle();
    recorder.stopRecording();
    settle();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(player.plays(), QStringList {QStringLiteral("play:recording-stop")});
    EXPECT_TRUE(delegate.events.isEmpty());

    // And a delegate gone before its call runs hears nothing.
    auto gone = std::make_unique<RecordingDelegate>();
    recorder.setDelegate(gone.get());
    start();
    gone.reset();
    EXPECT_EQ(recorder.delegate(), nullptr);
    settle();
    recorder.stopRecording();
    settle();
}

} // namespace
