// The streamed rewrite query against the fake web service: the request on the wire, the
// stream cut at every byte, every way a stream ends, cancellation and the time-outs.
#include "service/RewriteQueryStream.h"
#include "service/NetworkSession.h"
#include "service/QuillbendAPIClient.h"

#include "StreamTestSupport.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeChunk;
using test::FakeResponse;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;

// Turns an error into one log line, so a test can compare a whole run of callbacks as one list of
// strings. Only HTTP errors carry detail: the status and the message, or "(not UTF-8)" when
// message() holds nothing. For example, a 429 whose body is {"error":"limit"} reads "error:http
// 429 {"error":"limit"}". Errors that end a stream early carry status 0.
QString describe(const APIError &error)
{
    switch (error.kind()) {
    case APIError::Kind::httpError:
        return QStringLiteral("error:http %1 %2")
            .arg(error.statusCode())
            .arg(error.message().value_or(QStringLiteral("(not UTF-8)")));
    case APIError::Kind::encodingError:
        return QStringLiteral("error:encoding");
    case APIError::Kind::networkError:
        return QStringLiteral("error:network");
    case APIError::Kind::invalidURL:
        return QStringLiteral("error:invalidURL");
    case APIError::Kind::invalidResponse:
        return QStringLiteral("error:invalidResponse");
    // Any kind not listed above reads as "error:other", so a case that expects a named kind fails
    // if the kind changes.
    default:
        return QStringLiteral("error:other");
    }
}

// Every callback as one line of text, in the order they came.
struct CallbackLog
{
    // One line per callback, in the order they came: "chunk:" plus the content, "complete", or
    // describe() of the error.
    QStringList entries;
    // The APIError objects themselves, kept so tests can check cause() and causeDescription() as
    // well as the text.
    QList<APIError> errors;
    // Set once any callback runs on a thread other than the one that called callbacks(); the |=
    // keeps it set.
    bool offThread = false;
    // Runs after the chunk's entry is appended, so a cancellation made from it always comes after
    // that chunk is logged.
    std::function<void()> afterChunk; // runs inside onChunk

    // The callbacks capture this, so the log must outlive the stream run. The thread is taken
    // here, when the callbacks are built, not when they run.
    RewriteQueryCallbacks callbacks()
    {
        QThread *const thread = QThread::currentThread();
        return {
            [this, thread](QString content) {
                offThread |= QThread::currentThread() != thread;
                entries.append(QStringLiteral("chunk:") + content);
                if (afterChunk)
                    afterChunk();
            },
            [this, thread] {
                offThread |= QThread::currentThread() != thread;
                entries.append(QStringLiteral("complete"));
            },
            [this, thread](APIError error) {
                offThread |= QThread::currentThread() != thread;
                entries.append(describe(error));
                errors.append(std::move(error));
            },
        };
    }

    // Counts "complete" and "error:" lines. Tests expect exactly one per run, whatever way the
    // stream ends.
    qsizetype terminalCount() const
    {
        qsizetype count = 0;
        for (const QString &entry : entries)
            count += entry == QLatin1String("complete") || entry.startsWith(QLatin1String("error:"));
        return count;
    }
};

// The query every test sends. RequestOnTheWire expects desktopContext to hold only "app" and
// "textBeforeCursor", so its empty members are left out of the body.
WritingSessionQueryRequest dictationQuery()
{
    WritingSessionQueryRequest query;
    query.personaId = QStringLiteral("persona-1");
    query.knowledgeCardIds = QStringList {QStringLiteral("c1"), QStringLiteral("c2")};
    // The non-ASCII letter checks that the body reaches the wire as UTF-8.
    query.prompt = QStringLiteral("hello w\u00f6rld");
    query.streaming = true;
    query.createSession = false;
    query.transcribedFromSpeech = true;
    query.desktopContext = DesktopContext {QStringLiteral("Editor"), {}, {}, {}, {}, {}, QStringLiteral("Dear")};
    query.inputMode = QStringLiteral("dictation");
    query.rewriteMode = QStringLiteral("polish");
    return query;
}

