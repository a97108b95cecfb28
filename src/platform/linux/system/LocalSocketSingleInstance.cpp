#include "platform/linux/system/LocalSocketSingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quill {

namespace {

// The peer of a connected Unix-domain socket runs as the current user.
bool peerIsCurrentUser(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return length == sizeof credentials && credentials.uid == ::getuid();
}

bool fillAddress(const QString &path, sockaddr_un &address)
{
    const QByteArray encoded = QFile::encodeName(path);
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || static_cast<size_t>(encoded.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    address.sun_path[encoded.size()] = '\0';
    return true;
}

// A connected socket to whoever listens at the path, when that is the current user; else -1.
// Blocking, bounded by the send time-out (which Linux also applies to connect()).
int connectToListener(const QString &path)
{
    sockaddr_un address {};
    if (!fillAddress(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout {};
    timeout.tv_sec = LocalSocketSingleInstance::transferTimeout.count();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // Someone else's socket at our path must never receive what may be the user's key.
    if (result != 0 || !peerIsCurrentUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n
            = ::send(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// The folder, private to the user: created 0700 when missing; when there, used only as a real
// folder (not a link) owned by the user, and made 0700 again if it was opened up.
bool makePrivateFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    const bool ours = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid()
        && ((status.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    return ours;
}

} // namespace

LocalSocketSingleInstance::LocalSocketSingleInstance(QString socketPath, QObject *parent)
    : SingleInstance(parent)
    , m_socketPath(std::move(socketPath))
{
}

LocalSocketSingleInstance::~LocalSocketSingleInstance()
{
    // The socket goes before the lock, so a new instance never finds the lock free and the
    // old socket still in place.
    if (m_server)
        m_server->close();
    releaseLock();
}

QString LocalSocketSingleInstance::defaultSocketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QStringLiteral("/com.quillbend.parlex.instance");
    // Never a name in the shared temporary folder, which another user could take first.
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    if (!QDir().mkpath(cache))
        return {};
    const QString folder = cache + QStringLiteral("/quillbend");
    if (!makePrivateFolder(folder))
        return {};
    return folder + QStringLiteral("/instance");
}

bool LocalSocketSingleInstance::handOver(const QString &message)
{
    const QByteArray bytes = message.toUtf8();
    if (bytes.size() > maxMessageSize)
        return false;
    const int fd = connectToListener(m_socketPath);
    if (fd < 0)
        return false;
    // The running instance takes the message once this side has closed: whatever reached the
    // socket is delivered, even after this process has exited.
    const bool sent = writeAll(fd, bytes);
    ::close(fd);
    return sent;
}

bool LocalSocketSingleInstance::listen()
{
    if (m_server && m_server->isListening())
        return true;
    if (m_socketPath.isEmpty())
        return false;
    // QLocalServer replaces a socket file that is in its way, even a live one; the lock,
    // held for as long as this instance runs, decides which instance listens.
    // An flock() of our own, not QLockFile: that one takes a live lock for stale when the holder's
    // executable isn't named like the application, and a later start would take it over. The
    // kernel drops this one with its holder, and never hands it to a process we start.
    if (m_lockFd < 0) {
        const QByteArray lockPath = QFile::encodeName(m_socketPath + QStringLiteral(".lock"));
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        m_lockFd = fd;
    }
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &LocalSocketSingleInstance::acceptConnections);
    }
    // QLocalServer closes itself, without a signal, when it can't accept a connection (no file
    // left), and removes its socket file: the file's watch says so, with no wake-ups meanwhile.
    if (!m_watch) {
        m_watch = new QTimer(this);
        connect(m_watch, &QTimer::timeout, this, &LocalSocketSingleInstance::keepListening);
        m_socketWatch = new QFileSystemWatcher(this);
        connect(m_socketWatch, &QFileSystemWatcher::fileChanged, this, &LocalSocketSingleInstance::keepListening);
    }
    // A socket file still there was left by an instance that ended.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        m_watch->start(relistenInterval);
        return false;
    }
    watchSocketFile();
    return true;
}

void LocalSocketSingleInstance::watchSocketFile()
{
    // A new file each time the server listens: the watch of a removed one is gone.
    m_socketWatch->removePath(m_socketPath);
    m_socketWatch->addPath(m_socketPath);
}

void LocalSocketSingleInstance::stop()
{
    if (m_watch) {
        m_watch->stop();
        m_socketWatch->removePath(m_socketPath);
    }
    // The socket goes before the lock, as in the destructor.
    if (m_server)
        m_server->close();
    releaseLock();
}

void LocalSocketSingleInstance::releaseLock()
{
    if (m_lockFd < 0)
        return;
    ::close(m_lockFd);
    m_lockFd = -1;
}

void LocalSocketSingleInstance::keepListening()
{
    if (m_lockFd < 0)
        return;
    if (m_server->isListening() && QFileInfo::exists(m_socketPath)) {
        m_watch->stop();
        return;
    }
    m_server->close();
    QLocalServer::removeServer(m_socketPath); // ours: the lock is held
    if (!m_server->listen(m_socketPath)) {
        // No file to listen with yet: again a little later, until it works.
        m_watch->start(relistenInterval);
        return;
    }
    m_watch->stop();
    watchSocketFile();
}

void LocalSocketSingleInstance::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsCurrentUser(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (m_pending.size() >= maxPendingConnections) {
            QLocalSocket *oldest = m_pending.takeFirst();
            oldest->disconnect();
            oldest->abort();
            oldest->deleteLater();
        }
        receive(socket);
    }
    if (!m_server->isListening())
        keepListening();
}

void LocalSocketSingleInstance::receive(QLocalSocket *socket)
{
    // The message is everything the sender wrote before it closed its end.
    auto message = std::make_shared<QByteArray>();
    m_pending.append(socket);
    const auto discard = [this, socket] {
        m_pending.removeOne(socket);
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    };
    const auto finish = [this, socket, message] {
        m_pending.removeOne(socket);
        *message += socket->readAll();
        socket->disconnect();
        socket->deleteLater();
        if (message->isEmpty()) {
            Q_EMIT startedAgain();
            return;
        }
        if (message->size() > maxMessageSize)
            return;
        const QString text = QString::fromUtf8(*message);
        if (text.toUtf8() != *message)
            return; // not UTF-8: no address of ours
        // An address never starts with "--".
        if (InstanceCommand::isCommand(text))
            Q_EMIT commandReceived(text);
        else
            Q_EMIT messageReceived(text);
    };
    QTimer::singleShot(transferTimeout, socket, discard);
    // A silent one goes sooner: a burst of them must not hold files for long.
    QTimer::singleShot(silenceTimeout, socket, [socket, message, discard] {
        if (message->isEmpty() && socket->bytesAvailable() == 0)
            discard();
    });
    connect(socket, &QLocalSocket::readyRead, socket, [socket, message, discard] {
        *message += socket->readAll();
        if (message->size() > maxMessageSize)
            discard();
    });
    connect(socket, &QLocalSocket::disconnected, this, finish);
    if (socket->state() != QLocalSocket::ConnectedState)
        finish();
}

} // namespace quill
