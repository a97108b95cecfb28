/*
 * Runs the first-run onboarding as a chain of steps. determineInitialStep picks the step when the
 * content is shown, and the advanceAfter* methods walk forward through sign-in, a pending model
 * offer, accessibility trust (with a hotkey restart), the microphone question and screen-text
 * consent until complete. Browser sign-in, key checks, the model download and the microphone
 * question run as detached coroutines; each holds a QPointer to the view model and drops its
 * result once that is gone. Permission waits use one replaceable QTimer whose ticks first check
 * that they still belong to it. Changes are announced through stateChanged, and real step changes
 * also through currentStepChanged.
 */
#include "app/onboarding/OnboardingViewModel.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationNotifier.h"
#include "dictation/TaskHelpers.h"
#include "dictation/UrlOpener.h"
#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "service/AuthError.h"
#include "service/AuthenticationManager.h"
#include "service/NetworkError.h"
#include "service/ServiceEndpoints.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "speech/WhisperModelManager.h"

#include <QTimer>
#include <QUrl>

namespace quill {

namespace {

// Bound to the application, not to the view: it records its outcome even after the window
// closed or the onboarding ended. Never changes the chosen model, unlike the launch's download.
// Returns why it failed; empty when it succeeded.
QCoro::Task<QString> downloadRecommendedModel(QPointer<AppConfigStore> config, QPointer<WhisperModelManager> models,
                                              std::function<void(WhisperKitModel)> prewarm)
{
    // Only the recommended model is fetched; its outcome is written to autoDownloadState, never to
    // the chosen model.
    constexpr WhisperKitModel model = OnboardingViewModel::recommendedModel;
    QString failure;
    try {
        co_await models->downloadModel(model);
    } catch (const std::exception &error) {
        // An exception with an empty message becomes "Unknown error", because an empty return
        // value means success to the caller.
        failure = QString::fromUtf8(error.what());
        if (failure.isEmpty())
            failure = QStringLiteral("Unknown error");
        debugLog("❌ Onboarding model download failed:", failure);
    }
    // With the config store destroyed, the outcome is still returned to the awaiting task but
    // nothing is recorded.
    if (!config)
        co_return failure;
    STTConfig changed = config->sttConfig();
    if (!failure.isEmpty()) {
        changed.autoDownloadState = AutoDownloadState::failed;
        config->setSttConfig(changed);
        config->save();
        co_return failure;
    }
    // The config is read again after addDownloadedModel rather than reusing the earlier copy, so
    // the saved completed state builds on whatever that call stored.
    config->addDownloadedModel(model);
    changed = config->sttConfig();
    changed.autoDownloadState = AutoDownloadState::completed;
    config->setSttConfig(changed);
    config->save();
    // Prewarming happens only on success and only after the completed state is saved.
    if (prewarm)
        prewarm(model);
    co_return failure;
}

} // namespace

std::optional<OnboardingStep> onboardingStepFromRaw(int raw)
{
    // Checks against the raw values of the first and last enumerators: 0 gives login, 5 gives
    // complete, and 6 or -1 give nullopt.
    if (raw < toRaw(OnboardingStep::login) || raw > toRaw(OnboardingStep::complete))
        return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

OnboardingViewModel::OnboardingViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // Download list, progress and desktop-assigned trigger changes are re-announced as
    // stateChanged, so the view refreshes the progress row and the completion shortcuts.
    connect(m_services.models, &WhisperModelManager::downloadingModelsChanged, this,
            &OnboardingViewModel::stateChanged);
    connect(m_services.models, &WhisperModelManager::downloadProgressChanged, this, &OnboardingViewModel::stateChanged);
    connect(m_services.hotkeys, &HotkeyManager::assignedTriggersChanged, this, &OnboardingViewModel::stateChanged);
}

OnboardingViewModel::~OnboardingViewModel() { invalidateTimer(); }

void OnboardingViewModel::setApiKeyInput(const QString &text)
{
    // Unchanged text returns without a signal.
    if (text == m_apiKeyInput)
        return;
    m_apiKeyInput = text;
    Q_EMIT stateChanged();
}

// Both conditions are needed: the QPointer goes null once the timer is deleted, and a stopped
// timer may still exist.
bool OnboardingViewModel::isPolling() const { return m_permissionTimer && m_permissionTimer->isActive(); }

bool OnboardingViewModel::isDownloadingRecommendedModel() const
{
    return m_services.models->downloadingModels().contains(recommendedModel);
}

std::optional<double> OnboardingViewModel::recommendedModelProgress() const
{
    const auto progress = m_services.models->downloadProgress().constFind(recommendedModel);
    if (progress == m_services.models->downloadProgress().cend())
        return std::nullopt;
    return *progress;
}

void OnboardingViewModel::contentShown()
{
    // The step is worked out again on every show, so a grant made while the window was hidden
    // moves the flow on.
    determineInitialStep();
    // A poll stopped by the hide would leave the waiting face with nothing behind it.
    if (!m_isPollingPermission || m_needsRestart)
        return;
    // m_isPollingPermission survives the hide, because invalidateTimer leaves it set. Only a poll
    // matching the current step is restarted, so a flag left over from another step restarts
    // nothing.
    if (m_currentStep == OnboardingStep::accessibility)
        startAccessibilityPolling();
    else if (m_currentStep == OnboardingStep::screenRecording)
        startScreenRecordingPolling();
}

// The flag is kept; only the timer goes, so contentShown can resume the same wait.
void OnboardingViewModel::contentHidden() { stopPermissionPolling(); }

void OnboardingViewModel::setCurrentStep(OnboardingStep step, bool animated)
{
    // currentStepChanged fires only on a real change and carries animated; stateChanged fires even
    // when the step stays.
    const bool changed = step != m_currentStep;
    m_currentStep = step;
    if (changed)
        Q_EMIT currentStepChanged(animated);
    Q_EMIT stateChanged();
}

bool OnboardingViewModel::isSignedIn() const
{
    // Either the app state's flag or the auth manager counts as signed in.
    return m_services.appState->isAuthenticated() || m_services.appState->authManager().isAuthenticated();
}

bool OnboardingViewModel::shouldOfferModelDownload() const
{
    // The offer stands only while the state is pending and the model isn't on disk; skipped,
    // inProgress, failed and completed all end it.
    return m_services.config->sttConfig().autoDownloadState == AutoDownloadState::pending
        && !m_services.models->downloadedModels().contains(recommendedModel);
}

OnboardingStep OnboardingViewModel::screenRecordingStep() const
{
    // Consent already given skips the screen-recording step entirely.
    return m_services.permissions->hasScreenTextConsent() ? OnboardingStep::complete : OnboardingStep::screenRecording;
}

OnboardingStep OnboardingViewModel::stepsFromMicrophone()
{
    // No device is a refusal, never a question: the desktop has no prompt to ask. The flow goes
    // on without the sound server's answer, which only marks the step skipped.
    askWhetherThereIsAMicrophone();
    // The answer isn't awaited: the step is chosen now, and a later "no device" only sets
    // m_skippedMicrophone.
    return screenRecordingStep();
}

void OnboardingViewModel::askWhetherThereIsAMicrophone()
{
    // A sound server that hangs answers late: one question waits for it, not one per look.
    if (m_askingForMicrophone)
        return;
    // Set before the task starts and cleared when the answer arrives, so repeated calls share one
    // question.
    m_askingForMicrophone = true;
    detachTask(
        [](QPointer<OnboardingViewModel> self, Permissions *permissions) -> QCoro::Task<> {
            const bool present = co_await permissions->hasMicrophone();
            if (!self)
                co_return;
            self->m_askingForMicrophone = false;
            // A present device, or a skip already recorded, needs no signal.
            if (present || self->m_skippedMicrophone)
                co_return;
            self->m_skippedMicrophone = true;
            Q_EMIT self->stateChanged();
        }(this, m_services.permissions),
        "Onboarding microphone question");
}

OnboardingStep OnboardingViewModel::permissionSequence()
{
    // Without trust the flow stops at the accessibility step.
    if (!m_services.permissions->isAccessibilityTrusted())
        return OnboardingStep::accessibility;
    // With trust but no running hotkey manager, it is stopped and started again; the result isn't
    // checked here, unlike in accessibilityTick.
    if (!m_services.hotkeys->isRunning()) {
        m_services.hotkeys->stop();
        m_services.hotkeys->start();
    }
    return stepsFromMicrophone();
}

void OnboardingViewModel::determineInitialStep()
{
    if (!isSignedIn()) {
        // A returning user whose key the keyring would not give is told why, not welcomed anew.
        const std::optional<AuthError> &problem = m_services.appState->authManager().keyringProblem();
        // An error already on show is not overwritten, so a sign-in failure isn't replaced by the
        // keyring message.
        if (problem && !m_showError) {
            m_errorMessage = problem->description();
            m_showError = true;
        }
        // Unanimated, because the step was worked out on show rather than moved by the user.
        setCurrentStep(OnboardingStep::login, false);
    } else if (shouldOfferModelDownload())
        setCurrentStep(OnboardingStep::modelDownload, false);
    else
        setCurrentStep(permissionSequence(), false);
}

void OnboardingViewModel::advanceAfterLogin()
{
    if (shouldOfferModelDownload())
        setCurrentStep(OnboardingStep::modelDownload, true);
    else
        advanceAfterModelDownload();
}

void OnboardingViewModel::advanceAfterModelDownload() { setCurrentStep(permissionSequence(), true); }

void OnboardingViewModel::advanceAfterAccessibility() { setCurrentStep(stepsFromMicrophone(), true); }

void OnboardingViewModel::advanceAfterMicrophone() { setCurrentStep(screenRecordingStep(), true); }

// The member is nulled before stopping, and deleteLater is used, because this runs from inside the
// timer's own timeout handler in both tick methods.
void OnboardingViewModel::invalidateTimer()
{
    if (QTimer *timer = m_permissionTimer) {
        m_permissionTimer = nullptr;
        timer->stop();
        timer->deleteLater();
    }
    m_pollKind.reset();
}

void OnboardingViewModel::stopPermissionPolling() { invalidateTimer(); }

void OnboardingViewModel::startPolling(PollKind kind)
{
    // The flag is set here, and invalidateTimer never clears it; only the ticks and the skip or
    // refusal paths do.
    m_isPollingPermission = true;
    invalidateTimer();
    auto *timer = new QTimer(this);
    // Interval from Services, 500 ms unless the caller chose otherwise.
    timer->setInterval(m_services.pollInterval);
    m_permissionTimer = timer;
    m_pollKind = kind;
    // The lambda captures its own timer so that a tick can tell whether it has gone stale.
    connect(timer, &QTimer::timeout, this, [this, timer, kind] {
        if (kind == PollKind::accessibility)
            accessibilityTick(timer);
        else
            screenRecordingTick(timer);
    });
    timer->start();
    Q_EMIT stateChanged();
}

void OnboardingViewModel::startAccessibilityPolling() { startPolling(PollKind::accessibility); }

void OnboardingViewModel::startScreenRecordingPolling() { startPolling(PollKind::screenRecording); }

void OnboardingViewModel::accessibilityTick(QTimer *timer)
{
    // A tick already queued when its timer was replaced or stopped.
    if (timer != m_permissionTimer || !timer->isActive())
        return;
    // Not trusted yet: the timer keeps ticking.
    if (!m_services.permissions->isAccessibilityTrusted())
        return;
    invalidateTimer();
    m_isPollingPermission = false;
    // The hotkey manager is restarted so it picks up the new trust.
    m_services.hotkeys->stop();
    m_services.hotkeys->start();
    if (m_services.hotkeys->isRunning()) {
        advanceAfterAccessibility();
        return;
    }
    // Trust is there but the hotkeys still don't run: the flow stays on the accessibility step
    // with the restart prompt, and contentShown won't resume a poll while this is set.
    m_needsRestart = true;
    Q_EMIT stateChanged();
}

void OnboardingViewModel::screenRecordingTick(QTimer *timer)
{
    if (timer != m_permissionTimer || !timer->isActive())
        return;
    if (!m_services.permissions->hasScreenTextConsent())
        return;
    invalidateTimer();
    m_isPollingPermission = false;
    // A missing key counts as a first run.
    const bool completedBefore = m_services.defaults->boolValue(AppDelegate::onboardingCompletedKey).value_or(false);
    // A first run turns screenshot text on by default; a rerun keeps the user's existing choice.
    if (!completedBefore) {
        debugLog("📸 Screen text allowed (first-time setup) - enabling screenshot text by default");
        GlobalDefaults defaults = m_services.config->globalDefaults();
        defaults.screenshotOCRContextEnabled = true;
        m_services.config->setGlobalDefaults(defaults);
        m_services.config->save();
    } else {
        debugLog("📸 Screen text allowed (re-running onboarding) - preserving existing screenshot text preference");
    }
    setCurrentStep(OnboardingStep::complete, true);
}

void OnboardingViewModel::completeOnboarding()
{
    // Completion is stored before the close is posted.
    m_services.defaults->setBool(AppDelegate::onboardingCompletedKey, true);
    DictationNotifier::shared().postCloseOnboarding();
}

void OnboardingViewModel::signedIn()
{
    m_services.appState->setIsAuthenticated(true);
    advanceAfterLogin();
}

void OnboardingViewModel::startOAuthLogin()
{
    // Any earlier error is hidden as the new attempt starts.
    m_isLoggingIn = true;
    m_showError = false;
    Q_EMIT stateChanged();
    detachTask(
        [](QPointer<OnboardingViewModel> self, AuthenticationManager *auth,
           AuthenticationManager::AccountConfirmation confirm) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                co_await auth->loginWithOAuth(std::move(confirm));
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                co_return;
            // On success the app state is marked signed in and the flow advances, animated.
            if (!failure) {
                self->signedIn();
                // The browser has the focus now; the next step is ours.
                if (self->m_services.bringWindowForward)
                    self->m_services.bringWindowForward();
            } else if (isSignInCancellation(failure)) {
                debugLog("🔐 Browser sign-in cancelled by the user");
            } else {
                self->m_errorMessage = describeSignInFailure(failure);
                self->m_showError = true;
                // No browser: the key entry is the way in, offered with the error.
                if (isSessionStartFailure(failure))
                    self->m_showManualEntry = true;
            }
            // Cleared on every path where the view model still exists.
            self->m_isLoggingIn = false;
            Q_EMIT self->stateChanged();
        }(this, &m_services.appState->authManager(), m_services.confirmAccount),
        "Onboarding sign-in");
}

