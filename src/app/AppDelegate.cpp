/*
 * Drives the application from launch to quit. At launch it starts clipboard monitoring and the
 * update manager, builds the menu bar controller and wires the global-shortcut callbacks into it;
 * it then queues the authentication observer and the screenshot default, and detaches the start-up
 * checks. Signing in starts the shortcuts when accessibility is trusted, and signing out stops
 * them; any shortcut problem goes to one non-modal alert whose text is replaced instead of opening
 * another. The start-up checks provision the bundled model, decide whether the onboarding shows or
 * waits for the keyring, and may download the recommended model, recording each step in the STT
 * config.
 */
#include "app/AppDelegate.h"

#include "app/ActivationPolicy.h"
#include "app/shell/MenuBarController.h"
#include "desktop/ClipboardMonitor.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationNotifier.h"
#include "dictation/TaskHelpers.h"
#include "dictation/ToastPresenter.h"
#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "platform/SingleInstance.h"
#include "platform/Workspace.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "speech/WhisperModelManager.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <utility>

#include <QCoro/QCoroTimer>

namespace quill {

namespace {

// The model the start-up checks look for and download, and that becomes the selected one when the
// user hasn't picked a service.
constexpr WhisperKitModel recommendedModel = WhisperKitModel::smallEn;

// "Ctrl+Shift+Space", as Linux desktops write shortcuts.
QString describe(const KeyCombination &combination)
{
    // Modifiers come out in a fixed order, Super, Ctrl, Alt, Shift, whatever the order they were
    // pressed: control and shift with key "space" give "Ctrl+Shift+Space".
    QStringList parts;
    if (combination.modifiers & KeyModifier::super)
        parts << QStringLiteral("Super");
    if (combination.modifiers & KeyModifier::control)
        parts << QStringLiteral("Ctrl");
    if (combination.modifiers & KeyModifier::alt)
        parts << QStringLiteral("Alt");
    if (combination.modifiers & KeyModifier::shift)
        parts << QStringLiteral("Shift");
    QString key = combination.keyName;
    // Only the first letter is raised: "space" becomes "Space", "f5" becomes "F5".
    if (!key.isEmpty())
        key[0] = key[0].toUpper();
    parts << key;
    return parts.join(QLatin1Char('+'));
}

} // namespace

AppDelegate::AppDelegate(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

AppDelegate::~AppDelegate()
{
    // An alert still open at the quit has no parent to take it along.
    if (m_hotkeyAlert) {
        // Disconnected before the delete, so anything the alert emits while it is destroyed can't
        // reach this delegate's finished handler, which would touch members midway through
        // destruction.
        m_hotkeyAlert->disconnect(this);
        delete m_hotkeyAlert.data();
    }
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Without a tray-only mode of the desktop's own, the application simply shows no window.
    if (m_services.clipboardMonitor)
        m_services.clipboardMonitor->startMonitoring();
    if (m_services.startUpdateManager)
        m_services.startUpdateManager();
    // Built before the callbacks are wired, since they and the rebuild handler call the
    // controller; they still test it, as the factory may give none.
    m_menuBarController = m_services.makeMenuBarController();
    setupHotkeyCallbacks();

    // Task A, B and C, in this order; none waits for another.
    QPointer<AppDelegate> self(this);
    // Both zero timers run from the event loop after this returns, in the order queued; the
    // start-up checks coroutine is given a QPointer made from this, so it can tell after each wait
    // whether the delegate still exists.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->observeAuthentication();
    });
    QTimer::singleShot(0, this, [this] { applyScreenshotDefault(); });
    detachTask(runStartupChecks(this), "Start-up checks");
}

void AppDelegate::applicationWillTerminate()
{
    // The hotkey manager is optional here; without one there is nothing to stop.
    if (m_services.hotkeys)
        m_services.hotkeys->stop();
    debugLog("⌨️ Global shortcuts stopped at quit");
}

