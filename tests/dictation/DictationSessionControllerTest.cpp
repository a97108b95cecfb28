// The controller of one dictation over the real recorder on a scripted microphone, a scripted
// streaming service and a recording stand-in for live typing: the start and its failures, the
// cancel at each stage, live typing, the fallback notice and the end of the recording.
#include "DictationTestSupport.h"

#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/AudioRecorderError.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSoundPlayer.h"
#include "support/FakeStreamingTextOutput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Shared fixture: one rig for tests that need a single dictation, and a view model made lazily so
// a test can change the rig first.
class DictationSessionControllerTest : public ::testing::Test
{
protected:
    ControllerRig rig;
    std::unique_ptr<DictationHUDViewModel> viewModel;

    // A live-typed dictation then stays inserted: its own dismissal waits for the test.
    void SetUp() override { rig.sessionSleep = rig.sleeper.sleeper(); }

    // The view model gets the rig's dependencies, so every controller it makes uses the rig's
    // recorder, service and outputs.
    void makeViewModel() { viewModel = std::make_unique<DictationHUDViewModel>(rig.controllerDependencies()); }

    // The shortcut: target, start, and the recorder running with the streaming set-up done.
    void startRecording(const std::optional<RunningApplication> &target = editor)
    {
        // A test that already made the view model keeps it, so its signal connections stay in
        // place.
        if (!viewModel)
            makeViewModel();
        viewModel->setTarget(target);
        viewModel->startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
    }
};

} // namespace

TEST_F(DictationSessionControllerTest, StartRecordsFeedsTheSessionAndReportsLevels)
{
    makeViewModel();
    viewModel->setTarget(editor);
    viewModel->startDictation();
    // The controller exists as soon as startDictation() returns, even though its tasks have not
    // run yet.
    ASSERT_NE(rig.controller(), nullptr);
    EXPECT_EQ(rig.resolutions, 0) << "the tasks begin only after startDictation() returned";
    // The recorder starts only in the deferred tasks, so nothing records yet.
    EXPECT_FALSE(rig.recorder.isRecording());

    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording() && rig.service->sessionsStarted == 1; }));
    ASSERT_TRUE(waitUntil([&] { return rig.player.plays().contains(QStringLiteral("play:recording-start")); }));

    // A block of 1365 samples at 0.25, then an empty block; only the first must reach the feed.
    rig.microphone.deliver(FakeAudioInput::capture(constant(0.25f, 1365)));
    rig.microphone.deliver(FakeAudioInput::capture(constant(0.0f, 0)));
    EXPECT_EQ(rig.service->feed->sampleCount(), 1365);
    EXPECT_EQ(rig.service->feed->sampleBlocks.size(), 1) << "empty blocks are not handed on";
    // A steady 0.25 block drives the level above 0.9, and the newest history entry to the 1.0
    // ceiling.
    ASSERT_TRUE(waitUntil([&] { return viewModel->audioLevel() > 0.9f; }));
    EXPECT_EQ(viewModel->audioLevelHistory().last(), 1.0f);
    ASSERT_TRUE(waitUntil([&] { return rig.controller()->session().resolvedHints.has_value(); }))
        << "hints are made even without snippets or learned terms";

    viewModel->stopDictation();
    // The stop moves the HUD to processing at once, before the recorded samples are delivered.
    EXPECT_EQ(viewModel->state(), DictationState::processing());
    ASSERT_TRUE(waitUntil([&] { return rig.controller()->session().lastRecordedSamples.has_value(); }));
    // The recording holds exactly the one non-empty block, 1365 samples; the empty block added
    // nothing.
    EXPECT_EQ(rig.controller()->session().lastRecordedSamples->size(), 1365);
    EXPECT_TRUE(rig.player.plays().contains(QStringLiteral("play:recording-stop")));
    EXPECT_FALSE(rig.consumersRemain());
}

