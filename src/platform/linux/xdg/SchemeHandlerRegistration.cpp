#include "platform/linux/xdg/SchemeHandlerRegistration.h"

// GIO's headers use "signals" as a name, which Qt's keywords take.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace quill {

namespace {

// Written into every entry of ours: an entry without it is the user's, and stays as it is
// unless it would send the callback elsewhere.
const QByteArray generatedMarker = "# Written by Quillbend Parlex for the executable it runs from.";

const QString defaultSection = QStringLiteral("[Default Applications]");

QString environmentOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

std::optional<QByteArray> readAll(const QString &path)
{
    QFile file(path);
    // Far larger than any entry or list: whatever is bigger isn't ours to rewrite.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024)
        return std::nullopt;
    return file.readAll();
}

bool writeAtomically(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(contents);
    return file.commit();
}

// The value of the first "Exec=" of the entry's main group.
QString execOf(const QByteArray &entry)
{
    bool inMainGroup = false;
    for (const QByteArray &raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inMainGroup = line == "[Desktop Entry]";
        else if (inMainGroup && line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    }
    return {};
}

// The program an Exec line starts, as the desktop would find it: an absolute path, or a
// name looked up in PATH. Only unquoted programs are judged; a quoted one counts as another.
QString programOf(const QString &exec)
{
    const QString program = exec.section(QLatin1Char(' '), 0, 0);
    if (program.isEmpty() || program.startsWith(QLatin1Char('"')))
        return {};
    if (program.startsWith(QLatin1Char('/')))
        return program;
    return QStandardPaths::findExecutable(program);
}

bool sameFile(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

// The key of a "key=value" line as a key file reads it (spaces around it dropped); nothing for
// a comment, a group header or a line without "=".
std::optional<QByteArray> keyOf(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    const qsizetype equals = trimmed.indexOf('=');
    if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith('[') || equals < 0)
        return std::nullopt;
    return trimmed.left(equals).trimmed();
}

// mimeapps.list with our scheme's default set to our entry, every other line as it was. A key
// file may hold the default group more than once and a key more than once (the last wins): the
// first line of our key in any default group becomes ours, every other one goes.
QByteArray withAssociation(const QByteArray &list)
{
    const QByteArray key = SchemeHandlerRegistration::mimeType.toUtf8();
    const QByteArray wanted = key + '=' + SchemeHandlerRegistration::desktopFileId.toUtf8() + ';';
    QList<QByteArray> lines = list.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype firstSection = -1;
    bool inDefaults = false;
    bool replaced = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.startsWith('[')) {
            inDefaults = line == defaultSection.toUtf8();
            if (inDefaults && firstSection < 0)
                firstSection = i;
            continue;
        }
        if (!inDefaults || keyOf(lines[i]) != key)
            continue;
        if (replaced) {
            lines.removeAt(i--);
        } else {
            lines[i] = wanted;
            replaced = true;
        }
    }
    if (replaced)
        return lines.join('\n') + '\n';
    if (firstSection < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append(defaultSection.toUtf8());
        lines.append(wanted);
    } else {
        lines.insert(firstSection + 1, wanted);
    }
    return lines.join('\n') + '\n';
}

QString fromGio(const char *text) { return text ? QString::fromUtf8(text) : QString(); }

bool gioReads(const SchemeHandlerFolders &folders)
{
    const SchemeHandlerFolders read = SchemeHandlerFolders::ofDesktopReader();
    return QDir::cleanPath(folders.dataHome) == QDir::cleanPath(read.dataHome)
        && QDir::cleanPath(folders.configHome) == QDir::cleanPath(read.configHome);
}

} // namespace

SchemeHandlerFolders SchemeHandlerFolders::fromEnvironment()
{
    const QString home = QDir::homePath();
    SchemeHandlerFolders folders;
    folders.dataHome = environmentOr("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    folders.configHome = environmentOr("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    folders.dataDirs = environmentOr("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"))
                           .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return folders;
}

SchemeHandlerFolders SchemeHandlerFolders::ofDesktopReader()
{
    SchemeHandlerFolders folders;
    folders.dataHome = QFile::decodeName(g_get_user_data_dir());
    folders.configHome = QFile::decodeName(g_get_user_config_dir());
    for (const gchar *const *dir = g_get_system_data_dirs(); dir && *dir; ++dir)
        folders.dataDirs.append(QFile::decodeName(*dir));
    return folders;
}

