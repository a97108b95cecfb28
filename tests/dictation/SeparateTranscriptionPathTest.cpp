// A finished recording through this application's own transcription: the live transcript
// completed in the target (remainders, snippets, the end of the HUD), the fall-back to one request
// when the live session fails, and the one request with its failures and cancels.
#include "DictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "dictation/DictationOutput.h"
#include "service/WavEncoder.h"
#include "speech/TranscriptionError.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Fixture with one ControllerRig and a HUD view model built on that rig's dependencies. Tests that
// need a fresh rig for each case build a local rig and view model instead, so this one stays
// unused by them.
class SeparateTranscriptionPathTest : public ::testing::Test
{
protected:
    ControllerRig rig;
    // Only the 900 ms waits routed by SetUp land here. count() and delays() show whether a
    // dismissal of an insertion was scheduled, and end(i) lets a test release a given wait.
    ManualSleeper sessionSleeper;
    // Built in SetUp only after sessionSleep is assigned, so the dependencies it receives already
    // carry the routed sleep.
    std::unique_ptr<DictationHUDViewModel> viewModel;
    // Incremented by onDismiss; tests compare it to tell which dismissals actually reached the
    // HUD.
    int dismissals = 0;

    void SetUp() override
    {
        // The controller's own dismissal waits for the test; its other waits end at once.
        rig.sessionSleep = [this](std::chrono::milliseconds delay) -> QCoro::Task<> {
            // The match is exact. Any other delay falls through to a zero-length sleep, so the
            // controller's other waits never hold a test up.
            if (delay == std::chrono::milliseconds(900))
                return sessionSleeper.sleeper()(delay);
            return QCoro::sleepFor(std::chrono::milliseconds(0));
        };
        viewModel = std::make_unique<DictationHUDViewModel>(rig.controllerDependencies());
        viewModel->onDismiss = [this] { ++dismissals; };
    }

    // Defaults to the editor application; passing std::nullopt starts without a target. It waits
    // for the fake recorder to run, then settles pending work so later steps see the session the
    // start set up.
    void start(const std::optional<RunningApplication> &target = editor)
    {
        viewModel->setTarget(target);
        viewModel->startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
    }

    QList<float> stop()
    {
        // 1600 non-silent samples at 0.1. They are returned so tests can compare them with what
        // the service transcribed or what History stored.
        const QList<float> samples = constant(0.1f, 1600);
        // Delivered before stopDictation so this capture is part of the recording the stop hands
        // on.
        rig.microphone.deliver(FakeAudioInput::capture(samples));
        viewModel->stopDictation();
        return samples;
    }

    // On a timeout the failure message prints the state that was actually reached.
    void waitForState(Kind kind)
    {
        ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(kind); }))
            << describe(viewModel->state()).toStdString();
    }
};

} // namespace