// Builds one compact JSON payload with "done" and "content". The content is read as UTF-8, so
// multi-byte text can be passed as bytes.
QByteArray chunk(const char *content, bool done = false)
{
    return QJsonDocument(QJsonObject {{"done", done}, {"content", QString::fromUtf8(content)}})
        .toJson(QJsonDocument::Compact);
}

// Each test gets a fresh fake service, BACKEND_HOST pointing at it, and an auth manager whose key
// comes from a fake secret store.
class RewriteQueryStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.isListening());
        // The key is stored under the auth manager's own service and account names, so
        // loadAPIKeyFromKeychain finds it. RequestOnTheWire expects it back as "Bearer
        // qb_stream0001".
        m_store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_stream0001"));
        runTask(m_auth.loadAPIKeyFromKeychain());
    }

    // Queues the response for the next POST to the query route.
    void answer(FakeResponse response) { test::answerPromptly(m_service, "POST", test::FakeRoutes::query, response); }

    // Drives streamQuery to its end, with a 10-second limit, and returns everything the callbacks
    // recorded.
    CallbackLog run(StreamCancellation cancellation = {}, std::function<void()> afterChunk = {})
    {
        CallbackLog log;
        log.afterChunk = std::move(afterChunk);
        runTask(QuillbendAPIClient(m_auth).streamQuery(dictationQuery(), log.callbacks(), cancellation), 10s);
        return log;
    }

    // Members are built in declaration order, so m_service must come before m_backend, which reads
    // its address. m_store must come before m_auth, which is given it.
    FakeWebService m_service;
    test::ScopedEnvironment m_backend {"BACKEND_HOST", m_service.baseAddress().toUtf8()};
    test::FakeSecretStore m_store;
    AuthenticationManager m_auth {m_store};
};

TEST_F(RewriteQueryStreamTest, RequestOnTheWire)
{
    // The version goes into the X-Client header as "macos/2.3". It is restored right after the
    // run, before any expectation can end the test early.
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3"));
    answer(FakeResponse::eventStream(test::eventStreamBody({chunk("Hi", true)})));
    const CallbackLog log = run();
    QCoreApplication::setApplicationVersion(previousVersion);
    EXPECT_EQ(log.entries, QStringList({"chunk:Hi", "complete"}));
    EXPECT_FALSE(log.offThread);

    ASSERT_EQ(m_service.requests().size(), 1);
    const RecordedRequest &request = m_service.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/query");
    const QList<std::pair<QByteArray, QByteArray>> own {
        {"Authorization", "Bearer qb_stream0001"},
        {"Content-Type", "application/json"},
        {"Accept", "text/event-stream"},
        {"X-Client", "macos/2.3 (native; prod)"},
    };
    // Only the headers named in own are picked out, in the order they were sent. The comparison
    // then checks both their values and their order, and ignores any other headers.
    QList<std::pair<QByteArray, QByteArray>> sent;
    for (const auto &header : request.headers) {
        if (std::any_of(own.begin(), own.end(), [&](const auto &o) { return o.first == header.first; }))
            sent.append(header);
    }
    EXPECT_EQ(sent, own);
    // Content-Length must match the body exactly.
    EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));

    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "personaId": "persona-1", "knowledgeCardIds": ["c1", "c2"], "prompt": "hello wörld",
        "streaming": true, "createSession": false, "transcribedFromSpeech": true,
        "desktopContext": {"app": "Editor", "textBeforeCursor": "Dear"},
        "inputMode": "dictation", "rewriteMode": "polish"})")
                                     .object();
    // Comparing parsed objects ignores key order and spacing, and still catches any extra or
    // missing field.
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object(), expected) << request.body.toStdString();
}

