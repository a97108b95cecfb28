// The recorder on a real sound server: a PulseAudio daemon of the test's own whose default input is
// a virtual microphone fed with known audio (a tone, and speech made with espeak-ng), captured
// on connections of its own and converted to 16 kHz. Skipped, with the reason, where no daemon starts.
#include "speech/AudioRecorder.h"
#include "speech/AudioRecorderDelegate.h"
#include "speech/AudioRecorderError.h"
#include "speech/SoundManager.h"

#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/audio/SampleRateConverter.h"
#include "platform/linux/audio/SoundEffectPlayer.h"

#include "support/FakeSoundPlayer.h"
#include "support/PulseAudioSuite.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>

using namespace quill;
using quill::test::FakeSoundPlayer;
using quill::test::PulseAudioSuite;
using quill::test::runTask;
using quill::test::waitUntil;

namespace {

constexpr qsizetype oneBufferAt16k = 4096 * 16000 / 48000; // 1365

class CollectingDelegate final : public AudioRecorderDelegate
{
public:
    bool started = false;
    QList<float> levels;
    std::optional<QList<float>> recording;
    int recordings = 0;
    int failures = 0;
    std::exception_ptr lastFailure;

    void audioRecorderDidStartRecording() override { started = true; }
    void audioRecorderDidUpdateLevel(float level) override { levels.append(level); }
    void audioRecorderDidFinishRecording(const QList<float> &samples) override
    {
        recording = samples;
        ++recordings;
    }
    void audioRecorderDidFail(std::exception_ptr error) override
    {
        ++failures;
        lastFailure = error;
    }
};

struct Recorded
{
    QList<float> recording;
    qsizetype capturedFrames = 0; // what the buffer consumer saw
    qsizetype streamedSamples = 0; // what the samples consumer saw
    QList<float> levels;
    int failures = 0;
};

double rms(const QList<float> &samples, qsizetype from, qsizetype to)
{
    double sum = 0;
    for (qsizetype i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(std::max<qsizetype>(1, to - from)));
}

double risingCrossingFrequency(const QList<float> &samples, int rate, qsizetype from, qsizetype to)
{
    qsizetype first = -1;
    qsizetype last = -1;
    int crossings = 0;
    for (qsizetype i = from + 1; i < to; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    }
    return crossings > 0 ? crossings * double(rate) / double(last - first) : 0.0;
}

// A microphone and its recorder, kept from one recording to the next as the application keeps them.
struct Rig
{
    AudioSourceInput microphone;
    FakeSoundPlayer cues;
    SoundManager sounds {cues};
    AudioRecorder recorder {microphone, sounds};
    CollectingDelegate delegate;
    std::atomic<qsizetype> frames {0};
    std::atomic<qsizetype> streamed {0};

    Rig()
    {
        recorder.setDelegate(&delegate);
        recorder.setAudioBufferConsumer([this](const AudioBuffer &buffer) { frames += buffer.frameCount(); });
        recorder.setAudioSamplesConsumer([this](const QList<float> &samples) { streamed += samples.size(); });
    }
};

// The cosine of the angle between a recording and the reference it should be.
double similarity(const QList<float> &recording, const QList<float> &reference)
{
    const qsizetype common = std::min(recording.size(), reference.size());
    double product = 0;
    double recordedEnergy = 0;
    double referenceEnergy = 0;
    for (qsizetype i = 0; i < common; ++i) {
        product += double(recording[i]) * reference[i];
        recordedEnergy += double(recording[i]) * recording[i];
        referenceEnergy += double(reference[i]) * reference[i];
    }
    if (recordedEnergy <= 0 || referenceEnergy <= 0)
        return 0;
    return product / std::sqrt(recordedEnergy * referenceEnergy);
}

class AudioRecorderPulseAudioTest : public PulseAudioSuite
{
protected:
    // Records `input` (interleaved, the microphone's format) spoken in real time, and stops a moment
    // after the speaker fell silent, as a dictation does.
    Recorded record(const QList<float> &input)
    {
        Rig rig;
        runTask(rig.recorder.prewarm());
        EXPECT_TRUE(rig.microphone.isOpen());
        return record(rig, input);
    }