TEST_F(SeparateTranscriptionPathTest, LiveTypingTypesOnlyWhatTheConfirmedPiecesDidNotCover)
{
    struct Case
    {
        const char *name;
        QStringList confirmed;
        QString finalText;
        QStringList typedAfterStop;
        QString result;
    };
    // In "a remainder", the confirmed "Hello" and " there" cover "Hello there", so of "Hello
    // there, friend" only ", friend" is typed after stop. With "a shorter final text", nothing is
    // typed and the result keeps the longer confirmed "Hello there". In "graphemes counted", the
    // emoji with its skin-tone modifier is one grapheme, and only " then" follows.
    const QList<Case> cases = {
        {"a remainder", {"Hello", " there"}, "Hello there, friend", {", friend"}, "Hello there, friend"},
        {"everything confirmed", {"Hello", " there"}, "Hello there", {}, "Hello there"},
        {"a shorter final text", {"Hello", " there"}, "Hello", {}, "Hello there"},
        {"nothing confirmed", {}, "Hi all", {"Hi all"}, "Hi all"},
        {"graphemes counted", {" 👍🏽 ok"}, "👍🏽 ok then", {" then"}, "👍🏽 ok then"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh rig and view model per case, so history, outputs and feed counts start empty for
        // every case.
        ControllerRig local;
        ManualSleeper sleeper;
        // Every session sleep goes to a sleeper that is never ended here, so the dismissal stays
        // pending and the state stays inserted while the case is checked.
        local.sessionSleep = sleeper.sleeper();
        local.service->script->finalText = testCase.finalText;
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        for (const QString &piece : testCase.confirmed)
            local.service->confirm(piece);
        // The output the live session types into. typedBefore marks what the confirmed pieces
        // already typed, so only text appended after stop is compared.
        FakeStreamingTextOutput &output = *local.outputs.last();
        const qsizetype typedBefore = output.appended.size();
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::inserted); })) << describe(vm.state()).toStdString();
        EXPECT_EQ(output.appended.mid(typedBefore), testCase.typedAfterStop);
        // The output must be finished after the last text, not merely left open.
        EXPECT_EQ(output.events.last(), QStringLiteral("finish"));
        // The result can differ from the final text: when the final text is shorter, the longer
        // confirmed text wins.
        EXPECT_EQ(local.controller()->session().lastGeneratedText, testCase.result);
        ASSERT_EQ(local.history.items().size(), 1);
        EXPECT_EQ(local.history.items().first().text, testCase.result);
        EXPECT_EQ(local.history.items().first().sourceAppBundleId, QStringLiteral("org.example.Editor"));
        EXPECT_EQ(local.history.items().first().rewriteMode, QStringLiteral("transcription_only"));
        // Once inserted, the streaming output manager is released and the live flag cleared, and
        // the feed was finished exactly once.
        EXPECT_EQ(local.controller()->session().streamingOutputManager, nullptr);
        EXPECT_FALSE(local.controller()->session().isStreamingTranscriptionDuringRecording);
        EXPECT_EQ(local.service->feed->finishCount, 1);
    }
}

TEST_F(SeparateTranscriptionPathTest, SnippetsInTheRemainderAreExpandedAndTheHeldTailFlushed)
{
    rig.snippets.setSnippets({snippet(QStringLiteral("my address"), QStringLiteral("1 Main Street"))});
    // Only "Send it" is confirmed live, so the snippet phrase falls in the remainder " to my
    // address". The remainder must be expanded to " to 1 Main Street" before typing.
    rig.service->script->finalText = QStringLiteral("Send it to my address");
    start();
    rig.service->confirm(QStringLiteral("Send it"));
    stop();
    waitForState(Kind::inserted);
    const QString typed = rig.outputs.last()->appended.join(QString());
    EXPECT_EQ(typed, QStringLiteral("Send it to 1 Main Street"));
    EXPECT_EQ(rig.controller()->session().lastGeneratedText, typed);
    // No expander left after the session shows the held tail was flushed and the expander dropped.
    EXPECT_FALSE(rig.controller()->session().snippetStreamExpander.has_value());
}

TEST_F(SeparateTranscriptionPathTest, AnEmptyLiveTypedTranscriptSaysNoSpeechWasDetected)
{
    // Both a null string and a whitespace-only string count as no speech. The audio delivered
    // below is silence.
    for (const QString &heard : {QString(), QStringLiteral("  ")}) {
        SCOPED_TRACE(heard.toStdString());
        ControllerRig local;
        local.service->script->finalText = heard;
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        local.microphone.deliver(FakeAudioInput::capture(constant(0.0f, 1600)));
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::error); })) << describe(vm.state()).toStdString();
        EXPECT_EQ(vm.state(), DictationState::failed(DictationError::emptyTranscript()));
        // An empty transcript adds no History entry.
        EXPECT_TRUE(local.history.items().isEmpty());
        ASSERT_TRUE(local.outputs.last());
        EXPECT_TRUE(local.outputs.last()->finished) << "the output is closed all the same";
    }
}