// The body mixes comments, an "event:" field and all three line ends. The chunk without content
// gives no callback, and nothing after "done" ever surfaces.
TEST_F(RewriteQueryStreamTest, SameCallbacksWhereverTheStreamIsCut)
{
    // Comments, other fields, all three line ends, characters of two to four bytes, a chunk
    // without content, and a line after "done" that is never read.
    const QByteArray body = ": hello\r\n"
                            "data: {\"done\":false,\"content\":\"H\xc3\xa9\"}\r\n\r\n"
                            "event: message\r"
                            "data:{\"done\":false,\"content\":\"\xe2\x82\xac\xf0\x9f\x8e\xa4\"}\r\r"
                            "data: {\"done\":false}\n\n"
                            "data: {\"done\":true,\"content\":\" end\"}\n\n"
                            "data: {\"done\":false,\"content\":\"after done\"}\n\n";
    const QStringList expected {QStringLiteral("chunk:H\u00e9"), QStringLiteral("chunk:\u20ac\U0001F3A4"),
                                QStringLiteral("chunk: end"), QStringLiteral("complete")};

    // Each run splits the body into two pieces, 2 ms apart. Every split point is tried, including
    // ones that fall inside a multi-byte character or between "\r" and "\n".
    for (qsizetype cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        answer(FakeResponse::eventStream(body, {cut}, 2ms));
        EXPECT_EQ(run().entries, expected);
    }
    // Then every byte arrives as its own piece.
    QList<qsizetype> everyByte;
    for (qsizetype offset = 1; offset < body.size(); ++offset)
        everyByte.append(offset);
    answer(FakeResponse::eventStream(body, everyByte, 1ms));
    EXPECT_EQ(run().entries, expected);
}

TEST_F(RewriteQueryStreamTest, LinesAreHandedOnAsTheyArrive)
{
    // The second line is sent only once the first one has reached its callback.
    CallbackLog log;
    // The second piece waits on a condition that holds only once the first chunk is in the log. It
    // can be sent only after the first line has been handed on by itself.
    FakeResponse response = FakeResponse::eventStream(test::eventStreamBody({chunk("first")}));
    response.chunks.append(
        FakeChunk {test::eventStreamBody({chunk(" second", true)}), 0ms, [&log] { return log.entries.size() == 1; }});
    answer(response);
    runTask(QuillbendAPIClient(m_auth).streamQuery(dictationQuery(), log.callbacks()), 5s);
    EXPECT_EQ(log.entries, QStringList({"chunk:first", "chunk: second", "complete"}));
}

TEST_F(RewriteQueryStreamTest, RunsOnTheThreadThatAwaitsIt)
{
    // Cuts at 12 and 40 send the body in three pieces, 2 ms apart.
    answer(FakeResponse::eventStream(test::eventStreamBody({chunk("a"), chunk("b"), chunk("c", true)}), {12, 40}, 2ms));
    QThread worker;
    worker.start();
    QObject onWorker;
    onWorker.moveToThread(&worker);

    // Written on the worker only; read here once the last callback has set the flag.
    QStringList entries;
    QSet<QThread *> threads;
    // Atomic because it is written on the worker and polled from this thread.
    std::atomic<bool> over = false;
    // Kept outside the lambda, so the task still exists after the lambda that started it returns
    // on the worker.
    std::optional<QCoro::Task<>> task;
    const QString baseAddress = m_service.baseAddress();
    // The stream is started from a lambda queued to an object that lives on the worker thread. The
    // callbacks should then all run there.
    QMetaObject::invokeMethod(&onWorker, [&] {
        RewriteQueryCallbacks callbacks {
            [&](QString content) {
                threads.insert(QThread::currentThread());
                entries.append(content);
            },
            [&] {
                threads.insert(QThread::currentThread());
                entries.append(QStringLiteral("complete"));
                over = true;
            },
            [&](APIError error) {
                entries.append(describe(error));
                over = true;
            },
        };
        // No cancellation. The silence limit and the whole-time limit are both 10 s, in the order
        // that SilenceAndWholeTimeLimits uses.
        task.emplace(streamRewriteQuery(baseAddress, QStringLiteral("k"), dictationQuery(), callbacks, {}, {10s, 10s}));
    });
    EXPECT_TRUE(test::waitUntil([&] { return over.load(); }));
    // The worker is stopped and joined before entries and threads are read here.
    worker.quit();
    worker.wait();
    EXPECT_EQ(entries, QStringList({"a", "b", "c", "complete"}));
    EXPECT_EQ(threads, QSet<QThread *>({&worker}));
}

