#include "platform/linux/xdg/DesktopEntryIndex.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

namespace quill {

namespace {
struct Parsed
{
    DesktopEntryIndex::Entry entry;
    QString wmClass;
    bool hidden = false;
    bool valid = false;
};

// The format's escapes: \s \n \t \r \\; anything else stays as written.
QString unescaped(const QString &value)
{
    if (!value.contains(QLatin1Char('\\')))
        return value;
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out.append(QLatin1Char(' '));
            break;
        case 'n':
            out.append(QLatin1Char('\n'));
            break;
        case 't':
            out.append(QLatin1Char('\t'));
            break;
        case 'r':
            out.append(QLatin1Char('\r'));
            break;
        case '\\':
            out.append(QLatin1Char('\\'));
            break;
        default:
            out.append(c);
            out.append(next);
        }
    }
    return out;
}

// The keys we need of the [Desktop Entry] group; the name of the most specific locale wins.
Parsed parse(const QString &path, const QStringList &nameKeys)
{
    Parsed parsed;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > DesktopEntryIndex::maxFileSize)
        return parsed;
    const QByteArray content = file.read(DesktopEntryIndex::maxFileSize + 1);
    if (content.size() > DesktopEntryIndex::maxFileSize)
        return parsed;
    qsizetype nameRank = nameKeys.size();
    bool inGroup = false;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            if (inGroup)
                break;
            inGroup = line == QLatin1String("[Desktop Entry]");
            parsed.valid = parsed.valid || inGroup;
            continue;
        }
        if (!inGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = unescaped(line.mid(equals + 1).trimmed());
        if (key.startsWith(QLatin1String("Name"))) {
            const qsizetype rank = nameKeys.indexOf(key);
            if (rank >= 0 && rank < nameRank) {
                nameRank = rank;
                parsed.entry.name = value;
            }
        } else if (key == QLatin1String("Type")) {
            parsed.entry.type = value;
        } else if (key == QLatin1String("Icon")) {
            parsed.entry.icon = value;
        } else if (key == QLatin1String("NoDisplay")) {
            parsed.entry.noDisplay = value == QLatin1String("true");
        } else if (key == QLatin1String("StartupWMClass")) {
            parsed.wmClass = value;
        } else if (key == QLatin1String("Hidden")) {
            parsed.hidden = value == QLatin1String("true");
        }
    }
    return parsed;
}

// Name[ll_CC@mod], Name[ll_CC], Name[ll@mod], Name[ll], Name: most specific first.
QStringList nameKeysFor(const QString &locale)
{
    QString rest = locale;
    QString modifier;
    if (const qsizetype at = rest.indexOf(QLatin1Char('@')); at >= 0) {
        modifier = rest.mid(at + 1);
        rest.truncate(at);
    }
    if (const qsizetype dot = rest.indexOf(QLatin1Char('.')); dot >= 0)
        rest.truncate(dot);
    QString country;
    if (const qsizetype underscore = rest.indexOf(QLatin1Char('_')); underscore >= 0) {
        country = rest.mid(underscore + 1);
        rest.truncate(underscore);
    }
    const QString &language = rest;
    QStringList keys;
    const auto add = [&keys](const QString &suffix) { keys.append(QStringLiteral("Name[%1]").arg(suffix)); };
    if (!language.isEmpty() && language != QLatin1String("C") && language != QLatin1String("POSIX")) {
        if (!country.isEmpty() && !modifier.isEmpty())
            add(language + QLatin1Char('_') + country + QLatin1Char('@') + modifier);
        if (!country.isEmpty())
            add(language + QLatin1Char('_') + country);
        if (!modifier.isEmpty())
            add(language + QLatin1Char('@') + modifier);
        add(language);
    }
    keys.append(QStringLiteral("Name"));
    return keys;
}
} // namespace

DesktopEntryIndex::DesktopEntryIndex(QStringList applicationFolders, std::optional<QString> locale)
    : m_folders(std::move(applicationFolders))
    , m_nameKeys(nameKeysFor(locale.value_or(environmentLocale())))
{
}

QString DesktopEntryIndex::environmentLocale()
{
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

void DesktopEntryIndex::rescan()
{
    m_loaded = false;
    m_byId.clear();
    m_idByLowerId.clear();
    m_idByWmClass.clear();
    m_idByLastPart.clear();
    m_classCache.clear();
    load();
}

void DesktopEntryIndex::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    const QStringList folders
        = m_folders.isEmpty() ? QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation) : m_folders;
    QHash<QString, bool> hidden;
    for (const QString &folder : folders) {
        const QDir root(folder);
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = root.relativeFilePath(path);
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (m_byId.contains(id) || hidden.contains(id))
                continue;
            Parsed parsed = parse(path, m_nameKeys);
            if (!parsed.valid)
                continue;
            // A hidden entry still shadows later ones of the same id.
            if (parsed.hidden) {
                hidden.insert(id, true);
                continue;
            }
            parsed.entry.id = id;
            m_byId.insert(id, parsed.entry);
            m_idByLowerId.insert(id.toLower(), id);
            if (!parsed.wmClass.isEmpty() && !m_idByWmClass.contains(parsed.wmClass.toLower()))
                m_idByWmClass.insert(parsed.wmClass.toLower(), id);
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
    if (it == m_byId.constEnd())
        return std::nullopt;
    return *it;
}

QList<DesktopEntryIndex::Entry> DesktopEntryIndex::entries()
{
    load();
    return m_byId.values();
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::entryForWindowClass(const QString &instance,
                                                                               const QString &windowClass)
{
    load();
    const QString key = instance + QLatin1Char('\n') + windowClass;
    if (const auto cached = m_classCache.constFind(key); cached != m_classCache.constEnd())
        return *cached;
    std::optional<Entry> found;
    const QStringList names {windowClass.toLower(), instance.toLower()};
    for (const auto *table : {&m_idByWmClass, &m_idByLowerId, &m_idByLastPart}) {
        for (const QString &name : names) {
            if (found || name.isEmpty())
                continue;
            if (const auto it = table->constFind(name); it != table->constEnd())
                found = m_byId.value(*it);
        }
    }
    m_classCache.insert(key, found);
    return found;
}

} // namespace quill
