// The web-service client against the fake web service: the requests on the wire, every
// status and decoding outcome, the knowledge-card path, and the cached client.
#include "service/NetworkError.h"
#include "service/NetworkSession.h"
#include "service/QuillbendAPIClient.h"
#include "service/ServiceRequest.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSecretStore;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;

using test::ScopedEnvironment;

// Builds one persona object in the service's JSON form. Every %1 becomes the id, so "p1" is also
// named "Persona p1", and %2 becomes the bare isEnabled literal. lastUsedAt ends in Z while
// lastModifiedAt has milliseconds and a +02:00 offset, so a successful decode accepts both
// timestamp forms.
QByteArray personaJson(const QString &id, bool isEnabled = true)
{
    // Later cases edit this text by exact substring: one removes "\"isEnabled\":true," and another
    // replaces the value "2024-05-01T10:00:00Z". These spellings must stay as they are, or those
    // cases remove nothing.
    return QStringLiteral(R"({"personaId":"%1","name":"Persona %1","color":"#336699","type":"custom",
        "lastUsedAt":"2024-05-01T10:00:00Z","lastModifiedAt":"2024-05-01T10:00:00.250+02:00","status":"ready",
        "trainingStatus":"done","personaType":"writer","smartStyle":true,"isEnabled":%2,"disabledAt":null,
        "normalizeFullWidth":false,"cleanupInvisibleChars":true})")
        .arg(id, isEnabled ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}

// Builds one knowledge card. The id fills both %1 places and isEnabled is written as a bare JSON
// literal. The "card without instructions" case strips the exact text "\"instructions\":\"Be
// brief.\"," from it.
QByteArray cardJson(const QString &id, bool isEnabled)
{
    return QStringLiteral(R"({"knowledgeCardId":"%1","name":"Card %1","instructions":"Be brief.",
        "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","isEnabled":%2})")
        .arg(id, isEnabled ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}

// Joins already-encoded elements with commas inside brackets. An empty list yields "[]", which the
// third case of OnlyEnabledCardsInTheServiceOrder sends.
QByteArray jsonArray(const QList<QByteArray> &elements) { return '[' + elements.join(',') + ']'; }

// Holds either the decoded value or the APIError the task threw, so one table can hold successes
// and failures alike.
template<typename T> using Outcome = std::variant<T, APIError>;

// Runs the task to its end through runTask. Only APIError is turned into the second alternative;
// any other exception still escapes and fails the test.
template<typename T> Outcome<T> outcomeOf(QCoro::Task<T> task)
{
    try {
        return runTask(std::move(task));
    } catch (const APIError &error) {
        return error;
    }
}

class APIClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.isListening());
        // Every test starts with a well-formed key in the keyring, loaded into m_auth. Loading
        // sends nothing to the fake service, which is why
        // RequestsCarryTheKeyAndTheClientDescription finds exactly its own three requests.
        signIn(QByteArray("qb_client0001"));
    }

    void signIn(const QByteArray &key)
    {
        // Writes straight into the fake keyring under the service and account pair the manager
        // reads, then loads it. No validation request is made, so any bytes, even empty ones,
        // become the key.
        m_store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount}, key);
        runTask(m_auth.loadAPIKeyFromKeychain());
    }

    void answer(const QByteArray &route, FakeWebService::Handler handler)
    {
        // Only GET routes are answered here. Setting a route again replaces its handler, which
        // lets one test re-point the same routes case after case.
        m_service.setHandler("GET", route, std::move(handler));
    }

    void answer(const QByteArray &route, FakeResponse response)
    {
        // The response is copied into the handler, so every request to the route gets the same
        // answer.
        answer(route, [response](const RecordedRequest &) { return response; });
    }

    FakeWebService m_service;
    // Members are built in declaration order, so the fake service exists before its address is put
    // in BACKEND_HOST. The clients take their base address from this variable, and
    // BaseAddressFailures shows baseURL equal to it. Destruction runs backwards, so the variable
    // is restored before the service goes away.
    ScopedEnvironment m_backend {"BACKEND_HOST", m_service.baseAddress().toUtf8()};
    FakeSecretStore m_store;
    // Declared after m_store, which it is given, so the keyring is built before the manager and
    // destroyed after it.
    AuthenticationManager m_auth {m_store};
};

