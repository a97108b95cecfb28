#include "settings/AtomicFile.h"
#include "settings/DataFolder.h"

#include "SettingsTestSupport.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::readAll;
using test::writeRaw;

constexpr QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
constexpr QFile::Permissions ownerOnlyFolder
    = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

class AtomicFileTest : public ::testing::Test
{
protected:
    test::TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("share/Quillbend"));
    const QString target = folder + QStringLiteral("/store.json");
};

TEST_F(AtomicFileTest, FirstWriteCreatesPrivateFolderAndFileAndLeavesNoSibling)
{
    QString error;
    ASSERT_TRUE(AtomicFile::write(target, "{\"a\":1}", &error)) << error.toStdString();

    EXPECT_EQ(readAll(target), QByteArray("{\"a\":1}"));
    EXPECT_FALSE(QFileInfo::exists(AtomicFile::temporaryPath(target)));
    EXPECT_EQ(AtomicFile::temporaryPath(target), target + QStringLiteral(".tmp"));
    EXPECT_EQ(QFileInfo(target).permissions(), ownerOnlyFile);
    EXPECT_EQ(QFileInfo(folder).permissions(), ownerOnlyFolder);
}

TEST_F(AtomicFileTest, ReplacesExistingFileAndStaleSiblingWithoutFollowingLinks)
{
    ASSERT_TRUE(DataFolder::ensureExists(folder));
    writeRaw(target, "old contents that are longer");
    // A sibling left by an interrupted save, here a link to a file that must not be written through.
    const QString victim = root.filePath(QStringLiteral("victim"));
    writeRaw(victim, "keep me");
    ASSERT_TRUE(QFile::link(victim, AtomicFile::temporaryPath(target)));

    ASSERT_TRUE(AtomicFile::write(target, "new"));

    EXPECT_EQ(readAll(target), QByteArray("new"));
    EXPECT_EQ(readAll(victim), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo(AtomicFile::temporaryPath(target)).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(AtomicFile::temporaryPath(target)));
    EXPECT_EQ(QFileInfo(target).permissions(), ownerOnlyFile);
}

TEST_F(AtomicFileTest, FailureLeavesTargetUntouchedAndReportsWhy)
{
    ASSERT_TRUE(DataFolder::ensureExists(folder));
    writeRaw(target, "old");
    // A folder where the sibling should go makes the write fail after the target exists.
    ASSERT_TRUE(QDir().mkpath(AtomicFile::temporaryPath(target) + QStringLiteral("/occupied")));

    QString error;
    EXPECT_FALSE(AtomicFile::write(target, "new", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(target), QByteArray("old"));
}

TEST_F(AtomicFileTest, ReadIfExistsMakesTheFolderAndTellsMissingFromUnreadable)
{
    EXPECT_EQ(AtomicFile::readIfExists(target), std::nullopt);
    EXPECT_EQ(QFileInfo(folder).permissions(), ownerOnlyFolder);

    ASSERT_TRUE(AtomicFile::write(target, "{\"b\":2}"));
    EXPECT_EQ(AtomicFile::readIfExists(target), QByteArray("{\"b\":2}"));

    // Something is there but cannot be read as a file: the store must not take it for "no file".
    ASSERT_TRUE(QFile::remove(target));
    ASSERT_TRUE(QDir().mkpath(target));
    EXPECT_THROW(AtomicFile::readIfExists(target), DecodingError);
}

TEST_F(AtomicFileTest, FolderThatCannotBeMadeFailsTheWrite)
{
    writeRaw(root.filePath(QStringLiteral("share")), "a file, not a folder");
    QString error;
    EXPECT_FALSE(DataFolder::ensureExists(folder));
    EXPECT_FALSE(AtomicFile::write(target, "x", &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
} // namespace quill
