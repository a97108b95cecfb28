/*
 * Turns KeyboardHook events into dictation, paste-last and mode-switch callbacks, and keeps the
 * hook's grabs or named desktop shortcuts in step with the configuration. Events come either as
 * key combinations, matched against the configuration, or as named shortcut ids; both reach
 * handleDictation, which keeps the active flag for toggle and hold modes. Each callback is queued
 * through deliver and runs later in the manager's thread. m_tapLock guards the configuration and
 * m_stateLock the active flag. regrab follows each change of configuration, suspension or start.
 */
#include "desktop/HotkeyManager.h"

#include "desktop/KeyTables.h"
#include "settings/DebugLog.h"

#include <QMetaObject>
#include <QMutexLocker>

namespace quill {

namespace {

// Set by setShared; cleared by the destructor of the instance it points to.
HotkeyManager *s_shared = nullptr;

[[maybe_unused]] QString describe(const std::optional<RunningApplication> &application)
{
    if (!application)
        return QStringLiteral("none");
    return application->displayName.isEmpty() ? application->identifier : application->displayName;
}

} // namespace

HotkeyManager::HotkeyManager(KeyValueStore &defaults, KeyboardHook &hook, DictationLatencyTracker &latencyTracker,
                             QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_hook(hook)
    , m_latencyTracker(latencyTracker)
    , m_config(HotkeyConfig::load(defaults))
{
    // The configuration is loaded before these connections, so the first event is matched against
    // the stored shortcuts. The hook's change signals are forwarded unchanged.
    connect(&m_hook, &KeyboardHook::combinationEvent, this, &HotkeyManager::handleEvent);
    connect(&m_hook, &KeyboardHook::refusedCombinationsChanged, this, &HotkeyManager::hookReportedRefused);
    connect(&m_hook, &KeyboardHook::namedShortcutEvent, this, &HotkeyManager::handleNamedEvent);
    connect(&m_hook, &KeyboardHook::assignedTriggersChanged, this, &HotkeyManager::assignedTriggersChanged);
    connect(&m_hook, &KeyboardHook::problemChanged, this, &HotkeyManager::shortcutsProblemChanged);
}

// "mode-" followed by the mode's raw value; handleNamedEvent matches ids against the same strings.
QString HotkeyManager::modeShortcutId(DictationRewriteMode mode) { return QStringLiteral("mode-") + toRaw(mode); }

QList<NamedShortcut> HotkeyManager::namedShortcuts(const HotkeyConfig &config)
{
    // The names the desktop lists them under are those of the recorder's windows.
    QList<NamedShortcut> shortcuts {
        {dictationShortcutId, QStringLiteral("Dictation"), combination(config.dictation())},
        {pasteLastShortcutId, QStringLiteral("Paste Last"), combination(config.pasteLast())},
    };
    // One entry per mode, in allCases order; an empty or unknown key leaves the combination
    // absent.
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>())
        shortcuts.append(
            {modeShortcutId(mode), displayName(mode) + QStringLiteral(" Mode"), combination(config.modeSwitch(mode))});
    return shortcuts;
}

HotkeyManager::~HotkeyManager()
{
    // Clears the shared pointer only when it is this instance, so another installed manager stays.
    if (s_shared == this)
        s_shared = nullptr;
}

HotkeyManager &HotkeyManager::shared()
{
    // qFatal ends the process; there is no fallback instance.
    if (!s_shared)
        qFatal("HotkeyManager::shared() used before the application installed one");
    return *s_shared;
}

void HotkeyManager::setShared(HotkeyManager *manager) { s_shared = manager; }

void HotkeyManager::setFrontmostApplicationProvider(FrontmostApplicationProvider provider)
{
    m_frontmostApplication = std::move(provider);
}

HotkeyConfig HotkeyManager::config() const
{
    QMutexLocker lock(&m_tapLock);
    return m_config;
}

void HotkeyManager::updateConfig(const HotkeyConfig &config)
{
    {
        QMutexLocker lock(&m_tapLock);
        // The lock covers only the swap: regrab reads config(), which takes the same non-recursive
        // mutex, so it must run after this block closes.
        m_config = config;
    }
    config.save(m_defaults);
    regrab();
}

bool HotkeyManager::start()
{
    // Already running gives true without another regrab.
    if (m_hook.isRunning())
        return true;
    if (!m_hook.start()) {
        debugLog("❌ Failed to watch the keyboard: no X11 display with XKB and XInput 2.2");
        return false;
    }
    // Grabs are made only once the hook is running.
    regrab();
    debugLog("✅ Hotkey manager started");
    return true;
}

void HotkeyManager::stop() { m_hook.stop(); }

bool HotkeyManager::isRunning() const { return m_hook.isRunning(); }

void HotkeyManager::suspend()
{
    // Suspensions nest: only the first regrabs, and later ones only count.
    if (++m_suspensions == 1) {
        debugLog("⏸️ Shortcuts suspended");
        regrab();
    }
}

void HotkeyManager::resume()
{
    // A resume without a suspension is ignored, so the count never goes below zero.
    if (m_suspensions == 0)
        return;
    if (--m_suspensions == 0) {
        debugLog("▶️ Shortcuts resumed");
        regrab();
    }
}

KeyModifiers HotkeyManager::modifierFlags(const QStringList &names)
{
    KeyModifiers flags;
    // Names are matched case-insensitively, unknown ones are skipped and repeats set the same bit:
    // ["Shift","ctrl","hyper"] gives shift|control.
    for (const QString &name : names) {
        const QString lower = name.toLower();
        if (lower == u"command" || lower == u"cmd")
            flags |= KeyModifier::super;
        else if (lower == u"shift")
            flags |= KeyModifier::shift;
        else if (lower == u"option" || lower == u"alt")
            flags |= KeyModifier::alt;
        else if (lower == u"control" || lower == u"ctrl")
            flags |= KeyModifier::control;
    }
    return flags;
}

std::optional<KeyCombination> HotkeyManager::combination(const Shortcut &shortcut)
{
    const QString key = shortcut.key.toLower();
    // The key must be in the key table; it is lower-cased, so "V" and "v" are the same
    // combination.
    if (key.isEmpty() || !keyNameToKeyCode().contains(key))
        return std::nullopt;
    return KeyCombination {key, modifierFlags(shortcut.modifiers)};
}

bool HotkeyManager::matches(const Shortcut &shortcut, const KeyCombination &event) const
{
    const auto wanted = combination(shortcut);
    // Modifiers must match exactly: Ctrl+Shift+Alt+V is not Ctrl+Shift+V.
    return wanted && wanted->keyName == event.keyName.toLower() && wanted->modifiers == event.modifiers;
}

bool HotkeyManager::isDictationHotkey(const KeyCombination &combination) const
{
    return matches(config().dictation(), combination);
}

bool HotkeyManager::isPasteLastHotkey(const KeyCombination &combination) const
{
    return matches(config().pasteLast(), combination);
}

std::optional<DictationRewriteMode> HotkeyManager::modeSwitchHotkey(const KeyCombination &combination) const
{
    // Each check copies the configuration under the lock; if two modes share a combination, the
    // first in allCases order wins.
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>()) {
        if (matches(config().modeSwitch(mode), combination))
            return mode;
    }
    return std::nullopt;
}

