/*
 * Covers the clock's absolute time, seconds counted from 2001-01-01 UTC, and the key-value stores.
 * One parameterized suite runs the same byte, bool and removal checks on both the in-memory store
 * and the settings-file store. The remaining tests use the settings file alone: it persists across
 * instances with private permissions, a failed write returns false with the path in errorString
 * while memory keeps the change until a later write saves it, and the default file lives under the
 * config folder.
 */
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/system/SettingsKeyValueStore.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include <gtest/gtest.h>

using namespace quill;

TEST(Clock, AbsoluteTimeCountsFrom2001)
{
    EXPECT_EQ(toAbsoluteTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0.0);
    // One day of 86,400 seconds plus 1.5 s gives 86,401.5; negative values fall before 2001, so
    // -1.25 is 1.25 s before midnight.
    EXPECT_EQ(toAbsoluteTime(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 1, 500), Qt::UTC)), 86401.5);
    EXPECT_EQ(fromAbsoluteTime(-1.25), QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, 750), Qt::UTC));

    ManualClock clock(fromAbsoluteTime(100));
    // A manual clock moves only when advanced: 100 + 2.5 = 102.5.
    clock.advance(2.5);
    EXPECT_EQ(clock.absoluteNow(), 102.5);
}

class KeyValueStores : public ::testing::TestWithParam<bool>
{
protected:
    std::unique_ptr<KeyValueStore> make()
    {
        // true selects the settings file inside the temporary folder, false the in-memory store.
        if (GetParam())
            return std::make_unique<SettingsKeyValueStore>(folder.filePath(QStringLiteral("Quillbend/Parlex.conf")));
        return std::make_unique<InMemoryKeyValueStore>();
    }
    test::TemporaryDataFolder folder;
};

TEST_P(KeyValueStores, StoreBytesUnderAnyKey)
{
    auto store = make();
    // The length is given because the data begins with a NUL byte; without it the array would be
    // empty.
    const QByteArray binary("\x00\xff{\"a\":1}\n", 10);
    const QList<QString> keys = {QStringLiteral("globalDefaults"), QStringLiteral("hotkey_config"),
                                 QStringLiteral("with/slash and space"), QStringLiteral("ümlaut")};
    for (const QString &key : keys) {
        EXPECT_FALSE(store->contains(key));
        EXPECT_EQ(store->value(key), std::nullopt);
        store->setValue(key, binary);
        EXPECT_TRUE(store->contains(key));
        EXPECT_EQ(store->value(key), binary);
    }
    // An empty value is stored, not treated as absent: it reads back as an empty array, not
    // nullopt.
    store->setValue(QStringLiteral("empty"), QByteArray());
    EXPECT_EQ(store->value(QStringLiteral("empty")), QByteArray());

    store->remove(keys.first());
    EXPECT_FALSE(store->contains(keys.first()));
    EXPECT_TRUE(store->contains(keys.last()));

    store->setBool(QStringLiteral("flag"), true);
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), true);
    store->setBool(QStringLiteral("flag"), false);
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), false);
    // A key never set gives nullopt, not false.
    EXPECT_EQ(store->boolValue(QStringLiteral("missing")), std::nullopt);
}

// Names each instance after its store instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Implementations, KeyValueStores, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "QSettingsFile" : "InMemory"; });

TEST(SettingsKeyValueStore, PersistsAcrossInstancesInAPrivateFile)
{
    test::TemporaryDataFolder folder;
    const QString path = folder.filePath(QStringLiteral("Quillbend/Parlex.conf"));
    {
        SettingsKeyValueStore store(path);
        store.setValue(QStringLiteral("sttConfig"), QByteArray(R"({"serviceType":"apple_speech"})"));
    }
    SettingsKeyValueStore reopened(path);
    EXPECT_EQ(reopened.value(QStringLiteral("sttConfig")), QByteArray(R"({"serviceType":"apple_speech"})"));
    // The file must not be readable by group or others, and its folder must be neither readable
    // nor enterable by others.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther), 0);
}

