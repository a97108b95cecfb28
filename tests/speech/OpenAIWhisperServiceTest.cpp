// The remote Whisper service against the fake web service: the exact requests of both routes
// (headers and the multipart body byte by byte), the prompt part, every kind of answer and
// its outcome, and the checks made before anything is sent.
#include "speech/OpenAIWhisperService.h"
#include "platform/Json.h"
#include "service/AuthenticationManager.h"
#include "service/NetworkError.h"
#include "service/ServiceRequest.h"
#include "service/WavEncoder.h"
#include "speech/TranscriptionError.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace quill;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSecretStore;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;
using test::ScopedEnvironment;
using Kind = TranscriptionError::Kind;
using Mode = OpenAIWhisperMode;

namespace {

// Fixture keys only: the tests check that each one reaches the Authorization header of its own
// route, the service key on the backend route and the OpenAI key on the direct route.
const QByteArray serviceKey = "qb_whisper0001";
const QByteArray openAIKey = "sk-proj-whisper";
// Four samples keep the encoded audio small; expectedBody encodes this same list with makeWAVData,
// so the file part can be compared byte for byte.
const QList<float> samples {0.0f, 0.5f, -1.0f, 0.25f};

// What a call ended in, as one line of text, so that a table can say it.
template<typename T> QString outcomeOf(QCoro::Task<T> task)
{
    // Runs the coroutine to its end and turns that end into one string: a result gives "text: "
    // plus its text, a task without a result gives "ok", and each caught error type gives its
    // description or a fixed label; any other exception escapes and fails the test.
    try {
        // Decided at compile time, so prepare(), which yields no result, can share this helper
        // with transcribe().
        if constexpr (std::is_same_v<T, TranscriptionResult>)
            return QStringLiteral("text: ") + runTask(std::move(task)).text;
        else
            runTask(std::move(task));
        return QStringLiteral("ok");
    } catch (const TranscriptionError &error) {
        // Returning description() lets the tables compare against
        // TranscriptionError(kind).description() instead of restating the wording.
        return error.description();
    } catch (const DecodingError &) {
        return QStringLiteral("DecodingError");
    } catch (const NetworkError &) {
        return QStringLiteral("NetworkError");
    }
}

// Reads the boundary back out of the Content-Type header; a missing header or another form gives
// an empty string, and the body built from it then matches no real request, so the test fails
// rather than passing quietly.
QString boundaryOf(const RecordedRequest &request)
{
    const QByteArray contentType = request.header("Content-Type").value_or(QByteArray());
    const QByteArray prefix = "multipart/form-data; boundary=";
    return contentType.startsWith(prefix) ? QString::fromUtf8(contentType.mid(prefix.size())) : QString();
}

// The body the server must receive, written out independently of the builder.
QByteArray expectedBody(const QString &boundary, const QByteArray &fileField,
                        const QList<std::pair<QByteArray, QByteArray>> &fields)
{
    // The expected layout is the file part first, named by fileField with filename audio.wav and
    // type audio/wav, then one part per field in the given order, each ending in CRLF, then the
    // closing delimiter with two trailing dashes; the comparison is exact, so field order counts.
    const QByteArray b = boundary.toUtf8();
    QByteArray body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + fileField
        + "\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + *makeWAVData(samples) + "\r\n";
    for (const auto &[name, value] : fields)
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--" + b + "--\r\n";
}

class OpenAIWhisperServiceTest : public ::testing::Test
{
protected:
    // Points BACKEND_HOST at the fake server for the whole test, and ScopedEnvironment restores it
    // when the fixture is destroyed; web is declared before backendHost, so it is already built
    // when its address is read here.
    OpenAIWhisperServiceTest()
        : backendHost("BACKEND_HOST", web.baseAddress().toUtf8())
    {
    }

    // Every test talks to the fake server, so one that failed to listen stops the test before any
    // request is made.
    void SetUp() override { ASSERT_TRUE(web.isListening()); }