void AppDelegate::setupHotkeyCallbacks()
{
    HotkeyManager *hotkeys = m_services.hotkeys;
    // Without a hotkey manager no callbacks are set and no signal is connected.
    if (!hotkeys)
        return;
    QPointer<AppDelegate> self(this);
    // These callbacks are plain functions stored in the manager, not Qt connections, so each holds
    // a QPointer to see whether the delegate is gone, and tests the controller as well.
    hotkeys->onDictationStart = [self](const std::optional<RunningApplication> &app) {
        if (self && self->m_menuBarController)
            self->m_menuBarController->startDictation(app);
    };
    hotkeys->onDictationEnd = [self] {
        if (self && self->m_menuBarController)
            self->m_menuBarController->stopDictation();
    };
    hotkeys->onPasteLast = [self] {
        if (self && self->m_menuBarController)
            self->m_menuBarController->pasteLastTranscription();
    };
    hotkeys->onModeSwitch = [self](DictationRewriteMode mode) {
        if (self)
            self->switchDictationMode(mode);
    };
    // Connected with this as context, so Qt drops the handlers with the delegate; changes while
    // signed out or with the manager stopped raise no alert.
    connect(hotkeys, &HotkeyManager::refusedCombinationsChanged, this, [this] {
        if (m_services.auth->isAuthenticated() && m_services.hotkeys->isRunning())
            alertRefusedShortcuts();
    });
    connect(hotkeys, &HotkeyManager::shortcutsProblemChanged, this, [this] {
        if (m_services.auth->isAuthenticated() && m_services.hotkeys->isRunning())
            alertDesktopShortcuts();
    });
    // The menu shows the trigger the desktop assigned.
    connect(hotkeys, &HotkeyManager::assignedTriggersChanged, this, [this] {
        if (m_menuBarController)
            m_menuBarController->requestRebuild();
    });
}

void AppDelegate::runInstanceCommand(const QString &command)
{
    // Commands from another instance count only when signed in and after launch built the
    // controller; a command matching neither name is dropped without a log.
    if (!m_services.auth->isAuthenticated() || !m_menuBarController) {
        debugLog("⌨️ Command ignored, signed out:", command);
        return;
    }
    if (command == InstanceCommand::toggleDictation)
        m_services.hotkeys->toggleDictation();
    else if (command == InstanceCommand::pasteLast)
        m_menuBarController->pasteLastTranscription();
}

void AppDelegate::switchDictationMode(DictationRewriteMode mode)
{
    // With no workspace or no frontmost application the identifier is empty, so the global default
    // changes.
    const std::optional<RunningApplication> front
        = m_services.workspace ? m_services.workspace->frontmostApplication() : std::nullopt;
    const QString bundleId = front ? front->identifier : QString();
    const auto toast = [this](const QString &message, std::function<void()> onTap) {
        if (m_services.toasts)
            m_services.toasts->show(message, std::move(onTap), MenuBarController::shortcutToastSeconds);
    };
    // Never creates an entry: an application without settings of its own changes the default.
    if (!bundleId.isEmpty() && m_services.config->perAppConfigs().contains(bundleId)) {
        // The toast and the entry fall back to the identifier when the application has no display
        // name.
        const QString name = front->displayName.isEmpty() ? bundleId : front->displayName;
        PerAppConfig entry = m_services.config->config(bundleId, name);
        entry.rewriteMode = mode;
        m_services.config->updateConfig(entry);
        // The identifier is copied into the tap callback, which can run after this call has
        // returned.
        toast(displayName(mode) + QStringLiteral(" for ") + name,
              [bundleId] { DictationNotifier::shared().postOpenPreferencesForApp(bundleId); });
        return;
    }
    // The global branch reads, changes and writes the whole defaults, then saves them.
    GlobalDefaults defaults = m_services.config->globalDefaults();
    defaults.rewriteMode = mode;
    m_services.config->setGlobalDefaults(defaults);
    m_services.config->save();
    toast(QStringLiteral("Dictation: ") + displayName(mode), {});
}

void AppDelegate::observeAuthentication()
{
    // Guards against a second call, which would connect the handler twice and handle every change
    // twice.
    if (m_observingAuthentication)
        return;
    m_observingAuthentication = true;
    // The current value first, then every assignment (also of an equal value), each queued.
    connect(
        m_services.auth, &AuthenticationManager::isAuthenticatedChanged, this,
        [this] { handleAuthenticationChange(m_services.auth->isAuthenticated()); }, Qt::QueuedConnection);
    // The current value is handled at once and synchronously; the queued connection makes later
    // assignments arrive from the event loop, after the emitter has returned.
    handleAuthenticationChange(m_services.auth->isAuthenticated());
}

