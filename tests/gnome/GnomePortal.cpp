/*
 * Runs the desktop portal stack for a test as three child processes: a consent-dialog answerer,
 * the GNOME portal backend, and the xdg-desktop-portal frontend, which reads a private portal
 * folder. start() brings them up in that order. Each failing step records its reason through
 * fail() and returns false. The backend's and frontend's output collect in one log buffer, filled
 * by readyRead handlers and drained again by log(). The answerer's output lines drive the dialog
 * counters and timers. giveTheSeatAKeyboard separately gives the compositor's seat a keyboard
 * through a Mutter remote-desktop session.
 */
#include "GnomePortal.h"

#include "HeadlessMutter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QFile>
#include <QTest>

namespace quill::test {

namespace {
const QString frontendProgram = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const QString backendProgram = QStringLiteral("/usr/libexec/xdg-desktop-portal-gnome");
const QString backendPortalFile = QStringLiteral("/usr/share/xdg-desktop-portal/portals/gnome.portal");
const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.gnome");
const QString kdePortalFile = QStringLiteral("/usr/share/xdg-desktop-portal/portals/kde.portal");
const QString frontendName = QStringLiteral("org.freedesktop.portal.Desktop");

// Asks the session bus whether any connection owns the name; this is how both portal processes are
// known to be up.
bool nameOnBus(const QString &name) { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name); }
} // namespace

GnomePortal::~GnomePortal()
{
    // The answerer quits when its standard input ends, so it is told first; the frontend then goes
    // before the backend it uses.
    m_answerer.closeWriteChannel();
    stopProcess(m_answerer);
    stopProcess(m_frontend);
    stopProcess(m_backend);
}

void GnomePortal::stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Handlers are dropped before the signal is sent: a process ended by terminate() or kill()
    // exits as a crash, and the backend's finished handler would otherwise set m_crashed for a
    // stop the test made itself.
    process.disconnect();
    process.terminate();
    // Five seconds to end after SIGTERM, then SIGKILL and up to three more seconds.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Returns false so that callers can write `return fail(...)`.
bool GnomePortal::fail(const QString &reason)
{
    m_failure = reason;
    return false;
}

QString GnomePortal::log()
{
    // Output still unread, which no readyRead has delivered yet, is appended before decoding, so
    // the text includes the latest lines.
    m_log += m_backend.readAll();
    m_log += m_frontend.readAll();
    return QString::fromLocal8Bit(m_log);
}

bool GnomePortal::startBackend()
{
    // crashed() reports only on the current run, so a restart clears it.
    m_crashed = false;
    QProcessEnvironment env = compositor().environment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor().waylandDisplay());
    env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    // Its settings stay in memory: never the user's.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    // These variables can switch GTK's accessibility off, and the answerer finds the consent
    // dialog only on the accessibility bus.
    env.remove(QStringLiteral("NO_AT_BRIDGE"));
    env.remove(QStringLiteral("GTK_A11Y"));
    m_backend.setProcessEnvironment(env);
    m_backend.setProcessChannelMode(QProcess::MergedChannels);
    // Handlers from an earlier start are removed so that restart() does not stack duplicate
    // lambdas, which would append each output twice.
    QObject::disconnect(&m_backend, nullptr, nullptr, nullptr);
    QObject::connect(&m_backend, &QProcess::finished, [this](int, QProcess::ExitStatus status) {
        m_log += m_backend.readAll();
        // Only an end by a signal counts; a normal exit with any exit code leaves m_crashed false.
        if (status == QProcess::CrashExit)
            m_crashed = true;
    });
    QObject::connect(&m_backend, &QProcess::readyRead, [this] { m_log += m_backend.readAll(); });
    m_backend.start(backendProgram, {QStringLiteral("--replace")});
    if (!m_backend.waitForStarted(10000)) {
        m_crashed = true;
        return fail(QStringLiteral("xdg-desktop-portal-gnome did not start"));
    }
    // Waits up to 30 s but stops early if the backend exits; the second nameOnBus check tells that
    // early exit apart from success.
    if (!QTest::qWaitFor([&] { return nameOnBus(backendName) || m_backend.state() == QProcess::NotRunning; }, 30000)
        || !nameOnBus(backendName))
        return fail(QStringLiteral("xdg-desktop-portal-gnome never took its name: ") + log());
    return true;
}

bool GnomePortal::restart()
{
    // A backend that has already crashed is NotRunning, so this returns at once.
    stopProcess(m_backend);
    return startBackend();
}

