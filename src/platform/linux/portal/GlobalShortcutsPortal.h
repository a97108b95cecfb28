// The desktop portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts) as QtDBus sees
// them: the shortcut list's wire type, and whether the session's portal offers the interface.
#pragma once

#include "platform/linux/portal/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>

namespace quill {

namespace GlobalShortcutsPortal {

using DesktopPortal::handlePath;
using DesktopPortal::path;
using DesktopPortal::requestInterface;
using DesktopPortal::service;
using DesktopPortal::sessionInterface;
inline const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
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

QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut);
const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut);

} // namespace GlobalShortcutsPortal

} // namespace quill

Q_DECLARE_METATYPE(quill::GlobalShortcutsPortal::Shortcut)
