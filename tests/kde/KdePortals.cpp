/*
 * Starts and tears down the portal pair a KDE test runs against. A copy of the KDE portal
 * description goes into a temporary folder, and the KDE backend process is started with the
 * headless compositor's environment and waited on until it holds its bus name. The frontend is
 * then started over that folder. The backend's merged output builds up in m_backendLog through
 * backendLog(), and every failure leaves its reason in m_failure. restartBackend() acts only once
 * the backend has ended, and it keeps that ending in m_earlierCrashes so crashReport() still lists
 * it beside the compositor's and frontend's endings.
 */
#include "KdePortals.h"

#include "HeadlessKwin.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

namespace quill::test {

namespace {

// The bus name the backend must register before startBackend() counts it as up.
const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kde");
const QString portalFile = QStringLiteral("/usr/share/xdg-desktop-portal/portals/kde.portal");

// Debian installs it in the multiarch libexec folder.
QString backendProgram()
{
    // Globs /usr/lib for multiarch folders such as x86_64-linux-gnu, and the first one holding the
    // executable wins. The plain libexec path is only the fallback, and an empty result means
    // neither exists.
    const QStringList candidates
        = QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-*")}, QDir::Dirs);
    for (const QString &folder : candidates) {
        const QString path = QStringLiteral("/usr/lib/%1/libexec/xdg-desktop-portal-kde").arg(folder);
        if (QFile::exists(path))
            return path;
    }
    const QString plain = QStringLiteral("/usr/libexec/xdg-desktop-portal-kde");
    return QFile::exists(plain) ? plain : QString();
}

// Describes how a finished process ended, for the reports: "crashed" for a crash exit, otherwise
// its code, e.g. "exit code 1".
QString ending(const QProcess &process)
{
    return process.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                       : QStringLiteral("exit code %1").arg(process.exitCode());
}

} // namespace

KdePortals::~KdePortals()
{
    // Stopped in the reverse of start()'s order: the frontend first, then the backend.
    m_frontend.stop();
    stopBackend();
}

bool KdePortals::startBackend()
{
    const QString program = backendProgram();
    if (program.isEmpty()) {
        m_failure = QStringLiteral("xdg-desktop-portal-kde is not installed");
        return false;
    }
    // The compositor's environment makes the backend run against the test's kwin, with the Qt
    // platform forced to wayland on top of it.
    QProcessEnvironment env = kwin().environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    m_backend = std::make_unique<QProcess>();
    m_backend->setProcessEnvironment(env);
    // Merged channels put stdout and stderr into one stream, which backendLog() reads.
    m_backend->setProcessChannelMode(QProcess::MergedChannels);
    // A restart begins a fresh log; restartBackend() has already copied the last 2000 characters
    // of the old one into m_earlierCrashes.
    m_backendLog.clear();
    m_backend->start(program, {});
    if (!m_backend->waitForStarted(10000)) {
        m_failure = QStringLiteral("xdg-desktop-portal-kde did not start: ") + m_backend->errorString();
        return false;
    }
    // The condition also ends the wait when the process exits, so a backend that dies at start
    // fails at once instead of after the full 30 s. The check after the wait tells the two cases
    // apart.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool named = QTest::qWaitFor(
        [&] { return m_backend->state() != QProcess::Running || bus.interface()->isServiceRegistered(backendName); },
        30000);
    // Fails on a timeout and on an exit, even an exit that came after the name was seen.
    if (!named || m_backend->state() != QProcess::Running) {
        m_failure = QStringLiteral("xdg-desktop-portal-kde never took its name: ") + backendLog();
        return false;
    }
    return true;
}

void KdePortals::stopBackend()
{
    // Does nothing when the backend was never started or has already ended. terminate() asks for a
    // clean exit; after 5 s the process is killed and given 3 s more.
    if (m_backend && m_backend->state() != QProcess::NotRunning) {
        m_backend->terminate();
        if (!m_backend->waitForFinished(5000)) {
            m_backend->kill();
            m_backend->waitForFinished(3000);
        }
    }
}

bool KdePortals::start()
{
    // The frontend reads portal descriptions from m_portals alone, so only the KDE backend is
    // offered. A failed copy, including a copy onto an existing kde.portal, is reported as not
    // installed.
    if (!m_portals.isValid() || !QFile::copy(portalFile, m_portals.filePath(QStringLiteral("kde.portal")))) {
        m_failure = QStringLiteral("no portal file for KDE: is xdg-desktop-portal-kde installed?");
        return false;
    }
    // The backend first: the frontend asks it what it offers as it starts.
    if (!startBackend())
        return false;
    // Gets the same compositor environment and the folder holding only kde.portal.
    if (!m_frontend.start(kwin().environment(), m_portals.path(), QStringLiteral("KDE"))) {
        m_failure = m_frontend.failureReason();
        return false;
    }
    return true;
}

bool KdePortals::restartBackend()
{
    // Only an ended backend is restarted; a running or never-started one gives false.
    if (!backendEnded())
        return false;
    // Its crash stays in the report.
    m_earlierCrashes << QStringLiteral("xdg-desktop-portal-kde ended (%1), restarted: %2")
                            .arg(ending(*m_backend), backendLog().right(2000));
    return startBackend();
}

QString KdePortals::backendLog()
{
    // readAll() drains the process buffer, so each read is appended to m_backendLog to keep the
    // earlier output for later calls.
    if (m_backend)
        m_backendLog += m_backend->readAll();
    return QString::fromLocal8Bit(m_backendLog);
}

QString KdePortals::crashReport()
{
    // Entries come in this order: earlier backend endings, the compositor's report, the current
    // backend if it has ended, and the frontend if it is not running. Each log is cut to its last
    // 2000 characters, and the result is empty when no entry applies.
    QStringList report = m_earlierCrashes;
    const QString compositor = kwin().crashReport();
    if (!compositor.isEmpty())
        report << compositor;
    if (m_backend && m_backend->state() == QProcess::NotRunning)
        report << QStringLiteral("xdg-desktop-portal-kde ended (%1): %2")
                      .arg(ending(*m_backend), backendLog().right(2000));
    if (!m_frontend.isRunning())
        report << QStringLiteral("xdg-desktop-portal ended (%1): %2")
                      .arg(m_frontend.howItEnded(), m_frontend.output().right(2000));
    return report.join(QLatin1Char('\n'));
}

} // namespace quill::test
