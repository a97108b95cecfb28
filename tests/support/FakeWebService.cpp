/*
 * Runs a local HTTP server on a free loopback port that records each request and answers it with a
 * scripted response. It also hands WebSocket upgrades of the dictation route to a
 * QWebSocketServer. Each accepted TCP socket gets a FakeHttpConnection, which buffers bytes,
 * parses whole requests, records them, asks answer() for a response and plays it as a queue of
 * timed, optionally gated write, drop and close actions. A route answers first from its queue,
 * then from its handler, and otherwise with a 404. Upgrades take the next queued WebSocket script,
 * or the default one, and become FakeWebSocketSessions once the handshake completes.
 */
#include "support/FakeWebService.h"

#include "support/TaskRunner.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/socket.h>

namespace quill::test {

using namespace std::chrono_literals;

namespace {

// Only the status codes these fakes use get their standard phrase; any other code still gets a
// well-formed status line with the generic word Status.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The first match wins, and names compare case-insensitively, as HTTP header names do; the value
// is returned untrimmed.
std::optional<QByteArray> findHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Only the Upgrade header decides, with white space around its value ignored; the Connection
// header is not inspected.
bool isWebSocketUpgrade(const RecordedRequest &request)
{
    const auto upgrade = request.header("Upgrade");
    return upgrade && upgrade->trimmed().compare("websocket", Qt::CaseInsensitive) == 0;
}

struct ParsedHead
{
    RecordedRequest request;
    qsizetype headSize = 0; // request line and headers, with the blank line
};

// The request line and headers at the start of bytes, or nothing while they are incomplete.
// A request line that isn't "METHOD target version" yields an empty method.
std::optional<ParsedHead> parseHead(const QByteArray &bytes)
{
    // Nothing is parsed until the blank line arrives, so a head split over several reads is tried
    // again on the next read.
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    ParsedHead head;
    // headSize includes the four bytes of CRLF CRLF: for "GET / HTTP/1.1" followed by the blank
    // line, end is 14 and headSize is 18.
    head.headSize = end + 4;
    // Lines are split on LF alone and a trailing CR is stripped from each, so bare-LF line ends
    // inside the head are also accepted.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).chopped(lines.value(0).endsWith('\r') ? 1 : 0).split(' ');
    // Any other count of space-separated parts, for example from a doubled space, leaves the
    // method empty, and processBuffer answers that with 400.
    if (requestLine.size() == 3) {
        head.request.method = requestLine.at(0);
        head.request.target = requestLine.at(1);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one that starts with a colon, is skipped instead of failing the
        // request.
        if (colon <= 0)
            continue;
        // The value as it arrived: only the white space after the colon is not part of it.
        qsizetype start = colon + 1;
        while (start < line.size() && (line.at(start) == ' ' || line.at(start) == '\t'))
            ++start;
        // Names keep their case, duplicate headers all stay in arrival order, and trailing white
        // space stays in the value.
        head.request.headers.append(std::pair(line.left(colon), line.mid(start)));
    }
    return head;
}

} // namespace

// The id is inserted as given, so the caller passes it already encoded for a path.
QByteArray FakeRoutes::knowledge(const QByteArray &encodedPersonaId)
{
    return "/personas/" + encodedPersonaId + "/knowledge";
}

// ---------------------------------------------------------------------------------------
// RecordedRequest, FakeResponse

QByteArray RecordedRequest::path() const
{
    // Everything before the first question mark is the path: "/a?b=1" gives the path "/a" and the
    // query "b=1"; with no question mark the query is empty.
    const qsizetype question = target.indexOf('?');
    return question < 0 ? target : target.left(question);
}

QByteArray RecordedRequest::query() const
{
    const qsizetype question = target.indexOf('?');
    return question < 0 ? QByteArray() : target.mid(question + 1);
}

std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const { return findHeader(headers, name); }

FakeResponse FakeResponse::withBody(int status, QByteArray body, QByteArray contentType)
{
    FakeResponse response;
    response.status = status;
    // An empty content type adds no Content-Type header.
    if (!contentType.isEmpty())
        response.header("Content-Type", std::move(contentType));
    // The whole body is one chunk with no pause, which respond() sends with Content-Length under
    // automatic framing.
    response.chunks.append(FakeChunk {std::move(body), 0ms, {}});
    return response;
}

FakeResponse FakeResponse::json(int status, QByteArray json)
{
    return withBody(status, std::move(json), "application/json");
}

FakeResponse FakeResponse::json(int status, const QJsonObject &object)
{
    return json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

FakeResponse FakeResponse::text(int status, QByteArray text)
{
    return withBody(status, std::move(text), "text/plain; charset=utf-8");
}

FakeResponse FakeResponse::eventStream(const QByteArray &body, const QList<qsizetype> &cuts,
                                       std::chrono::milliseconds pause)
{
    FakeResponse response;
    response.header("Content-Type", "text/event-stream");
    response.framing = BodyFraming::chunked;
    // A 10-byte body with cuts {4} gives pieces of 4 and 6 bytes; the first goes out at once and
    // each later piece waits for pause. Chunked framing sends each piece as its own HTTP chunk.
    const QList<QByteArray> pieces = splitAt(body, cuts);
    for (qsizetype i = 0; i < pieces.size(); ++i)
        response.chunks.append(FakeChunk {pieces.at(i), i == 0 ? 0ms : pause, {}});
    return response;
}

FakeResponse FakeResponse::droppedConnection()
{
    FakeResponse response;
    // No head is written: respond() aborts the connection once pauseBeforeHead has passed.
    response.dropBeforeHead = true;
    return response;
}

FakeResponse &FakeResponse::header(QByteArray name, QByteArray value)
{
    headers.append(std::pair(std::move(name), std::move(value)));
    return *this;
}

FakeResponse &FakeResponse::thenDrop()
{
    // The chunks are followed by an abort instead of the terminating zero chunk, so the client
    // sees a body cut short.
    dropAfterChunks = true;
    return *this;
}

FakeResponse &FakeResponse::thenReset()
{
    dropAfterChunks = true;
    // Same as thenDrop, but the abort is made to send a TCP reset.
    resetOnDrop = true;
    return *this;
}

// Each payload becomes one event-stream data event ended by a blank line, so {"a", "b"} gives
// "data: a", blank line, "data: b", blank line; newlines inside a payload are not split into
// separate data lines.
QByteArray eventStreamBody(const QList<QByteArray> &dataPayloads)
{
    QByteArray body;
    for (const QByteArray &payload : dataPayloads)
        body += "data: " + payload + "\n\n";
    return body;
}

// Offsets must rise. An offset that is not past the previous cut, or not inside the bytes, is
// skipped, so "abcdef" with {2, 2, 9, 4} gives "ab", "cd" and "ef". Only empty input yields an
// empty piece.
QList<QByteArray> splitAt(const QByteArray &bytes, const QList<qsizetype> &offsets)
{
    QList<QByteArray> pieces;
    qsizetype start = 0;
    for (const qsizetype offset : offsets) {
        if (offset <= start || offset >= bytes.size())
            continue;
        pieces.append(bytes.mid(start, offset - start));
        start = offset;
    }
    pieces.append(bytes.mid(start));
    return pieces;
}

// ---------------------------------------------------------------------------------------
// One HTTP connection: parses requests as they arrive and plays the scripted answers.

class FakeHttpConnection : public QObject
{
public:
    // The connection is a child of the socket, so it is destroyed together with the socket.
    FakeHttpConnection(FakeWebService *service, QTcpSocket *socket)
        : QObject(socket)
        , m_service(service)
        , m_socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, &FakeHttpConnection::onReadyRead);
        // "disconnected" can come from the socket's own destructor, when only its QObject part
        // is still alive: reach it through that part alone.
        QObject *const socketObject = socket;
        // Setting m_closing stops processBuffer from taking further requests. An upgraded socket
        // is left alone here because the WebSocket side now owns it.
        connect(socket, &QTcpSocket::disconnected, this, [this, socketObject] {
            m_closing = true;
            if (!m_upgraded)
                socketObject->deleteLater();
        });
        // Bytes that arrived before readyRead was connected are handled at once.
        if (socket->bytesAvailable() > 0)
            onReadyRead();
    }

private:
    struct Action
    {
        // write sends bytes, drop aborts, close disconnects in an orderly way, and finish ends the
        // response while keeping the connection open for the next request.
        enum Kind { write, drop, close, finish } kind = finish;
        QByteArray bytes;
        std::chrono::milliseconds pause {0};
        // When set, the action waits until the gate returns true, polled every 2 ms after any
        // pause.
        std::function<bool()> gate;
    };

