// The start-up sequence of the running application and what follows the signed-in state: the
// global shortcuts, the menu, the onboarding decision and the automatic download of the
// recommended on-device model. Main thread only.
#pragma once

#include "platform/KeyboardHook.h"
#include "settings/STTConfig.h"
#include "settings/SettingsEnums.h"

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace quill {

class ActivationPolicy;
class AppConfigStore;
class AuthenticationManager;
class ClipboardMonitor;
class HotkeyManager;
class KeyValueStore;
class MenuBarController;
class Permissions;
class ToastPresenter;
class WhisperModelManager;
class Workspace;

class AppDelegate : public QObject
{
    Q_OBJECT

public:
    static inline const QString onboardingCompletedKey = QStringLiteral("onboarding_completed");
    static inline const QString screenshotPreferenceTouchedKey
        = QStringLiteral("userHasTouchedScreenshotOCRPreference");
    // Set once the alert has told where to bind the commands on a desktop without shortcuts for
    // applications (or whose portal left ours unbound): it isn't repeated at every start.
    static inline const QString shortcutCommandsShownKey = QStringLiteral("shortcut_commands_alert_shown");
    static constexpr std::chrono::milliseconds onboardingDelay {100};
    static constexpr double failureToastSeconds = 2.0;
    // Long enough to read why the key isn't there.
    static constexpr double keyringToastSeconds = 6.0;

    struct Services
    {
        AuthenticationManager *auth = nullptr;
        HotkeyManager *hotkeys = nullptr;
        ClipboardMonitor *clipboardMonitor = nullptr;
        AppConfigStore *config = nullptr;
        KeyValueStore *defaults = nullptr;
        WhisperModelManager *models = nullptr;
        Permissions *permissions = nullptr;
        ActivationPolicy *activation = nullptr;
        // Makes the shared update manager unless it exists, which starts the updater; before
        // the menu-bar controller, whose menu follows it.
        std::function<void()> startUpdateManager;
        // Creates the menu-bar controller at its step of the launch.
        std::function<std::unique_ptr<MenuBarController>()> makeMenuBarController;
        // Loads the model in the background; nobody waits.
        std::function<void(WhisperKitModel)> prewarmOnDeviceModel;
        // A short notice with an optional action on click.
        std::function<void(const QString &message, std::function<void()> onTap, double seconds)> showToast;
        // The mode-switch shortcuts: the application in front, and the toast that confirms.
        Workspace *workspace = nullptr;
        ToastPresenter *toasts = nullptr;
        // The running executable, which the commands bound in the desktop's settings start.
        QString executable;
    };

    explicit AppDelegate(Services services, QObject *parent = nullptr);
    ~AppDelegate() override;

    MenuBarController *menuBarController() const { return m_menuBarController.get(); }
    // The shortcut alert being shown, if any.
    QMessageBox *hotkeyAlert() const { return m_hotkeyAlert; }

    // Runs the launch sequence; returns without waiting for the tasks it starts.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    bool shouldShowOnboarding() const;
    // A returning user (onboarding completed) whose key the keyring holds back: kept out of the
    // first-start flow until the keyring answers.
    bool isKeyHeldBack() const;
    QCoro::Task<> checkAutoDownload();
    QCoro::Task<> autoDownloadRecommendedModel();
    void handleAuthenticationChange(bool isAuthenticated);
    // Why the shortcuts can't work, as the alert says it; empty when they all can.
    QString hotkeyFailureReason(bool started) const;
    // A mode shortcut: the rewrite mode of the application in front when it has settings of its
    // own, else the global one.
    void switchDictationMode(DictationRewriteMode mode);
    // A command handed over by a later start (--toggle-dictation, --paste-last); signed out it
    // does nothing, as the shortcuts do.
    void runInstanceCommand(const QString &command);

private:
    void setupHotkeyCallbacks();
    void observeAuthentication();
    void applyScreenshotDefault();
    static QCoro::Task<> runStartupChecks(QPointer<AppDelegate> self);
    void showHotkeyFailureAlert(const QString &reason);
    // The alert for shortcuts other programs hold: shown once for each, kept to those still held.
    void alertRefusedShortcuts();
    // The desktop's answer about the shortcuts it binds, or where to bind the commands.
    void alertDesktopShortcuts();
    void changeSttConfig(const std::function<void(STTConfig &)> &change);
    // The keyring answered again: the onboarding held back at launch is shown if still due.
    void handleStoredKeysState();

    Services m_services;
    std::unique_ptr<MenuBarController> m_menuBarController;
    QPointer<QMessageBox> m_hotkeyAlert;
    QList<KeyCombination> m_alertedShortcuts;
    bool m_observingAuthentication = false;
    bool m_onboardingHeldBack = false;
};

} // namespace quill