    Recorded record(Rig &rig, const QList<float> &input)
    {
        CollectingDelegate &delegate = rig.delegate;
        delegate.started = false;
        delegate.levels.clear();
        delegate.recording.reset();
        delegate.failures = 0;
        rig.frames = 0;
        rig.streamed = 0;
        rig.cues.events.clear();

        Recorded result;
        runTask(rig.recorder.startRecording());
        EXPECT_TRUE(waitUntil([&] { return delegate.started; }));
        daemon().feed(input);
        EXPECT_TRUE(waitUntil([&] { return daemon().isFed(); }, std::chrono::seconds(60)));
        // All but the last, shorter buffer reaches the consumers while it is captured.
        const qsizetype inputFrames = input.size() / daemon().microphoneFormat().channelCount;
        EXPECT_TRUE(waitUntil([&] { return rig.frames >= inputFrames - 4096; }, std::chrono::seconds(10)))
            << rig.frames << " of " << inputFrames << " frames captured";
        // The speaker pauses before the key is released: the sound server hands over its last fragment.
        waitUntil([] { return false; }, std::chrono::milliseconds(500));
        rig.recorder.stopRecording();
        EXPECT_TRUE(waitUntil([&] { return delegate.recording.has_value(); }));
        EXPECT_EQ(rig.cues.plays(), QStringList {QStringLiteral("play:recording-stop")});

        result.recording = delegate.recording.value_or(QList<float>());
        result.capturedFrames = rig.frames;
        result.streamedSamples = rig.streamed;
        result.levels = delegate.levels;
        result.failures = delegate.failures;
        return result;
    }

    // espeak-ng's speech of `text` in the microphone's format; empty, with the reason, without it.
    QList<float> speech(const QString &text, QString *skipReason)
    {
        const QString speaker = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        if (speaker.isEmpty()) {
            *skipReason = QStringLiteral("espeak-ng is not installed");
            return {};
        }
        quill::test::TemporaryDataFolder folder;
        const QString wave = folder.filePath(QStringLiteral("speech.wav"));
        QProcess espeak;
        espeak.start(speaker, {QStringLiteral("-w"), wave, text});
        EXPECT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0)
            << espeak.readAllStandardError().toStdString();
        QString error;
        const QList<float> samples = daemon().loadWithSox(wave, &error);
        EXPECT_FALSE(samples.isEmpty()) << error.toStdString();
        return samples;
    }

    // The recording is the speech, converted in one piece, from its start to its end.
    static void expectSpeech(const Recorded &result, const QList<float> &speech)
    {
        SampleRateConverter offline(48000, 2, 16000);
        const QList<float> reference = offline.convert(AudioBuffer {48000, 2, speech}, true);
        EXPECT_NEAR(double(result.recording.size()), double(reference.size()), double(oneBufferAt16k));
        EXPECT_GE(result.recording.size(), reference.size() - 32);
        EXPECT_GT(similarity(result.recording, reference), 0.99);
        EXPECT_EQ(result.failures, 0);
    }

    // The start fails naming the sound server, not a microphone or a permission.
    static void expectNoSoundServer(AudioRecorder &recorder)
    {
        try {
            runTask(recorder.startRecording());
            ADD_FAILURE() << "recorded without a sound server";
        } catch (const AudioInputError &error) {
            EXPECT_EQ(error.kind(), AudioInputError::Kind::serverUnavailable) << error.what();
        } catch (const std::exception &error) {
            ADD_FAILURE() << "not the sound server's absence: " << error.what();
        }
        EXPECT_FALSE(recorder.isRecording());
    }
};

TEST_F(AudioRecorderPulseAudioTest, RecordsATone)
{
    const QList<float> tone = daemon().tone(440.0, 0.5, 1.0);
    const Recorded result = record(tone);

    const qsizetype expected = 16000;
    EXPECT_NEAR(double(result.recording.size()), double(expected), double(oneBufferAt16k));
    // The stop waits for the capture thread: the end of the recording is there, not a buffer short.
    EXPECT_GE(result.recording.size(), expected - 32);
    EXPECT_EQ(result.capturedFrames, 48000) << "every frame written reaches the buffer consumer";
    EXPECT_EQ(result.streamedSamples, result.recording.size()) << "the samples consumer hears all of it";
    EXPECT_EQ(result.failures, 0);

    const qsizetype from = 800;
    const qsizetype to = std::max<qsizetype>(from, result.recording.size() - 800);
    EXPECT_NEAR(risingCrossingFrequency(result.recording, 16000, from, to), 440.0, 1.0);
    EXPECT_NEAR(rms(result.recording, from, to), 0.5 / std::sqrt(2.0), 0.01);
    ASSERT_FALSE(result.levels.isEmpty());
    EXPECT_FLOAT_EQ(result.levels.first(), 1.0f) << "4 × 0.354 is past the top";
}

