/*
 * Serves a remote-desktop portal backend on the test's bus, found by the frontend through the
 * .portal file writePortalFile() writes. start() exports this object at the portal path and then
 * claims serviceName. CreateSession exports a session object at each handle, and SelectDevices
 * accepts only keyboards and checks restore data. Start counts a dialog unless the session was
 * restored, answers per the scripted answer, and can open a real session on Mutter's
 * remote-desktop service. Key events go to that session, and closing stops it.
 */
#include "support/FakeRemoteDesktopPortal.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>

namespace {

// The portal's restore data: the desktop's own name, a format version, and what it granted.
struct RestoreData
{
    QString vendor;
    uint version = 0;
    // This portal writes, and accepts back, only the string "keyboard" here.
    QDBusVariant data;
};

const QString mutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
// SelectDevices refuses any device bit other than this one.
constexpr uint keyboardDevice = 1;
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;
constexpr uint responseOther = 2;

} // namespace

// Lets QVariant and qdbus_cast carry the structure; the constructor registers it with QtDBus.
Q_DECLARE_METATYPE(RestoreData)

QDBusArgument &operator<<(QDBusArgument &argument, const RestoreData &restore)
{
    // Marshalled as (vendor, version, variant); operator>> reads the fields in the same order.
    argument.beginStructure();
    argument << restore.vendor << restore.version << restore.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RestoreData &restore)
{
    argument.beginStructure();
    argument >> restore.vendor >> restore.version >> restore.data;
    argument.endStructure();
    return argument;
}

namespace quill::test {

// The session object the frontend closes (org.freedesktop.impl.portal.Session).
class FakePortalSessionObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Session")
    Q_PROPERTY(uint version READ version)

public:
    // The object becomes a child of the portal in CreateSession, so it never outlives the portal
    // it refers to.
    FakePortalSessionObject(FakeRemoteDesktopPortal &portal, QString path)
        : m_portal(portal)
        , m_path(std::move(path))
    {
    }
    uint version() const { return 1; }

public Q_SLOTS:
    // The portal unregisters this object and deletes it later, so the call it is running in can
    // return first.
    void Close() { m_portal.closeSession(m_path); }

Q_SIGNALS:
    void Closed();

private:
    FakeRemoteDesktopPortal &m_portal;
    QString m_path;
};

// forwardToMutter decides whether Start opens a real Mutter session and whether keys are sent
// there.
FakeRemoteDesktopPortal::FakeRemoteDesktopPortal(QDBusConnection bus, bool forwardToMutter)
    : m_bus(std::move(bus))
    , m_forward(forwardToMutter)
{
    // Needed before Start can put restore_data into its results.
    qDBusRegisterMetaType<RestoreData>();
}

FakeRemoteDesktopPortal::~FakeRemoteDesktopPortal()
{
    // Iterates over a copy of the keys because closeSession erases entries from m_sessions.
    for (const QString &path : m_sessions.keys())
        closeSession(path);
    // Unregistering is skipped when the bus is gone.
    if (m_bus.isConnected()) {
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        m_bus.unregisterService(serviceName);
    }
}

