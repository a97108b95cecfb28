// The combined dictation upload against the fake web service: the multipart form on the
// wire, the event stream cut at every byte, every way it ends, cancellation and time-outs.
#include "service/CombinedDictationUpload.h"
#include "service/NetworkSession.h"
#include "service/QuillbendAPIClient.h"
#include "service/WavEncoder.h"

#include "StreamTestSupport.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeChunk;
using test::FakeResponse;
using test::RecordedRequest;
using test::runTask;

// Every callback as one line of text, in the order they came.
struct CallbackLog
{
    QStringList entries;
    // Each callback appends exactly one formatted line here, in arrival order; the tests compare
    // these lines with their expected lists.
    bool offThread = false;
    // Runs after the entry is appended, so a hook that counts or cancels on the second call has
    // already seen the second entry logged.
    std::function<void()> afterEach; // runs inside every callback

    // The returned callbacks capture `this`, so the log must stay alive and in place for as long
    // as the upload can still call them. run() keeps it local until the task has finished.
    CombinedDictationCallbacks callbacks()
    {
        // Taken when callbacks() is called, so offThread compares each callback's thread with the
        // thread that built them, which is the test thread in run().
        QThread *const thread = QThread::currentThread();
        const auto add = [this, thread](QString entry) {
            // The OR keeps the flag set once any single callback arrives on another thread, even
            // if later ones come back.
            offThread |= QThread::currentThread() != thread;
            entries.append(std::move(entry));
            if (afterEach)
                afterEach();
        };
        // The lambdas are matched to the struct's members by position: progress, final transcript,
        // chunk, completion, then error. Reordering them would log events under the wrong prefix.
        return {
            [add](QString partial, std::optional<double> progress) {
                add(QStringLiteral("progress:%1@%2")
                        .arg(partial, progress ? QString::number(*progress) : QStringLiteral("-")));
            },
            [add](QString text) { add(QStringLiteral("final:") + text); },
            [add](QString content) { add(QStringLiteral("chunk:") + content); },
            [add] { add(QStringLiteral("complete")); },
            [add](CombinedDictationError error) {
                // The raw code, message and recoverable flag are joined with '|', as in
                // "error:LLM_TIMEOUT|slow|false". A message may itself contain '|', which is why
                // expectEntries matches whole patterns rather than splitting.
                add(QStringLiteral("error:%1|%2|%3")
                        .arg(toRaw(error.code()), error.message(), error.isRecoverable() ? "true" : "false"));
            },
        };
    }

    // Counts both kinds of ending, "complete" and any "error:" line, so a test can demand exactly
    // one ending per run.
    qsizetype terminalCount() const
    {
        qsizetype count = 0;
        for (const QString &entry : entries)
            count += entry == QLatin1String("complete") || entry.startsWith(QLatin1String("error:"));
        return count;
    }
};

// "*" in an expected entry stands for the network layer's description of a failure: any
// text that is not empty and is none of the upload's own messages.
void expectEntries(const QStringList &actual, const QStringList &expected)
{
    // Fixed messages the upload produces itself. A "*" that captures one of them means the upload
    // reported its own failure instead of passing on the network layer's text.
    static const QStringList ownMessages {QStringLiteral("Stream ended unexpectedly"), QStringLiteral("Invalid URL"),
                                          QStringLiteral("Invalid response"), QStringLiteral("Unknown error")};
    // Sizes are asserted first so the index loop below stays in range; on a mismatch the whole
    // actual log is printed.
    ASSERT_EQ(actual.size(), expected.size()) << actual.join(QLatin1Char('\n')).toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The expected entry is escaped so '|' and other characters match literally, then the
        // escaped "\*" becomes a capture group. For example, "error:SERVER_ERROR|*|true" accepts
        // "error:SERVER_ERROR|" followed by any non-empty text and then "|true". Anchoring makes
        // the whole entry match.
        const QString pattern = QRegularExpression::anchoredPattern(
            QRegularExpression::escape(expected.at(i)).replace(QLatin1String("\\*"), QLatin1String("(.+)")));
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(actual.at(i));
        EXPECT_TRUE(match.hasMatch()) << actual.at(i).toStdString() << " vs " << expected.at(i).toStdString();
        // Exactly one capture group exists only when the expected entry had a single "*"; entries
        // without one skip this check.
        if (match.lastCapturedIndex() == 1) {
            EXPECT_FALSE(ownMessages.contains(match.captured(1))) << actual.at(i).toStdString();
        }
    }
}