TEST_F(SeparateTranscriptionPathTest, ACancelWhileTheEndIsTypedStaysCancelledAndTheNextPressStarts)
{
    // The shortcut during processing cancels while the last words are still being typed.
    ManualSleeper typing;
    // Each finish of an output waits on a manual sleep. The first dictation's wait is index 0 and
    // the next one's is index 1, because the sleeper keeps earlier entries.
    rig.outputs.finishWait = [&typing] { return typing.sleeper()(std::chrono::milliseconds(0)); };
    rig.service->script->finalText = QStringLiteral("Hello there");
    start();
    stop();
    // One waiting finish means the final text has been handed to the output and its finish is
    // held.
    ASSERT_TRUE(waitUntil([&] { return typing.waitingCount() == 1; }));
    // The cancel comes while the finish is held. Ending the wait afterwards lets the typing
    // complete, yet the state must remain cancelled.
    viewModel->cancelDictation();
    typing.end(0);
    settle();
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
    EXPECT_EQ(rig.outputs.last()->appended, QStringList {"Hello there"}) << "what was typed stays";
    // All of it went in: nothing failed, and History holds the text, not the recording to retry.
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("Hello there"));
    EXPECT_FALSE(rig.history.items().first().transcriptionFailed);
    EXPECT_FALSE(rig.history.recording(rig.history.items().first().id));
    EXPECT_EQ(sessionSleeper.count(), 0) << "no dismissal of an insertion is scheduled";

    // After the cancel's dismissal a press starts a new dictation.
    ASSERT_EQ(rig.sleeper.count(), 1);
    rig.sleeper.end(0);
    EXPECT_EQ(viewModel->state(), DictationState::idle());
    EXPECT_EQ(dismissals, 1);
    start();
    EXPECT_EQ(viewModel->state(), DictationState::listening());
    rig.service->script->finalText = QStringLiteral("Again");
    stop();
    ASSERT_TRUE(waitUntil([&] { return typing.waitingCount() == 1; }));
    // Index 1 is the second dictation's finish; index 0 was already ended.
    typing.end(1);
    waitForState(Kind::inserted);
    EXPECT_EQ(rig.outputs.last()->appended, QStringList {"Again"});
}

TEST_F(SeparateTranscriptionPathTest, LiveTypingThatPutNothingInSaysSoAndKeepsTheTextForCopying)
{
    // The output reports that none of the words went in, although the live session still produced
    // "Hello there".
    rig.outputs.insertsNothing = true;
    rig.service->script->finalText = QStringLiteral("Hello there");
    start();
    rig.service->confirm(QStringLiteral("Hello"));
    stop();
    waitForState(Kind::error);
    EXPECT_EQ(viewModel->state(),
              DictationState::failed(
                  DictationError::insertionFailed(QStringLiteral("Editor didn't take any of the words."))));
    // The error keeps the whole text available for copying, not only the confirmed "Hello".
    EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), QStringLiteral("Hello there"));
    ASSERT_EQ(rig.history.items().size(), 1) << "recorded like any other dictation";
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("Hello there"));
    // An error schedules no 900 ms dismissal.
    EXPECT_EQ(sessionSleeper.count(), 0);
}

// A whole text that stayed out says why: in the desktop's line once the text reached it, in ours
// otherwise (a line the desktop still has from an earlier insertion is not about this one), and
// the text is in History for the card to say so.
TEST_F(SeparateTranscriptionPathTest, AWholeTextThatStayedOutSaysWhy)
{
    // Used both as a desktop line left over from earlier, which must be ignored, and as a fresh
    // reason, which must be shown.
    const QString gimp
        = QStringLiteral("The clipboard's program (gimp) doesn't answer, and the text can't be typed here.");
    struct Case
    {
        const char *name;
        bool terminated;
        bool activates;
        QString desktopLine;
        QString why;
    };
    // The paste always fails below. When terminated is set, the closed reason wins even if a
    // desktop line exists. Otherwise failed activation gives the "front" reason, and a failed
    // paste shows the desktop line when there is one, or a generic reason when there is none.
    const Case cases[] = {
        {"target closed", true, true, QString(), QStringLiteral("Editor closed before the words could go in.")},
        {"an earlier insertion's line", true, true, gimp,
         QStringLiteral("Editor closed before the words could go in.")},
        {"not to the front", false, false, QString(), QStringLiteral("Editor didn't come to the front.")},
        {"paste not taken, nothing said", false, true, QString(), QStringLiteral("Editor didn't take the words.")},
        {"paste not taken, the desktop says why", false, true, gimp, gimp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig local;
        // A service of this type goes down the one-request path, so the text arrives whole through
        // transcribeText rather than through a live script.
        local.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        local.service->transcribeText = QStringLiteral("Hello there");
        local.desktop.terminated = c.terminated;
        local.desktop.activationSucceeds = c.activates;
        local.desktop.pasteSucceeds = false;
        local.adjustServices
            = [&c](DictationSessionServices &services) { services.insertionProblem = [&c] { return c.desktopLine; }; };
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::error); })) << describe(vm.state()).toStdString();
        EXPECT_EQ(vm.state(), DictationState::failed(DictationError::insertionFailed(c.why)));
        ASSERT_EQ(local.history.items().size(), 1);
        EXPECT_EQ(local.history.items().first().text, QStringLiteral("Hello there"));
        // The controller reports the text as stored, so the card can point to History.
        EXPECT_TRUE(vm.sessionController()->textIsInHistory());
    }
}

