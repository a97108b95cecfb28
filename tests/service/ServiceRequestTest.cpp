// Addresses, headers and redirects of requests to the web service, checked on the wire
// against the fake web service.
#include "service/ServiceEndpoints.h"
#include "service/ServiceRequest.h"

#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

namespace quill {
namespace {

using test::FakeResponse;
using test::FakeWebService;
using test::RecordedRequest;

// Sets or unsets an environment variable for one test and restores it afterwards.
using test::ScopedEnvironment;

TEST(ServiceAddressTest, EnvironmentReplacesDefaultsVerbatim)
{
    // Pairs an environment variable with the address function that reads it and the default that
    // function falls back to.
    struct Case
    {
        const char *variable;
        QString (*address)();
        QString fallback;
    };
    const Case cases[] = {
        {"BACKEND_HOST", &apiBaseAddress, QStringLiteral("https://api.quillbend.com")},
        {"FRONTEND_HOST", &frontendBaseAddress, QStringLiteral("https://app.quillbend.com")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        {
            // Each inner block restores the variable when it closes, so the unset, empty and
            // spaced states are checked one at a time and never leak into the next.
            ScopedEnvironment unset(c.variable, std::nullopt);
            EXPECT_EQ(c.address(), c.fallback);
        }
        {
            // An empty value still counts as set, so the expected result is an empty string and
            // not the fallback.
            ScopedEnvironment empty(c.variable, QByteArray());
            EXPECT_EQ(c.address(), QString());
        }
        {
            ScopedEnvironment spaced(c.variable, QByteArray(" http://dev.local:8080/ "));
            EXPECT_EQ(c.address(), QStringLiteral(" http://dev.local:8080/ "));
        }
    }
}

TEST(ServiceAddressTest, RequestUrlJoinsAsText)
{
    struct Case
    {
        QString base;
        QString path;
        std::optional<QString> expected; // nothing: no URL
    };
    const Case cases[] = {
        {QStringLiteral("https://api.example.com"), QStringLiteral("/user"), QStringLiteral("https://api.example.com/user")},
        {QStringLiteral("https://api.example.com/"), QStringLiteral("/user"), QStringLiteral("https://api.example.com//user")},
        {QStringLiteral("http://h:8080/v2"), QStringLiteral("/personas?includeBuiltin=true"),
         QStringLiteral("http://h:8080/v2/personas?includeBuiltin=true")},
        {QStringLiteral("https://api.example.com"), QStringLiteral("/personas/a%20b/knowledge"),
         QStringLiteral("https://api.example.com/personas/a%20b/knowledge")},
        // An empty base leaves the bare path: a URL that fails only when sent.
        {QString(), QStringLiteral("/user"), QStringLiteral("/user")},
        {QStringLiteral("http://exa mple.com"), QStringLiteral("/user"), std::nullopt},
        {QStringLiteral("not a url"), QStringLiteral("/user"), std::nullopt},
        {QStringLiteral("http://[::1"), QStringLiteral("/user"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.base + c.path).toStdString());
        const auto url = requestUrl(c.base, c.path);
        // Stops the case when presence disagrees, so the dereference of the expected value below
        // only runs when both sides hold a value.
        ASSERT_EQ(url.has_value(), c.expected.has_value());
        if (url) {
            // FullyEncoded compares the text as it would be sent, so "%20" must stay "%20" and is
            // not decoded to a space.
            EXPECT_EQ(url->toString(QUrl::FullyEncoded), *c.expected);
        }
    }
}

// The header is "macos/<version> (native; prod)". An empty version becomes "unknown". When no
// argument is given, the version is read from the application object.
TEST(ServiceHeaderTest, ClientDescription)
{
    EXPECT_EQ(clientHeaderValue(QStringLiteral("2.3")), QStringLiteral("macos/2.3 (native; prod)"));
    EXPECT_EQ(clientHeaderValue(QString()), QStringLiteral("macos/unknown (native; prod)"));

    // The application version is shared by the whole process, so it is saved here and put back at
    // the end. The checks in between are EXPECTs, so a failure still reaches the restore.
    const QString previous = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("0.4.1"));
    EXPECT_EQ(clientHeaderValue(), QStringLiteral("macos/0.4.1 (native; prod)"));
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(clientHeaderValue(), QStringLiteral("macos/unknown (native; prod)"));
    QCoreApplication::setApplicationVersion(previous);
}

// The value is "Bearer " followed by the key in UTF-8, so é becomes the bytes C3 A9. CR, LF and
// NUL are removed, so "qb_a\r\nX-Evil: 1\0b" stays on one header line as "Bearer qb_aX-Evil: 1b".
// An empty key still yields "Bearer " with its trailing space.
TEST(ServiceHeaderTest, BearerAuthorizationCannotAddHeaderLines)
{
    EXPECT_EQ(bearerAuthorization(QString()), "Bearer ");
    EXPECT_EQ(bearerAuthorization(QStringLiteral("qb_abc123")), "Bearer qb_abc123");
    EXPECT_EQ(bearerAuthorization(QStringLiteral("qb_\u00e9")), "Bearer qb_\xc3\xa9");
    EXPECT_EQ(bearerAuthorization(QStringLiteral("qb_a\r\nX-Evil: 1\0b")), "Bearer qb_aX-Evil: 1b");
}

// Pairs a fake service with a network manager. Requests are sent through the real Qt stack, and
// the service records what arrives on the wire.
class ServiceRequestWireTest : public ::testing::Test
{
protected:
    // Every test here sends to m_service, so a service that failed to listen stops the test before
    // any request is made.
    void SetUp() override { ASSERT_TRUE(m_service.isListening()); }