    // Stores the backend key under keychainAccount and loads it into auth; addOpenAIKey does the
    // same under openAIKeychainAccount, so each route's key can be present or absent on its own.
    void signIn()
    {
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             serviceKey);
        runTask(auth.loadAPIKeyFromKeychain());
    }
    void addOpenAIKey()
    {
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                             openAIKey);
        runTask(auth.loadOpenAIKeyFromKeychain());
    }

    // Each call builds a fresh service on the fixture's auth and the fake address; the direct
    // route uses this address, while the backend route follows BACKEND_HOST, as
    // TheBackendAddressIsJoinedAsPlainText shows.
    OpenAIWhisperService service(Mode mode) { return OpenAIWhisperService(mode, auth, web.baseAddress()); }

    // byok posts to the OpenAI transcriptions route; every other mode posts to the backend whisper
    // route.
    static QByteArray route(Mode mode)
    {
        return mode == Mode::byok ? test::FakeRoutes::openAITranscriptions : test::FakeRoutes::transcriptionWhisper;
    }

    FakeWebService web;
    ScopedEnvironment backendHost;
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets, web.baseAddress()};
};

} // namespace

TEST_F(OpenAIWhisperServiceTest, DescribesItself)
{
    // Built without an address argument; only fixed properties are read, so nothing is sent.
    OpenAIWhisperService subject(Mode::byok, auth);
    EXPECT_EQ(subject.serviceType(), STTServiceType::openAIWhisper);
    EXPECT_EQ(subject.displayName(), QStringLiteral("OpenAI Whisper API"));
    EXPECT_TRUE(subject.requiresNetwork());
    EXPECT_EQ(subject.mode(), Mode::byok);
}

// The direct route must send the OpenAI key, no X-Client header, and a file part named "file"
// followed by model, response_format and prompt, in that order.
TEST_F(OpenAIWhisperServiceTest, TheDirectRequestOnTheWire)
{
    addOpenAIKey();
    web.enqueue("POST", route(Mode::byok), FakeResponse::json(200, QByteArray(R"({"text":"Hello"})")));
    STTHints hints;
    hints.prompt = QStringLiteral("Quillbend, Parlex.");
    auto subject = service(Mode::byok);
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, hints)), QStringLiteral("text: Hello"));

    ASSERT_EQ(web.requests().size(), 1);
    const RecordedRequest &request = web.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + openAIKey);
    EXPECT_FALSE(request.hasHeader("X-Client"));
    const QString boundary = boundaryOf(request);
    // The boundary must have the uppercase UUID form of five hex groups of 8, 4, 4, 4 and 12
    // characters, e.g. 1A2B3C4D-0000-1111-2222-333344445555.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(boundary).hasMatch())
        << boundary.toStdString();
    EXPECT_EQ(request.body,
              expectedBody(boundary, "file",
                           {{"model", "whisper-1"}, {"response_format", "json"}, {"prompt", "Quillbend, Parlex."}}));
}

TEST_F(OpenAIWhisperServiceTest, TheBackendRequestOnTheWire)
{
    signIn();
    // Two answers queued in order: the first request carries a non-ASCII prompt and the second
    // carries no hints at all.
    web.enqueue("POST", route(Mode::backendRouted),
                FakeResponse::json(200, QByteArray(R"({"text":"Hi","duration_seconds":1.5})")));
    web.enqueue("POST", route(Mode::backendRouted), FakeResponse::json(200, QByteArray(R"({"text":"Again"})")));
    STTHints hints;
    hints.prompt = QStringLiteral("Ünïcode prompt");
    auto subject = service(Mode::backendRouted);
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, hints)), QStringLiteral("text: Hi"));
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), QStringLiteral("text: Again"));

    ASSERT_EQ(web.requests().size(), 2);
    const RecordedRequest &request = web.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/transcription/whisper");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + serviceKey);
    EXPECT_EQ(request.header("X-Client"), clientHeaderValue().toUtf8());
    const QString boundary = boundaryOf(request);
    // The prompt is compared as its UTF-8 bytes, and the file part is named "audio" on this route
    // rather than "file".
    EXPECT_EQ(request.body, expectedBody(boundary, "audio", {{"prompt", QStringLiteral("Ünïcode prompt").toUtf8()}}));
    // No model, no response format; a new boundary for every request.
    const QString secondBoundary = boundaryOf(web.requests().last());
    EXPECT_NE(secondBoundary, boundary);
    EXPECT_EQ(web.requests().last().body, expectedBody(secondBoundary, "audio", {}));
}

