/*
 * Turns launch-at-login on and off by writing or removing one desktop entry in an autostart
 * folder. setEnabled(true) writes a fixed entry whose Exec comes from execValue, and
 * setEnabled(false) deletes the file. isEnabled reads the entry back and counts it as off when it
 * can't be opened, when Hidden is true or when X-GNOME-Autostart-enabled is false. The folder and
 * executable are fixed at construction, and entryPath joins the folder with entryName.
 */
#include "platform/linux/xdg/XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace quill {

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The value of key in the [Desktop Entry] group, as written (no escapes undone: the values
// read here are plain words).
QString entryValue(const QByteArray &contents, const QByteArray &key)
{
    // Keys count only inside the [Desktop Entry] group; any other header stops the search until
    // that group opens again.
    bool inMainGroup = false;
    for (const QByteArray &rawLine : contents.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // equals > 0 skips a line that starts with "=", and the first match wins, so a repeated
        // key keeps its first value. For "Hidden = true" the key trims to Hidden and the value to
        // true.
        if (equals > 0 && line.left(equals).trimmed() == key)
            return QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return {};
}

} // namespace

// An empty executable falls back to the running program's path as Qt reports it.
XdgAutostartLoginItem::XdgAutostartLoginItem(QString autostartFolder, QString executable)
    : m_folder(std::move(autostartFolder))
    , m_executable(executable.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executable))
{
}

QString XdgAutostartLoginItem::defaultAutostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString XdgAutostartLoginItem::entryPath() const { return QDir(m_folder).filePath(entryName); }

bool XdgAutostartLoginItem::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the first 64 KiB are read, so a key beyond that is not seen.
    const QByteArray contents = file.read(64 * 1024);
    // A missing key reads as empty, which matches neither "true" nor "false", so an entry holding
    // neither key counts as enabled.
    if (entryValue(contents, "Hidden").compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
        return false;
    return entryValue(contents, "X-GNOME-Autostart-enabled").compare(QStringLiteral("false"), Qt::CaseInsensitive)
        != 0;
}

// The value is always quoted, and the escapes stack. For /x$y the first pass gives /x\$y, and the
// second doubles that backslash, so the line reads "/x\\$y". A percent sign in /a%b becomes
// "/a%%b".
QString XdgAutostartLoginItem::execValue(const QString &executable)
{
    // Quoted argument: ", `, $ and \ take a backslash; then the value itself is a desktop-entry
    // string, whose own escape is the backslash again; a lone % would start a field code.
    QString quoted;
    quoted.reserve(executable.size() + 8);
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    QString value = QStringLiteral("\"");
    // Line breaks, tabs and carriage returns become escapes here, so a path holding them can't end
    // the Exec line.
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else if (c == QLatin1Char('%'))
            value += QStringLiteral("%%");
        else
            value += c;
    }
    return value + QLatin1Char('"');
}

bool XdgAutostartLoginItem::setEnabled(bool enabled, QString *error)
{
    const QString path = entryPath();
    if (!enabled) {
        // Disabling succeeds when the file is already absent; only a failed removal of an existing
        // file reports an error.
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        setError(error, QStringLiteral("Couldn't remove %1").arg(path));
        return false;
    }
    // mkpath also returns true when the folder already exists.
    if (!QDir().mkpath(m_folder)) {
        setError(error, QStringLiteral("Couldn't create %1").arg(m_folder));
        return false;
    }
    const QString contents = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Quillbend Parlex\n"
                                            "Comment=Dictate into any application\n"
                                            "Exec=%1\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n")
                                 .arg(execValue(m_executable));
    // QSaveFile replaces the entry only on commit, so a failed write leaves any earlier entry as
    // it was; the error text is the save file's own.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents.toUtf8()) < 0 || !file.commit()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
}

} // namespace quill