TEST_F(APIClientTest, RequestsCarryTheKeyAndTheClientDescription)
{
    // The application version is process-wide and feeds the X-Client header. It is saved here and
    // put back before the first ASSERT below, so a failing assertion can't leave 1.4.2 behind for
    // later tests.
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.2"));
    answer("/user", FakeResponse::json(200, QByteArray(R"({"userId":"u1"})")));
    answer(test::FakeRoutes::personas, FakeResponse::json(200, QByteArray("[]")));
    answer(test::FakeRoutes::knowledge("p1"), FakeResponse::json(200, QByteArray("[]")));

    const QuillbendAPIClient client(m_auth);
    runTask(client.fetchUserInfo());
    runTask(client.fetchPersonas());
    runTask(client.fetchKnowledgeCards(QStringLiteral("p1")));
    QCoreApplication::setApplicationVersion(previousVersion);

    // The personas request asks for built-in personas through a query string, and the persona id
    // becomes a segment of the knowledge path.
    const QList<QByteArray> targets {"/user", "/personas?includeBuiltin=true", "/personas/p1/knowledge"};
    ASSERT_EQ(m_service.requests().size(), targets.size());
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const RecordedRequest &request = m_service.requests().at(i);
        SCOPED_TRACE(request.target.toStdString());
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, targets.at(i));
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer qb_client0001"));
        EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(request.header("X-Client"), QByteArray("macos/1.4.2 (native; prod)"));
        // GET requests carry no Accept header and no body, though Content-Type is still set to
        // JSON.
        EXPECT_FALSE(request.hasHeader("Accept"));
        EXPECT_TRUE(request.body.isEmpty());
    }
}

