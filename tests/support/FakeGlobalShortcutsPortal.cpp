/*
 * Implements the desktop's side of the global-shortcuts portal on a test bus. A virtual object
 * under the portal root receives every message on QtDBus's thread and queues it to handle() on the
 * owner's thread, which records the call and then answers. The answer follows the scripted
 * createAnswer, bindAnswer and binding. Sessions map session handles to application ids, and
 * bindings are kept per application id in m_bound, so they outlive a session's close. Calls kept
 * waiting sit in m_waiting until Request.Close answers them. press(), release() and
 * changeTrigger() emit signals to open sessions from that same bound state.
 */
#include "support/FakeGlobalShortcutsPortal.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMetaObject>

#include <algorithm>

namespace quill::test {

// Writes a shortcut as a D-Bus structure of its id and property map, the (sa{sv}) element of the
// lists the portal exchanges.
QDBusArgument &operator<<(QDBusArgument &argument, const FakePortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the same order operator<< writes them.
const QDBusArgument &operator>>(const QDBusArgument &argument, FakePortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

// Registered with SubPath, so request and session handles below this path reach the same virtual
// object.
const QString rootPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString implInterface = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

// Handles arrive either as a QDBusObjectPath or as a plain string; both give the path text.
QString pathOf(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

// QtDBus calls a virtual object on its own thread: every message goes to the main thread's
// handler, which answers it.
class FakeGlobalShortcutsPortal::Object final : public QDBusVirtualObject
{
public:
    explicit Object(FakeGlobalShortcutsPortal *owner)
        : m_owner(owner)
    {
    }

    // Returns true at once so QtDBus counts every message as handled; the reply is sent later by
    // handle(), which runs on the owner's thread through the queued call with its own copy of the
    // message.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, message] { owner->handle(message); }, Qt::QueuedConnection);
        return true;
    }

    // Advertises only the implementation interface's name, with no members.
    QString introspect(const QString &) const override
    {
        return QStringLiteral("<interface name=\"%1\"/>").arg(implInterface);
    }

private:
    FakeGlobalShortcutsPortal *m_owner;
};

// The metatypes are registered before the object so the first incoming message can be
// demarshalled; && stops the bus name from being claimed when the object fails to register, and
// m_registered is true only when both succeed.
FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal(QDBusConnection connection, QObject *parent)
    : QObject(parent)
    , m_connection(std::move(connection))
    , m_object(std::make_unique<Object>(this))
{
    qDBusRegisterMetaType<FakePortalShortcut>();
    qDBusRegisterMetaType<QList<FakePortalShortcut>>();
    m_registered = m_connection.registerVirtualObject(rootPath, m_object.get(), QDBusConnection::SubPath)
        && m_connection.registerService(busName);
}

// The name is given up before the object tree, so no new call can arrive for a tree being removed.
FakeGlobalShortcutsPortal::~FakeGlobalShortcutsPortal()
{
    m_connection.unregisterService(busName);
    m_connection.unregisterObject(rootPath, QDBusConnection::UnregisterTree);
}

// Counts recorded calls by method; after two BindShortcuts and one CreateSession,
// count("BindShortcuts") is 2.
int FakeGlobalShortcutsPortal::count(const QString &method) const
{
    int result = 0;
    for (const Call &call : m_calls)
        result += call.method == method ? 1 : 0;
    return result;
}

// Rewrites the portal's trigger syntax in the desktop's words: "CTRL+SHIFT+space" gives
// "Ctrl+Shift+Space", "LOGO+a" gives "Meta+A", an empty trigger gives "Unassigned", and empty
// parts stay empty, so "CTRL++" gives "Ctrl++".
QString FakeGlobalShortcutsPortal::describeTrigger(const QString &preferred)
{
    if (preferred.isEmpty())
        return QStringLiteral("Unassigned");
    QStringList words;
    // Taken by value so the part can be rewritten before it is collected.
    for (QString part : preferred.split(QLatin1Char('+'))) {
        if (part == u"CTRL")
            part = QStringLiteral("Ctrl");
        else if (part == u"SHIFT")
            part = QStringLiteral("Shift");
        else if (part == u"ALT")
            part = QStringLiteral("Alt");
        else if (part == u"LOGO")
            part = QStringLiteral("Meta");
        else if (!part.isEmpty())
            part[0] = part[0].toUpper();
        words << part;
    }
    return words.join(QLatin1Char('+'));
}

// Answers an implementation method with its (response, results) pair; results default to an empty
// map.
void FakeGlobalShortcutsPortal::reply(const QDBusMessage &message, uint response, const QVariantMap &results)
{
    m_connection.send(message.createReply({QVariant::fromValue(response), QVariant::fromValue(results)}));
}

// An application with nothing bound gets an empty list under "shortcuts".
QVariantMap FakeGlobalShortcutsPortal::shortcutsResult(const QString &applicationId) const
{
    return {{QStringLiteral("shortcuts"), QVariant::fromValue(m_bound.value(applicationId))}};
}

// Only the description is carried over from the asked properties; with no assignedTriggers entry
// and preferred "CTRL+SHIFT+space", trigger_description becomes "Ctrl+Shift+Space".
FakePortalShortcut FakeGlobalShortcutsPortal::boundAs(const FakePortalShortcut &asked) const
{
    const QString preferred = asked.properties.value(QStringLiteral("preferred_trigger")).toString();
    FakePortalShortcut result {asked.id, {}};
    result.properties.insert(QStringLiteral("description"), asked.properties.value(QStringLiteral("description")));
    result.properties.insert(QStringLiteral("trigger_description"),
                             assignedTriggers.value(asked.id, describeTrigger(preferred)));
    return result;
}

void FakeGlobalShortcutsPortal::handle(const QDBusMessage &message)
{
    const QString member = message.member();
    const QVariantList arguments = message.arguments();
    // A closed request answers its kept call with response 2 and then replies to the Close itself;
    // take() removes the entry so a second Close answers nothing again.
    if (message.interface() == u"org.freedesktop.impl.portal.Request" && member == u"Close") {
        m_calls.append({QStringLiteral("CloseRequest"), {}, {}, {}});
        if (m_waiting.contains(message.path()))
            reply(m_waiting.take(message.path()), 2);
        m_connection.send(message.createReply());
        return;
    }
    if (message.interface() == u"org.freedesktop.impl.portal.Session" && member == u"Close") {
        // The session's application id is recorded before the session is forgotten; its bindings
        // stay in m_bound for the application's next session.
        m_calls.append({QStringLiteral("CloseSession"), message.path(), m_sessions.value(message.path()), {}});
        m_sessions.remove(message.path());
        m_connection.send(message.createReply());
        return;
    }
    // Messages on any other interface: GetAll gets an empty map, every other member an
    // UnknownMethod error.
    if (message.interface() != implInterface) {
        // The frontend's proxy asks for properties once; we have none.
        if (member == u"GetAll")
            m_connection.send(message.createReply(QVariant::fromValue(QVariantMap())));
        else
            m_connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return;
    }
    // Arguments are read as request handle (0), session handle (1), application id (2) and options
    // (3); a shorter call falls through to the InvalidArgs reply at the end.
    if (member == u"CreateSession" && arguments.size() >= 4) {
        const QString session = pathOf(arguments.at(1));
        const QString applicationId = arguments.at(2).toString();
        QList<FakePortalShortcut> asked;
        // The shortcuts option arrives still marshalled; when it is absent or of another type,
        // asked stays empty.
        const QVariant shortcuts = qdbus_cast<QVariantMap>(arguments.at(3)).value(QStringLiteral("shortcuts"));
        if (shortcuts.userType() == qMetaTypeId<QDBusArgument>())
            shortcuts.value<QDBusArgument>() >> asked;
        // Recorded before the answer is chosen, so refused, failed and waiting calls are counted
        // too.
        m_calls.append({member, session, applicationId, asked});
        if (createAnswer == Answer::never) {
            // A waiting create opens no session; only a Request.Close on its request handle
            // answers it.
            m_waiting.insert(pathOf(arguments.at(0)), message);
            return;
        }
        if (createAnswer == Answer::refuse) {
            reply(message, 1);
            return;
        }
        if (createAnswer == Answer::noInterface) {
            m_connection.send(message.createErrorReply(
                QDBusError::UnknownInterface,
                QStringLiteral("No such interface \"%1\" on object at path %2").arg(implInterface, rootPath)));
            return;
        }
        // Only a granted create opens a session.
        m_sessions.insert(session, applicationId);
        // Only ids not yet bound are added, so earlier bindings and their triggers survive a new
        // session, unlike onBind, which replaces them.
        if (binding == Binding::onCreateSession) {
            QList<FakePortalShortcut> &bound = m_bound[applicationId];
            for (const FakePortalShortcut &shortcut : std::as_const(asked)) {
                const bool has = std::any_of(bound.cbegin(), bound.cend(),
                                             [&](const FakePortalShortcut &known) { return known.id == shortcut.id; });
                if (!has)
                    bound.append(boundAs(shortcut));
            }
        }
        // The reply lists everything bound for the application, including bindings from earlier
        // sessions.
        reply(message, 0, shortcutsResult(applicationId));
        return;
    }
    if (member == u"ListShortcuts" && arguments.size() >= 2) {
        const QString session = pathOf(arguments.at(1));
        const QString applicationId = m_sessions.value(session);
        m_calls.append({member, session, applicationId, {}});
        reply(message, 0, shortcutsResult(applicationId));
        return;
    }
    // The shortcuts are read from argument 2; a call with fewer than five arguments gets
    // InvalidArgs.
    if (member == u"BindShortcuts" && arguments.size() >= 5) {
        const QString session = pathOf(arguments.at(1));
        const QString applicationId = m_sessions.value(session);
        QList<FakePortalShortcut> asked;
        arguments.at(2).value<QDBusArgument>() >> asked;
        m_calls.append({member, session, applicationId, asked});
        if (bindAnswer == Answer::never) {
            m_waiting.insert(pathOf(arguments.at(0)), message);
            return;
        }
        if (bindAnswer == Answer::refuse) {
            reply(message, 1);
            return;
        }
        // Under onCreateSession and never, the bind succeeds but binds and reports nothing.
        if (binding != Binding::onBind) {
            reply(message, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(QList<FakePortalShortcut>())}});
            return;
        }
        // Added to what it keeps for the application, replacing a binding of the same id.
        QList<FakePortalShortcut> &bound = m_bound[applicationId];
        // With [a, b] bound and [b, c] asked, the result is [a, b, c], where b is rebuilt from the
        // new request and moves to the end.
        for (const FakePortalShortcut &shortcut : std::as_const(asked)) {
            bound.erase(std::remove_if(bound.begin(), bound.end(),
                                       [&](const FakePortalShortcut &known) { return known.id == shortcut.id; }),
                        bound.end());
            bound.append(boundAs(shortcut));
        }
        reply(message, 0, shortcutsResult(applicationId));
        return;
    }
    // Any other member, or a known one with too few arguments, gets InvalidArgs.
    m_connection.send(message.createErrorReply(QDBusError::InvalidArgs, member));
}

// Sends the signal with the session handle, the id, a zero qulonglong and empty options to each
// open session whose application has the id bound. Two sessions of one application each get a
// copy, and lastEmission is set just before each send.
bool FakeGlobalShortcutsPortal::emitTransition(const QString &signal, const QString &id)
{
    bool emitted = false;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        const QList<FakePortalShortcut> bound = m_bound.value(it.value());
        const bool has = std::any_of(bound.cbegin(), bound.cend(),
                                     [&](const FakePortalShortcut &shortcut) { return shortcut.id == id; });
        if (!has)
            continue;
        QDBusMessage message = QDBusMessage::createSignal(rootPath, implInterface, signal);
        message << QVariant::fromValue(QDBusObjectPath(it.key())) << id << QVariant::fromValue(qulonglong(0))
                << QVariantMap();
        m_lastEmission = std::chrono::steady_clock::now();
        m_connection.send(message);
        emitted = true;
    }
    return emitted;
}

