// The desktop entries (*.desktop below the XDG "applications" folders): an entry's id
// ("org.gnome.TextEditor", sub-folders joined by "-"), its type, name for the locale, icon,
// whether menus hide it, and which window class it claims (StartupWMClass). Scanned on first use
// and again on rescan(). Entries are outside input: only the keys below are read, nothing is run.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

class DesktopEntryIndex
{
public:
    struct Entry
    {
        QString id;
        QString name;
        QString type;
        // An absolute path or a theme's icon name; as written.
        QString icon;
        bool noDisplay = false;
    };

    // A larger file is no desktop entry of any program.
    static constexpr qint64 maxFileSize = 1024 * 1024;

    // The folders searched, earliest first (an id found earlier wins); the XDG ones by default.
    // locale: "ll_CC.ENC@mod" as in LC_MESSAGES; by default the environment's.
    explicit DesktopEntryIndex(QStringList applicationFolders = {}, std::optional<QString> locale = std::nullopt);

    std::optional<Entry> entry(const QString &id);
    // The entry for a window class: one whose StartupWMClass is the class or instance name, else
    // one whose id (or its last dotted part) is; case is ignored. Cached until the next rescan.
    std::optional<Entry> entryForWindowClass(const QString &instance, const QString &windowClass);
    // Every entry not hidden, in no particular order.
    QList<Entry> entries();
    // Reads the folders anew: programs installed or removed since are seen.
    void rescan();

    // The locale of the environment, as the desktop-entry format names it (LC_ALL, LC_MESSAGES, LANG).
    static QString environmentLocale();

private:
    void load();

    QStringList m_folders;
    QStringList m_nameKeys;
    bool m_loaded = false;
    QHash<QString, Entry> m_byId;
    QHash<QString, QString> m_idByLowerId;
    QHash<QString, QString> m_idByWmClass;
    QHash<QString, QString> m_idByLastPart;
    QHash<QString, std::optional<Entry>> m_classCache;
};

} // namespace quill
