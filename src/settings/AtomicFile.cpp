#include "settings/AtomicFile.h"

#include "platform/Json.h"
#include "settings/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// A sibling this old whose writer is gone was left by a crash.
constexpr qint64 staleTemporaryAgeMs = 60 * 1000;

bool fail(QString *errorString, const QString &message)
{
    if (errorString)
        *errorString = message;
    return false;
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The names in folder beginning with prefix, links and other non-folders included.
QStringList siblingsStartingWith(const QString &folder, const QString &prefix)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    names.removeIf([&](const QString &name) { return !name.startsWith(prefix); });
    return names;
}

// The process that made a temporary sibling: its id follows the prefix ("-<pid>-<random>"); a
// name without one is an older form that nothing writes any more.
std::optional<pid_t> writerOf(QStringView suffix)
{
    if (!suffix.startsWith(u'-'))
        return std::nullopt;
    const qsizetype end = suffix.indexOf(u'-', 1);
    bool ok = false;
    const qint64 pid = suffix.sliced(1, (end < 0 ? suffix.size() : end) - 1).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether the process that made a temporary sibling may still be writing it.
bool writerMayBeAlive(QStringView suffix)
{
    const std::optional<pid_t> writer = writerOf(suffix);
    return writer && isRunning(*writer);
}

// Removes the siblings that writers left behind when they died: old, and their process gone. A
// sibling of a live writer is never touched, whatever its age.
void removeStaleTemporaries(const QString &path)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    const QString prefix = target.fileName() + QStringLiteral(".tmp");
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const QString &name : siblingsStartingWith(folder, prefix)) {
        const QByteArray file = QFile::encodeName(QDir(folder).filePath(name));
        struct stat info {};
        if (::lstat(file.constData(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        if (nowMs - modifiedMs < staleTemporaryAgeMs || writerMayBeAlive(QStringView(name).sliced(prefix.size())))
            continue;
        ::unlink(file.constData());
    }
}

} // namespace

QString AtomicFile::temporaryPrefix(const QString &path) { return path + QStringLiteral(".tmp"); }

bool AtomicFile::isAnotherWritersTemporary(QStringView fileName)
{
    const qsizetype marker = fileName.lastIndexOf(u".tmp-");
    if (marker < 0)
        return false;
    const std::optional<pid_t> writer = writerOf(fileName.sliced(marker + 4));
    return writer && *writer != ::getpid() && isRunning(*writer);
}

bool AtomicFile::write(const QString &path, const QByteArray &data, QString *errorString, QString *systemReason)
{
    const auto failFor = [&](const QString &message, const QString &reason) {
        if (systemReason)
            *systemReason = reason;
        return fail(errorString, message);
    };
    const QString folder = QFileInfo(path).absolutePath();
    if (!DataFolder::ensureExists(folder)) {
        // Asked once more for the system's reason; something not a folder in the way is one.
        const bool made = ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0;
        const int error = made ? 0 : errno == EEXIST ? ENOTDIR : errno;
        if (!made)
            return failFor(QStringLiteral("could not create the folder %1: %2").arg(folder, systemError(error)),
                           systemError(error));
    }

    removeStaleTemporaries(path);

    // A name of this write's own, created exclusively: another writer's sibling is never opened or
    // replaced, and a link planted under the name is never followed.
    QFile file;
    QString temporary;
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = QStringLiteral("%1-%2-%3")
                        .arg(temporaryPrefix(path))
                        .arg(QCoreApplication::applicationPid())
                        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        file.setFileName(temporary);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
            break;
    }
    if (!file.isOpen())
        return failFor(QStringLiteral("could not create %1: %2").arg(temporary, file.errorString()), file.errorString());

    const auto discard = [&](const QString &message, const QString &reason) {
        file.close();
        QFile::remove(temporary);
        return failFor(message, reason);
    };
    if (file.write(data) != data.size() || !file.flush())
        return discard(QStringLiteral("could not write %1: %2").arg(temporary, file.errorString()), file.errorString());
    // On disk before the rename, so a crash leaves the old file or the new one, never an empty one.
    if (::fsync(file.handle()) != 0) {
        const QString reason = systemError(errno);
        return discard(QStringLiteral("could not flush %1 to disk: %2").arg(temporary, reason), reason);
    }
    file.close();
    if (file.error() != QFileDevice::NoError)
        return discard(QStringLiteral("could not close %1: %2").arg(temporary, file.errorString()), file.errorString());

    // rename(2) replaces an existing target atomically (QFile::rename refuses to).
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        QFile::remove(temporary);
        return failFor(QStringLiteral("could not move %1 into place: %2").arg(temporary, systemError(error)),
                       systemError(error));
    }
    return true;
}

std::optional<QByteArray> AtomicFile::readIfExists(const QString &path)
{
    DataFolder::ensureExists(QFileInfo(path).absolutePath());
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DecodingError(QStringLiteral("$"), file.errorString());
    return file.readAll();
}

bool AtomicFile::setAside(const QString &path, const QDateTime &now, QString *errorString, QString *copyPath)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    const QString folder = info.absolutePath();
    const QString prefix = info.fileName() + QStringLiteral(".bad-");
    const QString stamp = setAsideStamp(now);
    QStringList copies = siblingsStartingWith(folder, prefix);
    qint64 number = orderSetAsideCopies(copies, prefix, stamp);

    QString copy;
    for (;; ++number) {
        copy = QDir(folder).filePath(setAsideName(prefix, stamp, number));
        // Never over an earlier copy.
        if (::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD, QFile::encodeName(copy).constData(),
                        RENAME_NOREPLACE)
            == 0)
            break;
        if (errno != EEXIST)
            return fail(errorString, QStringLiteral("could not set aside %1: %2").arg(path, systemError(errno)));
    }
    // Private, also when it was not; a link is left as it is rather than followed. Readable by
    // its owner, so that what it holds can be recovered.
    const QByteArray copyName = QFile::encodeName(copy);
    struct stat copyInfo {};
    if (::lstat(copyName.constData(), &copyInfo) == 0 && S_ISREG(copyInfo.st_mode))
        ::chmod(copyName.constData(), S_IRUSR | S_IWUSR);
    if (copyPath)
        *copyPath = copy;

    // The newest few are enough to recover from.
    copies.append(QFileInfo(copy).fileName());
    for (qsizetype i = 0; i + maxSetAsideCopies < copies.size(); ++i)
        QFile::remove(QDir(folder).filePath(copies.at(i)));
    return true;
}

QString AtomicFile::setAsideStamp(const QDateTime &now)
{
    return now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

qint64 AtomicFile::orderSetAsideCopies(QStringList &copies, const QString &prefix, const QString &stamp)
{
    // By time stamp, then by number.
    const auto order = [&](const QString &name) {
        const QStringView rest = QStringView(name).sliced(prefix.size());
        const QStringView time = rest.first(std::min<qsizetype>(rest.size(), stamp.size()));
        const qint64 number = rest.size() > stamp.size() ? rest.sliced(stamp.size() + 1).toLongLong() : 1;
        return std::pair(time.toString(), number);
    };
    std::sort(copies.begin(), copies.end(), [&](const QString &a, const QString &b) { return order(a) < order(b); });
    qint64 next = 1;
    for (const QString &name : std::as_const(copies)) {
        if (const auto [time, n] = order(name); time == stamp)
            next = std::max(next, n + 1);
    }
    return next;
}

QString AtomicFile::setAsideName(const QString &prefix, const QString &stamp, qint64 number)
{
    return prefix + stamp + (number > 1 ? QStringLiteral("-%1").arg(number) : QString());
}

} // namespace quill
