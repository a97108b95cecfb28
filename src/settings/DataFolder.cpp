#include "settings/DataFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace quill {

QString DataFolder::defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(base).filePath(QStringLiteral("Quillbend"));
}

bool DataFolder::ensureExists(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    // Made with its final permissions, so it is never readable by others even for a moment.
    QDir().mkdir(info.absoluteFilePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Another process may have made it meanwhile; what counts is that it is there.
    return QFileInfo(path).isDir();
}

} // namespace quill
