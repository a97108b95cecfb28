/*
 * Starts an Xvfb server as a child process and points this process's DISPLAY at it, remembering
 * the old value so that stop() can restore it. The server names its own display number on standard
 * output (-displayfd 1); start() reads that line and turns it into ":N". The window manager, the
 * clients and run() all start with environment(), which aims them at that display. stop() tears
 * down in a fixed order: clients, then openbox, then the server, then DISPLAY. Readiness of
 * openbox is judged by polling the root window's _NET_SUPPORTING_WM_CHECK through a fresh Xlib
 * connection on each look.
 */
#include "support/XvfbDisplay.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quill::test {

namespace {
// One deadline serves both waits: Xvfb naming its display (polled in 100 ms reads) and openbox
// announcing itself (polled every 20 ms).
constexpr int startDeadlineMs = 10000;

// Whether a window manager announces itself on the display: the root window's
// _NET_SUPPORTING_WM_CHECK names a window that still exists (the property outlives the manager).
// The window is looked for among the root's children, which raises no X error.
bool windowManagerAnnounced(const QString &display)
{
    // A new connection on each call; when the display cannot be opened this counts as no
    // announcement, so the caller's loop simply looks again.
    Display *connection = XOpenDisplay(display.toLocal8Bit().constData());
    if (!connection)
        return false;
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    bool found = false;
    // Asks for one 32-bit unit at offset 0 of type XA_WINDOW without deleting it; a missing
    // property gives count 0, and a wrong type or format fails the checks below, so both read as
    // no manager.
    if (XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data)
            == Success
        && data && count == 1 && format == 32) {
        // With format 32, Xlib returns the data as an array of long, so the window id is read as
        // unsigned long and not as a 32-bit value.
        const Window named = reinterpret_cast<unsigned long *>(data)[0];
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int childCount = 0;
        // Only the root's direct children are listed; a stale id left behind by a stopped manager
        // matches none of them, so found stays false.
        if (XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &childCount)) {
            for (unsigned int i = 0; i < childCount && !found; ++i)
                found = children[i] == named;
            if (children)
                XFree(children);
        }
    }
    // data is freed on every path where Xlib set it, including a property that failed the count or
    // format checks.
    if (data)
        XFree(data);
    XCloseDisplay(connection);
    return found;
}
} // namespace

// The private folder is made here and later serves as openbox's HOME and XDG folders; it is
// removed together with the object.
XvfbDisplay::XvfbDisplay()
    : m_home(QDir::tempPath() + QStringLiteral("/quill-xvfb-XXXXXX"))
{
}

// Stops clients, openbox and the server, and restores DISPLAY when start() had changed it.
XvfbDisplay::~XvfbDisplay() { stop(); }

// Keeps the reason for failureReason() and returns false, so each failure path is a single return;
// nothing that was already started is stopped here.
bool XvfbDisplay::fail(const QString &reason)
{
    m_failure = reason;
    return false;
}

// A server that is still starting, or one that has exited, counts as not running, even though
// m_server is still set.
bool XvfbDisplay::isRunning() const { return m_server && m_server->state() == QProcess::Running; }

