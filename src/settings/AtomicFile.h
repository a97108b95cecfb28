// Whole-file writes that never leave a half-written file in place: the bytes go to a sibling
// temporary file of this write's own, reach the disk, and the sibling is then renamed over the
// target. Also the matching read of the JSON stores that write this way, and the setting aside of
// a file they could not read, so that a save never destroys what a user had.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quill {

class AtomicFile
{
public:
    AtomicFile() = delete;

    // How many set-aside copies of one file are kept; older ones are removed.
    static constexpr int maxSetAsideCopies = 3;

    // The start of every temporary sibling's name: path with ".tmp" appended. Each write adds
    // "-<process id>-<random>" to it.
    static QString temporaryPrefix(const QString &path);
    // Whether a file name is that of a temporary sibling made by another process that still
    // runs, and so may be in the middle of its write.
    static bool isAnotherWritersTemporary(QStringView fileName);

    // Creates the file's folder when missing (see DataFolder::ensureExists), writes data to a
    // sibling of its own (created exclusively, 0600), flushes it to disk and renames it over path.
    // Concurrent writers of one file never touch each other's siblings: each write that reports
    // success was whole in place. Siblings of writers that died (older than a minute, their
    // process gone) are removed. On failure the target is untouched, this write's sibling
    // removed, errorString (when given) says what failed and systemReason (when given) the
    // system's reason alone, without a path.
    static bool write(const QString &path, const QByteArray &data, QString *errorString = nullptr,
                      QString *systemReason = nullptr);

    // A store's load: creates the file's folder when missing (a failure is ignored) and returns
    // the file's bytes, or nothing when there is no file. A file that is there but cannot be read
    // throws DecodingError, so that the store treats it like one that does not decode.
    static std::optional<QByteArray> readIfExists(const QString &path);

    // Moves a file that could not be read or decoded out of the way of the next save, to
    // "<name>.bad-<time>" beside it (0600), and removes all but the newest maxSetAsideCopies such
    // copies. No file there is success too. copyPath (when given) receives the copy's path.
    static bool setAside(const QString &path, const QDateTime &now, QString *errorString = nullptr,
                         QString *copyPath = nullptr);

    // The names of set-aside copies, "<prefix><yyyyMMdd-HHmmss>[-n]", n telling copies of one
    // second apart. Sorts copies (names beginning with prefix) oldest first and returns the first
    // number free for the stamp.
    static QString setAsideStamp(const QDateTime &now);
    static qint64 orderSetAsideCopies(QStringList &copies, const QString &prefix, const QString &stamp);
    static QString setAsideName(const QString &prefix, const QString &stamp, qint64 number);
};

} // namespace quill
