// Backend dictations end to end against the fake web service: what the WebSocket session start
// and the upload carry, each way a dictation ends, the carrier chosen by the session's
// readiness, and every failure on the way with its take-back and fall-back. In every case the
// target holds the result exactly once, the uploaded audio is the recording, and a cancel stops
// everything without a report.
#include "CombinedDictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "desktop/ContextCollector.h"
#include "dictation/DictationOutput.h"
#include "speech/OpenAIWhisperService.h"

#include "support/FakeDesktop.h"
#include "support/FakeToastPresenter.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// A session sleep of exactly this length goes to the manual sleeper `dismissals` in
// BackendDictation, so the HUD's dismissal pause never ends on its own during a test. Every other
// sleep finishes at once, which keeps the fall-back and take-back paths fast.
constexpr std::chrono::milliseconds dismissDelay {900};

// What the fake socket does with the client's messages.
struct SocketPlan
{
    // Cases build plans by position as {readyOnStart, whileSpeaking, afterAudioEnd,
    // dropAfterAudioEnd, dropWhileSpeaking}, so the field order matters. For example, {true, {},
    // {}, true, false} is a socket that becomes ready and then drops once the audio ends. With
    // readyOnStart false the client never streams over the socket, and the dictation has to go up
    // as an upload.
    bool readyOnStart = true; // "session_ready" answers the session start
    // These events go out in the same reaction to the session start, right after the ready (or
    // with no ready at all). They therefore reach the client before any audio frame does.
    QList<QJsonObject> whileSpeaking; // after the ready, while the user speaks
    // These are sent in order when the client's "audio_end" text arrives. Tests often reuse the
    // same list as the upload's answer, so both carriers are asked to produce the same result.
    QList<QJsonObject> afterAudioEnd;
    // The drop comes after the afterAudioEnd events, so anything they carried has already been
    // delivered when the connection breaks.
    bool dropAfterAudioEnd = false;
    // This drop is still part of the reaction to the session start. Combined with readyOnStart
    // false, it acts as a socket that fails before it is ready.
    bool dropWhileSpeaking = false; // after the events while speaking
};

// Every other field keeps its default, so the socket stays silent: no ready, no events and no
// drop. The client never gets to stream, and the recording goes up once it ends.
SocketPlan neverReady()
{
    SocketPlan plan;
    plan.readyOnStart = false;
    return plan;
}

// Builds a script for the fake socket that acts only on the client's control texts. It answers
// "session_start" and "audio_end" as the plan says and ignores everything else.
FakeWebSocketScript socketScript(const SocketPlan &plan)
{
    FakeWebSocketScript script;
    // The plan is captured by value because the script outlives the caller's plan. Several tests
    // pass a temporary or a loop-local plan here.
    script.onMessage = [plan](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
        // Binary messages are the audio frames. They never trigger a reply, so only the start and
        // the end of audio drive the plan.
        if (message.isBinary)
            return;
        // A text that is not a JSON object with a "type" gives an empty string here, and an empty
        // type matches neither branch below.
        const QString type = QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString();
        if (type == u"session_start") {
            if (plan.readyOnStart)
                session.sendEvent(event("session_ready"));
            for (const QJsonObject &object : plan.whileSpeaking)
                session.sendEvent(object);
            // The drop happens after the queued events, so a client that was told "ready" and
            // given partials then loses the connection mid-dictation.
            if (plan.dropWhileSpeaking)
                session.drop();
        } else if (type == u"audio_end") {
            for (const QJsonObject &object : plan.afterAudioEnd)
                session.sendEvent(object);
            // When the drop follows the events sent after the end of audio, the client has typed
            // part of an answer that never ends.
            if (plan.dropAfterAudioEnd)
                session.drop();
        }
    };
    return script;
}

// One dictation on a rig of its own.
class BackendDictation
{
public:
    // withKey is handed to CombinedRig. The "no service key" case passes false and expects no
    // socket and no web request at all.
    explicit BackendDictation(bool withKey = true)
        : rig(withKey)
    {
        // Replaces the rig's sleep. It records every requested delay in `waits`, so tests can
        // count them, for example one 100 ms pause after a take-back. The dismissal delay is held
        // by `dismissals`, and any other delay becomes a zero-length sleep. The lambda captures
        // this, so the rig must not outlive the BackendDictation.
        rig.sessionSleep = [this](std::chrono::milliseconds delay) -> QCoro::Task<> {
            waits.append(delay);
            if (delay == dismissDelay)
                return dismissals.sleeper()(delay);
            return QCoro::sleepFor(std::chrono::milliseconds(0));
        };
        // The rig's own dependencies are taken first and only the toast presenter is swapped in.
        // The HUD's notices then land in `toasts.shown`, where tests read their messages.
        DictationHUDViewModelDependencies dependencies = rig.controllerDependencies();
        dependencies.toasts = &toasts;
        viewModel = std::make_unique<DictationHUDViewModel>(dependencies);
    }

    CombinedRig rig;
    FakeToastPresenter toasts;
    ManualSleeper dismissals;
    QList<std::chrono::milliseconds> waits;
    // This is built last, in the constructor body, because it needs the rig's dependencies and the
    // toast presenter above.
    std::unique_ptr<DictationHUDViewModel> viewModel;
    // Holds every sample delivered through speak, in order. expectResult compares each upload's
    // audio against the WAV form of this list. Tests that set a recording directly, or start a
    // second dictation, assign or clear it themselves.
    QList<float> recording;

    // choose runs as the user changes the HUD's options right after the press.
    void start(const std::optional<RunningApplication> &target = editor, const std::function<void()> &choose = {})
    {
        // The target is set before the press, so the controller created by startDictation is built
        // for it. Passing std::nullopt makes a dictation that names no target.
        viewModel->setTarget(target);
        viewModel->startDictation();
        // The callback runs between the press and the recorder starting. Options changed here
        // (persona, cards, context switches) count as choices made "right after the press".
        if (choose)
            choose();
        // Waits only until the recorder reports it is recording. The settle that follows lets
        // queued events, such as the socket's session start, be delivered.
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
    }
    void speak(float level = 0.25f)
    {
        // Each call adds 1600 samples at one level. For example, speak(0.25f) followed by
        // speak(-0.5f) records 3200 samples: 1600 at 0.25, then 1600 at -0.5.
        const QList<float> samples = constant(level, 1600);
        rig.microphone.deliver(FakeAudioInput::capture(samples));
        recording += samples;
    }
    void stop() { viewModel->stopDictation(); }

    FakeWebSocketSession *socket() const
    {
        // Returns the most recent socket session, or nullptr before any connection. After a second
        // press this is the new dictation's socket, not the first one.
        return rig.web.webSocketSessions().isEmpty() ? nullptr : rig.web.webSocketSessions().last();
    }
    // The socket received the session start (and, with more, the frames after it).
    bool socketReceived(qsizetype count) const
    {
        // received() counts every message, audio frames included. A count of 1 therefore waits
        // only for the session start.
        return waitUntil([&] { return socket() && socket()->received().size() >= count; });
    }
    bool reaches(Kind kind) const
    {
        // Allows up to 15 seconds, because endings that wait for an answer timeout or a fall-back
        // transcription can take a while.
        return waitUntil([&] { return viewModel->state().is(kind); }, std::chrono::seconds(15));
    }
    std::shared_ptr<DictationSessionControllerImpl> controller() const { return rig.controller(); }

    // Replaces the handler of the dictation route with one fixed event-stream body. The body is
    // built once and captured, so every later upload, retries included, gets the same answer.
    void answerUpload(const QList<QJsonObject> &events)
    {
        rig.web.setHandler(
            "POST", FakeRoutes::dictationProcess,
            [body = uploadAnswer(events)](const RecordedRequest &) { return FakeResponse::eventStream(body); });
    }

    // The target holds the text once, every upload carried the recording, and there were this many.
    void expectResult(const QString &text, qsizetype uploads) const
    {
        // The document holds the text exactly once. A result typed twice, or typed after a
        // take-back that missed part of it, fails here.
        EXPECT_EQ(rig.document.text, text);
        const QList<RecordedRequest> sent = rig.uploads();
        EXPECT_EQ(sent.size(), uploads);
        for (const RecordedRequest &request : sent)
            EXPECT_EQ(formParts(request).value("audio"), makeWAVData(recording).value_or(QByteArray()));
    }
};

const QString heard = QStringLiteral("Hello world");

// The upload's answer in transcription-only mode: the transcript grows, then comes whole.
QList<QJsonObject> transcriptAnswer(const QString &text = heard)
{
    // For "Hello world" the first progress carries "Hello" (left(5)) at 0.4, then the whole text
    // at 1.0. After those come the completion, one chunk with the whole text, and the stream end.
    // The same list serves both as socket events and as an upload body.
    return {event("transcription_progress", {{"partial", text.left(5)}, {"progress", 0.4}}),
            event("transcription_progress", {{"partial", text}, {"progress", 1.0}}),
            event("transcription_complete", {{"text", text}}), chunkEvent(text), event("stream_end")};
}

void setMode(CombinedRig &rig, DictationRewriteMode mode, DictationOutputMode output, bool streaming)
{
    // Changes the global defaults that every new dictation reads. Call it before start, because
    // the options are fixed when the dictation begins.
    rig.changeDefaults([&](GlobalDefaults &global) {
        global.rewriteMode = mode;
        global.dictationOutputMode = output;
        global.streamingInsertion = streaming;
    });
}

// The target's desktop as the context collector reads it: a window title, a selection, the
// clipboard and text on the screen, every part let in.
struct TargetDesktop
{
    FakeAccessibilityClient accessibility;
    FakeWorkspace workspace;
    FakePermissions permissions;
    FakePasteboard pasteboard;
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    // Declared after the fakes it points to, so members are constructed in that order and every
    // pointer is valid when the collector is built.
    ContextCollector collector {
        {&accessibility, &workspace, &permissions, &pasteboard, &capture, &recognizer, std::chrono::seconds(10)}};

    // Builds a desktop in which every source of context has something to give: the focused field's
    // selection, the editor window's title, one captured window with recognised text, and a
    // plain-text clipboard.
    explicit TargetDesktop(CombinedRig &rig)
    {
        AccessibilityClient::FieldSnapshot field;
        field.element = AccessibilityElement {QStringLiteral(":1.9"), QStringLiteral("/field")};
        field.role = QStringLiteral("text");
        field.selectedText = QStringLiteral("selected words");
        accessibility.field = field;
        workspace.titles[editor.window] = QStringLiteral("Draft — Editor");
        // Without this consent the screen text would not be collected, and the "screenContent" key
        // checked by the test would stay empty.
        permissions.screenTextConsent = true;
        capture.byWindow[editor.window] = {{1, QRect(0, 0, 800, 600), QStringLiteral("Draft — Editor"), 0}};
        recognizer.pieces = QList<TextRecognizer::Piece> {{QStringLiteral("Text on screen"), QRectF(0, 0, 1, 0.1)}};
        pasteboard.userCopies({{QStringLiteral("text/plain"), QByteArray("clipboard words")}});
        // The rig's earlier hook is captured by value and called first, then the collector is put
        // in. The rig's own seams therefore survive. The lambda captures this, so the
        // TargetDesktop must live as long as the dictation.
        rig.adjustServices = [this, rigSeams = rig.adjustServices](DictationSessionServices &seams) {
            rigSeams(seams);
            seams.contextCollector = &collector;
        };
    }

