/*
 * Sets up a private D-Bus session with an accessibility bus for one test, then takes it down
 * again. start runs dbus-daemon and reads its address, then points the test process's own
 * DBUS_SESSION_BUS_ADDRESS at it. It next starts at-spi-bus-launcher in the X display's
 * environment, waits until org.a11y.Bus answers and sets its IsEnabled property through gdbus.
 * Each failed step returns through fail, which stores the reason. The destructor stops both
 * processes, deletes the AT_SPI_BUS property on the display's root window and puts back the saved
 * session address.
 */
#include "AccessibilityBus.h"

#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QStandardPaths>

#include <X11/Xlib.h>

namespace quill::test {

AccessibilityBus::~AccessibilityBus()
{
    // The launcher is stopped before the bus it runs on. Either pointer may be empty if start
    // stopped early.
    for (auto *process : {m_launcher.get(), m_bus.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            // Each process gets 3 s to exit after terminate before it is killed.
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
    // The launcher's note on the root window goes with it.
    if (Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData())) {
        // Uses a connection of its own to the test display; if that connection cannot be opened,
        // the property stays.
        XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False));
        XCloseDisplay(display);
    }
    // Holds a value only once start has reached the point of saving the old address.
    if (m_previousAddress)
        qputenv("DBUS_SESSION_BUS_ADDRESS", *m_previousAddress);
}

// Returns false so that a failing step can simply `return fail(...)`.
bool AccessibilityBus::fail(const QString &reason)
{
    m_failure = reason;
    return false;
}

bool AccessibilityBus::call(const QStringList &arguments)
{
    QProcess gdbus;
    // The child inherits the process environment, so it talks to the session whose address start
    // put there.
    gdbus.start(QStringLiteral("gdbus"), QStringList {QStringLiteral("call"), QStringLiteral("--session")} + arguments);
    // Succeeds only if gdbus finishes within 5 s with a normal exit and code 0.
    return gdbus.waitForFinished(5000) && gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0;
}

bool AccessibilityBus::start(bool enabled)
{
    const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
    // All three programs are checked before anything is started, so a missing one leaves no
    // processes behind.
    if (!QFile::exists(launcher) || QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
        return fail(QStringLiteral("at-spi2-core, dbus-daemon or gdbus is not installed"));
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));

    m_bus = std::make_unique<QProcess>();
    // --nofork keeps the daemon as this QProcess's child, so it can be stopped. --print-address=1
    // writes the address to its stdout.
    m_bus->start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(5000))
        return fail(QStringLiteral("dbus-daemon did not start"));
    QByteArray address;
    QElapsedTimer timer;
    timer.start();
    // The address may arrive in pieces, so stdout is collected in 100 ms waits until a full line
    // arrives or 10 s pass.
    while (!address.contains('\n') && timer.elapsed() < 10000) {
        m_bus->waitForReadyRead(100);
        address += m_bus->readAllStandardOutput();
    }
    address = address.trimmed();
    if (address.isEmpty())
        return fail(QStringLiteral("dbus-daemon printed no address"));
    // The previous value is saved before it is overwritten, so the destructor can put it back.
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        m_previousAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        m_previousAddress = QByteArray();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    QProcessEnvironment environment = x11Display().environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // The launcher gets a runtime directory of its own that only the owner can use.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_launcher = std::make_unique<QProcess>();
    m_launcher->setProcessEnvironment(environment);
    m_launcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_launcher->start(launcher, {QStringLiteral("--launch-immediately")});
    if (!m_launcher->waitForStarted(5000))
        return fail(QStringLiteral("at-spi-bus-launcher did not start"));

    const QStringList getAddress {QStringLiteral("--dest"),        QStringLiteral("org.a11y.Bus"),
                                  QStringLiteral("--object-path"), QStringLiteral("/org/a11y/bus"),
                                  QStringLiteral("--method"),      QStringLiteral("org.a11y.Bus.GetAddress")};
    // The launcher needs time to claim its name, so GetAddress is retried for up to 20 s.
    if (!waitUntil([&] { return call(getAddress); }, std::chrono::seconds(20)))
        return fail(QStringLiteral("org.a11y.Bus did not appear"));
    const QStringList setEnabled {QStringLiteral("--dest"),
                                  QStringLiteral("org.a11y.Bus"),
                                  QStringLiteral("--object-path"),
                                  QStringLiteral("/org/a11y/bus"),
                                  QStringLiteral("--method"),
                                  QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                                  QStringLiteral("org.a11y.Status"),
                                  QStringLiteral("IsEnabled"),
                                  enabled ? QStringLiteral("<true>") : QStringLiteral("<false>")};
    if (!call(setEnabled))
        return fail(QStringLiteral("IsEnabled could not be set"));
    return true;
}

} // namespace quill::test
