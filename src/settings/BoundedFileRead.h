// Reads a file the user picked, whole, but only when it is a regular file small enough to be
// what it claims: a large file chosen by mistake would stall the caller, and an ordinary open of a
// FIFO blocks for good.
#pragma once

#include <QByteArray>
#include <QString>

namespace quill {

struct BoundedFileRead
{
    enum class Outcome { read, notRegularOrTooLarge, failed };

    Outcome outcome = Outcome::failed;
    QByteArray data;
    // The system's description of a failed open or read.
    QString error;
};

// Opens without blocking, checks the opened file (so it can't be swapped after the check) and
// reads at most maxBytes; a file that turns out longer while read counts as too large.
BoundedFileRead readBoundedRegularFile(const QString &path, qint64 maxBytes);

} // namespace quill