// Five samples are encoded once and shared by every form and every expected multipart body.
const QByteArray wav = *makeWAVData(QList<float> {0.0f, 0.5f, -1.0f, 0.25f, 1.0f});

// Only the audio and persona id are set. The other fields keep their defaults, which the wire test
// shows leave no part in the body.
DictationUploadForm minimalForm()
{
    DictationUploadForm form;
    form.audio = wav;
    form.personaId = QStringLiteral("p1");
    return form;
}

class CombinedDictationUploadTest : public ::testing::Test
{
protected:
    // Stores the API key in the fake secret store under the keychain service and account, then
    // loads it. Every request should therefore carry "Bearer qb_upload0001".
    void SetUp() override
    {
        ASSERT_TRUE(m_service.isListening());
        m_store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_upload0001"));
        runTask(m_auth.loadAPIKeyFromKeychain());
    }

    // Registers the response the fake service gives to the next POST on the dictation route; each
    // test calls this before each run.
    void answer(FakeResponse response)
    {
        test::answerPromptly(m_service, "POST", test::FakeRoutes::dictationProcess, response);
    }

    // Builds the callbacks on the test thread, waits up to 10 s for the upload task, and returns
    // the filled log. A fresh client is made from m_auth on each call.
    CallbackLog run(DictationUploadForm form = minimalForm(), StreamCancellation cancellation = {},
                    std::function<void()> afterEach = {})
    {
        CallbackLog log;
        log.afterEach = std::move(afterEach);
        runTask(QuillbendAPIClient(m_auth).processDictation(std::move(form), log.callbacks(), cancellation), 10s);
        return log;
    }

    test::FakeWebService m_service;
    // Members are built in declaration order, so m_service already exists when its base address is
    // written into BACKEND_HOST. Likewise m_store exists before m_auth takes it.
    test::ScopedEnvironment m_backend {"BACKEND_HOST", m_service.baseAddress().toUtf8()};
    test::FakeSecretStore m_store;
    AuthenticationManager m_auth {m_store};
};

