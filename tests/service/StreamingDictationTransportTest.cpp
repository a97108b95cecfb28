// The WebSocket transport against the fake web service's "/ws/dictation": the address rule,
// the handshake, the audio frames and their order (also while another thread hands them
// over), the service's events and the callbacks they become, and how the connection ends.
#include "service/StreamingDictationTransport.h"
#include "service/AuthenticationManager.h"
#include "service/ServiceEndpoints.h"
#include "service/StreamingDictationTransportError.h"
#include "service/WavEncoder.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeWebService;
using test::FakeWebSocketScript;
using test::FakeWebSocketSession;
using test::ScopedEnvironment;
using test::waitUntil;
using State = StreamingDictationTransport::State;

// The API key every fixture transport is built with; the handshake test expects it back as a
// Bearer token in the Authorization header.
const QString serviceKey = QStringLiteral("qb_socket_key_1");

// Builds one service event by adding the name under "event" to the given fields, so callers pass
// only the event's own fields; insert replaces any "event" field already present.
QJsonObject event(const QString &name, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("event"), name);
    return fields;
}

// Turns a list of byte values into a QByteArray, casting each to char, so expected binary frames
// can be written byte by byte and compared as hex.
QByteArray bytes(std::initializer_list<unsigned char> values)
{
    QByteArray result;
    for (const unsigned char value : values)
        result.append(static_cast<char>(value));
    return result;
}

// Every callback, in the order they ran, as text.
struct CallbackLog
{
    // One string per callback, in the order the transport called them, so a test can compare the
    // whole sequence with one list.
    QStringList entries;
    // The full error objects from onError, kept beside their text entries so tests can check code,
    // message and recoverability directly.
    QList<CombinedDictationError> errors;

    // Installs a lambda on each of the six callbacks; each captures this, so the log must outlive
    // every call the transport makes, which holds because the fixture owns the log and tests
    // destroy their transports first.
    void attach(StreamingDictationTransport &transport)
    {
        transport.onSessionReady = [this] { entries.append(QStringLiteral("ready")); };
        // Formats "progress:partial|value", with "none" when the service gave no usable number;
        // for example, partial "a" with no progress gives "progress:a|none".
        transport.onTranscriptionProgress = [this](const QString &partial, std::optional<double> progress) {
            entries.append(QStringLiteral("progress:%1|%2")
                               .arg(partial, progress ? QString::number(*progress) : QStringLiteral("none")));
        };
        transport.onTranscriptionComplete
            = [this](const QString &text) { entries.append(QStringLiteral("transcript:") + text); };
        transport.onChunk = [this](const QString &text) { entries.append(QStringLiteral("chunk:") + text); };
        transport.onComplete = [this] { entries.append(QStringLiteral("complete")); };
        // Each error adds both the object and a text entry of raw code, message and "recoverable"
        // or "final", so one comparison covers all three fields.
        transport.onError = [this](const CombinedDictationError &error) {
            errors.append(error);
            entries.append(QStringLiteral("error:%1|%2|%3")
                               .arg(toRaw(error.code()), error.message(),
                                    error.isRecoverable() ? QStringLiteral("recoverable") : QStringLiteral("final")));
        };
    }
};

// Fixture that runs a fake web service for the whole test and gives each transport made through it
// the shared callback log.
class StreamingDictationTransportTest : public ::testing::Test
{
protected:
    // An assertion failing in SetUp stops the test before its body, so no test runs against a
    // service that isn't listening.
    void SetUp() override { ASSERT_TRUE(m_service.isListening()); }

    // A null base (the default argument) means the fake service's address; any other string, even
    // an empty non-null one, is passed through unchanged.
    std::unique_ptr<StreamingDictationTransport> makeTransport(const QString &base = {})
    {
        auto transport
            = std::make_unique<StreamingDictationTransport>(base.isNull() ? m_service.baseAddress() : base, serviceKey);
        m_log.attach(*transport);
        return transport;
    }

    // Connects and waits until the service's side of the socket exists.
    FakeWebSocketSession *connect(StreamingDictationTransport &transport)
    {
        // The session count is taken before connecting, so the new session is the one at index
        // before, assuming the service appends sessions in arrival order.
        const qsizetype before = m_service.webSocketSessions().size();
        transport.connect();
        // Returns nullptr on timeout instead of asserting, so each caller checks with ASSERT_NE
        // inside its own test body.
        if (!m_service.waitForWebSocketSessions(before + 1))
            return nullptr;
        return m_service.webSocketSessions().at(before);
    }

    // Connects and lets the service declare the session ready.
    FakeWebSocketSession *connectReady(StreamingDictationTransport &transport)
    {
        FakeWebSocketSession *session = connect(transport);
        if (!session)
            return nullptr;
        // The state becomes ready only after the transport has read this event, so the wait below
        // also shows the event arrived.
        session->sendEvent(event(QStringLiteral("session_ready")));
        if (!waitUntil([&] { return transport.state() == State::ready; }))
            return nullptr;
        return session;
    }

    FakeWebService m_service;
    CallbackLog m_log;
};

// The address rule as the cases show it: "http" becomes "ws" and "https" becomes "wss" wherever
// they appear, the path is appended without normalising, and an unsupported scheme, a missing
// host, a null string or an invalid host all give no URL.
TEST(StreamingDictationTransportAddress, SchemeIsReplacedAndPathAppendedUnchanged)
{
    struct Case
    {
        QString base;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("https://api.quillbend.com"), QStringLiteral("wss://api.quillbend.com/ws/dictation")},
        {QStringLiteral("http://127.0.0.1:8080"), QStringLiteral("ws://127.0.0.1:8080/ws/dictation")},
        {QStringLiteral("http://host/"), QStringLiteral("ws://host//ws/dictation")},
        {QStringLiteral("https://host/api"), QStringLiteral("wss://host/api/ws/dictation")},
        // Every occurrence is replaced, not only the scheme.
        {QStringLiteral("http://a/https://b"), QStringLiteral("ws://a/wss://b/ws/dictation")},
        {QStringLiteral("ftp://host"), std::nullopt},
        {QStringLiteral("wss://host"), QStringLiteral("wss://host/ws/dictation")},
        {QStringLiteral("https://"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("http://bad host"), std::nullopt},
    };
    // SCOPED_TRACE puts the base address in any failure message, since one loop covers every case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base.toStdString());
        const std::optional<QUrl> url = StreamingDictationTransport::webSocketURL(c.base);
        // Both sides are optional strings, so an expected nullopt matches only when webSocketURL
        // also refuses the address.
        EXPECT_EQ(url ? std::optional(url->toString(QUrl::FullyEncoded)) : std::nullopt, c.expected);
    }
}