void OnboardingViewModel::cancelLogin() { m_services.appState->authManager().cancelLogin(); }

void OnboardingViewModel::openSignUpPage()
{
    // StrictMode parse of the frontend base plus signUpPath. An invalid result, one without a host
    // (for example a base with no scheme), or a scheme other than http or https opens nothing.
    const QUrl address(frontendBaseAddress() + signUpPath, QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || address.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return;
    m_services.urlOpener->open(address);
}

void OnboardingViewModel::toggleManualEntry()
{
    m_showManualEntry = !m_showManualEntry;
    Q_EMIT stateChanged();
}

void OnboardingViewModel::connectWithAPIKey()
{
    // An empty key, or a check already running, is ignored, so repeated clicks start only one
    // check.
    if (m_apiKeyInput.isEmpty() || m_isValidating)
        return;
    m_isValidating = true;
    m_showError = false;
    Q_EMIT stateChanged();
    detachTask(
        [](QPointer<OnboardingViewModel> self, AuthenticationManager *auth, QString key) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                // As typed: the manager judges the key's form itself.
                co_await auth->setAPIKey(key);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                co_return;
            if (!failure) {
                // The typed key is cleared only on success; after a failure it stays for editing.
                self->m_apiKeyInput.clear();
                self->signedIn();
            } else {
                self->m_errorMessage = describeSignInFailure(failure);
                self->m_showError = true;
            }
            self->m_isValidating = false;
            Q_EMIT self->stateChanged();
        }(this, &m_services.appState->authManager(), m_apiKeyInput),
        "Onboarding key entry");
}