QString SchemeHandlerRegistration::execLine(const QString &executable)
{
    // Reserved characters of an Exec argument; anything outside the plain set is quoted.
    bool plain = true;
    for (const QChar c : executable) {
        if (!(c.isLetterOrNumber() || QStringLiteral("/._+-").contains(c))) {
            plain = false;
            break;
        }
    }
    QString program = executable;
    if (!plain) {
        QString quoted;
        for (const QChar c : executable) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        program = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // The entry's own escapes come on top: a backslash and a field code's percent sign.
    program.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    program.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return program + QStringLiteral(" %u");
}

bool SchemeHandlerRegistration::isUsablePath(const QString &executable)
{
    if (executable.isEmpty() || !executable.startsWith(QLatin1Char('/')))
        return false;
    for (const char32_t c : executable.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

QString SchemeHandlerRegistration::userProblem(Outcome outcome)
{
    switch (outcome) {
    case Outcome::unchanged:
    case Outcome::updated:
        return {};
    case Outcome::elsewhere:
        return QStringLiteral("your desktop opens quillbend: links with another application");
    case Outcome::failed:
    case Outcome::refused:
        break;
    }
    return QStringLiteral("Parlex could not register itself to open quillbend: links");
}

std::optional<QString> SchemeHandlerRegistration::handlerProblem(const QString &executable)
{
    const QString scheme = mimeType.section(QLatin1Char('/'), 1);
    GAppInfo *handler = g_app_info_get_default_for_uri_scheme(scheme.toUtf8().constData());
    if (!handler)
        return QStringLiteral("the desktop knows no application for %1: addresses (is %2 loadable?)")
            .arg(scheme, desktopFileId);
    const QString id = fromGio(g_app_info_get_id(handler));
    const QString program = fromGio(g_app_info_get_executable(handler));
    g_object_unref(handler);
    if (id != desktopFileId)
        return QStringLiteral("the desktop opens %1: addresses with %2").arg(scheme, id.isEmpty() ? program : id);
    const QString resolved = program.startsWith(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (!sameFile(resolved, executable))
        return QStringLiteral("the desktop's %1 runs %2, not %3").arg(id, program, executable);
    return std::nullopt;
}

QByteArray SchemeHandlerRegistration::desktopEntry(const QString &executable)
{
    QByteArray entry = "[Desktop Entry]\n" + generatedMarker + '\n';
    entry += "Type=Application\n"
             "Version=1.4\n"
             "Name=Quillbend Parlex\n"
             "GenericName=Dictation\n"
             "Comment=Dictate into any application\n"
             "Icon=com.quillbend.parlex\n";
    entry += "Exec=" + execLine(executable).toUtf8() + '\n';
    entry += "Terminal=false\n"
             "Categories=Utility;Accessibility;\n"
             "Keywords=dictation;speech;voice;transcription;\n"
             "StartupNotify=false\n"
             "MimeType=x-scheme-handler/quillbend;\n";
    return entry;
}

SchemeHandlerRegistration::Outcome SchemeHandlerRegistration::ensure(const QString &executable,
                                                                     const SchemeHandlerFolders &folders)
{
    if (!isUsablePath(executable)) {
        qWarning("Not registered for sign-in callbacks: the executable's path holds a line break or another control "
                 "character, which a desktop entry can't carry (%s)",
                 qPrintable(QString(executable).replace(QLatin1Char('\n'), QStringLiteral("\\n"))));
        return Outcome::refused;
    }
    bool changed = false;
    bool failed = false;
    const QString userEntry = folders.dataHome + QStringLiteral("/applications/") + desktopFileId;

    // An installed entry that starts this very executable is the one to use; ours would only
    // hide it.
    bool installedRunsUs = false;
    for (const QString &dir : folders.dataDirs) {
        const std::optional<QByteArray> installed = readAll(dir + QStringLiteral("/applications/") + desktopFileId);
        if (!installed)
            continue;
        installedRunsUs = sameFile(programOf(execOf(*installed)), executable);
        break;
    }

    const std::optional<QByteArray> current = readAll(userEntry);
    if (installedRunsUs) {
        if (current && current->contains(generatedMarker)) {
            failed |= !QFile::remove(userEntry);
            changed = true;
        }
    } else {
        const QByteArray wanted = desktopEntry(executable);
        // An entry the user wrote that runs us stays theirs.
        const bool usersOwnRunsUs
            = current && !current->contains(generatedMarker) && sameFile(programOf(execOf(*current)), executable);
        if (current != wanted && !usersOwnRunsUs) {
            failed |= !writeAtomically(userEntry, wanted);
            changed = true;
        }
    }

    const QString listPath = folders.configHome + QStringLiteral("/mimeapps.list");
    const std::optional<QByteArray> list = QFile::exists(listPath) ? readAll(listPath) : QByteArray();
    if (!list) {
        failed = true;
    } else {
        const QByteArray wanted = withAssociation(*list);
        if (wanted != *list) {
            failed |= !writeAtomically(listPath, wanted);
            changed = true;
        }
    }
    if (failed) {
        qWarning("Not registered for sign-in callbacks: %s or %s could not be written", qPrintable(userEntry),
                 qPrintable(listPath));
        return Outcome::failed;
    }
    if (gioReads(folders)) {
        if (const std::optional<QString> problem = handlerProblem(executable)) {
            qWarning("Registered for sign-in callbacks, but %s: the browser's sign-in can't come back",
                     qPrintable(*problem));
            return Outcome::elsewhere;
        }
    }
    return changed ? Outcome::updated : Outcome::unchanged;
}

} // namespace quill