TEST_F(SeparateTranscriptionPathTest, ATranscriptWithNowhereToGoIsKeptForCopyAndHistory)
{
    // No target and no window in front (the tray's "Start Dictation" on an empty desktop); a
    // target that takes no paste ends the same way.
    struct Case
    {
        const char *name;
        std::optional<RunningApplication> target;
        std::optional<QString> app;
        // What the card says failed.
        QString why;
    };
    for (const Case &testCase :
         {Case {"no target", std::nullopt, std::nullopt, DictationOutput::noWindowReason},
          Case {"no paste", editor, "Editor", QStringLiteral("Editor didn't take any of the words.")}}) {
        SCOPED_TRACE(testCase.name);
        ControllerRig local;
        // The paste and the live output both fail, so neither route puts text in and the
        // transcript has nowhere else to go.
        local.desktop.pasteSucceeds = false;
        local.service->script->finalText = QStringLiteral("Hello there");
        local.outputs.insertsNothing = true;
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(testCase.target);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::error); })) << describe(vm.state()).toStdString();
        EXPECT_EQ(vm.state(), DictationState::failed(DictationError::insertionFailed(testCase.why)));
        EXPECT_EQ(vm.sessionController()->lastGeneratedText(), QStringLiteral("Hello there"));
        ASSERT_EQ(local.history.items().size(), 1);
        EXPECT_EQ(local.history.items().first().text, QStringLiteral("Hello there"));
        EXPECT_EQ(local.history.items().first().sourceAppName, testCase.app);
        EXPECT_EQ(local.history.items().first().rewriteMode, QStringLiteral("transcription_only"));
    }
}

TEST_F(SeparateTranscriptionPathTest, TheOwnDismissalLeavesANewerDictationAlone)
{
    rig.service->script->finalText = QStringLiteral("First");
    start();
    stop();
    waitForState(Kind::inserted);
    // Exactly one wait, of 900 ms, is the first dictation's own dismissal.
    ASSERT_EQ(sessionSleeper.count(), 1);
    EXPECT_EQ(sessionSleeper.delays().first(), std::chrono::milliseconds(900));

    // The shortcut again before the dismissal: the HUD is reset and a new dictation records.
    viewModel->reset();
    start();
    // The first dismissal is still pending. Ending it now must not touch the new dictation: it
    // keeps listening and recording, and nothing is dismissed.
    ASSERT_EQ(sessionSleeper.waitingCount(), 1) << sessionSleeper.count();
    sessionSleeper.end(0);
    settle();
    EXPECT_EQ(viewModel->state(), DictationState::listening());
    EXPECT_TRUE(rig.recorder.isRecording());
    EXPECT_EQ(dismissals, 0);

    // Its own dismissal still works.
    rig.service->script->finalText = QStringLiteral("Second");
    stop();
    waitForState(Kind::inserted);
    // At least one wait, because the first entry was already ended. The loop ends every entry by
    // index, and only the second dictation's dismissal may count.
    ASSERT_TRUE(waitUntil([&] { return sessionSleeper.waitingCount() >= 1; }));
    for (qsizetype i = 0; i < sessionSleeper.count(); ++i)
        sessionSleeper.end(i);
    EXPECT_EQ(viewModel->state(), DictationState::idle());
    EXPECT_EQ(dismissals, 1);
}