// "{B}" is a placeholder that each case replaces with the boundary read back from the request's
// Content-Type. part("document", "doc") yields the document part with value "doc".
QByteArray part(const QByteArray &name, const QByteArray &value)
{
    return "--{B}\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST_F(CombinedDictationUploadTest, MultipartFormOnTheWire)
{
    // The X-Client header embeds the application version ("macos/2.3 ..."), so the version is
    // pinned here and restored at the end.
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3"));
    // A single latency event is enough for the upload to report "complete".
    answer(FakeResponse::eventStream(test::eventStreamBody({R"({"latency_ms":1})"})));

    const QByteArray audioPart = "--{B}\r\nContent-Disposition: form-data; name=\"audio\"; "
                                 "filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
        + wav + "\r\n";
    const QByteArray closing = "--{B}--\r\n";

    // String fields set to empty values still go out as empty parts. The expected body shows that
    // an empty trigger list and an empty hint prompt produce no part at all.
    DictationUploadForm emptyValues = minimalForm();
    emptyValues.personaId.clear();
    emptyValues.knowledgeCardId = QString();
    emptyValues.context = QString();
    emptyValues.document = QString();
    emptyValues.selection = QString();
    emptyValues.snippetTriggers = QList<QMap<QString, QString>>();
    emptyValues.hintPrompt = QString();

    // Covers every field. The accented persona id goes out as UTF-8 bytes, the desktop context as
    // JSON holding only its non-empty members ("app", "url"), and the context's CRLF and quotes
    // unescaped. The rewrite mode is sent as "clarify" and the triggers as a JSON array.
    DictationUploadForm everything = minimalForm();
    everything.personaId = QStringLiteral("p\u00e9");
    everything.knowledgeCardId = QStringLiteral("card-1");
    everything.desktopContext
        = DesktopContext {QStringLiteral("Mail"), {}, QStringLiteral("https://x.test/a?b=1&c=2"), {}, {}, {}, {}};
    everything.context = QStringLiteral("line 1\r\nline \"2\"");
    everything.document = QStringLiteral("doc");
    everything.selection = QStringLiteral("sel");
    everything.rewriteMode = DictationRewriteMode::clarify;
    everything.snippetTriggers = QList<QMap<QString, QString>> {
        {{QStringLiteral("trigger"), QStringLiteral("brb")}}, {{QStringLiteral("trigger"), QStringLiteral("my sig")}}};
    everything.hintPrompt = QStringLiteral("Quillbend, Parlex");

    // A present but empty DesktopContext still sends "{}", unlike an unset one. transcriptionOnly
    // is written as "transcription_only".
    DictationUploadForm emptyContext = minimalForm();
    emptyContext.desktopContext = DesktopContext {};
    emptyContext.rewriteMode = DictationRewriteMode::transcriptionOnly;

    // JSON can't carry a lone surrogate: those fields are left out.
    DictationUploadForm unwritable = minimalForm();
    // Only the two fields holding lone surrogates vanish; the audio and persona id are still sent.
    unwritable.desktopContext = DesktopContext {QStringLiteral("A") + QChar(0xd800), {}, {}, {}, {}, {}, {}};
    unwritable.snippetTriggers = QList<QMap<QString, QString>> {{{QStringLiteral("trigger"), QString(QChar(0xdc00))}}};

    struct Case
    {
        const char *name;
        DictationUploadForm form;
        QByteArray body;
    };
    // Parts appear in a fixed order: audio, persona_id, knowledge_card_id, desktop_context,
    // context, document, selection, rewrite_mode, snippet_triggers, hint_prompt, then the closing
    // boundary.
    const Case cases[] = {
        {"persona only", minimalForm(),
         "--{B}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n"
             + wav + "\r\n--{B}\r\nContent-Disposition: form-data; name=\"persona_id\"\r\n\r\np1\r\n--{B}--\r\n"},
        {"present but empty", emptyValues,
         audioPart + part("persona_id", "") + part("knowledge_card_id", "") + part("context", "") + part("document", "")
             + part("selection", "") + closing},
        {"every field", everything,
         audioPart + part("persona_id", "p\xc3\xa9") + part("knowledge_card_id", "card-1")
             + part("desktop_context", R"({"app":"Mail","url":"https://x.test/a?b=1&c=2"})")
             + part("context", "line 1\r\nline \"2\"") + part("document", "doc") + part("selection", "sel")
             + part("rewrite_mode", "clarify") + part("snippet_triggers", R"([{"trigger":"brb"},{"trigger":"my sig"}])")
             + part("hint_prompt", "Quillbend, Parlex") + closing},
        {"empty desktop context", emptyContext,
         audioPart + part("persona_id", "p1") + part("desktop_context", "{}")
             + part("rewrite_mode", "transcription_only") + closing},
        {"unwritable JSON fields", unwritable, audioPart + part("persona_id", "p1") + closing},
    };

    // Collects each request's boundary; the check after the loop demands a different boundary for
    // every case.
    QSet<QByteArray> boundaries;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the run so each case can check that it added exactly one request.
        const qsizetype before = m_service.requests().size();
        const CallbackLog log = run(c.form);
        EXPECT_EQ(log.entries, QStringList({"complete"}));
        // Callbacks must be delivered on the thread that started the run, not on a network thread.
        EXPECT_FALSE(log.offThread);
        ASSERT_EQ(m_service.requests().size(), before + 1);
        const RecordedRequest &request = m_service.requests().last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/dictation/process");

        const QByteArray contentType = request.header("Content-Type").value_or(QByteArray());
        const QByteArray prefix = "multipart/form-data; boundary=";
        ASSERT_TRUE(contentType.startsWith(prefix)) << contentType.toStdString();
        const QByteArray boundary = contentType.mid(prefix.size());
        // The boundary must have the 8-4-4-4-12 layout of a UUID, in uppercase hex only.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                        .match(QString::fromLatin1(boundary))
                        .hasMatch())
            << boundary.toStdString();
        boundaries.insert(boundary);

        // The request's headers are filtered down to these names, keeping the order in which they
        // were sent. Comparing with this list checks values and order, and that each header is
        // sent once.
        const QList<std::pair<QByteArray, QByteArray>> own {
            {"Authorization", "Bearer qb_upload0001"},
            {"Content-Type", contentType},
            {"Accept", "text/event-stream"},
            {"X-Client", "macos/2.3 (native; prod)"},
        };
        QList<std::pair<QByteArray, QByteArray>> sent;
        for (const auto &header : request.headers) {
            if (std::any_of(own.begin(), own.end(), [&](const auto &o) { return o.first == header.first; }))
                sent.append(header);
        }
        EXPECT_EQ(sent, own);
        // Content-Length must equal the body actually received, audio bytes included.
        EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
        // The placeholder is replaced in a copy, so the case's template stays untouched for the
        // next comparison.
        EXPECT_EQ(request.body, QByteArray(c.body).replace("{B}", boundary));
    }
    // One boundary per case, all distinct, so the count equals the number of cases.
    EXPECT_EQ(boundaries.size(), std::size(cases));
    QCoreApplication::setApplicationVersion(previousVersion);
}

