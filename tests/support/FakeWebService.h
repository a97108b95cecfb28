// A real web service for tests, in-process on 127.0.0.1 (an ephemeral port). It records
// every request exactly as it arrived and answers what the test scripts: a status and body,
// an event stream cut at chosen byte offsets with pauses, a connection dropped mid-stream,
// and WebSocket sessions on "/ws/dictation". It speaks plain HTTP/1.1 only.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <QWebSocketProtocol>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace quill::test {

// The service's routes, as the clients under test send them.
namespace FakeRoutes {
inline constexpr char user[] = "/user";
inline constexpr char personas[] = "/personas?includeBuiltin=true";
inline constexpr char query[] = "/query";
inline constexpr char dictationProcess[] = "/dictation/process";
inline constexpr char transcriptionWhisper[] = "/transcription/whisper";
inline constexpr char webSocketDictation[] = "/ws/dictation";
// OpenAI's, for the clients that take its address as an argument.
inline constexpr char openAITranscriptions[] = "/v1/audio/transcriptions";
inline constexpr char openAIModels[] = "/v1/models";
// "/personas/" + identifier + "/knowledge"
QByteArray knowledge(const QByteArray &encodedPersonaId);
} // namespace FakeRoutes

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // the request-target exactly as sent, query included
    HeaderList headers; // in the order sent, names as sent, values as sent after the colon's white space
    QByteArray body; // de-chunked when the client sent it chunked

    QByteArray path() const; // the target without its query
    QByteArray query() const; // after "?", empty when there is none
    // Case-insensitive; the first header of that name.
    std::optional<QByteArray> header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const { return header(name).has_value(); }
};

// One piece of a response body.
struct FakeChunk
{
    QByteArray bytes;
    std::chrono::milliseconds pauseBefore{0};
    // When set, the piece waits (after its pause) until this holds: lets a test send the next
    // piece only once the client has seen the previous one.
    std::function<bool()> sendWhen;
};

enum class BodyFraming {
    automatic, // Content-Length for one piece without pauses, else chunked
    contentLength,
    chunked,
    untilClose, // no length: the body ends when the connection closes
    chunkedAsWritten, // "Transfer-Encoding: chunked", the pieces written as they are: the test
                      // writes the chunk framing (and any terminating chunk) itself
};

struct FakeResponse
{
    int status = 200;
    HeaderList headers; // the framing header is added; don't script it
    QList<FakeChunk> chunks;
    BodyFraming framing = BodyFraming::automatic;
    std::chrono::milliseconds pauseBeforeHead{0};
    bool dropBeforeHead = false; // close the connection without any answer
    bool dropAfterChunks = false; // cut the connection after the last piece, body unfinished
    bool resetOnDrop = false; // a cut is a TCP reset, not an orderly close

    static FakeResponse withBody(int status, QByteArray body, QByteArray contentType);
    static FakeResponse json(int status, QByteArray json);
    static FakeResponse json(int status, const QJsonObject &object);
    static FakeResponse text(int status, QByteArray text);
    // A "text/event-stream" body cut at the given offsets (ascending), with a pause before
    // every piece but the first.
    static FakeResponse eventStream(const QByteArray &body, const QList<qsizetype> &cuts = {},
                                    std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    // QNetworkAccessManager sends a request once more when its connection closes before any
    // answer: serve this from a handler, not a queue, to make the drop stick.
    static FakeResponse droppedConnection();

    FakeResponse &header(QByteArray name, QByteArray value);
    FakeResponse &thenDrop();
    FakeResponse &thenReset(); // cut by a TCP reset after the last piece
};

// "data: <payload>\n\n" for each payload.
QByteArray eventStreamBody(const QList<QByteArray> &dataPayloads);

// The pieces of bytes between the offsets (ascending; 0 and size() may be left out).
QList<QByteArray> splitAt(const QByteArray &bytes, const QList<qsizetype> &offsets);

struct FakeWebSocketMessage
{
    bool isBinary = false;
    QByteArray data; // UTF-8 for a text message

