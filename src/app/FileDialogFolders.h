// Where the application's file dialogs open: the folder of the file last chosen in the same
// dialog during this run, else a folder of the user's. Never the process's working folder, which
// is wherever the application happened to be started from (a checkout, "/" under a launcher).
#pragma once

#include <QString>

class QFileDialog;

namespace quill {

namespace FileDialogFolders {

// The folder the dialog known as `dialog` opens in: the one last used in it while it still
// exists, else `fallback` when that exists, else home.
QString startFolder(const QString &dialog, const QString &fallback = QString());
// Opens the dialog in its folder, and keeps the folder of the file the user chooses in it.
void follow(QFileDialog &fileDialog, const QString &dialog, const QString &fallback = QString());
// Forgets every dialog's folder, as a new run would.
void forgetAll();

} // namespace FileDialogFolders

} // namespace quill
