// A private D-Bus session bus with an unlocked gnome-keyring (Secret Service) for one test
// process. It points this process's DBUS_SESSION_BUS_ADDRESS at the private bus, so it must be
// started before anything in the process talks to D-Bus.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace quill::test {

class PrivateKeyring
{
public:
    PrivateKeyring();
    ~PrivateKeyring();

    // False with a reason when the bus or the keyring could not be started.
    bool start();
    QString failureReason() const { return m_failure; }

    // Stops and continues the keyring daemon: while stopped, the keyring answers nothing, and
    // what was asked of it is done once it continues.
    void pause();
    void resume();
    // Locks the login keyring, as a session does after its screen was locked or at a login
    // without the keyring's password. Nothing here can answer its unlock prompt.
    bool lock();
    // Unlocks it with its password, as the user does in the keyring's prompt or the desktop's
    // password manager.
    bool unlock();

private:
    bool fail(const QString &reason);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    std::optional<QByteArray> m_previousAddress; // none: it was not set
    QString m_failure;
    QByteArray m_address;
};

} // namespace quill::test
