/*
 * Indexes desktop entries lazily: the first lookup runs load, which walks every folder recursively
 * and keeps, for each id, the first valid entry it meets. Beside the id table, load fills three
 * lowercase tables (StartupWMClass, lowercased id, last dotted part of the id) that
 * entryForWindowClass searches in that order. entryForWindowClass caches every answer, misses
 * included. Hidden entries stay in the id table with a null name, so they shadow later folders but
 * never turn up in lookups.
 */
#include "platform/linux/DesktopEntryIndex.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

namespace quill {

namespace {
// valid becomes true once a [Desktop Entry] header has been seen.
struct Parsed
{
    QString name;
    QString wmClass;
    bool hidden = false;
    bool valid = false;
};

// The keys we need of the [Desktop Entry] group; localised keys (Name[de]) are not ours.
Parsed parse(const QString &path)
{
    Parsed parsed;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return parsed;
    // Reading stops at the first group header after [Desktop Entry]; keys in groups before it are
    // ignored.
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            if (inGroup)
                break;
            inGroup = line == QLatin1String("[Desktop Entry]");
            parsed.valid = parsed.valid || inGroup;
            continue;
        }
        // Comments and lines outside the group are skipped.
        if (!inGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // -1 means no '=', and 0 means an empty key; both lines are skipped.
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // A localised key such as "Name[de]" is not equal to "Name" and is ignored. A repeated key
        // takes its last value.
        if (key == QLatin1String("Name"))
            parsed.name = value;
        else if (key == QLatin1String("StartupWMClass"))
            parsed.wmClass = value;
        else if (key == QLatin1String("Hidden"))
            parsed.hidden = value == QLatin1String("true");
    }
    return parsed;
}
} // namespace

DesktopEntryIndex::DesktopEntryIndex(QStringList applicationFolders)
    : m_folders(std::move(applicationFolders))
{
}

void DesktopEntryIndex::load()
{
    // The folders are scanned once; entries installed later are not seen.
    if (m_loaded)
        return;
    m_loaded = true;
    if (m_folders.isEmpty())
        m_folders = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    for (const QString &folder : std::as_const(m_folders)) {
        const QDir root(folder);
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // E.g. "<folder>/kde/org.kde.foo.desktop" gives the id "kde-org.kde.foo".
            QString id = root.relativeFilePath(path);
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // The first file met with an id wins, whether from an earlier folder or earlier in the
            // same walk.
            if (m_byId.contains(id))
                continue;
            const Parsed parsed = parse(path);
            if (!parsed.valid)
                continue;
            // A hidden entry still shadows later ones of the same id.
            m_byId.insert(id, Entry {id, parsed.hidden ? QString() : parsed.name});
            if (parsed.hidden)
                continue;
            m_idByLowerId.insert(id.toLower(), id);
            // The first entry to claim a window class keeps it.
            if (!parsed.wmClass.isEmpty() && !m_idByWmClass.contains(parsed.wmClass.toLower()))
                m_idByWmClass.insert(parsed.wmClass.toLower(), id);
            // E.g. "org.gnome.TextEditor" gives "texteditor".
            const QString last = id.section(QLatin1Char('.'), -1).toLower();
            if (!m_idByLastPart.contains(last))
                m_idByLastPart.insert(last, id);
        }
    }
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::entry(const QString &id)
{
    load();
    const auto it = m_byId.constFind(id);
    // A null name covers hidden entries and entries that had no Name key.
    if (it == m_byId.constEnd() || it->name.isNull())
        return std::nullopt;
    return *it;
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::entryForWindowClass(const QString &instance,
                                                                               const QString &windowClass)
{
    load();
    // Both names form the key, so each instance/class pair is cached apart.
    const QString key = instance + QLatin1Char('\n') + windowClass;
    if (const auto cached = m_classCache.constFind(key); cached != m_classCache.constEnd())
        return *cached;
    std::optional<Entry> found;
    const QStringList names {windowClass.toLower(), instance.toLower()};
    // Tables are the outer loop and names the inner one: the class and then the instance are tried
    // against StartupWMClass before either is tried against the ids.
    for (const auto *table : {&m_idByWmClass, &m_idByLowerId, &m_idByLastPart}) {
        for (const QString &name : names) {
            // Once something is found, the remaining tries are skipped; empty names never match.
            if (found || name.isEmpty())
                continue;
            if (const auto it = table->constFind(name); it != table->constEnd())
                found = m_byId.value(*it);
        }
    }
    // Misses are cached as nullopt too.
    m_classCache.insert(key, found);
    return found;
}

} // namespace quill