// Makes folder unwritable: read-only for an ordinary user; root writes anywhere, so for root the
// folder is moved away and a plain file takes its place. Returns a function that undoes it.
std::function<void()> makeUnwritable(const QString &folder)
{
    // Leaves the owner only read and enter rights; if a probe file can still be created, the
    // process writes regardless of permissions, so the folder is restored, moved aside, and a
    // plain file put at its path so nothing can be created under it.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    QFile probe(folder + QStringLiteral("/probe"));
    if (!probe.open(QIODevice::WriteOnly))
        return [folder] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); };
    probe.close();
    probe.remove();
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString moved = folder + QStringLiteral(".away");
    EXPECT_TRUE(QDir().rename(folder, moved));
    QFile blocker(folder);
    EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
    // Removes the blocking file and moves the folder back.
    return [folder, moved] {
        QFile::remove(folder);
        QDir().rename(moved, folder);
    };
}

TEST(SettingsKeyValueStore, AChangeThatCannotBeWrittenIsReportedAndWrittenWithTheNextOneThatCan)
{
    test::TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("Quillbend"));
    const QString path = folder + QStringLiteral("/Parlex.conf");
    SettingsKeyValueStore store(path);
    ASSERT_TRUE(store.setValue(QStringLiteral("kept"), "1"));
    EXPECT_TRUE(store.errorString().isEmpty());

    const auto restore = makeUnwritable(folder);
    EXPECT_FALSE(store.setValue(QStringLiteral("globalDefaults"), "{}"));
    EXPECT_TRUE(store.errorString().contains(path)) << store.errorString().toStdString();
    // The removal also fails to reach the file, yet like the set above it still takes effect in
    // memory.
    EXPECT_FALSE(store.remove(QStringLiteral("kept")));
    // Still seen in memory.
    EXPECT_EQ(store.value(QStringLiteral("globalDefaults")), QByteArray("{}"));
    EXPECT_FALSE(store.contains(QStringLiteral("kept")));
    restore();

    // Writable again: the next change succeeds and carries the earlier ones with it.
    EXPECT_TRUE(store.setValue(QStringLiteral("sttConfig"), "[]"));
    // A successful write clears the earlier error.
    EXPECT_TRUE(store.errorString().isEmpty());
    EXPECT_TRUE(store.setValue(QStringLiteral("sttConfig"), "[1]"));
    const SettingsKeyValueStore reopened(path);
    // The reopened file holds the change that had failed, the latest value, and not the removed
    // key.
    EXPECT_EQ(reopened.value(QStringLiteral("globalDefaults")), QByteArray("{}"));
    EXPECT_EQ(reopened.value(QStringLiteral("sttConfig")), QByteArray("[1]"));
    EXPECT_FALSE(reopened.contains(QStringLiteral("kept")));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // Keys come back as they were given.
    QStringList keys = reopened.keys();
    // Sorted so the comparison does not depend on the order keys returns.
    keys.sort();
    EXPECT_EQ(keys, (QStringList {QStringLiteral("globalDefaults"), QStringLiteral("sttConfig")}));
    // A key with a slash, spaces and a non-ASCII letter is listed exactly as given.
    EXPECT_TRUE(store.setValue(QStringLiteral("with/slash and ümlaut"), "x"));
    EXPECT_TRUE(store.keys().contains(QStringLiteral("with/slash and ümlaut")));
}

TEST(SettingsKeyValueStore, DefaultFileLivesUnderTheConfigFolder)
{
    // The test main points XDG_CONFIG_HOME at a private folder.
    EXPECT_TRUE(SettingsKeyValueStore::defaultFilePath().endsWith(QStringLiteral("/Quillbend/Parlex.conf")));
    EXPECT_TRUE(SettingsKeyValueStore::defaultFilePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
}