void AppDelegate::handleAuthenticationChange(bool isAuthenticated)
{
    if (isAuthenticated) {
        // Without accessibility trust a sign-in starts nothing and shows no alert.
        if (m_services.permissions->isAccessibilityTrusted()) {
            // A failed start explains the failure; a started key-grab route reports refused
            // combinations; any other started route reports desktop binding problems.
            const bool started = m_services.hotkeys->start();
            if (!started)
                showHotkeyFailureAlert(hotkeyFailureReason(false));
            else if (m_services.hotkeys->route() == ShortcutRoute::keyGrabs)
                alertRefusedShortcuts();
            else
                alertDesktopShortcuts();
        }
    } else {
        // Stopped on every sign-out, whether or not it was running.
        m_services.hotkeys->stop();
    }
    // The overlay follows the signed-in state in both directions.
    if (m_menuBarController)
        m_menuBarController->setOverlayEnabled(isAuthenticated);
}

QString AppDelegate::hotkeyFailureReason(bool started) const
{
    // Without a hotkey manager (the onboarding's own screens) only the X11 text applies.
    const ShortcutRoute route = m_services.hotkeys ? m_services.hotkeys->route() : ShortcutRoute::keyGrabs;
    // %1 is the executable, falling back to "quillbend" when empty, %2 the toggle command and %3
    // the paste command, so the text shows the exact commands a user binds.
    const QString commands
        = QStringLiteral("add them as custom shortcuts in your desktop's keyboard settings (on GNOME: Settings → "
                         "Keyboard → Keyboard Shortcuts → Custom Shortcuts) with the commands shown in Preferences → "
                         "General: “%1 %2” starts and stops a dictation, “%1 %3” pastes the last one again.")
              .arg(m_services.executable.isEmpty() ? QStringLiteral("quillbend") : m_services.executable,
                   InstanceCommand::toggleDictation, InstanceCommand::pasteLast);
    const KeyboardHook::Problem problem
        = m_services.hotkeys ? m_services.hotkeys->shortcutsProblem() : KeyboardHook::Problem::none;
    // Routes where the application can't own shortcuts, and a portal that isn't available, always
    // get the custom-shortcut instructions, whatever started says.
    if (route == ShortcutRoute::desktopCommand
        || (route == ShortcutRoute::desktopPortal && problem == KeyboardHook::Problem::unavailable))
        return QStringLiteral("This desktop doesn't let applications set keyboard shortcuts of their own. To dictate "
                              "in any window, ")
            + commands;
    // On the portal route the reason follows the problem the desktop reported; none gives an empty
    // reason, which callers take as nothing to tell.
    if (route == ShortcutRoute::desktopPortal) {
        switch (problem) {
        case KeyboardHook::Problem::none:
        case KeyboardHook::Problem::unavailable:
            return {};
        case KeyboardHook::Problem::unbound:
            // Asking again gets the same answer: the commands are what works.
            return QStringLiteral("Your desktop didn't bind the keyboard shortcuts Quillbend Parlex asked for, so "
                                  "those marked “Not configured” in Preferences → General do nothing. To dictate in "
                                  "any window, ")
                + commands;
        case KeyboardHook::Problem::refused:
            return QStringLiteral("The keyboard shortcuts Quillbend Parlex asked your desktop for weren't allowed, so "
                                  "they do nothing. Quit and start Quillbend Parlex again to be asked once more, or ")
                + commands;
        case KeyboardHook::Problem::unanswered:
            return QStringLiteral("Your desktop didn't answer Quillbend Parlex's request for keyboard shortcuts. Quit "
                                  "and start Quillbend Parlex again to ask once more, or ")
                + commands;
        case KeyboardHook::Problem::failed:
            return QStringLiteral("Your desktop turned down Quillbend Parlex's request for keyboard shortcuts. Quit "
                                  "and start Quillbend Parlex again to ask once more, or ")
                + commands;
        }
    }
    // The X11 text applies only when starting failed on the key-grab route.
    if (!started)
        return QStringLiteral("Quillbend Parlex couldn't enable keyboard shortcuts. They need an X11 desktop session "
                              "with the XTest and XInput extensions. On a Wayland desktop, log out and choose an "
                              "X11 (Xorg) session, then restart Quillbend Parlex.");
    // With shortcuts running on the key-grab route, the reason names each refused combination:
    // Ctrl+Shift+Space and Super+D give "…already uses them: Ctrl+Shift+Space, Super+D."; none
    // refused gives an empty reason.
    const QList<KeyCombination> refused = m_services.hotkeys->refusedCombinations();
    if (refused.isEmpty())
        return {};
    QStringList names;
    for (const KeyCombination &combination : refused)
        names << describe(combination);
    return QStringLiteral("Quillbend Parlex couldn't enable some keyboard shortcuts because another program already "
                          "uses them: %1. Choose other shortcuts in Preferences → General, or free them in the "
                          "other program.")
        .arg(names.join(QStringLiteral(", ")));
}

