// The desktop portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts) as QtDBus sees
// them: the shortcut list's wire type, and whether the session's portal offers the interface.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>

namespace quill {

namespace GlobalShortcutsPortal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
inline const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");

// One element of the portal's a(sa{sv}): an id and its properties ("description",
// "preferred_trigger" asked for; "trigger_description" answered).
struct Shortcut
{
    QString id;
    QVariantMap properties;
};

// Makes the types known to QtDBus; repeated calls are harmless.
void registerTypes();

// The interface's version on the bus's portal, 0 when the portal doesn't offer it (or doesn't
// answer in time). Blocks for at most `timeout`: for the start, before the event loop runs.
uint version(const QDBusConnection &bus, std::chrono::milliseconds timeout);

// The object path of a request or session the portal makes for this connection's token.
QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token);

QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut);
const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut);

} // namespace GlobalShortcutsPortal

} // namespace quill

Q_DECLARE_METATYPE(quill::GlobalShortcutsPortal::Shortcut)
