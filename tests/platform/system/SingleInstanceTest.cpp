// The single-instance hand-over between real processes: a later start hands its "quillbend:"
// address to the running instance over the user's local socket and exits, the address leaves
// the command line of a process that stays, and a socket left behind or owned by someone else
// is never taken for the running instance.
#include "platform/linux/system/LocalSocketSingleInstance.h"

#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill {
namespace {

using test::waitUntil;

const QString callback = QStringLiteral("quillbend://auth?key=qb_secret%2B42&state=a%20b");

// A timer of the instance that runs wakes the application however idle it is.
bool hasRunningTimer(const QObject &instance)
{
    const QList<QTimer *> timers = instance.findChildren<QTimer *>();
    return std::any_of(timers.cbegin(), timers.cend(), [](const QTimer *timer) { return timer->isActive(); });
}

// One start of the stand-in application.
class Start
{
public:
    // program: the helper by default; another copy of it runs in its own folder.
    explicit Start(const QStringList &arguments, std::function<void()> childSetup = {},
                   const QString &program = QStringLiteral(QUILL_SINGLE_INSTANCE_HELPER))
    {
        if (childSetup)
            m_process.setChildProcessModifier(childSetup);
        if (program != QStringLiteral(QUILL_SINGLE_INSTANCE_HELPER))
            m_process.setWorkingDirectory(QFileInfo(program).path());
        m_process.start(program, arguments);
    }
    ~Start()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The next line it printed; empty when none came.
    QString nextLine()
    {
        waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    // Closing its input ends a running instance.
    bool finish()
    {
        m_process.closeWriteChannel();
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; })
            && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    void write(const QByteArray &bytes) { m_process.write(bytes); }

    // It ended by itself, with status 0; its input stays open.
    bool exited()
    {
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; })
            && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QByteArray commandLine() const
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(m_process.processId()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QProcess m_process;
};

// Why another user could not enter `folder` or one above it; empty when every one lets others in.
QString closedToOthers(const QString &folder)
{
    for (QString path = QFileInfo(folder).absoluteFilePath();; path = QFileInfo(path).path()) {
        struct stat status;
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return path + QStringLiteral(" can't be looked at: ") + QString::fromLocal8Bit(std::strerror(errno));
        if (!(status.st_mode & S_IXOTH))
            return path + QStringLiteral(" lets only its owner and group in");
        if (path == QStringLiteral("/"))
            return {};
    }
}

// A copy of the helper that another user can run: the build folder may sit where only its owner
// may enter (a home folder of mode 0700, a folder of mktemp -d). The copy lives in a folder of its
// own, made private by mkdtemp and then opened for reading and entering, and goes with it.
class HelperForAnotherUser
{
public:
    HelperForAnotherUser()
        : m_folder(QDir::tempPath() + QStringLiteral("/quill-single-instance-XXXXXX"))
    {
        if (!m_folder.isValid()) {
            m_problem = QStringLiteral("no folder for the helper: ") + m_folder.errorString();
            return;
        }
        const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        const QString copy = m_folder.filePath(QStringLiteral("single-instance-helper"));
        if (!QFile::setPermissions(m_folder.path(), readable)
            || !QFile::copy(QStringLiteral(QUILL_SINGLE_INSTANCE_HELPER), copy)
            || !QFile::setPermissions(copy, readable)) {
            m_problem = QStringLiteral("the helper could not be copied to ") + m_folder.path();
            return;
        }
        m_problem = closedToOthers(m_folder.path());
        if (m_problem.isEmpty())
            m_program = copy;
    }

    // Empty when the copy can't be made where another user reaches it; problem() says why.
    const QString &program() const { return m_program; }
    const QString &problem() const { return m_problem; }

private:
    QTemporaryDir m_folder;
    QString m_program;
    QString m_problem;
};

// The highest file descriptor this process has open, and how many it has.
std::pair<int, int> openDescriptors()
{
    int highest = -1;
    int count = 0;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        highest = std::max(highest, name.toInt());
        ++count;
    }
    return {highest, count};
}

sockaddr_un addressOf(const QString &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    return address;
}

// A process of the test's own that opens up to `count` connections to the socket, sends
// nothing on them and holds them until the test ends. It stops early when nothing listens.
class ConnectionFlood
{
public:
    ConnectionFlood(const QString &path, int count)
    {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        const sockaddr_un address = addressOf(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            int opened = 0;
            for (int attempts = 0; opened < count && attempts < 200'000; ++attempts) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0)
                    break;
                if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                    ++opened;
                    continue;
                }
                const int error = errno;
                ::close(fd);
                if (error != EAGAIN)
                    break; // nothing listens any more
                const timespec pause {0, 1'000'000};
                ::nanosleep(&pause, nullptr);
            }
            (void)!::write(ready[1], &opened, sizeof opened);
            char byte;
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_ready = ready[0];
        m_hold = hold[1];
    }