void AppDelegate::alertRefusedShortcuts()
{
    const QList<KeyCombination> refused = m_services.hotkeys->refusedCombinations();
    // m_alertedShortcuts keeps each combination already reported, and this method never clears it,
    // so a repeated signal for the same refused set opens no new alert.
    bool anyNew = false;
    for (const KeyCombination &combination : refused) {
        if (!m_alertedShortcuts.contains(combination)) {
            m_alertedShortcuts.append(combination);
            anyNew = true;
        }
    }
    if (m_hotkeyAlert && refused.isEmpty()) {
        // Every shortcut is ours now: nothing left to tell.
        QPointer<QMessageBox> alert = std::exchange(m_hotkeyAlert, nullptr);
        // The member is emptied before done(), so the finished handler and any call made meanwhile
        // see no open alert; the local QPointer tells whether the alert still exists before
        // deleteLater.
        alert->done(QDialog::Rejected);
        if (alert)
            alert->deleteLater();
        return;
    }
    // An open alert is refreshed even with nothing new, so its text matches the current list; with
    // none open, only newly refused combinations open one.
    if (m_hotkeyAlert || anyNew)
        showHotkeyFailureAlert(hotkeyFailureReason(true));
}

void AppDelegate::alertDesktopShortcuts()
{
    // When the desktop route relies on commands, the instructions show once per stored flag, but
    // an alert still open always gets the new text.
    if (m_services.hotkeys->usesDesktopCommands()) {
        // Told once: whether the user bound the commands is the desktop's secret. An alert
        // still open takes the new words.
        if (!m_hotkeyAlert && m_services.defaults->boolValue(shortcutCommandsShownKey).value_or(false))
            return;
        // The flag is set before the alert shows, so a quit with the alert still open doesn't
        // repeat it at the next launch.
        m_services.defaults->setBool(shortcutCommandsShownKey, true);
        showHotkeyFailureAlert(hotkeyFailureReason(true));
        return;
    }
    const QString reason = hotkeyFailureReason(true);
    // On other routes a non-empty reason opens or updates the alert; an empty one closes any alert
    // still open.
    if (!reason.isEmpty()) {
        showHotkeyFailureAlert(reason);
    } else if (m_hotkeyAlert) {
        // The desktop bound them after all.
        QPointer<QMessageBox> alert = std::exchange(m_hotkeyAlert, nullptr);
        alert->done(QDialog::Rejected);
        if (alert)
            alert->deleteLater();
    }
}

void AppDelegate::showHotkeyFailureAlert(const QString &reason)
{
    // One at a time: the signed-in flag is assigned more than once at start-up.
    if (m_hotkeyAlert) {
        // Replacing the text keeps the alert the user already sees instead of stacking a second
        // one.
        m_hotkeyAlert->setInformativeText(reason);
        return;
    }
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Keyboard Shortcuts Unavailable"),
                                  QStringLiteral("Keyboard Shortcuts Unavailable"));
    alert->setInformativeText(reason);
    // The alert deletes itself once closed, and m_hotkeyAlert, a QPointer, then holds nothing, so
    // the next failure opens a fresh alert.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *preferences = alert->addButton(QStringLiteral("Open Preferences"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    alert->setDefaultButton(preferences);
    m_hotkeyAlert = alert;
    // Runs for either button; the raw alert and button pointers are valid because the alert's own
    // signal calls the handler.
    connect(alert, &QMessageBox::finished, this, [this, alert, preferences] {
        // Back to the tray whichever button was chosen; Preferences then bring themselves forward.
        m_services.activation->setAccessory();
        if (alert->clickedButton() == preferences && m_menuBarController)
            m_menuBarController->openPreferences(PreferenceTab::general);
    });
    // No nested event loop: the alert runs while the application goes on.
    alert->open();
    // After open, so the shown alert is raised and focused while the policy records the regular
    // mode; the finished handler returns it to accessory.
    m_services.activation->activate(alert);
}

