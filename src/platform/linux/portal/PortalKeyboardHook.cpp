/*
 * Gets global shortcuts from the desktop portal in a chain of asynchronous steps that m_stage
 * follows: registration, a version read, one session, a listing of what the desktop already bound,
 * and a bind of only what is missing. Each portal request goes through request(), which listens
 * for the Response on the expected request path and arms a timer. Its callback then runs at most
 * once, from requestAnswered or a failed call reply; a timeout drops it. Triggers the desktop
 * reports are kept in m_triggers, and Activated and Deactivated on our session become
 * namedShortcutEvent while running.
 */
#include "platform/linux/portal/PortalKeyboardHook.h"

#include "platform/linux/portal/GlobalShortcutsPortal.h"
#include "platform/linux/x11/X11KeyNames.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <X11/Xlib.h>

namespace quill {

namespace {

namespace Portal = GlobalShortcutsPortal;

// The portal's responses; callFailed is ours, for a method call that got an error back.
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;
constexpr uint responseOther = 2;
// Kept apart from the portal's own codes 0 to 2, so a callback can tell a method call that failed
// from a request the desktop answered.
constexpr uint responseCallFailed = 100;

// One session for the process, under a name that is the same at every start.
const QString sessionToken = QStringLiteral("quillbend_shortcuts");

// Errors meaning nothing on the bus implements the call; request() turns them into
// responseCallFailed, which bindShortcuts reports as unavailable rather than failed.
bool isMissingInterface(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownObject:
    case QDBusError::ServiceUnknown:
        return true;
    default:
        return false;
    }
}

} // namespace

PortalKeyboardHook::PortalKeyboardHook(QDBusConnection bus, Options options, QObject *parent)
    : KeyboardHook(parent)
    , m_bus(std::move(bus))
    , m_options(std::move(options))
{
    // Needed before any reply is read, so that takeShortcuts can demarshal a(sa{sv}).
    Portal::registerTypes();
}

PortalKeyboardHook::PortalKeyboardHook(QDBusConnection bus, QObject *parent)
    : PortalKeyboardHook(std::move(bus), Options(), parent)
{
}

// The answers of requests still pending are never called. Their timers and watchers are children
// of this object and go with it.
PortalKeyboardHook::~PortalKeyboardHook()
{
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
        m_bus.disconnect(Portal::service, it.key(), Portal::requestInterface, QStringLiteral("Response"), this,
                         SLOT(requestAnswered(QDBusMessage)));
    if (m_running)
        connectSignals(false);
    closeSession();
}

// Modifiers come in a fixed order ahead of the keysym's Xlib name, e.g. control and shift on the
// keysym named "a" give "CTRL+SHIFT+a". A key name without a keysym, or a keysym Xlib can't name,
// gives an empty string, which portalShortcuts leaves out.
QString PortalKeyboardHook::preferredTrigger(const KeyCombination &combination)
{
    const std::optional<quint32> keysym = keysymForKeyName(combination.keyName);
    const char *name = keysym ? XKeysymToString(*keysym) : nullptr;
    if (!name)
        return {};
    QStringList parts;
    if (combination.modifiers & KeyModifier::control)
        parts << QStringLiteral("CTRL");
    if (combination.modifiers & KeyModifier::alt)
        parts << QStringLiteral("ALT");
    if (combination.modifiers & KeyModifier::shift)
        parts << QStringLiteral("SHIFT");
    if (combination.modifiers & KeyModifier::super)
        parts << QStringLiteral("LOGO");
    parts << QString::fromLatin1(name);
    return parts.join(QLatin1Char('+'));
}

bool PortalKeyboardHook::start()
{
    // Repeated starts do nothing; with no bus connection the problem becomes unavailable.
    if (m_running)
        return true;
    if (!m_bus.isConnected()) {
        setProblem(Problem::unavailable);
        return false;
    }
    m_running = true;
    connectSignals(true);
    // The session outlives a stop(): the shortcuts the desktop bound stay ours.
    if (m_stage == Stage::idle)
        registerApplication();
    return true;
}

void PortalKeyboardHook::stop()
{
    // Only the portal signals are unhooked; the session and any pending request stay.
    if (!m_running)
        return;
    m_running = false;
    connectSignals(false);
}

QList<KeyCombination> PortalKeyboardHook::setCombinations(const QList<KeyCombination> &combinations)
{
    // The list is only kept: nothing is sent to the portal, and the returned list is always empty.
    m_combinations = combinations;
    return {};
}

