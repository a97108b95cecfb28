#include "platform/linux/portal/RemoteDesktopKeySender.h"

#include "platform/SignalOrTimeout.h"
#include "platform/linux/portal/DesktopPortal.h"

#include <QCoro/QCoroTimer>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace quill {

namespace {

const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

constexpr uint keyboardDevice = 1;
// Kept until the user revokes it in the desktop's settings.
constexpr uint persistUntilRevoked = 2;
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;

constexpr int keyShiftL = 0xffe1;
constexpr int keyControlL = 0xffe3;
constexpr int keyV = 0x76;
constexpr int keyInsert = 0xff63;
constexpr int keyBackSpace = 0xff08;
constexpr int keyTab = 0xff09;
constexpr int keyReturn = 0xff0d;
// Keysyms of Unicode characters beyond Latin-1: this offset plus the code point.
constexpr int unicodeKeysymBase = 0x1000000;

// One request's Response signal, caught from before the call (the path is known beforehand).
class PortalResponse : public QObject
{
    Q_OBJECT
public:
    PortalResponse(QDBusConnection bus, QString path)
        : m_bus(std::move(bus))
        , m_path(std::move(path))
    {
        m_bus.connect(DesktopPortal::service, m_path, DesktopPortal::requestInterface, QStringLiteral("Response"), this,
                      SLOT(onResponse(uint, QVariantMap)));
    }
    ~PortalResponse() override
    {
        m_bus.disconnect(DesktopPortal::service, m_path, DesktopPortal::requestInterface, QStringLiteral("Response"),
                         this, SLOT(onResponse(uint, QVariantMap)));
    }

    std::optional<uint> response;
    QVariantMap results;

Q_SIGNALS:
    void answered();

public Q_SLOTS:
    void onResponse(uint code, const QVariantMap &values)
    {
        if (response)
            return;
        response = code;
        results = values;
        Q_EMIT answered();
    }

private:
    QDBusConnection m_bus;
    QString m_path;
};

} // namespace

RemoteDesktopKeySender::RemoteDesktopKeySender(QDBusConnection bus, KeyValueStore &settings, Timings timings,
                                               QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_settings(settings)
    , m_timings(timings)
{
}

RemoteDesktopKeySender::RemoteDesktopKeySender(QDBusConnection bus, KeyValueStore &settings, QObject *parent)
    : RemoteDesktopKeySender(std::move(bus), settings, Timings {}, parent)
{
}

RemoteDesktopKeySender::~RemoteDesktopKeySender() { closeSession(); }

bool RemoteDesktopKeySender::desktopDropsNewKeyboardKeys()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
}

bool RemoteDesktopKeySender::desktopBridgesClipboard()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return !desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive);
}

std::optional<int> RemoteDesktopKeySender::keysymFor(char32_t character)
{
    if (character == U'\n')
        return keyReturn;
    if (character == U'\t')
        return keyTab;
    // Latin-1's printable characters are their own keysyms.
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return int(character);
    if (character < 0x100 || character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff))
        return std::nullopt;
    const QChar::Category category = QChar::category(character);
    if (category == QChar::Other_Control || category == QChar::Other_Surrogate || category == QChar::Other_NotAssigned)
        return std::nullopt;
    return unicodeKeysymBase + int(character);
}

bool RemoteDesktopKeySender::isAsciiKeysym(int keysym)
{
    return (keysym >= 0x20 && keysym <= 0x7e) || keysym == keyReturn || keysym == keyTab;
}

bool RemoteDesktopKeySender::canType(const std::optional<RunningApplication> &, const QString &text) const
{
    const QList<uint> characters = text.toUcs4();
    return std::all_of(characters.cbegin(), characters.cend(), [this](uint character) {
        const std::optional<int> keysym = keysymFor(char32_t(character));
        return keysym && m_typeable && m_typeable(*keysym);
    });
}

