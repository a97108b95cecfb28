// A transcript through the rewrite: the query's body, the three ways its streamed answer is used
// (snippets held back across pieces included), the error mapping, and cancels, against the fake
// web service on 127.0.0.1.
#include "DictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "dictation/DictationOutput.h"
#include "dictation/RewriteGeneration.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Each answer piece goes out as one compact JSON line with its done flag and content; the piece
// whose done is true is the one that ends the answer.
QByteArray piece(const QString &content, bool done = false)
{
    return QJsonDocument(QJsonObject {{"done", done}, {"content", content}}).toJson(QJsonDocument::Compact);
}

// Builds the /query answer as an event stream of the given pieces, with only the last one marked
// done, so {"a", "b", "c"} sends done as false, false, true; an empty list sends no event at all.
// The pause is passed on to the fake response.
FakeResponse answerIn(const QStringList &pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
{
    QList<QByteArray> payloads;
    for (qsizetype i = 0; i < pieces.size(); ++i)
        payloads.append(piece(pieces.at(i), i == pieces.size() - 1));
    const QByteArray body = eventStreamBody(payloads);
    // Cut the stream inside every event, so pieces also arrive split.
    QList<qsizetype> cuts;
    // Cuts fall at byte 7 and then every 23 bytes: a 60-byte body is cut at 7, 30 and 53, so a cut
    // rarely lands on an event's edge.
    for (qsizetype at = 7; at < body.size(); at += 23)
        cuts.append(at);
    return FakeResponse::eventStream(body, cuts, pause);
}

// Runs a real controller and the real service client against the fake web service, with a stored
// key, a one-request transcription service and the polish rewrite mode, so every dictation sends a
// /query request.
class RewriteGenerationTest : public ::testing::Test
{
public:
    FakeWebService web;
    // Members are built in the order declared, so the fake service exists and has its address
    // before the backend host is set to it.
    ScopedEnvironment backend {"BACKEND_HOST", web.baseAddress().toUtf8()};
    FakeSecretStore keyring;
    // The manager reads the key from the fake keyring filled in SetUp.
    AuthenticationManager auth {keyring};
    ControllerRig rig;
    ManualSleeper sessionSleeper;
    // Declared after the rig, so it is destroyed before the rig whose controllers and services it
    // still uses.
    std::unique_ptr<DictationHUDViewModel> viewModel;
    int dismissals = 0;

    void SetUp() override
    {
        // The key goes under the manager's own keychain service and account, and is loaded before
        // any client is made, so each client made below is authenticated.
        keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_dictation01"));
        runTask(auth.loadAPIKeyFromKeychain());
        // A new client on each request from the controller, so a test that swaps in a throwing
        // factory affects only the dictations after it.
        rig.apiClient = [this] { return std::make_shared<QuillbendAPIClient>(auth); };
        rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        rig.setRewriteMode(DictationRewriteMode::polish);
        rig.sessionSleep = [this](std::chrono::milliseconds delay) -> QCoro::Task<> {
            // Only the 900 ms wait is held by hand: as the streamed insertion test shows, ending
            // it takes the HUD to idle and counts one dismissal. Every other wait ends at once.
            if (delay == std::chrono::milliseconds(900))
                return sessionSleeper.sleeper()(delay);
            return QCoro::sleepFor(std::chrono::milliseconds(0));
        };
        viewModel = std::make_unique<DictationHUDViewModel>(rig.controllerDependencies());
        viewModel->onDismiss = [this] { ++dismissals; };
    }

    // Streaming insertion and output mode change together in one write of the global defaults.
    void setStrategy(bool streaming, DictationOutputMode output)
    {
        rig.changeDefaults([&](GlobalDefaults &global) {
            global.streamingInsertion = streaming;
            global.dictationOutputMode = output;
        });
    }

    void answer(FakeResponse response)
    {
        // Every POST to /query from here on gets this same response, whatever its body.
        web.setHandler("POST", "/query", [response](const RecordedRequest &) { return response; });
    }

    // Speaks the transcript: start, stop, and the one-request transcription hands it on.
    void dictate(const QString &transcript, const std::optional<RunningApplication> &target = editor)
    {
        rig.service->transcribeText = transcript;
        viewModel->setTarget(target);
        viewModel->startDictation();
        // The microphone must be capturing before samples are delivered and the recording is
        // stopped; settle lets the start's queued events run first.
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
        rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        viewModel->stopDictation();
    }

    void waitForState(Kind kind)
    {
        // On timeout the message shows the state the HUD was in instead.
        ASSERT_TRUE(waitUntil([&] { return viewModel->state().is(kind); }))
            << describe(viewModel->state()).toStdString();
    }

    QJsonObject lastQuery() const
    {
        const QList<RecordedRequest> queries = web.requestsTo("/query");
        // With no query sent, an empty object, whose lookups then give empty values rather than
        // failing.
        return queries.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(queries.last().body).object();
    }
};

} // namespace