// makeFor reads the key from the authentication manager and the address from BACKEND_HOST, and
// throws when no key was loaded.
TEST(StreamingDictationTransportFactory, TakesTheSignedInKeyAndTheBackendAddress)
{
    test::FakeSecretStore store;
    AuthenticationManager auth(store);
    // The inner try checks domain, code and description, then rethrows so that EXPECT_THROW still
    // sees the exception type; without the rethrow the check would fail.
    EXPECT_THROW(
        {
            try {
                StreamingDictationTransport::makeFor(auth);
            } catch (const StreamingDictationTransportError &error) {
                EXPECT_EQ(error.domain(), QStringLiteral("StreamingDictationTransport"));
                EXPECT_EQ(error.code(), -1);
                EXPECT_EQ(error.description(), QStringLiteral("No API key configured"));
                throw;
            }
        },
        StreamingDictationTransportError);

    // A stored key, even an empty one, is taken as it is.
    for (const QByteArray &key : {QByteArray("qb_stored_key"), QByteArray()}) {
        // The key is stored under the manager's keychain service and account, then loadStoredKeys
        // is run so the manager holds it before makeFor reads it.
        store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount}, key);
        test::runTask(auth.loadStoredKeys());
        // Three cases of BACKEND_HOST: set, set to empty and unset; by the expectation below only
        // the unset case falls back to defaultAPIBaseAddress, and an empty value is kept as the
        // base address.
        for (const std::optional<QByteArray> &host : {std::optional<QByteArray>("http://127.0.0.1:9"),
                                                      std::optional<QByteArray>(""), std::optional<QByteArray>()}) {
            // Sets or clears BACKEND_HOST for this loop pass only, so the cases don't leak into
            // each other or into later tests.
            ScopedEnvironment backend("BACKEND_HOST", host);
            const auto transport = StreamingDictationTransport::makeFor(auth);
            EXPECT_EQ(transport->apiKey(), QString::fromUtf8(key));
            EXPECT_EQ(transport->baseURL(),
                      host ? QString::fromUtf8(*host) : QString::fromUtf16(defaultAPIBaseAddress));
            // makeFor only builds the transport: it stays idle with no socket task until connect()
            // is called.
            EXPECT_EQ(transport->state(), State::idle);
            EXPECT_FALSE(transport->hasWebSocketTask());
        }
    }
}

// The upgrade request must carry the key as a Bearer token and nothing besides the WebSocket
// protocol's own headers.
TEST_F(StreamingDictationTransportTest, HandshakeCarriesTheKeyAndNoClientHeader)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connect(*transport);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(transport->state(), State::connecting);
    EXPECT_TRUE(transport->hasWebSocketTask());

    const test::RecordedRequest &handshake = session->handshake();
    EXPECT_EQ(handshake.method, "GET");
    EXPECT_EQ(handshake.target, "/ws/dictation");
    EXPECT_EQ(handshake.header("Authorization"), QByteArray("Bearer ") + serviceKey.toUtf8());
    EXPECT_FALSE(handshake.hasHeader("X-Client"));
    // Only the protocol's own headers besides the key.
    const QByteArrayList protocolHeaders {
        "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "authorization"};
    // Names are compared in lower case because HTTP header names ignore case; any other header
    // fails and prints its name.
    for (const auto &[name, value] : handshake.headers)
        EXPECT_TRUE(protocolHeaders.contains(name.toLower())) << name.toStdString();
}

// Each sendAudio call becomes one binary frame of signed 16-bit little-endian samples, limited to
// the range shown and truncated toward zero.
TEST_F(StreamingDictationTransportTest, AudioFramesAreSixteenBitLittleEndianSamples)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connectReady(*transport);
    ASSERT_NE(session, nullptr);

    // Eight samples give a 16-byte frame; the empty list still produces a frame, as the count of
    // three and the empty frames[1] below show.
    transport->sendAudio(QList<float> {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 0.25f});
    transport->sendAudio(QList<float> {});
    transport->sendAudio(QList<float> {0.001f});
    // Counts every message the service received, including the empty frame, before reading the
    // binaries.
    ASSERT_TRUE(session->waitForMessages(3));
    const QList<QByteArray> frames = session->receivedBinaries();
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].toHex(' '),
              bytes({
                        0x00, 0x00, // 0
                        0xff, 0x7f, // 1 -> 32767
                        0x01, 0x80, // -1 -> -32767
                        0xff, 0x3f, // 0.5 -> 16383
                        0x01, 0xc0, // -0.5 -> -16383
                        0xff, 0x7f, // 2, limited -> 32767
                        0x01, 0x80, // -2, limited -> -32767
                        0xff, 0x1f, // 0.25 -> 8191, truncated
                    })
                  .toHex(' '));
    EXPECT_TRUE(frames[1].isEmpty());
    EXPECT_EQ(frames[2].toHex(' '), bytes({0x20, 0x00}).toHex(' ')); // 32.767 -> 32
}