QCoro::Task<bool> RemoteDesktopKeySender::isAvailable()
{
    QDBusMessage get
        = QDBusMessage::createMethodCall(DesktopPortal::service, DesktopPortal::path,
                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << remoteDesktopInterface << QStringLiteral("AvailableDeviceTypes");
    QPointer<RemoteDesktopKeySender> self(this);
    QDBusPendingCallWatcher watcher(m_bus.asyncCall(get, int(m_timings.call.count())));
    SignalOrTimeout finished(&watcher, &QDBusPendingCallWatcher::finished, m_timings.call);
    co_await finished;
    if (!self || !watcher.isFinished() || watcher.isError())
        co_return false;
    const QVariant value = watcher.reply().arguments().value(0).value<QDBusVariant>().variant();
    co_return (value.toUInt() & keyboardDevice) != 0;
}

QString RemoteDesktopKeySender::newToken()
{
    // Unique across our senders: a closed session's handle may still be taken for a while.
    return QStringLiteral("quill") + QUuid::createUuid().toString(QUuid::Id128);
}

QCoro::Task<std::optional<RemoteDesktopKeySender::Answer>>
RemoteDesktopKeySender::request(QString method, QList<QVariant> arguments, QString handleToken,
                                std::chrono::milliseconds deadline)
{
    QPointer<RemoteDesktopKeySender> self(this);
    PortalResponse response(m_bus, DesktopPortal::handlePath(m_bus, QStringLiteral("request"), handleToken));
    QDBusMessage call
        = QDBusMessage::createMethodCall(DesktopPortal::service, DesktopPortal::path, remoteDesktopInterface, method);
    call.setArguments(arguments);
    QDBusPendingCallWatcher watcher(m_bus.asyncCall(call, int(m_timings.call.count())));
    SignalOrTimeout called(&watcher, &QDBusPendingCallWatcher::finished, m_timings.call);
    co_await called;
    if (!self)
        co_return std::nullopt;
    if (!watcher.isFinished() || watcher.isError()) {
        qWarning().noquote() << (QStringLiteral("⚠️ Remote desktop: ") + method + QStringLiteral(" failed: ")
                                 + (watcher.isFinished() ? watcher.error().message()
                                                         : QStringLiteral("no answer in time")));
        co_return std::nullopt;
    }
    if (!response.response) {
        SignalOrTimeout answered(&response, &PortalResponse::answered, deadline);
        co_await answered;
        if (!self)
            co_return std::nullopt;
    }
    if (!response.response) {
        qWarning().noquote() << (QStringLiteral("⚠️ Remote desktop: no answer to ") + method
                                 + QStringLiteral(" in time"));
        // The request is given up, so that a dialog still open goes away with it.
        m_bus.send(QDBusMessage::createMethodCall(
            DesktopPortal::service, DesktopPortal::handlePath(m_bus, QStringLiteral("request"), handleToken),
            DesktopPortal::requestInterface, QStringLiteral("Close")));
        co_return std::nullopt;
    }
    co_return Answer {*response.response, response.results};
}

QCoro::Task<RemoteDesktopKeySender::Start> RemoteDesktopKeySender::startSession()
{
    QPointer<RemoteDesktopKeySender> self(this);
    const QString sessionToken = newToken();
    const QString createToken = newToken();
    // Arguments are built before each co_await: GCC 12 miscompiles literals inside one.
    QVariantMap createOptions;
    createOptions.insert(QStringLiteral("handle_token"), createToken);
    createOptions.insert(QStringLiteral("session_handle_token"), sessionToken);
    const QString createMethod = QStringLiteral("CreateSession");
    const QList<QVariant> createArguments {createOptions};
    const std::optional<Answer> created = co_await request(createMethod, createArguments, createToken, m_timings.call);
    if (!self || !created || created->response != responseSuccess) {
        const bool cancelled = self && created && created->response == responseCancelled;
        co_return cancelled ? Start::refused : Start::failed;
    }
    // A string in the interface's first version, an object path in some later ones.
    const QVariant handle = created->results.value(QStringLiteral("session_handle"));
    const QString session = handle.userType() == qMetaTypeId<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                                : handle.toString();
    if (session.isEmpty())
        co_return Start::failed;
    m_session = session;
    m_bus.connect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                  SLOT(onSessionClosed()));

    QVariantMap selectOptions;
    selectOptions.insert(QStringLiteral("types"), keyboardDevice);
    selectOptions.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
    const std::optional<QByteArray> stored = m_settings.value(restoreTokenKey);
    if (stored && !stored->isEmpty())
        selectOptions.insert(QStringLiteral("restore_token"), QString::fromUtf8(*stored));
    const QString selectToken = newToken();
    selectOptions.insert(QStringLiteral("handle_token"), selectToken);
    const QString selectMethod = QStringLiteral("SelectDevices");
    const QList<QVariant> selectArguments {QVariant::fromValue(QDBusObjectPath(session)), selectOptions};
    const std::optional<Answer> selected = co_await request(selectMethod, selectArguments, selectToken, m_timings.call);
    if (!self)
        co_return Start::failed;
    if (!selected || selected->response != responseSuccess) {
        const bool cancelled = selected && selected->response == responseCancelled;
        closeSession();
        co_return cancelled ? Start::refused : Start::failed;
    }

    const QString startToken = newToken();
    QVariantMap startOptions;
    startOptions.insert(QStringLiteral("handle_token"), startToken);
    const QString startMethod = QStringLiteral("Start");
    const QList<QVariant> startArguments {QVariant::fromValue(QDBusObjectPath(session)), QString(), startOptions};
    const std::optional<Answer> started
        = co_await request(startMethod, startArguments, startToken, m_timings.permission);
    if (!self)
        co_return Start::failed;
    if (!started || started->response != responseSuccess
        || !(started->results.value(QStringLiteral("devices")).toUInt() & keyboardDevice)) {
        // Only "cancelled" is the user's no; another end (a backend that crashed) is a failure.
        const bool refusedByUser = started && started->response == responseCancelled;
        closeSession();
        // A token the desktop no longer honours would only fail again.
        if (refusedByUser)
            m_settings.remove(restoreTokenKey);
        co_return refusedByUser ? Start::refused : Start::failed;
    }
    // Each token restores once: the next session needs the new one.
    const QString token = started->results.value(QStringLiteral("restore_token")).toString();
    if (!token.isEmpty())
        m_settings.setValue(restoreTokenKey, token.toUtf8());
    // The first event of a new session is lost: this one may be, harmlessly.
    const QList<int> warmUp {keyShiftL};
    tap(warmUp);
    if (m_keyInFlight) {
        SignalOrTimeout sent(this, &RemoteDesktopKeySender::keysSent, m_timings.call);
        co_await sent;
    }
    // Measured on mutter 43: keys in the first moments of a new session are still dropped now
    // and then (a chord's Control without its V), with nothing that tells when the new keyboard
    // is ready. A moment's wait keeps most first chords whole; the chord sent again when no
    // fetch follows (TextOutputManager) keeps the rest.
    if (self && m_timings.afterWarmUp.count() > 0)
        co_await QCoro::sleepFor(m_timings.afterWarmUp);
    co_return self ? Start::started : Start::failed;
}

