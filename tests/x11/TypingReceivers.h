// The windows people type into, for the tests that type or paste there: terminals (xterm, urxvt,
// LXTerminal, alacritty) and fields of GTK 3 and 4, Qt 5 and 6 and Tk, each with its window and the
// text that reached it; and the keyboard map as a user's tools show it.
#pragma once

#include "SyntheticKeyboard.h"
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

struct _XDisplay;

namespace quill::test {

using namespace std::chrono_literals;

// The window's parent (0 when it is the root's child or unknown).
quint64 parentWindow(quint64 window);

enum class Receiver { urxvt, xterm, lxterminal, alacritty, gtkField, qtField, gtk4Field, qt5Field, tkField };

inline const char *nameOf(Receiver receiver)
{
    switch (receiver) {
    case Receiver::urxvt:
        return "Urxvt";
    case Receiver::xterm:
        return "Xterm";
    case Receiver::lxterminal:
        return "LXTerminal";
    case Receiver::alacritty:
        return "Alacritty";
    case Receiver::gtkField:
        return "GtkField";
    case Receiver::qtField:
        return "QtField";
    case Receiver::gtk4Field:
        return "Gtk4Field";
    case Receiver::qt5Field:
        return "Qt5Field";
    case Receiver::tkField:
        return "TkField";
    }
    return "";
}

// LXTerminal (VTE) says nothing of its window to the shell: it is found by its class.
class LxTerminal
{
public:
    ~LxTerminal()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start()
    {
        const QString executable = QStandardPaths::findExecutable(QStringLiteral("lxterminal"));
        if (executable.isEmpty() || !m_folder.isValid())
            return false;
        const QString script = QStringLiteral("sh -c 'stty raw -echo; exec cat > %1.tmp'").arg(typedPath());
        m_process.setProcessEnvironment(x11Display().environment());
        m_process.start(executable, {QStringLiteral("--geometry=60x5"), QStringLiteral("--command=") + script});
        if (!m_process.waitForStarted(10000))
            return false;
        return waitUntil(
            [&] {
                m_window = viewableWindowOfClass("Lxterminal");
                return m_window != 0 && QFile::exists(typedPath() + QStringLiteral(".tmp"));
            },
            20s);
    }
    quint64 window() const { return m_window; }
    QByteArray typed() const
    {
        QFile file(typedPath() + QStringLiteral(".tmp"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString typedPath() const { return m_folder.filePath(QStringLiteral("typed")); }

    QTemporaryDir m_folder;
    QProcess m_process;
    quint64 m_window = 0;
};

// alacritty reads the clipboard on X connections of its own besides its window's; it takes no
// -geometry, so it is started here. It renders with OpenGL, in software under Xvfb.
class Alacritty
{
public:
    ~Alacritty()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start()
    {
        const QString executable = QStandardPaths::findExecutable(QStringLiteral("alacritty"));
        if (executable.isEmpty() || !m_folder.isValid())
            return false;
        const QString script = QStringLiteral("echo $WINDOWID > '%1.tmp' && mv '%1.tmp' '%1'; stty raw -echo; "
                                              "exec cat > '%2'")
                                   .arg(path("window"), path("typed"));
        QProcessEnvironment environment = x11Display().environment();
        environment.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.start(executable,
                        {QStringLiteral("--config-file"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                         QStringLiteral("sh"), QStringLiteral("-c"), script});
        if (!m_process.waitForStarted(10000))
            return false;
        return waitUntil([&] { return QFile::exists(path("window")) && QFile::exists(path("typed")); }, 20s)
            && waitUntil([&] { return viewableWindowOfClass("Alacritty") != 0; }, 20s);
    }
    quint64 window() const
    {
        QFile file(path("window"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
    }
    QByteArray typed() const
    {
        QFile file(path("typed"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString path(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_folder;
    QProcess m_process;
};

// A field of another toolkit that reports as TextField's do: the Qt field built on Qt 5, a GTK 4
// entry, or helpers/WindowManagerTkField.tcl under wish.
class OtherField : public TextField
{
public:
    // A GTK 4 window drawn in software can take well over ten seconds to show on a loaded machine.
    bool start(const QString &program, const QStringList &arguments)
    {
        m_process = x11Display().startClient(program, arguments);
        if (!m_process)
            return false;
        QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { readLines(); });
        const auto window = waitForLine("window", std::chrono::seconds(90));
        m_window = window ? window->toULongLong() : 0;
        return m_window != 0;
    }
    // Tk names its top level's own window; the window manager manages (and names active) the
    // wrapper Tk puts around it, its parent.
    bool startTk()
    {
        // The source's path as the compiler saw it: relative to the build folder of this
        // executable, or absolute.
        const QString source = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(__FILE__));
        const QString script = QFileInfo(source).dir().filePath(QStringLiteral("helpers/WindowManagerTkField.tcl"));
        if (!start(QStringLiteral("wish"), {script}))
            return false;
        const quint64 parent = parentWindow(m_window);
        if (parent == 0)
            return false;
        m_window = parent;
        return true;
    }
};

// One receiver of any kind: its window and the text that reached it, as UTF-8.
class AnyReceiver
{
public:
    bool start(Receiver receiver)
    {
        m_kind = receiver;
        switch (receiver) {
        case Receiver::urxvt:
            // Its symbol entry pinned on, whatever its defaults.
            return m_terminal.start(QStringLiteral("urxvt"),
                                    {QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755: true"),
                                     QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755_52: true")});
        case Receiver::xterm:
            return m_terminal.start(QStringLiteral("xterm"));
        case Receiver::lxterminal:
            return m_lxterminal.start();
        case Receiver::alacritty:
            return m_alacritty.start();
        case Receiver::gtkField:
            return m_field.start(Toolkit::gtk, {});
        case Receiver::qtField:
            return m_field.start(Toolkit::qt, {});
        case Receiver::gtk4Field:
            return m_other.start(QStringLiteral(QUILL_X11_GTK4_TEXT_FIELD), {});
        case Receiver::qt5Field:
            return m_other.start(QStringLiteral(QUILL_X11_QT5_TEXT_FIELD), {});
        case Receiver::tkField:
            return m_other.startTk();
        }
        return false;
    }
    quint64 window()
    {
        switch (m_kind) {
        case Receiver::urxvt:
        case Receiver::xterm:
            return m_terminal.window();
        case Receiver::lxterminal:
            return m_lxterminal.window();
        case Receiver::alacritty:
            return m_alacritty.window();
        case Receiver::gtkField:
        case Receiver::qtField:
            return m_field.window();
        case Receiver::gtk4Field:
        case Receiver::qt5Field:
        case Receiver::tkField:
            return m_other.window();
        }
        return 0;
    }
    QByteArray text()
    {
        switch (m_kind) {
        case Receiver::urxvt:
        case Receiver::xterm:
            return m_terminal.typed();
        case Receiver::lxterminal:
            return m_lxterminal.typed();
        case Receiver::alacritty:
            return m_alacritty.typed();
        case Receiver::gtkField:
        case Receiver::qtField:
            m_field.drain();
            return m_field.text().toUtf8();
        case Receiver::gtk4Field:
        case Receiver::qt5Field:
        case Receiver::tkField:
            m_other.drain();
            return m_other.text().toUtf8();
        }
        return {};
    }
    // Waits until exactly this has arrived; false on time-out, the text then says what did.
    bool waitFor(const QByteArray &expected)
    {
        return waitUntil([&] { return text() == expected; }, 20s);
    }

private:
    Receiver m_kind = Receiver::xterm;
    TerminalReceiver m_terminal;
    LxTerminal m_lxterminal;
    Alacritty m_alacritty;
    TextField m_field;
    OtherField m_other;
};

// As `xmodmap -pke` prints it.
inline QByteArray keyboardMapText()
{
    QProcess xmodmap;
    xmodmap.setProcessEnvironment(x11Display().environment());
    xmodmap.start(QStringLiteral("xmodmap"), {QStringLiteral("-pke")});
    xmodmap.waitForFinished(20000);
    return xmodmap.readAllStandardOutput();
}

// Keycodes without any symbol.
int spareKeycodeCount(_XDisplay *display);

inline bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessEnvironment(x11Display().environment());
    tool.start(program, arguments);
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// Starts the receiver and waits until its window is the active one; `target` then names it.
void startInFront(AnyReceiver &receiver, Receiver kind, X11Workspace &workspace, RunningApplication &target);

// The typing tables' receiver, in a UTF-8 locale (terminals type and read UTF-8 only in one), with
// the whole keyboard map saved first and put back afterwards, no lock, latch or second group left
// on, whatever a case changed.
class TypingFixture : public X11DesktopTest
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Once the keyboard is as the case's user has it from the start.
    void startReceiver(Receiver kind) { startInFront(receiver, kind, workspace, target); }

    QTemporaryDir saved;
    AnyReceiver receiver;
    RunningApplication target;
};

} // namespace quill::test