// Audio sent before the session is ready is buffered and flushed in order before onSessionReady
// runs; session_start isn't held that way.
TEST_F(StreamingDictationTransportTest, BufferedAudioGoesOutInOrderBeforeReadyIsReported)
{
    // Whatever the session sends from its ready callback follows the buffered audio.
    auto transport = makeTransport();
    // Audio from idle, before connect(), goes into the same buffer as audio sent while connecting.
    transport->sendAudio(QList<float> {0.1f}); // before connect()
    FakeWebSocketSession *session = connect(*transport);
    ASSERT_NE(session, nullptr);
    transport->sendAudio(QList<float> {0.2f});
    transport->sendAudio(QList<float> {0.3f});
    DictationSessionStart start;
    start.personaId = QStringLiteral("persona-1");
    // Returns true while connecting; the wait for one message below shows session_start is sent at
    // once, ahead of any audio.
    ASSERT_TRUE(transport->sendSessionStart(start));
    // Replaced after makeTransport, so it still logs "ready" itself and then sends audio and
    // audio_end from inside the callback, which must come after the buffered frames.
    transport->onSessionReady = [&] {
        m_log.entries.append(QStringLiteral("ready"));
        transport->sendAudio(QList<float> {0.4f});
        transport->sendAudioEnd();
    };
    ASSERT_TRUE(session->waitForMessages(1));
    // Checks that nothing buffered went out before session_ready, since so far only session_start
    // has arrived.
    EXPECT_TRUE(session->receivedBinaries().isEmpty()); // nothing before "session_ready"

    session->sendEvent(event(QStringLiteral("session_ready")));
    // Six messages: session_start, three buffered frames, the frame sent from the callback, and
    // audio_end.
    ASSERT_TRUE(session->waitForMessages(6));
    QStringList order;
    for (const auto &message : session->received())
        order.append(message.isBinary ? QString::fromLatin1(message.data.toHex()) : message.text());
    // Expected frames come from makePCM16Data, the encoder the transport is expected to use, so
    // only the order is tested here.
    const auto hex = [](float sample) { return QString::fromLatin1(makePCM16Data(QList<float> {sample}).toHex()); };
    EXPECT_EQ(order,
              (QStringList {QString::fromUtf8(start.toJson()), hex(0.1f), hex(0.2f), hex(0.3f), hex(0.4f),
                            QStringLiteral("{\"type\":\"audio_end\"}")}));
    EXPECT_EQ(m_log.entries, QStringList {QStringLiteral("ready")});
    // sendAudioEnd from the ready callback moves the transport to finishing.
    EXPECT_EQ(transport->state(), State::finishing);
}

// sendAudio is called from another thread while the buffer is flushed on ready; every chunk must
// arrive once and in order.
TEST_F(StreamingDictationTransportTest, ChunksFromTheCaptureThreadKeepTheirOrderAcrossReady)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connect(*transport);
    ASSERT_NE(session, nullptr);

    // The capture thread keeps handing over chunks until well after the session became ready,
    // so the flush of the buffer runs while chunks keep coming.
    const auto chunk = [](int i) { return QList<float>(1 + i % 5, static_cast<float>(i % 1000) / 1000.0f); };
    std::atomic<int> handedOver = 0;
    std::atomic<bool> readySeen = false;
    std::atomic<bool> done = false;
    // The capture thread runs with no stop point until readySeen is set, then sends 300 more
    // chunks; the million cap ends it if ready never comes.
    std::thread capture([&] {
        int stopAt = -1;
        for (int i = 0; i != stopAt && i < 1000000; ++i) {
            transport->sendAudio(chunk(i));
            handedOver = i + 1;
            if (stopAt < 0 && readySeen)
                stopAt = i + 300;
            // A short sleep every fourth chunk keeps chunks arriving over time instead of in one
            // burst.
            if (i % 4 == 0)
                std::this_thread::sleep_for(100us);
        }
        done = true;
    });
    // At least 200 chunks are buffered before session_ready, so the flush has work while new
    // chunks keep coming.
    const bool started = waitUntil([&] { return handedOver >= 200; });
    session->sendEvent(event(QStringLiteral("session_ready")));
    const bool ready = waitUntil([&] { return transport->state() == State::ready; });
    // Set only after this thread has seen the ready state, so the 300 extra chunks land after the
    // flush has started.
    readySeen = true;
    waitUntil([&] { return done.load(); }, 60s);
    // Joined before the assertions: an ASSERT that returned early would leave a joinable
    // std::thread, and destroying it would terminate the process.
    capture.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(ready);

    // The final count of chunks handed over is the exact number of frames the service must
    // receive.
    const int chunkCount = handedOver;
    ASSERT_TRUE(session->waitForMessages(chunkCount));
    const QList<QByteArray> frames = session->receivedBinaries();
    ASSERT_EQ(frames.size(), chunkCount);
    // Any lost, duplicated or reordered chunk shows as a mismatch at its index.
    for (int i = 0; i < chunkCount; ++i)
        ASSERT_EQ(frames[i], makePCM16Data(chunk(i))) << "frame " << i;
}