    // The HUD's options, right after the press.
    static void letEverythingIn(DictationHUDViewModel &viewModel)
    {
        // Turns every context part on for this one dictation, so the collector includes the
        // selection, the clipboard and the screen text.
        viewModel.setSessionIncludeSelection(true);
        viewModel.setSessionIncludeClipboard(true);
        viewModel.setClipboardContextMode(ClipboardContextMode::on);
        viewModel.setSessionIncludeScreenOCR(true);
    }
};

} // namespace

TEST(CombinedDictationTest, EveryReaderOfTheContextGetsAllOfIt)
{
    // The session start reads the collected context first; the upload that follows, whichever
    // way the socket ends, must carry the same.
    struct Case
    {
        const char *name;
        SocketPlan plan;
    };
    // The three cases cover each way the upload is reached after the session start has already
    // carried the context: a socket never ready, one dropped before ready, and one dropped after
    // the audio ended.
    const QList<Case> cases = {
        {"never ready", neverReady()},
        {"dropped after the session start", {false, {}, {}, false, true}},
        {"dropped after the end of audio", {true, {}, {}, true, false}},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        // Created before start, so its collector is in the services when the session start is
        // built.
        TargetDesktop desktop(run.rig);
        run.rig.web.setWebSocketScript(socketScript(testCase.plan));
        run.answerUpload(transcriptAnswer());
        run.start(editor, [&] { TargetDesktop::letEverythingIn(*run.viewModel); });
        ASSERT_TRUE(run.socketReceived(1));
        // Only a ready socket streams. The others must stay on the upload path from the start.
        if (testCase.plan.readyOnStart) {
            ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
        }
        run.speak();
        run.stop();
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        // Exactly one upload, even after a socket that was ready and then dropped: the fall-back
        // sends the recording once.
        ASSERT_EQ(run.rig.uploads().size(), 1);

        // The first text the socket received is the session start, and its "desktop_context"
        // object is what the client collected.
        const QJsonObject started = QJsonDocument::fromJson(run.socket()->receivedTexts().first().toUtf8())
                                        .object()
                                        .value(QStringLiteral("desktop_context"))
                                        .toObject();
        for (const auto &[key, value] : {std::pair {"app", "Editor"},
                                         {"windowTitle", "Draft — Editor"},
                                         {"selectedText", "selected words"},
                                         {"clipboard", "clipboard words"},
                                         {"screenContent", "Text on screen"}}) {
            EXPECT_EQ(started.value(QLatin1String(key)).toString(), QString::fromUtf8(value)) << key;
        }
        // The upload's form part is parsed and compared as a whole with what the session start
        // carried, so no key may be added, lost or changed between the two.
        const QJsonObject uploaded
            = QJsonDocument::fromJson(formParts(run.rig.uploads().first()).value("desktop_context")).object();
        EXPECT_EQ(uploaded, started);
    }
}

TEST(CombinedDictationTest, HalvesOfSurrogatePairsFromTheServiceDoNotStopTheSnippetTokens)
{
    // The service's chunks carry "\udfff" escapes beside a snippet token: on either carrier the
    // token is still replaced, and the stray half reaches the target as U+FFFD.
    const QByteArray first = R"({"event":"message","content":"Meet at [[snippet:1]]\udfff"})";
    const QByteArray second = R"({"event":"message","content":" then\ud800."})";
    // The token is replaced by the expansion of the one snippet configured below, and each lone
    // half becomes U+FFFD.
    const QString expected = QStringLiteral("Meet at 12 Main Street\ufffd then\ufffd.");
    for (const bool overSocket : {true, false}) {
        SCOPED_TRACE(overSocket ? "over the socket" : "uploaded");
        BackendDictation run;
        setMode(run.rig, DictationRewriteMode::polish, DictationOutputMode::autoInsert, true);
        run.rig.changeDefaults([](GlobalDefaults &global) { global.snippetsEnabled = true; });
        run.rig.snippets.setSnippets({snippet(QStringLiteral("the office"), QStringLiteral("12 Main Street"))});
        FakeWebSocketScript script;
        // overSocket is captured by reference. In the upload run the script answers nothing, so
        // the socket is never ready and the same texts arrive as upload lines instead.
        script.onMessage = [&](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
            if (message.isBinary || !overSocket)
                return;
            const QString type
                = QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString();
            if (type == u"session_start") {
                session.sendEvent(event("session_ready"));
            } else if (type == u"audio_end") {
                // sendText delivers the raw text unchanged, so the escapes reach the client's
                // parser exactly as written above.
                session.sendText(QString::fromUtf8(first));
                session.sendText(QString::fromUtf8(second));
                session.sendEvent(event("stream_end"));
            }
        };
        run.rig.web.setWebSocketScript(script);
        // The same texts as lines of the upload's answer.
        const auto line
            = [](QByteArray payload) { return payload.replace(R"("event":"message",)", R"("done":false,)"); };
        // An event stream of three data lines, each followed by a blank line, ending with the
        // stream_end line.
        const QByteArray answer = "data: " + line(first) + "\n\ndata: " + line(second)
            + "\n\ndata: " + uploadLine(event("stream_end")) + "\n\n";
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess,
                               [answer](const RecordedRequest &) { return FakeResponse::eventStream(answer); });
        run.start();
        ASSERT_TRUE(run.socketReceived(1));
        if (overSocket) {
            ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
        }
        run.speak();
        run.stop();
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        // Over the socket nothing is uploaded; uploaded, there is exactly one request.
        run.expectResult(expected, overSocket ? 0 : 1);
        // History holds one entry with the same replaced text, so the token and the U+FFFD
        // substitution are applied before the result is recorded.
        ASSERT_EQ(run.rig.history.items().size(), 1);
        EXPECT_EQ(run.rig.history.items().first().text, expected);
    }
}

TEST(CombinedDictationTest, TheSessionStartAndTheUploadCarryTheDictationsChoices)
{
    struct Case
    {
        const char *name;
        // The persona chosen in the HUD for this dictation. When set, it takes precedence over the
        // default below.
        std::optional<QString> sessionPersona;
        std::optional<QString> defaultPersona;
        QStringList cards;
        bool snippetsOn;
        std::optional<RunningApplication> target;
        DictationRewriteMode mode;
    };
    // The four cases combine no target, a default persona only, every choice set with snippets on,
    // and a persona with snippets off.
    const QList<Case> cases = {
        {"nothing chosen", std::nullopt, std::nullopt, {}, false, std::nullopt, DictationRewriteMode::polish},
        {"the default persona",
         std::nullopt,
         QStringLiteral("p-default"),
         {},
         false,
         editor,
         DictationRewriteMode::cleanup},
        {"the session's choices",
         QStringLiteral("p-1"),
         QStringLiteral("p-default"),
         {QStringLiteral("c-1"), QStringLiteral("c-2"), QStringLiteral("c-3")},
         true,
         editor,
         DictationRewriteMode::transcriptionOnly},
        {"snippets off",
         QStringLiteral("p-2"),
         std::nullopt,
         {QStringLiteral("c-9")},
         false,
         editor,
         DictationRewriteMode::polish},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        run.rig.changeDefaults([&](GlobalDefaults &global) {
            global.defaultPersonaId = testCase.defaultPersona;
            global.snippetsEnabled = testCase.snippetsOn;
            global.rewriteMode = testCase.mode;
        });
        run.rig.snippets.setSnippets({snippet(QStringLiteral("sig"), QStringLiteral("Best, Ann")),
                                      snippet(QStringLiteral("addr"), QStringLiteral("1 Main St")),
                                      snippet(QStringLiteral("zoom"), QStringLiteral("https://zoom.example"))});
        // The session is never ready: the start message still goes, and the recording is uploaded.
        run.rig.web.setWebSocketScript(socketScript(neverReady()));
        run.answerUpload(transcriptAnswer());
        // The choices are made after the press, so they reach the dictation through the HUD and
        // not through the defaults.
        run.start(testCase.target, [&] {
            run.viewModel->setSessionPersonaId(testCase.sessionPersona);
            run.viewModel->setSessionKnowledgeCardIds(testCase.cards);
            run.viewModel->setSelectedRewriteMode(testCase.mode);
        });
        ASSERT_TRUE(run.socketReceived(1));
        run.speak();
        run.stop();
        // Waits for the upload rather than for an ending, because only what was sent is checked
        // here.
        ASSERT_TRUE(waitUntil([&] { return run.rig.uploads().size() == 1; }));

        // The session's persona wins, then the default, then an empty string. "The session's
        // choices" gives "p-1", "the default persona" gives "p-default", and "nothing chosen"
        // sends "persona_id" as "".
        const QString persona = testCase.sessionPersona.value_or(testCase.defaultPersona.value_or(QString()));
        QJsonObject expected {
            {"type", "session_start"}, {"persona_id", persona}, {"rewrite_mode", toRaw(testCase.mode)}};
        QJsonObject desktop;
        // The context names the app only when there is a target. Without one, "desktop_context" is
        // still sent, as an empty object.
        if (testCase.target)
            desktop.insert(QStringLiteral("app"), testCase.target->displayName);
        expected.insert(QStringLiteral("desktop_context"), desktop);
        // Only the first card is sent. For c-1, c-2 and c-3 the start carries "knowledge_card_id"
        // as "c-1".
        if (!testCase.cards.isEmpty())
            expected.insert(QStringLiteral("knowledge_card_id"), testCase.cards.first());
        QJsonArray triggers;
        // The triggers go in the order the snippets were set, one object per trigger. With
        // snippets off the key is left out.
        if (testCase.snippetsOn) {
            for (const char *trigger : {"sig", "addr", "zoom"})
                triggers.append(QJsonObject {{"trigger", trigger}});
            expected.insert(QStringLiteral("snippet_triggers"), triggers);
        }
        const std::optional<STTHints> hints = run.controller()->session().resolvedHints;
        ASSERT_TRUE(hints.has_value());
        // The hint prompt comes from the hints the session resolved. It is expected only when that
        // prompt is non-empty.
        if (!hints->prompt.isEmpty())
            expected.insert(QStringLiteral("hint_prompt"), hints->prompt);
        ASSERT_EQ(run.socket()->receivedTexts().size(), 1) << "one start message, no end of audio";
        // Both sides pass through QJsonObject before being written compactly, so key order does
        // not matter. The string comparison gives a readable difference when they disagree.
        EXPECT_EQ(QJsonDocument(QJsonDocument::fromJson(run.socket()->receivedTexts().first().toUtf8()).object())
                      .toJson(QJsonDocument::Compact)
                      .toStdString(),
                  QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString());

        const QMap<QByteArray, QByteArray> parts = formParts(run.rig.uploads().first());
        // The form's fields mirror the start message, with the persona as an empty part when none
        // is chosen.
        EXPECT_EQ(parts.value("persona_id"), persona.toUtf8());
        EXPECT_EQ(parts.value("rewrite_mode"), toRaw(testCase.mode).toUtf8());
        EXPECT_EQ(QJsonDocument::fromJson(parts.value("desktop_context")).object(), desktop);
        EXPECT_EQ(parts.contains("knowledge_card_id"), !testCase.cards.isEmpty());
        if (!testCase.cards.isEmpty()) {
            EXPECT_EQ(parts.value("knowledge_card_id"), testCase.cards.first().toUtf8());
        }
        EXPECT_EQ(parts.contains("snippet_triggers"), testCase.snippetsOn);
        if (testCase.snippetsOn) {
            EXPECT_EQ(QJsonDocument::fromJson(parts.value("snippet_triggers")).array(), triggers);
        }
        EXPECT_EQ(parts.contains("hint_prompt"), !hints->prompt.isEmpty());
        // The form never carries parts under these three names. The collected context travels only
        // as "desktop_context".
        for (const QByteArray never : {"context", "document", "selection"})
            EXPECT_FALSE(parts.contains(never)) << never.toStdString();
        EXPECT_EQ(parts.value("audio"), makeWAVData(run.recording).value());
        // Checks that the unused socket is closed once the dictation has gone up as an upload.
        EXPECT_TRUE(run.socket()->waitForDisconnect()) << "the unused socket is closed for the upload";
    }
}