TEST_F(RewriteQueryStreamTest, EveryEndingHasExactlyOneTerminalCallback)
{
    const auto stream
        = [](QList<QByteArray> payloads) { return FakeResponse::eventStream(test::eventStreamBody(payloads)); };
    // Status 200 with a body cut off partway through, so the transfer fails after two chunks.
    const FakeResponse droppedMidStream = test::cutShort(200, test::eventStreamBody({chunk("a"), chunk("b")}));
    FakeResponse closeDelimited = stream({chunk("a")});
    // The body ends only when the connection closes, with no length given.
    closeDelimited.framing = test::BodyFraming::untilClose;
    const QByteArray rateLimit = R"({"error":"limit","upgrade_url":"https://example.com/upgrade"})";

    struct Case
    {
        const char *name;
        FakeResponse response;
        QStringList entries;
    };
    // The cases show that an error next to done:true is ignored. An error with done:false stops
    // the stream as HTTP 500, and later lines are dropped. A 201 counts as an error. A stream that
    // ends without done still completes if content came. With no content, or only "[DONE]", it
    // fails with status 0.
    const Case cases[] = {
        {"done", stream({chunk("a"), chunk("b"), R"({"done":true})"}), {"chunk:a", "chunk:b", "complete"}},
        {"done with an error", stream({R"({"done":true,"error":"ignored"})"}), {"complete"}},
        {"error in the stream",
         stream({R"({"done":false,"content":"a","error":"model failed"})", chunk("b")}),
         {"chunk:a", "error:http 500 model failed"}},
        {"rate limit", FakeResponse::json(429, rateLimit), {"error:http 429 " + QString::fromUtf8(rateLimit)}},
        {"status 201", FakeResponse::json(201, QByteArray("{}")), {"error:http 201 {}"}},
        {"status 400", FakeResponse::json(400, QByteArray("{}")), {"error:http 400 {}"}},
        {"status 407", FakeResponse::json(407, QByteArray("{}")), {"error:http 407 {}"}},
        {"body not UTF-8", FakeResponse::text(500, "bad \xff"), {"error:http 500 (not UTF-8)"}},
        {"error body cut short", test::cutShort(500, R"({"err")"), {"error:network"}},
        {"dropped before an answer", FakeResponse::droppedConnection(), {"error:network"}},
        {"dropped mid-stream", droppedMidStream, {"chunk:a", "chunk:b", "error:network"}},
        {"ends after content", stream({chunk("a")}), {"chunk:a", "complete"}},
        {"ends after chunks without content", stream({R"({"done":false})", R"({"done":false})"}), {"complete"}},
        {"ends with [DONE] after content", stream({chunk("a"), "[DONE]"}), {"chunk:a", "complete"}},
        {"only [DONE]", stream({"[DONE]"}), {"error:http 0 Stream ended unexpectedly without content"}},
        {"empty body", FakeResponse::eventStream({}), {"error:http 0 Stream ended unexpectedly without content"}},
        {"chunks without done are skipped",
         stream({R"({"content":"x"})"}),
         {"error:http 0 Stream ended unexpectedly without content"}},
        {"empty pieces pass", stream({chunk(""), chunk("a", true)}), {"chunk:", "chunk:a", "complete"}},
        {"body ended by closing", closeDelimited, {"chunk:a", "complete"}},
        {"last line without a line end",
         FakeResponse::eventStream(R"(data: {"done":true,"content":"z"})"),
         {"chunk:z", "complete"}},
        // The service may cut a character outside the BMP between two lines: it comes out
        // whole; only a half that nothing completes reads U+FFFD.
        {"a character split across lines",
         stream({R"({"done":false,"content":"Great job \ud83d"})", R"({"done":false,"content":"\udc4d thanks"})",
                 R"({"done":true})"}),
         {"chunk:Great job ", "chunk:\U0001F44D thanks", "complete"}},
        {"halves that nothing completes",
         stream({R"({"done":false,"content":"a\ud83d"})", R"({"done":false,"content":"b\ud83d"})", R"({"done":false})",
                 R"({"done":true})"}),
         {"chunk:a", "chunk:\ufffdb", "chunk:\ufffd", "complete"}},
    };
    // The same fixture runs every case in turn. Each answer is queued just before its own run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.response);
        const CallbackLog log = run();
        EXPECT_EQ(log.entries, c.entries);
        EXPECT_EQ(log.terminalCount(), 1);
    }

    // A failed transfer names its cause.
    answer(droppedMidStream);
    const CallbackLog log = run();
    ASSERT_EQ(log.errors.size(), 1);
    EXPECT_TRUE(log.errors.first().cause());
    EXPECT_FALSE(log.errors.first().causeDescription().isEmpty());
}

