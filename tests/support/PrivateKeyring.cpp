/*
 * Starts a private dbus-daemon and a gnome-keyring-daemon limited to its secrets component, points
 * this process's DBUS_SESSION_BUS_ADDRESS at the new bus, and waits until org.freedesktop.secrets
 * has an owner there. start must succeed before lock and unlock, which reach the keyring through
 * the address it recorded. pause and resume stop and continue the keyring process with signals.
 * The destructor resumes the keyring, stops the keyring and then the bus, and puts back the
 * address that was set at construction, or unsets it when there was none.
 */
#include "support/PrivateKeyring.h"

#include "support/SessionBusExitGuard.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace quill::test {

namespace {
const QByteArray password = QByteArrayLiteral("quill-test");
} // namespace

// Kept as optional so a variable that is set but empty can be told apart from one that is unset.
PrivateKeyring::PrivateKeyring()
    : m_previousAddress(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")
                            ? std::optional(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
                            : std::nullopt)
{
}

PrivateKeyring::~PrivateKeyring()
{
    // Only when a bus was started, and before that bus is terminated below.
    if (m_bus)
        keepProcessWhenSessionBusCloses();
    // A stopped process does not act on SIGTERM until it is continued, so without this a paused
    // keyring would use up the 3-second wait and be killed.
    resume();
    // The keyring goes first, while its bus is still there.
    for (auto *process : {m_keyring.get(), m_bus.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
    // An empty address is not the same as none: D-Bus would take it for a broken one.
    if (m_previousAddress)
        qputenv("DBUS_SESSION_BUS_ADDRESS", *m_previousAddress);
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void PrivateKeyring::pause()
{
    // processId is 0 when no process runs, so a signal is sent only to a live keyring.
    if (m_keyring && m_keyring->processId() > 0)
        ::kill(static_cast<pid_t>(m_keyring->processId()), SIGSTOP);
}

void PrivateKeyring::resume()
{
    if (m_keyring && m_keyring->processId() > 0)
        ::kill(static_cast<pid_t>(m_keyring->processId()), SIGCONT);
}

bool PrivateKeyring::fail(const QString &reason)
{
    m_failure = reason;
    return false;
}

bool PrivateKeyring::start()
{
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString busTool = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString keyringTool = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    const QString sendTool = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (busTool.isEmpty() || keyringTool.isEmpty() || sendTool.isEmpty())
        return fail(QStringLiteral("dbus-daemon, dbus-send or gnome-keyring-daemon is not installed"));

    m_bus = std::make_unique<QProcess>();
    m_bus->setProgram(busTool);
    // --print-address=1 writes the bus address to standard output, read below; --nofork keeps the
    // daemon as the child that QProcess can terminate.
    m_bus->setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    m_bus->setProcessChannelMode(QProcess::SeparateChannels);
    m_bus->start();
    if (!m_bus->waitForStarted(5000))
        return fail(QStringLiteral("dbus-daemon did not start"));
    QByteArray address;
    QElapsedTimer timer;
    timer.start();
    // Reads in 100 ms waits until a full line has arrived or 5 seconds have passed; the address is
    // that line, trimmed.
    while (!address.contains('\n') && timer.elapsed() < 5000) {
        m_bus->waitForReadyRead(100);
        address += m_bus->readAllStandardOutput();
    }
    address = address.trimmed();
    if (address.isEmpty())
        return fail(QStringLiteral("dbus-daemon printed no address: ")
                    + QString::fromUtf8(m_bus->readAllStandardError()));
    // Later session-bus connections made by this process reach the private bus; the destructor
    // restores the previous value.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    m_address = address;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    // The runtime folder is owner-only, like the one usePrivateHome makes, and the data folder
    // puts whatever the keyring stores inside the temporary folder.
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(env);
    m_keyring->setProgram(keyringTool);
    m_keyring->setArguments(
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    m_keyring->start();
    if (!m_keyring->waitForStarted(5000))
        return fail(QStringLiteral("gnome-keyring-daemon did not start"));
    // A password on stdin unlocks, or on first use creates, the login keyring.
    m_keyring->write(password);
    m_keyring->waitForBytesWritten(3000);
    // Closing stdin ends the password input for the daemon.
    m_keyring->closeWriteChannel();

    timer.restart();
    // Up to 10 seconds: fails at once if the daemon exits, otherwise asks the bus through
    // dbus-send whether the secrets name has an owner and succeeds on a "boolean true" reply,
    // waiting 50 ms between rounds.
    while (timer.elapsed() < 10000) {
        if (m_keyring->state() == QProcess::NotRunning)
            return fail(QStringLiteral("gnome-keyring-daemon exited: ")
                        + QString::fromUtf8(m_keyring->readAllStandardError()));
        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(sendTool,
                    {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                     QStringLiteral("string:org.freedesktop.secrets")});
        // A probe that does not finish in 3 seconds gives no output and counts as not yet.
        probe.waitForFinished(3000);
        if (probe.readAllStandardOutput().contains("boolean true"))
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("the Secret Service did not appear on the private bus"));
}

bool PrivateKeyring::lock()
{
    QProcess send;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
    send.setProcessEnvironment(env);
    send.start(QStandardPaths::findExecutable(QStringLiteral("dbus-send")),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    // Success means dbus-send finished within 10 seconds with exit code 0, which with
    // --print-reply means the Lock call got a reply rather than an error.
    return send.waitForFinished(10000) && send.exitCode() == 0;
}

bool PrivateKeyring::unlock()
{
    // gnome-keyring's own interface for this, which takes the password in a session of the
    // connection that calls: no prompt, which nothing here could answer.
    const QString name = QStringLiteral("quill-test-keyring-unlock");
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    bool unlocked = false;
    {
        // A named connection of its own, inside a block so the object is gone before
        // disconnectFromBus below.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(m_address), name);
        QDBusMessage open = QDBusMessage::createMethodCall(service, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("OpenSession"));
        // The "plain" algorithm with an empty input; a good reply carries two arguments, the
        // second being the session path used for the secret.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage session = bus.call(open, QDBus::Block, 10000);
        if (session.type() == QDBusMessage::ReplyMessage && session.arguments().size() == 2) {
            QDBusArgument secret;
            // The secret is a structure of session path, empty parameters, the password as the
            // value and its content type, in that order.
            secret.beginStructure();
            secret << session.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << password
                   << QStringLiteral("text/plain");
            secret.endStructure();
            QDBusMessage unlock = QDBusMessage::createMethodCall(
                service, root, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                QStringLiteral("UnlockWithMasterPassword"));
            unlock << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")))
                   << QVariant::fromValue(secret);
            // Unlocked only when a reply, not an error, comes back within 10 seconds; a failed
            // OpenSession leaves it false.
            unlocked = bus.call(unlock, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return unlocked;
}

} // namespace quill::test