TEST(CombinedDictationTest, EveryEndingPutsTheResultInOnceOnEitherCarrier)
{
    struct Case
    {
        const char *name;
        DictationRewriteMode mode;
        DictationOutputMode output;
        bool streaming;
        QList<QJsonObject> answer; // after the end of audio, or as the upload's reply
        Kind end;
        QString typed; // what the target holds at the end
    };
    // A rewrite answer: the transcript "dear team" is completed, then the rewritten "Dear team."
    // arrives in two chunks before the end.
    const QList<QJsonObject> rewritten
        = {event("transcription_complete", {{"text", "dear team"}}), chunkEvent(QStringLiteral("Dear")),
           chunkEvent(QStringLiteral(" team.")), event("stream_end")};
    // Each ending is tried over both carriers. The preview case expects nothing typed, and an
    // empty `typed` there also means the target stays empty.
    const QList<Case> cases = {
        {"live typing", DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert, true,
         transcriptAnswer(), Kind::inserted, heard},
        {"streamed to the application", DictationRewriteMode::polish, DictationOutputMode::autoInsert, true, rewritten,
         Kind::inserted, QStringLiteral("Dear team.")},
        {"streamed preview", DictationRewriteMode::polish, DictationOutputMode::previewBeforeInsert, true, rewritten,
         Kind::previewing, QString()},
        {"the whole result", DictationRewriteMode::polish, DictationOutputMode::autoInsert, false, rewritten,
         Kind::inserted, QStringLiteral("Dear team.")},
    };
    for (const bool overSocket : {true, false}) {
        for (const Case &testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (overSocket ? " over the socket" : " uploaded"));
            BackendDictation run;
            setMode(run.rig, testCase.mode, testCase.output, testCase.streaming);
            SocketPlan plan;
            // Uploaded runs use a socket that never becomes ready, while the same answer is set
            // for both the socket and the upload.
            plan.readyOnStart = overSocket;
            plan.afterAudioEnd = testCase.answer;
            run.rig.web.setWebSocketScript(socketScript(plan));
            run.answerUpload(testCase.answer);
            run.start();
            ASSERT_TRUE(run.socketReceived(1));
            if (overSocket) {
                ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
            }
            run.speak(0.25f);
            // A second, negative-level stretch makes the recording 3200 samples with two different
            // values, so the frames' order is checked by the comparison below.
            run.speak(-0.5f);
            // A streamed preview waits for the end of the recording: the HUD keeps listening.
            EXPECT_EQ(run.viewModel->state(), DictationState::listening());
            run.stop();
            ASSERT_TRUE(run.reaches(testCase.end)) << describe(run.viewModel->state()).toStdString();
            // A streamed preview ends when the stream does. Only then does the state hold the
            // whole rewritten text.
            if (testCase.end == Kind::previewing) {
                ASSERT_TRUE(waitUntil([&] { return !run.viewModel->isStreamingPreview(); }));
                EXPECT_EQ(run.viewModel->state(), DictationState::previewing(QStringLiteral("Dear team.")));
            } else {
                ASSERT_EQ(run.rig.history.items().size(), 1);
                EXPECT_EQ(run.rig.history.items().first().text, testCase.typed);
            }
            // On the socket zero uploads are expected, otherwise one. The target holds `typed`
            // once, or nothing for the preview.
            run.expectResult(testCase.typed, overSocket ? 0 : 1);
            // Even when previewing, the last generated text is the rewritten answer, so it can be
            // inserted or copied from the HUD.
            EXPECT_EQ(run.controller()->lastGeneratedText(),
                      testCase.end == Kind::previewing ? QStringLiteral("Dear team.") : testCase.typed);
            // Every ending clears the socket transport from the session.
            EXPECT_EQ(run.controller()->session().wsTransport, nullptr);
            if (overSocket) {
                // The recording went over the socket as 16-bit frames, in order, then the end.
                QByteArray streamed;
                // The binary frames joined in arrival order must equal the 16-bit PCM form of the
                // whole recording, so no frame is lost, repeated or reordered.
                for (const QByteArray &frame : run.socket()->receivedBinaries())
                    streamed += frame;
                EXPECT_EQ(streamed, makePCM16Data(run.recording));
                // The last text the client sends is the end-of-audio message, with nothing else in
                // it.
                EXPECT_EQ(QJsonDocument::fromJson(run.socket()->receivedTexts().last().toUtf8()).object(),
                          (QJsonObject {{"type", "audio_end"}}));
            }
        }
    }
}

TEST(CombinedDictationTest, ATranscriptOnlyAnswerInPiecesGoesInWholeOnEitherCarrier)
{
    // In Transcription Only the answer may come in any number of pieces after the growing
    // transcript: the target, the history and paste-last all get every piece, once.
    struct Case
    {
        const char *name;
        QList<QJsonObject> answer;
        QString result;
    };
    // In the first case the chunks "Hel", "lo wor" and "ld" join into the transcript. In the
    // second they replace it with "Rewritten: This text is whole.", which is what the target,
    // History and the last generated text must then hold.
    const QList<Case> cases = {
        {"pieces extending the transcript",
         {progressEvent(QStringLiteral("Hello")), event("transcription_complete", {{"text", heard}}),
          chunkEvent(QStringLiteral("Hel")), chunkEvent(QStringLiteral("lo wor")), chunkEvent(QStringLiteral("ld")),
          event("stream_end")},
         heard},
        {"pieces that revise the transcript",
         {progressEvent(QStringLiteral("hello wor")), event("transcription_complete", {{"text", "hello world"}}),
          chunkEvent(QStringLiteral("Rewritten: This text ")), chunkEvent(QStringLiteral("is whole")),
          chunkEvent(QStringLiteral(".")), event("stream_end")},
         QStringLiteral("Rewritten: This text is whole.")},
    };
    for (const bool overSocket : {true, false}) {
        for (const Case &testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (overSocket ? " over the socket" : " uploaded"));
            BackendDictation run;
            // Live typing in Transcription Only is the mode where the partials are already typed
            // when the pieces arrive.
            setMode(run.rig, DictationRewriteMode::transcriptionOnly, DictationOutputMode::autoInsert, true);
            SocketPlan plan;
            plan.readyOnStart = overSocket;
            plan.afterAudioEnd = testCase.answer;
            run.rig.web.setWebSocketScript(socketScript(plan));
            run.answerUpload(testCase.answer);
            run.start();
            ASSERT_TRUE(run.socketReceived(1));
            if (overSocket) {
                ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
            }
            run.speak();
            run.stop();
            ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
            run.expectResult(testCase.result, overSocket ? 0 : 1);
            ASSERT_EQ(run.rig.history.items().size(), 1);
            EXPECT_EQ(run.rig.history.items().first().text, testCase.result);
            EXPECT_EQ(run.controller()->lastGeneratedText(), testCase.result);
        }
    }
}

TEST(CombinedDictationTest, WithoutATargetTheResultGoesToTheWindowInFrontOnEitherCarrier)
{
    // The tray menu's dictation names no target: nothing is typed while the user speaks, and the
    // result goes into the window in front once it comes; with none, the HUD offers it to copy.
    struct Case
    {
        const char *name;
        DictationRewriteMode mode;
        QList<QJsonObject> answer;
        QString result;
    };
    const QList<Case> cases = {
        {"live typing", DictationRewriteMode::transcriptionOnly, transcriptAnswer(), heard},
        {"streamed to the application",
         DictationRewriteMode::polish,
         {event("transcription_complete", {{"text", "dear team"}}), chunkEvent(QStringLiteral("Dear")),
          chunkEvent(QStringLiteral(" team.")), event("stream_end")},
         QStringLiteral("Dear team.")},
    };
    for (const bool overSocket : {true, false}) {
        for (const Case &testCase : cases) {
            // Each case runs once with an application in front and once with nothing in front.
            for (const std::optional<RunningApplication> &front :
                 {std::optional(notepad), std::optional<RunningApplication>()}) {
                SCOPED_TRACE(std::string(testCase.name) + (overSocket ? " over the socket" : " uploaded")
                             + (front ? "" : ", nothing in front"));
                BackendDictation run;
                setMode(run.rig, testCase.mode, DictationOutputMode::autoInsert, true);
                // As the HUD's reset before a start does: without a target, the global defaults.
                run.viewModel->loadSessionDefaults();
                run.rig.front = front;
                SocketPlan plan;
                plan.readyOnStart = overSocket;
                plan.afterAudioEnd = testCase.answer;
                run.rig.web.setWebSocketScript(socketScript(plan));
                run.answerUpload(testCase.answer);
                // The dictation names no target. Nothing is typed while speaking, and the result
                // looks for the front window only when it comes.
                run.start(std::nullopt);
                ASSERT_TRUE(run.socketReceived(1));
                if (overSocket) {
                    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
                }
                run.speak();
                run.stop();
                // With nothing in front, the dictation ends in an insertion error carrying the
                // no-window reason. The result stays as the last generated text, the target stays
                // empty, and the upload count still tells the carrier.
                if (!front) {
                    ASSERT_TRUE(run.reaches(Kind::error)) << describe(run.viewModel->state()).toStdString();
                    EXPECT_EQ(run.viewModel->state(),
                              DictationState::failed(DictationError::insertionFailed(DictationOutput::noWindowReason)));
                    EXPECT_EQ(run.controller()->lastGeneratedText(), testCase.result);
                    run.expectResult(QString(), overSocket ? 0 : 1);
                    continue;
                }
                ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
                run.expectResult(testCase.result, overSocket ? 0 : 1);
                ASSERT_EQ(run.rig.history.items().size(), 1);
                EXPECT_EQ(run.rig.history.items().first().text, testCase.result);
                // History names the application that received the text, the one found in front,
                // not a target chosen at the press.
                EXPECT_EQ(run.rig.history.items().first().sourceAppName, QStringLiteral("Notepad"));
            }
        }
    }
}

TEST(CombinedDictationTest, LiveTypingFollowsTheTranscriptsRevisions)
{
    // A partial that takes words back takes them back from the target too; what it shares with
    // what was typed stays, and the rest is typed once, after it.
    BackendDictation run;
    SocketPlan plan;
    // The partials grow, then "Hello" takes " world" back, then "Hello world!" adds to it. The
    // typing must follow each change.
    plan.whileSpeaking = {progressEvent(QStringLiteral("Hel")), progressEvent(QStringLiteral("Hello world")),
                          progressEvent(QStringLiteral("Hello")), progressEvent(QStringLiteral("Hello world!"))};
    plan.afterAudioEnd = {chunkEvent(QStringLiteral("Hello world! Bye")), event("stream_end")};
    run.rig.web.setWebSocketScript(socketScript(plan));
    run.start();
    run.speak();
    ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello world!"; }))
        << run.rig.document.text.toStdString();
    // Two outputs. The first typed "Hel" and then "lo world" and was cancelled when the partial
    // shrank; the target kept the shared "Hello". The second typed only " world!" after it. The
    // final chunk then adds " Bye" with no upload.
    ASSERT_EQ(run.rig.typed.size(), 2);
    EXPECT_EQ(run.rig.typed.at(0)->events, (QStringList {"start", "append:Hel", "append:lo world", "cancel"}));
    EXPECT_EQ(run.rig.typed.at(1)->events, (QStringList {"start", "append: world!"}));
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::inserted));
    run.expectResult(QStringLiteral("Hello world! Bye"), 0);
}

