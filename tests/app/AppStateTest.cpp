// The start-up check of the stored key as the windows see it, against the fake web service.
#include "app/AppState.h"

#include "platform/KeyValueStore.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::runTask;
using test::waitUntil;

// Each case builds its own fake service, environment, keyring, config and AppState, so nothing
// carries over from one case to the next. The table gives the signed-in result expected once the
// deferred start-up check has run.
TEST(AppStateTest, StartUpCheckOfTheStoredKey)
{
    struct Case
    {
        const char *name;
        bool keyStored;
        int status; // 0: the service cannot be reached
        bool signedIn;
    };
    // A 401 drops the key and leaves the user signed out. A service with no answer at all keeps
    // the key and signs the user in.
    const Case cases[] = {
        {"first launch, no key", false, 200, false},
        {"key accepted", true, 200, true},
        {"key rejected", true, 401, false},
        {"service unreachable: key kept", true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeWebService service;
        // Only a reachable case queues a response, so the fake answers GET /user with the case's
        // status and a body holding an id.
        if (c.status)
            service.enqueue("GET", "/user", test::FakeResponse::withBody(c.status, R"({"id":"u1"})", "application/json"));
        std::optional<test::ScopedEnvironment> backend;
        if (c.status) {
            backend.emplace("BACKEND_HOST", service.baseAddress().toUtf8());
        } else {
            // For the unreachable case, a local port is taken and freed at once, so the backend
            // address points at a port with nothing listening on it.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            const quint16 port = closed.serverPort();
            closed.close();
            backend.emplace("BACKEND_HOST", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
        }
        test::FakeSecretStore secrets;
        if (c.keyStored)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 QByteArray("qb_") + QByteArray(40, 'a'));
        AuthenticationManager auth(secrets);
        // The stored key is loaded into the manager before AppState is built on it.
        runTask(auth.loadStoredKeys());
        InMemoryKeyValueStore defaults;
        AppConfigStore config(defaults);

        AppState state(auth, config);
        // Right after construction the state is still signed out, even with a key.
        EXPECT_FALSE(state.isAuthenticated()) << "the check runs once the event loop is free";
        if (c.signedIn) {
            EXPECT_TRUE(waitUntil([&] { return state.isAuthenticated(); }));
        } else if (c.keyStored) {
            // A rejected key shows only as the manager no longer holding a key, since the state
            // stays signed out.
            EXPECT_TRUE(waitUntil([&] { return !auth.apiKey().has_value(); }));
        }
        // A late change would land here.
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(state.isAuthenticated(), c.signedIn);
        // In every case, the accepted key included, the check leaves no error and no current user.
        EXPECT_FALSE(state.authError().has_value());
        EXPECT_FALSE(state.currentUser().has_value());
    }
}

// A null name decodes to no name, and encoding then leaves the key out. A missing email or a
// non-string id throws DecodingError.
TEST(AppStateTest, UserDecodingNeedsIdAndEmail)
{
    const User full = User::fromJson(QJsonObject {{"userId", "u"}, {"email", "e"}, {"name", "N"}});
    EXPECT_EQ(full, (User {QStringLiteral("u"), QStringLiteral("e"), QStringLiteral("N")}));
    EXPECT_EQ(User::fromJson(full.toJsonObject()), full);
    const User unnamed = User::fromJson(QJsonObject {{"userId", "u"}, {"email", "e"}, {"name", QJsonValue::Null}});
    EXPECT_FALSE(unnamed.name.has_value());
    EXPECT_FALSE(unnamed.toJsonObject().contains(QStringLiteral("name")));
    EXPECT_THROW(User::fromJson(QJsonObject {{"userId", "u"}}), DecodingError);
    EXPECT_THROW(User::fromJson(QJsonObject {{"userId", 1}, {"email", "e"}}), DecodingError);
}

} // namespace
} // namespace quill
