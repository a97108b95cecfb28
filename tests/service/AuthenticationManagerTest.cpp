// The account keys against the fake web service and an in-memory keyring: the key forms,
// the validation request, what is stored and published, and the start-up check.
#include "platform/SecretStore.h"
#include "service/AuthenticationManager.h"
#include "service/AuthError.h"
#include "service/NetworkError.h"
#include "service/NetworkSession.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <QTcpServer>

#include "support/ScopedEnvironment.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSecretStore;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;

// Both qb_ keys meet the form rule exercised below: the prefix, and at least ten characters in
// all.
const QString validKey = QStringLiteral("qb_valid0001");
const QString otherKey = QStringLiteral("qb_other0002");
// An OpenAI key needs only the "sk-" prefix, so this short value passes the form check.
const QString openAIKey = QStringLiteral("sk-proj-abc");

using test::ScopedEnvironment;

// A 127.0.0.1 address where nothing listens.
QString unreachableAddress()
{
    // Listening without a port picks a free one on loopback. Closing the server frees it again, so
    // a connection there is refused rather than answered.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// What a task threw, when it threw one of the account errors.
struct Failure
{
    // At most one of these is set; an exception of any other type escapes outcomeOf.
    std::optional<AuthError> auth;
    std::optional<NetworkError> network;
    bool succeeded = false;
};

Failure outcomeOf(QCoro::Task<> task)
{
    Failure failure;
    try {
        runTask(std::move(task));
        failure.succeeded = true;
    } catch (const AuthError &error) {
        failure.auth = error;
    } catch (const NetworkError &error) {
        failure.network = error;
    }
    return failure;
}

class AuthenticationManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.isListening());
        ASSERT_TRUE(m_openAI.isListening());
        // Published changes, in the order they were announced.
        QObject::connect(&m_auth, &AuthenticationManager::apiKeyChanged, &m_auth,
                         [this] { m_changes.append("apiKey"); });
        QObject::connect(&m_auth, &AuthenticationManager::isAuthenticatedChanged, &m_auth,
                         [this] { m_changes.append("isAuthenticated"); });
        QObject::connect(&m_auth, &AuthenticationManager::openAIAPIKeyChanged, &m_auth,
                         [this] { m_changes.append("openAIAPIKey"); });
        QObject::connect(&m_auth, &AuthenticationManager::hasOpenAIKeyChanged, &m_auth,
                         [this] { m_changes.append("hasOpenAIKey"); });
    }

    // The service answers every key check with this status.
    void answerKeyChecks(int status)
    {
        // Uses one status for both checks. The service validates on GET /user and the OpenAI fake
        // on GET /v1/models, each with a "{}" body.
        m_service.setHandler(
            "GET", "/user", [status](const RecordedRequest &) { return FakeResponse::json(status, QByteArray("{}")); });
        m_openAI.setHandler("GET", "/v1/models",
                            [status](const RecordedRequest &) { return FakeResponse::json(status, QByteArray("{}")); });
    }

    std::optional<QByteArray> stored(const QString &account) const
    {
        // Reads the raw bytes under the manager's service name. nullopt means no item at all,
        // which differs from an empty one.
        const auto it = m_store.items.constFind({AuthenticationManager::keychainService, account});
        return it == m_store.items.constEnd() ? std::nullopt : std::optional(*it);
    }

    void storeKeys(const std::optional<QByteArray> &service, const std::optional<QByteArray> &openAI = std::nullopt)
    {
        if (service)
            m_store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 *service);
        if (openAI)
            m_store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                                 *openAI);
        // Loading through the manager reaches the same state as a real start-up. Its announcements
        // are then cleared, so each test sees only its own.
        runTask(m_auth.loadStoredKeys());
        m_changes.clear();
    }

    void expectSignedIn(const QString &key)
    {
        EXPECT_EQ(m_auth.apiKey(), key);
        EXPECT_TRUE(m_auth.isAuthenticated());
        EXPECT_TRUE(m_auth.hasUsableAPIKey());
    }

    void expectSignedOut()
    {
        EXPECT_EQ(m_auth.apiKey(), std::nullopt);
        EXPECT_FALSE(m_auth.isAuthenticated());
        EXPECT_FALSE(m_auth.hasUsableAPIKey());
    }

    FakeWebService m_service;
    FakeWebService m_openAI;
    // Only the web service's address comes from BACKEND_HOST. The OpenAI fake's address is handed
    // to the manager's constructor instead.
    ScopedEnvironment m_backend {"BACKEND_HOST", m_service.baseAddress().toUtf8()};
    FakeSecretStore m_store;
    // Built after m_store and m_openAI, which it uses, because members are initialised in
    // declaration order.
    AuthenticationManager m_auth {m_store, m_openAI.baseAddress()};
    QStringList m_changes;
};

