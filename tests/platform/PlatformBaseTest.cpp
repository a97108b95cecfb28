#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/SettingsKeyValueStore.h"
#include "support/TemporaryDataFolder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quill;

TEST(Clock, AbsoluteTimeCountsFrom2001)
{
    EXPECT_EQ(toAbsoluteTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0.0);
    EXPECT_EQ(toAbsoluteTime(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 1, 500), Qt::UTC)), 86401.5);
    EXPECT_EQ(fromAbsoluteTime(-1.25), QDateTime(QDate(2000, 12, 31), QTime(23, 59, 58, 750), Qt::UTC));

    ManualClock clock(fromAbsoluteTime(100));
    clock.advance(2.5);
    EXPECT_EQ(clock.absoluteNow(), 102.5);
}

class KeyValueStores : public ::testing::TestWithParam<bool>
{
protected:
    std::unique_ptr<KeyValueStore> make()
    {
        if (GetParam())
            return std::make_unique<SettingsKeyValueStore>(folder.filePath(QStringLiteral("Quillbend/Parlex.conf")));
        return std::make_unique<InMemoryKeyValueStore>();
    }
    test::TemporaryDataFolder folder;
};

TEST_P(KeyValueStores, StoreBytesUnderAnyKey)
{
    auto store = make();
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
    store->setValue(QStringLiteral("empty"), QByteArray());
    EXPECT_EQ(store->value(QStringLiteral("empty")), QByteArray());

    store->remove(keys.first());
    EXPECT_FALSE(store->contains(keys.first()));
    EXPECT_TRUE(store->contains(keys.last()));

    store->setBool(QStringLiteral("flag"), true);
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), true);
    store->setBool(QStringLiteral("flag"), false);
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), false);
    EXPECT_EQ(store->boolValue(QStringLiteral("missing")), std::nullopt);
}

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
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther), 0);
}

TEST(SettingsKeyValueStore, DefaultFileLivesUnderTheConfigFolder)
{
    // The test main points XDG_CONFIG_HOME at a private folder.
    EXPECT_TRUE(SettingsKeyValueStore::defaultFilePath().endsWith(QStringLiteral("/Quillbend/Parlex.conf")));
    EXPECT_TRUE(SettingsKeyValueStore::defaultFilePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
}