bool HotkeyManager::isDictationActive() const
{
    QMutexLocker lock(&m_stateLock);
    return m_isDictationActive;
}

void HotkeyManager::setDictationActive(bool active)
{
    QMutexLocker lock(&m_stateLock);
    m_isDictationActive = active;
}

QList<KeyCombination> HotkeyManager::refusedCombinations() const { return m_refused; }

bool HotkeyManager::usesDesktopCommands() const
{
    if (m_route == ShortcutRoute::desktopCommand)
        return true;
    const KeyboardHook::Problem problem = m_hook.problem();
    // The portal route counts as using desktop commands only while the hook reports it unavailable
    // or unbound.
    return m_route == ShortcutRoute::desktopPortal
        && (problem == KeyboardHook::Problem::unavailable || problem == KeyboardHook::Problem::unbound);
}

bool HotkeyManager::dictationShortcutWorks() const
{
    switch (m_route) {
    case ShortcutRoute::keyGrabs:
        // With grabs, the dictation shortcut works unless its combination is in the refused list.
        return !m_refused.contains(combination(config().dictation()).value_or(KeyCombination {}));
    case ShortcutRoute::desktopPortal:
        // Through the portal it needs both no problem and a trigger the desktop assigned.
        return m_hook.problem() == KeyboardHook::Problem::none && !assignedTrigger(dictationShortcutId).isEmpty();
    case ShortcutRoute::desktopCommand:
        return false;
    }
    return false;
}

