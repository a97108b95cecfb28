// A dictation on a real sound server: a PulseAudio daemon of the test's own whose microphone
// speaks espeak-ng speech. The levels reach the HUD, the stop delivers the recording, and a cancel
// leaves no capture stream behind. Skipped, with the reason, where no daemon starts.
#include "DictationTestSupport.h"

#include "dictation/DictationSessionControllerImpl.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"

#include "support/FakeSoundPlayer.h"
#include "support/FakeStreamingTextOutput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/PulseAudioSuite.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>

using namespace quill;
using namespace quill::test;

namespace {

// Listed before SessionRig among PulseRig's bases, so this microphone is constructed first and is
// already alive when SessionRig's constructor receives a reference to it.
struct PulseMicrophone
{
    AudioSourceInput microphone;
};

// A SessionRig whose recorder captures from the test daemon's microphone rather than from a
// scripted input.
class PulseRig : public PulseMicrophone, public SessionRig
{
public:
    PulseRig()
        : SessionRig(microphone)
    {
        // No live typing: the dictation stays with its controller after the stop.
        setRewriteMode(DictationRewriteMode::polish);
    }
};

class DictationPulseAudioTest : public PulseAudioSuite
{
protected:
    void SetUp() override
    {
        // The base starts the private daemon or skips; a skip only marks the test, so the early
        // return keeps speech generation from running without a daemon.
        PulseAudioSuite::SetUp();
        if (IsSkipped())
            return;
        // findExecutable returns an empty string when espeak-ng is not on the PATH, and the test
        // is then skipped with that reason.
        const QString speaker = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        if (speaker.isEmpty())
            GTEST_SKIP() << "espeak-ng is not installed";
        const QString wave = folder.filePath(QStringLiteral("speech.wav"));
        QProcess espeak;
        // With -w, espeak-ng writes the spoken sentence to the WAV file in the temporary folder
        // instead of playing it.
        espeak.start(speaker, {QStringLiteral("-w"), wave, QStringLiteral("Please send the report by Friday.")});
        ASSERT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0);
        QString error;
        // sox turns the WAV into float samples in the microphone's format; an empty list means it
        // failed, and the error says why.
        speech = daemon().loadWithSox(wave, &error);
        ASSERT_FALSE(speech.isEmpty()) << error.toStdString();
    }

    // The capture streams the daemon has open, one line each.
    static QStringList captureStreams()
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
        // A failure gives a one-line list naming it, so the failure message below prints it.
        if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
            return {QStringLiteral("pactl failed")};
        return QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    }

    std::unique_ptr<DictationHUDViewModel> makeViewModel()
    {
        return std::make_unique<DictationHUDViewModel>(rig.controllerDependencies());
    }

    TemporaryDataFolder folder;
    QList<float> speech;
    // rig, recorder, cues and service are references into this heap-held rig, so they must be
    // declared after rigHolder to bind to a constructed object.
    std::unique_ptr<PulseRig> rigHolder = std::make_unique<PulseRig>();
    PulseRig &rig = *rigHolder;
    AudioRecorder &recorder = rig.recorder;
    FakeSoundPlayer &cues = rig.player;
    std::shared_ptr<FakeStreamingTranscriptionService> &service = rig.service;
};

} // namespace

TEST_F(DictationPulseAudioTest, SpeechReachesTheHudAndTheStopDeliversTheRecording)
{
    const auto viewModel = makeViewModel();
    viewModel->setTarget(editor);
    viewModel->startDictation();
    // Ten seconds covers connecting a capture stream on a real server.
    ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return cues.plays().contains(QStringLiteral("play:recording-start")); }));
    daemon().feed(speech);
    // Sixty seconds leaves room for the daemon to play the whole sentence into the microphone in
    // real time.
    ASSERT_TRUE(waitUntil([&] { return daemon().isFed(); }, std::chrono::seconds(60)));
    // A condition that never holds turns waitUntil into a half-second pause that lets the last
    // level updates arrive.
    waitUntil([] { return false; }, std::chrono::milliseconds(500));

    const QList<float> &levels = viewModel->audioLevelHistory();
    EXPECT_EQ(levels.size(), 45);
    EXPECT_GT(*std::max_element(levels.cbegin(), levels.cend()), 0.05f) << "the speech shows in the level history";
    EXPECT_GT(service->feed->sampleCount(), 0) << "the streaming session hears the microphone";

    viewModel->stopDictation();
    const auto controller = rig.controller();
    const auto &session = controller->session();
    ASSERT_TRUE(waitUntil([&] { return session.lastRecordedSamples.has_value(); }));
    // Interleaved values divided by channels give frames, and dividing by 3 gives the count at 16
    // kHz: 96,000 stereo values give 48,000 frames and 16,000 samples, with 32 samples of slack
    // allowed.
    const qsizetype spokenAt16k = speech.size() / daemon().microphoneFormat().channelCount / 3;
    EXPECT_GE(session.lastRecordedSamples->size(), spokenAt16k - 32) << "the recording keeps the last word";
    EXPECT_EQ(service->feed->sampleCount(), session.lastRecordedSamples->size())
        << "the session heard all of the recording, what came while it started too";
    EXPECT_NE(viewModel->state(), DictationState::listening());
}

TEST_F(DictationPulseAudioTest, CancelLeavesNoCaptureStreamOnTheServer)
{
    const auto viewModel = makeViewModel();
    viewModel->setTarget(editor);
    viewModel->startDictation();
    ASSERT_TRUE(waitUntil([&] { return recorder.isRecording(); }, std::chrono::seconds(10)));
    daemon().feed(speech);
    ASSERT_TRUE(waitUntil([&] { return viewModel->audioLevel() > 0.0f; }, std::chrono::seconds(10)));
    // Exactly one source-output is open while listening: the recorder's.
    EXPECT_EQ(captureStreams().size(), 1);

    viewModel->cancelDictation();
    // Feeding stops only after the cancel, so the cancel happens while the stream still receives
    // speech.
    daemon().stopFeeding();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(waitUntil([&] { return captureStreams().isEmpty(); }, std::chrono::seconds(10)))
        << captureStreams().join(u'\n').toStdString();
    // A short pause gives any late delivery time to record samples before the session is checked.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(rig.controller()->session().lastRecordedSamples.has_value());
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
}
