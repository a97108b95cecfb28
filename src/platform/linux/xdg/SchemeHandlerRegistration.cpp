#include "platform/linux/xdg/SchemeHandlerRegistration.h"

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

// mimeapps.list with our scheme's default set to our entry, every other line as it was.
QByteArray withAssociation(const QByteArray &list)
{
    const QByteArray key = SchemeHandlerRegistration::mimeType.toUtf8() + '=';
    const QByteArray wanted = key + SchemeHandlerRegistration::desktopFileId.toUtf8() + ';';
    QList<QByteArray> lines = list.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype sectionStart = -1;
    qsizetype sectionEnd = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (!line.startsWith('['))
            continue;
        if (sectionStart >= 0) {
            sectionEnd = i;
            break;
        }
        if (line == defaultSection.toUtf8())
            sectionStart = i;
    }
    if (sectionStart < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append(defaultSection.toUtf8());
        lines.append(wanted);
    } else {
        bool replaced = false;
        for (qsizetype i = sectionStart + 1; i < sectionEnd; ++i) {
            if (!lines[i].trimmed().startsWith(key))
                continue;
            if (!replaced) {
                lines[i] = wanted;
                replaced = true;
            } else {
                lines.removeAt(i--);
                --sectionEnd;
            }
        }
        if (!replaced)
            lines.insert(sectionStart + 1, wanted);
    }
    return lines.join('\n') + '\n';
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
    if (failed)
        return Outcome::failed;
    return changed ? Outcome::updated : Outcome::unchanged;
}

} // namespace quill