TEST_F(RewriteQueryStreamTest, ACharacterCutBetweenLinesComesOutWhole)
{
    // The lines' own bytes are joined, whichever reader reads the line, and what the end of the
    // answer leaves unfinished reads U+FFFD, never nothing: at "done", or where the stream ends
    // without it.
    for (const bool endsWithDone : {true, false}) {
        // Runs every message, split and payload list from the support helpers, each one with and
        // without a closing done line.
        for (const test::TextPieceMessage &message : test::textPieceMessages()) {
            for (const test::TextSplit &split : test::textSplits()) {
                // Payloads are taken by value, so appending the done line does not change the
                // helper's list.
                for (QList<QByteArray> payloads : test::textPiecePayloads(split, message)) {
                    SCOPED_TRACE(std::string(split.name) + ", " + message.name + (endsWithDone ? ", done" : ", no done")
                                 + ": " + payloads.join('|').toStdString());
                    if (endsWithDone)
                        payloads.append(R"({"done":true})");
                    QStringList expected;
                    for (const QString &piece : split.expected)
                        expected.append(QStringLiteral("chunk:") + piece);
                    // What is left unfinished at the end comes out as one last chunk before
                    // "complete".
                    if (!split.atTheEnd.isEmpty())
                        expected.append(QStringLiteral("chunk:") + split.atTheEnd);
                    expected.append(QStringLiteral("complete"));
                    answer(FakeResponse::eventStream(test::eventStreamBody(payloads)));
                    // Joined with '|', so a failure prints both sequences whole.
                    EXPECT_EQ(run().entries.join(u'|').toStdString(), expected.join(u'|').toStdString());
                }
            }
        }
    }
}

TEST_F(RewriteQueryStreamTest, AStreamCutShortIsANetworkError)
{
    // Half a rewrite is never taken for a whole one: the line that would end the answer never
    // arrives whole. Each cut runs many times, since where the end falls among the reads varies.
    int seen = 0;
    // The predicate lets the final line go out only after two chunks have reached their callback.
    // The cut then falls after content has been delivered.
    const QList<test::StreamCut> cuts
        = test::chunkedCuts(test::eventStreamBody({chunk("a"), chunk("b")}), R"(data: {"done":true,"content":"z"})",
                            [&seen] { return seen >= 2; });
    for (const test::StreamCut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        answer(cut.response);
        // Twenty runs per cut, because where the end lands among the reads varies from run to run.
        for (int i = 0; i < 20; ++i) {
            // Reset each run, since the predicate and afterChunk share this counter.
            seen = 0;
            const CallbackLog log = run({}, [&seen] { ++seen; });
            ASSERT_EQ(log.entries, QStringList({"chunk:a", "chunk:b", "error:network"})) << "run " << i;
            EXPECT_FALSE(log.errors.first().causeDescription().isEmpty());
        }
    }
}

TEST_F(RewriteQueryStreamTest, SentOnceWhenTheServiceClosesBeforeAnswering)
{
    answer(FakeResponse::droppedConnection());
    EXPECT_EQ(run().entries, QStringList({"error:network"}));
    // The predicate never holds, so this just waits 300 ms, giving a resend time to reach the
    // service.
    test::waitUntil([] { return false; }, 300ms); // room for a second sending to show
    EXPECT_EQ(m_service.requestsTo(test::FakeRoutes::query).size(), 1);
}