// The microphone hears the first words while the session is still starting: the session gets
// them first, then what follows, whichever kind of audio it takes.
TEST_F(DictationSessionControllerTest, WhatIsSaidWhileTheSessionStartsReachesItFirst)
{
    // Runs once with a service that takes float samples and once with one that takes device
    // buffers.
    for (const bool takesSamples : {true, false}) {
        SCOPED_TRACE(takesSamples ? "samples" : "device buffers");
        ControllerRig local;
        local.service->takesSamples = takesSamples;
        SharedResult<bool> sessionMayStart;
        // The gate holds the session start until sessionMayStart completes; the lambda holds a
        // copy of the SharedResult, which the later complete(true) still releases.
        local.service->startGate = [sessionMayStart]() -> QCoro::Task<> { co_await sessionMayStart.value(); };
        DictationHUDViewModel hud(local.controllerDependencies());
        hud.setTarget(editor);
        hud.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));

        // Two blocks arrive before the session starts, told apart by their first values, 0.25 and
        // 0.5.
        local.microphone.deliver(FakeAudioInput::capture(constant(0.25f, 1365)));
        local.microphone.deliver(FakeAudioInput::capture(constant(0.5f, 1365)));
        // No session has started yet, so these blocks must be held back until it does.
        EXPECT_EQ(local.service->sessionsStarted, 0);
        sessionMayStart.complete(true);
        ASSERT_TRUE(waitUntil([&] { return local.service->sessionsStarted == 1; }));
        settle();
        // A third block after the start must follow the two held blocks, not come before them.
        local.microphone.deliver(FakeAudioInput::capture(constant(0.75f, 1365)));

        const FakeStreamingFeed &feed = *local.service->feed;
        if (takesSamples) {
            // The feed's mutex guards sampleBlocks, so it is held while the blocks are read.
            QMutexLocker lock(&feed.mutex);
            ASSERT_EQ(feed.sampleBlocks.size(), 3);
            EXPECT_EQ(feed.sampleBlocks[0].first(), 0.25f);
            EXPECT_EQ(feed.sampleBlocks[1].first(), 0.5f);
            EXPECT_EQ(feed.sampleBlocks[2].first(), 0.75f);
        } else {
            // A buffer-taking service gets the same three captures as buffers, and no float
            // samples.
            EXPECT_EQ(feed.buffers(), 3);
            EXPECT_EQ(feed.sampleCount(), 0);
        }
        hud.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return local.controller()->session().lastRecordedSamples.has_value(); }));
        EXPECT_FALSE(local.consumersRemain());
    }
}

TEST_F(DictationSessionControllerTest, LiveTypingTypesConfirmedPiecesFirstWithoutLeadingWhitespace)
{
    startRecording();
    // With the defaults, the start makes exactly one live-typing output, aimed at the target
    // application.
    ASSERT_EQ(rig.outputs.made.size(), 1);
    FakeStreamingTextOutput &output = *rig.outputs.made.first();
    EXPECT_EQ(output.target, editor);
    EXPECT_FALSE(output.focusedElement.has_value());
    EXPECT_TRUE(rig.controller()->session().isStreamingTranscriptionDuringRecording);

    // A whitespace-only piece types nothing, and the first real piece loses its leading space,
    // while later pieces keep theirs: the events show "Héllo" and then " 👍🏽 world".
    rig.service->confirm(QStringLiteral("  "));
    rig.service->confirm(QStringLiteral(" Héllo"));
    rig.service->confirm(QStringLiteral(" 👍🏽 world"));
    EXPECT_EQ(output.events, (QStringList {"start", "append:Héllo", "append: 👍🏽 world"}));
    // "Héllo" is 5 characters; " 👍🏽 world" is 8: the thumb and its skin tone are one.
    EXPECT_EQ(rig.controller()->session().liveStreamedRawCharCount, 13);

    viewModel->cancelDictation();
    // A piece confirmed after the cancel must not reach the output.
    rig.service->confirm(QStringLiteral(" more"));
    EXPECT_EQ(output.events.last(), QStringLiteral("cancel"));
    EXPECT_EQ(output.appended, (QStringList {"Héllo", " 👍🏽 world"})) << "typed text stays; nothing after";
}

