#include "settings/AtomicFile.h"
#include "settings/DataFolder.h"

#include "SettingsTestSupport.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill {
namespace {

using test::readAll;
using test::siblings;
using test::writeRaw;

constexpr QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
constexpr QFile::Permissions ownerOnlyFolder
    = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

// Moves a file's modification time into the past.
void age(const QString &path, int seconds)
{
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    const struct timespec times[2] = {{info.st_atim.tv_sec - seconds, 0}, {info.st_mtim.tv_sec - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The id of a process that has ended.
pid_t deadProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class AtomicFileTest : public ::testing::Test
{
protected:
    QStringList temporaries() const { return siblings(target, QStringLiteral(".tmp")); }

    test::TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("share/Quillbend"));
    const QString target = folder + QStringLiteral("/store.json");
};

TEST_F(AtomicFileTest, FirstWriteCreatesPrivateFolderAndFileAndLeavesNoSibling)
{
    QString error;
    ASSERT_TRUE(AtomicFile::write(target, "{\"a\":1}", &error)) << error.toStdString();

    EXPECT_EQ(readAll(target), QByteArray("{\"a\":1}"));
    EXPECT_EQ(temporaries(), QStringList());
    EXPECT_EQ(AtomicFile::temporaryPrefix(target), target + QStringLiteral(".tmp"));
    EXPECT_EQ(QFileInfo(target).permissions(), ownerOnlyFile);
    EXPECT_EQ(QFileInfo(folder).permissions(), ownerOnlyFolder);
}

TEST_F(AtomicFileTest, LeavesOtherWritersSiblingsAndLinksAloneAndRemovesThoseOfDeadWriters)
{
    ASSERT_TRUE(DataFolder::ensureExists(folder));
    writeRaw(target, "old contents that are longer");
    const QString prefix = AtomicFile::temporaryPrefix(target);
    // Another writer, busy right now under the name the older form of this write used.
    const QString busy = prefix;
    writeRaw(busy, "another writer's half");
    // A link planted under a sibling's name; it must never be written through.
    const QString victim = root.filePath(QStringLiteral("victim"));
    writeRaw(victim, "keep me");
    const QString link = prefix + QStringLiteral("-link");
    ASSERT_TRUE(QFile::link(victim, link));
    // A live process's sibling, however old, and the sibling of a writer that died a while ago.
    const QString live = prefix + QStringLiteral("-%1-live").arg(::getpid());
    writeRaw(live, "still mine");
    age(live, 3600);
    const QString dead = prefix + QStringLiteral("-%1-dead").arg(deadProcess());
    writeRaw(dead, "left by a crash");
    age(dead, 120);
    const QString deadRecently = prefix + QStringLiteral("-%1-recent").arg(deadProcess());
    writeRaw(deadRecently, "a moment ago");

    ASSERT_TRUE(AtomicFile::write(target, "new"));

    EXPECT_EQ(readAll(target), QByteArray("new"));
    EXPECT_EQ(readAll(busy), QByteArray("another writer's half"));
    EXPECT_EQ(readAll(victim), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(live), QByteArray("still mine"));
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_TRUE(QFileInfo::exists(deadRecently));
    EXPECT_EQ(temporaries().size(), 4);
    EXPECT_EQ(QFileInfo(target).permissions(), ownerOnlyFile);

    // Old enough now: the link is removed, never followed; a sibling of the old form too.
    age(link, 120);
    age(busy, 120);
    age(deadRecently, 120);
    ASSERT_TRUE(AtomicFile::write(target, "newer"));
    EXPECT_EQ(temporaries(), QStringList {QFileInfo(live).fileName()});
    EXPECT_EQ(readAll(victim), QByteArray("keep me"));
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverPutAnotherWritersOrAHalfWrittenFileInPlace)
{
    ASSERT_TRUE(AtomicFile::write(target, QByteArray(200000, 'a')));
    constexpr int writers = 4;
    constexpr int writesEach = 40;
    std::atomic<bool> done = false;
    std::atomic<int> badReads = 0;
    std::atomic<int> failures = 0;

    // Whatever is in place is always one whole write.
    std::thread reader([&] {
        while (!done) {
            const QByteArray bytes = readAll(target);
            if (bytes.size() != 200000 || bytes.count(bytes.front()) != bytes.size())
                ++badReads;
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < writesEach; ++i) {
                // Each write its own bytes. Before, a writer could delete another's temporary
                // sibling and rename that writer's still growing file into place as its own.
                if (!AtomicFile::write(target, QByteArray(200000, char('A' + (w * 7 + i) % 26))))
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(temporaries(), QStringList());
}

TEST_F(AtomicFileTest, FailureLeavesTargetUntouchedAndReportsWhy)
{
    // A folder with something in it where the file should go: the final rename fails.
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/occupied")));

    QString error;
    EXPECT_FALSE(AtomicFile::write(target, "new", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/occupied")).isDir());
    EXPECT_EQ(temporaries(), QStringList());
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

TEST_F(AtomicFileTest, SetAsideMovesTheFileToAPrivateCopyAndKeepsTheNewestFew)
{
    ASSERT_TRUE(DataFolder::ensureExists(folder));
    // Nothing there: nothing to do.
    QString copy;
    EXPECT_TRUE(AtomicFile::setAside(target, QDateTime::currentDateTimeUtc(), nullptr, &copy));
    EXPECT_TRUE(copy.isEmpty());

    const QDateTime first(QDate(2026, 3, 1), QTime(9, 30, 5), Qt::UTC);
    const QStringList expected {
        QStringLiteral("store.json.bad-20260301-093005"), QStringLiteral("store.json.bad-20260301-093005-2"),
        QStringLiteral("store.json.bad-20260301-093005-3"), QStringLiteral("store.json.bad-20260301-093006"),
        QStringLiteral("store.json.bad-20260301-093007")};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        writeRaw(target, QByteArray::number(i));
        // Readable by nobody, as a damaged or foreign file may be.
        ASSERT_TRUE(QFile::setPermissions(target, QFile::WriteOwner));
        ASSERT_TRUE(AtomicFile::setAside(target, first.addSecs(i < 3 ? 0 : i - 2), nullptr, &copy));
        EXPECT_EQ(QFileInfo(copy).fileName(), expected.at(i));
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_EQ(QFileInfo(copy).permissions(), ownerOnlyFile);
        EXPECT_EQ(readAll(copy), QByteArray::number(i));
    }
    // The oldest two are gone.
    EXPECT_EQ(siblings(target, QStringLiteral(".bad-")), expected.sliced(2));
}

} // namespace
} // namespace quill
