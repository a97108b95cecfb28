// The fake web service is the peer of every client test, so it is tested on its own first:
// what it records, how it cuts and drops streams, and its WebSocket sessions.
#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <memory>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// What one request brought back, filled in by the reply's signals as they arrive.
struct Fetch
{
    QByteArray body;
    QList<qsizetype> readSizes; // bytes per readyRead, in order
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no HTTP status arrived.
    int status = 0;
    // Set last, once the reply has finished and every other field holds its final value.
    bool finished = false;
};

class FakeWebServiceTest : public ::testing::Test
{
protected:
    // Every test needs the service up, so a service that failed to listen stops the test here.
    void SetUp() override { ASSERT_TRUE(m_service.isListening()); }

    // The target, path and query together, is appended to the service's base address as it stands.
    QUrl url(const QByteArray &target) const
    {
        return QUrl(m_service.baseAddress() + QString::fromLatin1(target));
    }

    // Sends a request and reads the body as it arrives.
    std::shared_ptr<Fetch> start(QNetworkRequest request, const QByteArray &method = "GET", const QByteArray &body = {})
    {
        // Shared with both slots, so the Fetch lives on after the caller drops it, for as long as
        // the reply does.
        auto fetch = std::make_shared<Fetch>();
        QNetworkReply *reply = m_network.sendCustomRequest(request, method, body);
        // The reply is the context of each connection, so the slots go away when the reply is
        // deleted; empty reads are skipped, so readSizes lists only reads that brought bytes.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [fetch, reply] {
            const QByteArray bytes = reply->readAll();
            if (!bytes.isEmpty()) {
                fetch->body += bytes;
                fetch->readSizes.append(bytes.size());
            }
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [fetch, reply] {
            // Takes whatever is still buffered, so bytes not yet read by a readyRead slot still
            // end up in the body.
            fetch->body += reply->readAll();
            fetch->error = reply->error();
            fetch->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            fetch->finished = true;
            // Deleted later rather than at once, because the reply is still emitting this signal.
            reply->deleteLater();
        });
        return fetch;
    }

    // Like start, but waits until the reply has finished; a wait that gives up is reported, and
    // the Fetch is returned as it stands.
    std::shared_ptr<Fetch> fetch(QNetworkRequest request, const QByteArray &method = "GET", const QByteArray &body = {})
    {
        auto result = start(std::move(request), method, body);
        EXPECT_TRUE(waitUntil([&] { return result->finished; }));
        return result;
    }

    // Declared first, so it is destroyed after the network manager that talks to it.
    FakeWebService m_service;
    QNetworkAccessManager m_network;
};

TEST_F(FakeWebServiceTest, RecordsRequestsAsSent)
{
    // One queued answer, so the service must record exactly one request.
    m_service.enqueue("POST", FakeRoutes::query, FakeResponse::json(200, QByteArray("{}")));
    QNetworkRequest request(url("/query?x=1"));
    request.setRawHeader("Authorization", "Bearer key");
    request.setRawHeader("X-Client", "test");
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("X-Padded", "a b  ");
    const auto result = fetch(request, "POST", "{\"prompt\":\"h\xc3\xa9\"}");

    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(m_service.requests().size(), 1);
    const RecordedRequest &recorded = m_service.requests().first();
    EXPECT_EQ(recorded.method, "POST");
    // The target keeps the query, and path and query split it at the question mark.
    EXPECT_EQ(recorded.target, "/query?x=1");
    EXPECT_EQ(recorded.path(), "/query");
    EXPECT_EQ(recorded.query(), "x=1");
    // Header names are looked up without regard to case.
    EXPECT_EQ(recorded.header("authorization"), QByteArray("Bearer key"));
    EXPECT_EQ(recorded.header("X-CLIENT"), QByteArray("test"));
    // Recorded as it went out: white space at the end of a value is part of it.
    EXPECT_EQ(recorded.header("X-Padded"), QByteArray("a b  "));
    EXPECT_EQ(recorded.body, "{\"prompt\":\"h\xc3\xa9\"}");
}