TEST_F(OpenAIWhisperServiceTest, ThePromptPartGoesOnlyWithAPrompt)
{
    signIn();
    addOpenAIKey();
    struct Case
    {
        const char *name;
        std::optional<QString> prompt; // none: no hints at all
        bool sent;
    };
    const Case cases[] = {
        {"no hints", std::nullopt, false},
        {"empty prompt", QString(), false},
        {"one space", QStringLiteral(" "), true},
        {"a sentence", QStringLiteral("Terms: Parlex."), true},
    };
    // Across both routes the table shows that any prompt that is not empty is sent, even a single
    // space, so the test is for emptiness, not trimmed text; terms set alongside an empty prompt
    // add no prompt part.
    for (const Mode mode : {Mode::byok, Mode::backendRouted}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == Mode::byok ? " (OpenAI)" : " (backend)"));
            // One answer is queued per case and each case sends exactly one request, so the queue
            // stays in step and requests().last() is always the current case's request.
            web.enqueue("POST", route(mode), FakeResponse::json(200, QByteArray(R"({"text":""})")));
            std::optional<STTHints> hints;
            if (c.prompt) {
                hints.emplace();
                hints->prompt = *c.prompt;
                hints->terms = {QStringLiteral("Parlex")};
            }
            auto subject = service(mode);
            EXPECT_EQ(outcomeOf(subject.transcribe(samples, hints)), QStringLiteral("text: "));
            const QByteArray body = web.requests().last().body;
            EXPECT_EQ(body.contains("name=\"prompt\""), c.sent);
            if (c.sent) {
                // The value must be followed directly by CRLF and the next delimiter, so the
                // prompt goes out unchanged; " " stays one space.
                EXPECT_TRUE(body.contains("name=\"prompt\"\r\n\r\n" + c.prompt->toUtf8() + "\r\n--"));
            }
        }
    }
}

TEST_F(OpenAIWhisperServiceTest, EachAnswerAndItsOutcome)
{
    signIn();
    addOpenAIKey();
    struct Case
    {
        Mode mode;
        FakeResponse answer;
        QString outcome;
    };
    // The explicit length of 6 keeps all the bytes as written; 0xFF and 0xFE can never occur in
    // UTF-8.
    const QByteArray invalidUtf8("\xff\xfe bad", 6);
    // The cases pin down several rules. Tokens such as <|0.00|> and [BLANK_AUDIO] are removed but
    // their surrounding spaces kept, so "<|0.00|> Hello [BLANK_AUDIO] world" gives " Hello
    // world". Any 2xx status, 201 included, counts as success. Other statuses become an API error
    // naming the route and status with the body as text, or "Unknown error" when the body is not
    // UTF-8. Missing or mistyped fields give DecodingError, while a missing or null
    // duration_seconds is accepted.
    const Case cases[] = {
        {Mode::byok,
         FakeResponse::json(200, QByteArray(R"({"text":"<|0.00|> Hello [BLANK_AUDIO] world<|endoftext|>"})")),
         QStringLiteral("text:  Hello  world")},
        {Mode::byok, FakeResponse::json(201, QByteArray(R"({"text":"Created","extra":1})")),
         QStringLiteral("text: Created")},
        {Mode::byok, FakeResponse::text(400, invalidUtf8),
         QStringLiteral("API error: OpenAI returned 400: Unknown error")},
        {Mode::byok, FakeResponse::json(401, QByteArray(R"({"error":"bad key"})")),
         QStringLiteral(R"(API error: OpenAI returned 401: {"error":"bad key"})")},
        {Mode::byok, FakeResponse::text(429, "slow down"), QStringLiteral("API error: OpenAI returned 429: slow down")},
        {Mode::byok, FakeResponse::json(200, QByteArray(R"({"transcript":"x"})")), QStringLiteral("DecodingError")},
        {Mode::byok, FakeResponse::text(200, "not json"), QStringLiteral("DecodingError")},
        {Mode::backendRouted,
         FakeResponse::json(200, QByteArray(R"({"text":"<|en|>Backend text","duration_seconds":2.5})")),
         QStringLiteral("text: Backend text")},
        {Mode::backendRouted, FakeResponse::json(200, QByteArray(R"({"text":"No duration"})")),
         QStringLiteral("text: No duration")},
        {Mode::backendRouted,
         FakeResponse::json(200, QByteArray(R"({"text":"Null duration","duration_seconds":null})")),
         QStringLiteral("text: Null duration")},
        {Mode::backendRouted, FakeResponse::json(200, QByteArray(R"({"text":"x","duration_seconds":"long"})")),
         QStringLiteral("DecodingError")},
        {Mode::backendRouted, FakeResponse::json(200, QByteArray(R"({"duration_seconds":1})")),
         QStringLiteral("DecodingError")},
        {Mode::backendRouted, FakeResponse::text(500, "internal oops"),
         QStringLiteral("API error: Backend returned 500: internal oops")},
        {Mode::backendRouted, FakeResponse::text(403, ""), QStringLiteral("API error: Backend returned 403: ")},
        {Mode::backendRouted, FakeResponse::droppedConnection(), QStringLiteral("NetworkError")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outcome.toStdString());
        // Replacing the handler for each case means every request gets that case's answer; the
        // lambda holds c by reference and runs only within its iteration.
        web.setHandler("POST", route(c.mode), [&](const RecordedRequest &) { return c.answer; });
        auto subject = service(c.mode);
        EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), c.outcome);
    }
    // A refused key changes nothing on the account.
    EXPECT_TRUE(auth.hasUsableAPIKey());
    EXPECT_TRUE(auth.hasOpenAIKey());
}

