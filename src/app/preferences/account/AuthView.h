// The Account tab of the preferences: whether the application is signed in, the account's
// e-mail and plan, sign-out, and sign-in through the browser or with a key pasted by the user.
// Thin widgets over AuthViewModel, built once and shown or hidden by its state.
#pragma once

#include "app/preferences/account/AuthViewModel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace quill {

class SpinnerView;
class SymbolView;

// A button whose content is laid out inside it: symbols, texts, a spinner.
class LayoutButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit LayoutButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Filled with the accent colour, its content in the accent's text colour.
class ProminentButton : public LayoutButton
{
    Q_OBJECT

public:
    explicit ProminentButton(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyColors();
};

// The trial's warning: a caption on its own colour, faintly tinted behind.
class TrialBadgeLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TrialBadgeLabel(QWidget *parent = nullptr);
    void setBadge(AuthViewModel::TrialBadge badge);
    QColor color() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AuthViewModel::TrialBadge m_badge = AuthViewModel::TrialBadge::endingSoon;
};

class AuthView : public QWidget
{
    Q_OBJECT

public:
    explicit AuthView(AuthViewModel::Services services, QWidget *parent = nullptr);
    ~AuthView() override;

    AuthViewModel &viewModel() const { return *m_viewModel; }

    // What tests and the eye look at.
    QLabel *statusLabel() const { return m_statusText; }
    QPushButton *logoutButton() const { return m_logout; }
    QPushButton *retryKeyringButton() const { return m_retryKeyring; }
    QLabel *keyringProblemLabel() const { return m_keyringProblem; }
    QWidget *accountLoadingRow() const { return m_loadingRow; }
    QWidget *accountInfo() const { return m_accountInfo; }
    QWidget *emailRow() const { return m_emailRow; }
    QLabel *emailLabel() const { return m_email; }
    QLabel *planLabel() const { return m_plan; }
    TrialBadgeLabel *trialBadge() const { return m_trialBadge; }
    QWidget *signInGroup() const { return m_signInGroup; }
    ProminentButton *signInButton() const { return m_signIn; }
    QPushButton *cancelSignInButton() const { return m_cancelSignIn; }
    QWidget *signInErrorRow() const { return m_signInErrorRow; }
    QLabel *signInErrorText() const { return m_signInErrorText; }
    QWidget *manualSection() const { return m_manualSection; }
    LayoutButton *manualEntryToggle() const { return m_manualToggle; }
    QWidget *manualEntry() const { return m_manualEntry; }
    QLineEdit *keyField() const { return m_keyField; }
    ProminentButton *validateButton() const { return m_validate; }
    QWidget *manualErrorRow() const { return m_manualErrorRow; }
    QLabel *manualErrorText() const { return m_manualErrorText; }

public Q_SLOTS:
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildStatus();
    QWidget *buildSignIn();
    QWidget *buildManualSection();
    void applyColors();

    AuthViewModel *m_viewModel;

    SymbolView *m_statusGroupSymbol = nullptr;
    SymbolView *m_statusSymbol = nullptr;
    QLabel *m_statusText = nullptr;
    QPushButton *m_logout = nullptr;
    QPushButton *m_retryKeyring = nullptr;
    SpinnerView *m_retrySpinner = nullptr;
    QLabel *m_keyringProblem = nullptr;
    QWidget *m_accountDivider = nullptr;
    QWidget *m_loadingRow = nullptr;
    QWidget *m_accountInfo = nullptr;
    QWidget *m_emailRow = nullptr;
    QLabel *m_email = nullptr;
    QLabel *m_plan = nullptr;
    TrialBadgeLabel *m_trialBadge = nullptr;

    QWidget *m_signedOutDivider = nullptr;
    QWidget *m_signInGroup = nullptr;
    ProminentButton *m_signIn = nullptr;
    SpinnerView *m_signInSpinner = nullptr;
    SymbolView *m_signInSymbol = nullptr;
    QPushButton *m_cancelSignIn = nullptr;
    QWidget *m_signInErrorRow = nullptr;
    SymbolView *m_signInErrorSymbol = nullptr;
    QLabel *m_signInErrorText = nullptr;

    QWidget *m_manualSection = nullptr;
    LayoutButton *m_manualToggle = nullptr;
    SymbolView *m_chevron = nullptr;
    QWidget *m_manualEntry = nullptr;
    QLineEdit *m_keyField = nullptr;
    ProminentButton *m_validate = nullptr;
    SpinnerView *m_validateSpinner = nullptr;
    QLabel *m_validateTitle = nullptr;
    QWidget *m_manualErrorRow = nullptr;
    SymbolView *m_manualErrorSymbol = nullptr;
    QLabel *m_manualErrorText = nullptr;
};

} // namespace quill