void AppDelegate::applyScreenshotDefault()
{
    // The OCR context is switched on at most in the case where the user never touched the
    // preference, has given screen-text consent and it is still off; only then is the config
    // saved.
    if (m_services.defaults->boolValue(screenshotPreferenceTouchedKey).value_or(false))
        return;
    if (!m_services.permissions->hasScreenTextConsent())
        return;
    GlobalDefaults defaults = m_services.config->globalDefaults();
    if (defaults.screenshotOCRContextEnabled)
        return;
    defaults.screenshotOCRContextEnabled = true;
    m_services.config->setGlobalDefaults(defaults);
    m_services.config->save();
}

bool AppDelegate::isKeyHeldBack() const
{
    // True only for a returning user, one who completed the onboarding, who is signed out because
    // the keyring failed to give the key; a first launch with a keyring problem still gets the
    // onboarding.
    return !m_services.auth->isAuthenticated() && m_services.auth->keyringProblem()
        && m_services.defaults->boolValue(onboardingCompletedKey).value_or(false);
}

bool AppDelegate::shouldShowOnboarding() const
{
    // Its Welcome would take a returning user for a new one and offer only a new sign-in; the
    // tray and the Account tab say why the key is missing and try again.
    if (isKeyHeldBack())
        return false;
    const bool signedIn = m_services.auth->isAuthenticated();
    const bool accessibility = m_services.permissions->isAccessibilityTrusted();
    const bool completed = m_services.defaults->boolValue(onboardingCompletedKey).value_or(false);
    return !signedIn || !accessibility || !completed;
}

void AppDelegate::handleStoredKeysState()
{
    const AuthenticationManager &auth = *m_services.auth;
    // Acts only after the start-up checks held the onboarding back, and only once the keyring has
    // finished loading without a problem.
    if (!m_onboardingHeldBack || auth.isLoadingStoredKeys() || auth.keyringProblem())
        return;
    // Cleared first, so later changes of the keyring state don't open the onboarding again.
    m_onboardingHeldBack = false;
    // The keyring answered: without a key after all, or with a permission still missing, the
    // onboarding is due as at any launch.
    if (shouldShowOnboarding() && m_menuBarController)
        m_menuBarController->showOnboardingWindow();
}

QCoro::Task<> AppDelegate::runStartupChecks(QPointer<AppDelegate> self)
{
    // The delegate may be gone at any wait (it lives as long as the application, but not in tests).
    co_await self->m_services.models->provisionBundledModelIfNeeded();
    if (!self)
        co_return;
    // Taken before the held-back branch; since isKeyHeldBack makes shouldShowOnboarding false, a
    // held-back key always means no onboarding.
    const bool showsOnboarding = self->shouldShowOnboarding();
    if (self->isKeyHeldBack()) {
        self->m_onboardingHeldBack = true;
        AuthenticationManager *auth = self->m_services.auth;
        // UniqueConnection keeps a repeated run from connecting the handler twice.
        connect(auth, &AuthenticationManager::storedKeysStateChanged, self.data(),
                &AppDelegate::handleStoredKeysState, Qt::UniqueConnection);
        debugLog("🔑 The keyring holds back the service key: no onboarding for a returning user");
        if (self->m_services.showToast) {
            // A toast has one short line: the menu and the Account tab say the rest.
            const QString message = auth->isKeyringLocked() ? QStringLiteral("Keyring locked — tap to try again")
                                                            : QStringLiteral("Keyring didn't answer — tap to try again");
            self->m_services.showToast(
                message, [auth = QPointer<AuthenticationManager>(auth)] {
                    if (auth)
                        detachTask(auth->retryStoredKeys(), "Keyring retry");
                },
                keyringToastSeconds);
        }
    }
    // The onboarding offers the recommended model on a step of its own, where the user sees the
    // download and its outcome: it never starts behind that step's back.
    const bool onboardingOffersModel = showsOnboarding
        && self->m_services.config->sttConfig().autoDownloadState == AutoDownloadState::pending
        && !self->m_services.models->downloadedModels().contains(recommendedModel);
    // The onboarding opens only after a local timer's onboardingDelay, and only if the delegate
    // survived the wait.
    if (showsOnboarding) {
        QTimer delay;
        delay.setSingleShot(true);
        delay.start(onboardingDelay);
        co_await qCoro(delay).waitForTimeout();
        if (!self)
            co_return;
        if (self->m_menuBarController)
            self->m_menuBarController->showOnboardingWindow();
    }
    // Decided before the delay, this return keeps checkAutoDownload from starting a download the
    // onboarding's model step will offer.
    if (onboardingOffersModel) {
        debugLog("⬇️ The recommended model waits for the onboarding's model step");
        co_return;
    }
    co_await self->checkAutoDownload();
}