// Session persona wins over the default one; with neither, personaId is still sent, as an empty
// string. Cards are sent only when the session has some, and the desktop context names the
// target's application or is empty.
TEST_F(RewriteGenerationTest, TheQueryCarriesTheSessionsChoicesAndTheTarget)
{
    struct Case
    {
        const char *name;
        std::optional<QString> sessionPersona;
        std::optional<QString> defaultPersona;
        QStringList cards;
        std::optional<RunningApplication> target;
        QString expectedPersona;
        std::optional<QJsonArray> expectedCards;
        QJsonObject expectedContext;
    };
    const QList<Case> cases = {
        {"session persona and cards",
         QStringLiteral("p-session"),
         QStringLiteral("p-default"),
         {"c1", "c2"},
         editor,
         QStringLiteral("p-session"),
         QJsonArray {"c1", "c2"},
         QJsonObject {{"app", "Editor"}}},
        {"default persona, no cards",
         std::nullopt,
         QStringLiteral("p-default"),
         {},
         editor,
         QStringLiteral("p-default"),
         std::nullopt,
         QJsonObject {{"app", "Editor"}}},
        {"no persona at all",
         std::nullopt,
         std::nullopt,
         {},
         editor,
         QString(),
         std::nullopt,
         QJsonObject {{"app", "Editor"}}},
        {"no target", std::nullopt, std::nullopt, {}, std::nullopt, QString(), std::nullopt, QJsonObject {}},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        rig.changeDefaults([&](GlobalDefaults &global) {
            global.defaultPersonaId = testCase.defaultPersona;
            // Collected answers, so each case ends with a paste or an error rather than a typed
            // stream.
            global.streamingInsertion = false;
        });
        answer(answerIn({"Done."}));
        viewModel->reset();
        viewModel->setTarget(testCase.target);
        viewModel->setSessionPersonaId(testCase.sessionPersona);
        viewModel->setSessionKnowledgeCardIds(testCase.cards);
        // Counted before the dictation, so each case checks exactly the one request it caused.
        const qsizetype before = web.requestsTo("/query").size();
        rig.service->transcribeText = QStringLiteral("fix the report");
        viewModel->startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
        // Stopped without any samples: the fake transcription hands back its set text regardless.
        viewModel->stopDictation();
        ASSERT_TRUE(waitUntil([&] { return web.requestsTo("/query").size() == before + 1; }));
        const QJsonObject body = lastQuery();
        EXPECT_EQ(body.value("personaId").toString(), testCase.expectedPersona);
        EXPECT_TRUE(body.contains("personaId"));
        EXPECT_EQ(body.contains("knowledgeCardIds"), testCase.expectedCards.has_value());
        if (testCase.expectedCards) {
            EXPECT_EQ(body.value("knowledgeCardIds").toArray(), *testCase.expectedCards);
        }
        EXPECT_FALSE(body.contains("knowledgeCardId"));
        EXPECT_EQ(body.value("prompt").toString(), QStringLiteral("fix the report"));
        EXPECT_EQ(body.value("streaming"), QJsonValue(true)) << "streamed whatever the strategy";
        EXPECT_EQ(body.value("createSession"), QJsonValue(false));
        EXPECT_EQ(body.value("transcribedFromSpeech"), QJsonValue(true));
        EXPECT_EQ(body.value("inputMode").toString(), QStringLiteral("dictation"));
        EXPECT_EQ(body.value("rewriteMode").toString(), QStringLiteral("polish"));
        EXPECT_EQ(body.value("desktopContext").toObject(), testCase.expectedContext);
        for (const char *absent : {"document", "selection", "sessionId", "context", "temperature", "sessionMetadata"})
            EXPECT_FALSE(body.contains(absent)) << absent;
        // The insertion this started ends before the next case, or the test, does: in the
        // target, or in the HUD's error with nothing in front.
        const DictationState end = testCase.target
            ? DictationState::inserted()
            : DictationState::failed(DictationError::insertionFailed(DictationOutput::noWindowReason));
        ASSERT_TRUE(waitUntil([&] { return viewModel->state() == end; })) << describe(viewModel->state()).toStdString();
    }
}

