// The executable's command line as a user meets it in a terminal: --help and --version answer and
// end, with or without a display and whether or not an instance runs, and reach no running
// instance; an option it doesn't take is a usage error; commands and the sign-in address still go
// to the running instance.
#include "TrayQueries.h"
#include "X11TestSupport.h"

#include "app/CommandLine.h"
#include "platform/linux/system/LocalSocketSingleInstance.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

struct Outcome
{
    bool ended = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class CommandLineOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(QDir().mkpath(runtime()));
        QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString runtime() const { return m_home.path() + QStringLiteral("/runtime"); }

    // Runs the executable to its end as a terminal would, the event loop turning meanwhile (an
    // instance of the test's own may be listening).
    Outcome run(const QStringList &arguments, bool withDisplay = true)
    {
        QProcessEnvironment environment = x11Display().environment();
        if (!withDisplay) {
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        const QString root = m_home.path();
        environment.insert(QStringLiteral("HOME"), root);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUILL_APPLICATION), arguments);
        Outcome outcome;
        outcome.ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
        if (!outcome.ended) {
            process.kill();
            process.waitForFinished(5000);
            return outcome;
        }
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput();
        outcome.err = process.readAllStandardError();
        return outcome;
    }

    // Help, version and a usage error: what each prints where, and its status.
    void expectAnswers(bool withDisplay)
    {
        const QByteArray usage = CommandLine::usage().toUtf8();
        const Outcome help = run({QStringLiteral("--help")}, withDisplay);
        ASSERT_TRUE(help.ended) << "--help started the application";
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out, usage);
        EXPECT_EQ(help.err, "");

        const Outcome version = run({QStringLiteral("--version")}, withDisplay);
        ASSERT_TRUE(version.ended) << "--version started the application";
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^Quillbend Parlex \\d+\\.\\d+\\.\\d+\n$"))
                        .match(QString::fromUtf8(version.out))
                        .hasMatch())
            << version.out.toStdString();
        EXPECT_EQ(version.err, "");

        const Outcome unknown = run({QStringLiteral("--bogus")}, withDisplay);
        ASSERT_TRUE(unknown.ended) << "an unknown option started the application";
        EXPECT_EQ(unknown.exitCode, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "quillbend: unknown option '--bogus'\n\n" + usage);
    }

    QTemporaryDir m_home;
};

TEST_F(CommandLineOnX11Test, HelpAndVersionAnswerWithAndWithoutADisplay)
{
    for (const bool withDisplay : {true, false}) {
        SCOPED_TRACE(withDisplay ? "with a display" : "without a display");
        expectAnswers(withDisplay);
    }
    // Nothing of the application started: no window of it was ever made.
    EXPECT_FALSE(hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")));
}

// An instance listening where the application's own would: none of the answers reaches it, while
// a command and the sign-in address still do, each once.
TEST_F(CommandLineOnX11Test, AnswersReachNoRunningInstance)
{
    QString socketPath;
    {
        const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime().toLocal8Bit());
        socketPath = LocalSocketSingleInstance::defaultSocketPath();
    }
    ASSERT_TRUE(socketPath.startsWith(runtime()));
    LocalSocketSingleInstance instance(socketPath);
    ASSERT_TRUE(instance.listen());
    QStringList received;
    QObject::connect(&instance, &SingleInstance::messageReceived, &instance,
                     [&](const QString &message) { received.append(QStringLiteral("message ") + message); });
    QObject::connect(&instance, &SingleInstance::commandReceived, &instance,
                     [&](const QString &command) { received.append(QStringLiteral("command ") + command); });
    QObject::connect(&instance, &SingleInstance::startedAgain, &instance,
                     [&] { received.append(QStringLiteral("started again")); });

    for (const bool withDisplay : {true, false}) {
        SCOPED_TRACE(withDisplay ? "with a display" : "without a display");
        expectAnswers(withDisplay);
        // Hand-overs arrive in order: once the command after them is in, anything they had sent
        // would be too.
        const Outcome command = run({QStringLiteral("--paste-last")}, withDisplay);
        EXPECT_EQ(command.exitCode, 0);
        EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }, 30s));
        EXPECT_EQ(received, QStringList {QStringLiteral("command --paste-last")});
        received.clear();
    }

    const QString address = QStringLiteral("quillbend://auth/callback?state=s1&key=k1");
    const Outcome callback = run({address});
    EXPECT_EQ(callback.exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return !received.isEmpty(); }, 30s));
    EXPECT_EQ(received, QStringList {QStringLiteral("message ") + address});
}

// Qt's own options, xcb's window options and the QML debugger's included, start the application
// as they did before the command line was read by us: here a second start, which hands over to
// the running instance and ends well.
TEST_F(CommandLineOnX11Test, QtsOwnOptionsStartTheApplication)
{
    QString socketPath;
    {
        const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime().toLocal8Bit());
        socketPath = LocalSocketSingleInstance::defaultSocketPath();
    }
    LocalSocketSingleInstance instance(socketPath);
    ASSERT_TRUE(instance.listen());
    int startedAgain = 0;
    QObject::connect(&instance, &SingleInstance::startedAgain, &instance, [&] { ++startedAgain; });

    const QList<QStringList> commandLines {
        {QStringLiteral("-geometry"), QStringLiteral("640x480+10+10"), QStringLiteral("-title"),
         QStringLiteral("Dictation"), QStringLiteral("-icon"), QStringLiteral("/tmp/none.png")},
        {QStringLiteral("-qmljsdebugger=port:3768")},
        {QStringLiteral("-qwindowgeometry"), QStringLiteral("300x200"), QStringLiteral("-style=Fusion"),
         QStringLiteral("-session"), QStringLiteral("1234_5"), QStringLiteral("-qdevel")},
    };
    for (const QStringList &arguments : commandLines) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const int before = startedAgain;
        const Outcome outcome = run(arguments);
        ASSERT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err.toStdString();
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(waitUntil([&] { return startedAgain == before + 1; }, 30s));
    }
}

// The real application running behind another window: the answers leave it as it was (a plain
// second start would bring its window forward; these open and raise nothing).
TEST_F(CommandLineOnX11Test, TheRunningApplicationIsLeftAsItWas)
{
    if (!x11Display().hasWindowManager()) {
        ASSERT_TRUE(x11Display().startWindowManager());
    }
    ApplicationProcess app(m_home);
    app.start();
    ASSERT_TRUE(waitUntil(
        [] {
            return !runX11Tool(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("^Welcome to Quillbend Parlex$")})
                        .trimmed()
                        .isEmpty();
        },
        30s))
        << app.output().toStdString();
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForFocus());
    const QByteArray front = activeWindowName();
    const auto visibleWindows = [] {
        return runX11Tool(
            QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral(".")});
    };
    const QByteArray before = visibleWindows();
    expectAnswers(true);
    EXPECT_EQ(app.process().state(), QProcess::Running);
    EXPECT_EQ(visibleWindows(), before);
    EXPECT_EQ(activeWindowName(), front);
    EXPECT_TRUE(receiver.hasFocus());
}

} // namespace
} // namespace quill::test
