// The application executable on a display of its own with a window manager and a tray: its icon
// is embedded whichever starts first and again after the tray restarts, a second start hands over
// and exits, and SIGTERM ends it through its event loop.
#include "TrayQueries.h"
#include "X11TestSupport.h"

#include "platform/linux/system/SettingsKeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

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

// The windows of the application that are on screen now.
QByteArrayList visibleApplicationWindows()
{
    return runX11Tool(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                       QStringLiteral("Parlex")})
        .split('\n');
}

TEST_F(TrayApplicationTest, AClickOnTheIconOpensTheMenu)
{
    // No automatic model download: its failure notice would sit on the icon and take the click.
    {
        SettingsKeyValueStore file(m_home.path() + QStringLiteral("/config/Quillbend/Parlex.conf"));
        AppConfigStore config(file);
        STTConfig stt = config.sttConfig();
        stt.autoDownloadState = AutoDownloadState::optedOut;
        config.setSttConfig(stt);
        ASSERT_TRUE(config.save());
    }
    startTray();
    ApplicationProcess app(m_home);
    app.start();
    ASSERT_TRUE(waitUntil(trayIconEmbedded, std::chrono::seconds(30))) << app.output().toStdString();
    // The onboarding comes first on a new home; the menu opens over it.
    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Welcome to Quillbend Parlex")); },
                          std::chrono::seconds(30)));
    const QByteArrayList before = visibleApplicationWindows();

    const QString icon = QString::fromUtf8(trayIconWindow());
    runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
                                           QStringLiteral("11"), QStringLiteral("11"), QStringLiteral("click"),
                                           QStringLiteral("1")});
    QByteArray menu;
    ASSERT_TRUE(waitUntil([&] {
        for (const QByteArray &window : visibleApplicationWindows())
            if (!window.isEmpty() && !before.contains(window))
                menu = window;
        return !menu.isEmpty();
    }, std::chrono::seconds(10))) << app.output().toStdString();

    // "Position: 1100,24 (screen: 0)" and "Geometry: 230x260".
    const QString geometry = QString::fromUtf8(
        runX11Tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QString::fromUtf8(menu)}));
    static const QRegularExpression numbers(QStringLiteral(R"(Position: (\d+),(\d+).*Geometry: (\d+)x(\d+))"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = numbers.match(geometry);
    ASSERT_TRUE(match.hasMatch()) << geometry.toStdString();
    const int x = match.captured(1).toInt(), y = match.captured(2).toInt();
    const int width = match.captured(3).toInt(), height = match.captured(4).toInt();
    // The signed-out menu: two submenus, five items and three separators.
    EXPECT_GT(width, 150);
    EXPECT_GT(height, 120);

    EXPECT_LT(width, 600) << "the menu, not a window";
    EXPECT_FALSE(hasTopLevelTitled(QStringLiteral("Quillbend Parlex Preferences"))) << "the click chose no item";

    // For the eye: the menu and the panel with the icon, up to the screen's right edge.
    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/app");
    QDir().mkpath(artifacts);
    const int left = std::max(0, x - 40);
    const QString crop = QStringLiteral("%1x%2+%3+0").arg(1280 - left).arg(y + height + 20).arg(left);
    runX11Tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                          crop, artifacts + QStringLiteral("/tray-menu.png")});
    EXPECT_TRUE(QFile::exists(artifacts + QStringLiteral("/tray-menu.png")));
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