TEST_F(CombinedDictationUploadTest, SameCallbacksWhereverTheStreamIsCut)
{
    // The body mixes a comment line, an event field, CRLF, bare CR and LF line endings, "data:"
    // without a space, and two data lines in one event. The two data lines yield two separate
    // chunks. done:true is not the end; the latency event is, and the chunk after it must never be
    // reported.
    const QByteArray body = ": ping\r\n"
                            "event: progress\r\n"
                            "data: {\"partial\":\"h\xc3\xa9\",\"progress\":0.5}\r\n\r\n"
                            "data:{\"partial\":\"h\xc3\xa9llo\"}\r\r"
                            "data: {\"text\":\"h\xc3\xa9llo \xf0\x9f\x8e\xa4\",\"duration_seconds\":1.25}\n\n"
                            "data: {\"done\":false,\"content\":\"Hi\"}\n"
                            "data: {\"done\":true,\"content\":\" \xe2\x82\xac\"}\n\n"
                            "data: {\"latency_ms\":42}\n\n"
                            "data: {\"done\":false,\"content\":\"after the end\"}\n\n";
    // Multi-byte UTF-8 (é, the microphone emoji, €) must decode whole wherever the bytes are
    // split.
    const QStringList expected {QStringLiteral("progress:h\u00e9@0.5"),
                                QStringLiteral("progress:h\u00e9llo@-"),
                                QStringLiteral("final:h\u00e9llo \U0001F3A4"),
                                QStringLiteral("chunk:Hi"),
                                QStringLiteral("chunk: \u20ac"),
                                QStringLiteral("complete")};

    // Splits the body into two pieces at every offset in turn, sent 2 ms apart, so each line
    // ending and each UTF-8 sequence is cut once.
    for (qsizetype cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        answer(FakeResponse::eventStream(body, {cut}, 2ms));
        EXPECT_EQ(run().entries, expected);
    }
    // Sends the body one byte per piece, 1 ms apart: the harshest split, checked once.
    QList<qsizetype> everyByte;
    for (qsizetype offset = 1; offset < body.size(); ++offset)
        everyByte.append(offset);
    answer(FakeResponse::eventStream(body, everyByte, 1ms));
    EXPECT_EQ(run().entries, expected);

    // Without a progress callback, progress lines are read and dropped.
    answer(FakeResponse::eventStream(body));
    CallbackLog log;
    CombinedDictationCallbacks callbacks = log.callbacks();
    // The first two expected entries are the two progress lines, so without this callback the log
    // starts at "final:".
    callbacks.onTranscriptionProgress = nullptr;
    runTask(QuillbendAPIClient(m_auth).processDictation(minimalForm(), callbacks));
    EXPECT_EQ(log.entries, expected.mid(2));
}