TEST_F(AuthenticationManagerTest, KeyFormIsCheckedBeforeAnyRequest)
{
    answerKeyChecks(200);
    struct Case
    {
        QString key;
        bool openAI;
        std::optional<AuthError::Kind> refusal; // nothing: goes on to the service
    };
    using K = AuthError::Kind;
    // The rules this table pins down: "qb_" must be lowercase, and the key needs at least ten
    // user-perceived characters. qb_123456 plus e and a combining accent counts ten; qb_12345 plus
    // the same counts nine. Non-ASCII letters are allowed, and a space, tab, newline, no-break
    // space or control character anywhere refuses the key. OpenAI keys need only "sk-", under the
    // same rule on spaces and line ends. A lone surrogate fails as encodingFailed.
    const Case cases[] = {
        {QStringLiteral("qb_1234567"), false, std::nullopt}, // exactly 10 characters
        {QStringLiteral("qb_123456"), false, K::invalidAPIKey},
        {QStringLiteral("qb_\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), false, std::nullopt},
        // Characters as the user sees them: e + combining accent is one.
        {QStringLiteral("qb_123456e\u0301"), false, std::nullopt},
        {QStringLiteral("qb_12345e\u0301"), false, K::invalidAPIKey},
        {QStringLiteral("QB_1234567890"), false, K::invalidAPIKey},
        {QStringLiteral("sk-1234567890"), false, K::invalidAPIKey},
        {QStringLiteral(" qb_1234567890"), false, K::invalidAPIKey},
        {QStringLiteral("qb_1234567890 "), false, K::invalidAPIKey},
        {QStringLiteral("qb_12345\t67890"), false, K::invalidAPIKey},
        {QStringLiteral("qb_1234567890\n"), false, K::invalidAPIKey},
        {QStringLiteral("qb_12345\u00a067890"), false, K::invalidAPIKey},
        {QStringLiteral("qb_12345\u000767890"), false, K::invalidAPIKey},
        {QStringLiteral("qb_12345\u007f67890"), false, K::invalidAPIKey},
        {QStringLiteral("qb_1234567890") + QChar(0xd800), false, K::encodingFailed},
        {QStringLiteral("sk-"), true, std::nullopt}, // the prefix alone: no length rule
        {QStringLiteral("sk-proj-\u00e9"), true, std::nullopt},
        {QStringLiteral("sk"), true, K::invalidOpenAIKey},
        {QStringLiteral("SK-abc"), true, K::invalidOpenAIKey},
        {QStringLiteral("qb_1234567890"), true, K::invalidOpenAIKey},
        {QStringLiteral("sk-ab c"), true, K::invalidOpenAIKey},
        {QStringLiteral("sk-abc\r\n"), true, K::invalidOpenAIKey},
        {QStringLiteral("sk-abc") + QChar(0xdc00), true, K::encodingFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString() + (c.openAI ? " (OpenAI)" : ""));
        // Counting both fakes together shows that a refused key reached neither service.
        const qsizetype requestsBefore = m_service.requests().size() + m_openAI.requests().size();
        const Failure failure = outcomeOf(c.openAI ? m_auth.setOpenAIKey(c.key) : m_auth.setAPIKey(c.key));
        const qsizetype requests = m_service.requests().size() + m_openAI.requests().size() - requestsBefore;
        if (c.refusal) {
            ASSERT_TRUE(failure.auth.has_value());
            EXPECT_EQ(failure.auth->kind(), *c.refusal);
            EXPECT_EQ(requests, 0);
        } else {
            EXPECT_TRUE(failure.succeeded);
            // An accepted form is validated with exactly one request, then stored as its UTF-8
            // bytes.
            EXPECT_EQ(requests, 1);
            EXPECT_EQ(stored(c.openAI ? AuthenticationManager::openAIKeychainAccount
                                      : AuthenticationManager::keychainAccount),
                      c.key.toUtf8());
        }
    }
}

TEST_F(AuthenticationManagerTest, ValidationSendsTheKeyAlone)
{
    answerKeyChecks(200);
    runTask(m_auth.setAPIKey(validKey));
    runTask(m_auth.setOpenAIKey(openAIKey));

    struct Case
    {
        const FakeWebService *service;
        QByteArray target;
        QByteArray authorization;
    };
    // Validation requests differ from API client requests. Besides Authorization they carry none
    // of X-Client, Content-Type, Accept or the body-length headers, and no body.
    const Case cases[] = {
        {&m_service, "/user", "Bearer " + validKey.toUtf8()},
        {&m_openAI, "/v1/models", "Bearer " + openAIKey.toUtf8()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        ASSERT_EQ(c.service->requests().size(), 1);
        const RecordedRequest &request = c.service->requests().first();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.header("Authorization"), c.authorization);
        for (const QByteArray name : {"X-Client", "Content-Type", "Accept", "Content-Length", "Transfer-Encoding"})
            EXPECT_FALSE(request.hasHeader(name)) << name.toStdString();
        EXPECT_TRUE(request.body.isEmpty());
    }
}

TEST_F(AuthenticationManagerTest, ServiceAnswerDecidesWhetherAKeyIsStored)
{
    struct Case
    {
        int status;
        bool accepted;
    };
    // Any 2xx status accepts the key, 299 included. Every other status refuses it with the kind
    // matching its service, and nothing is stored.
    const Case cases[] = {{200, true},  {204, true},  {299, true},  {400, false}, {401, false},
                          {403, false}, {404, false}, {429, false}, {500, false}, {503, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // The keyring is emptied for each status so stored() shows only this round's outcome.
        m_store.items.clear();
        answerKeyChecks(c.status);
        for (const bool openAI : {false, true}) {
            const Failure failure = outcomeOf(openAI ? m_auth.setOpenAIKey(openAIKey) : m_auth.setAPIKey(validKey));
            const QString account
                = openAI ? AuthenticationManager::openAIKeychainAccount : AuthenticationManager::keychainAccount;
            if (c.accepted) {
                EXPECT_TRUE(failure.succeeded);
                EXPECT_TRUE(stored(account).has_value());
            } else {
                ASSERT_TRUE(failure.auth.has_value());
                EXPECT_EQ(failure.auth->kind(),
                          openAI ? AuthError::Kind::invalidOpenAIKey : AuthError::Kind::invalidAPIKey);
                EXPECT_FALSE(stored(account).has_value());
            }
        }
    }
    // A 200 without any body accepts too.
    m_service.enqueue("GET", "/user", FakeResponse::withBody(200, {}, {}));
    // An empty 200 accepts as the "{}" bodies do; only the 2xx status decides.
    EXPECT_TRUE(outcomeOf(m_auth.setAPIKey(otherKey)).succeeded);
}

TEST_F(AuthenticationManagerTest, TransportAndConfigurationFailuresReachTheCaller)
{
    m_service.setHandler("GET", "/user", [](const RecordedRequest &) { return FakeResponse::droppedConnection(); });
    // A dropped connection reaches the caller as a NetworkError with a description, not as an
    // invalid key.
    const Failure dropped = outcomeOf(m_auth.setAPIKey(validKey));
    ASSERT_TRUE(dropped.network.has_value());
    EXPECT_FALSE(dropped.network->description().isEmpty());

    {
        // Nothing listens at this address, so the connection is refused and that reply code is
        // passed on.
        const ScopedEnvironment unreachable("BACKEND_HOST", unreachableAddress().toUtf8());
        const Failure refused = outcomeOf(m_auth.setAPIKey(validKey));
        ASSERT_TRUE(refused.network.has_value());
        EXPECT_EQ(refused.network->code(), QNetworkReply::ConnectionRefusedError);
    }
    {
        const ScopedEnvironment invalid("BACKEND_HOST", QByteArray("http://exa mple.com"));
        // An unparsable backend address is a configuration error, and its text includes the
        // address as given.
        const Failure misconfigured = outcomeOf(m_auth.setAPIKey(validKey));
        ASSERT_TRUE(misconfigured.auth.has_value());
        EXPECT_EQ(misconfigured.auth->kind(), AuthError::Kind::missingConfiguration);
        EXPECT_EQ(misconfigured.auth->description(),
                  QStringLiteral("Missing configuration: Invalid backend URL: http://exa mple.com"));
    }
    {
        // A reply that isn't HTTP is no acceptance.
        const ScopedEnvironment data("BACKEND_HOST", QByteArray("data:,ok"));
        const Failure notHttp = outcomeOf(m_auth.setAPIKey(validKey));
        ASSERT_TRUE(notHttp.auth.has_value());
        EXPECT_EQ(notHttp.auth->kind(), AuthError::Kind::invalidAPIKey);
    }
    m_openAI.setHandler("GET", "/v1/models", [](const RecordedRequest &) { return FakeResponse::droppedConnection(); });
    EXPECT_TRUE(outcomeOf(m_auth.setOpenAIKey(openAIKey)).network.has_value());

    // None of these failures stored, changed or announced anything.
    EXPECT_TRUE(m_store.items.isEmpty());
    expectSignedOut();
    EXPECT_FALSE(m_auth.hasOpenAIKey());
    EXPECT_TRUE(m_changes.isEmpty());
}

TEST_F(AuthenticationManagerTest, ValidationHasAnOverallLimit)
{
    // Status 200, then a body that trickles without ever being silent for long.
    FakeResponse trickle;
    trickle.header("Content-Type", "application/json");
    trickle.framing = test::BodyFraming::chunked;
    // Forty one-space chunks 50 ms apart take about two seconds, yet no silence lasts more than 50
    // ms. Only an overall limit can cut such a body.
    for (int i = 0; i < 40; ++i)
        trickle.chunks.append(test::FakeChunk {" ", 50ms, {}});
    trickle.chunks.append(test::FakeChunk {"{}", 0ms, {}});
    m_service.setHandler("GET", "/user", [trickle](const RecordedRequest &) { return trickle; });
    m_openAI.setHandler("GET", "/v1/models", [trickle](const RecordedRequest &) { return trickle; });
    // Lowers the overall validation limit to 300 ms so the trickle exceeds it; the default,
    // checked below, is 30 s.
    m_auth.setValidationLimit(300ms);

    const Failure service = outcomeOf(m_auth.setAPIKey(validKey));
    ASSERT_TRUE(service.network.has_value());
    EXPECT_EQ(service.network->code(), QNetworkReply::TimeoutError);
    const Failure openAI = outcomeOf(m_auth.setOpenAIKey(openAIKey));
    ASSERT_TRUE(openAI.network.has_value());
    EXPECT_EQ(openAI.network->code(), QNetworkReply::TimeoutError);
    EXPECT_TRUE(m_store.items.isEmpty());
    EXPECT_EQ(AuthenticationManager::validationLimit, std::chrono::seconds(30));
    // The replies cut off are deleted on a later turn of the event loop: before the test ends.
    EXPECT_TRUE(test::waitUntil([] { return networkSession().findChildren<QNetworkReply *>().isEmpty(); }));
}

TEST_F(AuthenticationManagerTest, BackendHostWithTrailingSlashIsUsedAsItStands)
{
    // The trailing slash is kept and "/user" appended, so the request goes to "//user". The
    // handler is registered at that exact target.
    const ScopedEnvironment slashed("BACKEND_HOST", (m_service.baseAddress() + QLatin1Char('/')).toUtf8());
    m_service.setHandler("GET", "//user",
                         [](const RecordedRequest &) { return FakeResponse::json(200, QByteArray("{}")); });
    EXPECT_TRUE(outcomeOf(m_auth.setAPIKey(validKey)).succeeded);
    ASSERT_EQ(m_service.requests().size(), 1);
    EXPECT_EQ(m_service.requests().first().target, "//user");
}

TEST_F(AuthenticationManagerTest, EveryAssignmentIsPublishedKeyBeforeFlag)
{
    answerKeyChecks(200);
    runTask(m_auth.setAPIKey(validKey));
    runTask(m_auth.setAPIKey(validKey)); // unchanged values still notify
    runTask(m_auth.setOpenAIKey(openAIKey));
    runTask(m_auth.setOpenAIKey(openAIKey));
    // setAPIKey announces apiKey, then isAuthenticated, and setOpenAIKey announces openAIAPIKey,
    // then hasOpenAIKey. Both do so on every successful call, even when the value is unchanged.
    EXPECT_EQ(m_changes,
              (QStringList {"apiKey", "isAuthenticated", "apiKey", "isAuthenticated", "openAIAPIKey", "hasOpenAIKey",
                            "openAIAPIKey", "hasOpenAIKey"}));
    expectSignedIn(validKey);
    EXPECT_EQ(m_auth.openAIAPIKey(), openAIKey);
    EXPECT_TRUE(m_auth.hasOpenAIKey());
}

TEST_F(AuthenticationManagerTest, FailedWriteKeepsThePreviousKey)
{
    // Starts signed in with both keys, so a failed write can be seen to leave them.
    storeKeys(validKey.toUtf8(), QByteArray("sk-old"));
    answerKeyChecks(200);
    // Every write fails with keyring status 5 after the 200 validation. The new keys are validated
    // but cannot be kept.
    m_store.failWritesWith = 5;

    for (const bool openAI : {false, true}) {
        const Failure failure
            = outcomeOf(openAI ? m_auth.setOpenAIKey(QStringLiteral("sk-new")) : m_auth.setAPIKey(otherKey));
        ASSERT_TRUE(failure.auth.has_value());
        EXPECT_EQ(failure.auth->kind(), AuthError::Kind::keychainError);
        EXPECT_EQ(failure.auth->status(), 5);
        // Status 5 gets the "no keyring" wording, as AuthErrorTest lists.
        EXPECT_TRUE(failure.auth->description().startsWith(QStringLiteral("No keyring is running")));
    }
    EXPECT_EQ(stored(AuthenticationManager::keychainAccount), validKey.toUtf8());
    EXPECT_EQ(stored(AuthenticationManager::openAIKeychainAccount), QByteArray("sk-old"));
    expectSignedIn(validKey);
    EXPECT_EQ(m_auth.openAIAPIKey(), QStringLiteral("sk-old"));
    EXPECT_TRUE(m_changes.isEmpty());
}

TEST_F(AuthenticationManagerTest, LoadingPublishesWhatTheKeyringHolds)
{
    struct Case
    {
        const char *name;
        std::optional<QByteArray> serviceKey;
        std::optional<QByteArray> openAIKey;
        std::optional<int> readFailure;
        std::optional<QString> expectedKey;
        std::optional<QString> expectedOpenAIKey;
    };
    // Stored bytes are taken as they are, without the form check. An empty OpenAI item gives an
    // empty key that still counts as present. Bytes that are not UTF-8 load as no key, and a
    // failing read (status 7) loads neither key, with the items left in place.
    const Case cases[] = {
        {"both", validKey.toUtf8(), openAIKey.toUtf8(), std::nullopt, validKey, openAIKey},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"service key only", validKey.toUtf8(), std::nullopt, std::nullopt, validKey, std::nullopt},
        // Taken as stored: the form is not examined.
        {"any text", QByteArray("whatever it is"), QByteArray(""), std::nullopt, QStringLiteral("whatever it is"),
         QString()},
        {"not UTF-8", QByteArray("qb_\xff\xfe"), QByteArray("sk-\xc3"), std::nullopt, std::nullopt, std::nullopt},
        {"keyring failing", validKey.toUtf8(), openAIKey.toUtf8(), 7, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretStore store;
        store.failReadsWith = c.readFailure;
        if (c.serviceKey)
            store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                               *c.serviceKey);
        if (c.openAIKey)
            store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                               *c.openAIKey);
        const auto itemsBefore = store.items;

        AuthenticationManager auth(store, m_openAI.baseAddress());
        // The constructor reads nothing; keys appear only after loadStoredKeys.
        EXPECT_FALSE(auth.isAuthenticated()); // nothing before the load
        runTask(auth.loadStoredKeys());
        EXPECT_EQ(auth.apiKey(), c.expectedKey);
        EXPECT_EQ(auth.isAuthenticated(), c.expectedKey.has_value());
        EXPECT_EQ(auth.openAIAPIKey(), c.expectedOpenAIKey);
        EXPECT_EQ(auth.hasOpenAIKey(), c.expectedOpenAIKey.has_value());
        EXPECT_EQ(store.items, itemsBefore); // an unreadable item stays where it is
    }
}

// A keyring that holds the keys back is asked once per load, not once per key (each ask may be
// a prompt or a long wait); a locked one is watched, and the keys are read once it is unlocked.
TEST_F(AuthenticationManagerTest, AKeyringThatHoldsTheKeysBackIsAskedOnceAndWatchedWhenLocked)
{
    struct Case
    {
        const char *name;
        int status;
        bool locked;
    };
    // A locked keyring and a refused unlock prompt both count as locked and set up an unlock
    // watch. A timed-out read and a missing keyring don't, and need retryStoredKeys.
    const Case cases[] = {
        {"locked", SecretStoreStatus::locked, true},
        {"prompt refused", SecretStoreStatus::accessDeniedByUser, true},
        {"timed out", SecretStoreStatus::timedOut, false},
        {"no keyring", SecretStoreStatus::noBackend, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretStore store;
        store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                           validKey.toUtf8());
        store.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                           openAIKey.toUtf8());
        store.failReadsWith = c.status;
        AuthenticationManager auth(store, m_openAI.baseAddress());
        QList<bool> loading;
        // Records isLoadingStoredKeys at each state change. The first entry shows that loading
        // began, the last that it ended.
        QObject::connect(&auth, &AuthenticationManager::storedKeysStateChanged, &auth,
                         [&] { loading.append(auth.isLoadingStoredKeys()); });
        runTask(auth.loadStoredKeys());
        // There is one read in all, although two keys are stored: the first refusal ends the load.
        EXPECT_EQ(store.reads, 1);
        EXPECT_FALSE(auth.isAuthenticated());
        EXPECT_FALSE(auth.hasOpenAIKey());
        ASSERT_TRUE(auth.keyringProblem());
        EXPECT_EQ(auth.keyringProblem()->status(), c.status);
        EXPECT_EQ(auth.isKeyringLocked(), c.locked);
        EXPECT_EQ(bool(store.unlockWatch), c.locked);
        EXPECT_FALSE(auth.isLoadingStoredKeys());
        ASSERT_FALSE(loading.isEmpty());
        EXPECT_TRUE(loading.first());
        EXPECT_FALSE(loading.last());

        // The keyring answers again: unlocked by the user, or at the next try.
        if (c.locked)
            store.unlock();
        else
            store.failReadsWith.reset();
        if (!c.locked)
            runTask(auth.retryStoredKeys());
        // Unlocking fires the watch, which reads the keys with no further call. waitUntil lets
        // that happen on the event loop.
        ASSERT_TRUE(test::waitUntil([&] { return auth.isAuthenticated() && !auth.isLoadingStoredKeys(); }));
        EXPECT_EQ(auth.apiKey(), validKey);
        EXPECT_EQ(auth.openAIAPIKey(), openAIKey);
        EXPECT_FALSE(auth.keyringProblem());
        // Once the keys are read, the watch is released.
        EXPECT_FALSE(store.unlockWatch); // nothing left to wait for
    }
}