TEST_F(DictationSessionControllerTest, LiveTypingOnlyForAPlainTranscriptInsertedAtOnce)
{
    struct Case
    {
        const char *name;
        DictationRewriteMode mode;
        DictationOutputMode output;
        bool target;
        STTServiceType service;
        bool takesSamples;
        bool outputMade;
        bool sessionStarted;
    };
    // Only an on-device transcript inserted at once into a target gets live typing; the system
    // recognizer takes device buffers instead of samples but still types live, and the remote
    // service starts no streaming session.
    const QList<Case> cases = {
        {"on-device, transcript, insert", DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert,
         true, STTServiceType::whisperKitLocal, true, true, true},
        {"preview first", DictationRewriteMode::transcriptionOnly, DictationOutputMode::previewBeforeInsert, true,
         STTServiceType::whisperKitLocal, true, false, true},
        {"rewritten", DictationRewriteMode::cleanup, DictationOutputMode::autoInsert, true,
         STTServiceType::whisperKitLocal, true, false, true},
        {"no target", DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert, false,
         STTServiceType::whisperKitLocal, true, false, true},
        {"system recognizer", DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert, true,
         STTServiceType::appleSpeech, false, true, true},
        {"remote service", DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert, true,
         STTServiceType::openAIWhisper, true, false, false},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ControllerRig local;
        local.sessionSleep = local.sleeper.sleeper(); // the controller's own dismissal waits
        local.setRewriteMode(testCase.mode);
        local.setOutputMode(testCase.output);
        // The service is replaced before the dependencies are taken, so the view model's
        // controller uses the case's service type.
        local.service = std::make_shared<FakeStreamingTranscriptionService>(testCase.service);
        local.service->takesSamples = testCase.takesSamples;
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(testCase.target ? std::optional(editor) : std::nullopt);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        EXPECT_EQ(local.outputs.made.size(), testCase.outputMade ? 1 : 0);
        EXPECT_EQ(local.service->sessionsStarted, testCase.sessionStarted ? 1 : 0);
        // The service's confirmation callback is set only when there is an output to type into.
        EXPECT_EQ(bool(local.service->onConfirmedDelta), testCase.outputMade);

        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
        // Samples reach the feed only when a session started and it takes samples; otherwise one
        // buffer arrives when it takes buffers.
        EXPECT_EQ(local.service->feed->sampleCount(), testCase.sessionStarted && testCase.takesSamples ? 1365 : 0);
        EXPECT_EQ(local.service->feed->buffers(), testCase.sessionStarted && !testCase.takesSamples ? 1 : 0);
        // In cases without an output, this confirmation has no receiver; with one, it is typed
        // as-is.
        local.service->confirm(QStringLiteral("typed"));
        if (testCase.outputMade) {
            EXPECT_EQ(local.outputs.last()->appended, QStringList {"typed"});
        }
        vm.cancelDictation();
        settle();
    }
}

TEST_F(DictationSessionControllerTest, StartFailuresShowTheirErrorAndUndoTheSetUp)
{
    struct Case
    {
        const char *name;
        std::function<void(FakeAudioInput &)> script;
        // Every case sets this, and it is dereferenced below.
        std::optional<DictationError> shown;
        QString notice = {}; // what to do, on the card's notice line; empty: none
    };
    // Nothing to record from is named, with what to do: a permission's remedy would not help.
    const QString connectOne
        = QStringLiteral("Connect a microphone or choose an input in your sound settings, then try again");
    // The first case shows permissionDenied with no notice line; a device that refuses to start
    // shows transcriptionFailed, also with no notice.
    const QList<Case> cases = {
        {"microphone refused", [](FakeAudioInput &mic) { mic.permissionStatus = AudioInput::Permission::denied; },
         DictationError::permissionDenied()},
        {"the device is gone at the start",
         [](FakeAudioInput &mic) { mic.startError = AudioInputError(AudioInputError::Kind::noInputDevice); },
         DictationError::noMicrophone(), connectOne},
        {"no input device", [](FakeAudioInput &mic) { mic.defaultDevice.reset(); }, DictationError::noMicrophone(),
         connectOne},
        {"no sound server to ask",
         [](FakeAudioInput &mic) { mic.installError = AudioInputError(AudioInputError::Kind::serverUnavailable); },
         DictationError::soundServerUnavailable(),
         QStringLiteral("The sound server isn't running or doesn't answer — restart PulseAudio or PipeWire, then try "
                        "again")},
        {"the device refuses to start",
         [](FakeAudioInput &mic) {
             mic.startError = AudioInputError(AudioInputError::Kind::startFailed, QStringLiteral("busy"));
         },
         DictationError::transcriptionFailed()},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ControllerRig local;
        local.sessionSleep = local.sleeper.sleeper(); // the controller's own dismissal waits
        // The script sets up the microphone's failure before the view model is made, so the
        // failure hits the first start.
        testCase.script(local.microphone);
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        // The wait returns once the HUD leaves listening; settle() then lets the undo finish
        // before it is checked.
        ASSERT_TRUE(waitUntil([&] { return !vm.state().is(Kind::listening); }));
        settle();
        EXPECT_EQ(vm.state(), DictationState::failed(*testCase.shown));
        const auto controller = local.controller();
        ASSERT_NE(controller, nullptr);
        // The undo is complete: no context task, no streaming session, the feed cancelled, the one
        // live-typing output cancelled, and streaming marked off.
        EXPECT_FALSE(controller->session().contextCollectionTask.has_value());
        EXPECT_EQ(controller->session().streamingTranscriptionSession, nullptr);
        EXPECT_TRUE(local.service->feed->isCancelled());
        ASSERT_EQ(local.outputs.made.size(), 1);
        EXPECT_TRUE(local.outputs.last()->cancelled);
        EXPECT_FALSE(controller->session().isStreamingTranscriptionDuringRecording);
        EXPECT_EQ(vm.fallbackNotice().value_or(QString()), testCase.notice);
    }
}