// Each service event as a text frame, the callbacks it must cause, and the state after it,
// starting from ready.
TEST_F(StreamingDictationTransportTest, EventsBecomeCallbacks)
{
    struct Case
    {
        const char *name;
        QString frame; // sent as a text frame
        QStringList callbacks;
        // Starting from ready: progress moves to streaming, stream_end to completed, and the other
        // cases leave ready unchanged.
        State stateAfter; // starting from ready
    };
    // Compact JSON, as a service would send it in one text frame.
    const auto json = [](const QJsonObject &object) {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    };
    const QString progress = QStringLiteral("transcription_progress");
    // The cases show progress partials losing "<|…|>" tokens, transcripts losing "[BLANK_AUDIO]",
    // messages passed unchanged, fields of the wrong type read as absent, and unknown or malformed
    // frames ignored.
    const Case cases[] = {
        {"progress",
         json(event(progress, {{"partial", "Hello <|en|>there"}, {"progress", 0.25}})),
         {QStringLiteral("progress:Hello there|0.25")},
         State::streaming},
        {"progress without partial", json(event(progress)), {QStringLiteral("progress:|none")}, State::streaming},
        {"progress as text",
         json(event(progress, {{"partial", "a"}, {"progress", "0.5"}})),
         {QStringLiteral("progress:a|none")},
         State::streaming},
        {"integer progress",
         json(event(progress, {{"partial", 7}, {"progress", 1}})),
         {QStringLiteral("progress:|1")},
         State::streaming},
        {"transcript",
         json(event(QStringLiteral("transcription_complete"), {{"text", "Done.[BLANK_AUDIO]"}})),
         {QStringLiteral("transcript:Done.")},
         State::ready},
        {"blank transcript",
         json(event(QStringLiteral("transcription_complete"), {{"text", "[BLANK_AUDIO]"}})),
         {QStringLiteral("transcript:")},
         State::ready},
        {"message unchanged",
         json(event(QStringLiteral("message"), {{"content", "Hi [BLANK_AUDIO] <|x|>"}})),
         {QStringLiteral("chunk:Hi [BLANK_AUDIO] <|x|>")},
         State::ready},
        {"message without content", json(event(QStringLiteral("message"))), {QStringLiteral("chunk:")}, State::ready},
        {"stream end",
         json(event(QStringLiteral("stream_end"), {{"latency_ms", 12}})),
         {QStringLiteral("complete")},
         State::completed},
        {"error",
         json(event(QStringLiteral("error"), {{"code", "LLM_TIMEOUT"}, {"message", "slow"}, {"recoverable", true}})),
         {QStringLiteral("error:LLM_TIMEOUT|slow|recoverable")},
         State::ready},
        {"bare error",
         json(event(QStringLiteral("error"))),
         {QStringLiteral("error:UNKNOWN|Unknown error|final")},
         State::ready},
        {"error of other types",
         json(event(QStringLiteral("error"), {{"code", "TEAPOT"}, {"message", 3}, {"recoverable", "yes"}})),
         {QStringLiteral("error:UNKNOWN|Unknown error|final")},
         State::ready},
        {"unknown event", json(event(QStringLiteral("heartbeat"))), {}, State::ready},
        {"no event", json({{"type", "session_ready"}}), {}, State::ready},
        {"event not text", json({{"event", 1}}), {}, State::ready},
        {"empty object", QStringLiteral("{}"), {}, State::ready},
        {"array", QStringLiteral("[{\"event\":\"stream_end\"}]"), {}, State::ready},
        {"not JSON", QStringLiteral("stream_end"), {}, State::ready},
        // A JSON escape can carry half a surrogate pair, which no text may keep; a whole pair stays.
        {"lone surrogates in a message",
         QStringLiteral(R"({"event":"message","content":"a\ud800b\udfff"})"),
         {QStringLiteral("chunk:a\ufffdb\ufffd")},
         State::ready},
        {"a surrogate pair in a message",
         QStringLiteral(R"({"event":"message","content":"\ud83d\ude00"})"),
         {QStringLiteral("chunk:😀")},
         State::ready},
        {"lone surrogates in the transcript",
         QStringLiteral(R"({"event":"transcription_complete","text":"\udc00ok"})"),
         {QStringLiteral("transcript:\ufffdok")},
         State::ready},
        {"lone surrogates in progress",
         QStringLiteral(R"({"event":"transcription_progress","partial":"ok\ud83d"})"),
         {QStringLiteral("progress:ok\ufffd|none")},
         State::streaming},
        {"lone surrogates in an error",
         QStringLiteral(R"({"event":"error","code":"SERVER_ERROR","message":"\udfff"})"),
         {QStringLiteral("error:SERVER_ERROR|\ufffd|final")},
         State::ready},
    };
    // A fresh transport and session per case keep the state and the UTF-16 carry of one case out
    // of the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = makeTransport();
        FakeWebSocketSession *session = connectReady(*transport);
        ASSERT_NE(session, nullptr);
        // Drops the "ready" entry from connecting, so only what the case's frame causes is
        // compared.
        m_log.entries.clear();
        session->sendText(c.frame);
        // A binary frame from the service is ignored; the marker after it shows both were read.
        session->sendBinary(QByteArray("\x01\x02", 2));
        session->sendEvent(event(QStringLiteral("message"), {{"content", "marker"}}));
        ASSERT_TRUE(waitUntil([&] { return m_log.entries.endsWith(QStringLiteral("chunk:marker")); }));
        // The marker is removed so the comparison holds only the case's own callbacks.
        m_log.entries.removeLast();
        EXPECT_EQ(m_log.entries, c.callbacks);
        EXPECT_EQ(transport->state(), c.stateAfter);
        // Closed before the next case's session opens.
        transport->close();
    }
}

// A high surrogate at the end of a message is held back and joined to a low surrogate at the start
// of the next message.
TEST_F(StreamingDictationTransportTest, ACharacterSplitAcrossMessagesComesOutWhole)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connectReady(*transport);
    ASSERT_NE(session, nullptr);
    m_log.entries.clear();
    for (const char *content : {R"(Great job \ud83d)", R"(\udc4d thanks \ud83d)", "!", R"(done\ud83d)"})
        session->sendText(QStringLiteral(R"({"event":"message","content":"%1"})").arg(QString::fromUtf8(content)));
    session->sendEvent(event(QStringLiteral("stream_end")));
    ASSERT_TRUE(waitUntil([&] { return m_log.entries.endsWith(QStringLiteral("complete")); }));
    // Only a half that the next message doesn't complete reads U+FFFD, the one that the end of
    // the stream leaves too.
    EXPECT_EQ(m_log.entries,
              QStringList({QStringLiteral("chunk:Great job "), QStringLiteral("chunk:\U0001F44D thanks "),
                           QStringLiteral("chunk:\ufffd!"), QStringLiteral("chunk:done"),
                           QStringLiteral("chunk:\ufffd"), QStringLiteral("complete")}));
    transport->close();
}

