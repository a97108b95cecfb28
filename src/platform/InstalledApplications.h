// The applications installed for the user, and one of them by its id: the id a running
// application carries (Workspace), so settings kept under it apply to that application.
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace quill {

struct InstalledApplication
{
    QString id;
    QString name;
    // An absolute path to an image, or an icon theme's name; empty when none is given.
    QString icon;

    bool operator==(const InstalledApplication &) const = default;
};

class InstalledApplications
{
public:
    virtual ~InstalledApplications() = default;

    // What a user would pick from: the applications menus show, by name.
    virtual QList<InstalledApplication> applications() = 0;
    // Also one that menus don't show.
    virtual std::optional<InstalledApplication> application(const QString &id) = 0;
    // Looks again, so that programs installed or removed since are seen.
    virtual void refresh() = 0;
};

} // namespace quill
