/*
 * Runs xdg-desktop-portal as a child process on a bus the caller names, with a portal folder and
 * desktop name of its choosing, and reports why it failed or how it ended. The address-based start
 * writes a one-entry portal file into the temporary folder, drops the display variables and hands
 * over to the environment-based start. That one launches the frontend and polls the bus until the
 * frontend owns org.freedesktop.portal.Desktop. stop, also run by the destructor, terminates and
 * then kills the process.
 */
#include "support/PortalFrontend.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace quill::test {

namespace {
const QString program = QStringLiteral("/usr/libexec/xdg-desktop-portal");
}

PortalFrontend::~PortalFrontend() { stop(); }

void PortalFrontend::stop()
{
    // Terminate first and allow 3 seconds to exit; only then kill, waiting again so the process is
    // reaped before the QProcess goes away.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

QString PortalFrontend::output() const
{
    // Reading standard error consumes it, so a second call returns only what was written since;
    // the failure text in start already reads it once.
    return m_process ? QString::fromUtf8(m_process->readAllStandardError()) : QString();
}

QString PortalFrontend::howItEnded() const
{
    // Not having started yet also reports "running".
    if (!m_process || m_process->state() != QProcess::NotRunning)
        return QStringLiteral("running");
    return m_process->exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                          : QStringLiteral("exit code %1").arg(m_process->exitCode());
}

bool PortalFrontend::start(const QString &address, const QString &backend, const QStringList &interfaces)
{
    if (!m_portals.isValid()) {
        m_failure = QStringLiteral("no temporary folder for the portal files");
        return false;
    }
    QFile portal(m_portals.filePath(QStringLiteral("quilltest.portal")));
    if (!portal.open(QIODevice::WriteOnly)) {
        m_failure = QStringLiteral("could not write the portal file");
        return false;
    }
    // For interfaces {"A", "B"} the file gets "Interfaces=A;B;"; UseIn matches the desktop name
    // passed on below, so the frontend picks this file.
    portal.write(QStringLiteral("[portal]\nDBusName=%1\nInterfaces=%2;\nUseIn=quilltest\n")
                     .arg(backend, interfaces.join(QLatin1Char(';')))
                     .toUtf8());
    portal.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // Never the test's own display.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The portal file lives directly in the temporary folder, which becomes the frontend's portal
    // folder.
    return start(environment, m_portals.path(), QStringLiteral("quilltest"));
}

bool PortalFrontend::start(QProcessEnvironment environment, const QString &portalFolder, const QString &desktop)
{
    if (!QFile::exists(program)) {
        m_failure = QStringLiteral("xdg-desktop-portal is not installed");
        return false;
    }
    // The bus watched for the name is the one the frontend's environment names.
    const QString address = environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), portalFolder);
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // --replace lets it take the portal name even when another frontend already holds it on that
    // bus.
    m_process->start(program, {QStringLiteral("--replace")});
    if (!m_process->waitForStarted(5000)) {
        m_failure = QStringLiteral("xdg-desktop-portal did not start");
        return false;
    }
    const QString watchName = QStringLiteral("quill-portal-frontend-watch");
    bool owned = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, watchName);
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        // Stops early when the frontend exits; events are processed between checks so a backend in
        // this process can answer the frontend while it starts.
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            if (bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"))) {
                owned = true;
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
    }
    QDBusConnection::disconnectFromBus(watchName);
    if (!owned)
        m_failure = QStringLiteral("xdg-desktop-portal never took its name: ") + output();
    return owned;
}

} // namespace quill::test