    // The status stays 0 when no HTTP response was received.
    struct Outcome
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;
        QByteArray body;
    };

    // Sends a GET and runs the event loop until the reply finishes. If waitUntil gives up, a
    // default Outcome is returned (NoError, status 0, empty body).
    Outcome get(const QNetworkRequest &request)
    {
        // Held by a shared_ptr captured by value, so the slot the lambda writes into outlives this
        // call even if waiting times out before finished fires.
        auto outcome = std::make_shared<std::optional<Outcome>>();
        QNetworkReply *reply = m_network.get(request);
        // The reply is the connection's context object, so the connection ends when the reply is
        // deleted.
        QObject::connect(reply, &QNetworkReply::finished, reply, [outcome, reply] {
            *outcome = Outcome{reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                               reply->readAll()};
            // Deferred deletion, because the reply is still emitting the signal this lambda runs
            // in.
            reply->deleteLater();
        });
        // An EXPECT rather than an ASSERT, because gtest's ASSERT macros need a function that
        // returns void.
        EXPECT_TRUE(test::waitUntil([&] { return outcome->has_value(); }));
        return outcome->value_or(Outcome{});
    }

    // Keeps only the four headers this client sets, in the order they were recorded, and drops
    // every other header. A header that arrives twice is listed twice.
    static QList<QByteArray> ownHeaderNames(const RecordedRequest &request)
    {
        static const QList<QByteArray> own{"Authorization", "Content-Type", "Accept", "X-Client"};
        QList<QByteArray> names;
        for (const auto &[name, value] : request.headers) {
            if (own.contains(name))
                names.append(name);
        }
        return names;
    }

