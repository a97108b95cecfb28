// The application executable on a display of its own with a window manager and a tray: its icon
// is embedded whichever starts first and again after the tray restarts, a second start hands over
// and exits, and SIGTERM ends it through its event loop.
#include "X11TestSupport.h"

#include "support/TaskRunner.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

// The application with a home of its own: no keyring, no sound server, no session bus.
class RunningApplication
{
public:
    explicit RunningApplication(const QTemporaryDir &home)
    {
        QProcessEnvironment environment = x11Display().environment();
        const QString root = home.path();
        environment.insert(QStringLiteral("HOME"), root);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root
                                                                             + QStringLiteral("/no-bus"));
        environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + root + QStringLiteral("/none"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QDir().mkpath(root + QStringLiteral("/runtime"));
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~RunningApplication()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void start(const QStringList &arguments = {}) { m_process.start(QStringLiteral(QUILL_APPLICATION), arguments); }
    QProcess &process() { return m_process; }
    QByteArray output()
    {
        m_log += m_process.readAll();
        return m_log;
    }

private:
    QProcess m_process;
    QByteArray m_log;
};

QByteArray tool(const QString &program, const QStringList &arguments)
{
    QByteArray output;
    x11Display().run(program, arguments, &output);
    return output;
}

// Our icon's window when it sits in trayer's panel: 22×22, with XEmbed's "mapped" flag set.
bool iconEmbedded()
{
    const QByteArray tree = tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    const QRegularExpression panel(QStringLiteral(R"((0x[0-9a-f]+) "panel": \("panel" "trayer"\))"));
    const QRegularExpressionMatch panelMatch = panel.match(QString::fromUtf8(tree));
    if (!panelMatch.hasMatch())
        return false;
    // The icon sits in a socket window of the panel.
    const QByteArray children = tool(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"),
                                                                  panelMatch.captured(1)});
    const QRegularExpression icon(QStringLiteral(R"((0x[0-9a-f]+) "Quillbend Parlex": \("quillbend" "Parlex"\)\s+22x22)"));
    const QRegularExpressionMatch iconMatch = icon.match(QString::fromUtf8(children));
    if (!iconMatch.hasMatch())
        return false;
    const QByteArray info
        = tool(QStringLiteral("xprop"), {QStringLiteral("-id"), iconMatch.captured(1), QStringLiteral("_XEMBED_INFO")});
    return info.contains("= 0x0, 0x1");
}

bool hasTopLevelTitled(const QString &title)
{
    return tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
        .contains(QByteArray("\"") + title.toUtf8() + QByteArray("\""));
}

QByteArray activeWindowName()
{
    return tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
        .trimmed();
}

class TrayApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        if (!x11Display().hasWindowManager()) {
            ASSERT_TRUE(x11Display().startWindowManager());
        }
    }
    void TearDown() override
    {
        if (m_tray)
            x11Display().stopClient(m_tray);
    }

    void startTray()
    {
        m_tray = x11Display().startClient(QStringLiteral("trayer"),
                                          {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--align"),
                                           QStringLiteral("right"), QStringLiteral("--height"), QStringLiteral("24")});
        ASSERT_TRUE(m_tray);
    }
    void stopTray()
    {
        x11Display().stopClient(m_tray);
        m_tray = nullptr;
    }

    QTemporaryDir m_home;
    QProcess *m_tray = nullptr;
};

TEST_F(TrayApplicationTest, IconEmbedsWhicheverStartsFirstAndAfterTheTrayRestarts)
{
    startTray();
    RunningApplication app(m_home);
    app.start();
    EXPECT_TRUE(waitUntil(iconEmbedded, std::chrono::seconds(10))) << app.output().toStdString();
    // For the eye: the icon in the panel, and the onboarding window in front.
    waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); });
    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");
    QDir().mkpath(artifacts);
    tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                    QStringLiteral("220x40+1060+0"), artifacts + QStringLiteral("/tray-icon.png")});
    tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                    artifacts + QStringLiteral("/desktop.png")});

    stopTray();
    EXPECT_TRUE(waitUntil([] { return !iconEmbedded(); }, std::chrono::seconds(5)));
    startTray();
    EXPECT_TRUE(waitUntil(iconEmbedded, std::chrono::seconds(10))) << "a restarted tray embeds the icon again";
}

TEST_F(TrayApplicationTest, TrayStartingAfterTheApplicationStillEmbedsTheIcon)
{
    RunningApplication app(m_home);
    app.start();
    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); },
                          std::chrono::seconds(10)))
        << app.output().toStdString();
    startTray();
    EXPECT_TRUE(waitUntil(iconEmbedded, std::chrono::seconds(10))) << app.output().toStdString();
}

TEST_F(TrayApplicationTest, SecondStartHandsOverAndSigtermEndsThroughTheEventLoop)
{
    startTray();
    RunningApplication first(m_home);
    first.start();
    ASSERT_TRUE(waitUntil(iconEmbedded, std::chrono::seconds(10))) << first.output().toStdString();

    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); },
                          std::chrono::seconds(10)));
    // Another application in front, so that raising our window shows.
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForFocus());

    // A plain second start exits at once; the running one brings its window forward.
    RunningApplication second(m_home);
    second.start();
    ASSERT_TRUE(second.process().waitForFinished(10000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(first.process().state(), QProcess::Running);
    EXPECT_TRUE(waitUntil([] { return activeWindowName() == "Welcome to Quillbend Parlex"; }, std::chrono::seconds(5)))
        << activeWindowName().toStdString();

    first.process().terminate();
    ASSERT_TRUE(first.process().waitForFinished(10000));
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
    EXPECT_TRUE(first.output().contains("Global shortcuts stopped at quit")) << first.output().toStdString();
}

} // namespace
} // namespace quill::test
