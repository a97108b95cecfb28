// The desktop entry of a running process, for windows the display server names nothing of (native
// Wayland ones): the systemd scope the desktop launched it in (app-<launcher>-<id>-<n>.scope,
// app-flatpak-<id>-<n>.scope), the entry GIO launched it from (GIO_LAUNCHED_DESKTOP_FILE), the
// name its application gives itself on the accessibility bus (GTK's program name, often the id),
// then its executable's name as a window class would be matched.
#pragma once

#include "platform/linux/xdg/DesktopEntryIndex.h"

#include <QString>

#include <optional>

namespace quill {

struct ProcessDescription
{
    // Absent when no entry matches.
    std::optional<DesktopEntryIndex::Entry> entry;
    // What to call it without an entry: the bus name, else the executable's name.
    QString fallbackName;
};

ProcessDescription describeProcess(qint64 pid, const QString &busApplicationName, DesktopEntryIndex &entries,
                                   const QString &procRoot = QStringLiteral("/proc"));

// The desktop id in a systemd scope or service unit name, when it is one the index knows.
std::optional<QString> desktopIdOfUnit(const QString &unit, DesktopEntryIndex &entries);

} // namespace quill
