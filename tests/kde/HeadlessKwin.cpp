/*
 * Runs kwin_wayland headless on a virtual 1280x720 output with XWayland, inside its own temporary
 * runtime folder and private session bus, and then points this process's environment at it.
 * start() copies the binary, writes two shell scripts into the program folder (one logs xdg-open
 * calls, one reports XWayland's DISPLAY), starts the bus and launches kwin. It then polls for the
 * Wayland socket, the reported display and kglobalaccel on the bus, all under one 60 s deadline.
 * Every failure goes through fail(), which records the reason and stops kwin. log() accumulates
 * kwin's merged output, and crashReport() reads it once kwin has ended.
 */
#include "HeadlessKwin.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace quill::test {

namespace {

// start() fails before doing anything else when this file is missing.
const QString kwinProgram = QStringLiteral("/usr/bin/kwin_wayland");

// Returns false on an open failure, a short write or a permission failure; a partial file may then
// be left behind.
bool writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    // Owner-only and executable, because kwin and the desktop's programs run these files through
    // PATH.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// QTemporaryDir replaces the XXXXXX with random characters and removes the folder when the object
// is destroyed.
HeadlessKwin::HeadlessKwin()
    : m_runtime(QDir::tempPath() + QStringLiteral("/quill-kde-XXXXXX"))
{
}

// Ensures kwin never outlives the object.
HeadlessKwin::~HeadlessKwin() { stop(); }

// Returns false so callers can write return fail(...); stop() only acts on a running kwin, so
// calling this before the launch is harmless.
bool HeadlessKwin::fail(const QString &reason)
{
    m_failure = reason;
    stop();
    return false;
}

// m_x11Display and m_waylandDisplay are set only by start(), so before it succeeds DISPLAY and
// WAYLAND_DISPLAY come out empty.
QProcessEnvironment HeadlessKwin::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.insert(QStringLiteral("DISPLAY"), m_x11Display);
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("PATH"), programFolder() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.remove(QStringLiteral("XAUTHORITY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

// Returns an empty list until the script's first call creates the file; a call with several
// arguments logs them space-joined on one line.
QStringList HeadlessKwin::openedUrls() const
{
    QFile file(m_runtime.filePath(QStringLiteral("xdg-open.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Each readAll() empties QProcess's buffer, so the output is accumulated in m_log and every call
// returns everything read so far.
QString HeadlessKwin::log()
{
    if (m_kwin)
        m_log += m_kwin->readAll();
    return QString::fromLocal8Bit(m_log);
}

QString HeadlessKwin::crashReport()
{
    if (!m_kwin || isRunning())
        return {};
    const QString how = m_kwin->exitStatus() == QProcess::CrashExit
        ? QStringLiteral("crashed")
        : QStringLiteral("exit code %1").arg(m_kwin->exitCode());
    // Keeps only the last 2000 characters of the log.
    return QStringLiteral("kwin_wayland ended (%1): %2").arg(how, log().right(2000));
}

bool HeadlessKwin::start()
{
    if (!QFile::exists(kwinProgram))
        return fail(QStringLiteral("kwin_wayland is not installed"));
    if (!m_runtime.isValid())
        return fail(QStringLiteral("no runtime folder"));
    // The return value is ignored; the folder only gets owner-only permissions.
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Debian's binary carries a file capability that a container without it can't execute; a
    // plain copy (QFile::copy keeps no capability) runs.
    const QString bin = programFolder();
    const QString kwinCopy = bin + QStringLiteral("/kwin_wayland");
    // QFile::copy does not overwrite, and the temporary folder is new for each object, so the copy
    // starts from an empty bin folder.
    if (!QDir().mkpath(bin) || !QFile::copy(kwinProgram, kwinCopy))
        return fail(QStringLiteral("could not copy kwin_wayland"));
    // The desktop's portal opens its settings with xdg-open: recorded, never run.
    const QString opened = m_runtime.filePath(QStringLiteral("xdg-open.log"));
    if (!writeScript(bin + QStringLiteral("/xdg-open"),
                     "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(opened) + "'\n"))
        return fail(QStringLiteral("could not write the xdg-open stand-in"));
    // kwin starts this once XWayland is up, with its display in the environment.
    const QString displayFile = m_runtime.filePath(QStringLiteral("x11-display"));
    // The script writes to a .part file and renames it, so the polling loop below never reads a
    // half-written display name.
    const QString reporter = bin + QStringLiteral("/report-display");
    if (!writeScript(reporter,
                     "#!/bin/sh\nprintf '%s\\n' \"$DISPLAY\" > '" + QFile::encodeName(displayFile) + ".part' && mv '"
                         + QFile::encodeName(displayFile) + ".part' '" + QFile::encodeName(displayFile) + "'\n"))
        return fail(QStringLiteral("could not write the display reporter"));
    if (!m_bus.start())
        return fail(m_bus.failureReason());

    // The process id keeps the socket name apart from other test executables; kwin creates the
    // socket in XDG_RUNTIME_DIR, which is where the loop looks for it.
    m_waylandDisplay = QStringLiteral("quill-kde-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // Removes any inherited display, so kwin cannot reach a session other than its own.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_kwin = std::make_unique<QProcess>();
    m_kwin->setProcessEnvironment(env);
    // Merged so that log() holds stderr as well.
    m_kwin->setProcessChannelMode(QProcess::MergedChannels);
    // reporter is the program kwin runs once XWayland is up.
    m_kwin->start(kwinCopy,
                  {QStringLiteral("--virtual"), QStringLiteral("--xwayland"), QStringLiteral("--socket"),
                   m_waylandDisplay, QStringLiteral("--width"), QStringLiteral("1280"), QStringLiteral("--height"),
                   QStringLiteral("720"), QStringLiteral("--no-lockscreen"), reporter});
    if (!m_kwin->waitForStarted(10000))
        return fail(QStringLiteral("kwin_wayland did not start: ") + m_kwin->errorString());

    // Ready once its socket is there, XWayland named its display, and kglobalaccel is served.
    const QDeadlineTimer deadline(60000);
    const QString socket = m_runtime.filePath(m_waylandDisplay);
    while (!deadline.hasExpired()) {
        if (m_kwin->state() != QProcess::Running)
            return fail(QStringLiteral("kwin_wayland ended: ") + log());
        // The call also paces the loop, waiting up to 100 ms, and log() drains the output each
        // turn.
        m_kwin->waitForReadyRead(100);
        log();
        QFile display(displayFile);
        if (QFile::exists(socket) && display.open(QIODevice::ReadOnly)) {
            m_x11Display = QString::fromUtf8(display.readAll().trimmed());
            // The reporter writes an empty line when DISPLAY is empty, so polling continues in
            // that case.
            if (!m_x11Display.isEmpty())
                break;
        }
    }
    if (m_x11Display.isEmpty())
        return fail(QStringLiteral("kwin_wayland named no XWayland display: ") + log());
    QDBusConnection bus = m_bus.connect(QStringLiteral("quill-kwin-check"));
    // The name registers on the private bus only once kwin is serving kglobalaccel; the loop
    // checks it every 20 ms.
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.kde.kglobalaccel"))) {
        if (deadline.hasExpired() || m_kwin->state() != QProcess::Running)
            return fail(QStringLiteral("kwin_wayland serves no global shortcuts: ") + log());
        QThread::msleep(20);
    }

    // Sets the environment of the whole process, so only Qt objects created after this point see
    // kwin's bus and display.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    qputenv("DISPLAY", m_x11Display.toUtf8());
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    qunsetenv("XAUTHORITY");
    // The product runs on XWayland even on a Wayland session; the variable is how it knows it is one.
    qputenv("WAYLAND_DISPLAY", m_waylandDisplay.toUtf8());
    return true;
}

// Sends terminate() first with a 5 s grace period, then kill() with a 3 s wait; m_kwin is kept so
// log() and crashReport() still work afterwards.
void HeadlessKwin::stop()
{
    if (m_kwin && m_kwin->state() != QProcess::NotRunning) {
        m_kwin->terminate();
        if (!m_kwin->waitForFinished(5000)) {
            m_kwin->kill();
            m_kwin->waitForFinished(3000);
        }
    }
}

} // namespace quill::test