TEST_F(AudioRecorderPulseAudioTest, RecordsSpeechToItsLastWord)
{
    QString skipReason;
    const QList<float> spoken = speech(QStringLiteral("Testing the microphone, one two three."), &skipReason);
    if (!skipReason.isEmpty())
        GTEST_SKIP() << skipReason.toStdString();
    ASSERT_FALSE(spoken.isEmpty());

    const Recorded result = record(spoken);

    // The same audio converted in one piece is what the recording must be.
    expectSpeech(result, spoken);
    SampleRateConverter offline(48000, 2, 16000);
    const QList<float> reference = offline.convert(AudioBuffer {48000, 2, spoken}, true);

    // The last word: the final stretch of speech in the reference is in the recording as well.
    qsizetype lastSound = reference.size() - 1;
    while (lastSound > 0 && std::abs(reference[lastSound]) < 0.01f)
        --lastSound;
    ASSERT_GT(lastSound, 3200);
    ASSERT_LT(lastSound, result.recording.size());
    EXPECT_NEAR(rms(result.recording, lastSound - 3200, lastSound), rms(reference, lastSound - 3200, lastSound), 0.01);
}

// The sound server dies under a running recording, as a crashed one does: the recording ends once,
// with what was captured until then, and nothing reads the device the backend deleted. A start
// while it is gone names the missing microphone, and once it is back the same recorder hears it again.
TEST_F(AudioRecorderPulseAudioTest, TheSoundServerDyingMidRecordingHandsOverWhatWasCapturedAndAStartNamesTheServer)
{
    Rig rig;
    AudioRecorder &recorder = rig.recorder;
    CollectingDelegate &delegate = rig.delegate;

    runTask(recorder.startRecording());
    daemon().feed(daemon().tone(440.0, 0.5, 30.0));
    ASSERT_TRUE(waitUntil([&] { return rig.frames >= 48000; }, std::chrono::seconds(20)));
    daemon().kill();
    ASSERT_TRUE(waitUntil([&] { return delegate.recording.has_value(); }, std::chrono::seconds(30)))
        << "the recording went on without its sound server";
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(delegate.failures, 1);
    try {
        std::rethrow_exception(delegate.lastFailure);
    } catch (const AudioRecorderError &error) {
        EXPECT_EQ(error.kind(), AudioRecorderError::Kind::inputStopped);
    } catch (...) {
        ADD_FAILURE() << "the end is the recorder's own error";
    }
    // Every frame captured before the kill, converted: the buffer consumer saw the same audio.
    const QList<float> &recorded = *delegate.recording;
    EXPECT_NEAR(double(recorded.size()), double(rig.frames) / 3.0, 64.0);
    EXPECT_EQ(qsizetype(rig.streamed), recorded.size());
    EXPECT_NEAR(rms(recorded, 800, recorded.size() - 800), 0.5 / std::sqrt(2.0), 0.01);
    // Stopping what already ended does nothing: no cue, nothing handed over again.
    recorder.stopRecording();
    recorder.cancelRecording();
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(delegate.failures, 1);
    EXPECT_EQ(delegate.recordings, 1);
    EXPECT_TRUE(rig.cues.plays().isEmpty()) << rig.cues.plays().join(u' ').toStdString();

    // Gone: the start fails saying so.
    expectNoSoundServer(recorder);

    ASSERT_TRUE(daemon().restart()) << daemon().failureReason().toStdString();
    const Recorded after = record(rig, daemon().tone(440.0, 0.5, 1.0));
    EXPECT_GE(after.recording.size(), 16000 - 32);
    EXPECT_EQ(after.failures, 0);
    EXPECT_NEAR(rms(after.recording, 800, std::max<qsizetype>(800, after.recording.size() - 800)), 0.5 / std::sqrt(2.0),
                0.01);
}

