/*
 * Runs a real window manager program as a child process on the test X server and waits until it
 * has taken the screen. That is judged by the root window's supporting-WM-check property naming a
 * live window that names itself. realWindowManagers lists the programs tried, each with its
 * arguments and a flag for a private session bus. start gives the manager a private home and
 * runtime folder, sends its output to a log file that output() reads, and records a reason through
 * fail() when it cannot finish. stop ends the process, then waits until the announcement has
 * disappeared before releasing the bus.
 */
#include "RealWindowManager.h"

#include "X11TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

namespace quill::test {

namespace {

// Returning from the handler keeps Xlib's default handler, which ends the process, from acting on
// the errors of a window that is gone.
int ignoreErrors(Display *, XErrorEvent *) { return 0; }

// Whether the root's _NET_SUPPORTING_WM_CHECK names a window that names itself: the property
// outlives a manager that ended, its window doesn't.
bool announced(Display *display)
{
    // Passing False creates the atom if it does not exist, so the lookup itself never fails.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    // Reads the one-window value of the property and gives 0 when the property is absent, has the
    // wrong type or format, or cannot be read. Xlib hands back 32-bit data as an array of long,
    // hence the unsigned long.
    const auto named = [&](Window window) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        Window result = 0;
        if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
                == Success
            && data && count == 1 && format == 32)
            result = *reinterpret_cast<unsigned long *>(data);
        if (data)
            XFree(data);
        return result;
    };
    // The window named on the root must name itself in turn; a stale property left by a manager
    // that ended points at a window that no longer exists.
    const Window window = named(DefaultRootWindow(display));
    if (window == 0)
        return false;
    // The window may be gone: its error is no fault of the test's.
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignoreErrors);
    const bool alive = named(window) == window;
    // Waits for the server's reply to the read while errors are still being ignored, before the
    // previous handler is put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    return alive;
}

// Waits until announced() is what is wanted, looking again at each change of the root's properties
// or children; gives up early when keepWaiting() says so.
template<typename KeepWaiting>
bool waitForAnnouncement(Display *display, bool wanted, const QDeadlineTimer &deadline, KeepWaiting keepWaiting)
{
    for (;;) {
        // The events only serve to wake the poll; they are drained and dropped, and the property
        // is read afresh each time.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (announced(display) == wanted)
            return true;
        if (deadline.hasExpired() || !keepWaiting())
            return false;
        // A short slice at most, so that a manager that ended is noticed.
        pollfd descriptor {ConnectionNumber(display), POLLIN, 0};
        // Waits for the next event from the root, or 250 milliseconds at most, whichever comes
        // first.
        poll(&descriptor, 1, int(std::min<qint64>(deadline.remainingTime(), 250)));
    }
}

} // namespace

const QList<WindowManagerKind> &realWindowManagers()
{
    // Openbox alone is given the last flag as false; mutter is started with --x11 so that it runs
    // as an X11 window manager.
    static const QList<WindowManagerKind> kinds {
        {"kwin_x11", "kwin_x11", {}, true},
        {"xfwm4", "xfwm4", {}, true},
        {"metacity", "metacity", {}, true},
        {"marco", "marco", {}, true},
        {"mutter", "mutter", {QStringLiteral("--x11")}, true},
        {"openbox", "openbox", {}, false},
    };
    return kinds;
}

// Lets gtest print a parameter as the kind's name.
void PrintTo(const WindowManagerKind &kind, std::ostream *out) { *out << kind.name; }

RealWindowManager::RealWindowManager(WindowManagerKind kind)
    : m_kind(std::move(kind))
    , m_home(QDir::tempPath() + QStringLiteral("/quill-wm-XXXXXX"))
{
}

RealWindowManager::~RealWindowManager() { stop(); }

// Always returns false, so that callers can write return fail(reason) and the reason is kept for a
// later report.
bool RealWindowManager::fail(const QString &reason)
{
    m_failure = QString::fromLatin1(m_kind.name) + QStringLiteral(": ") + reason;
    return false;
}

bool RealWindowManager::isInstalled() const
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(m_kind.program)).isEmpty();
}

bool RealWindowManager::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

// Reads the log again on each call; when the file cannot be opened, the last text read is
// returned.
QByteArray RealWindowManager::output()
{
    QFile log(m_home.filePath(QStringLiteral("output.log")));
    if (log.open(QIODevice::ReadOnly))
        m_output = log.readAll();
    return m_output;
}

bool RealWindowManager::start(std::chrono::milliseconds deadline)
{
    if (!x11Display().isRunning())
        return fail(QStringLiteral("no display"));
    if (!m_home.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(m_kind.program));
    if (program.isEmpty())
        return fail(QStringLiteral("not installed"));

    const QString home = m_home.path();
    QProcessEnvironment env = privateHomeEnvironment(home);
    // An empty environment means no runtime folder could be prepared.
    if (env.isEmpty())
        return fail(QStringLiteral("no runtime folder"));
    if (m_kind.wantsSessionBus) {
        // The bus is started before the process, so the manager finds its address in its
        // environment at launch.
        m_bus = std::make_unique<PrivateSessionBus>();
        if (!m_bus->start())
            return fail(m_bus->failureReason());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    }

    // Watched before it starts: its announcement can't come unseen.
    Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
    if (!display)
        return fail(QStringLiteral("cannot open the display"));
    // Root property changes and changes to its children wake the wait loop as the manager sets
    // itself up.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | SubstructureNotifyMask);
    XSync(display, False);

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(home);
    // To a file: a chatty manager must never block on a full pipe.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_home.filePath(QStringLiteral("output.log")));
    m_process->start(program, m_kind.arguments);
    if (!m_process->waitForStarted(10000)) {
        XCloseDisplay(display);
        return fail(QStringLiteral("did not start: ") + m_process->errorString());
    }
    // waitForFinished(0) lets QProcess notice an exit without blocking, so a manager that has died
    // ends the wait early.
    const bool ready = waitForAnnouncement(display, true, QDeadlineTimer(deadline), [this] {
        m_process->waitForFinished(0);
        return m_process->state() == QProcess::Running;
    });
    XCloseDisplay(display);
    if (ready)
        return true;
    // The last 2000 bytes of the log are enough to show why the manager ended or stalled.
    if (m_process->state() != QProcess::Running)
        return fail(QStringLiteral("ended with status ") + QString::number(m_process->exitCode())
                    + QStringLiteral(" before it took the screen: ") + QString::fromLocal8Bit(output().right(2000)));
    return fail(QStringLiteral("did not take the screen in time: ") + QString::fromLocal8Bit(output().right(2000)));
}

void RealWindowManager::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Asks politely first, then kills after 10 seconds and waits up to 5 seconds more.
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Reads the log into m_output while the process state is final.
    output();
    m_process.reset();
    // Its check window goes with its connection: the next manager, or the next test, must not see
    // this one.
    if (x11Display().isRunning()) {
        if (Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData())) {
            XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | SubstructureNotifyMask);
            XSync(display, False);
            // Waits up to 10 seconds for the announcement to disappear; a timeout is not reported.
            waitForAnnouncement(display, false, QDeadlineTimer(10000), [] { return true; });
            XCloseDisplay(display);
        }
    }
    // The bus goes last, so the manager keeps it until the manager itself has ended.
    m_bus.reset();
}

} // namespace quill::test