TEST_F(APIClientTest, StatusAndDecodingOutcomes)
{
    // Names which client call a case makes. All three routes get the same handler in every case,
    // so only the called operation's route matters.
    enum class Operation { userInfo, personas, knowledgeCards };
    using K = APIError::Kind;
    struct Case
    {
        const char *name;
        Operation operation;
        FakeWebService::Handler respond;
        std::optional<K> failure; // nothing: success
        // Status and message are compared only for failures. Kinds other than httpError leave them
        // at 0 and an empty optional.
        int status = 0;
        std::optional<QString> message {};
    };
    // Turns a fixed response into a handler for answer().
    auto reply = [](FakeResponse response) { return [response](const RecordedRequest &) { return response; }; };
    const FakeWebService::Handler dropped = [](const RecordedRequest &) { return FakeResponse::droppedConnection(); };
    const QByteArray user = R"({"userId":"u1","email":"a@example.com","plan":"pro"})";
    const QByteArray userBody401 = R"({"error":"unauthorized"})";
    // Holds bytes that are not valid UTF-8. The 500 case built from them expects no message at
    // all, while the 204 with an empty body expects an empty string: a message exists only when
    // the body decodes as text.
    const QByteArray notUtf8 = "oops \xff\xfe";
    const QByteArray personas = jsonArray({personaJson("p1"), personaJson("p2", false)});
    const QByteArray cards = jsonArray({cardJson("c1", true)});
    // The head and half the body, then the connection closes.
    auto truncated = [](const QByteArray &body) {
        FakeResponse response = FakeResponse::json(200, body);
        response.framing = test::BodyFraming::chunked;
        // Sends only the first half of the body, in one chunk, under a 200 head; for a 40-byte
        // body that is 20 bytes. thenDrop then closes the connection, and the table expects a
        // networkError here, not a decoding attempt on the partial JSON.
        response.chunks = {test::FakeChunk {body.left(body.size() / 2), 0ms, {}}};
        return response.thenDrop();
    };

    // Only 200 succeeds: 201 and 204 are httpErrors carrying the status and the raw body as
    // message. A user reply missing userId or not being JSON is a networkError, whereas a missing
    // field or a wrong shape in personas or cards is a decodingError. A date-only timestamp is
    // refused.
    const Case cases[] = {
        {"user 200", Operation::userInfo, reply(FakeResponse::json(200, user)), std::nullopt},
        {"user 201", Operation::userInfo, reply(FakeResponse::json(201, user)), K::httpError, 201,
         QString::fromUtf8(user)},
        {"user 204", Operation::userInfo, reply(FakeResponse::withBody(204, {}, {})), K::httpError, 204, QString()},
        {"user 401", Operation::userInfo, reply(FakeResponse::json(401, userBody401)), K::httpError, 401,
         QString::fromUtf8(userBody401)},
        {"user 500 not UTF-8", Operation::userInfo, reply(FakeResponse::text(500, notUtf8)), K::httpError, 500,
         std::nullopt},
        {"user without userId", Operation::userInfo, reply(FakeResponse::json(200, QByteArray(R"({"email":"a@b"})"))),
         K::networkError},
        {"user not JSON", Operation::userInfo, reply(FakeResponse::text(200, "hello")), K::networkError},
        {"user dropped", Operation::userInfo, dropped, K::networkError},
        {"user body cut short", Operation::userInfo, reply(truncated(user)), K::networkError},
        {"personas 200", Operation::personas, reply(FakeResponse::json(200, personas)), std::nullopt},
        {"personas 201", Operation::personas, reply(FakeResponse::json(201, personas)), K::httpError, 201,
         QString::fromUtf8(personas)},
        {"personas 503", Operation::personas, reply(FakeResponse::text(503, "down")), K::httpError, 503,
         QStringLiteral("down")},
        {"persona without isEnabled", Operation::personas,
         reply(FakeResponse::json(
             200, jsonArray({personaJson("p1"), QByteArray(personaJson("p2")).replace("\"isEnabled\":true,", "")}))),
         K::decodingError},
        {"persona with a date only", Operation::personas,
         reply(FakeResponse::json(
             200, jsonArray({QByteArray(personaJson("p1")).replace("2024-05-01T10:00:00Z", "2024-05-01")}))),
         K::decodingError},
        {"personas not a list", Operation::personas, reply(FakeResponse::json(200, QByteArray("{}"))),
         K::decodingError},
        {"personas dropped", Operation::personas, dropped, K::networkError},
        {"personas body cut short", Operation::personas, reply(truncated(personas)), K::networkError},
        {"cards 200", Operation::knowledgeCards, reply(FakeResponse::json(200, cards)), std::nullopt},
        {"cards 404", Operation::knowledgeCards, reply(FakeResponse::json(404, QByteArray(R"({"error":"not found"})"))),
         K::httpError, 404, QStringLiteral(R"({"error":"not found"})")},
        {"card without instructions", Operation::knowledgeCards,
         reply(FakeResponse::json(
             200, jsonArray({QByteArray(cardJson("c1", true)).replace("\"instructions\":\"Be brief.\",", "")}))),
         K::decodingError},
        {"cards dropped", Operation::knowledgeCards, dropped, K::networkError},
        {"cards body cut short", Operation::knowledgeCards, reply(truncated(cards)), K::networkError},
    };

    // One client serves every case; where its requests are answered changes with the handlers set
    // in each iteration.
    const QuillbendAPIClient client(m_auth);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer("/user", c.respond);
        answer(test::FakeRoutes::personas, c.respond);
        answer(test::FakeRoutes::knowledge("p1"), c.respond);

        std::optional<APIError> error;
        switch (c.operation) {
        case Operation::userInfo: {
            const auto outcome = outcomeOf(client.fetchUserInfo());
            if (const auto *info = std::get_if<UserInfoResponse>(&outcome))
                EXPECT_EQ(info->userId, QStringLiteral("u1"));
            else
                error = std::get<APIError>(outcome);
            break;
        }
        case Operation::personas: {
            const auto outcome = outcomeOf(client.fetchPersonas());
            // Two personas come back, the second disabled, in the service's order. Unlike
            // knowledge cards, the persona list is not filtered.
            if (const auto *list = std::get_if<QList<PersonaResponse>>(&outcome)) {
                // Disabled personas included, in the service's order.
                ASSERT_EQ(list->size(), 2);
                EXPECT_EQ(list->at(0).personaId, QStringLiteral("p1"));
                EXPECT_EQ(list->at(1).personaId, QStringLiteral("p2"));
                EXPECT_FALSE(list->at(1).isEnabled);
            } else {
                error = std::get<APIError>(outcome);
            }
            break;
        }
        case Operation::knowledgeCards: {
            const auto outcome = outcomeOf(client.fetchKnowledgeCards(QStringLiteral("p1")));
            // This is the single enabled card of "cards 200".
            if (const auto *list = std::get_if<QList<KnowledgeCardResponse>>(&outcome))
                EXPECT_EQ(list->size(), 1);
            else
                error = std::get<APIError>(outcome);
            break;
        }
        }

        // An ASSERT here ends the whole test at the first mismatching case. The streamed text
        // names the error, or says the call succeeded.
        ASSERT_EQ(error.has_value(), c.failure.has_value()) << (error ? error->what() : "succeeded");
        if (!error)
            continue;
        EXPECT_EQ(error->kind(), *c.failure) << error->what();
        EXPECT_EQ(error->statusCode(), c.status);
        EXPECT_EQ(error->message(), c.message);
        // The errors that carry one name their cause.
        const bool carriesCause = error->kind() == K::networkError || error->kind() == K::decodingError;
        // Only network and decoding errors hold an underlying cause, and causeDescription is
        // non-empty exactly then. HTTP errors carry a status and body instead.
        EXPECT_EQ(static_cast<bool>(error->cause()), carriesCause);
        EXPECT_EQ(error->causeDescription().isEmpty(), !carriesCause);
    }
}

