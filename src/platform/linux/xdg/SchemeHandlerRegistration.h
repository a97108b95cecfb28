// Makes the running executable the user's handler of "quillbend:" addresses, so that the
// browser's sign-in callback finds its way back whether the application was installed or runs
// from a build folder: a desktop entry of the user's own in $XDG_DATA_HOME/applications whose
// Exec is this executable, and the association in $XDG_CONFIG_HOME/mimeapps.list. Nothing else
// in either file is touched; nothing is written when all is in place already.
#pragma once

#include <QString>
#include <QStringList>

namespace quill {

struct SchemeHandlerFolders
{
    QString dataHome; // the user's applications folder is under it
    QString configHome; // holds mimeapps.list
    QStringList dataDirs; // where installed entries are

    // $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_DATA_DIRS, with the XDG base directory defaults.
    static SchemeHandlerFolders fromEnvironment();
};

class SchemeHandlerRegistration
{
public:
    static inline const QString desktopFileId = QStringLiteral("com.quillbend.parlex.desktop");
    static inline const QString mimeType = QStringLiteral("x-scheme-handler/quillbend");

    enum class Outcome {
        unchanged, // everything was in place
        updated, // the entry or the association was written
        failed, // a file could not be written
    };

    // executable: the absolute path of the running program.
    static Outcome ensure(const QString &executable,
                          const SchemeHandlerFolders &folders = SchemeHandlerFolders::fromEnvironment());

    // The entry the user's folder gets for this executable.
    static QByteArray desktopEntry(const QString &executable);
    // The Exec value that runs the executable with the address: quoted as desktop entries
    // quote an argument when it needs it.
    static QString execLine(const QString &executable);
};

} // namespace quill
