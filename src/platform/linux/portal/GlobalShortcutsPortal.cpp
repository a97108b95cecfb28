/*
 * Carries the portal's shortcut list across QtDBus and asks the session's portal for the
 * interface's version. The two operators marshal a Shortcut as the (sa{sv}) structure, and
 * registerTypes gives them to QtDBus; version reads the property through a blocking
 * Properties.Get.
 */
#include "platform/linux/portal/GlobalShortcutsPortal.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

namespace quill {

namespace GlobalShortcutsPortal {

void registerTypes()
{
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

uint version(const QDBusConnection &bus, std::chrono::milliseconds timeout)
{
    if (!bus.isConnected())
        return 0;
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, int(timeout.count()));
    // Any error reply, a timeout included, or a reply without arguments gives 0, the same as a
    // portal without the interface.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    // The property comes back wrapped in a variant.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace GlobalShortcutsPortal

} // namespace quill