// The microphone held by another start (one cancelled while a hung sound server still has it):
// no error, and no HUD waiting for a microphone it will never get.
TEST_F(DictationSessionControllerTest, AStartRacingAnotherStartIsCleanedUpWithoutAnError)
{
    makeViewModel();
    // A 50 ms start latency keeps the racing start in its starting phase while the dictation tries
    // to start.
    rig.microphone.startLatency = std::chrono::milliseconds(50);
    // This start is held unawaited; runTask later drives it to its end.
    auto racing = rig.recorder.startRecording(); // the recorder is starting, not yet recording
    viewModel->setTarget(editor);
    viewModel->startDictation();
    // The dictation gives up on the busy recorder, and its streaming feed is cancelled.
    ASSERT_TRUE(waitUntil([&] { return rig.service->feed->isCancelled(); }));
    // The racing start finishes only after the dictation gave up, and the HUD must still not show
    // its outcome.
    runTask(std::move(racing));
    settle();
    EXPECT_EQ(viewModel->state(), DictationState::cancelled()) << "no error is shown";
    EXPECT_EQ(rig.controller()->session().streamingTranscriptionSession, nullptr);
}

// "Listening" only once the microphone captures; a start that fails never claimed it did.
TEST_F(DictationSessionControllerTest, TheHudListensOnlyOnceTheMicrophoneCaptures)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the start fails" : "the start succeeds");
        ControllerRig local;
        // A 200 ms start latency makes the waiting-for-microphone state observable right after
        // startDictation().
        local.microphone.startLatency = std::chrono::milliseconds(200);
        if (fails)
            local.microphone.startError
                = AudioInputError(AudioInputError::Kind::serverUnavailable, QStringLiteral("no answer"));
        DictationHUDViewModel vm(local.controllerDependencies());
        QList<DictationState> states;
        // Every state the HUD passes through is recorded, so a brief listening state before a
        // failure would be caught.
        QObject::connect(&vm, &DictationHUDViewModel::stateChanged, [&] { states.append(vm.state()); });
        vm.setTarget(editor);
        vm.startDictation();
        EXPECT_EQ(vm.state(), DictationState::waitingForMicrophone());
        ASSERT_TRUE(waitUntil([&] { return !vm.state().is(Kind::waitingForMicrophone); }));
        if (fails) {
            EXPECT_EQ(vm.state(), DictationState::failed(DictationError::soundServerUnavailable()));
            EXPECT_FALSE(states.contains(DictationState::listening()));
        } else {
            EXPECT_EQ(vm.state(), DictationState::listening());
            EXPECT_TRUE(local.recorder.isRecording());
            // A successful start is cancelled so the microphone is freed before the next round.
            vm.cancelDictation();
        }
        settle();
    }
}

