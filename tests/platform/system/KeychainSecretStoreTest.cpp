// The real Secret Service: a private D-Bus session with its own gnome-keyring.
#include "platform/linux/system/KeychainSecretStore.h"
#include "support/KeyringSuite.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;

namespace {

// Files under the folder (the test's private home) that hold the bytes.
QStringList filesHolding(const QString &folder, const QByteArray &bytes)
{
    QStringList holders;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
            holders.append(file.fileName());
    }
    return holders;
}

} // namespace

TEST(KeychainSecretStore, WithoutAKeyringWritesFailAndNothingIsStoredInTheClear)
{
    // An address where no bus listens: every job must fail (or time out), never succeed.
    const test::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/quill-no-bus"));
    KeychainSecretStore store(std::chrono::seconds(5));
    EXPECT_THROW(runTask(store.write(QStringLiteral("com.quillbend.mac"), QStringLiteral("api_key"), "qb_secret-7f3a")),
                 SecretStoreError);
    const SecretReadResult read = runTask(store.read(QStringLiteral("com.quillbend.mac"), QStringLiteral("api_key")));
    EXPECT_FALSE(read.found());
    EXPECT_TRUE(read.data.isEmpty());
    // No fallback file took the key instead (the test main moved HOME and XDG_CONFIG_HOME here).
    EXPECT_EQ(filesHolding(QDir::homePath(), "qb_secret-7f3a"), QStringList());
}

using KeychainSecretStoreInAKeyring = test::KeyringSuite;

TEST_F(KeychainSecretStoreInAKeyring, WritesReadsReplacesAndDeletes)
{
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

TEST_F(KeychainSecretStoreInAKeyring, AWriteThatSucceedsAfterItsTimeOutIsUndone)
{
    test::PrivateKeyring &keyring = KeychainSecretStoreInAKeyring::keyring();
    const QString service = QStringLiteral("com.quillbend.late");
    const QString account = QStringLiteral("api_key");
    KeychainSecretStore store(std::chrono::seconds(2));
    runTask(store.write(service, account, "qb_before"));
    const auto held = [&] { return runTask(store.read(service, account)).data; };

    // The keyring stops answering: the write times out, and the caller is told so. Once the
    // keyring goes on, it stores the key after all; the store puts back what it held.
    keyring.pause();
    EXPECT_THROW(runTask(store.write(service, account, "qb_late")), SecretStoreError);
    keyring.resume();
    EXPECT_TRUE(test::waitUntil([&] { return held() == "qb_before"; })) << held().toStdString();
    // And it stays so.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(held(), "qb_before");

    // A later write issued meanwhile is what counts: the late success is not undone over it.
    keyring.pause();
    EXPECT_THROW(runTask(store.write(service, account, "qb_late")), SecretStoreError);
    QCoro::Task<> newer = store.write(service, account, "qb_newer");
    keyring.resume();
    runTask(std::move(newer));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(held(), "qb_newer");

    // An item that did not exist before is removed again.
    const QString other = QStringLiteral("openai_api_key");
    EXPECT_EQ(runTask(store.read(service, other)).status, SecretReadResult::Status::notFound);
    keyring.pause();
    EXPECT_THROW(runTask(store.write(service, other, "sk-late")), SecretStoreError);
    keyring.resume();
    EXPECT_TRUE(test::waitUntil(
        [&] { return runTask(store.read(service, other)).status == SecretReadResult::Status::notFound; }));
}

// Runs last in its suite: the keyring stays locked, as nothing here can answer its prompt.
TEST_F(KeychainSecretStoreInAKeyring, ZALockedKeyringIsAskedToUnlockAndSaidToBeLocked)
{
    const QString service = QStringLiteral("com.quillbend.locked");
    const QString account = QStringLiteral("api_key");
    {
        KeychainSecretStore store;
        runTask(store.write(service, account, "qb_kept-in-a-locked-keyring"));
    }
    ASSERT_TRUE(keyring().lock());

    // A returning user's key is there, only locked away: never "not found".
    KeychainSecretStore store(std::chrono::seconds(10));
    const SecretReadResult read = runTask(store.read(service, account));
    EXPECT_EQ(read.status, SecretReadResult::Status::failed);
    EXPECT_EQ(read.errorCode, KeychainSecretStore::lockedStatus);
    try {
        runTask(store.write(service, QStringLiteral("openai_api_key"), "sk-new"));
        ADD_FAILURE() << "a locked keyring took a key";
    } catch (const SecretStoreError &error) {
        EXPECT_EQ(error.status(), KeychainSecretStore::lockedStatus);
    }
}