bool XvfbDisplay::start(const QString &screen, const QStringList &serverArguments)
{
    // A second start() while the server runs keeps the same display and leaves DISPLAY untouched.
    if (isRunning())
        return true;
    if (!m_home.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (server.isEmpty())
        return fail(QStringLiteral("Xvfb is not installed"));

    // Replaces any earlier QProcess, such as one whose server had exited.
    m_server = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    m_server->setProcessEnvironment(env);
    m_server->setProcessChannelMode(QProcess::SeparateChannels);
    // Only standard error is dropped; standard output is kept separate because the display number
    // arrives there.
    m_server->setStandardErrorFile(QProcess::nullDevice());
    // -displayfd 1: the server picks a free display and writes its number to standard output once
    // it accepts connections. -noreset keeps the server (and a clipboard we may own) when the last
    // client leaves.
    m_server->start(server,
                    QStringList {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                 QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                 QStringLiteral("-noreset"), QStringLiteral("+extension"), QStringLiteral("XTEST")}
                        + serverArguments);
    // Being started only means the program was launched; the server is ready only once it has
    // written its number.
    if (!m_server->waitForStarted(5000))
        return fail(QStringLiteral("Xvfb did not start: ") + m_server->errorString());

    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    // Reads until a full line arrives, e.g. "99\n", which gives ":99" below; at the deadline,
    // partial or empty text fails toInt().
    while (!number.contains('\n') && timer.elapsed() < startDeadlineMs) {
        if (m_server->state() == QProcess::NotRunning)
            return fail(QStringLiteral("Xvfb exited before it named its display"));
        m_server->waitForReadyRead(100);
        number += m_server->readAllStandardOutput();
    }
    bool ok = false;
    const int value = number.trimmed().toInt(&ok);
    if (!ok) {
        // Kills the server that never named a display; stop() also restores DISPLAY if an earlier
        // start() had changed it.
        stop();
        return fail(QStringLiteral("Xvfb named no display in time"));
    }
    m_display = QStringLiteral(":") + QString::number(value);
    // The caller's DISPLAY is saved only once, so a restart after the server died still restores
    // the value from before the first start.
    if (!m_displayWasSet) {
        // An unset variable gives a null array, which stop() tells apart from a variable set to an
        // empty value.
        m_previousDisplay = qgetenv("DISPLAY");
        m_displayWasSet = true;
    }
    qputenv("DISPLAY", m_display.toLocal8Bit());
    return true;
}

// SIGTERM first, SIGKILL after 3 s; a process that ignores both leaves the call after about 6 s.
void XvfbDisplay::stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

void XvfbDisplay::stop()
{
    // Clients and openbox go before the server they use; stopWindowManager() waits for the
    // announcement to vanish only while the server is still running.
    for (auto &client : m_clients)
        stopProcess(*client);
    m_clients.clear();
    stopWindowManager();
    if (m_server) {
        stopProcess(*m_server);
        m_server.reset();
    }
    if (m_displayWasSet) {
        if (m_previousDisplay.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", m_previousDisplay);
        m_displayWasSet = false;
    }
}

QProcessEnvironment XvfbDisplay::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Drops variables that would lead a child to another display or to the user's session, and
    // forces xcb, which overrides the offscreen platform TestMain sets in this process.
    for (const char *name : {"WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_STARTUP_ID"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

bool XvfbDisplay::startWindowManager()
{
    if (!isRunning())
        return fail(QStringLiteral("no display"));
    // A manager started earlier is reused, so a second openbox is never started.
    if (hasWindowManager())
        return true;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty())
        return fail(QStringLiteral("openbox is not installed"));
    QProcessEnvironment env = environment();
    // Its own home: no configuration or autostart of the user's.
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    m_windowManager = std::make_unique<QProcess>();
    m_windowManager->setProcessEnvironment(env);
    m_windowManager->setStandardOutputFile(QProcess::nullDevice());
    m_windowManager->setStandardErrorFile(QProcess::nullDevice());
    // --sm-disable keeps openbox from looking for a session manager.
    m_windowManager->start(program, {QStringLiteral("--sm-disable")});
    if (!m_windowManager->waitForStarted(5000))
        return fail(QStringLiteral("openbox did not start: ") + m_windowManager->errorString());
    QElapsedTimer timer;
    timer.start();
    // Each look opens a new X connection; openbox exiting ends the wait early with its own reason.
    while (timer.elapsed() < startDeadlineMs) {
        if (m_windowManager->state() == QProcess::NotRunning)
            return fail(QStringLiteral("openbox exited"));
        if (windowManagerAnnounced(m_display))
            return true;
        QThread::msleep(20);
    }
    return fail(QStringLiteral("openbox did not take the screen in time"));
}

void XvfbDisplay::stopWindowManager()
{
    if (!m_windowManager)
        return;
    stopProcess(*m_windowManager);
    m_windowManager.reset();
    // The check window goes with the manager; wait until the root no longer names a live one, so
    // that the next test sees a display without a manager.
    QElapsedTimer timer;
    timer.start();
    // Ends when the server is gone, when no live window is named, or after 3 s; a manager still
    // announced after that is not reported.
    while (isRunning() && windowManagerAnnounced(m_display) && timer.elapsed() < 3000)
        QThread::msleep(10);
}

// Only an openbox started by this object counts; another manager on the display is not seen here.
bool XvfbDisplay::hasWindowManager() const { return m_windowManager && m_windowManager->state() == QProcess::Running; }

QProcess *XvfbDisplay::startClient(const QString &program, const QStringList &arguments)
{
    // The returned pointer is owned by m_clients and stays valid until stopClient() or stop(); on
    // a failed start the process is destroyed and null is returned.
    auto client = std::make_unique<QProcess>();
    client->setProcessEnvironment(environment());
    client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client->start(program, arguments);
    if (!client->waitForStarted(5000)) {
        m_failure = program + QStringLiteral(" did not start: ") + client->errorString();
        return nullptr;
    }
    m_clients.push_back(std::move(client));
    return m_clients.back().get();
}

void XvfbDisplay::stopClient(QProcess *client)
{
    // A pointer that is not in the list, null among them, is ignored.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->get() == client) {
            stopProcess(**it);
            m_clients.erase(it);
            return;
        }
    }
}

bool XvfbDisplay::run(const QString &program, const QStringList &arguments, QByteArray *output,
                      std::chrono::milliseconds deadline) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return false;
    // On timeout the tool is killed and its output is not read.
    if (!process.waitForFinished(int(deadline.count()))) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    // A crash or a non-zero exit gives false even though output has already been filled.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool XvfbDisplay::setKeyboardLayout(const QString &layout, const QString &variant) const
{
    // Names the display explicitly, in addition to DISPLAY in environment().
    QStringList arguments {QStringLiteral("-display"), m_display, QStringLiteral("-layout"), layout};
    if (!variant.isEmpty())
        arguments << QStringLiteral("-variant") << variant;
    return run(QStringLiteral("setxkbmap"), arguments);
}

} // namespace quill::test