void OnboardingViewModel::startModelDownload()
{
    // A download already running for this model, from any source, isn't started twice.
    if (isDownloadingRecommendedModel())
        return;
    // inProgress is saved before the download starts, so a relaunch meanwhile no longer offers the
    // download.
    STTConfig changed = m_services.config->sttConfig();
    changed.autoDownloadState = AutoDownloadState::inProgress;
    m_services.config->setSttConfig(changed);
    m_services.config->save();
    // The old error is cleared so that Retry hides the failure at once.
    m_modelDownloadError.clear();
    Q_EMIT stateChanged();
    // The download task holds QPointers to the config store and the model manager, not to this
    // view model, so it records its state even after the view model is gone.
    detachTask(
        [](QPointer<OnboardingViewModel> self, QCoro::Task<QString> download) -> QCoro::Task<> {
            const QString failure = co_await std::move(download);
            if (!self)
                co_return;
            if (failure.isEmpty()) {
                // Done while the user still looks at it: nothing left to wait for here.
                if (self->m_currentStep == OnboardingStep::modelDownload)
                    self->advanceAfterModelDownload();
                co_return;
            }
            // showsModelFailure shows this only once no download of the model runs.
            self->m_modelDownloadError = failure;
            Q_EMIT self->stateChanged();
        }(this, downloadRecommendedModel(m_services.config, m_services.models, m_services.prewarmOnDeviceModel)),
        "Onboarding model download");
}