    void onReadyRead()
    {
        // The QPointer is null once the socket is gone; after an upgrade, all incoming bytes
        // belong to the WebSocket server.
        if (!m_socket || m_upgraded)
            return;
        if (m_firstRequest) {
            // An upgrade request must stay unread: QWebSocketServer reads it itself.
            const QByteArray peeked = m_socket->peek(m_socket->bytesAvailable());
            const auto head = parseHead(peeked);
            // The head is still incomplete; peeking left the bytes in the socket, so the next
            // readyRead sees them again together with the new ones.
            if (!head)
                return;
            m_firstRequest = false;
            if (isWebSocketUpgrade(head->request)) {
                // This disconnect comes first, so no further readyRead reaches this connection
                // while the WebSocket server reads the handshake.
                disconnect(m_socket, &QTcpSocket::readyRead, this, &FakeHttpConnection::onReadyRead);
                m_upgraded = true;
                const auto refusal = m_service->upgrade(head->request, m_socket);
                // A refused upgrade falls back to plain HTTP: the peeked head is consumed now, and
                // the refusal is sent with the connection closing afterwards.
                if (refusal) {
                    m_upgraded = false;
                    m_socket->read(head->headSize);
                    respond(*refusal, true);
                }
                return;
            }
        }
        // Later requests, and a first request that is not an upgrade, are read and buffered here.
        m_buffer += m_socket->readAll();
        processBuffer();
    }