void RemoteDesktopKeySender::beginInsertion() { m_refusedThisInsertion = false; }

QCoro::Task<std::optional<KeySender::ChordOutcome>> RemoteDesktopKeySender::readySession()
{
    QPointer<RemoteDesktopKeySender> self(this);
    // One start at a time; keys that come meanwhile go out on that session.
    while (m_starting) {
        SignalOrTimeout settled(this, &RemoteDesktopKeySender::sessionSettled, m_timings.permission);
        co_await settled;
        if (!self)
            co_return ChordOutcome::failed;
    }
    if (!m_session.isEmpty())
        co_return std::nullopt;
    if (m_refusedThisInsertion)
        co_return ChordOutcome::refused;
    m_starting = true;
    const Start start = co_await startSession();
    if (!self)
        co_return ChordOutcome::failed;
    m_starting = false;
    Q_EMIT sessionSettled();
    if (start == Start::refused) {
        m_refusedThisInsertion = true;
        qWarning().noquote() << (QStringLiteral("⚠️ Remote desktop: keyboard access refused"));
        Q_EMIT refused();
        co_return ChordOutcome::refused;
    }
    if (start == Start::failed)
        co_return ChordOutcome::failed;
    co_return std::nullopt;
}

QCoro::Task<bool> RemoteDesktopKeySender::keysTaken()
{
    QPointer<RemoteDesktopKeySender> self(this);
    while (self && m_keyInFlight) {
        SignalOrTimeout sent(this, &RemoteDesktopKeySender::keysSent, m_timings.call);
        co_await sent;
    }
    co_return self != nullptr;
}

QCoro::Task<KeySender::ChordOutcome> RemoteDesktopKeySender::typeInto(std::optional<RunningApplication> target,
                                                                      QString text)
{
    const Typing typing = co_await typeTextInto(std::move(target), std::move(text), {});
    co_return typing.outcome;
}

QCoro::Task<KeySender::Typing> RemoteDesktopKeySender::typeTextInto(std::optional<RunningApplication>, QString text,
                                                                    Check check)
{
    QPointer<RemoteDesktopKeySender> self(this);
    const std::optional<ChordOutcome> notReady = co_await readySession();
    if (!self)
        co_return Typing {};
    if (notReady)
        co_return Typing {*notReady, 0, Typing::Stop::none};
    if (m_session.isEmpty() || !canType({}, text))
        co_return Typing {};
    // Asked once the session is ready: the user may have answered the desktop's dialog long after
    // the insertion began, and turned to another window meanwhile.
    if (check) {
        if (const Typing::Stop stop = check(); stop != Typing::Stop::none)
            co_return Typing {ChordOutcome::failed, 0, stop};
    }
    beforeChord();
    if (m_heldModifiers)
        for (int keysym : m_heldModifiers())
            key(keysym, false);
    const QList<uint> characters = text.toUcs4();
    for (uint character : characters)
        tap({*keysymFor(char32_t(character))});
    if (!co_await keysTaken())
        co_return Typing {};
    co_return Typing {ChordOutcome::posted, text.size(), Typing::Stop::none};
}

