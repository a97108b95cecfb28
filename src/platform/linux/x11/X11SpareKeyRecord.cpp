#include "platform/linux/x11/X11SpareKeyRecord.h"

#include "platform/FileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

const char recordPrefix[] = "com.quillbend.parlex.spare-keys-";
// A record names at most every keycode once: anything longer is no record of ours.
constexpr off_t largestRecord = 64 * 1024;

bool isPrivate(const struct stat &status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// The folder, opened as it is checked (so that nothing can be swapped in between): a directory, not
// a link, the user's own and closed to others; not open otherwise.
int openPrivateFolder(const QString &folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return -1;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !isPrivate(status)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What holds the name in the folder: nothing, a record of the user's, or something else.
enum class Entry { none, ours, foreign };
Entry entryAt(int folder, const char *name)
{
    struct stat status
    {
    };
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::none : Entry::foreign;
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 ? Entry::ours
                                                                                           : Entry::foreign;
}

} // namespace

X11SpareKeyRecord::X11SpareKeyRecord(QString path)
    : m_path(std::move(path))
{
}

std::optional<int> X11SpareKeyRecord::localDisplayNumber(const QString &displayName)
{
    // [unix]:N[.S]; the screen doesn't matter, the keyboard map is the display's.
    static const QRegularExpression local(QStringLiteral("^(?:unix)?:(\\d{1,5})(?:\\.\\d{1,5})?$"));
    const QRegularExpressionMatch match = local.match(displayName);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int number = match.captured(1).toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

bool X11SpareKeyRecord::isPrivateFolder(const QString &folder)
{
    const FileDescriptor fd(openPrivateFolder(folder));
    return fd.isOpen();
}

QString X11SpareKeyRecord::pathFor(const QString &displayName, const QString &fallbackFolder)
{
    const std::optional<int> display = localDisplayNumber(displayName);
    if (!display)
        return {};
    const QString name = QLatin1String(recordPrefix) + QString::number(*display);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return QDir(runtime).filePath(name);
    if (fallbackFolder.isEmpty() || !QDir::isAbsolutePath(fallbackFolder))
        return {};
    if (isPrivateFolder(fallbackFolder))
        return QDir(fallbackFolder).filePath(name);
    // A folder of its own, made private, in a data folder that others may read.
    if (!QDir().mkpath(fallbackFolder))
        return {};
    const QString own = QDir(fallbackFolder).filePath(QStringLiteral("spare-keys"));
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return isPrivateFolder(own) ? QDir(own).filePath(name) : QString();
}

std::vector<X11SpareKeyRecord::Slot> X11SpareKeyRecord::read() const
{
    std::vector<Slot> entries;
    const QFileInfo where(m_path);
    const FileDescriptor folder(openPrivateFolder(where.path()));
    if (m_path.isEmpty() || !folder.isOpen())
        return entries;
    // Non-blocking: a pipe in its place must not hold the start up.
    const FileDescriptor file(::openat(folder.get(), QFile::encodeName(where.fileName()).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
        || status.st_size > largestRecord)
        return entries;
    QByteArray text(qsizetype(status.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t count = ::read(file.get(), text.data() + got, size_t(text.size() - got));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        got += count;
    }
    text.truncate(got);
    // A line a slot: keycode and two keysyms, in hexadecimal. A line that doesn't read so (a
    // record cut short) is left out: its slot is then left alone.
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() != 3)
            continue;
        bool ok[3] = {};
        const Slot slot {fields[0].toUInt(&ok[0], 16), fields[1].toULong(&ok[1], 16), fields[2].toULong(&ok[2], 16)};
        if (ok[0] && ok[1] && ok[2] && slot.code >= 8 && slot.code <= 255 && slot.lower != 0)
            entries.push_back(slot);
    }
    return entries;
}

bool X11SpareKeyRecord::write(const std::vector<Slot> &entries) const
{
    if (m_path.isEmpty())
        return false;
    const QFileInfo where(m_path);
    const FileDescriptor folder(openPrivateFolder(where.path()));
    if (!folder.isOpen())
        return false;
    const QByteArray name = QFile::encodeName(where.fileName());
    // Only a record of the user's is replaced or removed: whatever else holds the name stays.
    const Entry entry = entryAt(folder.get(), name.constData());
    if (entry == Entry::foreign)
        return false;
    if (entries.empty())
        return entry == Entry::none || ::unlinkat(folder.get(), name.constData(), 0) == 0;
    QByteArray text;
    for (const Slot &slot : entries)
        text += QByteArray::number(slot.code, 16) + ' ' + QByteArray::number(qulonglong(slot.lower), 16) + ' '
            + QByteArray::number(qulonglong(slot.upper), 16) + '\n';
    // Written whole beside it, then put in its place: a crash leaves the old record or the new one.
    const QByteArray partial = name + ".part-" + QByteArray::number(qlonglong(::getpid()));
    ::unlinkat(folder.get(), partial.constData(), 0);
    bool written = false;
    {
        const FileDescriptor file(
            ::openat(folder.get(), partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isOpen())
            return false;
        qsizetype done = 0;
        while (done < text.size()) {
            const ssize_t count = ::write(file.get(), text.constData() + done, size_t(text.size() - done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            done += count;
        }
        written = done == text.size();
    }
    if (written && ::renameat(folder.get(), partial.constData(), folder.get(), name.constData()) == 0)
        return true;
    ::unlinkat(folder.get(), partial.constData(), 0);
    return false;
}

} // namespace quill