TEST_F(FakeWebServiceTest, AnswersQueuedThenHandlerThenNotFound)
{
    // Two queued answers and a handler on one route; each queued answer is used once, and the
    // handler answers only after both are gone.
    m_service.enqueue("GET", FakeRoutes::personas, FakeResponse::json(200, QByteArray("[1]")));
    m_service.enqueue("GET", "/personas", FakeResponse::json(200, QByteArray("[2]")));
    m_service.setHandler("GET", "/personas", [](const RecordedRequest &request) {
        return FakeResponse::text(201, "handled " + request.query());
    });

    EXPECT_EQ(fetch(QNetworkRequest(url(FakeRoutes::personas)))->body, "[1]"); // exact target first
    EXPECT_EQ(fetch(QNetworkRequest(url(FakeRoutes::personas)))->body, "[2]"); // then the bare path
    const auto handled = fetch(QNetworkRequest(url("/personas?a=b")));
    EXPECT_EQ(handled->status, 201);
    EXPECT_EQ(handled->body, "handled a=b");
    // A route with no answer gives 404.
    EXPECT_EQ(fetch(QNetworkRequest(url("/user")))->status, 404);
    // The method is part of the route.
    EXPECT_EQ(fetch(QNetworkRequest(url("/personas")), "POST", "x")->status, 404);
    // Every request is recorded, even those answered 404: five in all, four of them to path
    // /personas whatever their query or method (two queued, the handler's, and the POST).
    EXPECT_EQ(m_service.requests().size(), 5);
    EXPECT_EQ(m_service.requestsTo("/personas").size(), 4);
}

TEST_F(FakeWebServiceTest, StreamCutAtEveryOffsetArrivesWhole)
{
    // Line ends of every kind and characters of two, three and four UTF-8 bytes, so that the
    // cuts fall between a CR and its LF and inside characters.
    const QByteArray body = "data: {\"content\":\"h\xc3\xa9\"}\r\n\r\n"
                            "data: {\"content\":\"\xe2\x82\xac \xf0\x9f\x8e\xa4\"}\r\r"
                            "data: {\"done\":true}\n\n";
    // Every cut from one byte to one byte short of the body.
    for (qsizetype cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::shared_ptr<Fetch> result;
        // Two pieces: the first cut bytes, then the rest.
        FakeResponse response = FakeResponse::eventStream(body, {cut});
        // The rest goes out only once the client holds the first piece: each cut is real.
        response.chunks[1].sendWhen = [&result, cut] { return result && result->body.size() >= cut; };
        m_service.enqueue("POST", FakeRoutes::query, response);

        // result is set only here, after the answer is queued, which is why the condition above
        // checks it for null.
        result = start(QNetworkRequest(url(FakeRoutes::query)), "POST", "{}");
        ASSERT_TRUE(waitUntil([&] { return result->finished; }));
        EXPECT_EQ(result->error, QNetworkReply::NoError);
        EXPECT_EQ(result->body, body);
        ASSERT_FALSE(result->readSizes.isEmpty());
        // The first read holding exactly cut bytes shows that the two pieces reached the client
        // apart.
        EXPECT_EQ(result->readSizes.first(), cut);
    }
}

TEST_F(FakeWebServiceTest, BodyFramingsDeliverTheSameBytes)
{
    const QByteArray body = "data: one\n\ndata: two\n\n";
    // The same body, cut into pieces at 5 and 12, under each way of framing it; the framing's
    // number goes into any failure message.
    for (const BodyFraming framing : {BodyFraming::contentLength, BodyFraming::chunked, BodyFraming::untilClose}) {
        FakeResponse response = FakeResponse::eventStream(body, {5, 12}, 5ms);
        response.framing = framing;
        m_service.enqueue("GET", "/query", response);
        const auto result = fetch(QNetworkRequest(url("/query")));
        EXPECT_EQ(result->error, QNetworkReply::NoError) << int(framing);
        EXPECT_EQ(result->body, body) << int(framing);
    }
}

