#include "settings/AtomicFile.h"

#include "platform/Json.h"
#include "settings/DataFolder.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace quill {

namespace {

bool fail(QString *errorString, const QString &message)
{
    if (errorString)
        *errorString = message;
    return false;
}

} // namespace

QString AtomicFile::temporaryPath(const QString &path) { return path + QStringLiteral(".tmp"); }

bool AtomicFile::write(const QString &path, const QByteArray &data, QString *errorString)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!DataFolder::ensureExists(folder))
        return fail(errorString, QStringLiteral("could not create the folder %1").arg(folder));

    const QString temporary = temporaryPath(path);
    // A sibling left by an interrupted save is replaced; creating the new one exclusively means a
    // link planted under that name is never followed.
    const QFileInfo stale(temporary);
    if ((stale.exists() || stale.isSymLink()) && !QFile::remove(temporary))
        return fail(errorString, QStringLiteral("could not remove the stale %1").arg(temporary));

    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
        return fail(errorString, QStringLiteral("could not create %1: %2").arg(temporary, file.errorString()));

    const auto discard = [&](const QString &message) {
        file.close();
        QFile::remove(temporary);
        return fail(errorString, message);
    };
    if (file.write(data) != data.size() || !file.flush())
        return discard(QStringLiteral("could not write %1: %2").arg(temporary, file.errorString()));
    // On disk before the rename, so a crash leaves the old file or the new one, never an empty one.
    if (::fsync(file.handle()) != 0)
        return discard(QStringLiteral("could not flush %1 to disk").arg(temporary));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return discard(QStringLiteral("could not close %1: %2").arg(temporary, file.errorString()));

    // rename(2) replaces an existing target atomically (QFile::rename refuses to).
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(QFile::encodeName(temporary).toStdString()),
                            std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error) {
        QFile::remove(temporary);
        return fail(
            errorString,
            QStringLiteral("could not move %1 into place: %2").arg(temporary, QString::fromStdString(error.message())));
    }
    return true;
}

std::optional<QByteArray> AtomicFile::readIfExists(const QString &path)
{
    DataFolder::ensureExists(QFileInfo(path).absolutePath());
    if (!QFile::exists(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DecodingError(QStringLiteral("$"), file.errorString());
    return file.readAll();
}

} // namespace quill