    void processBuffer()
    {
        // Requests are served one at a time. While a response is still playing its timed actions,
        // further requests stay buffered, and runActions comes back here when it is done, which
        // keeps pipelined responses in order.
        while (!m_responding && !m_closing) {
            auto request = takeRequest();
            if (!request)
                return;
            // A malformed request is answered with 400 and the connection closes; it is never
            // recorded.
            if (request->method.isEmpty()) {
                respond(FakeResponse::text(400, "malformed request"), true);
                return;
            }
            m_service->record(*request);
            const auto connection = request->header("Connection");
            // Only a Connection value of "close", in any case, closes after the response; the
            // request's HTTP version is not considered.
            const bool closeAfter = connection && connection->compare("close", Qt::CaseInsensitive) == 0;
            respond(m_service->answer(*request), closeAfter);
        }
    }

    // The next whole request in the buffer, consumed; nothing while it is incomplete.
    std::optional<RecordedRequest> takeRequest()
    {
        auto head = parseHead(m_buffer);
        if (!head)
            return std::nullopt;
        RecordedRequest request = std::move(head->request);
        qsizetype position = head->headSize;
        // Chunked transfer encoding takes precedence over Content-Length when both are present.
        const auto transferEncoding = request.header("Transfer-Encoding");
        if (transferEncoding && transferEncoding->contains("chunked")) {
            QByteArray body;
            while (true) {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n", position);
                if (lineEnd < 0)
                    return std::nullopt;
                bool ok = false;
                // The size line is hex with any ";" extension dropped: "1a;x=y" gives 26.
                const qsizetype size
                    = m_buffer.mid(position, lineEnd - position).split(';').value(0).trimmed().toLongLong(&ok, 16);
                // A size that cannot be read yields a request with an empty method, which
                // processBuffer answers with 400; the buffer is left untouched.
                if (!ok)
                    return RecordedRequest {}; // malformed
                position = lineEnd + 2;
                // The request waits until the chunk data and its trailing CRLF are all buffered.
                if (m_buffer.size() < position + size + 2)
                    return std::nullopt;
                body += m_buffer.mid(position, size);
                position += size + 2;
                // The zero-size chunk ends the body, and its closing CRLF has already been stepped
                // over.
                if (size == 0)
                    break;
            }
            request.body = body;
        } else if (const auto length = request.header("Content-Length")) {
            // A length that is not a number reads as zero, so the body is taken as empty.
            const qsizetype size = length->toLongLong();
            if (m_buffer.size() < position + size)
                return std::nullopt;
            request.body = m_buffer.mid(position, size);
            position += size;
        }
        // Only this request's bytes are consumed; pipelined bytes after it stay for the next pass
        // of the loop.
        m_buffer.remove(0, position);
        return request;
    }

