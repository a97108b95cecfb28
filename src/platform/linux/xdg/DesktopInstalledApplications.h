// The installed applications are the desktop entries of Type=Application.
#pragma once

#include "platform/InstalledApplications.h"

namespace quill {

class DesktopEntryIndex;

class DesktopInstalledApplications final : public InstalledApplications
{
public:
    // The index the workspace uses too, so both name an application alike.
    explicit DesktopInstalledApplications(DesktopEntryIndex &entries);

    QList<InstalledApplication> applications() override;
    std::optional<InstalledApplication> application(const QString &id) override;
    void refresh() override;

private:
    DesktopEntryIndex &m_entries;
};

} // namespace quill
