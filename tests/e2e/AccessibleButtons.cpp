/*
 * Finds a process's showing widgets by walking its AT-SPI accessibility tree over D-Bus. inTreeOf
 * asks the session bus's org.a11y.Bus for the accessibility bus address and opens a connection of
 * its own there. It then matches each application under the registry root to the process id before
 * handing that application to a finder. findShowing searches depth-first with the small call
 * helpers, each of which blocks up to answerMs and gives nothing or false on a failed reply. Both
 * connections are closed by scope guards when inTreeOf returns.
 */
#include "AccessibleButtons.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QScopeGuard>
#include <QUuid>

#include <functional>
#include <utility>

namespace quill::test {
namespace {

// at-spi2-core's values (atspi-constants.h).
constexpr uint labelRole = 29;
constexpr uint pushButtonRole = 43;
constexpr uint showingState = 25;
constexpr uint screenCoordinates = 0;
// Milliseconds each blocking call waits for its reply.
constexpr int answerMs = 5000;

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");

using Node = std::pair<QString, QDBusObjectPath>;

// Sends one blocking method call to the node's bus name and object path. An error reply, a timeout
// or a reply without arguments gives nullopt, so callers may take first() unchecked.
std::optional<QList<QVariant>> call(const QDBusConnection &bus, const Node &node, const QString &interface,
                                    const QString &method, const QList<QVariant> &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(node.first, node.second.path(), interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, answerMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments();
}

// GetChildren answers an array of (bus name, object path) structures, read in order into Nodes. A
// failed call gives an empty list, which ends the search below that node.
QList<Node> children(const QDBusConnection &bus, const Node &node)
{
    QList<Node> found;
    const auto reply = call(bus, node, accessibleInterface, QStringLiteral("GetChildren"));
    if (!reply)
        return found;
    const QDBusArgument list = reply->first().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        Node child;
        list.beginStructure();
        list >> child.first >> child.second;
        list.endStructure();
        found.append(child);
    }
    list.endArray();
    return found;
}

QString name(const QDBusConnection &bus, const Node &node)
{
    // Reads the Name property through the standard Properties interface, where the value arrives
    // wrapped in a variant. A failed call gives an empty string.
    const auto reply = call(bus, node, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                            {accessibleInterface, QStringLiteral("Name")});
    return reply ? reply->first().value<QDBusVariant>().variant().toString() : QString();
}

bool isShowing(const QDBusConnection &bus, const Node &node)
{
    const auto reply = call(bus, node, accessibleInterface, QStringLiteral("GetState"));
    if (!reply)
        return false;
    QList<uint> words;
    reply->first().value<QDBusArgument>() >> words;
    // The state set is an array of 32-bit words, with state n at bit n%32 of word n/32, so showing
    // is bit 25 of word 0. A reply too short to hold that word counts as not showing.
    return words.size() > int(showingState / 32) && ((words[showingState / 32] >> (showingState % 32)) & 1u) != 0;
}

std::optional<QRect> extents(const QDBusConnection &bus, const Node &node)
{
    const auto reply = call(bus, node, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"),
                            {QVariant::fromValue(screenCoordinates)});
    if (!reply)
        return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument box = reply->first().value<QDBusArgument>();
    box.beginStructure();
    box >> x >> y >> width >> height;
    box.endStructure();
    return QRect(x, y, width, height);
}

using Match = std::function<bool(const QString &)>;

// Pre-order: a node matching role, name and showing state is returned before its children are
// visited, and the first match in child order wins. Name and state are fetched only once the role
// matches.
std::optional<Node> findShowing(const QDBusConnection &bus, const Node &node, uint wantedRole, const Match &matches,
                                int depth)
{
    const auto role = call(bus, node, accessibleInterface, QStringLiteral("GetRole"));
    if (role && role->first().toUInt() == wantedRole && matches(name(bus, node)) && isShowing(bus, node))
        return node;
    // Recursion stops past depth 40, bounding how deep the search goes.
    if (depth > 40)
        return std::nullopt;
    for (const Node &child : children(bus, node)) {
        if (const auto found = findShowing(bus, child, wantedRole, matches, depth + 1))
            return found;
    }
    return std::nullopt;
}

// Runs `find` on the accessibility tree of process `pid`, on a connection of its own to the
// accessibility bus of the session bus of this moment (each test has a private one).
template<typename Result>
std::optional<Result> inTreeOf(qint64 pid,
                               const std::function<std::optional<Result>(const QDBusConnection &, const Node &)> &find)
{
    // A random suffix gives each call a fresh connection, since connectToBus with a name already
    // in use returns that existing connection.
    const QString sessionName = QStringLiteral("e2e-session-") + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection session
        = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), sessionName);
    const auto closeSession = qScopeGuard([&] { QDBusConnection::disconnectFromBus(sessionName); });
    const auto address = call(session, {QStringLiteral("org.a11y.Bus"), QDBusObjectPath("/org/a11y/bus")},
                              QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    if (!address)
        return std::nullopt;
    const QString busName = QStringLiteral("e2e-a11y-") + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection bus = QDBusConnection::connectToBus(address->first().toString(), busName);
    const auto closeBus = qScopeGuard([&] { QDBusConnection::disconnectFromBus(busName); });
    if (!bus.isConnected())
        return std::nullopt;

    // The root's children are the applications registered on the accessibility bus.
    const Node registry {QStringLiteral("org.a11y.atspi.Registry"), QDBusObjectPath("/org/a11y/atspi/accessible/root")};
    for (const Node &application : children(bus, registry)) {
        const auto owner = call(bus, {QStringLiteral("org.freedesktop.DBus"), QDBusObjectPath("/org/freedesktop/DBus")},
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"),
                                {application.first});
        // The bus daemon maps each application's bus name to its process. The first application
        // owned by pid is searched, and its result is returned even when empty, without trying
        // later ones.
        if (owner && owner->first().toLongLong() == pid)
            return find(bus, application);
    }
    return std::nullopt;
}

} // namespace

std::optional<QRect> accessibleButton(qint64 pid, const QString &name)
{
    return inTreeOf<QRect>(pid, [&](const QDBusConnection &bus, const Node &application) -> std::optional<QRect> {
        const auto button = findShowing(
            bus, application, pushButtonRole, [&](const QString &text) { return text == name; }, 0);
        // Extents of the first showing button whose name equals name exactly.
        return button ? extents(bus, *button) : std::nullopt;
    });
}

bool showsLabel(qint64 pid, const QString &text)
{
    return inTreeOf<bool>(pid,
                          [&](const QDBusConnection &bus, const Node &application) -> std::optional<bool> {
                              const auto label = findShowing(
                                  bus, application, labelRole,
                                  [&](const QString &shown) { return shown.contains(text); }, 0);
                              // A substring match. No process, no bus answer and no label all end
                              // as false through value_or.
                              return label ? std::optional(true) : std::nullopt;
                          })
        .value_or(false);
}

} // namespace quill::test