TEST_F(OpenAIWhisperServiceTest, SentOnceAndNeverTakenWholeWhenCut)
{
    signIn();
    auto subject = service(Mode::backendRouted);
    const QByteArray path = route(Mode::backendRouted);

    // The service closes before answering: one request, and a network error.
    web.setHandler("POST", path, [](const RecordedRequest &) { return FakeResponse::droppedConnection(); });
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), QStringLiteral("NetworkError"));
    // The predicate never holds, so this simply waits the full 300 ms, giving any second send time
    // to reach the fake server before the count.
    test::waitUntil([] { return false; }, 300ms); // room for a second sending to show
    EXPECT_EQ(web.requestsTo(path).size(), 1);

    // A chunked answer cut after a chunk that reads as a whole document, before the
    // terminating chunk: a failure, every time, wherever the close falls among the reads.
    FakeResponse cut;
    cut.header("Content-Type", "application/json");
    cut.framing = test::BodyFraming::chunked;
    cut.chunks.append(test::FakeChunk {R"({"text":"only the first half"})", 0ms, {}});
    cut.thenDrop();
    web.setHandler("POST", path, [&](const RecordedRequest &) { return cut; });
    // Twenty runs, because where the close lands among the client's reads varies from run to run,
    // and each run must still fail.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), QStringLiteral("NetworkError"));
    }

    // A long error body is kept up to its cap.
    web.setHandler("POST", path,
                   [](const RecordedRequest &) { return FakeResponse::text(500, QByteArray(100 * 1024, 'e')); });
    // A 100 KiB body is cut to its first 64 KiB, 65536 characters, after the message prefix.
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)),
              QStringLiteral("API error: Backend returned 500: ") + QString(64 * 1024, QLatin1Char('e')));
}

