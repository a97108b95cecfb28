// Clipboard managers as users run them (Debian's packages, each from its defaults in a home of its
// own, on a session bus of its own, on the test's display): the user's copy, made in a Qt or a GTK
// field, is what the clipboard holds after a whole and after a streamed dictation. Whether the manager kept
// the dictated text in its history (it is marked transient) is printed: what it stored on disk is
// read once it has quit.
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/AccessibilityClient.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <optional>
#include <tuple>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString plain = QStringLiteral("text/plain");

struct ManagerKind
{
    // The row's name: letters, digits and underscores.
    const char *name;
    // The names it is installed under, the first found is run.
    QStringList programs;
    QStringList arguments;
    // A settings file written before it starts (relative to its home), where it has a setting to
    // keep the selections in step.
    QString settingsPath;
    QByteArray settings;
    // Where it has no window of its own to show it is up: its own command that answers once its
    // server is (run with the same environment).
    QStringList askIfUp = {};
    // Where it watches the clipboard from a process of its own, started after its server answers:
    // the title of the clipboard window Qt makes in each process and how many there are once the
    // watcher is up (Qt subscribes that window to the owner changes as it makes it).
    QByteArray clipboardWindowTitle = {};
    int clipboardWindows = 0;
    // Its own command that prints the newest entry of its history: the test waits until the
    // user's copy is there, so the manager is known to watch the clipboard before a dictation.
    QStringList askNewest = {};
    // Its own command that saves its history and quits.
    QStringList askToQuit = {};
    // Where it answers on the session bus instead of a command of its own: the program that asks
    // (the two commands above are its arguments), whose reply carries a string.
    QString askProgram = {};
    // Names the test holds on the bus before it starts: the desktop daemons it would otherwise
    // start there, which outlive the bus and keep their key grabs on the display.
    QStringList heldNames = {};
};

void PrintTo(const ManagerKind &kind, std::ostream *out) { *out << kind.name; }

const QList<ManagerKind> &managers()
{
    static const QList<ManagerKind> kinds {
        {"xfce4_clipman", {QStringLiteral("xfce4-clipman")}, {}, {}, {}},
        {"parcellite_sync_off",
         {QStringLiteral("parcellite")},
         {QStringLiteral("-n")},
         QStringLiteral("config/parcellite/parcelliterc"),
         "[rc]\nuse_copy=true\nuse_primary=false\nsynchronize=false\nsave_history=true\n"},
        {"parcellite_sync_on",
         {QStringLiteral("parcellite")},
         {QStringLiteral("-n")},
         QStringLiteral("config/parcellite/parcelliterc"),
         "[rc]\nuse_copy=true\nuse_primary=true\nsynchronize=true\nsave_history=true\n"},
        // Only a hidden selection window of Qt's, without the process named on it.
        {"copyq",
         {QStringLiteral("copyq")},
         {},
         {},
         {},
         {QStringLiteral("size")},
         "Qt Selection Owner for copyq",
         2,
         {QStringLiteral("read"), QStringLiteral("0")},
         {QStringLiteral("exit")}},
        // Debian's "clipit" is a script that shows a "deprecated" dialog, marks ClipIt disabled and
        // quits without running it; the program itself is clipit.real there.
        {"clipit_sync_off",
         {QStringLiteral("clipit.real"), QStringLiteral("clipit")},
         {QStringLiteral("-n")},
         QStringLiteral("config/clipit/clipitrc"),
         "[rc]\nuse_copy=true\nuse_primary=false\nsynchronize=false\nsave_history=true\n"},
        {"clipit_sync_on",
         {QStringLiteral("clipit.real"), QStringLiteral("clipit")},
         {QStringLiteral("-n")},
         QStringLiteral("config/clipit/clipitrc"),
         "[rc]\nuse_copy=true\nuse_primary=true\nsynchronize=true\nsave_history=true\n"},
        {"diodon", {QStringLiteral("diodon")}, {}, {}, {}},
        // Plasma's own, run on its own (it needs no Plasma session): it answers on the bus, and
        // quits saving its history when asked there.
        {"klipper",
         {QStringLiteral("klipper")},
         {},
         {},
         {},
         {},
         "Qt Selection Owner for klipper",
         1,
         {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.kde.klipper"),
          QStringLiteral("/klipper"), QStringLiteral("org.kde.klipper.klipper.getClipboardContents")},
         {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.kde.klipper"),
          QStringLiteral("/MainApplication"), QStringLiteral("org.qtproject.Qt.QCoreApplication.quit")},
         QStringLiteral("dbus-send"),
         {QStringLiteral("org.kde.kglobalaccel")}},
    };
    return kinds;
}