    void respond(const FakeResponse &response, bool closeAfter)
    {
        // From here until runActions completes every action, processBuffer leaves further requests
        // in the buffer.
        m_responding = true;
        m_actions.clear();
        m_next = 0;
        m_pauseDone = false;

        // Kept for runActions, which applies it only when it reaches a drop action.
        m_resetOnDrop = response.resetOnDrop;
        if (response.dropBeforeHead) {
            m_actions.append({Action::drop, {}, response.pauseBeforeHead, {}});
            runActions();
            return;
        }

        BodyFraming framing = response.framing;
        // Content-Length is chosen only for at most one chunk with no pause, no gate and no drop
        // after it. Anything timed, gated or dropped goes chunked, so the client can receive
        // pieces before the end: withBody gets Content-Length and a two-piece stream gets chunked.
        if (framing == BodyFraming::automatic) {
            bool plain = response.chunks.size() <= 1 && !response.dropAfterChunks;
            for (const FakeChunk &chunk : response.chunks)
                plain = plain && chunk.pauseBefore == 0ms && !chunk.sendWhen;
            framing = plain ? BodyFraming::contentLength : BodyFraming::chunked;
        }
        // untilClose sends no length, so the connection closing is what ends the body.
        const bool closes = closeAfter || framing == BodyFraming::untilClose;

        QByteArray head
            = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        // Scripted headers are written as given, ahead of the generated framing and Connection
        // headers.
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (framing == BodyFraming::contentLength) {
            qsizetype length = 0;
            for (const FakeChunk &chunk : response.chunks)
                length += chunk.bytes.size();
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        } else if (framing == BodyFraming::chunked || framing == BodyFraming::chunkedAsWritten) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        if (closes)
            head += "Connection: close\r\n";
        head += "\r\n";
        // The head itself waits for pauseBeforeHead.
        m_actions.append({Action::write, head, response.pauseBeforeHead, {}});

        for (const FakeChunk &chunk : response.chunks) {
            QByteArray bytes = chunk.bytes;
            // An empty HTTP chunk would end the body: an empty piece only pauses.
            if (framing == BodyFraming::chunked && !bytes.isEmpty())
                bytes = QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
            // Under chunked framing each non-empty piece goes out as its size in hex, CRLF, the
            // bytes and CRLF, so 5 bytes of "hello" become "5", CRLF, "hello", CRLF.
            m_actions.append({Action::write, bytes, chunk.pauseBefore, chunk.sendWhen});
        }
        if (response.dropAfterChunks) {
            m_actions.append({Action::drop, {}, 0ms, {}});
        } else {
            // The zero-size chunk ends a chunked body; a drop skips it and leaves the body
            // unfinished.
            if (framing == BodyFraming::chunked)
                m_actions.append({Action::write, "0\r\n\r\n", 0ms, {}});
            // finish keeps the connection open for the next request; close ends it after the
            // response.
            m_actions.append({closes ? Action::close : Action::finish, {}, 0ms, {}});
        }
        runActions();
    }

    // Actions run in order until one has to wait, and a timer then resumes the loop. m_pauseDone
    // records that the current action's pause has already passed, so resuming does not pause
    // again.
    void runActions()
    {
        // The loop stops when the socket has been destroyed.
        while (m_socket && m_next < m_actions.size()) {
            const Action &action = m_actions.at(m_next);
            if (action.pause > 0ms && !m_pauseDone) {
                m_pauseDone = true;
                QTimer::singleShot(action.pause, this, [this] { runActions(); });
                return;
            }
            if (action.gate && !action.gate()) {
                // An unmet gate is polled again every 2 ms without repeating the pause.
                QTimer::singleShot(2ms, this, [this] { runActions(); });
                return;
            }
            // Cleared so the next action's own pause is honoured.
            m_pauseDone = false;
            ++m_next;
            switch (action.kind) {
            case Action::write:
                if (!action.bytes.isEmpty()) {
                    m_socket->write(action.bytes);
                    // Flushing sends the bytes at once, so a scripted pause between pieces is
                    // visible to the client.
                    m_socket->flush();
                }
                break;
            case Action::drop:
                m_closing = true;
                if (m_resetOnDrop) {
                    // No lingering: closing sends a TCP reset instead of an orderly end.
                    const linger immediate {1, 0};
                    ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediate,
                                 sizeof immediate);
                }
                // Dropping and closing both return without clearing m_responding, and with
                // m_closing set, no further request on this connection is answered.
                m_socket->abort();
                return;
            case Action::close:
                m_closing = true;
                m_socket->disconnectFromHost();
                return;
            case Action::finish:
                break;
            }
        }
        // Reached only after every action has run, which frees the connection for the next
        // buffered request.
        m_responding = false;
        processBuffer();
    }

    FakeWebService *m_service;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    bool m_firstRequest = true;
    bool m_upgraded = false;
    bool m_responding = false;
    bool m_closing = false;
    QList<Action> m_actions;
    qsizetype m_next = 0;
    bool m_pauseDone = false;
    bool m_resetOnDrop = false;
};