    ~ConnectionFlood()
    {
        ::close(m_hold);
        ::close(m_ready);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    // Whether it is done opening, without blocking.
    bool isDone()
    {
        pollfd entry {m_ready, POLLIN, 0};
        return m_opened >= 0 || (::poll(&entry, 1, 0) == 1 && ::read(m_ready, &m_opened, sizeof m_opened) > 0);
    }
    int opened() const { return m_opened; }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_hold = -1;
    int m_opened = -1;
};

// Lowers this process's limit of open files for a scope.
class FileLimit
{
public:
    explicit FileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_before);
        rlimit lowered = m_before;
        lowered.rlim_cur = soft;
        m_applied = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
    bool applied() const { return m_applied; }

private:
    rlimit m_before {};
    bool m_applied = false;
};

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QTemporaryDir m_folder;
    QString socketPath() const { return m_folder.filePath(QStringLiteral("instance")); }
};

TEST_F(SingleInstanceTest, LaterStartHandsItsAddressToTheRunningInstanceAndExits)
{
    LocalSocketSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    int plainStarts = 0;
    QObject::connect(&running, &SingleInstance::messageReceived, &running,
                     [&](const QString &message) { received.append(message); });
    QObject::connect(&running, &SingleInstance::startedAgain, &running, [&] { ++plainStarts; });

    struct Case
    {
        const char *name;
        QStringList arguments;
        QStringList expected;
    };
    const Case cases[] = {
        {"address", {QStringLiteral("--minimized"), callback}, {callback}},
        {"scheme in capitals", {QStringLiteral("QuillBend:x?key=1")}, {QStringLiteral("QuillBend:x?key=1")}},
        {"first of two",
         {QStringLiteral("quillbend:one"), QStringLiteral("quillbend:two")},
         {QStringLiteral("quillbend:one")}},
        // A plain second start hands over no address: it is reported apart, never as an
        // empty message that a waiting sign-in would take for its callback.
        {"no address", {QStringLiteral("https://example.com")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        plainStarts = 0;
        Start second(QStringList {socketPath()} + c.arguments);
        EXPECT_EQ(second.nextLine(), QStringLiteral("handed-over"));
        EXPECT_TRUE(second.finish());
        if (!c.expected.isEmpty())
            EXPECT_TRUE(waitUntil([&] { return received.size() >= c.expected.size(); }));
        else
            EXPECT_TRUE(waitUntil([&] { return plainStarts == 1; }));
        EXPECT_EQ(received, c.expected);
        EXPECT_EQ(plainStarts, c.expected.isEmpty() ? 1 : 0);
    }
}

TEST_F(SingleInstanceTest, TwoStartsOfTheApplication)
{
    // The first start was itself launched with a callback: no sign-in waits in a new process,
    // so the address is dropped, and the key leaves its command line at once.
    Start first({socketPath(), QStringLiteral("--flag"), callback});
    EXPECT_EQ(first.nextLine(), QStringLiteral("listening ") + socketPath() + QStringLiteral(" --flag"));
    const QByteArray commandLine = first.commandLine();
    ASSERT_FALSE(commandLine.isEmpty());
    EXPECT_TRUE(commandLine.contains("--flag"));
    EXPECT_FALSE(commandLine.contains("qb_secret")) << commandLine.toStdString();
    EXPECT_FALSE(commandLine.contains("quillbend:"));

    {
        Start second({socketPath(), callback});
        EXPECT_EQ(second.nextLine(), QStringLiteral("handed-over"));
        EXPECT_TRUE(second.finish());
    }
    EXPECT_EQ(first.nextLine(), QStringLiteral("received ") + callback);
    EXPECT_TRUE(first.finish());

    // With the first instance gone, the next start becomes the running instance.
    Start third({socketPath(), callback});
    EXPECT_EQ(third.nextLine(), QStringLiteral("listening ") + socketPath());
    EXPECT_TRUE(third.finish());
}

TEST_F(SingleInstanceTest, RelaunchLeavesExactlyOneInstanceListening)
{
    qint64 replacement = 0;
    {
        Start old({socketPath(), QStringLiteral("--flag")});
        ASSERT_EQ(old.nextLine(), QStringLiteral("listening ") + socketPath() + QStringLiteral(" --flag"));
        LocalSocketSingleInstance rival(socketPath());
        EXPECT_FALSE(rival.listen()) << "the running instance holds the lock";
        old.write("relaunch\n");
        const QString line = old.nextLine();
        ASSERT_TRUE(line.startsWith(QStringLiteral("relaunched "))) << line.toStdString();
        replacement = line.section(QLatin1Char(' '), 1).toLongLong();
        ASSERT_GT(replacement, 0);
        EXPECT_TRUE(old.exited());

        // The new process runs with the same arguments and is the one that listens.
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(replacement));
        ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
        EXPECT_EQ(commandLine.readAll(),
                  QByteArray("/proc/self/exe", 15) + QFile::encodeName(socketPath()) + QByteArray("\0--flag\0", 8));
        LocalSocketSingleInstance later(socketPath());
        EXPECT_TRUE(waitUntil([&] { return later.handOver(QString()); })) << "nobody listens after the relaunch";
        EXPECT_FALSE(later.listen()) << "the new process holds the lock";
    }
    ::kill(pid_t(replacement), SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(replacement)); }));
    LocalSocketSingleInstance next(socketPath());
    EXPECT_TRUE(next.listen());
}

