// The single-instance hand-over over a Unix-domain socket private to the user: in
// $XDG_RUNTIME_DIR (or, without one, a folder of ours in the user's cache folder, 0700 and
// checked before use), readable and writable by the user alone, and each side checks that the
// other runs as the same user before a byte of the message moves. A burst of connections can't
// end the hand-over: few are read at a time, a silent one is dropped soon, and a server that
// closed listens again (its socket file going away says so; nothing wakes an idle instance).
#pragma once

#include "platform/SingleInstance.h"

#include <QList>

#include <chrono>
#include <memory>

class QFileSystemWatcher;
class QLocalServer;
class QLocalSocket;
class QTimer;

namespace quill {

class LocalSocketSingleInstance final : public SingleInstance
{
    Q_OBJECT

public:
    // Longer messages are dropped; a sign-in callback is far shorter.
    static constexpr qsizetype maxMessageSize = 64 * 1024;
    // How long a sender may take to connect and write, and a receiver waits for the rest.
    static constexpr std::chrono::seconds transferTimeout {5};
    // A connection that sent nothing for this long is dropped.
    static constexpr std::chrono::seconds silenceTimeout {2};
    // The most connections read at a time; one more closes the oldest.
    static constexpr qsizetype maxPendingConnections = 16;
    // How often a server that closed (it does when it can't accept a connection, e.g. with no
    // file left) tries to listen again until it does.
    static constexpr std::chrono::seconds relistenInterval {1};

    explicit LocalSocketSingleInstance(QString socketPath = defaultSocketPath(), QObject *parent = nullptr);
    ~LocalSocketSingleInstance() override;

    // The application's socket for the current user; empty when no private folder can hold it.
    static QString defaultSocketPath();
    const QString &socketPath() const { return m_socketPath; }

    bool handOver(const QString &message) override;
    bool listen() override;
    // Closes the server (its socket file goes with it) and releases the lock.
    void stop() override;

private:
    void acceptConnections();
    void receive(QLocalSocket *socket);
    void keepListening();
    void watchSocketFile();
    void releaseLock();

    QString m_socketPath;
    int m_lockFd = -1; // locked while this instance listens
    QLocalServer *m_server = nullptr;
    QList<QLocalSocket *> m_pending; // being read, oldest first
    QTimer *m_watch = nullptr; // runs only while listening again fails
    QFileSystemWatcher *m_socketWatch = nullptr;
};

} // namespace quill