TEST_F(OpenAIWhisperServiceTest, ChecksMadeBeforeAnythingIsSent)
{
    struct Case
    {
        const char *name;
        Mode mode;
        bool signedIn;
        bool openAIKey;
        QString prepare;
        QString transcribe;
    };
    // Descriptions are taken from the error type itself, so the table follows its wording.
    const QString notConfigured = TranscriptionError(Kind::serviceNotConfigured).description();
    const QString invalidKey = TranscriptionError(Kind::invalidAPIKey).description();
    // Each mode needs only its own key: the backend route needs the service key, byok needs the
    // OpenAI key, and the other key changes nothing. prepare() reports the same error that
    // transcribe() would.
    const Case cases[] = {
        {"backend, signed out", Mode::backendRouted, false, true, notConfigured, notConfigured},
        {"backend, signed in", Mode::backendRouted, true, false, QStringLiteral("ok"), QString()},
        {"own key missing", Mode::byok, true, false, invalidKey, invalidKey},
        {"own key present", Mode::byok, false, true, QStringLiteral("ok"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretStore store;
        // A separate store and manager for each case, built without an address, so the fixture's
        // keys cannot leak in; loadStoredKeys reads both accounts in one call.
        AuthenticationManager manager(store);
        if (c.signedIn)
            store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                               serviceKey);
        if (c.openAIKey)
            store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                               openAIKey);
        runTask(manager.loadStoredKeys());
        OpenAIWhisperService subject(c.mode, manager, web.baseAddress());
        EXPECT_EQ(outcomeOf(subject.prepare()), c.prepare);
        // No samples: refused before anything else, whatever the keys.
        EXPECT_EQ(outcomeOf(subject.transcribe({}, std::nullopt)), TranscriptionError(Kind::noAudioData).description());
        if (!c.transcribe.isEmpty()) {
            EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), c.transcribe);
        }
    }
    EXPECT_TRUE(web.requests().isEmpty());
}

TEST_F(OpenAIWhisperServiceTest, TheBackendAddressIsJoinedAsPlainText)
{
    signIn();
    // Replaces the fixture's BACKEND_HOST with one ending in a slash; the service built afterwards
    // appends its route as text, so the request target starts with two slashes and no normalising
    // is done.
    const ScopedEnvironment slashed("BACKEND_HOST", (web.baseAddress() + QStringLiteral("/")).toUtf8());
    web.enqueue("POST", "//transcription/whisper", FakeResponse::json(200, QByteArray(R"({"text":"ok"})")));
    auto subject = service(Mode::backendRouted);
    EXPECT_EQ(outcomeOf(subject.transcribe(samples, std::nullopt)), QStringLiteral("text: ok"));
    ASSERT_EQ(web.requests().size(), 1);
    EXPECT_EQ(web.requests().first().target, "//transcription/whisper");
}

TEST_F(OpenAIWhisperServiceTest, UnusableAddresses)
{
    signIn();
    addOpenAIKey();
    OpenAIWhisperService direct(Mode::byok, auth, QStringLiteral("http://[::1"));
    EXPECT_EQ(outcomeOf(direct.transcribe(samples, std::nullopt)), TranscriptionError(Kind::invalidURL).description());

    const ScopedEnvironment badHost("BACKEND_HOST", QByteArray("http://[::1"));
    auto backend = service(Mode::backendRouted);
    // The address matters only when sending.
    EXPECT_EQ(outcomeOf(backend.prepare()), QStringLiteral("ok"));
    EXPECT_EQ(outcomeOf(backend.transcribe(samples, std::nullopt)),
              TranscriptionError(Kind::serviceNotConfigured).description());
    EXPECT_TRUE(web.requests().isEmpty());
}

// Neither answer contains duration_seconds, yet both results have a duration, so it is measured
// around the request; the second answer waits 300 ms before its head, so its duration is at least
// 0.3 and larger than the first.
TEST_F(OpenAIWhisperServiceTest, DurationIsTheTimeTakenNotTheAudio)
{
    signIn();
    web.enqueue("POST", route(Mode::backendRouted), FakeResponse::json(200, QByteArray(R"({"text":"a"})")));
    FakeResponse slow = FakeResponse::json(200, QByteArray(R"({"text":"a"})"));
    slow.pauseBeforeHead = 300ms;
    web.enqueue("POST", route(Mode::backendRouted), slow);
    auto subject = service(Mode::backendRouted);
    const TranscriptionResult quick = runTask(subject.transcribe(samples, std::nullopt));
    const TranscriptionResult delayed = runTask(subject.transcribe(samples, std::nullopt));
    ASSERT_TRUE(quick.durationSeconds && delayed.durationSeconds);
    EXPECT_GE(*delayed.durationSeconds, 0.3);
    EXPECT_GT(*delayed.durationSeconds, *quick.durationSeconds);
    // No confidence is reported on this route.
    EXPECT_FALSE(delayed.confidence.has_value());
}