TEST_F(DictationSessionControllerTest, AStartWhileTheRecorderRecordsCancelsTheNewDictation)
{
    // The recorder is started directly, so it is already recording when the dictation starts.
    runTask(rig.recorder.startRecording());
    makeViewModel();
    viewModel->startDictation();
    // The cancel happens inside startDictation() itself, before any task runs.
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
    settle();
    // None of the start's work ran: no resolution, no session, no context task.
    EXPECT_EQ(rig.resolutions, 0);
    EXPECT_EQ(rig.service->sessionsStarted, 0);
    EXPECT_FALSE(rig.controller()->session().contextCollectionTask.has_value());
    EXPECT_FALSE(rig.recorder.isRecording()) << "the cancel frees the microphone held by nobody";

    // After reset, the next start finds the recorder free and reaches listening.
    viewModel->reset();
    viewModel->startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
    EXPECT_EQ(viewModel->state(), DictationState::listening());
}

TEST_F(DictationSessionControllerTest, CancelAtEachStageLeavesNothingRunningOrShown)
{
    enum class Stage { beforeTheTasks, whileTheSessionStarts, whileTheRecorderStarts, whileRecording };
    for (const Stage stage :
         {Stage::beforeTheTasks, Stage::whileTheSessionStarts, Stage::whileTheRecorderStarts, Stage::whileRecording}) {
        SCOPED_TRACE(int(stage));
        ControllerRig local;
        local.sessionSleep = local.sleeper.sleeper(); // the controller's own dismissal waits
        // A resolution that reports a fallback model, with its reason and the fallback's name, so
        // the fallback notice takes part in each stage.
        local.resolution = ServiceResolution {TranscriptionServiceHandle(local.service), true,
                                              QStringLiteral("downloading"), QStringLiteral("Tiny (English)")};
        if (stage == Stage::whileTheSessionStarts)
            local.service->startLatency = std::chrono::milliseconds(300);
        if (stage == Stage::whileTheRecorderStarts) {
            local.microphone.startLatency = std::chrono::milliseconds(300);
            // A failure after the cancel is not shown either.
            local.microphone.startError = AudioInputError(AudioInputError::Kind::noInputDevice);
        }
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        switch (stage) {
        case Stage::beforeTheTasks:
            break;
        case Stage::whileTheSessionStarts:
            // startHints is set once the service begins starting a session, so the cancel lands
            // inside that start.
            ASSERT_TRUE(waitUntil([&] { return bool(local.service->startHints); }));
            break;
        case Stage::whileTheRecorderStarts:
            ASSERT_TRUE(waitUntil([&] { return local.microphone.startCount == 1; }));
            break;
        case Stage::whileRecording:
            ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
            settle();
            // A block captured before the cancel; even so, the recording must not be delivered.
            local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
            break;
        }
        const auto controller = local.controller();
        vm.cancelDictation();
        EXPECT_EQ(vm.state(), DictationState::cancelled());
        // 400 ms is longer than both 300 ms latencies, so a late session start or recorder failure
        // would have changed the state by now.
        waitUntil([] { return false; }, std::chrono::milliseconds(400));

        EXPECT_EQ(vm.state(), DictationState::cancelled());
        // The notice of a recording that had started stays until the HUD resets.
        EXPECT_EQ(vm.fallbackNotice().has_value(), stage == Stage::whileRecording);
        EXPECT_FALSE(local.recorder.isRecording());
        EXPECT_FALSE(local.microphone.isCapturing());
        EXPECT_FALSE(controller->session().lastRecordedSamples.has_value()) << "the empty recording is ignored";
        EXPECT_FALSE(controller->session().contextCollectionTask.has_value());
        EXPECT_EQ(controller->session().streamingTranscriptionSession, nullptr);
        EXPECT_FALSE(controller->session().fallbackServiceName.has_value());
        // Only a session that actually started has a feed to cancel.
        if (local.service->sessionsStarted > 0) {
            EXPECT_TRUE(local.service->feed->isCancelled());
        }
        for (const auto &output : local.outputs.made)
            EXPECT_TRUE(output->cancelled);
        local.microphone.startError.reset();
        EXPECT_FALSE(local.consumersRemain());
    }
}

