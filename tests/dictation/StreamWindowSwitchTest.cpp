// A dictation whose typing stopped because the user went on in another window while the text
// still came: what went in stays, the whole text waits in History and the HUD's Copy, a notice
// says why, and nothing more (a revision's take-back included) touches the target.
#include "DictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "dictation/LiveTranscriptionFeed.h"
#include "dictation/RevisableTextOutput.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"

#include "support/FakeSecretStore.h"
#include "support/FakeToastPresenter.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Builds a HUD whose outputs report the user leaving after the first piece, with a fake backend
// reached through BACKEND_HOST and a key loaded before any client exists.
class StreamWindowSwitchTest : public ::testing::Test
{
protected:
    FakeWebService web;
    // This is declared after web because members are built in declaration order, so the fake
    // service's address is already known when the environment is set.
    ScopedEnvironment backend {"BACKEND_HOST", web.baseAddress().toUtf8()};
    FakeSecretStore keyring;
    // This is built from keyring, which is declared above it so that it exists first.
    AuthenticationManager auth {keyring};
    ControllerRig rig;
    FakeToastPresenter toasts;
    // The session's 900 ms delay goes here (see SetUp). expectKeptWhole checks that its count
    // stays 0, meaning the HUD never began waiting to hide.
    ManualSleeper dismissal;
    // This is made only in SetUp, after the rig's client, outputs and sleep are set, because its
    // dependencies are taken from the rig at that point.
    std::unique_ptr<DictationHUDViewModel> viewModel;

    void SetUp() override
    {
        // Stores a key under the manager's service and account, so that loading it below finds
        // one.
        keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_dictation01"));
        // Runs to completion here, so the key is loaded before any client below is made.
        runTask(auth.loadAPIKeyFromKeychain());
        rig.apiClient = [this] { return std::make_shared<QuillbendAPIClient>(auth); };
        // The user leaves once the first piece is in.
        rig.outputs.leftAfterPieces = 1;
        // Only a 900 ms delay is routed to dismissal, where the test can see it. Any other delay
        // is a zero sleep that goes on without waiting.
        rig.sessionSleep = [this](std::chrono::milliseconds delay) -> QCoro::Task<> {
            if (delay == std::chrono::milliseconds(900))
                return dismissal.sleeper()(delay);
            return QCoro::sleepFor(std::chrono::milliseconds(0));
        };
        // The dependencies are taken after the rig is set up. Only toasts is replaced, so the
        // notice can be read from toasts.shown.
        DictationHUDViewModelDependencies dependencies = rig.controllerDependencies();
        dependencies.toasts = &toasts;
        viewModel = std::make_unique<DictationHUDViewModel>(dependencies);
    }

    // An ASSERT inside this void helper returns only from the helper, so a failure here does not
    // stop the calling test by itself.
    void startRecording()
    {
        viewModel->setTarget(editor);
        viewModel->startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
    }

    void stopRecording()
    {
        // One capture of 1600 samples at 0.1 is delivered before the stop, so the stop has audio
        // to transcribe.
        rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        viewModel->stopDictation();
    }

    // What every such ending shows: the whole text kept for the user, the notice, and a HUD that
    // stays for the Copy instead of hiding as after an insertion.
    void expectKeptWhole(const QString &whole)
    {
        ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(Kind::error); }))
            << describe(viewModel->state()).toStdString();
        EXPECT_EQ(viewModel->state(),
                  DictationState::failed(DictationError::insertionFailed(
                      QStringLiteral("You went on in another window before all the words went in."))));
        // The controller keeps the whole text for Copy, not just what was typed, and History holds
        // the same whole text.
        EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), whole) << "the HUD's Copy";
        ASSERT_EQ(rig.history.items().size(), 1);
        EXPECT_EQ(rig.history.items().first().text, whole);
        // Exactly one toast is shown, so the notice is given once for this ending.
        ASSERT_EQ(toasts.shown.size(), 1);
        EXPECT_EQ(toasts.shown.first().message, QStringLiteral("Window changed: text is in History"));
        // Pending events run first, so a hide delay started late would still be counted.
        settle();
        EXPECT_EQ(dismissal.count(), 0);
    }
};

// Builds one piece of the rewrite answer, where done marks the last piece. For example,
// answerPiece("Dear team,", false) gives {"content":"Dear team,","done":false}, since QJsonObject
// sorts its keys.
QByteArray answerPiece(const QString &content, bool done)
{
    return QJsonDocument(QJsonObject {{"done", done}, {"content", content}}).toJson(QJsonDocument::Compact);
}

} // namespace