TEST_F(APIClientTest, BaseAddressFailures)
{
    struct Case
    {
        QByteArray backendHost;
        APIError::Kind failure;
    };
    const Case cases[] = {
        {"http://exa mple.com", APIError::Kind::invalidURL}, // no address at all: nothing is sent
        {"", APIError::Kind::networkError}, // an address without host fails when sent
        {"data:,not-http", APIError::Kind::invalidResponse}, // an answer that isn't HTTP
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backendHost.toStdString());
        // Overrides the fixture's variable for this iteration only. The client is made after it,
        // so it picks up this address.
        const ScopedEnvironment backend("BACKEND_HOST", c.backendHost);
        const QuillbendAPIClient client(m_auth);
        // The variable's text is kept exactly as given, even when it is no usable URL.
        EXPECT_EQ(client.baseURL(), QString::fromUtf8(c.backendHost));
        const auto user = outcomeOf(client.fetchUserInfo());
        const auto personas = outcomeOf(client.fetchPersonas());
        const auto cards = outcomeOf(client.fetchKnowledgeCards(QStringLiteral("p1")));
        for (const APIError *error :
             {std::get_if<APIError>(&user), std::get_if<APIError>(&personas), std::get_if<APIError>(&cards)}) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->kind(), c.failure) << error->what();
        }
    }
    // None of the three addresses reached the fake service, so nothing was recorded across all
    // nine calls.
    EXPECT_TRUE(m_service.requests().isEmpty());
}