// "my addr" arrives as its own piece, 20 ms apart from the others, and could still become the
// trigger "my address", so the preview must hold it back until "ess please." settles it.
TEST_F(RewriteGenerationTest, StreamedPreviewHoldsBackAPossibleSnippetUntilItIsKnown)
{
    rig.snippets.setSnippets({snippet(QStringLiteral("my address"), QStringLiteral("1 Main Street"))});
    setStrategy(true, DictationOutputMode::previewBeforeInsert);
    answer(answerIn({"Send it to ", "my addr", "ess please."}, std::chrono::milliseconds(20)));
    QStringList previews;
    // Records every preview text in order, so no in-between state can go unchecked.
    QObject::connect(viewModel.get(), &DictationHUDViewModel::streamingPreviewTextChanged, viewModel.get(),
                     [&] { previews.append(viewModel->streamingPreviewText()); });
    dictate(QStringLiteral("send it to my address please"));
    ASSERT_TRUE(waitUntil(
        [&] { return !viewModel->isStreamingPreview() && !previews.isEmpty() && previews.last().endsWith(u'.'); }));
    EXPECT_EQ(viewModel->state(), DictationState::previewing(QStringLiteral("Send it to 1 Main Street please.")));
    for (const QString &shown : previews)
        EXPECT_FALSE(shown.contains(QStringLiteral("my addr"))) << "the trigger never shows half-expanded";
    EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), QStringLiteral("Send it to 1 Main Street please."));
    EXPECT_TRUE(rig.desktop.pasted.isEmpty()) << "inserted only when the user accepts";
}

// The streamed answer is typed into the editor through one output that starts, is appended to and
// finishes; then the HUD waits on the held 900 ms sleep before it goes idle and dismisses.
TEST_F(RewriteGenerationTest, StreamedInsertionTypesTheAnswerRecordsItAndDismisses)
{
    setStrategy(true, DictationOutputMode::autoInsert);
    answer(answerIn({"Dear team,", " the report", " is ready."}));
    dictate(QStringLiteral("dear team the report is ready"));
    waitForState(Kind::inserted);
    FakeStreamingTextOutput &output = *rig.outputs.last();
    EXPECT_EQ(output.target, editor);
    EXPECT_EQ(output.appended.join(QString()), QStringLiteral("Dear team, the report is ready."));
    EXPECT_EQ(output.events.first(), QStringLiteral("start"));
    EXPECT_EQ(output.events.last(), QStringLiteral("finish"));
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("Dear team, the report is ready."));
    EXPECT_EQ(rig.history.items().first().rewriteMode, QStringLiteral("polish"));
    // The dismissal waits until the test ends the sleep, so the state is checked only after it.
    ASSERT_TRUE(waitUntil([&] { return sessionSleeper.waitingCount() == 1; }));
    sessionSleeper.end(0);
    EXPECT_EQ(viewModel->state(), DictationState::idle());
    EXPECT_EQ(dismissals, 1);
}

