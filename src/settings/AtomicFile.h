// Whole-file writes that never leave a half-written file in place: the bytes go to a sibling
// "<name>.tmp", reach the disk, and the sibling is then renamed over the target. Also the
// matching read of the JSON stores that write this way.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quill {

class AtomicFile
{
public:
    AtomicFile() = delete;

    // path with ".tmp" appended.
    static QString temporaryPath(const QString &path);

    // Creates the file's folder when missing (see DataFolder::ensureExists), writes data to the
    // temporary sibling (0600), flushes it to disk and renames it over path. On failure the target
    // is untouched, the sibling removed, and errorString (when given) says what failed.
    static bool write(const QString &path, const QByteArray &data, QString *errorString = nullptr);

    // A store's load: creates the file's folder when missing (a failure is ignored) and returns
    // the file's bytes, or nothing when there is no file. A file that is there but cannot be read
    // throws DecodingError, so that the store treats it like one that does not decode.
    static std::optional<QByteArray> readIfExists(const QString &path);
};

} // namespace quill
