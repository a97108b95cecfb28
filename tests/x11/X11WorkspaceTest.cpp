// The workspace against real windows: identifiers, names and titles, activation with and without
// a window manager, and a window that went away.
#include "X11DesktopFixture.h"

#include "platform/linux/xdg/DesktopInstalledApplications.h"

#include <QDir>
#include <QFile>

namespace quill::test {
namespace {

// The parent folders are made first, so entries in sub-folders such as "tools/" work. The ASSERT
// only returns from this helper, so the calling SetUp goes on even after a failed write.
void writeEntry(const QString &folder, const QString &relativePath, const QByteArray &body)
{
    const QString path = folder + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
}

class X11WorkspaceTest : public X11DesktopTest
{
protected:
    // The receiver's entry is tied by StartupWMClass to the class the Qt receiver is started with
    // below. The tests expect its untranslated Name, not the Name[de] one.
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        writeEntry(applications.path(), QStringLiteral("org.quill.Receiver.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Quill Receiver App\nName[de]=Empfänger\n"
                   "StartupWMClass=QuillReceiver\n");
        // Matched by its id's last part, in a sub-folder: id "tools-com.example.Plainy".
        writeEntry(applications.path(), QStringLiteral("tools/com.example.Plainy.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Plainy Editor\n");
        // The entries are written before the clients start, so both windows already have matching
        // entries when the tests describe them.
        ASSERT_TRUE(qt.start(QStringLiteral("QuillReceiver")));
        ASSERT_TRUE(
            plainWindow.start(QStringLiteral("plainy"), QStringLiteral("Plainy"), QStringLiteral("Plain title")));
    }
    // Stops the window manager that ActivatesWithAndWithoutAWindowManager starts.
    void TearDown() override { x11Display().stopWindowManager(); }

    LineEditReceiver qt;
    PlainXlibWindow plainWindow;
};

// The Qt window is expected to report its helper's process id, while the plain Xlib window, which
// carries only WM_CLASS and WM_NAME, reports none. The Qt window's title differs from the entry's
// name, so the test tells the two apart.
TEST_F(X11WorkspaceTest, DescribesBothKindsOfWindow)
{
    const RunningApplication qtApp = workspace.describe(qt.window());
    EXPECT_EQ(qtApp.identifier, QStringLiteral("org.quill.Receiver"));
    EXPECT_EQ(qtApp.displayName, QStringLiteral("Quill Receiver App"));
    EXPECT_EQ(workspace.windowTitle(qtApp), QStringLiteral("Quill Receiver"));
    EXPECT_EQ(qtApp.processId, qt.processId());

    const RunningApplication plainApp = workspace.describe(plainWindow.window());
    EXPECT_EQ(plainApp.identifier, QStringLiteral("tools-com.example.Plainy"));
    EXPECT_EQ(plainApp.displayName, QStringLiteral("Plainy Editor"));
    EXPECT_EQ(workspace.windowTitle(plainApp), QStringLiteral("Plain title"));
    EXPECT_FALSE(plainApp.processId.has_value());

    // A class no entry claims: no identifier, the class as its name.
    PlainXlibWindow unknown;
    ASSERT_TRUE(unknown.start(QStringLiteral("zork"), QStringLiteral("Zork"), QStringLiteral("")));
    const RunningApplication unknownApp = workspace.describe(unknown.window());
    EXPECT_EQ(unknownApp.identifier, QString());
    EXPECT_EQ(unknownApp.displayName, QStringLiteral("Zork"));
    EXPECT_EQ(workspace.windowTitle(unknownApp), QString());
}

// The late entry is written after the index is built, and refresh() runs once its window exists.
// Each window's identifier must then be in the list and lead back to an entry whose name equals
// the displayed name.
TEST_F(X11WorkspaceTest, AnInstalledApplicationsIdIsTheOneItsWindowsCarry)
{
    DesktopInstalledApplications installed(entries);
    // Installed after the index was first read: the refresh finds it for both.
    writeEntry(applications.path(), QStringLiteral("org.quill.Late.desktop"),
               "[Desktop Entry]\nType=Application\nName=Late Window\nStartupWMClass=LateOne\n");
    PlainXlibWindow late;
    ASSERT_TRUE(late.start(QStringLiteral("lateone"), QStringLiteral("LateOne"), QStringLiteral("Late")));
    installed.refresh();
    QStringList listed;
    for (const InstalledApplication &application : installed.applications())
        listed << application.id;
    for (X11Client *client : std::initializer_list<X11Client *> {&qt, &plainWindow, &late}) {
        const RunningApplication running = workspace.describe(client->window());
        SCOPED_TRACE(running.identifier.toStdString());
        EXPECT_TRUE(listed.contains(running.identifier));
        const auto found = installed.application(running.identifier);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, running.displayName);
    }
}

TEST_F(X11WorkspaceTest, ActivatesWithAndWithoutAWindowManager)
{
    // The first pass runs without a window manager and the second starts one inside the loop, so
    // hasWindowManager() is checked for both states. Activation must also succeed without one.
    for (const bool withManager : {false, true}) {
        if (withManager) {
            ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
        }
        EXPECT_EQ(workspace.hasWindowManager(), withManager);
        for (X11Client *client : {static_cast<X11Client *>(&plainWindow), static_cast<X11Client *>(&qt)}) {
            const RunningApplication app = workspace.describe(client->window());
            EXPECT_TRUE(runTask(workspace.activate(app))) << withManager;
            EXPECT_TRUE(workspace.isActive(app)) << withManager;
            const auto front = workspace.frontmostApplication();
            ASSERT_TRUE(front.has_value()) << withManager;
            EXPECT_EQ(front->window, client->window()) << withManager;
            EXPECT_EQ(front->identifier, app.identifier) << withManager;
            // Besides the workspace's own view, the client itself has to report focus-in.
            EXPECT_TRUE(client->waitForFocus()) << withManager;
        }
    }
}

// The workspace notices the window is gone only some time after the client stops, hence the
// waitUntil. Afterwards activation fails and the title is empty.
TEST_F(X11WorkspaceTest, AWindowThatWentAwayIsTerminatedAndCannotBeActivated)
{
    const RunningApplication app = workspace.describe(plainWindow.window());
    EXPECT_FALSE(workspace.isTerminated(app));
    plainWindow.stop();
    EXPECT_TRUE(waitUntil([&] { return workspace.isTerminated(app); }));
    EXPECT_FALSE(runTask(workspace.activate(app)));
    EXPECT_EQ(workspace.windowTitle(app), QString());
}

} // namespace
} // namespace quill::test