// Whether a window of this process is on the display (its toolkit names the process on its
// windows): it is connected and watching by then.
bool hasWindowOf(Display *display, qint64 pid)
{
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return false;
    bool found = false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data)
                == Success
            && data) {
            found = items == 1 && format == 32 && qint64(*reinterpret_cast<unsigned long *>(data)) == pid;
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// How many top-level windows carry this title.
int windowsTitled(Display *display, const QByteArray &title)
{
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    int found = 0;
    for (unsigned int i = 0; i < count; ++i) {
        char *name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            found += title == name ? 1 : 0;
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

class ClipboardManagersOnX11Test : public X11DesktopTest,
                                   public ::testing::WithParamInterface<std::tuple<ManagerKind, Toolkit>>
{
protected:
    void TearDown() override
    {
        stopManager();
        X11DesktopTest::TearDown();
    }

    // False (with the reason in m_failure) when it didn't come up.
    bool startManager(const ManagerKind &kind)
    {
        QString program;
        for (const QString &name : kind.programs) {
            program = QStandardPaths::findExecutable(name);
            if (!program.isEmpty())
                break;
        }
        if (program.isEmpty()) {
            m_failure = QStringLiteral("not installed");
            return false;
        }
        const QString home = m_home.path();
        QProcessEnvironment env = privateHomeEnvironment(home);
        if (env.isEmpty()) {
            m_failure = QStringLiteral("no runtime folder");
            return false;
        }
        if (!m_bus.start()) {
            m_failure = m_bus.failureReason();
            return false;
        }
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        // Plasma's workspace installs the notification service for activation, which then waits
        // seconds for a shell that never comes (and CopyQ's notices with it): held too, so that a
        // notice fails at once, as on a desktop without a notification service.
        {
            QDBusConnection holder = m_bus.connect(QStringLiteral("held-names"));
            for (const QString &name : QStringList {QStringLiteral("org.freedesktop.Notifications")} + kind.heldNames) {
                if (!holder.registerService(name)) {
                    m_failure = QStringLiteral("cannot hold ") + name + QStringLiteral(" on its bus");
                    return false;
                }
            }
        }
        if (!kind.settingsPath.isEmpty()) {
            const QString path = home + QLatin1Char('/') + kind.settingsPath;
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(kind.settings) != kind.settings.size()) {
                m_failure = QStringLiteral("cannot write its settings");
                return false;
            }
        }
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(home);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_home.filePath(QStringLiteral("output.log")));
        m_program = program;
        m_environment = env;
        m_askToQuit = kind.askToQuit;
        m_askProgram = kind.askProgram;
        m_process.start(program, kind.arguments);
        if (!m_process.waitForStarted(10000)) {
            m_failure = QStringLiteral("did not start");
            return false;
        }
        const bool up = waitUntil(
            [&] {
                m_process.waitForFinished(0);
                if (m_process.state() != QProcess::Running)
                    return true;
                if (!kind.askIfUp.isEmpty())
                    return ask(kind.askIfUp).has_value();
                return hasWindowOf(connection.display(), m_process.processId());
            },
            60s);
        if (!up || m_process.state() != QProcess::Running) {
            m_failure = kind.askIfUp.isEmpty() ? QStringLiteral("no window of it came up")
                                               : QStringLiteral("its server never answered");
            return false;
        }
        if (kind.clipboardWindows > 0
            && !waitUntil(
                [&] { return windowsTitled(connection.display(), kind.clipboardWindowTitle) >= kind.clipboardWindows; },
                60s)) {
            m_failure = QStringLiteral("its clipboard watcher never came up");
            return false;
        }
        return true;
    }
    // What the manager's own command prints, or nothing when it failed (its server not up yet).
    std::optional<QByteArray> ask(const QStringList &arguments)
    {
        QProcess command;
        command.setProcessEnvironment(m_environment);
        command.setWorkingDirectory(m_home.path());
        command.start(m_askProgram.isEmpty() ? m_program : m_askProgram, arguments);
        // Generous: on a loaded machine a Qt client alone can take seconds to start.
        if (!command.waitForFinished(30000)) {
            command.kill();
            command.waitForFinished(5000);
            return std::nullopt;
        }
        if (command.exitStatus() != QProcess::NormalExit || command.exitCode() != 0)
            return std::nullopt;
        const QByteArray output = command.readAllStandardOutput();
        if (m_askProgram.isEmpty())
            return output;
        // dbus-send's reply: the string's value between the quotes, if the reply has one.
        const qsizetype start = output.indexOf("string \"");
        if (start < 0)
            return QByteArray();
        const qsizetype end = output.lastIndexOf('"');
        return output.mid(start + 8, end - start - 8);
    }
    void stopManager()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        if (!m_askToQuit.isEmpty()) {
            ask(m_askToQuit);
            if (m_process.waitForFinished(30000))
                return;
        }
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Whether any file the manager wrote in its home holds these bytes.
    bool storedAnywhere(const QByteArray &bytes)
    {
        QDirIterator it(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String("output.log")))
                continue;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
                return true;
        }
        return false;
    }

    QTemporaryDir m_home;
    PrivateSessionBus m_bus;
    QProcess m_process;
    QString m_program;
    QProcessEnvironment m_environment;
    QStringList m_askToQuit;
    QString m_askProgram;
    QString m_failure;
};

