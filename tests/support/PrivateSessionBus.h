// A D-Bus session bus of the test's own (dbus-daemon), reached through connections opened to its
// address; the process environment is left as it is.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <memory>

namespace quill::test {

class PrivateSessionBus
{
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();

    // False with a reason when dbus-daemon could not be started.
    bool start();
    QString failureReason() const { return m_failure; }
    QString address() const { return m_address; }

    // A connection of its own to the bus under name; closed when the bus stops.
    QDBusConnection connect(const QString &name);

private:
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    QString m_failure;
    QStringList m_connections;
};

} // namespace quill::test
