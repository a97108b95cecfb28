// The desktop entries (*.desktop below the XDG "applications" folders), indexed once: an entry's
// id ("org.gnome.TextEditor", sub-folders joined by "-"), its Name, and which window class it
// claims (StartupWMClass).
#pragma once

#include <QHash>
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
    };

    // The folders searched, earliest first (an id found earlier wins); the XDG ones by default.
    explicit DesktopEntryIndex(QStringList applicationFolders = {});

    std::optional<Entry> entry(const QString &id);
    // The entry for a window class: one whose StartupWMClass is the class or instance name, else
    // one whose id (or its last dotted part) is; case is ignored. Cached.
    std::optional<Entry> entryForWindowClass(const QString &instance, const QString &windowClass);

private:
    void load();

    QStringList m_folders;
    bool m_loaded = false;
    QHash<QString, Entry> m_byId;
    QHash<QString, QString> m_idByLowerId;
    QHash<QString, QString> m_idByWmClass;
    QHash<QString, QString> m_idByLastPart;
    QHash<QString, std::optional<Entry>> m_classCache;
};

} // namespace quill
