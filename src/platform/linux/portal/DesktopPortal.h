// What every XDG desktop portal interface shares: the portal's name on the session bus, its object,
// the request and session interfaces, and the paths of the handles it makes for our tokens.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace quill::DesktopPortal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// The object path of a request or session ("request", "session") the portal makes for this
// connection's token: it names handles after the caller's unique name, ":1.42" becoming "1_42".
inline QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token)
{
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return path + QStringLiteral("/%1/%2/%3").arg(kind, sender, token);
}

} // namespace quill::DesktopPortal
