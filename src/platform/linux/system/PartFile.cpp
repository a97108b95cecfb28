/*
 * Writes one file through the descriptor in m_fd. open() turns the mode into creation flags and
 * gets the descriptor from openOwnFile, write() loops until every byte is out, close() drops the
 * descriptor, and discard() also removes the name. Each failure reaches the owner's Fail through
 * failWith, so a call that returns has succeeded.
 */
#include "platform/linux/system/PartFile.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

} // namespace

PartFile::PartFile(QString path, Fail fail)
    : m_path(std::move(path))
    , m_fail(std::move(fail))
{
}

PartFile::~PartFile() { close(); }

int PartFile::openOwnFile(const QString &path, int flags, Problem &problem, QString &reason)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        // EINTR retries the open; O_NONBLOCK lets a FIFO at the name open without waiting for a
        // reader.
        fd = ::open(name.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        problem = Problem::open;
        reason = systemError(errno);
        return -1;
    }
    struct stat status
    {
    };
    // The reason is cleared because this refusal has no system error to show.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        problem = Problem::notOurs;
        reason.clear();
        return -1;
    }
    return fd;
}

void PartFile::open(Mode mode)
{
    // Reopening first closes any earlier descriptor.
    close();
    int flags = O_WRONLY | O_CREAT;
    switch (mode) {
    case Mode::create:
        flags |= O_EXCL;
        break;
    case Mode::truncate:
        flags |= O_TRUNC;
        break;
    case Mode::append:
        flags |= O_APPEND;
        break;
    }
    Problem problem {};
    QString reason;
    m_fd = openOwnFile(m_path, flags, problem, reason);
    if (m_fd < 0)
        failWith(problem, reason);
}

void PartFile::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so ENOSPC's text is reported.
        if (n <= 0)
            failWith(Problem::write, systemError(n < 0 ? errno : ENOSPC));
        done += n;
    }
}

void PartFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting to -1 lets close() run again, as discard() and the destructor do.
    m_fd = -1;
}

void PartFile::discard()
{
    close();
    ::unlink(QFile::encodeName(m_path).constData());
}

void PartFile::failWith(Problem problem, const QString &reason) const
{
    m_fail(problem, m_path, reason);
    std::abort(); // a Fail that returns is a programming error
}

} // namespace quill