// The transport is made without the log, so no callback is set; events must still move the state
// through streaming to completed.
TEST_F(StreamingDictationTransportTest, UnsetCallbacksAreSkippedAndTheStateStillMoves)
{
    auto transport = std::make_unique<StreamingDictationTransport>(m_service.baseAddress(), serviceKey);
    FakeWebSocketSession *session = connect(*transport);
    ASSERT_NE(session, nullptr);
    session->sendEvent(event(QStringLiteral("session_ready")));
    session->sendEvent(event(QStringLiteral("transcription_progress"), {{"partial", "a"}}));
    ASSERT_TRUE(waitUntil([&] { return transport->state() == State::streaming; }));
    session->sendEvent(event(QStringLiteral("stream_end")));
    EXPECT_TRUE(waitUntil([&] { return transport->state() == State::completed; }));
}

// A close or drop counts as a recoverable server error while the session is live, and is silent
// once stream_end has completed it.
TEST_F(StreamingDictationTransportTest, LostConnectionIsAnErrorOnlyWhileLive)
{
    // serviceCloses sends a WebSocket close frame; dropped cuts the TCP connection without one.
    enum class Loss { serviceCloses, dropped };
    struct Case
    {
        const char *name;
        QStringList events; // sent by the service first
        bool endAudio;
        State before;
        Loss loss;
        bool reported;
    };
    const QString ready = QStringLiteral("session_ready");
    const QString progress = QStringLiteral("transcription_progress");
    const QString end = QStringLiteral("stream_end");
    const Case cases[] = {
        {"connecting, closed", {}, false, State::connecting, Loss::serviceCloses, true},
        {"connecting, dropped", {}, false, State::connecting, Loss::dropped, true},
        {"ready", {ready}, false, State::ready, Loss::dropped, true},
        {"streaming", {ready, progress}, false, State::streaming, Loss::serviceCloses, true},
        {"finishing", {ready}, true, State::finishing, Loss::serviceCloses, true},
        {"after stream end", {ready, end}, false, State::completed, Loss::serviceCloses, false},
        {"after stream end, dropped", {ready, end}, false, State::completed, Loss::dropped, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets both the entries and the error list, since later checks count errors per case.
        m_log = {};
        auto transport = makeTransport();
        FakeWebSocketSession *session = connect(*transport);
        ASSERT_NE(session, nullptr);
        for (const QString &name : c.events)
            session->sendEvent(event(name));
        // audio_end is sent only after ready, so the case reaches finishing from ready instead of
        // from connecting.
        if (c.endAudio) {
            ASSERT_TRUE(waitUntil([&] { return transport->state() == State::ready; }));
            transport->sendAudioEnd();
        }
        // The loss is applied only once the transport is in the case's starting state.
        ASSERT_TRUE(waitUntil([&] { return transport->state() == c.before; }));
        m_log.entries.clear();

        if (c.loss == Loss::dropped)
            session->drop();
        else
            session->close();
        // In every case the socket task goes away after the loss, whether or not it was reported.
        ASSERT_TRUE(waitUntil([&] { return !transport->hasWebSocketTask(); }));
        if (!c.reported) {
            EXPECT_TRUE(m_log.entries.isEmpty());
            EXPECT_EQ(transport->state(), c.before);
            continue;
        }
        // Exactly one callback, the error: no completion or other callback comes with the loss.
        EXPECT_EQ(m_log.entries.size(), 1);
        ASSERT_EQ(m_log.errors.size(), 1);
        EXPECT_EQ(m_log.errors[0].code(), DictationErrorCode::serverError);
        EXPECT_TRUE(m_log.errors[0].message().startsWith(QStringLiteral("WebSocket disconnected: ")));
        // The prefix must be followed by some description of the cause.
        EXPECT_GT(m_log.errors[0].message().size(), QStringLiteral("WebSocket disconnected: ").size());
        EXPECT_TRUE(m_log.errors[0].isRecoverable());
        EXPECT_EQ(transport->state(), State::failed);
        EXPECT_FALSE(transport->failureDescription().isEmpty());
        // Audio after the loss goes nowhere; a later close() keeps the failure.
        transport->sendAudio(QList<float> {0.5f});
        transport->close();
        EXPECT_EQ(transport->state(), State::failed);
    }
}

// A refused upgrade and an address with no listener both end in one recoverable server error and
// the failed state.
TEST_F(StreamingDictationTransportTest, RefusedHandshakeAndNoServiceAreReported)
{
    FakeWebSocketScript refusal;
    // The fake service answers the next upgrade with a 401 instead of switching protocols.
    refusal.refusal = FakeResponse::text(401, "bad key");
    m_service.enqueueWebSocket(refusal);
    auto refused = makeTransport();
    refused->connect();
    // Accepted while the handshake is pending, even though the handshake is never completed.
    EXPECT_TRUE(refused->sendSessionStart({})); // held for a handshake that never completes
    ASSERT_TRUE(waitUntil([&] { return refused->state() == State::failed; }));
    ASSERT_EQ(m_log.errors.size(), 1);
    EXPECT_TRUE(m_log.errors[0].message().startsWith(QStringLiteral("WebSocket disconnected: ")));

    // Listening and then closing gives a local port that had been free and has no listener now, so
    // the connection attempt is refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    m_log = {};
    auto unreachable = makeTransport(nowhere);
    unreachable->connect();
    ASSERT_TRUE(waitUntil([&] { return unreachable->state() == State::failed; }));
    ASSERT_EQ(m_log.errors.size(), 1);
    EXPECT_EQ(m_log.errors[0].code(), DictationErrorCode::serverError);
    EXPECT_TRUE(m_log.errors[0].isRecoverable());
}

// maxIncomingMessageSize counts the whole reassembled text message, whether it arrives in one
// frame or in fragments.
TEST_F(StreamingDictationTransportTest, AMessageOverSixteenMebibytesFailsTheConnection)
{
    // Whole or in frames of its own size, one byte over the limit fails like a lost connection;
    // a message at the limit still arrives.
    constexpr qint64 limit = StreamingDictationTransport::maxIncomingMessageSize;
    const QByteArray head = R"({"event":"message","content":")";
    const QByteArray tail = R"("})";
    struct Case
    {
        const char *name;
        qint64 size;
        bool oneFrame;
        bool fails;
    };
    const Case cases[] = {
        {"at the limit, in frames", limit, false, false},
        {"one byte over, in frames", limit + 1, false, true},
        {"one byte over, in one frame", limit + 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_log = {};
        auto transport = makeTransport();
        FakeWebSocketSession *session = connectReady(*transport);
        ASSERT_NE(session, nullptr);
        m_log.entries.clear();
        if (c.oneFrame)
            session->socket()->setOutgoingFrameSize(quint64(2 * limit));
        // Sized so head, content and tail together are exactly c.size bytes, since every character
        // is Latin-1 and takes one byte.
        const QByteArray content(c.size - head.size() - tail.size(), 'x');
        session->sendText(QString::fromLatin1(head + content + tail));
        if (!c.fails) {
            // The long wait covers building and parsing a message of about sixteen mebibytes.
            ASSERT_TRUE(waitUntil([&] { return !m_log.entries.isEmpty(); }, 60s));
            // Compared apart from the printing of a failure, which would print all of it.
            EXPECT_TRUE(m_log.entries.first() == QStringLiteral("chunk:") + QString::fromLatin1(content));
            EXPECT_TRUE(m_log.errors.isEmpty());
            EXPECT_EQ(transport->state(), State::ready);
            transport->close();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return transport->state() == State::failed; }, 60s));
        ASSERT_EQ(m_log.errors.size(), 1);
        // The only entry is the error: no partial chunk of the oversized message reaches onChunk.
        EXPECT_EQ(m_log.entries.size(), 1) << "no chunk of it";
        EXPECT_EQ(m_log.errors[0].code(), DictationErrorCode::serverError);
        EXPECT_TRUE(m_log.errors[0].message().startsWith(QStringLiteral("WebSocket disconnected: ")));
        EXPECT_FALSE(transport->hasWebSocketTask());
    }
}

