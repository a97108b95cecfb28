/*
 * Finds which desktop entry a running process belongs to by reading files under the given /proc
 * root. The cgroup units come first, then GIO_LAUNCHED_DESKTOP_FILE in the environment, then the
 * bus name and finally the executable's name.
 */
#include "platform/linux/context/ProcessDesktopEntry.h"

#include <QFile>
#include <QFileInfo>

namespace quill {

namespace {

// A process's files are small; more is no file of /proc we read.
constexpr qint64 maxProcFile = 256 * 1024;

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most maxProcFile bytes; a file that cannot be opened yields an empty array, which
    // the callers split into one empty item.
    return file.read(maxProcFile);
}

} // namespace

// Takes an example such as "app-gnome-org.gnome.Terminal-1234.scope". It becomes
// "gnome-org.gnome.Terminal-1234", and the last part "1234" is dropped because it parses as
// hexadecimal. The candidates "gnome-org.gnome.Terminal" and then "org.gnome.Terminal" are then
// tried against the index.
std::optional<QString> desktopIdOfUnit(const QString &unit, DesktopEntryIndex &entries)
{
    QString name = unit;
    if (name.endsWith(QLatin1String(".scope")))
        name.chop(6);
    else if (name.endsWith(QLatin1String(".service")))
        name.chop(8);
    else
        return std::nullopt;
    if (!name.startsWith(QLatin1String("app-")))
        return std::nullopt;
    name.remove(0, 4);
    // A service's instance ("@…") and a scope's trailing random part are no part of the id.
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    if (at >= 0)
        name.truncate(at);
    QStringList parts = name.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    // A single remaining part is never dropped, even if it looks like a number.
    if (parts.size() > 1) {
        bool number = false;
        parts.last().toULongLong(&number, 16);
        if (number)
            parts.removeLast();
    }
    // The launcher's name may come first; systemd writes a "-" inside the id as "\x2d".
    for (qsizetype first = 0; first < parts.size(); ++first) {
        QString id = parts.mid(first).join(QLatin1Char('-'));
        // Escapes are decoded only after splitting, because "\x2d" contains no '-' and so stays
        // inside one part.
        id.replace(QLatin1String("\\x2d"), QLatin1String("-"));
        if (entries.entry(id))
            return id;
    }
    return std::nullopt;
}

ProcessDescription describeProcess(qint64 pid, const QString &busApplicationName, DesktopEntryIndex &entries,
                                   const QString &procRoot)
{
    ProcessDescription description;
    const QString folder = procRoot + QLatin1Char('/') + QString::number(pid);

    // A cgroup line looks like "hierarchy:controllers:path"; whatever follows the last ':' is the
    // path, and a line without ':' is taken whole.
    for (const QByteArray &line : readProcFile(folder + QStringLiteral("/cgroup")).split('\n')) {
        const QString path = QString::fromUtf8(line.mid(line.lastIndexOf(':') + 1));
        for (const QString &unit : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (const std::optional<QString> id = desktopIdOfUnit(unit, entries)) {
                description.entry = entries.entry(*id);
                return description;
            }
        }
    }

    for (const QByteArray &variable : readProcFile(folder + QStringLiteral("/environ")).split('\0')) {
        static const QByteArray launched = "GIO_LAUNCHED_DESKTOP_FILE=";
        if (!variable.startsWith(launched))
            continue;
        // Only the file name is used, so a full path such as ".../org.example.App.desktop" gives
        // the id "org.example.App".
        QString id = QFileInfo(QString::fromUtf8(variable.mid(launched.size()))).fileName();
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        if (const std::optional<DesktopEntryIndex::Entry> entry = entries.entry(id)) {
            description.entry = entry;
            return description;
        }
    }

    const QString executable = QFileInfo(QFile::symLinkTarget(folder + QStringLiteral("/exe"))).fileName();
    // The bus name is first tried as an id and then as a window class. The executable's name is
    // used only when that fails.
    if (!busApplicationName.isEmpty()) {
        description.entry = entries.entry(busApplicationName);
        if (!description.entry)
            description.entry = entries.entryForWindowClass(busApplicationName, busApplicationName);
    }
    if (!description.entry && !executable.isEmpty())
        description.entry = entries.entryForWindowClass(executable, executable);
    // Set on every path that reaches here, even when an entry was found.
    description.fallbackName = !busApplicationName.isEmpty() ? busApplicationName : executable;
    return description;
}

} // namespace quill