void AppDelegate::changeSttConfig(const std::function<void(STTConfig &)> &change)
{
    // A read-change-write of the whole STT config followed by a save, so each call saves once: a
    // successful automatic download saves up to four times.
    STTConfig config = m_services.config->sttConfig();
    change(config);
    m_services.config->setSttConfig(config);
    m_services.config->save();
}

QCoro::Task<> AppDelegate::checkAutoDownload()
{
    const AutoDownloadState state = m_services.config->sttConfig().autoDownloadState;
    // A recommended model already on disk only settles the state to completed, without
    // downloading.
    if (m_services.models->downloadedModels().contains(recommendedModel)) {
        if (state != AutoDownloadState::completed)
            changeSttConfig([](STTConfig &c) { c.autoDownloadState = AutoDownloadState::completed; });
        co_return;
    }
    // Pending, in progress and completed (with the model absent) start a download; skipped, opted
    // out and failed leave it to the user.
    switch (state) {
    case AutoDownloadState::pending:
    case AutoDownloadState::inProgress:
    case AutoDownloadState::completed:
        co_await autoDownloadRecommendedModel();
        break;
    case AutoDownloadState::skipped:
    case AutoDownloadState::optedOut:
    case AutoDownloadState::failed:
        break;
    }
}

QCoro::Task<> AppDelegate::autoDownloadRecommendedModel()
{
    QPointer<AppDelegate> self(this);
    bool downloaded = false;
    // Only std::exception is caught here; the flag tells success apart after the catch, since the
    // delegate must be checked before any member is used.
    try {
        co_await m_services.models->downloadModel(recommendedModel);
        downloaded = true;
    } catch (const std::exception &error) {
        debugLog("❌ Automatic download of the recommended model failed:", QString::fromUtf8(error.what()));
    }
    // The download can outlast the delegate, so nothing past this point runs once it is gone.
    if (!self)
        co_return;
    if (!downloaded) {
        changeSttConfig([](STTConfig &c) { c.autoDownloadState = AutoDownloadState::failed; });
        if (m_services.showToast)
            m_services.showToast(
                QStringLiteral("Model download failed — tap to fix"),
                [] { DictationNotifier::shared().postOpenPreferencesTranscription(); }, failureToastSeconds);
        co_return;
    }
    // Appended only when missing, so the downloaded list gets no duplicate.
    if (!m_services.config->sttConfig().whisperKitDownloadedModels.contains(recommendedModel))
        changeSttConfig([](STTConfig &c) { c.whisperKitDownloadedModels.append(recommendedModel); });
    changeSttConfig([](STTConfig &c) { c.autoDownloadState = AutoDownloadState::completed; });
    // The new model becomes the selected one only while the user hasn't chosen a service.
    if (!m_services.config->sttConfig().userSelectedService)
        changeSttConfig([](STTConfig &c) { c.whisperKitModel = recommendedModel; });
    // Prewarming is optional; without the service the model loads at its first use.
    if (m_services.prewarmOnDeviceModel)
        m_services.prewarmOnDeviceModel(recommendedModel);
}

} // namespace quill