TEST(CombinedDictationTest, TheSocketCarriesTheDictationOnlyWhenReadyBeforeTheRecordingEnds)
{
    struct Case
    {
        const char *name;
        bool withKey;
        bool readyAfterTheEnd;
    };
    // A socket that fails before it is ready: see the test after this one.
    const QList<Case> cases = {
        {"never ready", true, false},
        {"ready only after the recording ended", true, true},
        {"no service key", false, false},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run(testCase.withKey);
        run.rig.web.setWebSocketScript(socketScript(neverReady()));
        run.rig.service->transcribeText = QStringLiteral("Separately heard");
        // The upload waits for the test when the late ready is to come first.
        bool lateReadySent = !testCase.readyAfterTheEnd;
        const QByteArray answer = uploadAnswer(transcriptAnswer());
        // The flag is captured by reference. It lives until the end of the loop iteration, which
        // outlasts the dictation.
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess, [&lateReadySent, answer](const RecordedRequest &) {
            FakeResponse response = FakeResponse::eventStream(answer);
            response.chunks.first().sendWhen = [&lateReadySent] { return lateReadySent; };
            return response;
        });
        run.start();
        // Without a key no socket is opened, so there is no session start to wait for.
        if (testCase.withKey) {
            ASSERT_TRUE(run.socketReceived(1));
        }
        run.speak();
        run.stop();
        // The ready and a partial come after the upload has begun. settle lets the client react
        // before the upload's answer is released, and "Late text" must never be typed.
        if (testCase.readyAfterTheEnd) {
            ASSERT_TRUE(waitUntil([&] { return run.rig.uploads().size() == 1; }));
            run.socket()->sendEvent(event("session_ready"));
            run.socket()->sendEvent(progressEvent(QStringLiteral("Late text")));
            settle();
            lateReadySent = true;
        }
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        if (testCase.withKey) {
            run.expectResult(heard, 1);
        } else {
            // Without a key the separately configured service transcribes the recording. Nothing
            // goes to the web service, neither a socket nor a request.
            run.expectResult(QStringLiteral("Separately heard"), 0);
            EXPECT_TRUE(run.rig.web.webSocketSessions().isEmpty());
            EXPECT_TRUE(run.rig.web.requests().isEmpty()) << "nothing leaves without a key";
            ASSERT_EQ(run.rig.service->transcribed.size(), 1);
            EXPECT_EQ(run.rig.service->transcribed.first(), run.recording);
        }
        // Exactly one output with a key, the upload's. Without a key the count is zero.
        EXPECT_EQ(run.rig.typed.size(), testCase.withKey ? 1 : 0) << "one output, the upload's";
    }
}

TEST(CombinedDictationTest, ASocketFailingBeforeItIsReadyLeavesTheDictationToTheUpload)
{
    // No session ever began (a proxy refusing the upgrade, the service declining, the
    // connection lost): the user goes on speaking as if there were no socket, and the recording
    // is uploaded when it ends.
    struct Case
    {
        const char *name;
        SocketPlan plan;
        std::optional<FakeResponse> refusal;
    };
    // Two refusals of the upgrade by status, an error event before any ready, and a drop before
    // any ready.
    const QList<Case> cases = {
        {"refused with 404", neverReady(), FakeResponse::text(404, "Not Found")},
        {"refused with 403", neverReady(), FakeResponse::text(403, "no")},
        {"error before ready", {false, {errorEvent(QStringLiteral("SERVER_ERROR"))}, {}, false, false}, std::nullopt},
        {"drop before ready", {false, {}, {}, false, true}, std::nullopt},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        FakeWebSocketScript failing = socketScript(testCase.plan);
        // A refusal makes the fake answer the socket handshake with that response instead of
        // opening a session.
        failing.refusal = testCase.refusal;
        run.rig.web.setWebSocketScript(failing);
        run.answerUpload(transcriptAnswer());
        run.start();
        // The transport is in place before it connects: once the service has seen the
        // handshake, a transport gone means its failure was handled.
        ASSERT_TRUE(waitUntil([&] { return !run.rig.web.requestsTo(FakeRoutes::webSocketDictation).isEmpty(); }));
        ASSERT_TRUE(waitUntil([&] { return run.controller()->session().wsTransport == nullptr; }));
        settle();
        // The failure of a socket that never started is silent: the HUD keeps listening, the
        // recorder runs, and the microphone was never stopped.
        EXPECT_EQ(run.viewModel->state(), DictationState::listening());
        EXPECT_TRUE(run.rig.recorder.isRecording());
        EXPECT_TRUE(run.rig.microphone.stops.isEmpty());
        run.speak();
        run.speak(-0.5f);
        run.stop();
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        run.expectResult(heard, 1);
        // Nothing was typed over the socket, so there is nothing to take back.
        EXPECT_EQ(run.rig.document.backspaces, 0);
        ASSERT_EQ(run.rig.history.items().size(), 1);
        EXPECT_EQ(run.rig.history.items().first().text, heard);
    }
}

TEST(CombinedDictationTest, SocketFailuresTakeBackWhatWasTypedThenUploadTheWholeRecordingOnce)
{
    // A ready socket failing, or ending its stream before it has heard everything, loses no word:
    // what it typed is deleted and the whole recording goes up once it ends. While the user
    // speaks, the recording goes on until the stop, from its first word to its last.
    struct Case
    {
        const char *name;
        SocketPlan plan;
        // While speaking, the test fails the socket once the first words are typed; after the
        // end of audio the socket fails on its own.
        std::function<void(FakeWebSocketSession &)> failOnceTyped;
        bool failsWhileSpeaking;
        QString typedBeforeTheFailure;
    };
    const QJsonObject failure = errorEvent(QStringLiteral("LLM_FAILED"));
    const auto sendFailure = [failure](FakeWebSocketSession &session) { session.sendEvent(failure); };
    const auto drop = [](FakeWebSocketSession &session) { session.drop(); };
    // A ready socket that types "Hello" while the user speaks and sends nothing after the end of
    // audio.
    const SocketPlan typesHello {true, {progressEvent(QStringLiteral("Hello"))}, {}, false, false};
    const auto endStream = [](FakeWebSocketSession &session) { session.sendEvent(event("stream_end")); };
    // The three cases that fail while speaking use the function to break the socket once "Hello"
    // is in the target. The two that fail after the end of audio have an empty function that is
    // never called, and their socket fails on its own after typing "Hello wor".
    const QList<Case> cases = {
        {"error while speaking", typesHello, sendFailure, true, QStringLiteral("Hello")},
        {"drop while speaking", typesHello, drop, true, QStringLiteral("Hello")},
        {"stream end while speaking", typesHello, endStream, true, QStringLiteral("Hello")},
        {"error after the end of audio",
         {true,
          {progressEvent(QStringLiteral("Hello"))},
          {chunkEvent(QStringLiteral("Hello wor")), failure},
          false,
          false},
         {},
         false,
         QStringLiteral("Hello wor")},
        {"drop after the end of audio",
         {true, {progressEvent(QStringLiteral("Hello"))}, {chunkEvent(QStringLiteral("Hello wor"))}, true, false},
         {},
         false,
         QStringLiteral("Hello wor")},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        run.rig.web.setWebSocketScript(socketScript(testCase.plan));
        run.answerUpload(transcriptAnswer());
        run.start();
        ASSERT_TRUE(run.socketReceived(1));
        run.speak();
        if (testCase.failsWhileSpeaking) {
            ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == testCase.typedBeforeTheFailure; }));
            testCase.failOnceTyped(*run.socket());
            // The failure takes the typed words back. The target is empty before the user has even
            // stopped.
            ASSERT_TRUE(waitUntil([&] { return run.rig.document.text.isEmpty(); }))
                << run.rig.document.text.toStdString();
            EXPECT_EQ(run.controller()->session().wsTransport, nullptr);
            settle();
            // The user goes on speaking: nothing stopped, nothing failed, nothing went up yet.
            EXPECT_EQ(run.viewModel->state(), DictationState::listening());
            EXPECT_TRUE(run.rig.recorder.isRecording());
            EXPECT_TRUE(run.rig.microphone.stops.isEmpty());
            EXPECT_TRUE(run.rig.uploads().isEmpty());
            // Speech after the failure must reach the upload as well. The recording is 4800
            // samples, and expectResult compares all of them.
            run.speak(-0.5f);
            run.speak(0.75f);
        }
        run.stop();
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        // The upload carried the whole recording: expectResult compares every sample.
        run.expectResult(heard, 1);
        // One backspace per typed character: 5 for "Hello", 9 for "Hello wor".
        EXPECT_EQ(run.rig.document.backspaces, testCase.typedBeforeTheFailure.size());
        ASSERT_EQ(run.rig.history.items().size(), 1);
        EXPECT_EQ(run.rig.history.items().first().text, heard);
        // A pause follows the take-back, which the output makes in the target itself.
        EXPECT_EQ(run.waits.count(std::chrono::milliseconds(100)), 1);
        // The socket's output is cancelled and a second one, the upload's, starts afresh.
        ASSERT_EQ(run.rig.typed.size(), 2);
        EXPECT_TRUE(run.rig.typed.first()->cancelled);
        EXPECT_EQ(run.rig.typed.last()->events.first(), QStringLiteral("start"));
        EXPECT_EQ(run.rig.web.webSocketSessions().size(), 1) << "no second socket";
    }
}

TEST(CombinedDictationTest, AStopDuringTheTakeBackOfALostSocketUploadsAfterIt)
{
    // The user stops while the text of a socket lost mid-sentence is still being taken back: the
    // upload waits for it, so its answer is never typed before the deletion behind it.
    BackendDictation run;
    ManualSleeper takeBackPause;
    // This replaces BackendDictation's sleep, so waits are not recorded in this test. The 100 ms
    // pause after a take-back is held by the test, and the dismissal is still held by
    // `dismissals`.
    run.rig.sessionSleep = [&](std::chrono::milliseconds delay) -> QCoro::Task<> {
        if (delay == std::chrono::milliseconds(100))
            return takeBackPause.sleeper()(delay);
        if (delay == dismissDelay)
            return run.dismissals.sleeper()(delay);
        return QCoro::sleepFor(std::chrono::milliseconds(0));
    };
    run.rig.web.setWebSocketScript(socketScript({true, {progressEvent(QStringLiteral("Hello"))}, {}, false, false}));
    run.answerUpload(transcriptAnswer());
    run.start();
    run.speak();
    ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello"; }));
    run.socket()->drop();
    // One sleeper waiting means the deletion is done and the pause after it has begun.
    ASSERT_TRUE(waitUntil([&] { return takeBackPause.waitingCount() == 1; }));
    EXPECT_EQ(run.rig.document.text, QString());
    run.speak(-0.5f);
    run.stop();
    // The stop moves the HUD to processing, but the upload must not go out while the pause is
    // held.
    ASSERT_TRUE(run.reaches(Kind::processing)) << describe(run.viewModel->state()).toStdString();
    settle(50);
    EXPECT_TRUE(run.rig.uploads().isEmpty()) << "the upload waits for the take-back";
    // Releasing the pause lets the upload go. Its answer then goes into an empty target once.
    takeBackPause.end(0);
    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
    run.expectResult(heard, 1);
}

