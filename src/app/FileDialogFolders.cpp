/*
 * Remembers one folder per dialog name, in a function-local static map that lasts only for this
 * run. startFolder reads that map and checks that each candidate still is a directory. follow
 * seeds a QFileDialog from it and, when the user accepts, records the folder of the chosen file.
 * forgetAll empties the map.
 */
#include "app/FileDialogFolders.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>

namespace quill::FileDialogFolders {

namespace {

// Kept for the run only: main thread.
QHash<QString, QString> &lastFolders()
{
    static QHash<QString, QString> folders;
    return folders;
}

// A remembered folder that has since been removed fails this check, so the lookup falls through to
// the fallback or to home.
bool isFolder(const QString &path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

} // namespace

QString startFolder(const QString &dialog, const QString &fallback)
{
    const QString last = lastFolders().value(dialog);
    if (isFolder(last))
        return last;
    return isFolder(fallback) ? fallback : QDir::homePath();
}

void follow(QFileDialog &fileDialog, const QString &dialog, const QString &fallback)
{
    fileDialog.setDirectory(startFolder(dialog, fallback));
    // The dialog is the connection's context, so the captured reference is never used after the
    // dialog is destroyed. For a chosen file, absolutePath gives its containing folder.
    QObject::connect(&fileDialog, &QDialog::finished, &fileDialog, [&fileDialog, dialog](int result) {
        const QStringList chosen = fileDialog.selectedFiles();
        // Cancelled dialogs and empty selections leave the remembered folder unchanged.
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.constFirst().isEmpty())
            lastFolders().insert(dialog, QFileInfo(chosen.constFirst()).absolutePath());
    });
}

void forgetAll() { lastFolders().clear(); }

} // namespace quill::FileDialogFolders