TEST_F(RewriteQueryStreamTest, RedirectsStayWithinTheService)
{
    const QByteArray done = test::eventStreamBody({chunk("a", true)});
    // Another host never sees the key: the redirect is a network error.
    FakeWebService elsewhere;
    ASSERT_TRUE(elsewhere.isListening());
    test::answerPromptly(elsewhere, "POST", test::FakeRoutes::query, FakeResponse::eventStream(done));
    // A redirect to a different host must end as a network error, and the other service must get
    // no request.
    answer(FakeResponse::text(307, "moved").header("Location", (elsewhere.baseAddress() + "/query").toUtf8()));
    EXPECT_EQ(run().entries, QStringList({"error:network"}));
    EXPECT_TRUE(elsewhere.requests().isEmpty());

    // Within the service the query is sent on, body and key with it.
    m_service.enqueue("POST", test::FakeRoutes::query,
                      FakeResponse::text(307, "moved").header("Location", "/v2/query"));
    test::answerPromptly(m_service, "POST", "/v2/query", FakeResponse::eventStream(done));
    EXPECT_EQ(run().entries, QStringList({"chunk:a", "complete"}));
    const RecordedRequest followed = m_service.requests().last();
    EXPECT_EQ(followed.target, "/v2/query");
    // The followed request carries the same body as the one just before it, and the same key.
    EXPECT_EQ(followed.body, m_service.requests().at(m_service.requests().size() - 2).body);
    EXPECT_EQ(followed.header("Authorization"), QByteArray("Bearer qb_stream0001"));
}

TEST_F(RewriteQueryStreamTest, BoundedInputs)
{
    // A line that grows past the cap fails the stream there, even one that would end later.
    FakeResponse endless = FakeResponse::eventStream(R"(data: {"done":true,"content":")");
    // Twelve pieces of 256 KiB (3,145,728 bytes of 'x') all fall inside one line before its
    // closing quote arrives. The run must fail there, as a network error.
    for (int i = 0; i < 12; ++i)
        endless.chunks.append(FakeChunk {QByteArray(256 * 1024, 'x'), 0ms, {}});
    endless.chunks.append(FakeChunk {"\"}\n\n", 0ms, {}});
    answer(endless);
    EXPECT_EQ(run().entries, QStringList({"error:network"}));

    // A long error body is kept up to its cap.
    answer(FakeResponse::text(500, QByteArray(100 * 1024, 'e')));
    const CallbackLog log = run();
    ASSERT_EQ(log.errors.size(), 1);
    EXPECT_EQ(log.errors.first().message(), QString(maxErrorBodySize, QLatin1Char('e')));
}

TEST_F(RewriteQueryStreamTest, FailuresBeforeSending)
{
    WritingSessionQueryRequest unencodable = dictationQuery();
    // JSON has no form for NaN, so encoding fails before anything is sent, and the error keeps the
    // cause.
    unencodable.temperature = std::nan("");
    CallbackLog log;
    runTask(QuillbendAPIClient(m_auth).streamQuery(unencodable, log.callbacks()));
    EXPECT_EQ(log.entries, QStringList({"error:encoding"}));
    ASSERT_EQ(log.errors.size(), 1);
    EXPECT_TRUE(log.errors.first().cause());

    struct Case
    {
        QByteArray backendHost;
        QString entry;
    };
    // A space in the host makes the URL invalid at once. An empty host passes that check and fails
    // only when sent.
    const Case cases[] = {
        {"http://exa mple.com", QStringLiteral("error:invalidURL")},
        {"", QStringLiteral("error:network")}, // an address without a host fails when sent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backendHost.toStdString());
        // Overrides the fixture's BACKEND_HOST for this case only, and restores it at the end of
        // the loop body.
        const test::ScopedEnvironment backend("BACKEND_HOST", c.backendHost);
        EXPECT_EQ(run().entries, QStringList({c.entry}));
    }
    // None of the failures above reached the service.
    EXPECT_TRUE(m_service.requests().isEmpty());
}