TEST(CombinedDictationTest, ASocketLostWhileSpeakingWithNoRoadLeftEndsInAnErrorThenTheNextDictationRuns)
{
    // The socket fails while the user speaks, then the upload and the separate transcription
    // fail too: the HUD says so once the recording ends, and the microphone is free for the
    // next press.
    BackendDictation run;
    // The queued script serves this dictation's connection, a ready socket with nothing to say.
    // The default script, which answers the end of audio with a transcript, serves the connection
    // of the next press.
    run.rig.web.enqueueWebSocket(socketScript({true, {}, {}, false, false}));
    run.rig.web.setWebSocketScript(socketScript({true, {}, transcriptAnswer(), false, false}));
    run.rig.web.setHandler("POST", FakeRoutes::dictationProcess,
                           [](const RecordedRequest &) { return FakeResponse::text(503, "unavailable"); });
    run.rig.service->transcribeError = TranscriptionError::apiError(QStringLiteral("503"));
    run.start();
    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
    run.speak();
    // The socket fails while the user speaks. The recorder must keep running, so the later speech
    // still reaches both fall-backs.
    run.socket()->sendEvent(errorEvent(QStringLiteral("SERVER_ERROR")));
    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().wsTransport == nullptr; }));
    run.speak(-0.5f);
    EXPECT_TRUE(run.rig.recorder.isRecording());
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::error)) << describe(run.viewModel->state()).toStdString();
    // Both the upload (503) and the separate transcription fail. The HUD reports a failed
    // transcription only after the stop.
    EXPECT_EQ(run.viewModel->state(), DictationState::failed(DictationError::transcriptionFailed()));
    EXPECT_EQ(run.rig.uploads().size(), 1);
    ASSERT_EQ(run.rig.service->transcribed.size(), 1);
    // The separate service got every sample, the part after the socket's failure included.
    EXPECT_EQ(run.rig.service->transcribed.first(), run.recording) << "the separate flow had all of it";
    EXPECT_FALSE(run.rig.recorder.isRecording());
    // The HUD is dismissed, then a new press.
    run.viewModel->reset();
    run.recording.clear();
    run.start();
    // The second press gets its own ready socket, and the dictation ends over it.
    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
    EXPECT_EQ(run.viewModel->state(), DictationState::listening());
    run.speak();
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::inserted));
    EXPECT_EQ(run.rig.document.text, heard);
}

TEST(CombinedDictationTest, ASocketSilentAfterTheRecordingGivesWayToTheUploadInSeconds)
{
    // The service heard "Hello" while the user spoke, then says nothing more after the end of the
    // audio, the connection neither closed nor reset. Once the answer's bound has passed, what
    // the socket typed is taken back and the recording goes up, as after a reset.
    BackendDictation run;
    run.rig.web.setWebSocketScript(socketScript({true, {progressEvent(QStringLiteral("Hello"))}, {}, false, false}));
    run.answerUpload(transcriptAnswer());
    run.start();
    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
    // The bound is set on the live transport after it began streaming. The wait after the end of
    // audio is then about 600 ms instead of the transport's own timeout.
    const std::chrono::milliseconds bound(600);
    run.controller()->session().wsTransport->setAnswerTimeout(bound);
    run.speak();
    ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello"; }));
    run.stop();
    // Timed from the stop, which is when the socket's answer is awaited.
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(waitUntil([&] { return run.rig.uploads().size() == 1; }, std::chrono::seconds(30)));
    // Allows 50 ms of tolerance: with a 600 ms bound, the upload must start no sooner than 550 ms
    // after the stop.
    EXPECT_GE(waited.elapsed(), bound.count() - 50);
    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
    run.expectResult(heard, 1);
    // Five backspaces take back the socket's "Hello" before the upload's answer is typed.
    EXPECT_EQ(run.rig.document.backspaces, 5);
    ASSERT_EQ(run.rig.history.items().size(), 1);
    EXPECT_EQ(run.rig.history.items().first().text, heard);
    EXPECT_FALSE(run.rig.history.items().first().transcriptionFailed);
}

TEST(CombinedDictationTest, WithNoRoadLeftTheWordsStayInHistoryAndRetryTranscribesTheRecording)
{
    // The socket heard "Hello" and broke while the user spoke on; the upload and the separate
    // transcription fail as well. What was said is not lost: History keeps the recording and
    // what was heard, the HUD offers that text and Retry, and Retry sends the same recording
    // once the service is back, into the same target, its result taking the failure's place.
    BackendDictation run;
    // The socket is ready, types "Hello" and then drops while the user is still speaking.
    run.rig.web.setWebSocketScript(socketScript({true, {progressEvent(QStringLiteral("Hello"))}, {}, false, true}));
    run.rig.web.setHandler("POST", FakeRoutes::dictationProcess,
                           [](const RecordedRequest &) { return FakeResponse::text(503, "unavailable"); });
    run.rig.service->transcribeError = TranscriptionError::apiError(QStringLiteral("503"));
    run.start();
    run.speak();
    ASSERT_TRUE(waitUntil([&] { return run.controller()->session().wsTransport == nullptr; }));
    run.speak(-0.5f);
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::error)) << describe(run.viewModel->state()).toStdString();
    EXPECT_EQ(run.viewModel->state(), DictationState::failed(DictationError::transcriptionFailed()));
    // The typed "Hello" was removed when the socket dropped, and nothing replaced it.
    EXPECT_EQ(run.rig.document.text, QString()) << "the socket's typing was taken back";

    ASSERT_EQ(run.rig.history.items().size(), 1);
    // The failed entry keeps the socket's words, the target's application and the full recording
    // as WAV.
    const HistoryItem failed = run.rig.history.items().first();
    EXPECT_TRUE(failed.transcriptionFailed);
    EXPECT_EQ(failed.text, QStringLiteral("Hello"));
    EXPECT_EQ(failed.sourceAppBundleId, editor.identifier);
    EXPECT_EQ(run.rig.history.recording(failed.id), makeWAVData(run.recording));
    ASSERT_TRUE(failed.recordingFile);
    // The recording file's path, checked again after the successful retry, when the file must be
    // gone.
    const QString recordingPath = run.rig.history.recordingsFolderPath() + u'/' + *failed.recordingFile;
    EXPECT_TRUE(QFile::exists(recordingPath));
    EXPECT_EQ(run.viewModel->sessionController()->lastGeneratedText(), QStringLiteral("Hello"));
    ASSERT_TRUE(run.viewModel->sessionController()->canRetryTranscription());

    // Still down: the one entry stands for both failures.
    run.viewModel->retry();
    ASSERT_TRUE(waitUntil([&] { return run.rig.service->transcribed.size() == 2; }));
    ASSERT_TRUE(run.reaches(Kind::error)) << describe(run.viewModel->state()).toStdString();
    EXPECT_EQ(run.rig.history.items(), QList<HistoryItem> {failed});
    EXPECT_EQ(run.rig.uploads().size(), 2);

    // Back: no new recording, no socket, the same audio up again, once however often it is asked.
    run.answerUpload(transcriptAnswer());
    // The second retry while the first is under way starts nothing more. Three uploads in all
    // means this retry added exactly one.
    run.viewModel->retry();
    run.viewModel->retry();
    EXPECT_EQ(run.viewModel->state(), DictationState::processing());
    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
    EXPECT_FALSE(run.rig.recorder.isRecording());
    // Still the first dictation's socket only: a retry sends the kept recording and never opens a
    // new socket.
    EXPECT_EQ(run.rig.web.webSocketSessions().size(), 1);
    run.expectResult(heard, 3);
    ASSERT_EQ(run.rig.history.items().size(), 1);
    EXPECT_EQ(run.rig.history.items().first().text, heard);
    EXPECT_FALSE(run.rig.history.items().first().transcriptionFailed);
    // Once the entry succeeds, its kept recording file is deleted.
    EXPECT_FALSE(QFile::exists(recordingPath));
}

TEST(CombinedDictationTest, ARecordingRetriedFromHistoryGoesUpAgainAndIsTypedNowhere)
{
    // History's Retry: the kept recording goes up as it is, and its answer is typed into no
    // window, not even the one in front (the preferences, where Retry was clicked). The HUD
    // says it was transcribed and offers it to copy, and it takes the failed entry's place, for
    // the same application.
    BackendDictation run;
    // An application is in front only to show that a History retry does not type into it.
    run.rig.front = notepad;
    run.recording = constant(0.25f, 3200);
    HistoryItem details;
    details.sourceAppName = QStringLiteral("Kate");
    QUuid failed;
    // Stores a failed entry with the recording as WAV and returns its id, as a dictation that
    // failed would have left it.
    ASSERT_TRUE(run.rig.history.addFailedTranscription(details, *makeWAVData(run.recording), &failed));
    run.answerUpload(transcriptAnswer());
    ASSERT_TRUE(run.viewModel->retryRecording(run.recording, *run.rig.history.item(failed)));
    // The HUD ends in the transcribed state, offering the text to copy, rather than in inserted.
    ASSERT_TRUE(run.reaches(Kind::transcribed)) << describe(run.viewModel->state()).toStdString();
    EXPECT_EQ(run.viewModel->sessionController()->lastGeneratedText(), heard);
    // Exactly one upload carried the kept recording, and no document received text.
    run.expectResult(QString(), 1);
    EXPECT_TRUE(run.rig.typed.isEmpty());
    EXPECT_TRUE(run.rig.desktop.activated.isEmpty());
    EXPECT_TRUE(run.rig.web.webSocketSessions().isEmpty());
    EXPECT_FALSE(run.rig.recorder.isRecording());
    ASSERT_EQ(run.rig.history.items().size(), 1);
    EXPECT_EQ(run.rig.history.items().first().text, heard);
    EXPECT_EQ(run.rig.history.items().first().sourceAppName, QStringLiteral("Kate"));
    EXPECT_FALSE(run.rig.history.items().first().transcriptionFailed);
    // The entry now holds the text, and its kept recording is gone.
    EXPECT_FALSE(run.rig.history.recording(failed));
}

TEST(CombinedDictationTest, RetryAfterAHistoryRetryFailedTriesThatEntryAgainNeverTheMicrophone)
{
    // History's Retry of a kept recording: the service transcribes it, then its rewrite fails, and
    // the HUD offers Retry. That Retry is for the same History entry (its words through the
    // rewrite again), never a new dictation: the microphone stays off, nothing goes into a window,
    // and the answer takes the entry's place.
    BackendDictation run;
    setMode(run.rig, DictationRewriteMode::polish, DictationOutputMode::autoInsert, true);
    run.rig.front = notepad;
    run.recording = constant(0.25f, 3200);
    HistoryItem details;
    details.sourceAppName = QStringLiteral("Kate");
    details.rewriteMode = QStringLiteral("polish");
    QUuid failed;
    ASSERT_TRUE(run.rig.history.addFailedTranscription(details, *makeWAVData(run.recording), &failed));
    // The upload transcribes "Hello there" and then reports a rewrite failure.
    run.answerUpload({event("transcription_complete", {{"text", "Hello there"}}), errorEvent(QStringLiteral("LLM_FAILED"))});
    bool rewriteDown = true;
    const QString answer = QStringLiteral("Hello there, friend.");
    // The rewrite route fails with 500 while the flag is set. Afterwards it streams the answer in
    // two parts, "Hello " (the first six characters) and "there, friend.", the second marked done.
    run.rig.web.setHandler("POST", FakeRoutes::query, [&rewriteDown, answer](const RecordedRequest &) {
        if (rewriteDown)
            return FakeResponse::text(500, "rewrite down");
        return FakeResponse::eventStream(
            eventStreamBody({QJsonDocument(QJsonObject {{"done", false}, {"content", answer.left(6)}}).toJson(QJsonDocument::Compact),
                             QJsonDocument(QJsonObject {{"done", true}, {"content", answer.mid(6)}}).toJson(QJsonDocument::Compact)}));
    });

    ASSERT_TRUE(run.viewModel->retryRecording(run.recording, *run.rig.history.item(failed)));
    ASSERT_TRUE(run.reaches(Kind::error)) << describe(run.viewModel->state()).toStdString();
    EXPECT_EQ(run.viewModel->state(), DictationState::failed(DictationError::generationFailed()));
    ASSERT_EQ(run.rig.history.items().size(), 1);
    // After the failure, the entry holds the transcript that was heard.
    EXPECT_EQ(run.rig.history.items().first().text, QStringLiteral("Hello there"));
    const auto controller = run.viewModel->sessionController();

    rewriteDown = false;
    run.viewModel->retry();
    // Retry keeps the same controller; it does not start a new dictation.
    EXPECT_EQ(run.viewModel->sessionController(), controller) << "the same dictation, not a new one";
    EXPECT_TRUE(run.viewModel->isHistoryRetry());
    ASSERT_TRUE(run.reaches(Kind::transcribed)) << describe(run.viewModel->state()).toStdString();
    EXPECT_FALSE(run.rig.recorder.isRecording());
    EXPECT_EQ(run.rig.microphone.startCount, 0) << "the microphone was opened";
    // Two rewrite requests, the failed one and the retry's. The upload count below stays at one,
    // so the recording is not sent again.
    EXPECT_EQ(run.rig.web.requestsTo(FakeRoutes::query).size(), 2);
    run.expectResult(QString(), 1);
    EXPECT_TRUE(run.rig.typed.isEmpty());
    EXPECT_TRUE(run.rig.desktop.activated.isEmpty());
    EXPECT_EQ(run.viewModel->sessionController()->lastGeneratedText(), answer);
    ASSERT_EQ(run.rig.history.items().size(), 1);
    EXPECT_EQ(run.rig.history.items().first().text, answer);
    EXPECT_EQ(run.rig.history.items().first().sourceAppName, QStringLiteral("Kate"));
    EXPECT_FALSE(run.rig.history.items().first().transcriptionFailed);
}

