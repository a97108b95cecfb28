/*
 * Holds the General tab's state and turns the hotkey manager's shortcut route into what the tab
 * shows: badges, the desktop note, command lines and whether shortcuts can change. The hotkey
 * configuration is copied at construction and afterwards changed here only by the toggle-mode
 * setter and by a saved recording; launch at login is a local flag mirrored to the login item.
 * Service pointers are checked before use, except on the desktopPortal route, which route() can
 * report only when a hotkey manager is present. Editing a shortcut either opens the desktop's own
 * dialog or creates a single HotkeyRecorder, announced by recorderOpened and deleted later once it
 * saves or cancels.
 */
#include "app/preferences/general/GeneralPreferencesViewModel.h"

#include "app/updates/UpdateManager.h"
#include "desktop/HotkeyManager.h"
#include "desktop/KeyTables.h"
#include "platform/LoginItem.h"
#include "platform/SingleInstance.h"
#include "settings/DebugLog.h"

#include <QRegularExpression>

#include <utility>

namespace quill {

// Missing services fall back: an empty HotkeyConfig, and launch at login off.
GeneralPreferencesViewModel::GeneralPreferencesViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_hotkeyConfig(m_services.hotkeys ? m_services.hotkeys->config() : HotkeyConfig {})
    , m_launchAtLogin(m_services.loginItem && m_services.loginItem->isEnabled())
{
    // A channel chosen elsewhere, or here, shows at once.
    if (m_services.updates)
        connect(m_services.updates, &UpdateManager::currentChannelChanged, this, &GeneralPreferencesViewModel::changed);
    // What the desktop assigns, or refuses, shows as it happens.
    if (m_services.hotkeys) {
        connect(m_services.hotkeys, &HotkeyManager::assignedTriggersChanged, this,
                &GeneralPreferencesViewModel::changed);
        connect(m_services.hotkeys, &HotkeyManager::shortcutsProblemChanged, this,
                &GeneralPreferencesViewModel::changed);
    }
}

GeneralPreferencesViewModel::~GeneralPreferencesViewModel() = default;

// An empty key means no shortcut; otherwise formatHotkey writes the key with its modifiers.
GeneralPreferencesViewModel::Badge GeneralPreferencesViewModel::badge(const Shortcut &shortcut)
{
    if (shortcut.key.isEmpty())
        return {QStringLiteral("Not configured"), false};
    return {formatHotkey(shortcut.key, shortcut.modifiers), true};
}

// Off the portal route the badge comes from the local configuration copy; on it, from the trigger
// the desktop reports for the shortcut's id.
GeneralPreferencesViewModel::Badge GeneralPreferencesViewModel::badge(HotkeyType type) const
{
    if (route() != ShortcutRoute::desktopPortal)
        return badge(shortcut(m_hotkeyConfig, type));
    // The desktop's own words for the keys it assigned.
    QString id;
    switch (type) {
    case HotkeyType::dictation:
        id = HotkeyManager::dictationShortcutId;
        break;
    case HotkeyType::pasteLast:
        id = HotkeyManager::pasteLastShortcutId;
        break;
    case HotkeyType::modeTranscription:
        id = HotkeyManager::modeShortcutId(DictationRewriteMode::transcriptionOnly);
        break;
    case HotkeyType::modeCleanup:
        id = HotkeyManager::modeShortcutId(DictationRewriteMode::cleanup);
        break;
    case HotkeyType::modeClarify:
        id = HotkeyManager::modeShortcutId(DictationRewriteMode::clarify);
        break;
    case HotkeyType::modePolish:
        id = HotkeyManager::modeShortcutId(DictationRewriteMode::polish);
        break;
    }
    // The hotkey manager exists here because route() returns desktopPortal only when it is
    // present.
    const QString trigger = m_services.hotkeys->assignedTrigger(id);
    if (trigger.isEmpty())
        return {QStringLiteral("Not configured"), false};
    return {trigger, true};
}

ShortcutRoute GeneralPreferencesViewModel::route() const
{
    return m_services.hotkeys ? m_services.hotkeys->route() : ShortcutRoute::keyGrabs;
}

bool GeneralPreferencesViewModel::canChangeShortcuts() const
{
    // Short-circuits, so the manager is asked only on the portal route, where it is known to
    // exist.
    return route() != ShortcutRoute::desktopPortal || m_services.hotkeys->canConfigureShortcuts();
}

QString GeneralPreferencesViewModel::desktopNote() const
{
    // keyGrabs returns an empty note, which refresh hides; desktopCommand has a fixed note; the
    // portal route goes on to the checks below.
    switch (route()) {
    case ShortcutRoute::keyGrabs:
        return {};
    case ShortcutRoute::desktopCommand:
        return QStringLiteral("This desktop doesn't let applications set keyboard shortcuts, so the ones below work "
                              "only in X11 windows. To dictate in any window, add these commands as custom shortcuts "
                              "in your desktop's keyboard settings (on GNOME: Settings → Keyboard → Keyboard "
                              "Shortcuts → Custom Shortcuts). The dictation command always toggles.");
    case ShortcutRoute::desktopPortal:
        break;
    }
    // Starting again would get the same answer: only the commands help.
    switch (m_services.hotkeys->shortcutsProblem()) {
    case KeyboardHook::Problem::unavailable:
        return QStringLiteral("This desktop doesn't let applications set keyboard shortcuts. To dictate in any "
                              "window, add these commands as custom shortcuts in your desktop's keyboard settings (on "
                              "GNOME: Settings → Keyboard → Keyboard Shortcuts → Custom Shortcuts). The dictation "
                              "command always toggles.");
    case KeyboardHook::Problem::unbound:
        return QStringLiteral("Your desktop didn't bind the shortcuts marked “Not configured”. To dictate in any "
                              "window, add these commands as custom shortcuts in your desktop's keyboard settings. "
                              "The dictation command always toggles.");
    default:
        break;
    }
    // On the portal route commands() is non-empty only when a problem is reported, so this covers
    // problems other than the two cases above.
    if (!commands().isEmpty())
        return QStringLiteral("Your desktop didn't set up the keyboard shortcuts. Start Quillbend Parlex again to be "
                              "asked once more, or add these commands as custom shortcuts in your desktop's keyboard "
                              "settings. The dictation command always toggles.");
    if (canChangeShortcuts())
        return QStringLiteral("Your desktop assigns these shortcuts: Change... opens its settings for them.");
    return QStringLiteral("Your desktop assigns these shortcuts. Change them in its keyboard settings, where they are "
                          "listed under Quillbend Parlex (on KDE Plasma: System Settings → Keyboard → Shortcuts).");
}

// Returns a path made only of letters, digits and _ . / + - unchanged; anything else is wrapped in
// single quotes, each embedded quote becoming '\'' so it ends and reopens the quoting: /opt/my app
// becomes '/opt/my app', and an empty path becomes ''.
QString GeneralPreferencesViewModel::shellQuoted(const QString &path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Commands are offered on the desktopCommand route, and on the portal route once the desktop
// reports any problem; otherwise the list is empty.
QList<GeneralPreferencesViewModel::Command> GeneralPreferencesViewModel::commands() const
{
    const ShortcutRoute current = route();
    const bool portalFailed = current == ShortcutRoute::desktopPortal
        && m_services.hotkeys->shortcutsProblem() != KeyboardHook::Problem::none;
    if (current != ShortcutRoute::desktopCommand && !portalFailed)
        return {};
    const QString executable
        = shellQuoted(m_services.executable.isEmpty() ? QStringLiteral("quillbend") : m_services.executable);
    return {
        {QStringLiteral("Start or stop a dictation:"),
         executable + QLatin1Char(' ') + InstanceCommand::toggleDictation},
        {QStringLiteral("Paste the last dictation again:"), executable + QLatin1Char(' ') + InstanceCommand::pasteLast},
    };
}

QString GeneralPreferencesViewModel::dictationCaption() const
{
    return m_hotkeyConfig.dictationToggleMode
        ? QStringLiteral("Press once to start, press again to stop")
        : QStringLiteral("Hold to record, speaks naturally and writes in your voice");
}

// Returns early on no change, so a repeated value neither rewrites the manager's configuration nor
// emits changed.
void GeneralPreferencesViewModel::setDictationToggleMode(bool toggleMode)
{
    if (m_hotkeyConfig.dictationToggleMode == toggleMode)
        return;
    m_hotkeyConfig.dictationToggleMode = toggleMode;
    if (m_services.hotkeys)
        m_services.hotkeys->updateConfig(m_hotkeyConfig);
    Q_EMIT changed();
}

void GeneralPreferencesViewModel::editHotkey(HotkeyType type)
{
    // The desktop's dialog changes the keys it assigned; there is no recorder then.
    if (route() == ShortcutRoute::desktopPortal) {
        m_services.hotkeys->configureShortcuts();
        return;
    }
    // The edited type is recorded even when a recorder is already open; that recorder is kept, not
    // replaced, and goes on editing the type it was created for.
    m_editingHotkey = type;
    if (!m_showingHotkeyRecorder) {
        m_showingHotkeyRecorder = true;
        showHotkeyRecorder(type);
    }
    Q_EMIT changed();
}

void GeneralPreferencesViewModel::showHotkeyRecorder(HotkeyType type)
{
    HotkeyRecorder::Services services;
    services.hotkeys = m_services.hotkeys;
    services.layout = m_services.keyboardLayout;
    services.beep = m_services.beep;
    // The callbacks go through a QPointer, so a recorder finishing after this view model is
    // destroyed calls nothing.
    const QPointer<GeneralPreferencesViewModel> self(this);
    // It edits the configuration as it is now, whatever the tab changes meanwhile.
    m_recorder = new HotkeyRecorder(
        type, m_hotkeyConfig, std::move(services),
        [self](const HotkeyConfig &config) {
            if (self)
                self->hotkeySaved(config);
        },
        [self] {
            if (self)
                self->hotkeyRecordingCancelled();
        },
        this);
    Q_EMIT recorderOpened(m_recorder);
}

void GeneralPreferencesViewModel::hotkeySaved(const HotkeyConfig &config)
{
    m_hotkeyConfig = config;
    closeRecorder();
    Q_EMIT changed();
}

void GeneralPreferencesViewModel::hotkeyRecordingCancelled()
{
    closeRecorder();
    Q_EMIT changed();
}

void GeneralPreferencesViewModel::closeRecorder()
{
    m_showingHotkeyRecorder = false;
    // Later: the recorder is still calling back.
    if (HotkeyRecorder *recorder = std::exchange(m_recorder, nullptr))
        recorder->deleteLater();
}

void GeneralPreferencesViewModel::setLaunchAtLogin(bool enabled)
{
    if (!m_services.loginItem || enabled == m_launchAtLogin)
        return;
    // The flag changes first, so the switch shows the requested state unless the login item
    // refuses.
    m_launchAtLogin = enabled;
    QString error;
    if (!m_services.loginItem->setEnabled(enabled, &error)) {
        debugLog("❌ Failed to", enabled ? "enable" : "disable", "launch at login:", error);
        // Only the switch goes back: asking again for the other state could fail the same way.
        m_launchAtLogin = !enabled;
    }
    Q_EMIT changed();
}

UpdateChannel GeneralPreferencesViewModel::updateChannel() const
{
    // Without an update manager the channel reads as stable.
    return m_services.updates ? m_services.updates->currentChannel() : UpdateChannel::stable;
}

void GeneralPreferencesViewModel::setUpdateChannel(UpdateChannel channel)
{
    // Emits no changed itself; the currentChannelChanged connection made in the constructor
    // reports the new channel.
    if (m_services.updates)
        m_services.updates->setCurrentChannel(channel);
}

QString GeneralPreferencesViewModel::updateChannelCaption() const
{
    return updateChannel() == UpdateChannel::beta
        ? QStringLiteral("Beta channel includes early releases for testing new features.")
        : QStringLiteral("Stable channel includes production releases.");
}

void GeneralPreferencesViewModel::checkForUpdates()
{
    if (m_services.updates)
        m_services.updates->checkForUpdates();
}

} // namespace quill