TEST_F(FakeWebServiceTest, DroppedStreamFailsAfterTheFirstPieces)
{
    // Cut at 22, the end of the first line with its LF; after the rest, which stops mid line, the
    // connection is dropped.
    m_service.enqueue("POST", FakeRoutes::dictationProcess,
                      FakeResponse::eventStream("data: {\"partial\":\"a\"}\n\ndata: {\"par", {22}, 5ms).thenDrop());
    const auto result = fetch(QNetworkRequest(url(FakeRoutes::dictationProcess)), "POST", "x");
    // The status and every byte sent arrive, yet the reply ends in an error because the body was
    // cut short.
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "data: {\"partial\":\"a\"}\n\ndata: {\"par");
    EXPECT_NE(result->error, QNetworkReply::NoError);
}

TEST_F(FakeWebServiceTest, ChunksAsWrittenAndResets)
{
    // The test writes the chunk framing, so a body can end inside a chunk.
    FakeResponse raw;
    raw.framing = BodyFraming::chunkedAsWritten;
    // A 4-byte chunk, then a 2-byte chunk followed by the zero-size chunk that ends the body.
    raw.chunks = {FakeChunk {"4\r\nabcd\r\n", 0ms, {}}, FakeChunk {"2\r\nef\r\n0\r\n\r\n", 5ms, {}}};
    m_service.enqueue("GET", "/raw", raw);
    const auto whole = fetch(QNetworkRequest(url("/raw")));
    EXPECT_EQ(whole->error, QNetworkReply::NoError);
    EXPECT_EQ(whole->body, "abcdef");

    // A reset after the pieces that were sent, which arrive first. (Qt itself sometimes takes
    // such an end for a whole body: the stream tests check that the clients never do.)
    FakeResponse reset = FakeResponse::eventStream("data: a\n\n", {}, 0ms);
    // The body goes out in one piece with no cuts, and an empty piece is appended after it before
    // thenReset.
    reset.chunks.append(FakeChunk {{}, 50ms, {}});
    m_service.enqueue("GET", "/reset", reset.thenReset());
    const auto cut = fetch(QNetworkRequest(url("/reset")));
    // The error is left unchecked; only the bytes sent before the reset must arrive.
    EXPECT_EQ(cut->body, "data: a\n\n");
}

TEST_F(FakeWebServiceTest, DroppedConnectionGivesNoResponse)
{
    // A handler, not a queued answer: QNetworkAccessManager sends the request once more when
    // the connection closes before any answer.
    m_service.setHandler("GET", FakeRoutes::user, [](const RecordedRequest &) { return FakeResponse::droppedConnection(); });
    const auto result = fetch(QNetworkRequest(url(FakeRoutes::user)));
    EXPECT_NE(result->error, QNetworkReply::NoError);
    // Status 0 means no HTTP status line was ever received.
    EXPECT_EQ(result->status, 0);
    EXPECT_TRUE(result->body.isEmpty());
    // At least one request, since the manager's resend may add a second.
    EXPECT_GE(m_service.requests().size(), 1);
}