void PortalKeyboardHook::setNamedShortcuts(const QList<NamedShortcut> &shortcuts)
{
    // An unchanged list sends nothing. In idle or creating, the new list is only kept, and
    // createSession's answer lists it when it is not empty.
    if (shortcuts == m_wanted)
        return;
    m_wanted = shortcuts;
    // Mid-request, the stage that ends looks at the new list.
    if (m_stage == Stage::created || m_stage == Stage::bound)
        listShortcuts();
}

bool PortalKeyboardHook::configureShortcuts()
{
    if (!canConfigureShortcuts())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path, Portal::interface,
                                                       QStringLiteral("ConfigureShortcuts"));
    // The empty string is the parent window and the map the options. The result says only whether
    // the message went out, not what the desktop did.
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap();
    return m_bus.send(call);
}

void PortalKeyboardHook::connectSignals(bool connect)
{
    // One helper makes or undoes the same three links, so start, stop and the destructor stay
    // symmetric. The slots check the session path themselves.
    const auto link = [this, connect](const QString &name, const char *slot) {
        if (connect)
            m_bus.connect(Portal::service, Portal::path, Portal::interface, name, this, slot);
        else
            m_bus.disconnect(Portal::service, Portal::path, Portal::interface, name, this, slot);
    };
    link(QStringLiteral("Activated"), SLOT(shortcutActivated(QDBusMessage)));
    link(QStringLiteral("Deactivated"), SLOT(shortcutDeactivated(QDBusMessage)));
    link(QStringLiteral("ShortcutsChanged"), SLOT(shortcutsChanged(QDBusMessage)));
}

void PortalKeyboardHook::registerApplication()
{
    // The Register reply is not looked at, error or not; the version read after it decides whether
    // the chain goes on.
    m_stage = Stage::creating;
    // Only newer portals have the registry; it must come before any other call of ours.
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path, Portal::registryInterface,
                                                       QStringLiteral("Register"));
    call << m_options.applicationId << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_options.requestTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        QDBusMessage get = QDBusMessage::createMethodCall(
            Portal::service, Portal::path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << Portal::interface << QStringLiteral("version");
        auto *version = new QDBusPendingCallWatcher(m_bus.asyncCall(get, int(m_options.requestTimeout.count())), this);
        connect(version, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answered) {
            answered->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *answered;
            // A failed read ends the chain in idle, so a later start() tries again: unanswered for
            // no reply or a timeout, unavailable for anything else.
            if (reply.isError()) {
                m_stage = Stage::idle;
                const QDBusError::ErrorType error = reply.error().type();
                setProblem(error == QDBusError::NoReply || error == QDBusError::Timeout ? Problem::unanswered
                                                                                        : Problem::unavailable);
                return;
            }
            m_version = reply.value().variant().toUInt();
            createSession();
        });
    });
}

void PortalKeyboardHook::createSession()
{
    QVariantMap options;
    // The fixed token gives the same session path at every start.
    options.insert(QStringLiteral("session_handle_token"), sessionToken);
    // Some desktops (Plasma 5.27) register shortcuts only from here, and answer a later bind
    // with success and nothing bound: asking here too costs the others nothing.
    if (!m_wanted.isEmpty())
        options.insert(QStringLiteral("shortcuts"), QVariant::fromValue(portalShortcuts(m_wanted)));
    request(QStringLiteral("CreateSession"), {options}, m_options.requestTimeout,
            [this](uint response, const QVariantMap &results) {
                if (response != responseSuccess) {
                    m_stage = Stage::idle;
                    // An error here is a desktop without the interface behind a portal that
                    // advertises it (another desktop's backend): no shortcuts to be had.
                    setProblem(response == responseCancelled ? Problem::refused : Problem::unavailable);
                    return;
                }
                // A string in the interface's first version, an object path in some later ones.
                const QVariant handle = results.value(QStringLiteral("session_handle"));
                m_session = handle.userType() == qMetaTypeId<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                                : handle.toString();
                // With no wanted shortcuts the chain waits in created until setNamedShortcuts
                // brings some.
                m_stage = Stage::created;
                if (!m_wanted.isEmpty())
                    listShortcuts();
            });
}

// Each named shortcut becomes its id and description, plus preferred_trigger when a preferred
// combination exists and maps to a keysym name.
QList<GlobalShortcutsPortal::Shortcut> PortalKeyboardHook::portalShortcuts(const QList<NamedShortcut> &named)
{
    QList<Portal::Shortcut> shortcuts;
    for (const NamedShortcut &wanted : named) {
        Portal::Shortcut shortcut {wanted.id, {}};
        shortcut.properties.insert(QStringLiteral("description"), wanted.description);
        const QString trigger = wanted.preferred ? preferredTrigger(*wanted.preferred) : QString();
        if (!trigger.isEmpty())
            shortcut.properties.insert(QStringLiteral("preferred_trigger"), trigger);
        shortcuts.append(shortcut);
    }
    return shortcuts;
}

