// Makes the running executable the user's handler of "quillbend:" addresses, so that the
// browser's sign-in callback finds its way back whether the application was installed or runs
// from a build folder: a desktop entry of the user's own in $XDG_DATA_HOME/applications whose
// Exec is this executable, and the association in $XDG_CONFIG_HOME/mimeapps.list. Nothing else
// in either file is touched; nothing is written when all is in place already. Then the desktop's
// own reader (GIO) is asked whether such an address really comes to this executable: a list of
// the desktop's own, or an entry GIO can't load, can still send it elsewhere.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

struct SchemeHandlerFolders
{
    QString dataHome; // the user's applications folder is under it
    QString configHome; // holds mimeapps.list
    QStringList dataDirs; // where installed entries are

    // $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_DATA_DIRS, with the XDG base directory defaults.
    static SchemeHandlerFolders fromEnvironment();
    // The folders GIO reads: the environment's when it first looked, kept for the process.
    static SchemeHandlerFolders ofDesktopReader();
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
        refused, // the executable's path can't go into an entry: nothing was written
        elsewhere, // written, but the desktop sends the addresses elsewhere
    };
    // Whether "quillbend:" addresses reach the executable after ensure().
    static bool succeeded(Outcome outcome) { return outcome == Outcome::unchanged || outcome == Outcome::updated; }
    // What the user is told when the addresses won't come back; empty when they will.
    static QString userProblem(Outcome outcome);

    // executable: the absolute path of the running program. Each problem is logged with its cause.
    // GIO is asked only when it reads the folders given (it reads the environment's, once per
    // process).
    static Outcome ensure(const QString &executable,
                          const SchemeHandlerFolders &folders = SchemeHandlerFolders::fromEnvironment());

    // Why GIO would not hand a "quillbend:" address to the executable; nothing when it would.
    static std::optional<QString> handlerProblem(const QString &executable);

    // The entry the user's folder gets for this executable.
    static QByteArray desktopEntry(const QString &executable);
    // The Exec value that runs the executable with the address: quoted as desktop entries
    // quote an argument when it needs it.
    static QString execLine(const QString &executable);
    // Whether the path can go into an entry: a control character (a line break above all)
    // would end the Exec line and start keys of its own.
    static bool isUsablePath(const QString &executable);
};

} // namespace quill
