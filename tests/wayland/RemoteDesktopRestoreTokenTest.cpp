// The permission kept across sessions: persist mode 2 asked for, the portal's restore token kept in
// our settings and handed back, a new token taken from each start. Debian 12's frontend passes no
// persist mode on, so a stand-in frontend of the test's own plays a portal that keeps permissions,
// on a private bus.
#include "platform/KeyValueStore.h"
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "support/PrivateSessionBus.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

// org.freedesktop.portal.RemoteDesktop as a frontend that keeps permissions answers it.
class KeepingFrontend : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)

public:
    // Response signals go out on this connection, the same one the object is registered on.
    explicit KeepingFrontend(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }
    uint availableDeviceTypes() const { return 1; }
    uint version() const { return 2; }

    // What the latest SelectDevices asked.
    QVariantMap selectOptions;
    // Counts Start calls that did not restore with a valid token, that is, permission dialogs a
    // real portal would show.
    int dialogs = 0;
    // Also numbers the tokens: the first Start asking to persist issues "token-1".
    int tokensIssued = 0;
    QList<int> keysyms;

public Q_SLOTS:
    QDBusObjectPath CreateSession(const QVariantMap &options)
    {
        // Paths are built from the caller's unique name and its handle token, e.g. ":1.5" gives
        // "1_5".
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(sender(), options.value(QStringLiteral("session_handle_token")).toString());
        return answer(options, {{QStringLiteral("session_handle"), session}});
    }
    QDBusObjectPath SelectDevices(const QDBusObjectPath &, const QVariantMap &options)
    {
        selectOptions = options;
        const QString token = options.value(QStringLiteral("restore_token")).toString();
        // Only the most recently issued token restores; a missing token or an older one leads
        // Start to count a dialog.
        m_restoring = !token.isEmpty() && token == m_validToken;
        return answer(options, {});
    }
    QDBusObjectPath Start(const QDBusObjectPath &, const QString &, const QVariantMap &options)
    {
        if (!m_restoring)
            ++dialogs;
        QVariantMap results {{QStringLiteral("devices"), 1u}};
        // A new token is issued only when the latest SelectDevices asked for persist mode 2, and
        // it replaces the previous token, so each token works once.
        if (selectOptions.value(QStringLiteral("persist_mode")).toUInt() == 2) {
            // Each token restores once.
            m_validToken = QStringLiteral("token-%1").arg(++tokensIssued);
            results.insert(QStringLiteral("restore_token"), m_validToken);
        }
        return answer(options, results);
    }
    void NotifyKeyboardKeysym(const QDBusObjectPath &, const QVariantMap &, int keysym, uint)
    {
        // Only the keysym is kept, not its state, so the test checks the order of calls.
        keysyms.append(keysym);
    }

private:
    QString sender() const
    {
        // The unique name without its leading character, with dots turned into underscores.
        QString name = message().service();
        return name.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    }
    QDBusObjectPath answer(const QVariantMap &options, const QVariantMap &results)
    {
        // The request path is returned at once; the Response signal with code 0 and the results
        // goes only to the caller.
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender(), options.value(QStringLiteral("handle_token")).toString());
        const QString destination = message().service();
        // The answer comes after the reply, as a portal's does.
        QTimer::singleShot(0, this, [this, path, destination, results] {
            QDBusMessage response = QDBusMessage::createTargetedSignal(
                destination, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            response << 0u << results;
            m_bus.send(response);
        });
        return QDBusObjectPath(path);
    }

    QDBusConnection m_bus;
    QString m_validToken;
    bool m_restoring = false;
};

TEST(RemoteDesktopRestoreTokenTest, TheUserIsAskedOnceAcrossSessions)
{
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.start()) << qPrintable(bus.failureReason());
    // The frontend uses its own connection, separate from those the senders get.
    QDBusConnection portalBus = bus.connect(QStringLiteral("quill-keeping-frontend"));
    KeepingFrontend frontend(portalBus);
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &frontend,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    // The well-known portal name is what lets the senders find this object on the private bus.
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    InMemoryKeyValueStore settings;
    RemoteDesktopKeySender::Timings timings;
    timings.afterWarmUp = 0ms;
    {
        // The first sender is destroyed at the end of the block, so the second one starts a new
        // session and shares only the settings store.
        RemoteDesktopKeySender first(bus.connect(QStringLiteral("quill-first")), settings, timings);
        EXPECT_TRUE(runTask(first.isAvailable()));
        EXPECT_EQ(runTask(first.pasteInto(std::nullopt, PasteChord::controlV, {})), KeySender::ChordOutcome::posted);
    }
    // First run: persistence was asked for, no token was offered, one dialog was counted and the
    // issued token was stored.
    EXPECT_EQ(frontend.selectOptions.value(QStringLiteral("persist_mode")).toUInt(), 2u);
    EXPECT_FALSE(frontend.selectOptions.contains(QStringLiteral("restore_token")));
    EXPECT_EQ(frontend.dialogs, 1);
    EXPECT_EQ(settings.value(RemoteDesktopKeySender::restoreTokenKey), QByteArray("token-1"));

    // The next run of the application restores the permission, and keeps the new token.
    RemoteDesktopKeySender second(bus.connect(QStringLiteral("quill-second")), settings, timings);
    EXPECT_EQ(runTask(second.pasteInto(std::nullopt, PasteChord::controlV, {})), KeySender::ChordOutcome::posted);
    // The stored token was handed back and matched, so Start counted no dialog, and the new token
    // replaced the old one in settings.
    EXPECT_EQ(frontend.selectOptions.value(QStringLiteral("restore_token")).toString(), QStringLiteral("token-1"));
    EXPECT_EQ(frontend.dialogs, 1);
    EXPECT_EQ(settings.value(RemoteDesktopKeySender::restoreTokenKey), QByteArray("token-2"));
    // qWaitFor keeps the event loop turning for up to 10 s until the last four recorded keysyms
    // match this sequence.
    const QList<int> chord {0xffe3, 0x76, 0x76, 0xffe3};
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return frontend.keysyms.size() >= 4 && frontend.keysyms.last(4) == chord; }, 10000));
}

} // namespace
} // namespace quill::test

#include "RemoteDesktopRestoreTokenTest.moc"
