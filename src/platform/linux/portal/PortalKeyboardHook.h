// Global shortcuts through the desktop portal, for Wayland sessions: one portal session for the
// process, made with the shortcuts we want (Plasma 5.27 registers them only then), and a bind
// only of those the desktop doesn't list (the desktop asks the user and keeps the binding, so a
// later start finds them listed and asks nothing). Only what the desktop lists counts as bound.
// The portal's Activated and Deactivated are reported as the press and release of a named
// shortcut. The desktop decides the keys; our combinations are only what it is asked to prefer.
// Escape and the keyboard grab are left to the X11 hook, which still sees XWayland windows.
#pragma once

#include "platform/KeyboardHook.h"
#include "platform/linux/portal/GlobalShortcutsPortal.h"

#include <QDBusConnection>
#include <QHash>
#include <QMap>
#include <QTimer>

#include <chrono>
#include <functional>

class QDBusMessage;

namespace quill {

class PortalKeyboardHook final : public KeyboardHook
{
    Q_OBJECT

public:
    struct Options
    {
        // Sent to the portal's registry where it has one (newer portals), so the desktop files
        // our shortcuts under our desktop entry.
        QString applicationId = QStringLiteral("com.quillbend.parlex");
        // A request the portal answers at once (a session, the list).
        std::chrono::milliseconds requestTimeout {10000};
        // The bind, which may wait for the user in the desktop's dialog.
        std::chrono::milliseconds bindTimeout {120000};
    };

    explicit PortalKeyboardHook(QDBusConnection bus, Options options, QObject *parent = nullptr);
    explicit PortalKeyboardHook(QDBusConnection bus, QObject *parent = nullptr);
    ~PortalKeyboardHook() override;

    // Starts the session in the background; false only without a session bus. What the portal
    // answers later comes through problem() and assignedTrigger().
    bool start() override;
    // Closes the portal session.
    void stop() override;
    bool isRunning() const override { return m_running; }

    // Combinations aren't grabbed here: the desktop binds named shortcuts.
    QList<KeyCombination> setCombinations(const QList<KeyCombination> &combinations) override;
    QList<KeyCombination> combinations() const override { return m_combinations; }
    bool grabEscape() override { return false; }
    void ungrabEscape() override { }
    void releaseKeyboard() override { }

    bool bindsByName() const override { return true; }
    void setNamedShortcuts(const QList<NamedShortcut> &shortcuts) override;
    QString assignedTrigger(const QString &id) const override { return m_triggers.value(id); }
    bool canConfigureShortcuts() const override { return m_version >= 2 && !m_session.isEmpty(); }
    bool configureShortcuts() override;
    Problem problem() const override { return m_problem; }

    // The portal's text for a trigger in the shortcuts' syntax: "CTRL+SHIFT+space".
    static QString preferredTrigger(const KeyCombination &combination);

private Q_SLOTS:
    void requestAnswered(const QDBusMessage &message);
    void shortcutActivated(const QDBusMessage &message);
    void shortcutDeactivated(const QDBusMessage &message);
    void shortcutsChanged(const QDBusMessage &message);

private:
    using Answer = std::function<void(uint response, const QVariantMap &results)>;

    enum class Stage { idle, creating, created, listing, binding, bound };

    void registerApplication();
    void createSession();
    void listShortcuts();
    void bindShortcuts(const QList<NamedShortcut> &missing);
    // The portal's a(sa{sv}) for these shortcuts: description and preferred trigger.
    static QList<GlobalShortcutsPortal::Shortcut> portalShortcuts(const QList<NamedShortcut> &named);
    // Calls a portal method that answers through a Request object; `answer` runs once, with
    // the response, or not at all when the session stopped meanwhile.
    void request(const QString &method, QVariantList arguments, std::chrono::milliseconds timeout, Answer answer);
    void forgetRequest(const QString &handle);
    void requestTimedOut(const QString &handle);
    // The desktop's list replaces what we knew, or with `add` adds to it.
    void takeShortcuts(const QVariant &list, bool add);
    // The wanted shortcuts the desktop hasn't listed as bound.
    QList<NamedShortcut> unboundShortcuts() const;
    void setProblem(Problem problem);
    void closeSession();
    void connectSignals(bool connect);

    QDBusConnection m_bus;
    Options m_options;
    bool m_running = false;
    uint m_version = 0;
    Stage m_stage = Stage::idle;
    QString m_session;
    QList<KeyCombination> m_combinations;
    QList<NamedShortcut> m_wanted;
    // Ids the desktop bound, with its description of the trigger (may be empty).
    QMap<QString, QString> m_triggers;
    Problem m_problem = Problem::none;
    int m_nextToken = 0;

    struct Pending
    {
        Answer answer;
        QTimer *timer = nullptr;
    };
    QHash<QString, Pending> m_pending;
};

} // namespace quill
