#include "app/preferences/general/GeneralPreferencesViewModel.h"

#include "app/updates/UpdateManager.h"
#include "desktop/HotkeyManager.h"
#include "desktop/KeyTables.h"
#include "platform/LoginItem.h"
#include "settings/DebugLog.h"

#include <utility>

namespace quill {

GeneralPreferencesViewModel::GeneralPreferencesViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_hotkeyConfig(m_services.hotkeys ? m_services.hotkeys->config() : HotkeyConfig {})
    , m_launchAtLogin(m_services.loginItem && m_services.loginItem->isEnabled())
{
    // A channel chosen elsewhere, or here, shows at once.
    if (m_services.updates)
        connect(m_services.updates, &UpdateManager::currentChannelChanged, this, &GeneralPreferencesViewModel::changed);
}

GeneralPreferencesViewModel::~GeneralPreferencesViewModel() = default;

GeneralPreferencesViewModel::Badge GeneralPreferencesViewModel::badge(const Shortcut &shortcut)
{
    if (shortcut.key.isEmpty())
        return {QStringLiteral("Not configured"), false};
    return {formatHotkey(shortcut.key, shortcut.modifiers), true};
}

GeneralPreferencesViewModel::Badge GeneralPreferencesViewModel::badge(HotkeyType type) const
{
    return badge(shortcut(m_hotkeyConfig, type));
}

QString GeneralPreferencesViewModel::dictationCaption() const
{
    return m_hotkeyConfig.dictationToggleMode
        ? QStringLiteral("Press once to start, press again to stop")
        : QStringLiteral("Hold to record, speaks naturally and writes in your voice");
}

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
    return m_services.updates ? m_services.updates->currentChannel() : UpdateChannel::stable;
}

void GeneralPreferencesViewModel::setUpdateChannel(UpdateChannel channel)
{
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
