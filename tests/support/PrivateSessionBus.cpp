/*
 * Runs a dbus-daemon child and hands out named QDBusConnections to the address it prints. start()
 * must succeed before connect() has an address to use. Each name given to connect() is remembered,
 * so the destructor can close those connections before it ends the daemon.
 */
#include "support/PrivateSessionBus.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

namespace quill::test {

PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        // A daemon that is still running 3 s after SIGTERM is killed, then waited on again.
        if (!m_daemon->waitForFinished(3000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
    }
}

bool PrivateSessionBus::start()
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (tool.isEmpty()) {
        m_failure = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    m_daemon = std::make_unique<QProcess>();
    m_daemon->start(tool, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon->waitForStarted(5000)) {
        m_failure = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    QByteArray address;
    const QDeadlineTimer deadline(10000);
    // The address comes as one line on stdout and may arrive over several reads. The loop ends on
    // the newline, after 10 s, or when the daemon exits.
    while (!address.contains('\n') && !deadline.hasExpired() && m_daemon->state() == QProcess::Running) {
        m_daemon->waitForReadyRead(100);
        address += m_daemon->readAllStandardOutput();
    }
    m_address = QString::fromUtf8(address.trimmed());
    if (m_address.isEmpty()) {
        m_failure = QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(m_daemon->readAllStandardError());
        return false;
    }
    return true;
}

QDBusConnection PrivateSessionBus::connect(const QString &name)
{
    // The name is recorded even if connectToBus fails, so the destructor calls disconnect for
    // every name asked for.
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

} // namespace quill::test