TEST_F(AuthenticationManagerTest, ATryWhileTheKeysAreReadIsTheReadItself)
{
    storeKeys(validKey.toUtf8(), openAIKey.toUtf8());
    const int readsBefore = m_store.reads;
    bool tried = false;
    // While the outer retry is loading, one nested retry is started; std::exchange keeps it to
    // one. It must join the load in progress rather than read again.
    QObject::connect(&m_auth, &AuthenticationManager::storedKeysStateChanged, &m_auth, [&] {
        if (m_auth.isLoadingStoredKeys() && !std::exchange(tried, true))
            runTask(m_auth.retryStoredKeys());
    });
    runTask(m_auth.retryStoredKeys());
    EXPECT_TRUE(tried);
    // Two reads, one per key, cover both retries together.
    EXPECT_EQ(m_store.reads, readsBefore + 2); // the two keys, once
    expectSignedIn(validKey);
}

// What the start-up check makes of each answer, and what stays in the keyring.
TEST_F(AuthenticationManagerTest, StartUpCheckSignsOutOnlyWhenTheServiceRefusesTheKey)
{
    struct Case
    {
        const char *name;
        std::function<void()> script;
        bool keyKept;
    };
    // Computed once, outside the loop, so every case that uses it shares one free port.
    const QString unreachable = unreachableAddress();
    // Cases that change BACKEND_HOST set this optional. It is reset after each check so the next
    // case uses the fake again.
    std::optional<ScopedEnvironment> backend;
    auto answer = [this](int status) {
        return [this, status] {
            m_service.setHandler("GET", "/user", [status](const RecordedRequest &) {
                return FakeResponse::json(status, QByteArray("{}"));
            });
        };
    };
    // Only 401 and 403 sign out and remove the stored key. A 404, a 5xx, a dropped connection, an
    // unreachable service and a bad address all keep the key and return true.
    const Case cases[] = {
        {"accepted", answer(200), true},
        {"rejected 401", answer(401), false},
        {"rejected 403", answer(403), false},
        {"not found", answer(404), true},
        {"service failing", answer(500), true},
        {"service unavailable", answer(503), true},
        {"connection dropped",
         [this] {
             m_service.setHandler("GET", "/user",
                                  [](const RecordedRequest &) { return FakeResponse::droppedConnection(); });
         },
         true},
        {"service unreachable", [&] { backend.emplace("BACKEND_HOST", unreachable.toUtf8()); }, true},
        {"invalid backend address", [&] { backend.emplace("BACKEND_HOST", QByteArray("http://exa mple.com")); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_store.items.clear();
        // Starts each case from a fresh keyring holding the valid key, loaded, with announcements
        // cleared.
        storeKeys(validKey.toUtf8());
        c.script();
        const qsizetype removalsBefore = m_store.removals;

        const bool signedIn = runTask(m_auth.validateStoredAPIKey());
        backend.reset();

        EXPECT_EQ(signedIn, c.keyKept);
        if (c.keyKept) {
            expectSignedIn(validKey);
            EXPECT_EQ(stored(AuthenticationManager::keychainAccount), validKey.toUtf8());
            EXPECT_EQ(m_store.removals, removalsBefore);
            // Keeping the key still announces isAuthenticated once. Removing it announces apiKey
            // before isAuthenticated.
            EXPECT_EQ(m_changes, QStringList {"isAuthenticated"});
        } else {
            expectSignedOut();
            EXPECT_FALSE(stored(AuthenticationManager::keychainAccount).has_value());
            EXPECT_EQ(m_changes, (QStringList {"apiKey", "isAuthenticated"}));
        }
    }
}

TEST_F(AuthenticationManagerTest, StartUpCheckWithoutAKeyDoesNothing)
{
    runTask(m_auth.loadStoredKeys());
    const int reads = m_store.reads;
    // Without a loaded key the check returns false at once, with no request, no keyring access and
    // no announcement.
    EXPECT_FALSE(runTask(m_auth.validateStoredAPIKey()));
    EXPECT_TRUE(m_service.requests().isEmpty());
    EXPECT_EQ(m_store.reads, reads);
    EXPECT_EQ(m_store.writes + m_store.removals, 0);
    EXPECT_TRUE(m_changes.isEmpty());
}

TEST_F(AuthenticationManagerTest, RejectedKeyThatTheKeyringKeepsStillSignsOut)
{
    storeKeys(validKey.toUtf8());
    answerKeyChecks(401);
    // The keyring refuses to delete, yet the key is dropped from memory; exactly one removal was
    // attempted.
    m_store.failRemovals = true;
    EXPECT_FALSE(runTask(m_auth.validateStoredAPIKey()));
    expectSignedOut();
    EXPECT_EQ(m_store.removals, 1);
}

TEST_F(AuthenticationManagerTest, KeySetDuringTheStartUpCheckSurvivesARefusalOfTheOldOne)
{
    storeKeys(validKey.toUtf8());
    bool newKeyStored = false;
    // The new key is answered with 200 at once. Any other key, here the old one, gets a 401 whose
    // only chunk is held back until newKeyStored turns true.
    m_service.setHandler("GET", "/user", [&newKeyStored](const RecordedRequest &request) {
        if (request.header("Authorization") == "Bearer " + otherKey.toUtf8())
            return FakeResponse::json(200, QByteArray("{}"));
        // The old key's refusal arrives only after the new key is in place.
        FakeResponse refusal;
        refusal.status = 401;
        refusal.framing = test::BodyFraming::chunked;
        refusal.chunks.append(test::FakeChunk {"{}", 0ms, [&newKeyStored] { return newKeyStored; }});
        return refusal;
    });

    QCoro::Task<bool> startUp = m_auth.validateStoredAPIKey();
    // The old key's check is on the wire before the new key is set.
    ASSERT_TRUE(m_service.waitForRequests(1));
    runTask(m_auth.setAPIKey(otherKey));
    newKeyStored = true;
    // The late 401 concerns a key no longer in use. The check therefore leaves the new key stored
    // and signed in, and reports true.
    EXPECT_TRUE(runTask(std::move(startUp)));

    expectSignedIn(otherKey);
    EXPECT_EQ(stored(AuthenticationManager::keychainAccount), otherKey.toUtf8());
}

TEST_F(AuthenticationManagerTest, RemovingAKeyReportsAKeyringThatKeepsIt)
{
    storeKeys(validKey.toUtf8(), openAIKey.toUtf8());

    // Deleting alone leaves the published values to the caller.
    runTask(m_auth.deleteAPIKeyFromKeychain());
    expectSignedIn(validKey);
    EXPECT_FALSE(stored(AuthenticationManager::keychainAccount).has_value());
    runTask(m_auth.deleteAPIKeyFromKeychain()); // already gone: success
    EXPECT_TRUE(m_changes.isEmpty());

    // With removals failing, signOut and removeOpenAIKey both throw keychainError, and the OpenAI
    // item stays stored.
    m_store.failRemovals = true;
    const Failure signOut = outcomeOf(m_auth.signOut());
    ASSERT_TRUE(signOut.auth.has_value());
    EXPECT_EQ(signOut.auth->kind(), AuthError::Kind::keychainError);
    const Failure removal = outcomeOf(m_auth.removeOpenAIKey());
    ASSERT_TRUE(removal.auth.has_value());
    EXPECT_EQ(removal.auth->kind(), AuthError::Kind::keychainError);
    EXPECT_EQ(stored(AuthenticationManager::openAIKeychainAccount), openAIKey.toUtf8());

    m_store.failRemovals = false;
    EXPECT_TRUE(outcomeOf(m_auth.removeOpenAIKey()).succeeded);
    EXPECT_FALSE(stored(AuthenticationManager::openAIKeychainAccount).has_value());
    expectSignedOut();
    EXPECT_EQ(m_auth.openAIAPIKey(), std::nullopt);
    EXPECT_FALSE(m_auth.hasOpenAIKey());
    // Three calls make six announcements. The failed signOut and the failed removeOpenAIKey still
    // cleared their keys in memory and announced it, and the successful removal announced again.
    EXPECT_EQ(
        m_changes,
        (QStringList {"apiKey", "isAuthenticated", "openAIAPIKey", "hasOpenAIKey", "openAIAPIKey", "hasOpenAIKey"}));
}

TEST(AuthErrorTest, Descriptions)
{
    struct Case
    {
        AuthError error;
        QString description;
    };
    // Statuses 3, 4, 5 and 7 get worded explanations with the number appended. Any other status,
    // as -25300 shows, gets the bare "Keyring error:" form.
    const Case cases[] = {
        {AuthError::missingConfiguration(QStringLiteral("Invalid frontend host URL")),
         QStringLiteral("Missing configuration: Invalid frontend host URL")},
        {AuthError::keychainError(-25300), QStringLiteral("Keyring error: -25300")},
        // What the keyring's statuses mean, in words, with the number kept for a report.
        {AuthError::keychainError(4),
         QStringLiteral("Your keyring is locked. Unlock it with your login password when it asks (or in your "
                        "desktop's password manager), then try again. (keyring error 4)")},
        {AuthError::keychainError(3),
         QStringLiteral("The keyring was not unlocked. Unlock it with your login password when it asks, then try "
                        "again. (keyring error 3)")},
        {AuthError::keychainError(7),
         QStringLiteral("No keyring is running, so the key can't be kept. Install and start a Secret Service "
                        "keyring (GNOME Keyring or KWallet), then sign in again. (keyring error 7)")},
        {AuthError::keychainError(5),
         QStringLiteral("No keyring is running, so the key can't be kept. Install and start a Secret Service "
                        "keyring (GNOME Keyring or KWallet), then sign in again. (keyring error 5)")},
        {AuthError::oauthError(QStringLiteral("denied")), QStringLiteral("Authentication error: denied")},
        {AuthError::invalidAPIKey(), QStringLiteral("Invalid API key. Please check your key and try again.")},
        {AuthError::invalidOpenAIKey(), QStringLiteral("Invalid OpenAI API key. Please check your key and try again.")},
        {AuthError::encodingFailed(), QStringLiteral("Failed to encode API key for storage.")},
        {AuthError::loginCancelled(), QStringLiteral("Login was cancelled.")},
        {AuthError::invalidCallback(), QStringLiteral("Invalid authentication callback. Please try again.")},
        {AuthError::sessionStartFailed(), QStringLiteral("Failed to start authentication session.")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() is the same text, as UTF-8.
        EXPECT_EQ(QString::fromUtf8(c.error.what()), c.description);
    }
}

} // namespace
} // namespace quill
