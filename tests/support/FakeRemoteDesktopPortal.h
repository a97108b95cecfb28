// The desktop's side of the RemoteDesktop portal (org.freedesktop.impl.portal.RemoteDesktop) for
// Debian's xdg-desktop-portal on a private session bus. Its permission dialog is an answer the
// test sets; keyboard events of a started session go on to mutter's own remote-desktop session
// (org.gnome.Mutter.RemoteDesktop) on the same bus, as the desktop's backend forwards them, or
// are only recorded where no compositor is given. Its .portal file names it for the frontend
// under the desktop name "quilltest".
#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quill::test {

class FakeRemoteDesktopPortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)

public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.impl.portal.desktop.quilltest");
    // The frontend's name for the desktop; XDG_CURRENT_DESKTOP of the frontend's process.
    static inline const QString desktopName = QStringLiteral("quilltest");

    // What the permission dialog answers; fail: the request ends otherwise, as when the backend
    // behind the frontend crashed.
    enum class Answer { allow, refuse, fail };

    struct KeyEvent
    {
        int keysym = 0;
        bool pressed = false;
        bool operator==(const KeyEvent &) const = default;
    };

    // bus: where the frontend finds us; forwardToMutter: whether keys go on to the compositor.
    FakeRemoteDesktopPortal(QDBusConnection bus, bool forwardToMutter);
    ~FakeRemoteDesktopPortal() override;

    // Registers the name and the object; false with a reason when the bus refused.
    bool start();
    QString failureReason() const { return m_failure; }

    // Writes the .portal file that names us to the frontend into a folder, for its
    // XDG_DESKTOP_PORTAL_DIR.
    static bool writePortalFile(const QString &folder);

    void setAnswer(Answer answer) { m_answer = answer; }
    // How often the dialog was shown (a restored session shows none).
    int dialogsShown() const { return m_dialogs; }
    int sessionsStarted() const { return m_started; }
    // The persist mode the latest SelectDevices asked for.
    uint persistModeAsked() const { return m_persistMode; }
    QList<KeyEvent> keyEvents() const { return m_keys; }
    void clearKeyEvents() { m_keys.clear(); }
    // Sessions the frontend closed (the client closed them, or went away).
    int sessionsClosed() const { return m_closed; }

    uint availableDeviceTypes() const { return 1; }
    uint version() const { return 2; }

public Q_SLOTS:
    uint CreateSession(const QDBusObjectPath &handle, const QDBusObjectPath &sessionHandle, const QString &appId,
                       const QVariantMap &options, QVariantMap &results);
    uint SelectDevices(const QDBusObjectPath &handle, const QDBusObjectPath &sessionHandle, const QString &appId,
                       const QVariantMap &options, QVariantMap &results);
    uint Start(const QDBusObjectPath &handle, const QDBusObjectPath &sessionHandle, const QString &appId,
               const QString &parentWindow, const QVariantMap &options, QVariantMap &results);
    void NotifyKeyboardKeysym(const QDBusObjectPath &sessionHandle, const QVariantMap &options, int keysym, uint state);
    void NotifyKeyboardKeycode(const QDBusObjectPath &sessionHandle, const QVariantMap &options, int keycode,
                               uint state);

private:
    struct Session
    {
        bool restored = false;
        bool started = false;
        uint persistMode = 0;
        QString mutterSession;
        QObject *object = nullptr;
    };
    friend class FakePortalSessionObject;
    void closeSession(const QString &path);
    QString startMutterSession();

    QDBusConnection m_bus;
    bool m_forward;
    QString m_failure;
    Answer m_answer = Answer::allow;
    int m_dialogs = 0;
    int m_started = 0;
    int m_closed = 0;
    uint m_persistMode = 0;
    QList<KeyEvent> m_keys;
    QHash<QString, Session> m_sessions;
};

} // namespace quill::test