TEST_F(RewriteGenerationTest, StreamedInsertionWithoutATargetFailsBeforeAnyRequest)
{
    // Nor any window in front.
    setStrategy(true, DictationOutputMode::autoInsert);
    answer(answerIn({"x"}));
    dictate(QStringLiteral("hello"), std::nullopt);
    waitForState(Kind::error);
    EXPECT_EQ(viewModel->state(),
              DictationState::failed(DictationError::insertionFailed(DictationOutput::noWindowReason)));
    EXPECT_TRUE(web.requestsTo("/query").isEmpty());
}

// Both strategies run in turn; the reset and the cleared history keep the first round's entry out
// of the second's checks.
TEST_F(RewriteGenerationTest, WithoutATargetTheAnswerGoesToTheWindowInFront)
{
    // The tray menu's dictation: the rewrite runs as for any other, into the window in front.
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streamed" : "whole");
        viewModel->reset();
        ASSERT_TRUE(rig.history.clearAll());
        rig.front = notepad;
        setStrategy(streaming, DictationOutputMode::autoInsert);
        answer(answerIn({"Dear team,", " it is ready."}));
        const qsizetype before = web.requestsTo("/query").size();
        dictate(QStringLiteral("dear team it is ready"), std::nullopt);
        waitForState(Kind::inserted);
        ASSERT_EQ(web.requestsTo("/query").size(), before + 1);
        EXPECT_EQ(lastQuery().value("rewriteMode").toString(), QStringLiteral("polish"));
        const QString answered = QStringLiteral("Dear team, it is ready.");
        if (streaming) {
            EXPECT_EQ(rig.outputs.last()->target, notepad);
            EXPECT_EQ(rig.outputs.last()->appended.join(QString()), answered);
        } else {
            EXPECT_EQ(rig.desktop.pastedInto.last(), notepad);
            EXPECT_EQ(rig.desktop.pasted.last(), answered);
        }
        ASSERT_EQ(rig.history.items().size(), 1);
        EXPECT_EQ(rig.history.items().first().text, answered);
        // The history's source application is the one in front, since no target was set.
        EXPECT_EQ(rig.history.items().first().sourceAppName, QStringLiteral("Notepad"));
        EXPECT_EQ(rig.history.items().first().rewriteMode, QStringLiteral("polish"));
        if (streaming) {
            // The streamed insertion's own dismissal.
            ASSERT_TRUE(waitUntil([&] { return sessionSleeper.waitingCount() == 1; }));
            sessionSleeper.end(0);
        }
    }
}

// The collected answer is split right inside the snippet trigger, so the expansion must work on
// the joined text: "Ship to my " + "address." becomes "Ship to 1 Main Street.".
TEST_F(RewriteGenerationTest, CollectedAnswerGoesThroughTheOutputMode)
{
    rig.snippets.setSnippets({snippet(QStringLiteral("my address"), QStringLiteral("1 Main Street"))});
    for (const DictationOutputMode mode : {DictationOutputMode::previewBeforeInsert, DictationOutputMode::autoInsert}) {
        SCOPED_TRACE(toRaw(mode).toStdString());
        viewModel->reset();
        setStrategy(false, mode);
        answer(answerIn({"Ship to my ", "address."}));
        dictate(QStringLiteral("ship to my address"));
        const QString expected = QStringLiteral("Ship to 1 Main Street.");
        if (mode == DictationOutputMode::previewBeforeInsert) {
            waitForState(Kind::previewing);
            EXPECT_EQ(viewModel->state(), DictationState::previewing(expected));
            EXPECT_FALSE(viewModel->isStreamingPreview());
        } else {
            waitForState(Kind::inserted);
            EXPECT_EQ(rig.desktop.pasted.last(), expected);
        }
        EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), expected);
    }
}

