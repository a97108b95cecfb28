// The HUD and toasts on a desktop of two screens side by side (offscreen, from a configuration
// written before the application starts): they go to the screen of the target's window, and to
// the primary screen when the target's window has no geometry. Runs the application's own choice.
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ScreenChoice.h"
#include "hud/ToastManager.h"

#include "dictation/DictationTestSupport.h"
#include "support/FakeDesktop.h"
#include "support/PrivateHome.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// These match the screens written to screens.json in main; the left one comes first and is the
// primary.
const QRect leftScreen(0, 0, 1600, 900);
const QRect rightScreen(1600, 0, 1280, 1024);

// Finds a screen by exact geometry; returns null when none matches, so the tests can assert on it.
QScreen *screenWithGeometry(const QRect &geometry)
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->geometry() == geometry)
            return screen;
    }
    return nullptr;
}

} // namespace

// Guards the rest: if the offscreen platform ignored the configuration, the screen cases below
// would be meaningless.
TEST(HudScreensTest, TheDesktopHasTwoScreens)
{
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), leftScreen);
    EXPECT_TRUE(screenWithGeometry(rightScreen));
}

TEST(HudScreensTest, TheHudAndToastsGoToTheTargetsScreen)
{
    struct Case
    {
        const char *name;
        QRect window;
        QRect expectedScreen;
    };
    // The third window spans x 1400–2200, which is 200 px on the left screen and 600 on the right,
    // so it goes right. The empty rect leaves the workspace without any geometry and falls back to
    // the primary.
    const QList<Case> cases = {
        {"target on the second screen", QRect(2000, 300, 600, 400), rightScreen},
        {"target on the first screen", QRect(100, 100, 500, 300), leftScreen},
        {"target mostly on the second", QRect(1400, 100, 800, 300), rightScreen},
        {"target without geometry", QRect(), leftScreen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorkspace workspace;
        const RunningApplication target {77, 1, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
        // An empty rect adds no entry at all, so the chooser finds no geometry for the window
        // rather than an empty one.
        if (!c.window.isEmpty())
            workspace.geometries.insert(target.window, c.window);
        workspace.front = target;

        ViewModelRig rig;
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.screenOf = targetScreenChooser(workspace);
        DictationHUDWindow hud(services);
        hud.showFor(target);
        const QRect frame = hud.panel()->geometry();
        const QRect available = screenWithGeometry(c.expectedScreen)->availableGeometry();
        EXPECT_EQ(frame.size(), DictationHUDWindow::collapsedSize);
        EXPECT_EQ(frame.center().x(), available.center().x());
        // The collapsed panel sits 4 px above the top of the available area and is centred
        // horizontally.
        EXPECT_EQ(frame.top(), available.top() - 4);

        // No input-region shaper; the frontmost chooser reads workspace.front, which is the
        // target, so the toast should land on the HUD's screen.
        ToastManager toasts({nullptr, frontmostScreenChooser(workspace)});
        toasts.show(QStringLiteral("Copied"), nullptr, 2.0);
        const QRect toast = toasts.currentToast()->geometry();
        EXPECT_EQ(toast.center().x(), available.center().x());
        EXPECT_EQ(toast.top(), available.top() + ToastWindow::topOffset);
    }
}

int main(int argc, char **argv)
{
    // Returning 2 on setup failure keeps it apart from ordinary test failures.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;
    // Xvfb's RandR can't add monitors; the offscreen platform takes its screens from a file.
    const QString config = home.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    // Both screens have a device pixel ratio of 1, so the logical geometries compared in the tests
    // equal these pixel numbers.
    const QByteArray screens = R"({"screens":[
        {"name":"Left","x":0,"y":0,"width":1600,"height":900,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
        {"name":"Right","x":1600,"y":0,"width":1280,"height":1024,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
    // A short write would leave a truncated configuration, so it counts as a setup failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(screens) != screens.size())
        return 2;
    file.close();
    // Qt reads the platform when the application is constructed, so this must come before
    // QApplication below.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