TEST_F(DictationSessionControllerTest, FallbackNoticeAppearsOnceTheRecorderStarted)
{
    rig.resolution = ServiceResolution {TranscriptionServiceHandle(rig.service), true,
                                        QStringLiteral("Model is downloading"), QStringLiteral("Tiny (English)")};
    // A 30 ms recorder latency separates the resolution from the start of recording, so an early
    // notice would be caught.
    rig.microphone.startLatency = std::chrono::milliseconds(30);
    makeViewModel();
    bool recordingWhenNoticed = false;
    // The recorder's state is captured at the moment the notice changes, so the check below shows
    // the order, not just the end result.
    QObject::connect(viewModel.get(), &DictationHUDViewModel::fallbackNoticeChanged, viewModel.get(),
                     [&] { recordingWhenNoticed = rig.recorder.isRecording(); });
    viewModel->setTarget(editor);
    viewModel->startDictation();
    ASSERT_TRUE(waitUntil([&] { return viewModel->fallbackNotice().has_value(); }));
    EXPECT_TRUE(recordingWhenNoticed);
    // The notice is built from the fallback's name; the raw reason is kept on the session instead.
    EXPECT_EQ(*viewModel->fallbackNotice(), QStringLiteral("Downloading your model — using Tiny (English)"));
    EXPECT_EQ(rig.controller()->session().fallbackReason, QStringLiteral("Model is downloading"));
}

TEST_F(DictationSessionControllerTest, WithoutAStreamingSessionTheRecordingGoesOn)
{
    struct Case
    {
        const char *name;
        std::function<void(ControllerRig &)> script;
    };
    const QList<Case> cases = {
        {"resolution fails",
         [](ControllerRig &r) { r.resolution = ServiceResolutionError::serviceNotReady(QStringLiteral("no")); }},
        {"session fails to start",
         [](ControllerRig &r) {
             r.service->startError = TranscriptionError::transcriptionFailed(QStringLiteral("x"));
         }},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ControllerRig local;
        local.sessionSleep = local.sleeper.sleeper(); // the controller's own dismissal waits
        // Each script keeps a streaming session from existing, in one case by failing the
        // resolution and in the other by failing the session start.
        testCase.script(local);
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        EXPECT_EQ(vm.state(), DictationState::listening());
        EXPECT_EQ(local.controller()->session().streamingTranscriptionSession, nullptr);
        EXPECT_FALSE(local.controller()->session().isStreamingTranscriptionDuringRecording);
        for (const auto &output : local.outputs.made)
            EXPECT_TRUE(output->cancelled);
        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1365)));
        // Without a session, captured samples reach no feed, but the recorder still keeps them.
        EXPECT_EQ(local.service->feed->sampleCount(), 0);
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return local.controller()->session().lastRecordedSamples.has_value(); }));
        EXPECT_EQ(local.controller()->session().lastRecordedSamples->size(), 1365);
    }
}

TEST_F(DictationSessionControllerTest, ARecordingThatEndsByItselfMovesTheHudToProcessing)
{
    startRecording();
    QStringList states;
    QObject::connect(viewModel.get(), &DictationHUDViewModel::stateChanged, viewModel.get(),
                     [&] { states.append(describe(viewModel->state())); });
    rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 800)));
    // The recorder is stopped directly, not through the HUD, as when a recording ends by itself.
    rig.recorder.stopRecording();
    // The HUD stays listening until the controller learns that the recording ended.
    EXPECT_EQ(viewModel->state(), DictationState::listening());
    ASSERT_TRUE(waitUntil([&] { return rig.controller()->session().lastRecordedSamples.has_value(); }));
    EXPECT_EQ(rig.controller()->session().lastRecordedSamples->size(), 800);
    ASSERT_FALSE(states.isEmpty());
    // The first state change after the recording ends is processing, reached before the samples
    // are handled.
    EXPECT_EQ(states.first(), QStringLiteral("processing")) << "before the samples are processed";
}

