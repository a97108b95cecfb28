// The first-run onboarding without its widgets: which step to show, the moves between steps, the
// permission poll, sign-in, the recommended model's download and the completion. Main thread only.
#pragma once

#include "desktop/HotkeyConfig.h"
#include "settings/STTConfig.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace quill {

class AppConfigStore;
class AppState;
class HotkeyManager;
class KeyValueStore;
class Permissions;
class UrlOpener;
class WhisperModelManager;

enum class OnboardingStep { login = 0, modelDownload, accessibility, microphone, screenRecording, complete };

std::optional<OnboardingStep> onboardingStepFromRaw(int raw);
inline int toRaw(OnboardingStep step) { return static_cast<int>(step); }

class OnboardingViewModel : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds permissionPollInterval {500};
    static inline const QString signUpPath = QStringLiteral("/writing-canvas?mode=signup");
    static constexpr WhisperKitModel recommendedModel = WhisperKitModel::smallEn;

    struct Services
    {
        AppState *appState = nullptr; // its authManager signs in
        AppConfigStore *config = nullptr;
        KeyValueStore *defaults = nullptr;
        WhisperModelManager *models = nullptr;
        HotkeyManager *hotkeys = nullptr;
        Permissions *permissions = nullptr;
        UrlOpener *urlOpener = nullptr;
        // Loads the model in the background; nobody waits.
        std::function<void(WhisperKitModel)> prewarmOnDeviceModel;
        // Raises and activates the onboarding window.
        std::function<void()> bringWindowForward;
        // Asks the user to confirm the account of a sign-in callback without its state; none:
        // such a callback is refused.
        std::function<QCoro::Task<bool>(QString account)> confirmAccount;
        // Starts a new instance of the application and ends this one; false when none started.
        std::function<bool()> relaunch;
        // Why the shortcuts can't work on this display, as the shortcut alert says it.
        QString accessibilityProblem;
        std::chrono::milliseconds pollInterval = permissionPollInterval;
    };

    explicit OnboardingViewModel(Services services, QObject *parent = nullptr);
    ~OnboardingViewModel() override;

    Permissions &permissions() const { return *m_services.permissions; }
    const QString &accessibilityProblem() const { return m_services.accessibilityProblem; }

    OnboardingStep currentStep() const { return m_currentStep; }
    bool isLoggingIn() const { return m_isLoggingIn; }
    bool showError() const { return m_showError; }
    const QString &errorMessage() const { return m_errorMessage; }
    bool showManualEntry() const { return m_showManualEntry; }
    const QString &apiKeyInput() const { return m_apiKeyInput; }
    void setApiKeyInput(const QString &text);
    bool isValidating() const { return m_isValidating; }
    bool isPollingPermission() const { return m_isPollingPermission; }
    // The poll's timer runs.
    bool isPolling() const;
    bool needsRestart() const { return m_needsRestart; }
    // Set when the sound server, asked as the flow passes the step, says there is no input device:
    // that answer may come after the step was decided.
    bool skippedMicrophone() const { return m_skippedMicrophone; }
    bool skippedScreenRecording() const { return m_skippedScreenRecording; }
    // The recommended model is downloading now.
    bool isDownloadingRecommendedModel() const;
    // How far its download is, 0 to 1; absent before the first bytes.
    std::optional<double> recommendedModelProgress() const;
    // Why the download this screen started failed; empty unless it did.
    const QString &modelDownloadError() const { return m_modelDownloadError; }
    // The download failed and isn't running again: the step says so and offers "Retry".
    bool showsModelFailure() const { return !m_modelDownloadError.isEmpty() && !isDownloadingRecommendedModel(); }

    // The content was shown (not restored from a minimised state) or hidden.
    void contentShown();
    void contentHidden();

    void determineInitialStep();
    void stopPermissionPolling();
    bool shouldOfferModelDownload() const;
    void advanceAfterLogin();
    void advanceAfterModelDownload();
    void advanceAfterAccessibility();
    void advanceAfterMicrophone();
    void startAccessibilityPolling();
    void startScreenRecordingPolling();
    void completeOnboarding();

    // The sign-in screen.
    void startOAuthLogin();
    // Ends the browser sign-in that waits: the browser never says that the user gave up.
    void cancelLogin();
    void openSignUpPage();
    void toggleManualEntry();
    void connectWithAPIKey();

    // The model screen: the download starts and shows there, with its progress and its failure
    // (then "Retry"); "Continue" leaves it running in the background.
    void startModelDownload();
    void continueAfterModelDownload();
    void skipModelDownload();

    // The permission and completion screens.
    void checkAccessibilityAgain();
    void relaunchApplication();
    void requestMicrophoneAccess();
    void skipMicrophone();
    void skipScreenRecording();
    // The user declined to have screen text read: the poll stops and the button comes back.
    void screenTextRefused();
    void customizeShortcuts();

    // The shortcut as Linux desktops write it: "Ctrl+Shift+Space".
    static QString hotkeyDisplayString(const QStringList &modifiers, const QString &key);
    // The completion screen's shortcuts: the keys the desktop assigned where it binds them (in
    // its own words), else the configured ones; empty when there is none.
    QString dictationShortcut() const;
    QString pasteLastShortcut() const;

Q_SIGNALS:
    // Any field above changed.
    void stateChanged();
    // animated: the user or a poll moved the flow; not when the step was worked out on show.
    void currentStepChanged(bool animated);

private:
    QString shownShortcut(const QString &id, const QStringList &modifiers, const QString &key) const;

    enum class PollKind { accessibility, screenRecording };

    void setCurrentStep(OnboardingStep step, bool animated);
    OnboardingStep permissionSequence();
    OnboardingStep stepsFromMicrophone();
    void askWhetherThereIsAMicrophone();
    OnboardingStep screenRecordingStep() const;
    bool isSignedIn() const;
    void startPolling(PollKind kind);
    void invalidateTimer();
    void accessibilityTick(QTimer *timer);
    void screenRecordingTick(QTimer *timer);
    void signedIn();

    Services m_services;
    OnboardingStep m_currentStep = OnboardingStep::login;
    bool m_isLoggingIn = false;
    bool m_showError = false;
    QString m_errorMessage;
    bool m_showManualEntry = false;
    QString m_apiKeyInput;
    bool m_isValidating = false;
    bool m_isPollingPermission = false;
    QPointer<QTimer> m_permissionTimer;
    std::optional<PollKind> m_pollKind;
    bool m_needsRestart = false;
    bool m_skippedMicrophone = false;
    bool m_askingForMicrophone = false;
    bool m_skippedScreenRecording = false;
    QString m_modelDownloadError;
};

} // namespace quill