TEST_F(StreamWindowSwitchTest, AStreamedAnswerStopsWhereTheUserLeftAndKeepsTheWholeText)
{
    // This service answers at stop with transcribeText, which the polish rewrite below then turns
    // into the streamed answer.
    rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    rig.service->transcribeText = QStringLiteral("dear team the report is ready");
    rig.setRewriteMode(DictationRewriteMode::polish);
    // Streaming insertion with auto-insert types each piece as it arrives, so leaving after the
    // first piece cuts off the rest.
    rig.changeDefaults([](GlobalDefaults &global) {
        global.streamingInsertion = true;
        global.dictationOutputMode = DictationOutputMode::autoInsert;
    });
    web.setHandler("POST", "/query", [](const RecordedRequest &) {
        // Joined, the three pieces make the whole text; only the first, "Dear team,", is typed
        // before the user leaves.
        return FakeResponse::eventStream(eventStreamBody({answerPiece(QStringLiteral("Dear team,"), false),
                                                          answerPiece(QStringLiteral(" the report"), false),
                                                          answerPiece(QStringLiteral(" is ready."), true)}),
                                         {}, std::chrono::milliseconds(0));
    });
    startRecording();
    stopRecording();
    expectKeptWhole(QStringLiteral("Dear team, the report is ready."));
    // last() is the output made for this dictation.
    const FakeStreamingTextOutput &output = *rig.outputs.last();
    EXPECT_EQ(output.totalInsertedText(), QStringLiteral("Dear team,")) << "what went in stays";
    // The output is still finished after the user left, rather than left open.
    EXPECT_EQ(output.events.last(), QStringLiteral("finish"));
}

TEST_F(StreamWindowSwitchTest, LiveTypingStopsWhereTheUserLeftAndKeepsTheWholeTranscript)
{
    // The final text adds ", friend" beyond the joined confirmations "Hello there", so only the
    // kept whole can hold it.
    rig.service->script->finalText = QStringLiteral("Hello there, friend");
    startRecording();
    // "Hello" is typed. The fake then reports that the user left, so " there" never goes in.
    rig.service->confirm(QStringLiteral("Hello"));
    rig.service->confirm(QStringLiteral(" there"));
    stopRecording();
    expectKeptWhole(QStringLiteral("Hello there, friend"));
    EXPECT_EQ(rig.outputs.last()->totalInsertedText(), QStringLiteral("Hello"));
}

TEST_F(StreamWindowSwitchTest, ARevisionAfterTheUserLeftDeletesAndTypesNothing)
{
    // The controller is driven directly, without a HUD start, so that revisions can be fed by
    // hand.
    const std::shared_ptr<DictationSessionControllerImpl> controller
        = DictationSessionControllerImpl::make(*viewModel, rig.services());
    viewModel->setTarget(editor);
    // The streaming output is placed in the session by hand; the feed types through it.
    controller->session().streamingOutputManager = rig.services().makeStreamingOutput(editor, std::nullopt);
    LiveTranscript live;
    LiveTranscriptionFeed::typeRevisedTranscript(*controller, live, QStringLiteral("Hi there"), true);
    // The first call typed "Hi there". After the leave, the extension ", fri" is not typed.
    LiveTranscriptionFeed::typeRevisedTranscript(*controller, live, QStringLiteral("Hi there, fri"), true);
    // This is the revisable layer over the one fake output, and the checks below read its own
    // bookkeeping.
    const auto output = std::dynamic_pointer_cast<RevisableTextOutput>(controller->session().streamingOutputManager);
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->targetLeft());

    // The service revises the transcript: the typed tail would be taken back and typed anew.
    LiveTranscriptionFeed::typeRevisedTranscript(*controller, live, QStringLiteral("Hi their friends"), true);
    settle();
    EXPECT_TRUE(output->hasStopped());
    EXPECT_TRUE(output->targetLeft());
    // A revision must not make a fresh output to type through.
    ASSERT_EQ(rig.outputs.made.size(), 1) << "no fresh output types the revision";
    const FakeStreamingTextOutput &typed = *rig.outputs.made.first();
    for (const QString &event : typed.events)
        EXPECT_FALSE(event.startsWith(QStringLiteral("takeBack"))) << "nothing deleted behind the user's back";
    // totalInsertedText stays at what went in before the leave, while handedText follows the
    // latest transcript.
    EXPECT_EQ(output->totalInsertedText(), QStringLiteral("Hi there"));
    EXPECT_EQ(output->handedText(), QStringLiteral("Hi their friends")) << "the result follows the transcript";
    EXPECT_FALSE(output->allTextInserted());
    EXPECT_TRUE(toasts.shown.isEmpty()) << "the end of the dictation says it, once";
}