void PortalKeyboardHook::listShortcuts()
{
    m_stage = Stage::listing;
    // The copy lets the answer see whether the list changed meanwhile; if so, it lists again
    // rather than binding for a stale list.
    const QList<NamedShortcut> asked = m_wanted;
    request(QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap()},
            m_options.requestTimeout, [this, asked](uint response, const QVariantMap &results) {
                if (response == responseSuccess)
                    takeShortcuts(results.value(QStringLiteral("shortcuts")), false);
                if (asked != m_wanted) {
                    listShortcuts();
                    return;
                }
                // What the desktop has stays as it is: binding it again would open its dialog
                // (or, on Plasma 5.27, its settings) at every start.
                const QList<NamedShortcut> missing = unboundShortcuts();
                if (missing.isEmpty()) {
                    m_stage = Stage::bound;
                    setProblem(Problem::none);
                    return;
                }
                bindShortcuts(missing);
            });
}

void PortalKeyboardHook::bindShortcuts(const QList<NamedShortcut> &missing)
{
    m_stage = Stage::binding;
    const QList<NamedShortcut> asked = m_wanted;
    // Uses the longer bindTimeout for the answer, since the desktop may show a dialog first.
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(portalShortcuts(missing)), QString(),
             QVariantMap()},
            m_options.bindTimeout, [this, asked](uint response, const QVariantMap &results) {
                // Added to what was listed: a desktop may answer with only what it bound now.
                if (response == responseSuccess)
                    takeShortcuts(results.value(QStringLiteral("shortcuts")), true);
                // The stage is bound whatever the response, so a later list change or
                // ShortcutsChanged can move it again.
                m_stage = Stage::bound;
                if (asked != m_wanted) {
                    listShortcuts();
                    return;
                }
                // A success counts only for what the answer lists.
                if (response == responseSuccess)
                    setProblem(unboundShortcuts().isEmpty() ? Problem::none : Problem::unbound);
                else if (response == responseCancelled)
                    setProblem(Problem::refused);
                else
                    setProblem(response == responseCallFailed ? Problem::unavailable : Problem::failed);
            });
}

// The answer's wait is the timer; the method call's own reply uses requestTimeout, since it only
// hands back the request path. For unique name :1.42, the third request gets token quillbend3 and
// is awaited at the portal path plus /request/1_42/quillbend3.
void PortalKeyboardHook::request(const QString &method, QVariantList arguments, std::chrono::milliseconds timeout,
                                 Answer answer)
{
    const QString token = QStringLiteral("quillbend%1").arg(++m_nextToken);
    // Every caller passes the options map last; an empty list here would be undefined for
    // takeLast.
    QVariantMap options = arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // Listening before the call: the answer may come before the call's own reply.
    const QString expected = Portal::handlePath(m_bus, QStringLiteral("request"), token);
    m_bus.connect(Portal::service, expected, Portal::requestInterface, QStringLiteral("Response"), this,
                  SLOT(requestAnswered(QDBusMessage)));
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, expected] { requestTimedOut(expected); });
    timer->start(timeout);
    m_pending.insert(expected, {answer, timer});

    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path, Portal::interface, method);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_options.requestTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, expected](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        // The Response or the timer may already have settled the request.
        if (!m_pending.contains(expected))
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (reply.isError()) {
            const QDBusError::ErrorType error = reply.error().type();
            // No reply to the call is handled like an unanswered request: the request is closed,
            // and the callback is never called.
            if (error == QDBusError::NoReply || error == QDBusError::Timeout) {
                requestTimedOut(expected);
                return;
            }
            const Pending pending = m_pending.value(expected);
            forgetRequest(expected);
            pending.answer(isMissingInterface(reply.error()) ? responseCallFailed : responseOther, {});
            return;
        }
        // Portals older than the handle_token rule name the request themselves.
        const QString handle = reply.value().path();
        // The portal used our token, so the link and timer already fit.
        if (handle == expected)
            return;
        // An older portal's own path: the Response link, the pending entry and the timer's target
        // all move to it.
        Pending pending = m_pending.take(expected);
        m_bus.disconnect(Portal::service, expected, Portal::requestInterface, QStringLiteral("Response"), this,
                         SLOT(requestAnswered(QDBusMessage)));
        m_bus.connect(Portal::service, handle, Portal::requestInterface, QStringLiteral("Response"), this,
                      SLOT(requestAnswered(QDBusMessage)));
        disconnect(pending.timer, nullptr, this, nullptr);
        connect(pending.timer, &QTimer::timeout, this, [this, handle] { requestTimedOut(handle); });
        m_pending.insert(handle, pending);
    });
}