// Each failure runs once streamed and once collected; a 429 carrying its upgrade address gives a
// rate limit that keeps the address, one without a usable address gives a plain rate limit, and
// the rest give a generation failure.
TEST_F(RewriteGenerationTest, ServiceFailuresShowTheirError)
{
    struct Case
    {
        const char *name;
        std::function<void(RewriteGenerationTest &)> script;
        DictationError shown;
    };
    const QList<Case> cases = {
        {"rate limit with an address",
         [](RewriteGenerationTest &t) {
             t.answer(FakeResponse::json(429, QJsonObject {{"upgrade_url", "https://app.quillbend.com/up"}}));
         },
         DictationError::rateLimitExceeded(QStringLiteral("https://app.quillbend.com/up"))},
        {"rate limit without one", [](RewriteGenerationTest &t) { t.answer(FakeResponse::text(429, "slow down")); },
         DictationError::rateLimitExceeded()},
        {"server error", [](RewriteGenerationTest &t) { t.answer(FakeResponse::json(500, QByteArray("{}"))); },
         DictationError::generationFailed()},
        {"no service key",
         [](RewriteGenerationTest &t) {
             t.rig.apiClient = []() -> std::shared_ptr<QuillbendAPIClientProtocol> { throw APIError::noAPIKey(); };
         },
         DictationError::generationFailed()},
    };
    for (const bool streaming : {true, false}) {
        for (const Case &testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (streaming ? ", streamed" : ", collected"));
            viewModel->reset();
            // Restored on each round because the no-key case leaves a throwing factory behind.
            rig.apiClient = [this] { return std::make_shared<QuillbendAPIClient>(auth); };
            setStrategy(streaming, DictationOutputMode::autoInsert);
            testCase.script(*this);
            dictate(QStringLiteral("hello"));
            waitForState(Kind::error);
            EXPECT_EQ(viewModel->state(), DictationState::failed(testCase.shown));
            // The device's transcript is the user's words: Copy offers it, the history keeps it.
            EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), QStringLiteral("hello"));
            ASSERT_FALSE(rig.history.items().isEmpty());
            EXPECT_EQ(rig.history.items().first().text, QStringLiteral("hello"));
            // The fallback entry is recorded as transcription only, with no persona, since the
            // rewrite never answered.
            EXPECT_EQ(rig.history.items().first().rewriteMode, QStringLiteral("transcription_only"));
            EXPECT_EQ(rig.history.items().first().sourceAppName, QStringLiteral("Editor"));
            EXPECT_FALSE(rig.history.items().first().personaName.has_value());
            // When the streamed run had made an output, the failure cancels it.
            if (streaming && rig.outputs.last()) {
                EXPECT_TRUE(rig.outputs.last()->cancelled);
            }
        }
    }
}

TEST_F(RewriteGenerationTest, StreamedInsertionFailingMidwayKeepsWhatWasTyped)
{
    setStrategy(true, DictationOutputMode::autoInsert);
    FakeResponse response = answerIn({"Typed part"});
    // Dropping the last chunk loses the end of the only event, so the done piece never arrives
    // before the connection drops.
    response.chunks.removeLast(); // the answer stops before its end
    response.thenDrop();
    answer(response);
    dictate(QStringLiteral("hello"));
    waitForState(Kind::error);
    EXPECT_EQ(viewModel->state(), DictationState::failed(DictationError::generationFailed()));
    EXPECT_TRUE(rig.outputs.last()->cancelled);
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("hello")) << "the transcript, not the typed part";
    EXPECT_EQ(viewModel->sessionController()->lastGeneratedText(), QStringLiteral("hello"));
}

