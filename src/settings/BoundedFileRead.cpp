#include "settings/BoundedFileRead.h"

#include "platform/FileDescriptor.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

BoundedFileRead failed(int error)
{
    BoundedFileRead result;
    result.outcome = BoundedFileRead::Outcome::failed;
    result.error = QString::fromLocal8Bit(std::strerror(error));
    return result;
}

BoundedFileRead notRegularOrTooLarge()
{
    BoundedFileRead result;
    result.outcome = BoundedFileRead::Outcome::notRegularOrTooLarge;
    return result;
}

} // namespace

BoundedFileRead readBoundedRegularFile(const QString &path, qint64 maxBytes)
{
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return failed(errno);
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0)
        return failed(errno);
    if (!S_ISREG(status.st_mode) || status.st_size > maxBytes)
        return notRegularOrTooLarge();

    BoundedFileRead result;
    // Room for the size found and one byte more, which tells a file that grew while read; it
    // grows up to one byte past the limit.
    const qsizetype limit = qsizetype(maxBytes) + 1;
    result.data.resize(qsizetype(status.st_size) + 1);
    qsizetype filled = 0;
    while (filled < limit) {
        if (filled == result.data.size())
            result.data.resize(std::min(limit, result.data.size() * 2));
        const ssize_t got = ::read(fd.get(), result.data.data() + filled, size_t(result.data.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno);
        }
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > maxBytes)
        return notRegularOrTooLarge();
    result.data.truncate(filled);
    result.outcome = BoundedFileRead::Outcome::read;
    return result;
}

} // namespace quill
