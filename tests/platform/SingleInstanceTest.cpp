// The single-instance hand-over between real processes: a later start hands its "quillbend:"
// address to the running instance over the user's local socket and exits, the address leaves
// the command line of a process that stays, and a socket left behind or owned by someone else
// is never taken for the running instance.
#include "platform/linux/LocalSocketSingleInstance.h"

#include "support/TaskRunner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quill {
namespace {

using test::waitUntil;

const QString callback = QStringLiteral("quillbend://auth?key=qb_secret%2B42&state=a%20b");

// One start of the stand-in application.
class Start
{
public:
    explicit Start(const QStringList &arguments, std::function<void()> childSetup = {})
    {
        if (childSetup)
            m_process.setChildProcessModifier(childSetup);
        m_process.start(QStringLiteral(QUILL_SINGLE_INSTANCE_HELPER), arguments);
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

    QByteArray commandLine() const
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(m_process.processId()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QProcess m_process;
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

TEST_F(SingleInstanceTest, ListenerOfAnotherUserNeverReceivesTheAddress)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    // A shared folder where another user got to the socket path first.
    QFile::setPermissions(m_folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    Start squatter({socketPath()}, [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(9);
    });
    ASSERT_EQ(squatter.nextLine(), QStringLiteral("listening ") + socketPath());

    LocalSocketSingleInstance ours(socketPath());
    EXPECT_FALSE(ours.handOver(callback));
    EXPECT_TRUE(squatter.finish());
    EXPECT_EQ(squatter.nextLine(), QString()); // it received nothing
}

} // namespace
} // namespace quill