void HotkeyManager::reportCopyOrCut()
{
    deliver([](HotkeyManager &manager) {
        if (manager.onCopyOrCut)
            manager.onCopyOrCut();
    });
}

template<typename Callback> void HotkeyManager::deliver(Callback callback)
{
    // Queued with this object as context: a manager that is gone delivers nothing.
    QMetaObject::invokeMethod(
        this, [this, callback = std::move(callback)] { callback(*this); }, Qt::QueuedConnection);
}

void HotkeyManager::handleEvent(const KeyCombination &combination, KeyboardHook::Transition transition)
{
    // A repeat is a key down like any other, except for the dictation shortcut (below).
    const bool keyDown = transition != KeyboardHook::Transition::release;
    // Key downs include repeats, so holding paste-last queues a paste per repeat. Paste-last is
    // tried before the modes, and both before dictation, so on a key down a combination shared
    // with dictation goes to them.
    if (keyDown) {
        if (isPasteLastHotkey(combination)) {
            deliver([](HotkeyManager &manager) {
                if (manager.onPasteLast)
                    manager.onPasteLast();
            });
            return;
        }
        if (const auto mode = modeSwitchHotkey(combination)) {
            deliver([mode = *mode](HotkeyManager &manager) {
                if (manager.onModeSwitch)
                    manager.onModeSwitch(mode);
            });
            return;
        }
    }
    // Releases of paste-last and mode combinations reach here and are dropped unless they also
    // match dictation.
    if (!isDictationHotkey(combination))
        return;

    bool toggleMode = false;
    {
        QMutexLocker lock(&m_tapLock);
        // Only the flag is copied under the lock; handleDictation then runs without it.
        toggleMode = m_config.dictationToggleMode;
    }
    handleDictation(transition, toggleMode);
}

void HotkeyManager::handleNamedEvent(const QString &id, KeyboardHook::Transition transition)
{
    const bool keyDown = transition != KeyboardHook::Transition::release;
    // Named events follow the same order as handleEvent: paste-last, then modes, then dictation.
    if (id == pasteLastShortcutId) {
        if (keyDown)
            deliver([](HotkeyManager &manager) {
                if (manager.onPasteLast)
                    manager.onPasteLast();
            });
        return;
    }
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>()) {
        if (id != modeShortcutId(mode))
            continue;
        if (keyDown)
            deliver([mode](HotkeyManager &manager) {
                if (manager.onModeSwitch)
                    manager.onModeSwitch(mode);
            });
        return;
    }
    // Unknown ids are ignored.
    if (id != dictationShortcutId)
        return;
    bool toggleMode = false;
    {
        QMutexLocker lock(&m_tapLock);
        toggleMode = m_config.dictationToggleMode;
    }
    handleDictation(transition, toggleMode);
}

// Acts as a press in toggle mode whatever mode is configured.
void HotkeyManager::toggleDictation() { handleDictation(KeyboardHook::Transition::press, true); }