TEST_F(APIClientTest, OnlyEnabledCardsInTheServiceOrder)
{
    struct Case
    {
        QList<QByteArray> cards;
        QStringList expected;
    };
    // Disabled cards are dropped and the rest keep the service's order, c3 before c2. A list where
    // every card is disabled and an empty array both give an empty list.
    const Case cases[] = {
        {{cardJson("c3", true), cardJson("c1", false), cardJson("c2", true)}, {"c3", "c2"}},
        {{cardJson("c1", false), cardJson("c2", false)}, {}},
        {{}, {}},
    };
    const QuillbendAPIClient client(m_auth);
    for (const Case &c : cases) {
        answer(test::FakeRoutes::knowledge("p1"), FakeResponse::json(200, jsonArray(c.cards)));
        QStringList ids;
        for (const KnowledgeCardResponse &card : runTask(client.fetchKnowledgeCards(QStringLiteral("p1"))))
            ids.append(card.knowledgeCardId);
        EXPECT_EQ(ids, c.expected);
    }
}

TEST_F(APIClientTest, PersonaIdentifierIsOnePathSegmentOnTheWire)
{
    struct Case
    {
        QString personaId;
        std::optional<QByteArray> target; // nothing: refused with invalidURL before sending
    };
    // The id is percent-encoded as UTF-8 within the path. A space becomes %20, é becomes %C3%A9
    // and '%' becomes %25, while unreserved characters, the sub-delimiters, ':' and '@' pass
    // unchanged. An empty id leaves "//". Ids with a segment that is exactly "." or "..", and a
    // lone surrogate with no UTF-8 form, are refused.
    const Case cases[] = {
        {QStringLiteral("persona-1"), "/personas/persona-1/knowledge"},
        {QStringLiteral("a b"), "/personas/a%20b/knowledge"},
        {QStringLiteral("a?b#c"), "/personas/a%3Fb%23c/knowledge"},
        {QStringLiteral("100%"), "/personas/100%25/knowledge"},
        {QStringLiteral("caf\u00e9"), "/personas/caf%C3%A9/knowledge"},
        {QStringLiteral("a[b]\"<>\\^`{|}"), "/personas/a%5Bb%5D%22%3C%3E%5C%5E%60%7B%7C%7D/knowledge"},
        {QStringLiteral("-._~!$&'()*+,;=:@"), "/personas/-._~!$&'()*+,;=:@/knowledge"},
        // A slash is kept, and adds a segment.
        {QStringLiteral("team/p1"), "/personas/team/p1/knowledge"},
        {QString(), "/personas//knowledge"},
        {QStringLiteral("..."), "/personas/.../knowledge"},
        {QStringLiteral(".hidden"), "/personas/.hidden/knowledge"},
        // Dot segments would be resolved into another address, encoded or not.
        {QStringLiteral(".."), std::nullopt},
        {QStringLiteral("."), std::nullopt},
        {QStringLiteral("a/../../user"), std::nullopt},
        {QStringLiteral("a/."), std::nullopt},
        {QStringLiteral("p") + QChar(0xd800), std::nullopt},
    };
    // Answers /user so that, had "a/../../user" been resolved and sent, the request would be
    // recorded and the unchanged count below would catch it.
    m_service.setHandler("GET", "/user", [](const RecordedRequest &) {
        return FakeResponse::json(200, QByteArray(R"({"userId":"u"})"));
    });
    const QuillbendAPIClient client(m_auth);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.personaId.toStdString());
        // Only cases expected on the wire get a route, registered at their exact encoded target.
        if (c.target)
            answer(*c.target, FakeResponse::json(200, QByteArray("[]")));
        // Counting before and after shows whether this call sent anything, independent of earlier
        // cases.
        const qsizetype before = m_service.requests().size();
        const auto outcome = outcomeOf(client.fetchKnowledgeCards(c.personaId));
        if (c.target) {
            EXPECT_TRUE(std::holds_alternative<QList<KnowledgeCardResponse>>(outcome));
            ASSERT_EQ(m_service.requests().size(), before + 1);
            EXPECT_EQ(m_service.requests().last().target, *c.target);
        } else {
            ASSERT_TRUE(std::holds_alternative<APIError>(outcome));
            EXPECT_EQ(std::get<APIError>(outcome).kind(), APIError::Kind::invalidURL);
            EXPECT_EQ(m_service.requests().size(), before);
        }
    }
}

