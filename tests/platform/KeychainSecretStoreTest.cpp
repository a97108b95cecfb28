// The real Secret Service: a private D-Bus session with its own gnome-keyring.
#include "platform/linux/KeychainSecretStore.h"
#include "support/PrivateKeyring.h"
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
