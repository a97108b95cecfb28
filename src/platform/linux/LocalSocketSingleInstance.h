// The single-instance hand-over over a Unix-domain socket private to the user: in
// $XDG_RUNTIME_DIR (or, without one, the temporary folder with the user id in the name),
// readable and writable by the user alone, and each side checks that the other runs as the
// same user before a byte of the message moves.
#pragma once

#include "platform/SingleInstance.h"

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace quill {

class LocalSocketSingleInstance final : public SingleInstance
{
    Q_OBJECT

public:
    // Longer messages are dropped; a sign-in callback is far shorter.
    static constexpr qsizetype maxMessageSize = 64 * 1024;
    // How long a sender may take to connect and write, and a receiver waits for the rest.
    static constexpr std::chrono::seconds transferTimeout {5};

    explicit LocalSocketSingleInstance(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~LocalSocketSingleInstance() override;

    // The application's socket for the current user.
    static QString defaultSocketPath();
    const QString &socketPath() const { return m_socketPath; }

    bool handOver(const QString &message) override;
    bool listen() override;

private:
    void acceptConnections();
    void receive(QLocalSocket *socket);

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock; // held while this instance listens
    QLocalServer *m_server = nullptr;
};

} // namespace quill