// With no frame from the service for the request timeout, the transport fails with a timeout; any
// frame restarts the wait.
TEST_F(StreamingDictationTransportTest, SilentServiceTimesOut)
{
    auto transport = makeTransport();
    // 150 ms, so the test needs only a fraction of a second.
    transport->setRequestTimeout(150ms);
    FakeWebSocketSession *session = connect(*transport);
    ASSERT_NE(session, nullptr);
    // Every frame from the service restarts the wait.
    for (int i = 0; i < 3; ++i) {
        // Three heartbeats 80 ms apart span 240 ms, more than the 150 ms timeout, yet no gap
        // reaches it, so the transport must still be waiting.
        QTimer::singleShot(80ms, session, [session] { session->sendEvent(event(QStringLiteral("heartbeat"))); });
        // A condition that never holds, used as a fixed 80 ms pause while the heartbeat timer
        // fires.
        waitUntil([] { return false; }, 80ms);
    }
    // Heartbeat is an unknown event, so the state stays connecting though the timer was restarted.
    EXPECT_EQ(transport->state(), State::connecting);
    ASSERT_TRUE(waitUntil([&] { return transport->state() == State::failed; }));
    ASSERT_EQ(m_log.errors.size(), 1);
    EXPECT_EQ(m_log.errors[0].message(), QStringLiteral("WebSocket disconnected: The request timed out."));
    // After a timeout the transport also closes its socket, so the service sees the disconnect.
    EXPECT_TRUE(session->waitForDisconnect());
}

// After the end of the audio the service has only the answer left to give: a connection that
// went quiet without a reset (a hung service, a network change) is given up in seconds, not after
// the connection's 330 s, so that the upload can take the recording. The answers of earlier
// dictations set the bound, the one that ran out among them.
TEST_F(StreamingDictationTransportTest, AfterTheEndOfTheAudioSilenceIsBoundedBySeconds)
{
    using namespace std::chrono;
    using Transport = StreamingDictationTransport;
    // The answer history is shared by all transports, so it is cleared first to keep earlier tests
    // from shifting the bound.
    Transport::forgetRecentAnswers();
    const milliseconds audio(100); // 1600 samples
    // With the cleared history, the one-argument form equals the form given an empty history
    // explicitly.
    const milliseconds first = Transport::answerTimeout(audio);
    EXPECT_EQ(first, Transport::answerTimeout(audio, {}));
    EXPECT_GE(first, Transport::answerSilenceFloor);
    EXPECT_LE(first, Transport::answerSilenceDefault);

    auto transport = makeTransport();
    FakeWebSocketSession *session = connectReady(*transport);
    ASSERT_NE(session, nullptr);
    session->sendEvent(event(QStringLiteral("transcription_progress"), {{"partial", "Please send"}}));
    ASSERT_TRUE(waitUntil([&] { return transport->state() == State::streaming; }));
    // 1600 samples match the 100 ms passed to answerTimeout, so the live bound is the first one
    // computed.
    transport->sendAudio(QList<float>(1600, 0.1f));
    // The timer starts right after sendAudioEnd, where the silence bound begins.
    QElapsedTimer silent;
    transport->sendAudioEnd();
    silent.start();
    // The margin of 60 s is only for a slow machine; the failure message shows the state and the
    // elapsed time.
    ASSERT_TRUE(waitUntil([&] { return transport->state() == State::failed; }, first + 60s))
        << "still " << int(transport->state()) << " after " << silent.elapsed() << " ms";
    const milliseconds waited(silent.elapsed());
    // The bound's timer is a coarse one, which may fire up to 5 % early.
    EXPECT_GE(waited, first * 19 / 20 - 500ms);
    ASSERT_EQ(m_log.errors.size(), 1);
    EXPECT_TRUE(m_log.errors[0].message().startsWith(QStringLiteral("WebSocket disconnected: ")));
    EXPECT_TRUE(session->waitForDisconnect());
    // The bound that ran out counts as what that answer needed.
    EXPECT_EQ(Transport::answerTimeout(audio), Transport::answerTimeout(audio, {{first, audio}}));

    // Answers that come count with their longest silence and their recording's length.
    Transport::forgetRecentAnswers();
    // Two real answers, 200 ms and 3.5 s after audio_end, for one-second recordings of 16000
    // samples each.
    for (const milliseconds answerAfter : {200ms, 3500ms}) {
        SCOPED_TRACE(answerAfter.count());
        auto answered = makeTransport();
        FakeWebSocketSession *peer = connectReady(*answered);
        ASSERT_NE(peer, nullptr);
        answered->sendAudio(QList<float>(16000, 0.1f));
        answered->sendAudioEnd();
        // The answer's delay is started only once audio_end has arrived, so the measured silence
        // starts at the end of the audio.
        ASSERT_TRUE(waitUntil([&] { return peer->receivedTexts().join(u' ').contains(u"audio_end"); }));
        // PreciseTimer keeps the answer's delay close to the requested time, since the bounds
        // checked below depend on it.
        QTimer::singleShot(answerAfter, Qt::PreciseTimer, peer, [peer] {
            peer->sendEvent(event(QStringLiteral("message"), {{"content", "Done."}}));
            peer->sendEvent(event(QStringLiteral("stream_end")));
        });
        ASSERT_TRUE(waitUntil([&] { return answered->state() == State::completed; }, 30s));
        answered->close();
    }
    // Told for a longer recording, where neither the floor nor the ceiling holds the bound.
    const milliseconds bound = Transport::answerTimeout(30s);
    EXPECT_GE(bound, Transport::answerTimeout(30s, {{200ms, 1s}, {3500ms, 1s}}));
    // Read against the 3.5 s answer: measured silence may exceed it by scheduling delays, but by
    // less than the 2 s that would make it 5.5 s.
    EXPECT_LT(bound, Transport::answerTimeout(30s, {{200ms, 1s}, {5500ms, 1s}}))
        << "scheduling delays stay small beside the answer's own";
    Transport::forgetRecentAnswers();
    auto quick = makeTransport();
    FakeWebSocketSession *peer = connectReady(*quick);
    ASSERT_NE(peer, nullptr);
    // stream_end follows audio_end at once, so the recorded silence is about zero and the bound
    // for zero audio falls to the floor.
    quick->sendAudioEnd();
    peer->sendEvent(event(QStringLiteral("stream_end")));
    ASSERT_TRUE(waitUntil([&] { return quick->state() == State::completed; }));
    EXPECT_EQ(Transport::answerTimeout(0ms), Transport::answerSilenceFloor);
    // Cleared again so the history this test left behind doesn't reach later tests.
    Transport::forgetRecentAnswers();
}

