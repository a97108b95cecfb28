// The desktop's side of the global-shortcuts portal for tests: a backend of our own
// (org.freedesktop.impl.portal.GlobalShortcuts) on a private session bus, behind Debian's real
// xdg-desktop-portal, which PortalFrontend starts pointed at it. The backend records every call,
// answers as the test scripts it, keeps what it bound per application id across sessions (as a
// desktop does), and presses and releases bound shortcuts.
#pragma once

#include "support/PortalFrontend.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace quill::test {

struct FakePortalShortcut
{
    QString id;
    QVariantMap properties;
};

class FakeGlobalShortcutsPortal : public QObject
{
    Q_OBJECT

public:
    static inline const QString busName = QStringLiteral("org.freedesktop.impl.portal.desktop.quilltest");

    struct Call
    {
        QString method; // CreateSession, ListShortcuts, BindShortcuts, CloseRequest, CloseSession
        QString session;
        QString applicationId;
        QList<FakePortalShortcut> shortcuts; // what BindShortcuts, or CreateSession's options, asked for
    };

    // What the desktop does with a request.
    enum class Answer {
        grant, // answers at once: the session, the list, or binds every shortcut
        refuse, // the user cancelled the dialog (response 1)
        never, // keeps the caller waiting until the request is closed
        noInterface, // the backend lacks the interface: the call fails, and the portal answers 2
    };

    // Where the desktop takes the shortcuts it binds from.
    enum class Binding {
        // The bind asks the user and binds; what a session is made with is ignored.
        onBind,
        // As Plasma 5.27: only the shortcuts CreateSession carries are registered (keeping
        // those it had); the bind shows nothing, binds nothing and answers success with none.
        onCreateSession,
        // As Plasma 5.27 behind a portal that drops CreateSession's shortcuts: nothing is ever
        // bound, and every bind answers success with none.
        never,
    };

    // Registers on the connection (a bus of the test's own) under busName.
    explicit FakeGlobalShortcutsPortal(QDBusConnection connection, QObject *parent = nullptr);
    ~FakeGlobalShortcutsPortal() override;
    bool isRegistered() const { return m_registered; }

    Answer createAnswer = Answer::grant;
    Answer bindAnswer = Answer::grant;
    Binding binding = Binding::onBind;
    // The trigger the desktop reports for an id; without an entry, the preferred trigger in
    // the desktop's words ("Ctrl+Shift+Space"), or "Unassigned".
    QMap<QString, QString> assignedTriggers;

    QList<Call> calls() const { return m_calls; }
    int count(const QString &method) const;
    // Sessions still open, oldest first.
    QStringList openSessions() const { return m_sessions.keys(); }
    // What the desktop keeps bound for an application id (the portal's id of the caller).
    QList<FakePortalShortcut> bound(const QString &applicationId = {}) const { return m_bound.value(applicationId); }
    void forget() { m_bound.clear(); }
    // The user removed a binding in the desktop's settings (the portal says so at the next list).
    void unbind(const QString &id);

    // Emits Activated or Deactivated of a bound shortcut for every open session that has it;
    // false when none has. The emission's time is kept (steady clock) for latency measures.
    bool press(const QString &id);
    bool release(const QString &id);
    std::chrono::steady_clock::time_point lastEmission() const { return m_lastEmission; }
    // The desktop's settings changed a trigger: ShortcutsChanged to every open session.
    void changeTrigger(const QString &id, const QString &trigger);

    static QString describeTrigger(const QString &preferred);

private:
    class Object;
    friend class Object;

    void handle(const QDBusMessage &message);
    void reply(const QDBusMessage &message, uint response, const QVariantMap &results = {});
    QVariantMap shortcutsResult(const QString &applicationId) const;
    // What the desktop reports for a shortcut it binds as asked.
    FakePortalShortcut boundAs(const FakePortalShortcut &asked) const;
    bool emitTransition(const QString &signal, const QString &id);

    QDBusConnection m_connection;
    std::unique_ptr<Object> m_object;
    bool m_registered = false;
    QList<Call> m_calls;
    QMap<QString, QString> m_sessions; // session handle → application id
    QMap<QString, QList<FakePortalShortcut>> m_bound; // application id → its shortcuts
    QMap<QString, QDBusMessage> m_waiting; // request handle → call kept waiting
    std::chrono::steady_clock::time_point m_lastEmission;
};

} // namespace quill::test

Q_DECLARE_METATYPE(quill::test::FakePortalShortcut)
