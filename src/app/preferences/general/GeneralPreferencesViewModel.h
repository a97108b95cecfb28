// What the General tab of the preferences shows and does, without widgets: the six shortcuts
// from a copy of the hotkey manager's configuration taken when the tab is made (or, where the
// desktop binds them, the triggers it assigned), the hold or toggle behaviour, the recorder that
// edits one shortcut at a time (or the desktop's own dialog), the commands to bind where the
// desktop has no shortcuts for applications, launch at login, and the update channel and check.
// Main thread only.
#pragma once

#include "app/preferences/general/HotkeyRecorder.h"
#include "app/updates/UpdateChannel.h"
#include "desktop/HotkeyManager.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace quill {

class LoginItem;
class UpdateManager;

class GeneralPreferencesViewModel : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        HotkeyManager *hotkeys = nullptr;
        LoginItem *loginItem = nullptr;
        // Its channel, followed while the tab lives, and the user's check. Unset: the picker is
        // disabled and the button does nothing.
        UpdateManager *updates = nullptr;
        // What each recorder works with; its hotkey manager is the one above.
        const KeyboardLayout *keyboardLayout = nullptr;
        std::function<void()> beep;
        // The running executable, which the commands to bind start.
        QString executable;
    };

    // What a shortcut's row shows beside its title.
    struct Badge
    {
        QString text;
        bool isConfigured = false;

        bool operator==(const Badge &) const = default;
    };

    explicit GeneralPreferencesViewModel(Services services, QObject *parent = nullptr);
    ~GeneralPreferencesViewModel() override;

    // Hotkeys.
    const HotkeyConfig &hotkeyConfig() const { return m_hotkeyConfig; }
    // Only the key decides: a cleared key with leftover modifiers is "Not configured".
    Badge badge(HotkeyType type) const;
    static Badge badge(const Shortcut &shortcut);
    QString dictationCaption() const;
    bool dictationToggleMode() const { return m_hotkeyConfig.dictationToggleMode; }
    // Hands the whole configuration to the hotkey manager, which applies and stores it.
    void setDictationToggleMode(bool toggleMode);

    // Where the desktop binds the shortcuts (the portal), or where the user binds commands.
    ShortcutRoute route() const;
    // Whether "Change..." does anything: the recorder, or the desktop's own dialog.
    bool canChangeShortcuts() const;
    // What the tab says about the desktop's part, above the shortcuts; empty with our own grabs.
    QString desktopNote() const;
    // The command lines to bind in the desktop's settings, each with what it does; empty while
    // the desktop's own shortcuts work.
    struct Command
    {
        QString title;
        QString commandLine;

        bool operator==(const Command &) const = default;
    };
    QList<Command> commands() const;
    // The running executable's path as a shell reads it.
    static QString shellQuoted(const QString &path);

    // The recorder. A "Change..." while one is open only changes editingHotkey(): the open
    // window keeps editing its own shortcut.
    void editHotkey(HotkeyType type);
    bool showingHotkeyRecorder() const { return m_showingHotkeyRecorder; }
    const std::optional<HotkeyType> &editingHotkey() const { return m_editingHotkey; }
    HotkeyRecorder *recorder() const { return m_recorder; }
    // The recorder's callbacks: the configuration it handed to the hotkey manager, or nothing.
    void hotkeySaved(const HotkeyConfig &config);
    void hotkeyRecordingCancelled();

    // Startup.
    bool launchAtLogin() const { return m_launchAtLogin; }
    // A change the login item refuses turns the switch back, without asking it again.
    void setLaunchAtLogin(bool enabled);

    // Updates. The picker's options are allCases<UpdateChannel>(), titled by displayName().
    bool hasUpdateChannel() const { return m_services.updates; }
    // Stable without an update manager.
    UpdateChannel updateChannel() const;
    // Stored by the update manager at once; starts no check.
    void setUpdateChannel(UpdateChannel channel);
    QString updateChannelCaption() const;
    void checkForUpdates();

Q_SIGNALS:
    void changed();
    // A recorder was made for the edited shortcut: the view shows its window and activates it.
    void recorderOpened(quill::HotkeyRecorder *recorder);

private:
    void showHotkeyRecorder(HotkeyType type);
    void closeRecorder();

    Services m_services;
    HotkeyConfig m_hotkeyConfig;
    bool m_launchAtLogin = false;
    bool m_showingHotkeyRecorder = false;
    std::optional<HotkeyType> m_editingHotkey;
    QPointer<HotkeyRecorder> m_recorder;
};

} // namespace quill