void OnboardingViewModel::continueAfterModelDownload() { advanceAfterModelDownload(); }

void OnboardingViewModel::skipModelDownload()
{
    // skipped is saved so the offer doesn't return on a later show.
    STTConfig changed = m_services.config->sttConfig();
    changed.autoDownloadState = AutoDownloadState::skipped;
    m_services.config->setSttConfig(changed);
    m_services.config->save();
    advanceAfterModelDownload();
}

void OnboardingViewModel::checkAccessibilityAgain()
{
    // Nothing on this desktop can grant it: only look again.
    startAccessibilityPolling();
}

// With no relaunch function set, nothing happens and nothing is logged.
void OnboardingViewModel::relaunchApplication()
{
    // When no new instance could start, this one goes on and the prompt stays.
    if (m_services.relaunch && !m_services.relaunch())
        debugLog("❌ Failed to restart the application");
}

void OnboardingViewModel::requestMicrophoneAccess()
{
    // Nothing to grant: a device is there or not, as the sound server says when it answers.
    detachTask(
        [](QPointer<OnboardingViewModel> self, Permissions *permissions) -> QCoro::Task<> {
            const bool present = co_await permissions->hasMicrophone();
            // Advances only when a device is there and the flow still sits on the microphone step;
            // otherwise the screen stays.
            if (self && present && self->m_currentStep == OnboardingStep::microphone)
                self->advanceAfterMicrophone();
        }(this, m_services.permissions),
        "Onboarding microphone request");
}

