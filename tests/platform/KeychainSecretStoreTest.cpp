// The real Secret Service: a private D-Bus session with its own gnome-keyring.
#include "platform/linux/KeychainSecretStore.h"
#include "support/PrivateKeyring.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;

TEST(KeychainSecretStore, WithoutAKeyringWritesFailAndNothingIsStoredInTheClear)
{
    // An address where no bus listens: every job must fail (or time out), never succeed.
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-no-bus");
    KeychainSecretStore store(std::chrono::seconds(5));
    EXPECT_THROW(runTask(store.write(QStringLiteral("com.quillbend.mac"), QStringLiteral("api_key"), "qb_secret")),
                 SecretStoreError);
    EXPECT_FALSE(runTask(store.read(QStringLiteral("com.quillbend.mac"), QStringLiteral("api_key"))).found());
    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
}

TEST(KeychainSecretStore, WritesReadsReplacesAndDeletesInARealKeyring)
{
    test::PrivateKeyring keyring;
    if (!keyring.start())
        GTEST_SKIP() << "no private keyring: " << keyring.failureReason().toStdString();

    KeychainSecretStore store;
    const QString service = QStringLiteral("com.quillbend.mac");
    const QStringList accounts = {QStringLiteral("api_key"), QStringLiteral("openai_api_key")};

    for (const QString &account : accounts) {
        SCOPED_TRACE(account.toStdString());
        EXPECT_EQ(runTask(store.read(service, account)).status, SecretReadResult::Status::notFound);

        runTask(store.write(service, account, QByteArray("qb_first-") + account.toUtf8()));
        auto read = runTask(store.read(service, account));
        ASSERT_TRUE(read.found()) << read.errorMessage.toStdString();
        EXPECT_EQ(read.data, QByteArray("qb_first-") + account.toUtf8());

        runTask(store.write(service, account, QByteArray("qb_second-ü")));
        read = runTask(store.read(service, account));
        ASSERT_TRUE(read.found());
        EXPECT_EQ(read.data, QByteArray("qb_second-ü"));
    }

    // The two accounts are separate items.
    EXPECT_TRUE(runTask(store.remove(service, accounts[0])));
    EXPECT_EQ(runTask(store.read(service, accounts[0])).status, SecretReadResult::Status::notFound);
    EXPECT_TRUE(runTask(store.read(service, accounts[1])).found());

    EXPECT_TRUE(runTask(store.remove(service, accounts[1])));
    EXPECT_TRUE(runTask(store.remove(service, accounts[1]))); // already gone is fine
    EXPECT_EQ(runTask(store.read(service, accounts[1])).status, SecretReadResult::Status::notFound);
}