TEST_P(ClipboardManagersOnX11Test, TheUsersCopyComesBackAfterAWholeAndAStreamedDictation)
{
    const ManagerKind &kind = std::get<0>(GetParam());
    const Toolkit toolkit = std::get<1>(GetParam());
    if (!startManager(kind))
        GTEST_SKIP() << kind.name << ": " << qPrintable(m_failure);
    // The user's copy, made in the toolkit's own way; it stays the owner for the whole case.
    LineEditReceiver qtCopier;
    TextField gtkCopier;
    if (toolkit == Toolkit::qt) {
        ASSERT_TRUE(qtCopier.start(QStringLiteral("QuillCopier")));
        ASSERT_TRUE(qtCopier.copy({{plain, "the user's copy"}}));
    } else {
        ASSERT_TRUE(gtkCopier.start(Toolkit::gtk, FieldSetup::caretAt(QStringLiteral("the user's copy"), 0)));
        gtkCopier.send("copy");
        ASSERT_TRUE(gtkCopier.waitForLine("copied", 30s));
    }
    if (!kind.askNewest.isEmpty()) {
        std::optional<QByteArray> newest;
        ASSERT_TRUE(waitUntil(
            [&] {
                newest = ask(kind.askNewest);
                return newest == "the user's copy";
            },
            60s))
            << "it never took the user's copy into its history; its newest: "
            << newest.value_or("(no answer)").constData();
    }
    LineEditReceiver field;
    ASSERT_TRUE(field.start());
    focus(field);
    const RunningApplication app = workspace.describe(field.window());
    const auto clipboardIsTheUsers
        = [&] { return waitUntil([&] { return field.clipboard().value(plain) == "the user's copy"; }, 15s); };

    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("whole dictated words "), app), 60s));
    EXPECT_TRUE(field.waitForText(QStringLiteral("whole dictated words ")));
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_TRUE(clipboardIsTheUsers()) << "after the whole dictation: " << field.clipboard().value(plain).constData();

    NullAccessibilityClient accessibility;
    auto stream = std::make_shared<StreamingTextOutputManager>(app, std::nullopt, manager, accessibility, workspace);
    stream->start();
    ASSERT_TRUE(appendPieceByPiece(*stream, {QStringLiteral("streamed"), QStringLiteral(" dictated words")}));
    runTask(stream->finish(), 30s);
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_TRUE(field.waitForText(QStringLiteral("whole dictated words streamed dictated words")))
        << qPrintable(field.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_TRUE(clipboardIsTheUsers()) << "after the streamed dictation: "
                                       << field.clipboard().value(plain).constData();

    stopManager();
    std::printf("%s, copied in %s: the user's copy %s in its history; the dictated text %s\n", kind.name,
                nameOf(toolkit), storedAnywhere("the user's copy") ? "is" : "is not",
                storedAnywhere("whole dictated words") || storedAnywhere("streamed dictated")
                    ? "is in it too (the transient mark not honoured)"
                    : "is not");
}

INSTANTIATE_TEST_SUITE_P(Managers, ClipboardManagersOnX11Test,
                         ::testing::Combine(::testing::ValuesIn(managers()),
                                            ::testing::Values(Toolkit::qt, Toolkit::gtk)),
                         [](const ::testing::TestParamInfo<std::tuple<ManagerKind, Toolkit>> &row) {
                             return std::string(std::get<0>(row.param).name) + "_copied_in_"
                                 + nameOf(std::get<1>(row.param));
                         });

} // namespace
} // namespace quill::test