// Writes or truncates the portal file naming the service, its one interface and the desktop it is
// used in; true only when every byte was written.
bool FakeRemoteDesktopPortal::writePortalFile(const QString &folder)
{
    QFile file(folder + QStringLiteral("/quilltest-remotedesktop.portal"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = "[portal]\nDBusName=" + serviceName.toUtf8()
        + "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=" + desktopName.toUtf8() + "\n";
    return file.write(text) == text.size();
}

// The object is exported before the name is claimed, so a call arriving under the name finds it;
// on a failure m_failure gives the reason and the earlier steps are not undone.
bool FakeRemoteDesktopPortal::start()
{
    if (!m_bus.isConnected()) {
        m_failure = QStringLiteral("not connected to the bus");
        return false;
    }
    if (!m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
        m_failure = QStringLiteral("the portal object was not registered: ") + m_bus.lastError().message();
        return false;
    }
    if (!m_bus.registerService(serviceName)) {
        m_failure = QStringLiteral("the bus refused the name: ") + m_bus.lastError().message();
        return false;
    }
    return true;
}

// The session object lives at the handle the frontend chose, which is also reported as session_id;
// if it cannot be exported, it is deleted and the answer is responseOther.
uint FakeRemoteDesktopPortal::CreateSession(const QDBusObjectPath &, const QDBusObjectPath &sessionHandle,
                                            const QString &, const QVariantMap &, QVariantMap &results)
{
    const QString path = sessionHandle.path();
    auto *object = new FakePortalSessionObject(*this, path);
    object->setParent(this);
    if (!m_bus.registerObject(path, object,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                  | QDBusConnection::ExportAllProperties)) {
        delete object;
        return responseOther;
    }
    Session session;
    session.object = object;
    m_sessions.insert(path, session);
    results.insert(QStringLiteral("session_id"), path);
    return responseSuccess;
}

// Unknown sessions get responseOther. Absent types count as keyboard only; types 3 leaves 3 & ~1 =
// 2, so it is refused.
uint FakeRemoteDesktopPortal::SelectDevices(const QDBusObjectPath &, const QDBusObjectPath &sessionHandle,
                                            const QString &, const QVariantMap &options, QVariantMap &)
{
    auto it = m_sessions.find(sessionHandle.path());
    if (it == m_sessions.end())
        return responseOther;
    if (options.value(QStringLiteral("types"), keyboardDevice).toUInt() & ~keyboardDevice)
        return responseOther;
    // An absent persist_mode reads as 0; m_persistMode keeps the most recent session's value.
    it->persistMode = options.value(QStringLiteral("persist_mode")).toUInt();
    m_persistMode = it->persistMode;
    // Restored only for data matching what Start hands out (this desktop's name, version 1,
    // "keyboard"); without restore_data, the flag is left unchanged.
    if (options.contains(QStringLiteral("restore_data"))) {
        const QVariant raw = options.value(QStringLiteral("restore_data"));
        const RestoreData restore = qdbus_cast<RestoreData>(raw.value<QDBusArgument>());
        it->restored = restore.vendor == desktopName && restore.version == 1
            && restore.data.variant().toString() == QLatin1String("keyboard");
    }
    return responseSuccess;
}

uint FakeRemoteDesktopPortal::Start(const QDBusObjectPath &, const QDBusObjectPath &sessionHandle, const QString &,
                                    const QString &, const QVariantMap &, QVariantMap &results)
{
    auto it = m_sessions.find(sessionHandle.path());
    if (it == m_sessions.end())
        return responseOther;
    // Only an unrestored session counts a dialog and is subject to the scripted answer; a restored
    // one starts without either.
    if (!it->restored) {
        ++m_dialogs;
        if (m_answer == Answer::refuse)
            return responseCancelled;
        if (m_answer == Answer::fail)
            return responseOther;
    }
    // Without a Mutter session the start fails and the session is not marked started.
    if (m_forward) {
        it->mutterSession = startMutterSession();
        if (it->mutterSession.isEmpty())
            return responseOther;
    }
    // started gates both Notify methods.
    it->started = true;
    ++m_started;
    results.insert(QStringLiteral("devices"), keyboardDevice);
    // Restore data is returned only when persistence was asked for, in the same form SelectDevices
    // checks.
    if (it->persistMode != 0) {
        results.insert(QStringLiteral("persist_mode"), it->persistMode);
        RestoreData restore {desktopName, 1, QDBusVariant(QStringLiteral("keyboard"))};
        results.insert(QStringLiteral("restore_data"), QVariant::fromValue(restore));
    }
    return responseSuccess;
}

// Makes two blocking calls with a 10-second timeout each, and returns the Mutter session's path,
// or an empty string with a warning when either call fails.
QString FakeRemoteDesktopPortal::startMutterSession()
{
    QDBusMessage create
        = QDBusMessage::createMethodCall(mutterService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                         mutterService, QStringLiteral("CreateSession"));
    const QDBusReply<QDBusObjectPath> created = m_bus.call(create, QDBus::Block, 10000);
    if (!created.isValid()) {
        qWarning("mutter refused a remote-desktop session: %s", qPrintable(created.error().message()));
        return {};
    }
    const QString path = created.value().path();
    QDBusMessage start
        = QDBusMessage::createMethodCall(mutterService, path, mutterSessionInterface, QStringLiteral("Start"));
    const QDBusMessage started = m_bus.call(start, QDBus::Block, 10000);
    if (started.type() == QDBusMessage::ErrorMessage) {
        qWarning("mutter's remote-desktop session did not start: %s", qPrintable(started.errorMessage()));
        return {};
    }
    return path;
}

// Ignored for unknown or unstarted sessions; a nonzero state counts as pressed, and the key is
// recorded before forwarding, so it is recorded even without a Mutter session.
void FakeRemoteDesktopPortal::NotifyKeyboardKeysym(const QDBusObjectPath &sessionHandle, const QVariantMap &,
                                                   int keysym, uint state)
{
    const auto it = m_sessions.constFind(sessionHandle.path());
    if (it == m_sessions.constEnd() || !it->started)
        return;
    m_keys.append({keysym, state != 0});
    if (it->mutterSession.isEmpty())
        return;
    // Sent in order on the one connection, without waiting, as a compositor takes them.
    QDBusMessage key = QDBusMessage::createMethodCall(mutterService, it->mutterSession, mutterSessionInterface,
                                                      QStringLiteral("NotifyKeyboardKeysym"));
    key << uint(keysym) << (state != 0);
    m_bus.send(key);
}

// Keycodes are not recorded, and they are sent only when a Mutter session exists.
void FakeRemoteDesktopPortal::NotifyKeyboardKeycode(const QDBusObjectPath &sessionHandle, const QVariantMap &,
                                                    int keycode, uint state)
{
    const auto it = m_sessions.constFind(sessionHandle.path());
    if (it == m_sessions.constEnd() || !it->started || it->mutterSession.isEmpty())
        return;
    QDBusMessage key = QDBusMessage::createMethodCall(mutterService, it->mutterSession, mutterSessionInterface,
                                                      QStringLiteral("NotifyKeyboardKeycode"));
    key << uint(keycode) << (state != 0);
    m_bus.send(key);
}

// Unknown paths are ignored, so closing one session twice counts it once in m_closed.
void FakeRemoteDesktopPortal::closeSession(const QString &path)
{
    const auto it = m_sessions.find(path);
    if (it == m_sessions.end())
        return;
    if (!it->mutterSession.isEmpty())
        m_bus.send(QDBusMessage::createMethodCall(mutterService, it->mutterSession, mutterSessionInterface,
                                                  QStringLiteral("Stop")));
    m_bus.unregisterObject(path);
    if (it->object)
        it->object->deleteLater();
    m_sessions.erase(it);
    ++m_closed;
}

} // namespace quill::test

#include "FakeRemoteDesktopPortal.moc"