TEST(CombinedDictationTest, RetryWithoutAKeptRecordingStartsANewDictationForTheSameTarget)
{
    // Nothing to transcribe again (the generation failed, or no road was tried): Retry listens
    // anew, still for the application the first dictation was for.
    BackendDictation run;
    run.rig.web.setWebSocketScript(socketScript(neverReady()));
    // AUDIO_TOO_LONG ends the upload with a generation failure and no kept recording to retry.
    run.answerUpload({errorEvent(QStringLiteral("AUDIO_TOO_LONG"))});
    run.start();
    run.speak();
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::error));
    EXPECT_EQ(run.viewModel->state(), DictationState::failed(DictationError::generationFailed()));
    EXPECT_FALSE(run.viewModel->sessionController()->canRetryTranscription());
    // Nothing is added to History, because there is nothing to transcribe again.
    EXPECT_TRUE(run.rig.history.items().isEmpty());
    const auto first = run.viewModel->sessionController();
    run.viewModel->retry();
    // Retry immediately begins a new press, with a new controller.
    EXPECT_EQ(run.viewModel->state(), DictationState::waitingForMicrophone());
    EXPECT_NE(run.viewModel->sessionController(), first);
    ASSERT_TRUE(run.viewModel->target());
    // The new dictation keeps the first one's target application.
    EXPECT_EQ(run.viewModel->target()->app, editor);
    ASSERT_TRUE(waitUntil([&] { return run.viewModel->state().is(Kind::listening); }));
    EXPECT_TRUE(run.rig.recorder.isRecording());
    // Cancels so the new dictation does not keep listening at the end of the test.
    run.viewModel->cancelDictation();
}

TEST(CombinedDictationTest, TheTakeBackDeletesExactlyWhatReachedTheTarget)
{
    struct Case
    {
        const char *name;
        bool burstUnderWay; // " wor" is being typed when the error comes; "ld" waits unsent
        bool targetComesToFront;
        QString afterTheFallBack;
        // Where the typed text stays, the answer waits in the preview: never typed behind it.
        Kind ends;
    };
    const QList<Case> cases = {
        {"a burst under way lands and is deleted", true, true, heard, Kind::inserted},
        {"the target does not come to the front", false, false, QStringLiteral("Hello"), Kind::previewing},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        // While set, the output buffers its text until the test begins and lands each burst. This
        // lets the test place the failure in the middle of typing.
        run.rig.holdBursts = true;
        run.rig.web.setWebSocketScript(socketScript(
            {true, {progressEvent(QStringLiteral("Hello"))}, {chunkEvent(QStringLiteral("Hello wor"))}, false, false}));
        run.answerUpload(transcriptAnswer());
        run.start();
        run.speak();
        // Waits until "Hello" is buffered and not yet typed.
        ASSERT_TRUE(
            waitUntil([&] { return run.rig.typed.size() == 1 && !run.rig.typed.first()->buffered().isEmpty(); }));
        std::shared_ptr<DocumentOutput> output = run.rig.typed.first();
        // Landing the first burst puts "Hello" into the target.
        output->beginBurst();
        output->landBurst();
        ASSERT_EQ(run.rig.document.text, QStringLiteral("Hello"));
        run.stop();
        // The stop brings the chunk "Hello wor", which buffers the new " wor".
        ASSERT_TRUE(waitUntil([&] { return output->buffered() == u" wor"; }));
        // In the first case " wor" is under way, and "ld" is appended to wait behind it, never
        // sent.
        if (testCase.burstUnderWay) {
            output->beginBurst();
            output->append(QStringLiteral("ld"));
        }
        // An inactive target cannot receive backspaces, so the typed text has to stay.
        run.rig.document.active = testCase.targetComesToFront;
        run.rig.holdBursts = false;
        run.socket()->sendEvent(errorEvent(QStringLiteral("SERVER_ERROR")));
        ASSERT_TRUE(waitUntil([&] { return output->cancelled; }));
        // The deletion waits for the burst under way. Only after " wor" lands does it remove all
        // of "Hello wor".
        if (testCase.burstUnderWay) {
            settle();
            EXPECT_EQ(run.rig.document.backspaces, 0) << "nothing is deleted before the burst is in";
            output->landBurst();
        }
        // The preview opens as the upload starts: its end is the whole answer in it.
        const auto ended = [&] {
            const DictationState &state = run.viewModel->state();
            return state.is(testCase.ends) && (testCase.ends != Kind::previewing || state.text == heard);
        };
        ASSERT_TRUE(waitUntil(ended, std::chrono::seconds(15))) << describe(run.viewModel->state()).toStdString();
        // Nine backspaces for "Hello wor" when the target is in front. When it is not, "Hello"
        // stays and the answer goes to the preview.
        EXPECT_EQ(run.rig.document.backspaces, testCase.targetComesToFront ? 9 : 0);
        run.expectResult(testCase.afterTheFallBack, 1);
    }
}

TEST(CombinedDictationTest, UploadErrorsChooseTheirFallBackByCode)
{
    // The three ways an upload error can end, decided from the code, the transcript and the kept
    // recording.
    enum class Outcome { rewriteTheTranscript, transcribeAgain, generationFailed };
    struct Code
    {
        const char *raw;
        bool rewriteFails;
    };
    const QList<Code> codes = {
        {"LLM_FAILED", true},
        {"LLM_TIMEOUT", true},
        {"TRANSCRIPTION_FAILED", false},
        {"TRANSCRIPTION_TIMEOUT", false},
        {"SERVER_ERROR", false},
        {"UNKNOWN", false},
        {"SOMETHING_NEW", false},
        {"AUDIO_FORMAT_INVALID", false},
        {"AUDIO_TOO_LONG", false},
    };
    for (const Code &code : codes) {
        for (const bool withTranscript : {true, false}) {
            for (const bool withRecording : {true, false}) {
                const QString raw = QString::fromLatin1(code.raw);
                SCOPED_TRACE(raw.toStdString() + (withTranscript ? " with transcript" : " without transcript")
                             + (withRecording ? ", recording kept" : ", recording gone"));
                const bool audioCode = raw.startsWith(u"AUDIO");
                // A rewrite failure with a transcript inserts that transcript, for example
                // LLM_FAILED giving "Hello there". Otherwise a non-audio code with the recording
                // kept transcribes again, for example SERVER_ERROR giving "Heard again". Every
                // other combination, such as AUDIO_TOO_LONG or LLM_TIMEOUT without a transcript,
                // is a generation failure.
                const Outcome outcome = code.rewriteFails
                    ? (withTranscript ? Outcome::rewriteTheTranscript : Outcome::generationFailed)
                    : (!audioCode && withRecording ? Outcome::transcribeAgain : Outcome::generationFailed);
                BackendDictation run;
                run.rig.service->transcribeText = QStringLiteral("Heard again");
                run.rig.web.setWebSocketScript(socketScript(neverReady()));
                // Every answer starts with a partial, so "Hello" is typed before the error in each
                // case.
                QList<QJsonObject> answer = {progressEvent(QStringLiteral("Hello"))};
                if (withTranscript)
                    answer.append(event("transcription_complete", {{"text", "Hello there"}}));
                answer.append(errorEvent(raw));
                // The upload's answer is held until this flag is true. With the recording kept it
                // is true from the start. Otherwise it stays false until the test has dropped the
                // session's samples.
                bool recordingDropped = withRecording;
                const QByteArray body = uploadAnswer(answer);
                run.rig.web.setHandler(
                    "POST", FakeRoutes::dictationProcess, [&recordingDropped, body](const RecordedRequest &) {
                        FakeResponse response = FakeResponse::eventStream(body);
                        response.chunks.first().sendWhen = [&recordingDropped] { return recordingDropped; };
                        return response;
                    });
                run.start();
                run.speak();
                run.stop();
                ASSERT_TRUE(waitUntil([&] { return run.rig.uploads().size() == 1; }));
                if (!withRecording) {
                    // Dropping the samples before the error arrives leaves the transcribe-again
                    // path nothing to send.
                    run.controller()->session().lastRecordedSamples.reset();
                    recordingDropped = true;
                }
                switch (outcome) {
                case Outcome::rewriteTheTranscript:
                    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
                    run.expectResult(QStringLiteral("Hello there"), 1);
                    // The transcript path makes no separate transcription.
                    EXPECT_TRUE(run.rig.service->transcribed.isEmpty());
                    break;
                case Outcome::transcribeAgain:
                    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
                    run.expectResult(QStringLiteral("Heard again"), 1);
                    ASSERT_EQ(run.rig.service->transcribed.size(), 1);
                    EXPECT_EQ(run.rig.service->transcribed.first(), run.recording);
                    break;
                case Outcome::generationFailed:
                    ASSERT_TRUE(run.reaches(Kind::error));
                    EXPECT_EQ(run.viewModel->state(), DictationState::failed(DictationError::generationFailed()));
                    run.expectResult(QStringLiteral("Hello"), 1);
                    // With nothing to replace it, "Hello" stays in the target.
                    EXPECT_EQ(run.rig.document.backspaces, 0) << "the typed text stays when nothing follows";
                    break;
                }
            }
        }
    }
}