QCoro::Task<KeySender::ChordOutcome> RemoteDesktopKeySender::pasteInto(std::optional<RunningApplication>,
                                                                       PasteChord chord, Check check)
{
    QPointer<RemoteDesktopKeySender> self(this);
    const std::optional<ChordOutcome> notReady = co_await readySession();
    if (!self)
        co_return ChordOutcome::failed;
    if (notReady)
        co_return *notReady;
    if (check && check() != Typing::Stop::none)
        co_return ChordOutcome::failed;
    if (!sendPaste(chord))
        co_return ChordOutcome::failed;
    // Posted once the portal took the keys: the wait for the target's fetch counts from there.
    if (m_keyInFlight) {
        SignalOrTimeout sent(this, &RemoteDesktopKeySender::keysSent, m_timings.call);
        co_await sent;
        if (!self)
            co_return ChordOutcome::failed;
    }
    co_return ChordOutcome::posted;
}

void RemoteDesktopKeySender::key(int keysym, bool pressed)
{
    m_keyQueue.append({keysym, pressed});
    if (!m_keyInFlight)
        sendNextKey();
}

void RemoteDesktopKeySender::sendNextKey()
{
    if (m_keyQueue.isEmpty() || m_session.isEmpty()) {
        m_keyQueue.clear();
        m_keyInFlight = false;
        Q_EMIT keysSent();
        return;
    }
    const QueuedKey next = m_keyQueue.takeFirst();
    m_keyInFlight = true;
    QDBusMessage call = QDBusMessage::createMethodCall(DesktopPortal::service, DesktopPortal::path,
                                                       remoteDesktopInterface, QStringLiteral("NotifyKeyboardKeysym"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << next.keysym
         << uint(next.pressed ? 1 : 0);
    // One at a time: the frontend handles calls on threads of its own, so keys sent back to back
    // reach the desktop in any order (a V without its Control, a release before its press).
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_timings.call.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        if (done->isError())
            qWarning().noquote() << QStringLiteral("⚠️ Remote desktop: a key was not taken: ")
                    + done->error().message();
        done->deleteLater();
        sendNextKey();
    });
}

void RemoteDesktopKeySender::tap(const QList<int> &chord)
{
    for (int keysym : chord)
        key(keysym, true);
    for (auto it = chord.crbegin(); it != chord.crend(); ++it)
        key(*it, false);
}

bool RemoteDesktopKeySender::sendPaste(PasteChord chord)
{
    if (m_session.isEmpty())
        return false;
    beforeChord();
    if (m_heldModifiers)
        for (int keysym : m_heldModifiers())
            key(keysym, false);
    switch (chord) {
    case PasteChord::controlV:
        tap({keyControlL, keyV});
        break;
    case PasteChord::controlShiftV:
        tap({keyControlL, keyShiftL, keyV});
        break;
    case PasteChord::shiftInsert:
        tap({keyShiftL, keyInsert});
        break;
    }
    return true;
}

bool RemoteDesktopKeySender::sendBackspaces(int count)
{
    if (m_session.isEmpty() || count <= 0)
        return false;
    beforeChord();
    if (m_heldModifiers)
        for (int keysym : m_heldModifiers())
            key(keysym, false);
    for (int i = 0; i < count; ++i)
        tap({keyBackSpace});
    return true;
}

void RemoteDesktopKeySender::onSessionClosed()
{
    qWarning().noquote() << (QStringLiteral("Remote desktop: the desktop closed our session"));
    m_bus.disconnect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(onSessionClosed()));
    m_session.clear();
}

void RemoteDesktopKeySender::closeSession()
{
    if (m_session.isEmpty())
        return;
    m_bus.disconnect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(onSessionClosed()));
    m_bus.send(QDBusMessage::createMethodCall(DesktopPortal::service, m_session, DesktopPortal::sessionInterface,
                                              QStringLiteral("Close")));
    m_session.clear();
}

} // namespace quill

#include "RemoteDesktopKeySender.moc"