// Only m_bound changes and no signal is sent, so clients learn of the removal at their next list
// or session.
void FakeGlobalShortcutsPortal::unbind(const QString &id)
{
    for (QList<FakePortalShortcut> &bound : m_bound)
        bound.erase(std::remove_if(bound.begin(), bound.end(),
                                   [&](const FakePortalShortcut &shortcut) { return shortcut.id == id; }),
                    bound.end());
}

// True only when at least one open session was signalled.
bool FakeGlobalShortcutsPortal::press(const QString &id) { return emitTransition(QStringLiteral("Activated"), id); }

bool FakeGlobalShortcutsPortal::release(const QString &id) { return emitTransition(QStringLiteral("Deactivated"), id); }

// Every application's copy of the id gets the new trigger. Then each open session receives
// ShortcutsChanged with its application's full list, even when that application lacks the id or
// the id is bound nowhere.
void FakeGlobalShortcutsPortal::changeTrigger(const QString &id, const QString &trigger)
{
    for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
        for (FakePortalShortcut &shortcut : it.value()) {
            if (shortcut.id == id)
                shortcut.properties.insert(QStringLiteral("trigger_description"), trigger);
        }
    }
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        QDBusMessage message = QDBusMessage::createSignal(rootPath, implInterface, QStringLiteral("ShortcutsChanged"));
        message << QVariant::fromValue(QDBusObjectPath(it.key())) << QVariant::fromValue(m_bound.value(it.value()));
        m_connection.send(message);
    }
}

} // namespace quill::test
