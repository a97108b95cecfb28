// The onboarding window's content: the progress row and one screen per step, thin widgets over
// an OnboardingViewModel that they show and call.
#pragma once

#include "app/onboarding/OnboardingViewModel.h"
#include "app/preferences/ScreenTextConsentDialog.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace quill {

namespace onboardingui {
class OnboardingButton;
class OnboardingProgressRow;
} // namespace onboardingui

class OnboardingView : public QWidget
{
    Q_OBJECT

public:
    // viewModel: kept, not owned (a child of the view when made by install()).
    explicit OnboardingView(OnboardingViewModel *viewModel, QWidget *parent = nullptr);

    // Makes the view model and the view, and puts the view into the window, filling it.
    static OnboardingView *install(QWidget *window, OnboardingViewModel::Services services);

    OnboardingViewModel *viewModel() const { return m_viewModel; }
    // The screen-text question while it is open.
    ScreenTextConsentDialog *consentDialog() const { return m_consentDialog; }
    // A step change is being faded in.
    bool isAnimating() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *makeLoginScreen();
    QWidget *makeModelScreen();
    QWidget *makeAccessibilityScreen();
    QWidget *makeMicrophoneScreen();
    QWidget *makeScreenRecordingScreen();
    QWidget *makeCompletionScreen();
    void enableScreenRecording();
    void showStep(bool animated);
    void refresh();
    void refreshSummaries();
    void applyColours();

    OnboardingViewModel *m_viewModel;
    onboardingui::OnboardingProgressRow *m_progress = nullptr;
    QStackedWidget *m_screens = nullptr;

    // Sign-in.
    onboardingui::OnboardingButton *m_signInButton = nullptr;
    QWidget *m_cancelSignIn = nullptr;
    QWidget *m_buttonErrorRow = nullptr;
    QLabel *m_buttonErrorText = nullptr;
    QWidget *m_keyToggle = nullptr;
    QLabel *m_keyChevron = nullptr;
    QWidget *m_keyEntry = nullptr;
    QLineEdit *m_keyField = nullptr;
    onboardingui::OnboardingButton *m_connectButton = nullptr;
    QWidget *m_fieldErrorRow = nullptr;
    QLabel *m_fieldErrorText = nullptr;

    // The model.
    onboardingui::OnboardingButton *m_downloadButton = nullptr;
    onboardingui::OnboardingButton *m_continueButton = nullptr;
    QWidget *m_skipModel = nullptr;
    QWidget *m_downloadingRow = nullptr;
    QLabel *m_downloadingText = nullptr;
    QWidget *m_downloadErrorRow = nullptr;
    QLabel *m_downloadErrorText = nullptr;

    // The permissions.
    QWidget *m_missingPiece = nullptr;
    QWidget *m_restartPrompt = nullptr;
    QWidget *m_accessibilityWaiting = nullptr;
    onboardingui::OnboardingButton *m_checkAgainButton = nullptr;
    QWidget *m_screenWaiting = nullptr;
    onboardingui::OnboardingButton *m_enableScreenButton = nullptr;

    // The completion.
    QVBoxLayout *m_permissionRows = nullptr;
    QVBoxLayout *m_shortcutRows = nullptr;

    QPointer<ScreenTextConsentDialog> m_consentDialog;
};

} // namespace quill