TEST_F(SeparateTranscriptionPathTest, AFailingLiveSessionKeepsTheTypedTextAndTranscribesOnce)
{
    // The live session fails when it is finished, which forces the fall-back to a single request.
    rig.service->script->finishError = TranscriptionError::transcriptionFailed(QStringLiteral("decoder"));
    rig.service->transcribeText = QStringLiteral("Hello there");
    start();
    rig.service->confirm(QStringLiteral("Hello"));
    FakeStreamingTextOutput &output = *rig.outputs.last();
    const QList<float> samples = stop();
    ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(Kind::inserted); }))
        << describe(viewModel->state()).toStdString();
    // The live output is cancelled rather than finished, and "Hello", typed before the failure, is
    // not removed.
    EXPECT_TRUE(output.cancelled);
    EXPECT_EQ(output.appended, QStringList {"Hello"}) << "typed text stays";
    ASSERT_EQ(rig.service->transcribed.size(), 1);
    // The one request sends exactly the samples delivered before stop.
    EXPECT_EQ(rig.service->transcribed.first(), samples);
    EXPECT_EQ(rig.desktop.pasted, QStringList {"Hello there"}) << "the new result is inserted whole";
    // The failed streaming session is released from the session.
    EXPECT_EQ(rig.controller()->session().streamingTranscriptionSession, nullptr);
}

TEST_F(SeparateTranscriptionPathTest, OneRequestReportsEachFailureAsTranscriptionFailed)
{
    struct Case
    {
        const char *name;
        std::function<void(ControllerRig &)> script;
        DictationState expected;
        int transcribeCalls;
    };
    // Shared by the three cases that fail before or during the request; an empty transcript is
    // reported differently.
    const auto failed = DictationState::failed(DictationError::transcriptionFailed());
    // Failures in resolution or prepare happen before any request, so no transcribe call is made.
    // A transcribe error and an empty transcript each make exactly one call.
    const QList<Case> cases = {
        {"resolution fails",
         [](ControllerRig &r) { r.resolution = ServiceResolutionError::serviceNotReady(QStringLiteral("no key")); },
         failed, 0},
        {"prepare fails",
         [](ControllerRig &r) { r.service->prepareError = TranscriptionError::modelLoadFailed(QStringLiteral("x")); },
         failed, 0},
        {"transcribe fails",
         [](ControllerRig &r) { r.service->transcribeError = TranscriptionError::apiError(QStringLiteral("500")); },
         failed, 1},
        {"empty transcript", [](ControllerRig &r) { r.service->transcribeText = QString(); },
         DictationState::failed(DictationError::emptyTranscript()), 1},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ControllerRig local;
        local.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        DictationHUDViewModel vm(local.controllerDependencies());
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        // Applied after recording has started, so the failure only takes effect on the one-request
        // path after stop.
        testCase.script(local);
        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        vm.stopDictation();
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::error); })) << describe(vm.state()).toStdString();
        EXPECT_EQ(vm.state(), testCase.expected);
        EXPECT_EQ(local.service->transcribed.size(), testCase.transcribeCalls);
    }
}

TEST_F(SeparateTranscriptionPathTest, AFailedRequestKeepsTheRecordingInHistoryForRetry)
{
    // Nothing was heard before the failure: the entry holds no text, only the recording, and
    // the HUD offers nothing to copy. Retry sends the same samples, not a new recording.
    rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    // Fails the one request with an API error, leaving nothing heard.
    rig.service->transcribeError = TranscriptionError::apiError(QStringLiteral("500"));
    start();
    const QList<float> samples = stop();
    waitForState(Kind::error);
    EXPECT_EQ(viewModel->state(), DictationState::failed(DictationError::transcriptionFailed()));
    ASSERT_EQ(rig.history.items().size(), 1);
    const HistoryItem failed = rig.history.items().first();
    EXPECT_TRUE(failed.transcriptionFailed);
    EXPECT_EQ(failed.text, QString());
    EXPECT_EQ(failed.sourceAppName, editor.displayName);
    EXPECT_EQ(failed.rewriteMode, QStringLiteral("transcription_only"));
    // The stored recording is the WAV encoding of exactly the delivered samples.
    EXPECT_EQ(rig.history.recording(failed.id), makeWAVData(samples));
    // There is no generated text, so the HUD has nothing to copy.
    EXPECT_FALSE(viewModel->sessionController()->lastGeneratedText());

    rig.service->transcribeError.reset();
    rig.service->transcribeText = QStringLiteral("Hello there");
    // Retry reuses the stored recording: the recorder stays off, and the second request sends the
    // same samples.
    viewModel->retry();
    waitForState(Kind::inserted);
    EXPECT_FALSE(rig.recorder.isRecording());
    ASSERT_EQ(rig.service->transcribed.size(), 2);
    EXPECT_EQ(rig.service->transcribed.last(), samples);
    EXPECT_EQ(rig.desktop.pasted, QStringList {"Hello there"});
    // The failed entry is updated in place: still one item, now with text, and its recording
    // removed.
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("Hello there"));
    EXPECT_FALSE(rig.history.recording(failed.id));
}