TEST_F(SingleInstanceTest, RelaunchThatCannotStartKeepsThisInstanceListening)
{
    const test::ScopedEnvironment missing("QUILL_RELAUNCH_PROGRAM",
                                          QFile::encodeName(m_folder.filePath(QStringLiteral("missing"))));
    Start old({socketPath()});
    ASSERT_EQ(old.nextLine(), QStringLiteral("listening ") + socketPath());
    old.write("relaunch\n");
    EXPECT_EQ(old.nextLine(), QStringLiteral("relaunch-failed"));
    LocalSocketSingleInstance later(socketPath());
    EXPECT_TRUE(later.handOver(QString()));
    EXPECT_EQ(old.nextLine(), QStringLiteral("started-again"));
    EXPECT_FALSE(later.listen());
    EXPECT_TRUE(old.finish());
}

TEST_F(SingleInstanceTest, SocketLeftBehindIsNoRunningInstance)
{
    // A socket file whose listener ended without removing it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(QFile::exists(socketPath()));
    }
    LocalSocketSingleInstance first(socketPath());
    EXPECT_FALSE(first.handOver(callback));
    ASSERT_TRUE(first.listen());

    // Once one listens, another can't, and hands over instead.
    QStringList received;
    QObject::connect(&first, &SingleInstance::messageReceived, &first,
                     [&](const QString &message) { received.append(message); });
    LocalSocketSingleInstance second(socketPath());
    EXPECT_FALSE(second.listen());
    EXPECT_TRUE(second.handOver(callback));
    EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList {callback});
}

TEST_F(SingleInstanceTest, ABurstOfSilentConnectionsNeitherExhaustsFilesNorEndsTheHandOver)
{
    LocalSocketSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, &running,
                     [&](const QString &message) { received.append(message); });

    // Room for 40 more files: connections held open until they time out would use it up.
    const auto [highest, before] = openDescriptors();
    int most = before;
    {
        // Forked first: the process of the flood keeps the usual limit.
        ConnectionFlood flood(socketPath(), 400);
        const FileLimit limit(static_cast<rlim_t>(highest + 1 + 40));
        ASSERT_TRUE(limit.applied());
        EXPECT_TRUE(waitUntil(
            [&] {
                most = std::max(most, openDescriptors().second);
                return flood.isDone();
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(flood.opened(), 400);

        // The hand-over still works while the burst's connections are held open.
        LocalSocketSingleInstance later(socketPath());
        EXPECT_TRUE(later.handOver(callback));
        EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
        EXPECT_EQ(received, QStringList {callback});
    }
    EXPECT_LE(most, before + 16 + 4); // at most 16 connections wait at a time
}

TEST_F(SingleInstanceTest, ListensAgainAfterTheServerClosedItself)
{
    LocalSocketSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, &running,
                     [&](const QString &message) { received.append(message); });
    QFileSystemWatcher watch({socketPath()});
    bool removed = false;
    QObject::connect(&watch, &QFileSystemWatcher::fileChanged, &watch,
                     [&] { removed = removed || !QFile::exists(socketPath()) || watch.files().isEmpty(); });
    // UndefinedBehaviorSanitizer checks a member call's object type once per type, reading it
    // through a pipe: with no file left it can't, and reports the call. The instance's calls on its
    // timer come then, so a timer's type is checked here, while files are left.
    const auto checked = std::make_unique<QTimer>();
    checked->stop();
    {
        // With no file left to accept a connection into, the server closes and removes its socket.
        const FileLimit limit(static_cast<rlim_t>(openDescriptors().first + 1 + 8));
        ASSERT_TRUE(limit.applied());
        QList<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.append(fd);
        ASSERT_FALSE(filler.isEmpty());
        const sockaddr_un address = addressOf(socketPath());
        const pid_t client = ::fork();
        if (client == 0) {
            ::close(filler.first());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::_exit(fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : 1);
        }
        int status = -1;
        ::waitpid(client, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // No QEventLoop object here: with no file left, UndefinedBehaviorSanitizer can't check
        // a member call on one and reports it. The server's own file, freed as it closed, may
        // serve at once for a new socket in place of the removed one: the watch tells.
        const QDeadlineTimer deadline(std::chrono::seconds(10));
        while (!removed && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_TRUE(removed);
        for (const int fd : filler)
            ::close(fd);
    }
    // It listens again on its own, and a later start hands over as usual.
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(socketPath()); }));
    LocalSocketSingleInstance later(socketPath());
    EXPECT_TRUE(later.handOver(callback));
    EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList {callback});
    // Listening again, it goes back to sleep.
    EXPECT_TRUE(waitUntil([&] { return !hasRunningTimer(running); }));
}