TEST_F(CombinedDictationUploadTest, EveryEndingHasExactlyOneTerminalCallback)
{
    const auto stream
        = [](QList<QByteArray> payloads) { return FakeResponse::eventStream(test::eventStreamBody(payloads)); };
    // Status 200 with the event body cut short, so two events arrive before the transport fails.
    const FakeResponse droppedMidStream
        = test::cutShort(200, test::eventStreamBody({R"({"partial":"a"})", R"({"done":false,"content":"b"})"}));
    // A non-200 body is reported verbatim as the error message, upgrade URL and all.
    const QByteArray rateLimit = R"({"error":"limit","upgrade_url":"https://example.com/upgrade"})";

    struct Case
    {
        const char *name;
        FakeResponse response;
        QStringList entries;
    };
    // Across these cases, only the latency event completes a run. An error event ends the run even
    // when a latency event follows. Unknown codes read UNKNOWN, and any status other than 200
    // turns the body into the message. A body that is not UTF-8 gives "Unknown error", and empty
    // or meaningless streams give "Stream ended unexpectedly".
    const Case cases[] = {
        {"stream end",
         stream({R"({"partial":"a","progress":0.25})", R"({"text":"a b","duration_seconds":2})",
                 R"({"done":false,"content":"A"})", R"({"done":false,"content":" B."})", R"({"latency_ms":9})"}),
         {"progress:a@0.25", "final:a b", "chunk:A", "chunk: B.", "complete"}},
        // A character outside the BMP cut between two lines comes out whole; only a half that the
        // next piece doesn't complete reads U+FFFD.
        {"a character split across lines",
         stream({R"({"done":false,"content":"Great job \ud83d"})", R"({"done":false,"content":"\udc4d thanks\ud83d"})",
                 R"({"done":false,"content":"!"})", R"({"latency_ms":9})"}),
         {"chunk:Great job ", "chunk:\U0001F44D thanks", "chunk:\ufffd!", "complete"}},
        {"two final transcripts",
         stream(
             {R"({"text":"a","duration_seconds":1})", R"({"text":"b","duration_seconds":1})", R"({"latency_ms":9})"}),
         {"final:a", "final:b", "complete"}},
        {"done is no end",
         stream({R"({"done":true,"content":"x"})"}),
         {"chunk:x", "error:SERVER_ERROR|Stream ended unexpectedly|true"}},
        {"error event",
         stream({R"({"text":"t","duration_seconds":1})",
                 R"({"code":"LLM_TIMEOUT","message":"slow","recoverable":false})", R"({"latency_ms":9})"}),
         {"final:t", "error:LLM_TIMEOUT|slow|false"}},
        {"unknown error code",
         stream({R"({"code":"NEW","message":"m","recoverable":true})"}),
         {"error:UNKNOWN|m|true"}},
        {"rate limit",
         FakeResponse::json(429, rateLimit),
         {"error:SERVER_ERROR|" + QString::fromUtf8(rateLimit) + "|true"}},
        {"status 200 is the only success", FakeResponse::json(201, QByteArray("{}")), {"error:SERVER_ERROR|{}|true"}},
        {"status 400", FakeResponse::json(400, QByteArray("bad")), {"error:SERVER_ERROR|bad|true"}},
        {"body not UTF-8", FakeResponse::text(401, "no \xff"), {"error:SERVER_ERROR|Unknown error|true"}},
        {"error body cut short", test::cutShort(500, R"({"err")"), {"error:SERVER_ERROR|*|true"}},
        {"dropped before an answer", FakeResponse::droppedConnection(), {"error:SERVER_ERROR|*|true"}},
        {"dropped mid-stream", droppedMidStream, {"progress:a@-", "chunk:b", "error:SERVER_ERROR|*|true"}},
        {"empty body", FakeResponse::eventStream({}), {"error:SERVER_ERROR|Stream ended unexpectedly|true"}},
        {"nothing but noise",
         stream({"[DONE]", R"({"content":"no done"})", "{}"}),
         {"error:SERVER_ERROR|Stream ended unexpectedly|true"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        const CallbackLog log = run();
        expectEntries(log.entries, c.entries);
        // Whatever the ending, success or failure, exactly one terminal callback must arrive.
        EXPECT_EQ(log.terminalCount(), 1);
    }
}

TEST_F(CombinedDictationUploadTest, ACharacterCutBetweenLinesComesOutWhole)
{
    // The lines' own bytes are joined, whichever reader reads the line, and what the end of the
    // stream leaves unfinished reads U+FFFD, never nothing.
    for (const test::TextPieceMessage &message : test::textPieceMessages()) {
        for (const test::TextSplit &split : test::textSplits()) {
            // Taken by value so that appending the end event leaves the helper's own list
            // unchanged.
            for (QList<QByteArray> payloads : test::textPiecePayloads(split, message)) {
                SCOPED_TRACE(std::string(split.name) + ", " + message.name + ": " + payloads.join('|').toStdString());
                // Appended so each stream completes normally; any leftover half character must
                // then be flushed before "complete".
                payloads.append(R"({"latency_ms":9})");
                QStringList expected;
                for (const QString &piece : split.expected)
                    expected.append(QStringLiteral("chunk:") + piece);
                // A piece left unfinished at the end of the stream still appears as its own chunk,
                // which reads U+FFFD according to the comment above.
                if (!split.atTheEnd.isEmpty())
                    expected.append(QStringLiteral("chunk:") + split.atTheEnd);
                expected.append(QStringLiteral("complete"));
                answer(FakeResponse::eventStream(test::eventStreamBody(payloads)));
                // Joined into one string so that a failure prints both sequences readably side by
                // side.
                EXPECT_EQ(run().entries.join(u'|').toStdString(), expected.join(u'|').toStdString());
            }
        }
    }
}

TEST_F(CombinedDictationUploadTest, AStreamCutShortIsANetworkError)
{
    // The stream end never arrives whole: every cut is a failure of the transport, never a
    // completion. Each cut runs many times, since where the end falls among the reads varies.
    int seen = 0;
    // seen is reset before each run and raised by every callback, so the predicate handed to the
    // helper reports whether the final transcript and the chunk have both been delivered.
    const QList<test::StreamCut> cuts = test::chunkedCuts(
        test::eventStreamBody({R"({"text":"t","duration_seconds":1})", R"({"done":false,"content":"A"})"}),
        R"(data: {"latency_ms":9})", [&seen] { return seen >= 2; });
    for (const test::StreamCut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        answer(cut.response);
        // Twenty runs per cut, because the timing of the reads decides which read the cut falls
        // into.
        for (int i = 0; i < 20; ++i) {
            seen = 0;
            const CallbackLog log = run(minimalForm(), {}, [&seen] { ++seen; });
            SCOPED_TRACE(i);
            expectEntries(log.entries, {"final:t", "chunk:A", "error:SERVER_ERROR|*|true"});
            // Stops at the first failing run instead of repeating the same failure across every
            // cut.
            if (HasFailure())
                return;
        }
    }
}

TEST_F(CombinedDictationUploadTest, SentOnceWhenTheServiceClosesBeforeAnswering)
{
    answer(FakeResponse::droppedConnection());
    expectEntries(run().entries, {"error:SERVER_ERROR|*|true"});
    test::waitUntil([] { return false; }, 300ms); // room for a second sending to show
    // A dropped connection must yield one request only: the upload must not send it a second time.
    EXPECT_EQ(m_service.requestsTo(test::FakeRoutes::dictationProcess).size(), 1);
}

TEST_F(CombinedDictationUploadTest, BoundedInputs)
{
    // A line that grows past the cap fails the stream there, even one that would end later.
    FakeResponse endless = FakeResponse::eventStream(R"(data: {"done":false,"content":")");
    // Twelve pieces of 256 KiB make 3 MiB of 'x' inside one unfinished data line.
    for (int i = 0; i < 12; ++i)
        endless.chunks.append(FakeChunk {QByteArray(256 * 1024, 'x'), 0ms, {}});
    // This ending would complete the line and the stream, but the line is expected to have failed
    // at the cap before it arrives.
    endless.chunks.append(FakeChunk {"\"}\n\ndata: {\"latency_ms\":9}\n\n", 0ms, {}});
    answer(endless);
    expectEntries(run().entries, {"error:SERVER_ERROR|*|true"});

    // A long error body is kept up to its cap.
    answer(FakeResponse::text(500, QByteArray(100 * 1024, 'e')));
    const QStringList entries = run().entries;
    ASSERT_EQ(entries.size(), 1);
    // The 100 KiB body is cut to exactly maxErrorBodySize characters in the message.
    EXPECT_EQ(entries.first(), "error:SERVER_ERROR|" + QString(maxErrorBodySize, QLatin1Char('e')) + "|true");
}

TEST_F(CombinedDictationUploadTest, FailuresBeforeSending)
{
    struct Case
    {
        QByteArray backendHost;
        QString entry;
    };
    // A host containing a space is rejected as "Invalid URL" before anything is sent. An empty
    // host is not rejected there and fails with the network layer's own text.
    const Case cases[] = {
        {"http://exa mple.com", QStringLiteral("error:SERVER_ERROR|Invalid URL|true")},
        {"", QStringLiteral("error:SERVER_ERROR|*|true")}, // an address without a host fails when sent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backendHost.toStdString());
        // Overrides the fixture's BACKEND_HOST for this case only, inside the loop body.
        const test::ScopedEnvironment backend("BACKEND_HOST", c.backendHost);
        expectEntries(run().entries, {c.entry});
    }
    // Neither case may reach the fake service.
    EXPECT_TRUE(m_service.requests().isEmpty());
}

TEST_F(CombinedDictationUploadTest, NoCallbackAfterCancelling)
{
    const QByteArray body = test::eventStreamBody({R"({"partial":"a"})", R"({"text":"a","duration_seconds":1})",
                                                   R"({"done":false,"content":"A"})", R"({"latency_ms":9})"});

    // From inside a callback, with more lines of the same read waiting.
    answer(FakeResponse::eventStream(body));
    // The lambda holds a copy of this token, and cancelling through that copy stops the run, as
    // the expected log shows.
    StreamCancellation inside;
    // Counted here: the log being filled is run()'s own until it returns.
    int calls = 0;
    const CallbackLog log = run(minimalForm(), inside, [&calls, inside] {
        // Cancels during the second callback (the final transcript), so the chunk and the end,
        // already read in the same read, must never be reported.
        if (++calls == 2)
            inside.cancel();
    });
    EXPECT_EQ(log.entries, QStringList({"progress:a@-", "final:a"}));

    // While the stream waits for the service, which never sends the rest: the run ends anyway.
    FakeResponse stalled = FakeResponse::eventStream(test::eventStreamBody({R"({"partial":"a"})"}));
    // The predicate always returns false, so this last piece is never sent and the stream stays
    // open.
    stalled.chunks.append(FakeChunk {test::eventStreamBody({R"({"latency_ms":9})"}), 0ms, [] { return false; }});
    answer(stalled);
    StreamCancellation waiting;
    // Each callback schedules a cancel 20 ms later. Only the progress line arrives, and the run
    // must still return within run()'s 10 s wait.
    EXPECT_EQ(
        run(minimalForm(), waiting, [waiting] { QTimer::singleShot(20ms, [waiting] { waiting.cancel(); }); }).entries,
        QStringList({"progress:a@-"}));

    // Before it starts: nothing is sent.
    const qsizetype sent = m_service.requests().size();
    // Cancelled before the run starts: no callback, not even an error, and no request sent.
    StreamCancellation early;
    early.cancel();
    EXPECT_TRUE(run(minimalForm(), early).entries.isEmpty());
    EXPECT_EQ(m_service.requests().size(), sent);
}

TEST_F(CombinedDictationUploadTest, SilenceAndWholeTimeLimits)
{
    // The end event arrives after 500 ms of silence following the first event.
    FakeResponse silent = FakeResponse::eventStream(test::eventStreamBody({R"({"partial":"a"})"}));
    silent.chunks.append(FakeChunk {test::eventStreamBody({R"({"latency_ms":9})"}), 500ms, {}});
    // Eight partials and the end, 60 ms apart: no gap exceeds 60 ms, but the whole stream takes
    // about 540 ms.
    FakeResponse trickle = FakeResponse::eventStream({});
    for (int i = 0; i < 8; ++i)
        trickle.chunks.append(FakeChunk {test::eventStreamBody({R"({"partial":"t"})"}), 60ms, {}});
    trickle.chunks.append(FakeChunk {test::eventStreamBody({R"({"latency_ms":9})"}), 60ms, {}});

    struct Case
    {
        const char *name;
        FakeResponse response;
        StreamTimeouts timeouts;
        bool timesOut;
    };
    // The first limit caps silence and the second the whole stream. A 500 ms gap breaks 150 ms but
    // not 2 s. The trickle's 60 ms gaps pass 1 s, but its roughly 540 ms in total breaks 200 ms.
    const Case cases[] = {
        {"silent too long", silent, {150ms, 10s}, true},
        {"silent within the limit", silent, {2s, 10s}, false},
        {"trickle past the whole limit", trickle, {1s, 200ms}, true},
        {"trickle within the limits", trickle, {1s, 10s}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        CallbackLog log;
        // Calls the upload directly with the fake service's address and key "k", so custom
        // timeouts can be passed; no cancellation is given.
        runTask(uploadCombinedDictation(m_service.baseAddress(), QStringLiteral("k"), minimalForm(), log.callbacks(),
                                        {}, c.timeouts));
        // At least one progress entry precedes the ending in every case, so the log is never
        // empty.
        ASSERT_FALSE(log.entries.isEmpty());
        EXPECT_EQ(log.terminalCount(), 1);
        // A timeout is reported as a recoverable server error with the network layer's timeout
        // text; otherwise the run completes.
        EXPECT_EQ(log.entries.last(),
                  c.timesOut ? QStringLiteral("error:SERVER_ERROR|The request timed out.|true")
                             : QStringLiteral("complete"));
    }
}

} // namespace
} // namespace quill