TEST_F(FakeWebServiceTest, WebSocketSessionExchangesScriptedFrames)
{
    FakeWebSocketScript script;
    // A session_start text is answered with a session_ready event, and any binary message is
    // echoed back with "!" after it.
    script.onMessage = [](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
        if (!message.isBinary && message.text().contains(QLatin1String("session_start")))
            session.sendEvent({{QStringLiteral("event"), QStringLiteral("session_ready")}});
        if (message.isBinary)
            session.sendBinary(message.data + "!");
    };
    m_service.setWebSocketScript(script);

    QWebSocket client;
    QStringList texts;
    QList<QByteArray> binaries;
    QList<QAbstractSocket::SocketError> errors;
    // qOverload picks the signal out of the overloads named error.
    QObject::connect(&client, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &client,
                     [&](QAbstractSocket::SocketError error) { errors.append(error); });
    QObject::connect(&client, &QWebSocket::textMessageReceived, &client, [&](const QString &text) { texts.append(text); });
    QObject::connect(&client, &QWebSocket::binaryMessageReceived, &client,
                     [&](const QByteArray &data) { binaries.append(data); });
    // The dictation path on the service's port, with a key the handshake must carry.
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/dictation").arg(m_service.port())));
    request.setRawHeader("Authorization", "Bearer sk_live");
    client.open(request);
    ASSERT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    // The client being connected does not show that the service has set up its session, so the
    // test waits for that too.
    ASSERT_TRUE(m_service.waitForWebSocketSessions(1));
    FakeWebSocketSession *session = m_service.webSocketSessions().first();
    EXPECT_EQ(session->handshake().method, "GET");
    EXPECT_EQ(session->handshake().target, "/ws/dictation");
    EXPECT_EQ(session->handshake().header("Authorization"), QByteArray("Bearer sk_live"));
    // Only headers the request set go out, and none set X-Client.
    EXPECT_FALSE(session->handshake().hasHeader("X-Client"));

    client.sendTextMessage(QStringLiteral("{\"type\":\"session_start\"}"));
    // The length is given because the bytes hold a zero, where a bare C string would end.
    client.sendBinaryMessage(QByteArray("\x01\x00\xff\x7f", 4));
    ASSERT_TRUE(waitUntil([&] { return texts.size() == 1 && binaries.size() == 1; }));
    EXPECT_EQ(texts.first(), QStringLiteral("{\"event\":\"session_ready\"}"));
    EXPECT_EQ(binaries.first(), QByteArray("\x01\x00\xff\x7f!", 5));
    // The session keeps what it received, text and binary apart.
    EXPECT_EQ(session->receivedTexts(), QStringList{QStringLiteral("{\"type\":\"session_start\"}")});
    EXPECT_EQ(session->receivedBinaries(), QList<QByteArray>{QByteArray("\x01\x00\xff\x7f", 4)});

    // A drop ends the connection without a closing handshake.
    session->drop();
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    // Exactly one error, the remote close, and no other.
    EXPECT_EQ(errors, QList{QAbstractSocket::RemoteHostClosedError});
}

TEST_F(FakeWebServiceTest, WebSocketCloseIsNormal)
{
    FakeWebSocketScript script;
    // On open the session sends one event and closes at once, before the client sends anything.
    script.onOpen = [](FakeWebSocketSession &session) {
        session.sendEvent({{QStringLiteral("event"), QStringLiteral("stream_end")}});
        session.close();
    };
    m_service.enqueueWebSocket(script);

    QWebSocket client;
    QStringList texts;
    QObject::connect(&client, &QWebSocket::textMessageReceived, &client, [&](const QString &text) { texts.append(text); });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/dictation").arg(m_service.port())));
    ASSERT_TRUE(m_service.waitForWebSocketSessions(1));
    // The session must see the disconnect before the client's state is checked.
    ASSERT_TRUE(m_service.webSocketSessions().first()->waitForDisconnect());
    EXPECT_TRUE(waitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(texts, QStringList{QStringLiteral("{\"event\":\"stream_end\"}")});
    // A close by the session, unlike a drop, gives the normal close code.
    EXPECT_EQ(client.closeCode(), QWebSocketProtocol::CloseCodeNormal);
}

TEST_F(FakeWebServiceTest, WebSocketHandshakeCanBeRefused)
{
    FakeWebSocketScript refusal;
    // One refusal with status 401 is queued, and two handshakes are then tried.
    refusal.refusal = FakeResponse::text(401, "no key");
    m_service.enqueueWebSocket(refusal);

    // Each attempt must report an error and must not end in the connected state.
    for (const QString &path : {QStringLiteral("/ws/dictation"), QStringLiteral("/ws/other")}) {
        SCOPED_TRACE(path.toStdString());
        QWebSocket client;
        bool failed = false;
        QObject::connect(&client, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &client, [&] { failed = true; });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_service.port()) + path));
        EXPECT_TRUE(waitUntil([&] { return failed; }));
        EXPECT_NE(client.state(), QAbstractSocket::ConnectedState);
    }
    // Neither attempt yields a session, yet both handshakes are recorded as requests, the second
    // with its own target.
    EXPECT_TRUE(m_service.webSocketSessions().isEmpty());
    ASSERT_EQ(m_service.requests().size(), 2);
    EXPECT_EQ(m_service.requests().at(1).target, "/ws/other");
}

} // namespace
} // namespace quill::test