TEST_F(DictationSessionControllerTest, ACaptureFailureStopsTheMicrophoneAndAsksForPermission)
{
    startRecording();
    // A failed buffer creation during capture is shown as a missing permission.
    rig.microphone.deliver(FakeAudioInput::failedCapture(AudioInputError(AudioInputError::Kind::bufferCreationFailed)));
    ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(Kind::error); }));
    EXPECT_EQ(viewModel->state(), DictationState::failed(DictationError::permissionDenied()));
    EXPECT_FALSE(rig.recorder.isRecording());
    EXPECT_TRUE(rig.service->feed->isCancelled());
    settle();
    // A failed capture delivers no recording, and the later settle leaves the error in place.
    EXPECT_FALSE(rig.controller()->session().lastRecordedSamples.has_value());
    EXPECT_EQ(viewModel->state(), DictationState::failed(DictationError::permissionDenied()));
}

// The sound server dies under the dictation: what was said until then is transcribed and typed as
// after the user's stop, and the HUD says the microphone stopped; with nothing said, the HUD says
// just that, never that a permission is missing.
TEST_F(DictationSessionControllerTest, AMicrophoneThatStopsMidDictationEndsItAsAStopAndSaysSo)
{
    const AudioInputError serverGone(AudioInputError::Kind::noInputDevice, QStringLiteral("Connection terminated"));
    // The service's final text, which replaces the live-typed "Hello" when the dictation ends.
    rig.service->script->finalText = QStringLiteral("Hello there");
    startRecording();
    QStringList states;
    QObject::connect(viewModel.get(), &DictationHUDViewModel::stateChanged, viewModel.get(),
                     [&] { states.append(describe(viewModel->state())); });
    rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
    rig.service->confirm(QStringLiteral("Hello"));
    // The server disappears with 1600 samples already captured and "Hello" already typed.
    rig.microphone.failCapture(serverGone);
    ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(Kind::inserted); }))
        << describe(viewModel->state()).toStdString();
    EXPECT_EQ(states.first(), QStringLiteral("processing"));
    EXPECT_FALSE(states.join(u' ').contains(QStringLiteral("error"))) << states.join(u' ').toStdString();
    EXPECT_EQ(viewModel->fallbackNotice(), QStringLiteral("Microphone stopped — using what was recorded"));
    EXPECT_EQ(rig.controller()->session().lastRecordedSamples->size(), 1600);
    // All typed pieces together spell the final text, so the rest is appended after the live
    // "Hello".
    EXPECT_EQ(rig.outputs.last()->appended.join(QString()), QStringLiteral("Hello there"));
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("Hello there"));
    // The stop cue plays only for a user's stop, not when the microphone ends the recording.
    EXPECT_FALSE(rig.player.plays().contains(QStringLiteral("play:recording-stop"))) << "nobody pressed stop";
    EXPECT_FALSE(rig.consumersRemain());

    // Gone before anything was captured.
    ControllerRig local;
    local.sessionSleep = local.sleeper.sleeper();
    DictationHUDViewModel hud(local.controllerDependencies());
    hud.setTarget(editor);
    hud.startDictation();
    ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
    settle();
    local.microphone.failCapture(serverGone);
    ASSERT_TRUE(waitUntil([&] { return hud.state().is(Kind::error); })) << describe(hud.state()).toStdString();
    // With nothing recorded, the HUD shows microphoneStopped, never permissionDenied.
    EXPECT_EQ(hud.state(), DictationState::failed(DictationError::microphoneStopped()));
    EXPECT_TRUE(local.service->feed->isCancelled());
    EXPECT_TRUE(local.history.items().isEmpty());
    settle();
    EXPECT_EQ(hud.state(), DictationState::failed(DictationError::microphoneStopped()));
    EXPECT_FALSE(local.consumersRemain());
}

TEST_F(DictationSessionControllerTest, ResetStopsAControllerStillAtWork)
{
    startRecording();
    // A weak pointer tracks the running controller without keeping it alive.
    const std::weak_ptr<DictationSessionControllerImpl> weak = rig.made.last();
    // Reset stops the recorder synchronously, before any pending work runs.
    viewModel->reset();
    EXPECT_FALSE(rig.recorder.isRecording());
    settle();
    // Once pending work has run, the controller has been released.
    EXPECT_TRUE(weak.expired());

    // The next shortcut starts a new dictation.
    viewModel->setTarget(editor);
    viewModel->startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
    EXPECT_EQ(viewModel->state(), DictationState::listening());
}