void HotkeyManager::handleDictation(KeyboardHook::Transition transition, bool toggleMode)
{
    if (toggleMode) {
        // Only a press toggles. The server repeats a held key, and on a busy machine it repeats a
        // short press before it has read the release: each repeat taken as a press started and
        // stopped the dictation again.
        if (transition != KeyboardHook::Transition::press)
            return;
        // Reading and flipping under one lock means two presses can never both see the dictation
        // inactive.
        bool wasActive = false;
        {
            QMutexLocker lock(&m_stateLock);
            wasActive = m_isDictationActive;
            m_isDictationActive = !wasActive;
        }
        // Logging and delivery run after the lock is released.
        if (wasActive) {
            debugLog("🛑 Dictation END (toggle mode)");
            deliver([](HotkeyManager &manager) {
                if (manager.onDictationEnd)
                    manager.onDictationEnd();
            });
        } else {
            debugLog("🔥 Dictation START (toggle mode)");
            startDictation();
        }
        return;
    }

    // Hold mode: repeats change nothing; the hold ends when the shortcut's key goes up.
    QMutexLocker lock(&m_stateLock);
    // A press starts once, a repeat matches neither branch, and a release ends only an active
    // hold; a release with no press before it does nothing.
    if (transition == KeyboardHook::Transition::press && !m_isDictationActive) {
        m_isDictationActive = true;
        // Unlocked before logging and queuing, as in toggle mode.
        lock.unlock();
        debugLog("🔥 Dictation START (hold mode)");
        startDictation();
    } else if (transition == KeyboardHook::Transition::release && m_isDictationActive) {
        m_isDictationActive = false;
        lock.unlock();
        debugLog("🛑 Dictation END (hold mode)");
        deliver([](HotkeyManager &manager) {
            if (manager.onDictationEnd)
                manager.onDictationEnd();
        });
    }
}

void HotkeyManager::startDictation()
{
    // Read now, at the key press: focus may move before the queued start runs.
    std::optional<RunningApplication> application;
    // Without a provider, the start carries no application.
    if (m_frontmostApplication)
        application = m_frontmostApplication();
    debugLog("📱 Captured frontmost app at Dictation start:", describe(application));
    deliver([application](HotkeyManager &manager) {
        // The latency session starts in the queued callback, just before onDictationStart.
        manager.m_latencyTracker.startSession();
        if (manager.onDictationStart)
            manager.onDictationStart(application);
    });
}

void HotkeyManager::regrab()
{
    // The desktop keeps what it bound; the recorder isn't used with it, so nothing is suspended.
    if (m_hook.bindsByName()) {
        // The whole named list is sent each time, and suspension plays no part on this route.
        m_hook.setNamedShortcuts(namedShortcuts(config()));
        return;
    }
    if (isSuspended()) {
        // What others hold is still worth knowing once the shortcuts come back: kept as it was.
        m_hook.setCombinations({});
        return;
    }
    const HotkeyConfig current = config();
    QList<KeyCombination> wanted;
    const auto add = [&](const Shortcut &shortcut) {
        const auto grabbed = combination(shortcut);
        // Duplicates are grabbed once; the order is dictation, paste-last, then the modes.
        if (grabbed && !wanted.contains(*grabbed))
            wanted.append(*grabbed);
    };
    add(current.dictation());
    add(current.pasteLast());
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>())
        add(current.modeSwitch(mode));
    // setCombinations returns the combinations the hook could not grab.
    setRefused(m_hook.setCombinations(wanted));
}

void HotkeyManager::hookReportedRefused(const QList<KeyCombination> &refused)
{
    // A suspended hook grabs nothing, so it can't say what others hold.
    if (!isSuspended())
        setRefused(refused);
}

void HotkeyManager::setRefused(const QList<KeyCombination> &refused)
{
    // Equal lists, compared in order, emit nothing.
    if (refused == m_refused)
        return;
    m_refused = refused;
    for ([[maybe_unused]] const KeyCombination &combination : refused)
        debugLog("⚠️ Shortcut held by another program:", combination.keyName, combination.modifiers.toInt());
    Q_EMIT refusedCombinationsChanged();
}

} // namespace quill