TEST(CombinedDictationTest, AFailedUploadReplyFallsBackToTheSeparateFlow)
{
    struct Case
    {
        const char *name;
        std::function<FakeResponse()> reply;
    };
    // Two partials, "Hello" and "Hello world", with no end event.
    const QByteArray twoChunks = uploadAnswer({progressEvent(QStringLiteral("Hello")), progressEvent(heard)});
    const QList<Case> cases = {
        {"HTTP 429", [] { return FakeResponse::text(429, "slow down"); }},
        {"dropped mid reply",
         [twoChunks] {
             FakeResponse response = FakeResponse::eventStream(twoChunks);
             // Chunked framing lets the body break off after the partials, as a connection lost
             // mid-reply.
             response.framing = BodyFraming::chunked;
             return response.thenDrop();
         }},
        {"no end event", [twoChunks] { return FakeResponse::eventStream(twoChunks); }},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        run.rig.service->transcribeText = QStringLiteral("Heard again");
        run.rig.web.setWebSocketScript(socketScript(neverReady()));
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess,
                               [&testCase](const RecordedRequest &) { return testCase.reply(); });
        run.start();
        run.speak();
        run.stop();
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        run.expectResult(QStringLiteral("Heard again"), 1);
        // Everything the upload handed to the output is taken back before the separate flow's text
        // is typed, and nothing of it remains inserted.
        EXPECT_EQ(run.rig.document.backspaces, run.rig.typed.first()->handedText().size());
        EXPECT_TRUE(run.rig.typed.first()->totalInsertedText().isEmpty());
    }
}

// Where the output can't take its text back (the user moved on in the field), the text stays, and
// the fall-back's text waits in the HUD rather than being typed behind it. Insert then types only
// what follows the words already there, when the answer begins with them; History has it whole.
TEST(CombinedDictationTest, TextThatCantBeTakenBackStaysAndTheFallBacksTextWaitsForTheUser)
{
    // One answer unlike the typed words, and one that goes on from "Hello world".
    for (const QString &answer : {QStringLiteral("Heard again"), heard + QStringLiteral(", again.")}) {
        SCOPED_TRACE(answer.toStdString());
        BackendDictation run;
        run.rig.service->transcribeText = answer;
        run.rig.web.setWebSocketScript(socketScript(neverReady()));
        // The upload types the two partials and then breaks off, so the fall-back is needed.
        const QByteArray twoChunks = uploadAnswer({progressEvent(QStringLiteral("Hello")), progressEvent(heard)});
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess, [twoChunks](const RecordedRequest &) {
            FakeResponse response = FakeResponse::eventStream(twoChunks);
            response.framing = BodyFraming::chunked;
            return response.thenDrop();
        });
        run.start();
        run.speak();
        // Backspaces won't reach it.
        run.rig.document.active = false;
        run.stop();
        // The preview may open empty and fill as the answer streams in.
        ASSERT_TRUE(waitUntil([&] { return run.viewModel->state() == DictationState::previewing(answer); },
                              std::chrono::seconds(15)))
            << describe(run.viewModel->state()).toStdString();
        EXPECT_EQ(run.rig.document.backspaces, 0);
        // One output only: the separate transcription is not typed behind the words that stayed.
        EXPECT_EQ(run.rig.typed.size(), 1) << "nothing typed behind what stayed";
        const QString kept = run.rig.document.text;
        ASSERT_FALSE(kept.isEmpty());
        // The words kept in the field are exactly what the broken output inserted. The HUD records
        // them to compare with the answer.
        EXPECT_EQ(kept, run.rig.typed.first()->totalInsertedText());
        EXPECT_EQ(run.viewModel->textKeptInField(), kept);
        // One toast tells the user that the typed text stayed and that the answer is in the
        // preview.
        ASSERT_EQ(run.toasts.shown.size(), 1);
        EXPECT_EQ(run.toasts.shown.first().message, QStringLiteral("Typed text kept — see the preview"));

        run.rig.document.active = true;
        // Insert from the preview, with the target active again.
        run.viewModel->insertText(answer);
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        // The kept words once, when the answer goes on from them.
        EXPECT_EQ(run.rig.document.text, answer.startsWith(kept) ? answer : kept + answer);
        ASSERT_FALSE(run.rig.history.items().isEmpty());
        // History holds the whole answer, not only the part that was typed.
        EXPECT_EQ(run.rig.history.items().first().text, answer);
        run.viewModel->reset();
        // The reset clears the kept text and the preview hold, so the next dictation types
        // normally.
        EXPECT_FALSE(run.viewModel->holdsResultForPreview()) << "the next dictation types again";
        EXPECT_TRUE(run.viewModel->textKeptInField().isEmpty());
    }
}

// The socket typed while the user spoke and then went silent; what it typed could not be taken
// back, so the upload's answer waits in the preview. The preview's Cancel places the words
// nowhere, yet they are not lost: History keeps them with the recording, to retry, as for a cancel
// while processing. Where the words that stayed in the field are the whole answer, it went in:
// History holds it, with nothing to retry.
TEST(CombinedDictationTest, CancelOnTheFallBacksPreviewKeepsTheWordsAndTheRecordingInHistory)
{
    for (const QString &typed : {QStringLiteral("Hello"), heard}) {
        SCOPED_TRACE(typed.toStdString());
        // In the second run the words already in the field are the whole answer, "Hello world".
        const bool wholeInField = typed == heard;
        BackendDictation run;
        // A ready socket that types `typed` while the user speaks and then stays silent after the
        // end of audio.
        run.rig.web.setWebSocketScript(socketScript({true, {progressEvent(typed)}, {}, false, false}));
        run.answerUpload(transcriptAnswer());
        run.start();
        ASSERT_TRUE(waitUntil([&] { return run.controller()->session().isWebSocketStreaming; }));
        // With a 600 ms bound, the silence after the end of audio gives way to the upload quickly.
        run.controller()->session().wsTransport->setAnswerTimeout(std::chrono::milliseconds(600));
        run.speak();
        ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == typed; }));
        // Backspaces won't reach it.
        run.rig.document.active = false;
        run.stop();
        ASSERT_TRUE(waitUntil([&] { return run.viewModel->state() == DictationState::previewing(heard); },
                              std::chrono::seconds(30)))
            << describe(run.viewModel->state()).toStdString();
        ASSERT_TRUE(run.viewModel->holdsResultForPreview());
        // Nothing reaches History while the answer only waits in the preview.
        EXPECT_TRUE(run.rig.history.items().isEmpty()) << "nothing placed yet";

        // The preview's Cancel returns the HUD to idle and records the dictation in History.
        run.viewModel->dismissPreview();
        EXPECT_EQ(run.viewModel->state(), DictationState::idle());
        ASSERT_EQ(run.rig.history.items().size(), 1);
        const HistoryItem kept = run.rig.history.items().first();
        EXPECT_EQ(kept.text, heard);
        EXPECT_EQ(kept.sourceAppBundleId, editor.identifier);
        EXPECT_EQ(run.rig.document.text, typed) << "what stayed in the field stays";
        ASSERT_FALSE(run.toasts.shown.isEmpty());
        // When the field already holds the whole answer, the entry has nothing to retry, no kept
        // recording, and the toast still refers to the kept text. Otherwise it is a cancelled,
        // retryable entry that keeps the recording.
        if (wholeInField) {
            EXPECT_FALSE(kept.transcriptionFailed) << "nothing to retry";
            EXPECT_FALSE(run.rig.history.recording(kept.id));
            EXPECT_EQ(run.toasts.shown.last().message, QStringLiteral("Typed text kept — see the preview"));
        } else {
            EXPECT_TRUE(kept.transcriptionFailed) << "offered for Retry";
            EXPECT_TRUE(kept.cancelled) << "listed as cancelled, not as failed";
            EXPECT_EQ(run.rig.history.recording(kept.id), makeWAVData(run.recording));
            EXPECT_EQ(run.toasts.shown.last().message,
                      QStringLiteral("Cancelled — your recording is kept in History to retry"));
        }
    }
}

// What Insert still types after words a broken stream left in the field.
TEST(CombinedDictationTest, TheRestAfterTheKeptWords)
{
    struct Case
    {
        QString kept;
        QString answer;
        std::optional<QString> rest;
    };
    // The cases cover a prefix match; a leading space on either side; an answer equal to the kept
    // words, which leaves an empty rest; a different wording; a difference only in capital
    // letters; and nothing kept. The last three give nullopt, meaning the answer is typed whole.
    const QList<Case> cases = {
        {QStringLiteral("Please send"), QStringLiteral("Please send the report."), QStringLiteral(" the report.")},
        // A leading space the stream typed, or the answer's own.
        {QStringLiteral(" Please send"), QStringLiteral("Please send it."), QStringLiteral(" it.")},
        {QStringLiteral("Please send"), QStringLiteral(" Please send it."), QStringLiteral(" it.")},
        {QStringLiteral("Please send"), QStringLiteral("Please send"), QString()},
        // Another wording: typed whole, as the notice above the preview says.
        {QStringLiteral("Please send"), QStringLiteral("Kindly send the report."), std::nullopt},
        {QStringLiteral("please send"), QStringLiteral("Please send the report."), std::nullopt},
        {QString(), QStringLiteral("Please send the report."), std::nullopt},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE((testCase.kept + QStringLiteral(" | ") + testCase.answer).toStdString());
        BackendDictation run;
        // Sets the kept words directly, without a dictation, so the rest is computed from the kept
        // words and the answer alone.
        run.viewModel->holdResultForPreview(testCase.kept);
        EXPECT_EQ(run.viewModel->restAfterTextKeptInField(testCase.answer), testCase.rest);
    }
}

TEST(CombinedDictationTest, TheSeparateFlowTranscribesTheRecordingAtTheServicesRoute)
{
    BackendDictation run;
    run.rig.setRewriteMode(DictationRewriteMode::transcriptionOnly);
    // This service uses the rig's authentication and is routed through the web service.
    auto whisper = std::make_shared<OpenAIWhisperService>(OpenAIWhisperMode::backendRouted, run.rig.auth);
    // Resolving to this service makes it the separate flow that the failed upload falls back to.
    run.rig.resolution = ServiceResolution {TranscriptionServiceHandle(whisper), false, std::nullopt, std::nullopt};
    run.rig.web.setWebSocketScript(socketScript(neverReady()));
    // The failed upload sends the dictation to the separate flow.
    run.rig.web.setHandler("POST", FakeRoutes::dictationProcess,
                           [](const RecordedRequest &) { return FakeResponse::text(500, "down"); });
    run.rig.web.setHandler("POST", FakeRoutes::transcriptionWhisper, [](const RecordedRequest &) {
        return FakeResponse::json(200, QJsonObject {{"text", "Transcribed at the service"}});
    });
    run.start();
    run.speak();
    run.stop();
    ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
    run.expectResult(QStringLiteral("Transcribed at the service"), 1);
    const QList<RecordedRequest> transcriptions = run.rig.web.requestsTo(FakeRoutes::transcriptionWhisper);
    ASSERT_EQ(transcriptions.size(), 1);
    // The transcription request carried the same recording as WAV in its "audio" part.
    EXPECT_EQ(formParts(transcriptions.first()).value("audio"), makeWAVData(run.recording).value());
}

TEST(CombinedDictationTest, AFallBackLeavesTheStreamedPreviewForTheTranscript)
{
    // The upload previews its chunks, then fails: the transcript of the fall-back is previewed
    // in its place, not dropped by a HUD still previewing.
    BackendDictation run;
    setMode(run.rig, DictationRewriteMode::transcriptionOnly, DictationOutputMode::previewBeforeInsert, true);
    run.rig.service->transcribeText = QStringLiteral("Heard again");
    run.rig.web.setWebSocketScript(socketScript(neverReady()));
    // The upload previews one chunk, "Hel", and then fails with a code that transcribes again.
    run.answerUpload({chunkEvent(QStringLiteral("Hel")), errorEvent(QStringLiteral("SERVER_ERROR"))});
    run.start();
    run.speak();
    // The HUD is expanded before the stop, so the test can check that the fall-back's preview
    // collapses it.
    run.viewModel->toggleExpanded();
    run.stop();
    ASSERT_TRUE(waitUntil([&] {
        return run.viewModel->state() == DictationState::previewing(QStringLiteral("Heard again"));
    })) << describe(run.viewModel->state()).toStdString();
    // The streamed preview is over and the HUD is no longer expanded. The fall-back's text
    // replaces the chunk that was previewed.
    EXPECT_FALSE(run.viewModel->isStreamingPreview());
    EXPECT_FALSE(run.viewModel->isExpanded());
    // One upload, and nothing typed, because the output is a preview.
    run.expectResult(QString(), 1);
}