// A sound server that hangs (stopped, as by SIGSTOP) holds up the capture and cue threads, never
// the main one: a cue and a press of the shortcut return at once and the event loop keeps turning
// while the start waits for the server. Once the server goes on, the next recording hears the
// speaker and the next cue sounds.
TEST_F(AudioRecorderPulseAudioTest, AHungSoundServerNeverHoldsUpTheMainThread)
{
    Rig rig;
    runTask(rig.recorder.prewarm());
    ASSERT_TRUE(rig.microphone.isOpen());
    // The cues too: connected to the server by a first one, as after a first dictation.
    SoundEffectPlayer cues;
    QString prepareError;
    ASSERT_EQ(cues.prepare(SoundManager::stopSoundName, &prepareError), SoundPlayer::Preparation::ready)
        << prepareError.toStdString();
    ASSERT_TRUE(daemon().startListening()) << daemon().failureReason().toStdString();
    cues.play(SoundManager::stopSoundName);
    ASSERT_TRUE(waitUntil([] { return daemon().speakerHeardSound(); }));
    daemon().stopListening();

    ASSERT_TRUE(daemon().pause());
    auto resume = qScopeGuard([] { daemon().resume(); });
    // The longest time between two turns of the main thread's event loop while the start waits.
    // The server's every step counts as failed only after 5 s, so a wait on the main thread
    // shows as a gap of at least that.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, &ticker,
                     [&] { longestGap = std::max(longestGap, sinceTick.restart()); });

    QElapsedTimer call;
    call.start();
    cues.play(SoundManager::stopSoundName);
    QCoro::Task<> starting = rig.recorder.startRecording();
    const qint64 callTime = call.elapsed();
    sinceTick.start();
    ticker.start();
    try {
        runTask(std::move(starting), std::chrono::seconds(120));
        ADD_FAILURE() << "recorded from a server that doesn't answer";
    } catch (const AudioInputError &error) {
        EXPECT_EQ(error.kind(), AudioInputError::Kind::serverUnavailable) << error.what();
    }
    ticker.stop();
    std::printf("Hung sound server: the start took %lld ms, returned to the caller after %lld ms; longest "
                "event-loop gap %lld ms\n",
                qint64(call.elapsed()), callTime, longestGap);
    EXPECT_LT(callTime, 2500) << "the cue or the press waited for the sound server";
    EXPECT_LT(longestGap, 2500) << "the main thread waited for the sound server";
    EXPECT_FALSE(rig.recorder.isRecording());

    resume.dismiss();
    ASSERT_TRUE(daemon().resume());
    const Recorded after = record(rig, daemon().tone(440.0, 0.5, 1.0));
    EXPECT_GE(after.recording.size(), 16000 - 32);
    EXPECT_EQ(after.failures, 0);
    ASSERT_TRUE(daemon().startListening()) << daemon().failureReason().toStdString();
    cues.play(SoundManager::stopSoundName);
    EXPECT_TRUE(waitUntil([] { return daemon().speakerHeardSound(); }, std::chrono::seconds(20)))
        << "the cues never came back";
    daemon().stopListening();
}

// The sound server stops and starts again between dictations, under a microphone opened on it and
// recorded from: once it is back, the next recording is the speaker's speech, whole.
TEST_F(AudioRecorderPulseAudioTest, OnceTheSoundServerIsBackTheNextRecordingHearsTheSpeech)
{
    QString skipReason;
    const QList<float> spoken = speech(QStringLiteral("Please call me tomorrow morning."), &skipReason);
    if (!skipReason.isEmpty())
        GTEST_SKIP() << skipReason.toStdString();
    ASSERT_FALSE(spoken.isEmpty());

    Rig rig;
    runTask(rig.recorder.prewarm());
    expectSpeech(record(rig, spoken), spoken);

    daemon().kill();
    expectNoSoundServer(rig.recorder);
    ASSERT_TRUE(daemon().restart()) << daemon().failureReason().toStdString();
    expectSpeech(record(rig, spoken), spoken);

    // A server that comes back between two dictations, without one in between, is found as well.
    daemon().kill();
    ASSERT_TRUE(daemon().restart()) << daemon().failureReason().toStdString();
    expectSpeech(record(rig, spoken), spoken);
    EXPECT_EQ(rig.delegate.failures, 0);
}

TEST_F(AudioRecorderPulseAudioTest, PlaysTheCompiledInCues)
{
    SoundEffectPlayer player;
    QString error;
    EXPECT_EQ(player.prepare(SoundManager::startSoundName, &error), SoundPlayer::Preparation::ready)
        << error.toStdString();
    EXPECT_EQ(player.prepare(SoundManager::stopSoundName, &error), SoundPlayer::Preparation::ready)
        << error.toStdString();
    EXPECT_EQ(player.prepare(QStringLiteral("no-such-cue"), &error), SoundPlayer::Preparation::missing);

    quill::test::TemporaryDataFolder folder;
    QFile broken(folder.filePath(QStringLiteral("broken.wav")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("RIFF\0\0\0\0WAVEjunk", 16);
    broken.close();
    SoundEffectPlayer fromFolder(folder.path());
    EXPECT_EQ(fromFolder.prepare(QStringLiteral("broken"), &error), SoundPlayer::Preparation::failed);
    EXPECT_FALSE(error.isEmpty());

    SoundManager sounds(player);
    EXPECT_TRUE(sounds.hasStartPlayer());
    EXPECT_TRUE(sounds.hasStopPlayer());
    ASSERT_TRUE(daemon().startListening()) << daemon().failureReason().toStdString();
    sounds.playStartSound();
    EXPECT_TRUE(waitUntil([] { return daemon().speakerHeardSound(); })) << "the cue never reached the speaker";
    sounds.playStopSound();
    sounds.playStopSound(); // restarts the cue still sounding
    daemon().stopListening();
}

} // namespace