    QString text() const { return QString::fromUtf8(data); }
};

class FakeWebSocketSession;

struct FakeWebSocketScript
{
    // When set, the opening handshake is answered with this instead of the upgrade.
    std::optional<FakeResponse> refusal;
    std::function<void(FakeWebSocketSession &)> onOpen;
    std::function<void(FakeWebSocketSession &, const FakeWebSocketMessage &)> onMessage;
};

// The service's side of one WebSocket connection.
class FakeWebSocketSession : public QObject
{
    Q_OBJECT

public:
    FakeWebSocketSession(RecordedRequest handshake, QWebSocket *socket, FakeWebSocketScript script,
                         QObject *parent);
    ~FakeWebSocketSession() override;

    const RecordedRequest &handshake() const { return m_handshake; }
    QWebSocket *socket() const { return m_socket; }

    const QList<FakeWebSocketMessage> &received() const { return m_received; }
    QStringList receivedTexts() const;
    QList<QByteArray> receivedBinaries() const;
    bool isDisconnected() const { return m_disconnected; }

    void sendText(const QString &text);
    void sendEvent(const QJsonObject &event); // compact JSON in a text frame
    void sendBinary(const QByteArray &data);
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);
    void drop(); // the TCP connection cut, no closing handshake

    bool waitForMessages(qsizetype count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    bool waitForDisconnect(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

Q_SIGNALS:
    void messageReceived();
    void disconnected();

private:
    friend class FakeWebService;

    void open();
    void handle(FakeWebSocketMessage message);

    RecordedRequest m_handshake;
    QPointer<QWebSocket> m_socket;
    FakeWebSocketScript m_script;
    QList<FakeWebSocketMessage> m_received;
    bool m_disconnected = false;
};

class FakeHttpConnection;

class FakeWebService : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<FakeResponse(const RecordedRequest &)>;

    explicit FakeWebService(QObject *parent = nullptr);
    ~FakeWebService() override;

    bool isListening() const;
    quint16 port() const;
    QString baseAddress() const; // "http://127.0.0.1:<port>", no trailing slash

    // A route is a request-target as sent ("/personas?includeBuiltin=true"), or a path without
    // a query, which then matches any query. Queued answers are used once each, in order,
    // before the handler of the same route; exact targets win over bare paths. Anything
    // unscripted is answered 404.
    void enqueue(const QByteArray &method, const QByteArray &route, FakeResponse response);
    void setHandler(const QByteArray &method, const QByteArray &route, Handler handler);

    // Sessions on "/ws/dictation": a queued script serves one session, else the default.
    void enqueueWebSocket(FakeWebSocketScript script);
    void setWebSocketScript(FakeWebSocketScript script);

    // Every HTTP request and WebSocket handshake, in arrival order.
    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QByteArray &path) const;
    bool waitForRequests(qsizetype count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    const QList<FakeWebSocketSession *> &webSocketSessions() const { return m_sessions; }
    bool waitForWebSocketSessions(qsizetype count,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    qsizetype connectionCount() const { return m_connectionCount; }

private:
    friend class FakeHttpConnection;

    struct Route
    {
        QList<FakeResponse> queued;
        Handler handler;
    };

    struct PendingUpgrade
    {
        RecordedRequest handshake;
        FakeWebSocketScript script;
    };

    void acceptConnections();
    void acceptWebSocket();
    FakeResponse answer(const RecordedRequest &request);
    void record(const RecordedRequest &request);
    // The script for a handshake, or a refusal to send back.
    std::optional<FakeResponse> upgrade(const RecordedRequest &handshake, QTcpSocket *socket);

    QTcpServer *m_server;
    QWebSocketServer *m_webSocketServer;
    QHash<QByteArray, Route> m_routes; // key: method + ' ' + route
    QList<FakeWebSocketScript> m_queuedScripts;
    FakeWebSocketScript m_defaultScript;
    QHash<quint16, PendingUpgrade> m_pendingUpgrades; // by the client's port
    QList<RecordedRequest> m_requests;
    QList<FakeWebSocketSession *> m_sessions;
    qsizetype m_connectionCount = 0;
};

} // namespace quill::test