// The rule of the bound on its own: what answers needed, per second of audio, at a high
// quantile, scaled to this recording, within the floor and the ceiling.
TEST(AnswerTimeoutRule, FollowsWhatAnswersNeededAndTheRecordingsLength)
{
    using namespace std::chrono;
    using Transport = StreamingDictationTransport;
    using Needs = QList<Transport::AnswerNeed>;
    // Builds a history of count equal answers; each AnswerNeed pairs the silence an answer needed
    // with its recording's length.
    const auto repeated = [](int count, Transport::AnswerNeed need) { return Needs(count, need); };
    // Nine answers that each needed 2 s of silence for a 10 s recording.
    const Needs shortOnes = repeated(9, {2s, 10s});

    // Short answers to short recordings: the floor.
    const milliseconds usual = Transport::answerTimeout(10s, shortOnes);
    // With only short answers to recordings of the same length, the bound is the floor.
    EXPECT_EQ(usual, Transport::answerSilenceFloor);

    // One answer that took 20 s raises the bound, but doesn't take it to the ceiling for the
    // dictations after it, nor to three times its own 20 s.
    Needs afterSlow = shortOnes;
    afterSlow.append({20s, 10s});
    // One 20 s answer among ten raises the bound but stays under 30 s, so a single outlier doesn't
    // dominate.
    const milliseconds slow = Transport::answerTimeout(10s, afterSlow);
    EXPECT_GT(slow, usual);
    EXPECT_LT(slow, 30s);
    // Nor does it after a single short answer: it is the answer that was needed, with a margin.
    EXPECT_GT(Transport::answerTimeout(10s, {{20s, 10s}}), 20s);

    // A bound that ran out counts at that bound: the next one is longer, and time-outs in a
    // row grow it up to the ceiling.
    Needs slowerOnes = repeated(9, {5s, 10s});
    const milliseconds before = Transport::answerTimeout(10s, slowerOnes);
    EXPECT_GT(before, Transport::answerSilenceFloor);
    // A bound that ran out is recorded as its own value, so the next bound must exceed it.
    slowerOnes.append({before, 10s});
    EXPECT_GT(Transport::answerTimeout(10s, slowerOnes), before);
    Needs timeOuts;
    milliseconds next = Transport::answerTimeout(10s, timeOuts);
    // Each time-out is recorded at its bound; the bound must grow every time until it reaches the
    // ceiling, which it does within six.
    for (int i = 0; i < 6; ++i) {
        timeOuts.append({next, 10s});
        const milliseconds after = Transport::answerTimeout(10s, timeOuts);
        EXPECT_TRUE(after > next || after == Transport::answerSilenceCeiling) << i;
        next = after;
    }
    EXPECT_EQ(next, Transport::answerSilenceCeiling);

    // A three-minute recording after short ones gets room in proportion to its length, within
    // the ceiling; a short one after three-minute ones gets less than they needed.
    const milliseconds longRecording = Transport::answerTimeout(180s, shortOnes);
    // Recordings of 180 s against a 10 s history must get more than four times the usual bound,
    // while staying within the ceiling.
    EXPECT_GT(longRecording, 4 * usual);
    EXPECT_LE(longRecording, Transport::answerSilenceCeiling);
    // Scaled per second of audio: 12 s for 180 s recordings, for a 5 s recording, gives a bound
    // under 12 s.
    EXPECT_LT(Transport::answerTimeout(5s, repeated(4, {12s, 180s})), 12s);

    // Before any answer: the default for a typical recording, more for a longer one.
    EXPECT_EQ(Transport::answerTimeout(Transport::answerTypicalAudio, {}), Transport::answerSilenceDefault);
    EXPECT_GT(Transport::answerTimeout(60s, {}), Transport::answerSilenceDefault);
    EXPECT_EQ(Transport::answerTimeout(600s, {}), Transport::answerSilenceCeiling);
    // Zero-length audio with zero-silence answers still gets the floor, not a zero bound.
    EXPECT_EQ(Transport::answerTimeout(0s, repeated(3, {0s, 0s})), Transport::answerSilenceFloor);
}