TEST_F(RewriteQueryStreamTest, NoCallbackAfterCancelling)
{
    const QByteArray body = test::eventStreamBody({chunk("a"), chunk("b"), chunk("c", true)});

    // From inside a callback, with more lines of the same read waiting.
    answer(FakeResponse::eventStream(body));
    StreamCancellation inside;
    // The lambda holds a copy of the cancellation. The single expected entry shows that cancelling
    // the copy stops this run, even with more lines from the same read waiting.
    EXPECT_EQ(run(inside, [inside] { inside.cancel(); }).entries, QStringList({"chunk:a"}));

    // A piece in the same line as "done".
    answer(FakeResponse::eventStream(test::eventStreamBody({chunk("last", true)})));
    StreamCancellation beforeDone;
    // Cancelling from the callback of the chunk in the "done" line keeps "complete" from being
    // reported.
    EXPECT_EQ(run(beforeDone, [beforeDone] { beforeDone.cancel(); }).entries, QStringList({"chunk:last"}));

    // While the stream waits for the service, which never sends the rest: the run ends anyway.
    FakeResponse stalled = FakeResponse::eventStream(test::eventStreamBody({chunk("a")}));
    // This piece's condition never holds, so the service stalls. A timer cancels the run 20 ms
    // after the first chunk, and the run must still end.
    stalled.chunks.append(FakeChunk {test::eventStreamBody({chunk("b", true)}), 0ms, [] { return false; }});
    answer(stalled);
    StreamCancellation waiting;
    EXPECT_EQ(run(waiting, [waiting] { QTimer::singleShot(20ms, [waiting] { waiting.cancel(); }); }).entries,
              QStringList({"chunk:a"}));

    // Before it starts: nothing is sent.
    const qsizetype sent = m_service.requests().size();
    // Cancelled before the run: no callbacks, and the request count stays the same.
    StreamCancellation early;
    early.cancel();
    EXPECT_TRUE(run(early).entries.isEmpty());
    EXPECT_EQ(m_service.requests().size(), sent);
}

TEST_F(RewriteQueryStreamTest, SilenceAndWholeTimeLimits)
{
    FakeResponse silent = FakeResponse::eventStream(test::eventStreamBody({chunk("a")}));
    // The second piece comes after 500 ms of silence.
    silent.chunks.append(FakeChunk {test::eventStreamBody({chunk("b", true)}), 500ms, {}});
    FakeResponse trickle = FakeResponse::eventStream({});
    // Nine pieces, each 60 ms apart, take about half a second in all. No single gap reaches a 1 s
    // silence limit, but the whole run passes 200 ms.
    for (int i = 0; i < 8; ++i)
        trickle.chunks.append(FakeChunk {test::eventStreamBody({chunk("t")}), 60ms, {}});
    trickle.chunks.append(FakeChunk {test::eventStreamBody({R"({"done":true})"}), 60ms, {}});

    struct Case
    {
        const char *name;
        FakeResponse response;
        StreamTimeouts timeouts;
        bool timesOut;
    };
    // The timeouts are given as {silence, whole run}. For example, "silent too long" fails because
    // 500 ms of silence is more than 150 ms.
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
        // Called directly, with the key "k", so each case can pass its own timeouts.
        runTask(streamRewriteQuery(m_service.baseAddress(), QStringLiteral("k"), dictationQuery(), log.callbacks(), {},
                                   c.timeouts));
        // Checked first, so last() is never called on an empty list.
        ASSERT_FALSE(log.entries.isEmpty());
        EXPECT_EQ(log.terminalCount(), 1);
        EXPECT_EQ(log.entries.last(), c.timesOut ? QStringLiteral("error:network") : QStringLiteral("complete"));
        if (c.timesOut) {
            // A timed-out run is reported as a network error with this cause description.
            EXPECT_EQ(log.errors.first().causeDescription(), QStringLiteral("The request timed out."));
        }
    }
}

} // namespace
} // namespace quill