// On an unknown handle, take gives an empty Pending, so only the disconnect is tried.
void PortalKeyboardHook::forgetRequest(const QString &handle)
{
    const Pending pending = m_pending.take(handle);
    if (pending.timer)
        pending.timer->deleteLater();
    m_bus.disconnect(Portal::service, handle, Portal::requestInterface, QStringLiteral("Response"), this,
                     SLOT(requestAnswered(QDBusMessage)));
}

void PortalKeyboardHook::requestAnswered(const QDBusMessage &message)
{
    const QString handle = message.path();
    // Answers on unknown paths, or with fewer than two arguments, are ignored.
    if (!m_pending.contains(handle) || message.arguments().size() < 2)
        return;
    const Pending pending = m_pending.value(handle);
    // The entry is copied and forgotten before the callback runs, so the callback can't run twice
    // and can start another request freely.
    forgetRequest(handle);
    const uint response = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    pending.answer(response, results);
}

void PortalKeyboardHook::requestTimedOut(const QString &handle)
{
    if (!m_pending.contains(handle))
        return;
    forgetRequest(handle);
    // The desktop may still be showing its dialog: it goes, and a later answer finds nobody.
    m_bus.send(
        QDBusMessage::createMethodCall(Portal::service, handle, Portal::requestInterface, QStringLiteral("Close")));
    // Creating goes back to idle so that a later start() begins anew. Listing or binding goes to
    // bound, where a list change or ShortcutsChanged can move it again.
    if (m_stage == Stage::creating)
        m_stage = Stage::idle;
    else if (m_stage == Stage::listing || m_stage == Stage::binding)
        m_stage = Stage::bound;
    setProblem(Problem::unanswered);
}

void PortalKeyboardHook::takeShortcuts(const QVariant &list, bool add)
{
    QList<Portal::Shortcut> shortcuts;
    // Anything that doesn't arrive as a QDBusArgument counts as an empty list.
    if (list.userType() == qMetaTypeId<QDBusArgument>())
        list.value<QDBusArgument>() >> shortcuts;
    // Without add the map is replaced, with add it is merged; e.g. {a} plus a bind answer {b}
    // gives {a, b}, while a later change listing only b leaves {b}. The signal fires only on a
    // real change.
    QMap<QString, QString> triggers = add ? m_triggers : QMap<QString, QString>();
    for (const Portal::Shortcut &shortcut : std::as_const(shortcuts))
        triggers.insert(shortcut.id, shortcut.properties.value(QStringLiteral("trigger_description")).toString());
    if (triggers == m_triggers)
        return;
    m_triggers = triggers;
    Q_EMIT assignedTriggersChanged();
}

QList<NamedShortcut> PortalKeyboardHook::unboundShortcuts() const
{
    QList<NamedShortcut> missing;
    for (const NamedShortcut &wanted : m_wanted) {
        // An id counts as bound whenever the desktop listed it, even with an empty trigger
        // description.
        if (!m_triggers.contains(wanted.id))
            missing.append(wanted);
    }
    return missing;
}

void PortalKeyboardHook::setProblem(Problem problem)
{
    // Emits only on a change.
    if (problem == m_problem)
        return;
    m_problem = problem;
    Q_EMIT problemChanged();
}

void PortalKeyboardHook::closeSession()
{
    // Nothing is sent before a session exists. Closing returns the stage to idle, so the next
    // start() registers again.
    if (m_session.isEmpty())
        return;
    m_bus.send(
        QDBusMessage::createMethodCall(Portal::service, m_session, Portal::sessionInterface, QStringLiteral("Close")));
    m_session.clear();
    m_stage = Stage::idle;
}

void PortalKeyboardHook::shortcutActivated(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Only events for our session's path, and only while running, count; argument 1 is the
    // shortcut id.
    if (!m_running || arguments.size() < 2 || arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    Q_EMIT namedShortcutEvent(arguments.at(1).toString(), Transition::press);
}

void PortalKeyboardHook::shortcutDeactivated(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Same checks as Activated, reported as a release.
    if (!m_running || arguments.size() < 2 || arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    Q_EMIT namedShortcutEvent(arguments.at(1).toString(), Transition::release);
}

void PortalKeyboardHook::shortcutsChanged(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // Read even while stopped, so m_triggers stays current; the full list replaces the map.
    if (arguments.size() < 2 || arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    takeShortcuts(arguments.at(1), false);
    // The user bound in the desktop's settings what it left unbound, or took one away.
    if (m_stage == Stage::bound && (m_problem == Problem::none || m_problem == Problem::unbound))
        setProblem(unboundShortcuts().isEmpty() ? Problem::none : Problem::unbound);
}

} // namespace quill