    FakeWebService m_service;
    QNetworkAccessManager m_network;
};

TEST_F(ServiceRequestWireTest, DoubledSlashReachesTheServiceUnchanged)
{
    // The trailing slash on the base makes every joined path start with "//".
    const ScopedEnvironment backend("BACKEND_HOST", (m_service.baseAddress() + QLatin1Char('/')).toUtf8());
    // Only the first path has an answer queued. The test checks the recorded targets, not the
    // responses.
    m_service.enqueue("GET", "//user", FakeResponse::json(200, QByteArray("{\"userId\":\"u\"}")));

    struct Case
    {
        QString path;
        QByteArray target;
    };
    const Case cases[] = {
        {QStringLiteral("/user"), "//user"},
        {QStringLiteral("/personas?includeBuiltin=true"), "//personas?includeBuiltin=true"},
        {QStringLiteral("/personas/a%20b/knowledge"), "//personas/a%20b/knowledge"},
    };
    for (const Case &c : cases) {
        // apiBaseAddress reads the BACKEND_HOST value set above.
        const auto url = requestUrl(apiBaseAddress(), c.path);
        ASSERT_TRUE(url.has_value());
        get(makeServiceRequest(*url, {.bearerKey = QStringLiteral("qb_key")}));
    }
    // Exactly one recorded request per case; asserted before indexing into the list.
    ASSERT_EQ(m_service.requests().size(), 3);
    for (qsizetype i = 0; i < 3; ++i)
        EXPECT_EQ(m_service.requests().at(i).target, cases[i].target);

    // Without the doubled slash the path is left alone.
    get(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/user")), {}));
    // Against the bare service address, with no trailing slash, the joined target is plain
    // "/user".
    EXPECT_EQ(m_service.requests().last().target, "/user");
}

// With every option set, the four headers arrive in the order Authorization, Content-Type, Accept,
// X-Client. X-Client carries the application version set here.
TEST_F(ServiceRequestWireTest, HeadersGoOutInServiceOrder)
{
    // Set so the X-Client value is predictable. Note that it is cleared to empty afterwards, not
    // restored to what it was before.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2"));
    ServiceRequestOptions options;
    options.bearerKey = QStringLiteral("qb_key");
    options.contentType = "application/json";
    options.accept = "text/event-stream";
    get(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/query")), options));

    // Key validation: the key and nothing else of ours.
    ServiceRequestOptions keyOnly;
    keyOnly.bearerKey = QStringLiteral("qb_other");
    // Turns off X-Client. Content type and accept are left unset, so Authorization is the only
    // header of ours that remains.
    keyOnly.sendsClientHeader = false;
    get(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/user")), keyOnly));
    QCoreApplication::setApplicationVersion(QString());

    ASSERT_EQ(m_service.requests().size(), 2);
    const RecordedRequest &full = m_service.requests().at(0);
    // ownHeaderNames keeps the wire order, so this checks order as well as presence.
    EXPECT_EQ(ownHeaderNames(full), (QList<QByteArray>{"Authorization", "Content-Type", "Accept", "X-Client"}));
    EXPECT_EQ(full.header("Authorization"), QByteArray("Bearer qb_key"));
    EXPECT_EQ(full.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(full.header("Accept"), QByteArray("text/event-stream"));
    EXPECT_EQ(full.header("X-Client"), QByteArray("macos/1.2 (native; prod)"));

    const RecordedRequest &bare = m_service.requests().at(1);
    EXPECT_EQ(ownHeaderNames(bare), QList<QByteArray>{"Authorization"});
    EXPECT_EQ(bare.header("Authorization"), QByteArray("Bearer qb_other"));
}

// An empty BACKEND_HOST makes the base empty. requestUrl then yields the relative URL "/user",
// which parses, but sending it fails in the network layer before anything reaches the service.
TEST_F(ServiceRequestWireTest, EmptyBackendHostFailsInTransport)
{
    const ScopedEnvironment backend("BACKEND_HOST", QByteArray());
    const auto url = requestUrl(apiBaseAddress(), QStringLiteral("/user"));
    ASSERT_TRUE(url.has_value()); // not an invalid address...
    const Outcome outcome = get(makeServiceRequest(*url, {.bearerKey = QStringLiteral("qb_key")}));
    EXPECT_NE(outcome.error, QNetworkReply::NoError); // ...but a failure to send
    // Status 0: no HTTP response came back at all.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(m_service.requests().isEmpty());
}

// For each redirect status, m_service points /user at a second fake service. That service would
// answer 200, so a followed redirect would show up both as status 200 and as a request recorded
// there.
TEST_F(ServiceRequestWireTest, KeyNeverFollowsARedirectToAnotherHost)
{
    FakeWebService elsewhere;
    ASSERT_TRUE(elsewhere.isListening());
    elsewhere.setHandler("GET", "/user", [](const RecordedRequest &) { return FakeResponse::json(200, QByteArray("{}")); });
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        // A queued answer is used by a single request, so each status gets its own.
        m_service.enqueue("GET", "/user",
                          FakeResponse::text(status, "moved").header("Location", (elsewhere.baseAddress() + QStringLiteral("/user")).toUtf8()));
        const Outcome outcome = get(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/user")),
                                                       {.bearerKey = QStringLiteral("qb_secret")}));
        // The reply stops at the redirect or fails; either way it never reaches the other
        // service's 200.
        EXPECT_NE(outcome.status, 200);
    }
    // Checked once, after all four statuses, so no status let any request reach the other service.
    EXPECT_TRUE(elsewhere.requests().isEmpty());

    // Within the same host the redirect is followed, with the key. Answered the same every time: on a
    // loaded machine Qt may send a GET twice, over two connections, and a second answer of another
    // kind would reach the reply as part of its body.
    m_service.setHandler("GET", "/old", [](const RecordedRequest &) {
        // A relative Location resolves against m_service itself, so the redirect stays on the same
        // host.
        return FakeResponse::text(302, "moved").header("Location", "/user");
    });
    m_service.setHandler("GET", "/user", [](const RecordedRequest &) {
        return FakeResponse::json(200, QByteArray("{\"userId\":\"u\"}"));
    });
    const Outcome followed = get(makeServiceRequest(*requestUrl(m_service.baseAddress(), QStringLiteral("/old")),
                                                    {.bearerKey = QStringLiteral("qb_secret")}));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "{\"userId\":\"u\"}");
    // The last recorded request is the redirected one, and it still carries the key.
    EXPECT_EQ(m_service.requests().last().target, "/user");
    EXPECT_EQ(m_service.requests().last().header("Authorization"), QByteArray("Bearer qb_secret"));
}

// The WebSocket opening request keeps "//ws/dictation" on the wire. For HTTP, httpRequestTarget
// rewrites a path that begins with "//".
TEST_F(ServiceRequestWireTest, WebSocketOpeningKeepsADoubledSlash)
{
    // QWebSocket writes the path as it stands: the opening request needs no "/." guard.
    QWebSocket socket;
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1//ws/dictation").arg(m_service.port())));
    // Only the opening request needs to be recorded; the socket never has to finish connecting.
    ASSERT_TRUE(m_service.waitForRequests(1));
    EXPECT_EQ(m_service.requests().first().target, "//ws/dictation");
    EXPECT_EQ(httpRequestTarget(QUrl(QStringLiteral("http://h//user"))).toString(), QStringLiteral("http://h/.//user"));
}

} // namespace
} // namespace quill