TEST_F(SingleInstanceTest, AListeningInstanceWakesForNothing)
{
    LocalSocketSingleInstance running(socketPath());
    ASSERT_TRUE(running.listen());
    QStringList received;
    QObject::connect(&running, &SingleInstance::messageReceived, &running,
                     [&](const QString &message) { received.append(message); });
    EXPECT_FALSE(hasRunningTimer(running));

    // Its socket file removed behind its back: it listens again at once, and sleeps again.
    ASSERT_TRUE(QFile::remove(socketPath()));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(socketPath()); }));
    LocalSocketSingleInstance later(socketPath());
    EXPECT_TRUE(later.handOver(callback));
    EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_FALSE(hasRunningTimer(running));
}

TEST(SingleInstanceFolderTest, WithoutARuntimeFolderTheSocketLivesInAPrivateFolderOfOurs)
{
    // The test's main moved HOME and the XDG folders into a temporary folder of its own.
    const test::ScopedEnvironment noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const QString socket = LocalSocketSingleInstance::defaultSocketPath();
    const QString folder = QFileInfo(socket).path();
    // Inside the test's own home, never the shared temporary folder: only then is it safe to
    // change what is there below.
    ASSERT_FALSE(socket.isEmpty());
    ASSERT_NE(QDir::cleanPath(folder), QDir::cleanPath(QDir::tempPath()));
    ASSERT_TRUE(folder.startsWith(QDir::homePath() + QLatin1Char('/'))) << folder.toStdString();
    const QByteArray name = QFile::encodeName(folder);
    struct stat status {};
    ASSERT_EQ(::lstat(name.constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Our folder with the wrong mode is made private again; a link or a file in its place is
    // never used.
    ASSERT_EQ(::chmod(name.constData(), 0755), 0);
    EXPECT_EQ(LocalSocketSingleInstance::defaultSocketPath(), socket);
    ASSERT_EQ(::lstat(name.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    QTemporaryDir elsewhere;
    ASSERT_EQ(::rmdir(name.constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), name.constData()), 0);
    EXPECT_EQ(LocalSocketSingleInstance::defaultSocketPath(), QString());
    LocalSocketSingleInstance refused(LocalSocketSingleInstance::defaultSocketPath());
    EXPECT_FALSE(refused.listen());
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    ASSERT_EQ(::unlink(name.constData()), 0);

    const int file = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    EXPECT_EQ(LocalSocketSingleInstance::defaultSocketPath(), QString());
    ASSERT_EQ(::unlink(name.constData()), 0);

    // A runtime folder, when there is one, is used as it stands.
    const test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", QFile::encodeName(elsewhere.path()));
    EXPECT_EQ(QFileInfo(LocalSocketSingleInstance::defaultSocketPath()).path(), elsewhere.path());
}

TEST_F(SingleInstanceTest, ListenerOfAnotherUserNeverReceivesTheAddress)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    // The other user runs its own copy of the helper, and reaches the socket's folder.
    const HelperForAnotherUser helper;
    if (helper.program().isEmpty())
        GTEST_SKIP() << "another user can't run the helper: " << helper.problem().toStdString();
    if (const QString closed = closedToOthers(QFileInfo(m_folder.path()).path()); !closed.isEmpty())
        GTEST_SKIP() << "another user can't reach the socket's folder: " << closed.toStdString();
    // A shared folder where another user got to the socket path first.
    QFile::setPermissions(m_folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    Start squatter(
        {socketPath()},
        [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(9);
        },
        helper.program());
    ASSERT_EQ(squatter.nextLine(), QStringLiteral("listening ") + socketPath());

    LocalSocketSingleInstance ours(socketPath());
    EXPECT_FALSE(ours.handOver(callback));
    EXPECT_TRUE(squatter.finish());
    EXPECT_EQ(squatter.nextLine(), QString()); // it received nothing
}

} // namespace
} // namespace quill
