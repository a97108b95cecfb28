#include "platform/linux/x11/X11Permissions.h"

#include "platform/AudioInput.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace quill {

namespace {
const QString consentKey = QStringLiteral("screen_text_consent");

QDBusMessage statusCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                          QStringLiteral("org.freedesktop.DBus.Properties"), method);
}

// The bus launcher answers a look at once on an idle desktop; a busy one can hold it for
// seconds, and a stuck session bus no longer than this.
constexpr int statusTimeoutMs = 5000;
// Switching it on, the launcher first stores the setting (dconf, started on demand) and only
// then answers: seconds on a loaded machine.
constexpr int enableTimeoutMs = 15000;

// The session bus the environment names now (Qt's shared connection keeps the first one).
QDBusConnection sessionBus()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty())
        return QDBusConnection::sessionBus();
    return QDBusConnection::connectToBus(address, QStringLiteral("quill-a11y-status-") + address);
}
} // namespace

X11Permissions::X11Permissions(X11Connection &connection, KeyValueStore &store, AudioInput &microphone)
    : m_connection(connection)
    , m_store(store)
    , m_microphone(microphone)
{
    if (!connection.isValid())
        return;
    Display *display = connection.display();
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    m_xtest = XTestQueryExtension(display, &event, &error, &major, &minor);
    int opcode = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        int xiMajor = 2;
        int xiMinor = 2;
        m_xinput22 = XIQueryVersion(display, &xiMajor, &xiMinor) == Success && (xiMajor > 2 || xiMinor >= 2);
    }
}

bool X11Permissions::isAccessibilityBusEnabled()
{
    if (!m_connection.isValid())
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    const bool found
        = XGetWindowProperty(m_connection.display(), m_connection.rootWindow(), m_connection.atom("AT_SPI_BUS"), 0,
                             1024, False, AnyPropertyType, &type, &format, &count, &after, &data)
            == Success
        && type != None && count > 0;
    if (data)
        XFree(data);
    return found;
}

bool X11Permissions::isAtSpiEnabled()
{
    QDBusMessage call = statusCall(QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = sessionBus().call(call, QDBus::Block, statusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool X11Permissions::enableAtSpi()
{
    QDBusMessage call = statusCall(QStringLiteral("Set"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    // What the launcher says afterwards counts, whatever the answer to the switch: one that took
    // longer still may have switched it on (the look waits behind the switch).
    sessionBus().call(call, QDBus::Block, enableTimeoutMs);
    return isAtSpiEnabled();
}

QCoro::Task<bool> X11Permissions::hasMicrophone()
{
    const std::optional<AudioInput::Format> device = co_await m_microphone.defaultInputFormat();
    co_return device.has_value();
}

bool X11Permissions::hasScreenTextConsent() { return m_store.boolValue(consentKey).value_or(false); }

void X11Permissions::recordScreenTextConsent(bool granted) { m_store.setBool(consentKey, granted); }

} // namespace quill