TEST_F(APIClientTest, ClientNeedsAStoredKey)
{
    // The fixture signed in. After signing out there is no key, so both ways of making a client
    // must throw noAPIKey.
    runTask(m_auth.signOut());
    // Wrapping both in std::function lets one loop try the constructor and the cache alike.
    for (const auto &make : {std::function<void()>([this] { QuillbendAPIClient client(m_auth); }),
                             std::function<void()>([this] { QuillbendAPIClient::sharedClient(m_auth); })}) {
        try {
            make();
            ADD_FAILURE() << "made a client without a key";
        } catch (const APIError &error) {
            EXPECT_EQ(error.kind(), APIError::Kind::noAPIKey);
        }
    }

    // An empty stored key is a key.
    signIn(QByteArray());
    answer("/user", FakeResponse::json(200, QByteArray(R"({"userId":"u1"})")));
    // The temporary client lives until the end of the full expression, which covers running its
    // task.
    runTask(QuillbendAPIClient(m_auth).fetchUserInfo());
    ASSERT_EQ(m_service.requests().size(), 1);
    // With an empty key the header is "Bearer " followed by nothing, and the request is still
    // sent.
    EXPECT_EQ(m_service.requests().first().header("Authorization"), QByteArray("Bearer "));
}

TEST_F(APIClientTest, SharedClientIsReusedWhileTheKeyStaysTheSame)
{
    answer("/user", FakeResponse::json(200, QByteArray(R"({"userId":"u1"})")));
    // The cache lives as long as the process: keys of this test only.
    signIn(QByteArray("qb_shared0001"));
    const auto first = QuillbendAPIClient::sharedClient(m_auth);
    // The same object comes back while the stored key is unchanged.
    EXPECT_EQ(QuillbendAPIClient::sharedClient(m_auth), first);
    EXPECT_EQ(first->apiKey(), QStringLiteral("qb_shared0001"));

    {
        // The base address is not compared.
        const ScopedEnvironment elsewhere("BACKEND_HOST", QByteArray("http://127.0.0.1:9"));
        EXPECT_EQ(QuillbendAPIClient::sharedClient(m_auth), first);
    }

    signIn(QByteArray("qb_shared0002"));
    const auto second = QuillbendAPIClient::sharedClient(m_auth);
    // A different key gives a different client, carrying that key.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->apiKey(), QStringLiteral("qb_shared0002"));
    EXPECT_EQ(QuillbendAPIClient::sharedClient(m_auth), second);

    // Signing out leaves the cache alone; a client already made keeps its key.
    runTask(m_auth.signOut());
    // With no key, asking throws, but the cached client is not dropped. It still sends its own
    // key, and signing in again with that key returns it.
    EXPECT_THROW(QuillbendAPIClient::sharedClient(m_auth), APIError);
    runTask(second->fetchUserInfo());
    EXPECT_EQ(m_service.requests().last().header("Authorization"), QByteArray("Bearer qb_shared0002"));
    signIn(QByteArray("qb_shared0002"));
    EXPECT_EQ(QuillbendAPIClient::sharedClient(m_auth), second);

    // Back to the first key: a new client, not the first one.
    signIn(QByteArray("qb_shared0001"));
    // Returning to the first key does not bring the first client back; a new one is made.
    const auto third = QuillbendAPIClient::sharedClient(m_auth);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
}

TEST_F(APIClientTest, ClientOutlivedByItsRequest)
{
    FakeResponse slow = FakeResponse::json(200, QByteArray(R"({"userId":"u1"})"));
    // The 50 ms pause before the head keeps the request in flight after the lambda below has
    // destroyed its client. The task must therefore finish without that object.
    slow.pauseBeforeHead = 50ms;
    answer("/user", slow);
    // The client is a local of this lambda and is destroyed when the lambda returns the task,
    // before runTask awaits it.
    QCoro::Task<UserInfoResponse> task = [this] {
        const QuillbendAPIClient client(m_auth);
        return client.fetchUserInfo();
    }();
    EXPECT_EQ(runTask(std::move(task)).userId, QStringLiteral("u1"));
}

