// The global shortcuts of dictation: recognises them in the keyboard hook's reports and hands
// the reactions to the main thread's event queue, after the report has been handled.
#pragma once

#include "desktop/HotkeyConfig.h"
#include "platform/KeyValueStore.h"
#include "platform/KeyboardHook.h"
#include "platform/RunningApplication.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/SettingsEnums.h"

#include <QList>
#include <QMutex>
#include <QObject>

#include <functional>
#include <optional>

namespace quill {

// How the shortcuts reach the application: its own key grabs (X11), the desktop portal's
// shortcuts bound by name, or a command the user binds in the desktop's own settings.
enum class ShortcutRoute { keyGrabs, desktopPortal, desktopCommand };

class HotkeyManager : public QObject
{
    Q_OBJECT

public:
    using Config = HotkeyConfig;
    // The ids under which a desktop that binds shortcuts by name keeps ours.
    static inline const QString dictationShortcutId = QStringLiteral("dictation");
    static inline const QString pasteLastShortcutId = QStringLiteral("paste-last");
    static QString modeShortcutId(DictationRewriteMode mode);
    // What a desktop asks the user to bind for the configuration, the configured shortcuts
    // preferred.
    static QList<NamedShortcut> namedShortcuts(const HotkeyConfig &config);
    // The application in front, read when the dictation shortcut goes down.
    using FrontmostApplicationProvider = std::function<std::optional<RunningApplication>()>;

    // Loads the configuration from "hotkey_config" in `defaults`.
    HotkeyManager(KeyValueStore &defaults, KeyboardHook &hook,
                  DictationLatencyTracker &latencyTracker = DictationLatencyTracker::shared(),
                  QObject *parent = nullptr);
    ~HotkeyManager() override;

    // The instance the application installed.
    static HotkeyManager &shared();
    static void setShared(HotkeyManager *manager);

    void setFrontmostApplicationProvider(FrontmostApplicationProvider provider);

    // Each runs on the main thread after the key report was handled; absent ones are skipped.
    std::function<void(const std::optional<RunningApplication> &)> onDictationStart;
    std::function<void()> onDictationEnd;
    std::function<void()> onCopyOrCut;
    std::function<void()> onPasteLast;
    std::function<void(DictationRewriteMode)> onModeSwitch;

    HotkeyConfig config() const;
    // Replaces and saves the configuration and grabs the new shortcuts at once; a running
    // dictation stays running.
    virtual void updateConfig(const HotkeyConfig &config);
    // True when the shortcuts are (already) watched. Shortcuts that another program holds don't
    // stop it: see refusedCombinations().
    virtual bool start();
    virtual void stop();
    bool isRunning() const;

    // Lets go of every shortcut while the user records a new one, so that the grabs neither
    // swallow the keys nor start a dictation. Counted: the shortcuts come back when every
    // suspension has been resumed. start() meanwhile connects to the keyboard but grabs nothing.
    void suspend();
    void resume();
    bool isSuspended() const { return m_suspensions > 0; }

    virtual bool isDictationHotkey(const KeyCombination &combination) const;
    virtual bool isPasteLastHotkey(const KeyCombination &combination) const;
    // The first of "transcription_only", "cleanup", "clarify", "polish" whose shortcut matches.
    virtual std::optional<DictationRewriteMode> modeSwitchHotkey(const KeyCombination &combination) const;

    // Repeated names count once; names that are no modifier add nothing.
    static KeyModifiers modifierFlags(const QStringList &names);
    // The combination the hook grabs for a shortcut; none when its key is empty or unknown.
    static std::optional<KeyCombination> combination(const Shortcut &shortcut);

    bool isDictationActive() const;
    // The shell clears it when the panel is dismissed or a dictation is reset.
    void setDictationActive(bool active);

    // Shortcuts of the configuration that another program holds, so they never reach us.
    QList<KeyCombination> refusedCombinations() const;

    // How the shortcuts reach us; set once by the application at start.
    ShortcutRoute route() const { return m_route; }
    void setRoute(ShortcutRoute route) { m_route = route; }
    // Where the desktop binds the shortcuts: the keys it assigned to one, in its words (empty
    // when none, and always with our own key grabs), and why they don't work.
    QString assignedTrigger(const QString &id) const { return m_hook.assignedTrigger(id); }
    KeyboardHook::Problem shortcutsProblem() const { return m_hook.problem(); }
    bool canConfigureShortcuts() const { return m_hook.canConfigureShortcuts(); }
    // Whether the user dictates through the commands bound in the desktop's settings: on that
    // route, and on the portal's when it has no shortcuts to give (another desktop's backend
    // behind it) or left some of ours unbound.
    bool usesDesktopCommands() const;
    // Whether the dictation shortcut reaches us as the user set it up, or the desktop assigned it.
    bool dictationShortcutWorks() const;
    bool configureShortcuts() { return m_hook.configureShortcuts(); }

    // The dictation command of desktops without global shortcuts for applications: a press of
    // the dictation shortcut in toggle mode, whatever the mode (the desktop sends no release).
    void toggleDictation();

    // Copy and cut can't be watched without taking them from the application in front: the
    // pasteboard monitor calls this when the pasteboard changed by someone else's hand.
    void reportCopyOrCut();

Q_SIGNALS:
    void refusedCombinationsChanged();
    void assignedTriggersChanged();
    void shortcutsProblemChanged();

private:
    void handleEvent(const KeyCombination &combination, KeyboardHook::Transition transition);
    void handleNamedEvent(const QString &id, KeyboardHook::Transition transition);
    void handleDictation(KeyboardHook::Transition transition, bool toggleMode);
    void startDictation();
    void regrab();
    void setRefused(const QList<KeyCombination> &refused);
    void hookReportedRefused(const QList<KeyCombination> &refused);
    bool matches(const Shortcut &shortcut, const KeyCombination &combination) const;
    template<typename Callback> void deliver(Callback callback);

    KeyValueStore &m_defaults;
    KeyboardHook &m_hook;
    DictationLatencyTracker &m_latencyTracker;
    FrontmostApplicationProvider m_frontmostApplication;
    QList<KeyCombination> m_refused;
    int m_suspensions = 0;
    ShortcutRoute m_route = ShortcutRoute::keyGrabs;

    HotkeyConfig m_config; // guarded by m_tapLock
    bool m_isDictationActive = false; // guarded by m_stateLock
    mutable QMutex m_tapLock;
    mutable QMutex m_stateLock;
};

} // namespace quill