void OnboardingViewModel::skipMicrophone()
{
    // Recorded so the completion screen can say the step was skipped.
    m_skippedMicrophone = true;
    advanceAfterMicrophone();
}

void OnboardingViewModel::skipScreenRecording()
{
    // The poll is stopped and its flag cleared before moving on, so no tick advances the flow
    // again.
    m_skippedScreenRecording = true;
    invalidateTimer();
    m_isPollingPermission = false;
    setCurrentStep(OnboardingStep::complete, true);
}

void OnboardingViewModel::screenTextRefused()
{
    // Ignored on any other step.
    if (m_currentStep != OnboardingStep::screenRecording)
        return;
    // The flow stays on the step; clearing the flag brings back the enable button.
    invalidateTimer();
    m_isPollingPermission = false;
    Q_EMIT stateChanged();
}

void OnboardingViewModel::customizeShortcuts() { DictationNotifier::shared().postOpenPreferencesHotkeys(); }

QString OnboardingViewModel::shownShortcut(const QString &id, const QStringList &modifiers, const QString &key) const
{
    // Under the desktop portal the desktop's own trigger text is shown as it is, even when empty.
    if (m_services.hotkeys->route() == ShortcutRoute::desktopPortal)
        return m_services.hotkeys->assignedTrigger(id);
    // An empty configured key gives an empty string, not just the modifiers.
    return key.isEmpty() ? QString() : hotkeyDisplayString(modifiers, key);
}

QString OnboardingViewModel::dictationShortcut() const
{
    const HotkeyConfig config = m_services.hotkeys->config();
    return shownShortcut(HotkeyManager::dictationShortcutId, config.dictationModifiers, config.dictationKey);
}

QString OnboardingViewModel::pasteLastShortcut() const
{
    const HotkeyConfig config = m_services.hotkeys->config();
    return shownShortcut(HotkeyManager::pasteLastShortcutId, config.pasteLastModifiers, config.pasteLastKey);
}

QString OnboardingViewModel::hotkeyDisplayString(const QStringList &modifiers, const QString &key)
{
    // The names are taken in any case and spelling; they are shown in the one order of every
    // shortcut text.
    bool control = false, alt = false, shift = false, super = false;
    // Names are compared in lower case; unknown names are ignored, and repeats just set the same
    // flag again.
    for (const QString &modifier : modifiers) {
        const QString name = modifier.toLower();
        if (name == QLatin1String("command") || name == QLatin1String("cmd"))
            super = true;
        else if (name == QLatin1String("shift"))
            shift = true;
        else if (name == QLatin1String("option") || name == QLatin1String("alt"))
            alt = true;
        else if (name == QLatin1String("control") || name == QLatin1String("ctrl"))
            control = true;
    }
    QStringList parts;
    if (control)
        parts << QStringLiteral("Ctrl");
    if (alt)
        parts << QStringLiteral("Alt");
    if (shift)
        parts << QStringLiteral("Shift");
    if (super)
        parts << QStringLiteral("Super");
    // Only the exact lower-case "space" becomes "Space"; any other key is upper-cased. Example:
    // modifiers {"cmd", "Shift"} with key "a" give "Shift+Super+A".
    parts << (key == QLatin1String("space") ? QStringLiteral("Space") : key.toUpper());
    return parts.join(QLatin1Char('+'));
}

} // namespace quill