TEST_F(APIClientTest, WholeReplyLimits)
{
    // A body trickling in, never silent for long, that takes a good while in all.
    FakeResponse trickle;
    trickle.header("Content-Type", "application/json");
    trickle.framing = test::BodyFraming::chunked;
    for (int i = 0; i < 8; ++i)
        trickle.chunks.append(test::FakeChunk {" ", 100ms, {}});
    // Eight one-space chunks, each sent after 100 ms, then "[]": about 800 ms in all, never silent
    // for more than 100 ms. The spaces are JSON whitespace, which is why the body is compared
    // after trimmed().
    trickle.chunks.append(test::FakeChunk {"[]", 0ms, {}});
    FakeResponse silent = FakeResponse::json(200, QByteArray("[]"));
    silent.pauseBeforeHead = 800ms;
    answer("/trickle", trickle);
    answer("/silent", silent);

    struct Case
    {
        const char *target;
        std::chrono::milliseconds transferTimeout;
        std::optional<std::chrono::milliseconds> overallLimit;
        bool timesOut;
    };
    // transferTimeout limits silence only. A 400 ms silence never occurs within the trickle, but
    // an overall limit of 300 ms cuts it; 200 ms of silence cuts /silent, and 2000 ms doesn't. The
    // first case falls back to defaultOverallLimit, which must exceed the trickle's 800 ms for
    // that case to pass.
    const Case cases[] = {
        {"/trickle", 400ms, std::nullopt, false}, // silences are short: no overall limit, no time-out
        {"/trickle", 400ms, 300ms, true},
        {"/silent", 200ms, std::nullopt, true},
        {"/silent", 2000ms, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.transferTimeout.count()));
        ServiceRequestOptions options;
        options.transferTimeout = c.transferTimeout;
        // Joins the base address and target; it is dereferenced unchecked because these targets
        // are well-formed.
        const auto url = requestUrl(m_service.baseAddress(), QString::fromLatin1(c.target));
        try {
            const HttpReply reply = runTask(
                fetchWholeReply(makeServiceRequest(*url, options), c.overallLimit.value_or(defaultOverallLimit)));
            EXPECT_FALSE(c.timesOut);
            EXPECT_EQ(reply.statusCode, 200);
            EXPECT_EQ(reply.body.trimmed(), "[]");
        } catch (const NetworkError &error) {
            // Both kinds of limit end as the same NetworkError.
            EXPECT_TRUE(c.timesOut) << error.description().toStdString();
            // A silent transfer is a time-out, not a cancellation, in what the user is shown too.
            EXPECT_EQ(error.code(), QNetworkReply::TimeoutError);
            EXPECT_EQ(error.description(), QStringLiteral("The request timed out."));
        }
    }
    // The replies cut off are deleted on a later turn of the event loop: before the test ends.
    EXPECT_TRUE(test::waitUntil([] { return networkSession().findChildren<QNetworkReply *>().isEmpty(); }));
}

