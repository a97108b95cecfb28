/*
 * Runs mutter as a headless Wayland compositor with one virtual monitor, on a private session bus
 * and a runtime folder of its own. start() launches mutter and waits, under a single 60 s
 * deadline, for three signs: a log line naming its XWayland display together with the Wayland
 * socket file, the XWayland authority file in the runtime folder, and the RemoteDesktop service on
 * the bus. Only after all three are seen does it export the bus, runtime folder, DISPLAY and
 * XAUTHORITY to this process. Any failure records a reason and stops mutter through fail(); log()
 * gathers the merged output for reports.
 */
#include "HeadlessMutter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace quill::test {

// The runtime folder exists from construction and is made owner-only in start().
HeadlessMutter::HeadlessMutter()
    : m_runtime(QDir::tempPath() + QStringLiteral("/quill-wayland-XXXXXX"))
{
}

HeadlessMutter::~HeadlessMutter() { stop(); }

bool HeadlessMutter::fail(const QString &reason)
{
    // Every failure also stops mutter, so a failed start() leaves no compositor running; stop()
    // does not touch the private bus.
    m_failure = reason;
    stop();
    return false;
}

// DISPLAY and XAUTHORITY are empty until start() has succeeded.
QProcessEnvironment HeadlessMutter::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.insert(QStringLiteral("DISPLAY"), m_x11Display);
    env.insert(QStringLiteral("XAUTHORITY"), m_xauthority);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

QString HeadlessMutter::log()
{
    // readAll() consumes output, so everything read is kept in m_log; this way the polling in
    // start() and a later report both see the whole log.
    if (m_mutter)
        m_log += m_mutter->readAll();
    return QString::fromLocal8Bit(m_log);
}

bool HeadlessMutter::start()
{
    const QString mutter = QStandardPaths::findExecutable(QStringLiteral("mutter"));
    if (mutter.isEmpty())
        return fail(QStringLiteral("mutter is not installed"));
    if (!m_runtime.isValid())
        return fail(QStringLiteral("no runtime folder"));
    // Restricts the runtime folder to its owner.
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!m_bus.start())
        return fail(m_bus.failureReason());

    // The socket name carries this process's id, so concurrent test executables do not clash.
    m_waylandDisplay = QStringLiteral("quill-wayland-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_mutter = std::make_unique<QProcess>();
    m_mutter->setProcessEnvironment(env);
    // Merged channels let the display line be found on either stream.
    m_mutter->setProcessChannelMode(QProcess::MergedChannels);
    m_mutter->start(mutter,
                    {QStringLiteral("--headless"), QStringLiteral("--virtual-monitor"), QStringLiteral("1280x720"),
                     QStringLiteral("--wayland-display=") + m_waylandDisplay});
    if (!m_mutter->waitForStarted(10000))
        return fail(QStringLiteral("mutter did not start"));

    // Ready once it names its XWayland display, has its socket and serves remote desktops.
    static const QRegularExpression displayLine(QStringLiteral("Using public X11 display (:[0-9]+)"));
    const QDeadlineTimer deadline(60000);
    const QString socket = m_runtime.path() + QLatin1Char('/') + m_waylandDisplay;
    // The whole log is matched each time, so a line split across two reads is still found.
    while (!deadline.hasExpired()) {
        if (m_mutter->state() != QProcess::Running)
            return fail(QStringLiteral("mutter ended: ") + log());
        m_mutter->waitForReadyRead(100);
        const QRegularExpressionMatch match = displayLine.match(log());
        if (match.hasMatch() && QFile::exists(socket)) {
            m_x11Display = match.captured(1);
            break;
        }
    }
    if (m_x11Display.isEmpty())
        return fail(QStringLiteral("mutter named no XWayland display: ") + log());
    // The authority file is hidden in the runtime folder; the first name that matches is taken.
    const QStringList auth
        = QDir(m_runtime.path()).entryList({QStringLiteral(".mutter-Xwaylandauth.*")}, QDir::Files | QDir::Hidden);
    if (auth.isEmpty())
        return fail(QStringLiteral("mutter wrote no XWayland authority"));
    m_xauthority = m_runtime.path() + QLatin1Char('/') + auth.first();

    QDBusConnection bus = m_bus.connect(QStringLiteral("quill-mutter-check"));
    // Polls every 20 ms against the same deadline as the wait above.
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.gnome.Mutter.RemoteDesktop"))) {
        if (deadline.hasExpired())
            return fail(QStringLiteral("mutter offers no remote desktop"));
        QThread::msleep(20);
    }

    // This process's environment changes only after every check has passed, so a failed start
    // leaves it as it was.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    qputenv("DISPLAY", m_x11Display.toUtf8());
    qputenv("XAUTHORITY", m_xauthority.toUtf8());
    qunsetenv("WAYLAND_DISPLAY");
    return true;
}

// Mutter gets 5 s after SIGTERM, then SIGKILL; the environment set by start() stays as it is.
void HeadlessMutter::stop()
{
    if (m_mutter && m_mutter->state() != QProcess::NotRunning) {
        m_mutter->terminate();
        if (!m_mutter->waitForFinished(5000)) {
            m_mutter->kill();
            m_mutter->waitForFinished(3000);
        }
    }
}

} // namespace quill::test
