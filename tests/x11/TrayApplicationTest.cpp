// The application executable on a display of its own with a window manager and a tray: its icon
// is embedded whichever starts first and again after the tray restarts, a second start hands over
// and exits, and SIGTERM ends it through its event loop.
#include "TrayQueries.h"
#include "X11TestSupport.h"

#include "support/TaskRunner.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quill::test {
namespace {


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
    ApplicationProcess app(m_home);
    app.start();
    EXPECT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << app.output().toStdString();
    // For the eye: the icon in the panel, and the onboarding window in front.
    waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); });
    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");
    QDir().mkpath(artifacts);
    runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                    QStringLiteral("220x40+1060+0"), artifacts + QStringLiteral("/tray-icon.png")});
    runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                    artifacts + QStringLiteral("/desktop.png")});

    stopTray();
    EXPECT_TRUE(waitUntil([] { return !trayIconEmbedded(); }, std::chrono::seconds(5)));
    startTray();
    EXPECT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << "a restarted tray embeds the icon again";
}

TEST_F(TrayApplicationTest, TrayStartingAfterTheApplicationStillEmbedsTheIcon)
{
    ApplicationProcess app(m_home);
    app.start();
    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); },
                          std::chrono::seconds(30)))
        << app.output().toStdString();
    startTray();
    EXPECT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << app.output().toStdString();
}

TEST_F(TrayApplicationTest, SecondStartHandsOverAndSigtermEndsThroughTheEventLoop)
{
    startTray();
    ApplicationProcess first(m_home);
    first.start();
    ASSERT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << first.output().toStdString();

    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); },
                          std::chrono::seconds(30)));
    // Another application in front, so that raising our window shows.
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForFocus());

    // A plain second start exits at once; the running one brings its window forward.
    ApplicationProcess second(m_home);
    second.start();
    ASSERT_TRUE(second.process().waitForFinished(30000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(first.process().state(), QProcess::Running);
    EXPECT_TRUE(waitUntil([] { return activeWindowName() == "Welcome to Quillbend Parlex"; }, std::chrono::seconds(5)))
        << activeWindowName().toStdString();

    first.process().terminate();
    ASSERT_TRUE(first.process().waitForFinished(30000));
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
    EXPECT_TRUE(first.output().contains("Global shortcuts stopped at quit")) << first.output().toStdString();
}

} // namespace
} // namespace quill::test