TEST_F(APIClientTest, WholeReplySizeLimits)
{
    // An error reply's body is kept up to its cap; the rest is read and dropped.
    answer("/error", FakeResponse::text(500, QByteArray(100 * 1024, 'e')));
    // A reply past the largest taken at all is a failure, not a body held whole.
    answer("/huge", FakeResponse::json(200, QByteArray(maxReplySize + 1, ' ')));
    // Builds requests with default options; the size caps apply whatever the options.
    const auto request = [this](const char *target) {
        return makeServiceRequest(*requestUrl(m_service.baseAddress(), QString::fromLatin1(target)), {});
    };

    const HttpReply error = runTask(fetchWholeReply(request("/error")));
    EXPECT_EQ(error.statusCode, 500);
    // The kept part is exactly maxErrorBodySize bytes of the 100 KiB sent, so this holds only
    // while that cap is below 100 KiB.
    EXPECT_EQ(error.body, QByteArray(maxErrorBodySize, 'e'));
    // maxReplySize + 1 bytes is one byte past the limit, and fails as a NetworkError even with
    // status 200.
    EXPECT_THROW(runTask(fetchWholeReply(request("/huge"))), NetworkError);

    // The same caps apply to POST through postWholeReply, sent here with a one-byte body.
    m_service.setHandler("POST", "/error",
                         [](const RecordedRequest &) { return FakeResponse::text(500, QByteArray(100 * 1024, 'e')); });
    m_service.setHandler("POST", "/huge", [](const RecordedRequest &) {
        return FakeResponse::json(200, QByteArray(maxReplySize + 1, ' '));
    });
    const HttpReply posted = runTask(postWholeReply(request("/error"), "x"));
    EXPECT_EQ(posted.statusCode, 500);
    EXPECT_EQ(posted.body, QByteArray(maxErrorBodySize, 'e'));
    EXPECT_THROW(runTask(postWholeReply(request("/huge"), "x")), NetworkError);
}

// As the application quits: a request still waiting then would never resume, its coroutines never end.
TEST_F(APIClientTest, AbortingTheSessionsRequestsResumesTheirAwaitersAtOnce)
{
    FakeResponse held = FakeResponse::json(200, QByteArray("[]"));
    // A 20 s hold keeps the head back far longer than the test runs, so the reply is still open
    // when it is aborted.
    held.pauseBeforeHead = 20s;
    answer("/held", held);
    bool ended = false;
    // The coroutine takes its inputs as parameters rather than captures, so they live in the
    // coroutine frame for as long as it runs. ended is reached through a pointer.
    QCoro::Task<> waiting = [](QNetworkRequest request, bool *done) -> QCoro::Task<> {
        try {
            co_await fetchWholeReply(std::move(request));
        } catch (const NetworkError &) {
        }
        *done = true;
    }(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/held")), {}), &ended);
    // Waits until the fake service has the request, so the abort cuts a transfer already in
    // flight.
    ASSERT_TRUE(test::waitUntil([&] { return m_service.requestsTo("/held").size() == 1; }));
    EXPECT_FALSE(ended);
    // Aborting must resume the waiting coroutine synchronously. Its catch swallows the
    // NetworkError and sets ended.
    abortNetworkSessionRequests();
    EXPECT_TRUE(ended) << "without a turn of the event loop, which a quitting application no longer has";
    EXPECT_TRUE(test::waitUntil([] { return networkSession().findChildren<QNetworkReply *>().isEmpty(); }));
}

TEST(NetworkSessionTest, OneSessionPerThread)
{
    // On the test's main thread each call gives the same manager, living on that thread.
    QNetworkAccessManager *main = &networkSession();
    EXPECT_EQ(&networkSession(), main);
    EXPECT_EQ(main->thread(), QThread::currentThread());

    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    QPointer<QNetworkAccessManager> workerSession;
    QThread *workerSessionThread = nullptr;
    worker.start();
    // BlockingQueuedConnection runs the lambda on the worker thread and blocks here until it
    // returns. The captured locals are therefore written before they are read below.
    QMetaObject::invokeMethod(
        &onWorker,
        [&] {
            workerSession = &networkSession();
            workerSessionThread = workerSession->thread();
        },
        Qt::BlockingQueuedConnection);
    EXPECT_NE(workerSession.data(), main);
    EXPECT_EQ(workerSessionThread, &worker);

    // Once the thread has finished, its manager is deleted. The QPointer turns null when that
    // happens, which may be a later turn of the event loop, hence waitUntil.
    worker.quit();
    worker.wait();
    // Gone with its thread.
    EXPECT_TRUE(test::waitUntil([&] { return workerSession.isNull(); }));
}

} // namespace
} // namespace quill