// close() ends with the completed state and a normal close code with no reason, and calls no
// callback.
TEST_F(StreamingDictationTransportTest, CloseEndsNormallyWithoutCallbacks)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connectReady(*transport);
    ASSERT_NE(session, nullptr);
    m_log.entries.clear();

    transport->close();
    EXPECT_EQ(transport->state(), State::completed);
    EXPECT_FALSE(transport->hasWebSocketTask());
    ASSERT_TRUE(session->waitForDisconnect());
    EXPECT_EQ(session->socket()->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_TRUE(session->socket()->closeReason().isEmpty());

    // Nothing follows a close: no callback, no frame, no second connection.
    transport->sendAudio(QList<float> {0.5f});
    EXPECT_FALSE(transport->sendSessionStart({}));
    transport->sendAudioEnd();
    transport->connect();
    transport->close();
    // A fixed 100 ms pause, so any stray frame, callback or connection would have time to show up.
    waitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(m_log.entries.isEmpty());
    EXPECT_TRUE(session->received().isEmpty());
    // Still one session: connect() after close opened no second socket.
    EXPECT_EQ(m_service.webSocketSessions().size(), 1);
    EXPECT_EQ(transport->state(), State::completed);
}

// connect() does anything only from idle: not twice, not after audio_end from idle, and a bad
// address fails at once without a socket.
TEST_F(StreamingDictationTransportTest, ConnectsOnlyFromIdle)
{
    auto twice = makeTransport();
    ASSERT_NE(connect(*twice), nullptr);
    twice->connect();

    auto afterEnd = makeTransport();
    // audio_end from idle moves to finishing without a socket task, so the later connect() is
    // ignored.
    afterEnd->sendAudioEnd();
    EXPECT_FALSE(afterEnd->hasWebSocketTask());
    afterEnd->connect();

    auto bad = makeTransport(QStringLiteral("ftp://host"));
    bad->connect();
    // An address that webSocketURL refuses fails the transport within connect(), and the empty log
    // checked below shows no error callback for it.
    EXPECT_EQ(bad->state(), State::failed);
    EXPECT_FALSE(bad->hasWebSocketTask());
    // close() keeps failed instead of turning it into completed.
    bad->close();
    EXPECT_EQ(bad->state(), State::failed);

    // Gives any ignored connect() time to reach the service before sessions are counted.
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(m_service.webSocketSessions().size(), 1);
    EXPECT_EQ(afterEnd->state(), State::finishing);
    EXPECT_TRUE(m_log.entries.isEmpty());
}

// onComplete may close and destroy the transport; the message queued after stream_end must then
// not reach it.
TEST_F(StreamingDictationTransportTest, CallbackMayDestroyTheTransport)
{
    auto transport = makeTransport();
    FakeWebSocketSession *session = connectReady(*transport);
    ASSERT_NE(session, nullptr);
    bool ended = false;
    // The lambda captures transport by reference, so reset() destroys the transport while its own
    // callback is running.
    transport->onComplete = [&] {
        transport->close();
        transport.reset();
        ended = true;
    };
    session->sendEvent(event(QStringLiteral("stream_end")));
    // Sent after stream_end, so it is already on its way when the transport is destroyed.
    session->sendEvent(event(QStringLiteral("message"), {{"content", "late"}}));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_TRUE(session->waitForDisconnect());
}

// session_start has a type, persona_id and rewrite_mode always, and the optional fields only when
// set.
TEST(DictationSessionStartTest, WireFormLeavesOutWhatIsAbsent)
{
    DictationSessionStart bare;
    bare.rewriteMode = DictationRewriteMode::transcriptionOnly;
    // persona_id is written even when empty; keys appear in alphabetical order, as QJsonDocument
    // writes an object.
    EXPECT_EQ(bare.toJson(),
              QByteArray(R"({"persona_id":"","rewrite_mode":"transcription_only","type":"session_start"})"));

    DictationSessionStart full;
    full.personaId = QStringLiteral("p-1");
    full.rewriteMode = DictationRewriteMode::polish;
    full.knowledgeCardId = QStringLiteral("card-1");
    full.desktopContext = DesktopContext {};
    full.snippetTriggers = {QStringLiteral("sig"), QStringLiteral("addr")};
    full.hintPrompt = QStringLiteral("Quillbend Parlex");
    const QJsonObject object = QJsonDocument::fromJson(full.toJson()).object();
    EXPECT_EQ(object,
              (QJsonObject {{"type", "session_start"},
                            {"persona_id", "p-1"},
                            {"rewrite_mode", "polish"},
                            {"knowledge_card_id", "card-1"},
                            {"desktop_context", QJsonObject {}},
                            {"snippet_triggers",
                             QJsonArray {QJsonObject {{"trigger", "sig"}}, QJsonObject {{"trigger", "addr"}}}},
                            {"hint_prompt", "Quillbend Parlex"}}));
    // Compact: no white space between the tokens.
    EXPECT_EQ(full.toJson().count(' '), 1);
    EXPECT_FALSE(full.toJson().contains('\n'));

    // A null hint is left out of the output entirely.
    full.hintPrompt = QString();
    // A desktop context with only app set is written with only that field.
    full.desktopContext->app = QStringLiteral("Editor");
    const QJsonObject withContext = QJsonDocument::fromJson(full.toJson()).object();
    EXPECT_FALSE(withContext.contains(QStringLiteral("hint_prompt")));
    EXPECT_EQ(withContext.value(QStringLiteral("desktop_context")).toObject(), (QJsonObject {{"app", "Editor"}}));
}

} // namespace
} // namespace quill