// Three cancels in one session rig: before the request, between pieces, and while the finished
// answer is still being typed.
TEST_F(RewriteGenerationTest, ACancelStopsTheRequestOrDropsWhatArrivesLater)
{
    // Before the request: the transcript arrives and the user cancels at once.
    setStrategy(true, DictationOutputMode::autoInsert);
    answer(answerIn({"never"}));
    // The transcript is handed on and cancelled within transcription itself, before the controller
    // can build a request.
    rig.service->duringTranscribe = [this] {
        viewModel->handleTranscription(QStringLiteral("hello"));
        viewModel->cancelDictation();
    };
    dictate(QStringLiteral("hello"));
    // Only lets 200 ms pass; its result is not checked.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(web.requestsTo("/query").isEmpty());
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());

    // During the answer: later pieces are dropped and nothing is reported.
    rig.service->duringTranscribe = nullptr;
    viewModel->reset();
    ASSERT_TRUE(rig.history.clearAll());
    // Pieces 150 ms apart: after the first is typed, the other two would arrive within about 300
    // ms, well inside the 600 ms waited below.
    answer(answerIn({"First", " second", " third."}, std::chrono::milliseconds(150)));
    dictate(QStringLiteral("hello"));
    ASSERT_TRUE(waitUntil([&] { return rig.outputs.last() && !rig.outputs.last()->appended.isEmpty(); }));
    viewModel->cancelDictation();
    FakeStreamingTextOutput &output = *rig.outputs.last();
    const QStringList typed = output.appended;
    waitUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(output.appended, typed);
    EXPECT_TRUE(output.cancelled);
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
    // The recording had ended: History keeps it, with what was heard, to retry.
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_TRUE(rig.history.items().first().transcriptionFailed);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("hello"));
    EXPECT_TRUE(rig.history.recording(rig.history.items().first().id));

    // While the end of the answer is typed: the text stays, and so does the cancel.
    viewModel->reset();
    ASSERT_TRUE(rig.history.clearAll());
    ManualSleeper typing;
    // Holds each output's finish until the test ends it, so the cancel lands while the last text
    // is still going in.
    rig.outputs.finishWait = [&typing] { return typing.sleeper()(std::chrono::milliseconds(0)); };
    answer(answerIn({"All of it."}));
    dictate(QStringLiteral("hello"));
    ASSERT_TRUE(waitUntil([&] { return typing.waitingCount() == 1; }));
    viewModel->cancelDictation();
    typing.end(0);
    settle();
    EXPECT_EQ(rig.outputs.last()->appended, QStringList {"All of it."});
    EXPECT_EQ(viewModel->state(), DictationState::cancelled());
    // All of it went in: History holds the answer, with no Retry.
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(rig.history.items().first().text, QStringLiteral("All of it."));
    EXPECT_FALSE(rig.history.items().first().transcriptionFailed);
    // The cancelled session asked the fixture's sleeper for no 900 ms wait, unlike a streamed
    // insertion that completes.
    EXPECT_EQ(sessionSleeper.count(), 0);
}

// Only status 429 is a rate limit; its upgrade address is taken only from a top-level upgrade_url
// string in a JSON object, and any other body gives the plain rate limit.
TEST(RewriteErrorMapping, OnlyA429IsTheRateLimitAndOnlyAStringAddressCounts)
{
    struct Case
    {
        const char *name;
        APIError error;
        DictationError expected;
    };
    const QList<Case> cases = {
        {"address", APIError::httpError(429, QStringLiteral(R"({"upgrade_url":"https://x.test/up"})")),
         DictationError::rateLimitExceeded(QStringLiteral("https://x.test/up"))},
        {"no body", APIError::httpError(429, std::nullopt), DictationError::rateLimitExceeded()},
        {"not JSON", APIError::httpError(429, QStringLiteral("Too many")), DictationError::rateLimitExceeded()},
        {"an array", APIError::httpError(429, QStringLiteral(R"(["https://x.test"])")),
         DictationError::rateLimitExceeded()},
        {"not a string", APIError::httpError(429, QStringLiteral(R"({"upgrade_url":7})")),
         DictationError::rateLimitExceeded()},
        {"nested", APIError::httpError(429, QStringLiteral(R"({"error":{"upgrade_url":"https://x.test"}})")),
         DictationError::rateLimitExceeded()},
        {"another status", APIError::httpError(402, QStringLiteral(R"({"upgrade_url":"https://x.test"})")),
         DictationError::generationFailed()},
        {"no key", APIError::noAPIKey(), DictationError::generationFailed()},
        {"network", APIError::networkError(std::make_exception_ptr(std::runtime_error("down"))),
         DictationError::generationFailed()},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(RewriteGeneration::dictationError(testCase.error), testCase.expected);
    }
    // An exception that is not an API error maps to a generation failure as well.
    EXPECT_EQ(RewriteGeneration::dictationError(std::make_exception_ptr(std::runtime_error("other"))),
              DictationError::generationFailed());
}