// ---------------------------------------------------------------------------------------
// FakeWebSocketSession

FakeWebSocketSession::FakeWebSocketSession(RecordedRequest handshake, QWebSocket *socket, FakeWebSocketScript script,
                                           QObject *parent)
    : QObject(parent)
    , m_handshake(std::move(handshake))
    , m_socket(socket)
    , m_script(std::move(script))
{
    // The session takes ownership of the socket, so the socket is deleted together with it.
    socket->setParent(this);
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        // Text frames are kept as UTF-8 bytes and marked as not binary.
        handle({false, text.toUtf8()});
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &data) { handle({true, data}); });
    connect(socket, &QWebSocket::disconnected, this, [this] {
        m_disconnected = true;
        Q_EMIT disconnected();
    });
}

FakeWebSocketSession::~FakeWebSocketSession()
{
    if (m_socket) {
        // Signals are cut first, so the abort's disconnected signal never reaches a session that
        // is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void FakeWebSocketSession::open()
{
    // The service calls this only after the session is listed, so onOpen may send at once.
    if (m_script.onOpen)
        m_script.onOpen(*this);
}

void FakeWebSocketSession::handle(FakeWebSocketMessage message)
{
    // The message is stored and signalled before the script's onMessage runs, so the script
    // already finds it among the received messages.
    m_received.append(message);
    Q_EMIT messageReceived();
    if (m_script.onMessage)
        m_script.onMessage(*this, message);
}

QStringList FakeWebSocketSession::receivedTexts() const
{
    QStringList texts;
    for (const FakeWebSocketMessage &message : m_received) {
        if (!message.isBinary)
            texts.append(message.text());
    }
    return texts;
}

QList<QByteArray> FakeWebSocketSession::receivedBinaries() const
{
    QList<QByteArray> frames;
    for (const FakeWebSocketMessage &message : m_received) {
        if (message.isBinary)
            frames.append(message.data);
    }
    return frames;
}

void FakeWebSocketSession::sendText(const QString &text)
{
    if (m_socket) {
        m_socket->sendTextMessage(text);
        // Flushed at once so the client receives the frame without waiting for the event loop.
        m_socket->flush();
    }
}

void FakeWebSocketSession::sendEvent(const QJsonObject &event)
{
    sendText(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

void FakeWebSocketSession::sendBinary(const QByteArray &data)
{
    if (m_socket) {
        m_socket->sendBinaryMessage(data);
        m_socket->flush();
    }
}

void FakeWebSocketSession::close(QWebSocketProtocol::CloseCode code)
{
    // close sends a close frame with the code; drop aborts without one.
    if (m_socket)
        m_socket->close(code);
}

void FakeWebSocketSession::drop()
{
    if (m_socket)
        m_socket->abort();
}

bool FakeWebSocketSession::waitForMessages(qsizetype count, std::chrono::milliseconds deadline) const
{
    // count is measured against every message since the session opened, not only those received
    // after this call.
    return waitUntil([&] { return m_received.size() >= count; }, deadline);
}

bool FakeWebSocketSession::waitForDisconnect(std::chrono::milliseconds deadline) const
{
    return waitUntil([&] { return m_disconnected; }, deadline);
}

// ---------------------------------------------------------------------------------------
// FakeWebService

FakeWebService::FakeWebService(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_webSocketServer(new QWebSocketServer(QStringLiteral("fake-web-service"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeWebService::acceptConnections);
    connect(m_webSocketServer, &QWebSocketServer::newConnection, this, &FakeWebService::acceptWebSocket);
    // Port 0 lets the system choose a free port, which port() reads back; a failed listen shows in
    // isListening.
    m_server->listen(QHostAddress::LocalHost, 0);
}

FakeWebService::~FakeWebService() { m_server->close(); }

bool FakeWebService::isListening() const { return m_server->isListening(); }

quint16 FakeWebService::port() const { return m_server->serverPort(); }

QString FakeWebService::baseAddress() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

void FakeWebService::enqueue(const QByteArray &method, const QByteArray &route, FakeResponse response)
{
    // The key is the method, a space and the route, as in "POST /x". Queued responses are used
    // first in, first out, each only once, and ahead of any handler.
    m_routes[method + ' ' + route].queued.append(std::move(response));
}

void FakeWebService::setHandler(const QByteArray &method, const QByteArray &route, Handler handler)
{
    // A later handler replaces the earlier one for the same key.
    m_routes[method + ' ' + route].handler = std::move(handler);
}

// Queued scripts are used one per accepted upgrade, before the default script.
void FakeWebService::enqueueWebSocket(FakeWebSocketScript script) { m_queuedScripts.append(std::move(script)); }

void FakeWebService::setWebSocketScript(FakeWebSocketScript script) { m_defaultScript = std::move(script); }

QList<RecordedRequest> FakeWebService::requestsTo(const QByteArray &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        // Matching uses the path without its query, so "/a?x=1" counts as a request to "/a".
        if (request.path() == path)
            matching.append(request);
    }
    return matching;
}

bool FakeWebService::waitForRequests(qsizetype count, std::chrono::milliseconds deadline) const
{
    return waitUntil([&] { return m_requests.size() >= count; }, deadline);
}

bool FakeWebService::waitForWebSocketSessions(qsizetype count, std::chrono::milliseconds deadline) const
{
    return waitUntil([&] { return m_sessions.size() >= count; }, deadline);
}

void FakeWebService::acceptConnections()
{
    // Every pending connection is drained on each signal.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Upgrade connections are counted as well, since every TCP connection passes through here.
        ++m_connectionCount;
        // Small scripted pieces must leave at once, not wait for the client's acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The connection is owned by the socket as its parent, not by the service.
        new FakeHttpConnection(this, socket);
    }
}

void FakeWebService::record(const RecordedRequest &request) { m_requests.append(request); }

FakeResponse FakeWebService::answer(const RecordedRequest &request)
{
    // The full target, query included, is tried before the path alone, so "GET /a?x=1" checks "GET
    // /a?x=1" first and then "GET /a". A key with neither a queued response nor a handler falls
    // through to the next key.
    const QByteArray keys[] = {request.method + ' ' + request.target, request.method + ' ' + request.path()};
    for (const QByteArray &key : keys) {
        const auto it = m_routes.find(key);
        if (it == m_routes.end())
            continue;
        if (!it->queued.isEmpty())
            return it->queued.takeFirst();
        if (it->handler) {
            // A copy: the handler may script routes, which can replace it or move the table.
            const Handler handler = it->handler;
            return handler(request);
        }
    }
    // The 404 body names the method and target that had no script.
    return FakeResponse::text(404, "not scripted: " + request.method + ' ' + request.target);
}

std::optional<FakeResponse> FakeWebService::upgrade(const RecordedRequest &handshake, QTcpSocket *socket)
{
    // The handshake is recorded even when the upgrade is refused.
    record(handshake);
    if (handshake.path() != FakeRoutes::webSocketDictation)
        return FakeResponse::text(404, "no WebSocket here");
    // A queued script is consumed; the default script is copied and stays in place.
    FakeWebSocketScript script = m_queuedScripts.isEmpty() ? m_defaultScript : m_queuedScripts.takeFirst();
    if (script.refusal)
        return *script.refusal;
    // Entries are keyed by the client's port, since the WebSocket server reports only a QWebSocket
    // and its peer port links it back to this handshake and script.
    m_pendingUpgrades.insert(socket->peerPort(), PendingUpgrade {handshake, std::move(script)});
    // The server now reads the handshake bytes that were left unread in the socket.
    m_webSocketServer->handleConnection(socket);
    return std::nullopt;
}

void FakeWebService::acceptWebSocket()
{
    while (QWebSocket *socket = m_webSocketServer->nextPendingConnection()) {
        // take removes the entry; a port with no entry yields a default handshake and an empty
        // script.
        PendingUpgrade pending = m_pendingUpgrades.take(socket->peerPort());
        auto *session = new FakeWebSocketSession(std::move(pending.handshake), socket, std::move(pending.script), this);
        m_sessions.append(session);
        // The session is opened only after it is listed, so waitForWebSocketSessions and onOpen
        // both see it.
        session->open();
    }
}

} // namespace quill::test