TEST(CombinedDictationTest, ACancelAtAnyStageStopsTheTypingAndKeepsARecordingThatEnded)
{
    // A cancel while the user speaks throws the words away. Once the recording has ended, its road
    // still at work, a cancel stops the road but keeps what was said: History holds the recording
    // with Retry, as after a road that failed, and the user is told so.
    enum class Stage { whileSpeaking, midStream, duringTheTakeBack, midUpload };
    const QList<std::pair<const char *, Stage>> stages = {{"while speaking", Stage::whileSpeaking},
                                                          {"mid stream", Stage::midStream},
                                                          {"during the take-back", Stage::duringTheTakeBack},
                                                          {"mid upload", Stage::midUpload}};
    for (const auto &[name, stage] : stages) {
        SCOPED_TRACE(name);
        BackendDictation run;
        SocketPlan plan;
        // Only the mid-upload stage has a socket that is never ready. The others type "Hello" over
        // the socket while the user speaks.
        plan.readyOnStart = stage != Stage::midUpload;
        plan.whileSpeaking = {progressEvent(QStringLiteral("Hello"))};
        run.rig.web.setWebSocketScript(socketScript(plan));
        // The upload answers one piece, then the rest only once the test has cancelled.
        bool cancelled = false;
        // The upload answers "Hello" first. The rest, "Hello world" as a partial and a chunk
        // followed by the end, is held until the test sets `cancelled`.
        const QList<QByteArray> pieces = {uploadAnswer({progressEvent(QStringLiteral("Hello"))}),
                                          uploadAnswer({progressEvent(heard), chunkEvent(heard), event("stream_end")})};
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess, [&cancelled, pieces](const RecordedRequest &) {
            FakeResponse response = FakeResponse::eventStream(pieces.join());
            // The chunks are set explicitly so that only the second one waits on the flag.
            response.chunks = {FakeChunk {pieces.first(), {}, {}}, FakeChunk {pieces.last(), {}, {}}};
            response.chunks.last().sendWhen = [&cancelled] { return cancelled; };
            return response;
        });
        ManualSleeper takeBackPause;
        if (stage == Stage::duringTheTakeBack) {
            // Only in the take-back stage is the 100 ms pause held, so the cancel can arrive while
            // the deletion's pause is running.
            run.rig.sessionSleep = [&](std::chrono::milliseconds delay) -> QCoro::Task<> {
                if (delay == std::chrono::milliseconds(100))
                    return takeBackPause.sleeper()(delay);
                return QCoro::sleepFor(std::chrono::milliseconds(0));
            };
        }
        run.start();
        run.speak();
        if (stage != Stage::midUpload) {
            ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello"; }));
        }
        // A cancel while speaking, followed by more events from the socket. None of them may be
        // typed.
        if (stage == Stage::whileSpeaking) {
            run.viewModel->cancelDictation();
            run.socket()->sendEvent(progressEvent(heard));
            run.socket()->sendEvent(errorEvent(QStringLiteral("SERVER_ERROR")));
        } else if (stage == Stage::midStream) {
            run.stop();
            ASSERT_TRUE(waitUntil([&] { return run.socket()->receivedTexts().size() == 2; }));
            run.socket()->sendEvent(chunkEvent(QStringLiteral("Hello wor")));
            ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello wor"; }));
            run.viewModel->cancelDictation();
            run.socket()->sendEvent(chunkEvent(heard));
            run.socket()->sendEvent(event("stream_end"));
        } else if (stage == Stage::duringTheTakeBack) {
            run.stop();
            ASSERT_TRUE(waitUntil([&] { return run.socket()->receivedTexts().size() == 2; }));
            run.socket()->sendEvent(errorEvent(QStringLiteral("SERVER_ERROR")));
            ASSERT_TRUE(waitUntil([&] { return takeBackPause.waitingCount() == 1; }));
            run.viewModel->cancelDictation();
            takeBackPause.end(0);
        } else {
            run.stop();
            ASSERT_TRUE(waitUntil([&] { return run.rig.document.text == u"Hello"; }));
            run.viewModel->cancelDictation();
        }
        // Whatever the target holds at the cancel must not change afterwards.
        const QString atTheCancel = run.rig.document.text;
        // Releases the upload's held piece and closes the socket, so every late event has arrived
        // before the checks.
        cancelled = true;
        // Whatever was still to come has come and gone.
        if (run.socket())
            run.socket()->close();
        ASSERT_TRUE(waitUntil([&] { return !run.rig.recorder.isRecording(); }));
        settle(50);
        EXPECT_EQ(run.rig.document.text, atTheCancel) << "no typing after the cancel";
        EXPECT_EQ(run.viewModel->state(), DictationState::cancelled());
        // At most one upload: only the mid-upload stage has one, and no stage uploads after the
        // cancel.
        EXPECT_LE(run.rig.uploads().size(), 1);
        // A cancel while speaking keeps nothing and shows no toast.
        if (stage == Stage::whileSpeaking) {
            EXPECT_TRUE(run.rig.history.items().isEmpty());
            EXPECT_TRUE(run.toasts.shown.isEmpty());
            continue;
        }
        ASSERT_EQ(run.rig.history.items().size(), 1);
        const HistoryItem kept = run.rig.history.items().first();
        EXPECT_TRUE(kept.transcriptionFailed);
        EXPECT_TRUE(kept.cancelled);
        // The kept entry holds what the service had heard, "Hello", along with the full recording
        // and the target's application.
        EXPECT_EQ(kept.text, QStringLiteral("Hello")) << "what the service heard";
        EXPECT_EQ(kept.sourceAppBundleId, editor.identifier);
        EXPECT_EQ(run.rig.history.recording(kept.id), makeWAVData(run.recording));
        ASSERT_EQ(run.toasts.shown.size(), 1);
        EXPECT_EQ(run.toasts.shown.first().message, QStringLiteral("Cancelled — your recording is kept in History to retry"));
    }
}

// A cancel while the socket's last words are typed: a burst under way still lands, and a piece
// waiting behind it never goes in. Retry is offered only where some of the text stayed out; where
// all of it went in, the dictation did not fail and History holds its text.
TEST(CombinedDictationTest, ACancelAsTheLastWordsAreTypedOffersRetryOnlyForWordsThatStayedOut)
{
    struct Case
    {
        const char *name;
        QString inTheBurst; // the answer so far when the last burst begins
        bool allWentIn;
    };
    const QList<Case> cases = {
        {"all of it in the burst under way", heard, true},
        {"a piece waits behind the burst", QStringLiteral("Hello wor"), false},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BackendDictation run;
        run.rig.holdBursts = true;
        // A ready socket that types "Hello" while speaking and sends nothing after the end of
        // audio unless the test does.
        run.rig.web.setWebSocketScript(
            socketScript({true, {progressEvent(QStringLiteral("Hello"))}, {}, false, false}));
        run.start();
        run.speak();
        ASSERT_TRUE(
            waitUntil([&] { return run.rig.typed.size() == 1 && !run.rig.typed.first()->buffered().isEmpty(); }));
        const std::shared_ptr<DocumentOutput> output = run.rig.typed.first();
        output->beginBurst();
        output->landBurst();
        run.stop();
        ASSERT_TRUE(waitUntil([&] { return run.socket()->receivedTexts().size() == 2; }));
        // The chunk is the whole answer so far. For "Hello wor", " wor" is buffered after the
        // typed "Hello".
        run.socket()->sendEvent(chunkEvent(testCase.inTheBurst));
        ASSERT_TRUE(waitUntil([&] { return output->buffered() == testCase.inTheBurst.mid(5); }));
        // The burst under way carries what was buffered: " world" in the first case, " wor" in the
        // second.
        output->beginBurst();
        if (testCase.inTheBurst != heard) {
            // The missing "ld" (what follows the nine characters of "Hello wor") is buffered
            // behind the burst under way.
            run.socket()->sendEvent(chunkEvent(heard.mid(testCase.inTheBurst.size())));
            ASSERT_TRUE(waitUntil([&] { return output->buffered() == heard.mid(testCase.inTheBurst.size()); }));
        }
        run.socket()->sendEvent(event("stream_end"));
        // The stream's end has been handed to the output when the cancel comes.
        ASSERT_TRUE(waitUntil([&] { return output->events.contains(QStringLiteral("finish")); }));
        run.viewModel->cancelDictation();
        // The burst under way lands after the cancel. The piece waiting behind it is never sent.
        output->landBurst();
        settle();

        EXPECT_EQ(run.viewModel->state(), DictationState::cancelled());
        EXPECT_EQ(run.rig.document.text, testCase.allWentIn ? heard : testCase.inTheBurst);
        EXPECT_TRUE(run.rig.uploads().isEmpty());
        ASSERT_EQ(run.rig.history.items().size(), 1);
        const HistoryItem entry = run.rig.history.items().first();
        // Only text left out makes the entry retryable, with the recording kept. When all of it
        // went in, the entry holds the text and keeps no recording.
        EXPECT_EQ(entry.transcriptionFailed, !testCase.allWentIn);
        EXPECT_EQ(entry.text, testCase.allWentIn ? heard : QStringLiteral("Hello")) << "the text, or what was heard";
        EXPECT_EQ(entry.sourceAppBundleId, editor.identifier);
        EXPECT_EQ(entry.rewriteMode, QStringLiteral("transcription_only"));
        if (testCase.allWentIn) {
            EXPECT_FALSE(run.rig.history.recording(entry.id)) << "no recording left behind";
        } else {
            EXPECT_EQ(run.rig.history.recording(entry.id), makeWAVData(run.recording));
        }
    }
}

TEST(CombinedDictationTest, TheUnusedSocketFailingDuringTheUploadChangesNothing)
{
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "dropped" : "an error event");
        BackendDictation run;
        run.rig.web.setWebSocketScript(socketScript(neverReady()));
        // The last chunk of the upload's answer is held until the unused socket has failed.
        bool socketFailed = false;
        const QByteArray answer = uploadAnswer(transcriptAnswer());
        run.rig.web.setHandler("POST", FakeRoutes::dictationProcess, [&socketFailed, answer](const RecordedRequest &) {
            FakeResponse response = FakeResponse::eventStream(answer, {40}, std::chrono::milliseconds(0));
            response.chunks.last().sendWhen = [&socketFailed] { return socketFailed; };
            return response;
        });
        run.start();
        ASSERT_TRUE(run.socketReceived(1));
        run.speak();
        run.stop();
        ASSERT_TRUE(waitUntil([&] { return run.rig.uploads().size() == 1; }));
        // The unused socket fails in one of two ways while the upload is running.
        if (drop)
            run.socket()->drop();
        else
            run.socket()->sendEvent(errorEvent(QStringLiteral("SERVER_ERROR")));
        // settle lets the client handle the failure before the upload's answer is released.
        settle();
        socketFailed = true;
        ASSERT_TRUE(run.reaches(Kind::inserted)) << describe(run.viewModel->state()).toStdString();
        run.expectResult(heard, 1);
        // The socket typed nothing, so nothing is deleted, and the upload's output is the only
        // one.
        EXPECT_EQ(run.rig.document.backspaces, 0);
        EXPECT_EQ(run.rig.typed.size(), 1);
    }
}