bool GnomePortal::start(Answer answer, Backends backends)
{
    if (compositor().x11Display().isEmpty())
        return fail(QStringLiteral("no headless compositor: ") + compositor().failureReason());
    // All three programs are checked before any is started, so a missing package reads as "not
    // installed" rather than as a start failure.
    for (const QString &program : {frontendProgram, backendProgram, QStringLiteral(QUILL_CONSENT_ANSWERER)}) {
        if (!QFile::exists(program))
            return fail(program + QStringLiteral(" is not installed"));
    }
    // The user, answering the dialog through the accessibility bus.
    m_answerer.setProcessEnvironment(compositor().environment());
    // The answerer's standard error, where its debug lines go, passes straight to the test's own;
    // only its standard output is read here.
    m_answerer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Connected before start() so that no early line is missed.
    QObject::connect(&m_answerer, &QProcess::readyReadStandardOutput, [this] { readAnswerer(); });
    m_answerer.start(QStringLiteral(QUILL_CONSENT_ANSWERER),
                     {answer == Answer::share ? QStringLiteral("share") : QStringLiteral("cancel")});
    if (!m_answerer.waitForStarted(10000))
        return fail(QStringLiteral("the dialog's answerer did not start"));

    // The frontend reads its backends as it starts: the backend is there first.
    if (!startBackend())
        return false;

    // Only the backends asked for, whatever else is installed.
    if (!m_portals.isValid() || !QFile::copy(backendPortalFile, m_portals.filePath(QStringLiteral("gnome.portal"))))
        return fail(QStringLiteral("no portal folder of the test's own"));
    if (backends == Backends::kdeBeside) {
        if (!QFile::exists(kdePortalFile))
            return fail(QStringLiteral("xdg-desktop-portal-kde is not installed"));
        if (!QFile::copy(kdePortalFile, m_portals.filePath(QStringLiteral("kde.portal"))))
            return fail(QStringLiteral("no portal folder of the test's own"));
    }
    QProcessEnvironment env = compositor().environment();
    // The frontend reads portal files only from this folder, so it knows gnome.portal and, with
    // kdeBeside, kde.portal.
    env.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), m_portals.path());
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor().waylandDisplay());
    m_frontend.setProcessEnvironment(env);
    m_frontend.setProcessChannelMode(QProcess::MergedChannels);
    // The frontend has no finished handler: its exit never sets crashed().
    QObject::connect(&m_frontend, &QProcess::readyRead, [this] { m_log += m_frontend.readAll(); });
    m_frontend.start(frontendProgram, {QStringLiteral("--replace")});
    if (!m_frontend.waitForStarted(10000))
        return fail(QStringLiteral("xdg-desktop-portal did not start"));
    // Unlike the backend's wait, this one does not stop when the process exits, so a frontend that
    // dies costs the full 30 s.
    if (!QTest::qWaitFor([&] { return nameOnBus(frontendName); }, 30000))
        return fail(QStringLiteral("xdg-desktop-portal never took its name: ") + log());
    return true;
}

void GnomePortal::readAnswerer()
{
    // Only whole lines are taken; a partial line stays buffered until the next
    // readyReadStandardOutput.
    while (m_answerer.canReadLine()) {
        const QByteArray line = m_answerer.readLine().trimmed();
        if (qEnvironmentVariableIsSet("QUILL_ANSWERER_DEBUG"))
            fprintf(stderr, "answerer: %s\n", line.constData());
        if (line == "dialog") {
            ++m_dialogs;
            m_sinceDialog.start();
        } else if (line.startsWith("answered")) {
            ++m_answered;
            m_answerMs = m_sinceDialog.isValid() ? m_sinceDialog.elapsed() : -1;
            m_sinceAnswer.start();
        }
    }
}

bool giveTheSeatAKeyboard(QString &why)
{
    const QString service = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
    const QString sessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // CreateSession replies with the new session's object path, which the later calls address.
    const QDBusReply<QDBusObjectPath> session = bus.call(QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), service, QStringLiteral("CreateSession")));
    if (!session.isValid()) {
        why = session.error().message();
        return false;
    }
    // The session accepts no input until it has been started.
    const QDBusMessage started = bus.call(
        QDBusMessage::createMethodCall(service, session.value().path(), sessionInterface, QStringLiteral("Start")));
    if (started.type() == QDBusMessage::ErrorMessage) {
        why = started.errorMessage();
        return false;
    }
    // The keyboard appears with its first key; the session stays for the executable's life.
    for (const bool pressed : {true, false}) {
        QDBusMessage key = QDBusMessage::createMethodCall(service, session.value().path(), sessionInterface,
                                                          QStringLiteral("NotifyKeyboardKeysym"));
        // The same keysym is sent pressed, then released, so no key stays held down.
        key << uint(0xffe1) << pressed;
        const QDBusMessage reply = bus.call(key);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            why = reply.errorMessage();
            return false;
        }
    }
    return true;
}

} // namespace quill::test
