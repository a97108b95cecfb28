/*
 * Lists and looks up applications in the desktop entry index it is given, counting only entries of
 * type Application. The listing also drops entries flagged noDisplay and sorts what is left for
 * display. refresh() rescans that same index, so later calls see the rescan.
 */
#include "platform/linux/xdg/DesktopInstalledApplications.h"

#include "platform/linux/xdg/DesktopEntryIndex.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>

namespace quill {

namespace {
InstalledApplication fromEntry(const DesktopEntryIndex::Entry &entry)
{
    // An entry with an empty name is shown under its id, so no application comes out nameless.
    return InstalledApplication {entry.id, entry.name.isEmpty() ? entry.id : entry.name, entry.icon};
}
} // namespace

DesktopInstalledApplications::DesktopInstalledApplications(DesktopEntryIndex &entries)
    : m_entries(entries)
{
}

QList<InstalledApplication> DesktopInstalledApplications::applications()
{
    QList<InstalledApplication> found;
    for (const DesktopEntryIndex::Entry &entry : m_entries.entries()) {
        if (entry.type == QLatin1String("Application") && !entry.noDisplay)
            found.append(fromEntry(entry));
    }
    QCollator collator {QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Names are compared case-insensitively in the current locale's order. When the collator ranks
    // two names equal, such as "Files" and "files", the id decides, so their order is fixed.
    std::sort(found.begin(), found.end(), [&](const InstalledApplication &a, const InstalledApplication &b) {
        const int order = collator.compare(a.name, b.name);
        return order != 0 ? order < 0 : a.id < b.id;
    });
    return found;
}

std::optional<InstalledApplication> DesktopInstalledApplications::application(const QString &id)
{
    const std::optional<DesktopEntryIndex::Entry> entry = m_entries.entry(id);
    // Unlike applications(), a lookup by id ignores noDisplay, so a hidden application can still
    // be found by its id.
    if (!entry || entry->type != QLatin1String("Application"))
        return std::nullopt;
    return fromEntry(*entry);
}

void DesktopInstalledApplications::refresh() { m_entries.rescan(); }

} // namespace quill
