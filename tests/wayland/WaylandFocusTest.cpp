// Which application is in front on a Wayland session: a native window is known only through the
// accessibility bus's focus, its process, and the desktop entry found for that process.
#include "HeadlessMutter.h"
#include "NativeTextField.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/ProcessDesktopEntry.h"
#include "platform/linux/portal/WaylandWorkspace.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace quill::test {
namespace {

// Creates any missing parent folders, then reports success only if the file opened and every byte
// of the text was written; a folder that could not be made shows up as a failed open.
bool writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The frontmost-application answer is checked twice: once before the helper process runs, and once
// after a native field has taken the keyboard focus.
TEST(WaylandFocusTest, TheNativeWindowInFrontIsKnownByItsDesktopEntry)
{
    // No headless compositor means no X11 display name, so the test is skipped with the reason the
    // compositor gave.
    if (compositor().x11Display().isEmpty())
        GTEST_SKIP() << "no headless compositor: " << qPrintable(compositor().failureReason());
    QTemporaryDir data;
    const QString applications = data.path() + QStringLiteral("/applications");
    // The file name is what the test later expects as the identifier, the same id the field's
    // program name uses.
    ASSERT_TRUE(writeFile(applications + QStringLiteral("/org.quillbend.WaylandField.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Wayland Field\nExec=true\n"));
    // The index covers only this temporary folder, so this entry is the only one any process can
    // be matched to.
    DesktopEntryIndex entries({applications});
    X11Connection x11;
    X11Workspace x11Workspace(x11, entries);
    ContextHelperProcess helper(QStringLiteral(QUILL_CONTEXT_HELPER));
    // WaylandWorkspace is layered on the X11 workspace, the context helper and the same desktop
    // entry index.
    WaylandWorkspace workspace(x11Workspace, helper, entries);

    // Before the bus has told anything: a target still (reached through the portal), with no
    // identifier, so the global defaults apply.
    const std::optional<RunningApplication> unknown = workspace.frontmostApplication();
    // Even with the helper not yet started there must be a target: window 0 and an empty
    // identifier.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->window, 0u);
    EXPECT_TRUE(unknown->identifier.isEmpty());

    // The helper is started only after the first query, so that query ran without it.
    helper.start();
    NativeTextField field;
    ASSERT_TRUE(field.start());
    // A desktop has a keyboard: the compositor gives a window the focus with one. A headless one
    // gets its first from a remote-desktop session.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // CreateSession replies with the object path of a new remote-desktop session; Start and the
    // key calls below go to that path.
    const QDBusReply<QDBusObjectPath> session = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
        QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("CreateSession")));
    ASSERT_TRUE(session.isValid()) << qPrintable(session.error().message());
    const QDBusMessage started = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.RemoteDesktop"), session.value().path(),
        QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), QStringLiteral("Start")));
    // A reply of type ErrorMessage means the session did not start; its text is printed with the
    // failure.
    ASSERT_NE(started.type(), QDBusMessage::ErrorMessage) << qPrintable(started.errorMessage());
    // Its keyboard appears with its first key.
    for (const bool pressed : {true, false}) {
        QDBusMessage key = QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), session.value().path(),
            QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), QStringLiteral("NotifyKeyboardKeysym"));
        // The same keysym is sent pressed and then released; the replies to these two calls are
        // not checked.
        key << uint(0xffe1) << pressed;
        bus.call(key);
    }
    // Polls for up to 30 s, because the focus reaches the workspace asynchronously through the bus
    // and the helper.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::optional<RunningApplication> front = workspace.frontmostApplication();
            return front && front->processId == field.processId();
        },
        30000))
        << "the accessibility bus never named the field's process";
    // Queried again rather than reusing the polled value; the wait above guarantees it had reached
    // the field's process.
    const RunningApplication front = *workspace.frontmostApplication();
    // A native Wayland window has no X11 id, so window stays 0 and the identifier and name come
    // from the desktop entry.
    EXPECT_EQ(front.window, 0u);
    EXPECT_EQ(front.identifier, QStringLiteral("org.quillbend.WaylandField"));
    EXPECT_EQ(front.displayName, QStringLiteral("Wayland Field"));
    EXPECT_TRUE(workspace.isActive(front));
    EXPECT_FALSE(workspace.isTerminated(front));
}

// What /proc says of a process, in a folder of the test's own.
TEST(WaylandFocusTest, AProcessIsMatchedByItsScopeItsLaunchItsBusNameOrItsExecutable)
{
    QTemporaryDir root;
    const QString applications = root.path() + QStringLiteral("/applications");
    for (const char *id : {"org.gnome.TextEditor", "my-editor", "org.example.Tool", "kate"})
        ASSERT_TRUE(writeFile(applications + QLatin1Char('/') + QLatin1String(id) + QStringLiteral(".desktop"),
                              QByteArray("[Desktop Entry]\nType=Application\nName=") + id + "\nExec=true\n"));
    DesktopEntryIndex entries({applications});
    // A fake /proc tree under the temporary folder; describeProcess reads <proc>/<pid>/cgroup and
    // environ from there instead of the real one.
    const QString proc = root.path() + QStringLiteral("/proc");
    struct Case
    {
        const char *cgroup;
        QByteArray environ;
        const char *busName;
        const char *expected;
    };
    // Cases: a GNOME app scope, a flatpak scope, a scope whose id has an escaped hyphen, an app
    // service with an @ suffix, a launch recorded in the environment, a D-Bus name alone, and a
    // plain session scope that must match nothing.
    const QList<Case> cases {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.TextEditor-4711.scope\n",
         {},
         "",
         "org.gnome.TextEditor"},
        {"0::/user.slice/app.slice/app-flatpak-org.example.Tool-123456.scope\n", {}, "", "org.example.Tool"},
        {"0::/user.slice/app.slice/app-gnome-my\\x2deditor-99.scope\n", {}, "", "my-editor"},
        {"0::/user.slice/app.slice/app-org.gnome.TextEditor@0a1b2c.service\n", {}, "", "org.gnome.TextEditor"},
        {"0::/\n",
         QByteArray("HOME=/x") + '\0' + "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/kate.desktop" + '\0', "",
         "kate"},
        {"0::/\n", {}, "org.example.Tool", "org.example.Tool"},
        {"0::/user.slice/session-2.scope\n", {}, "", ""},
    };
    // Incremented before use, so the cases get pids 101 to 107, each with its own folder.
    qint64 pid = 100;
    for (const Case &c : cases) {
        ++pid;
        const QString folder = proc + QLatin1Char('/') + QString::number(pid);
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/cgroup"), c.cgroup));
        // environ is NUL-separated, as in /proc; most cases write it empty.
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/environ"), c.environ));
        const ProcessDescription description = describeProcess(pid, QString::fromUtf8(c.busName), entries, proc);
        // A process with no matched entry compares as an empty id; the cgroup line is printed to
        // name a failing case.
        EXPECT_EQ(description.entry ? description.entry->id : QString(), QString::fromUtf8(c.expected)) << c.cgroup;
    }
}

} // namespace
} // namespace quill::test