TEST_F(SeparateTranscriptionPathTest, ACancelledRetryReportsNothingAndKeepsTheEntry)
{
    rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    rig.service->transcribeError = TranscriptionError::apiError(QStringLiteral("500"));
    start();
    stop();
    waitForState(Kind::error);
    // The hook cancels while the retry's request is in flight.
    rig.service->duringTranscribe = [this] { viewModel->cancelDictation(); };
    viewModel->retry();
    waitForState(Kind::cancelled);
    // Extra settling lets any late result arrive, to prove it does not replace the cancelled
    // state.
    settle(50);
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_TRUE(rig.history.items().first().transcriptionFailed);
    // The entry stays failed and keeps its recording, so it can be retried again.
    EXPECT_TRUE(rig.history.recording(rig.history.items().first().id));
}

TEST_F(SeparateTranscriptionPathTest, OneRequestWithAFallbackKeepsItsNameAndHandsTheTranscriptOn)
{
    rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    rig.service->transcribeText = QStringLiteral("From the tiny model");
    start();
    // Set after start, so it takes effect only when stop resolves the service. The reason and
    // fallback name are checked on the session below.
    rig.resolution = ServiceResolution {TranscriptionServiceHandle(rig.service), true, QStringLiteral("Model missing"),
                                        QStringLiteral("Tiny (English)")};
    stop();
    waitForState(Kind::inserted);
    EXPECT_EQ(rig.controller()->session().fallbackServiceName, QStringLiteral("Tiny (English)"));
    EXPECT_EQ(rig.controller()->session().fallbackReason, QStringLiteral("Model missing"));
    // Found only now, after the recording: the HUD says so all the same.
    EXPECT_EQ(viewModel->fallbackNotice(), QStringLiteral("Your model isn't downloaded — using Tiny (English)"));
    EXPECT_EQ(rig.desktop.pasted, QStringList {"From the tiny model"});
    EXPECT_EQ(rig.controller()->session().lastGeneratedText, QStringLiteral("From the tiny model"));
}

TEST_F(SeparateTranscriptionPathTest, ACancelDuringTheRequestReportsNothingAndKeepsTheRecording)
{
    // A cancel in prepare stops the request before transcribe. A cancel in transcribe still lets
    // that single call happen, but its "late" text is never pasted.
    for (const bool duringPrepare : {true, false}) {
        SCOPED_TRACE(duringPrepare ? "during prepare" : "during transcribe");
        ControllerRig local;
        local.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        DictationHUDViewModel vm(local.controllerDependencies());
        const auto cancelNow = [&] { vm.cancelDictation(); };
        if (duringPrepare) {
            local.service->duringPrepare = cancelNow;
            // The prepare error is set too, yet the cancel must win: the state ends cancelled, not
            // failed.
            local.service->prepareError = TranscriptionError::modelLoadFailed(QStringLiteral("x"));
        } else {
            local.service->duringTranscribe = cancelNow;
            local.service->transcribeText = QStringLiteral("late");
        }
        vm.setTarget(editor);
        vm.startDictation();
        ASSERT_TRUE(waitUntil([&] { return local.recorder.isRecording(); }));
        settle();
        local.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        vm.stopDictation();
        // Waits until prepare has been called once, then settles so the cancel and any step after
        // it have run.
        ASSERT_TRUE(waitUntil([&] { return local.service->prepareCount == 1; }));
        settle();
        EXPECT_EQ(vm.state(), DictationState::cancelled());
        EXPECT_EQ(local.service->transcribed.size(), duringPrepare ? 0 : 1);
        EXPECT_TRUE(local.desktop.pasted.isEmpty());
        ASSERT_EQ(local.history.items().size(), 1);
        EXPECT_TRUE(local.history.items().first().transcriptionFailed);
        // Both cases keep the recording as a failed entry, just as a real failure would.
        EXPECT_EQ(local.history.recording(local.history.items().first().id), makeWAVData(constant(0.1f, 1600)));
    }
}
