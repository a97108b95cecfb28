// What the Account tab of the preferences shows and does, without widgets: signed in or out as
// the application state says, the account's e-mail and plan with a badge for a trial about to
// end, sign-out, and sign-in through the browser (which the user may cancel) or with a key
// checked before it is stored. Sign-ins and the sign-out finish when the tab is gone: the
// application state still hears of them. Main thread only.
#pragma once

#include "platform/Clock.h"
#include "service/UserInfoResponse.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>

namespace quill {

class AppState;
class QuillbendAPIClientProtocol;

class AuthViewModel : public QObject
{
    Q_OBJECT

public:
    struct Services
    {
        // Its authentication manager signs in and out.
        AppState *appState = nullptr;
        // A fresh client for each load; throws APIError::noAPIKey when no service key is held.
        std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> makeClient;
        // Asks the user to confirm the account of a sign-in callback without its state; none:
        // such a callback is refused.
        std::function<QCoro::Task<bool>(QString account)> confirmAccount;
        // What the trial's remaining days are counted from.
        const Clock *clock = &Clock::system();
        QTimeZone timeZone = QTimeZone::systemTimeZone();
    };

    // Where the error row stands in the signed-out layout, if anywhere.
    enum class ErrorPlacement { none, signInGroup, manualEntry };
    enum class TrialBadge { endingSoon, expired };

    // The placeholder of the key field: the beginning every service key has.
    static inline const QString keyPlaceholder = QStringLiteral("qb_...");

    explicit AuthViewModel(Services services, QObject *parent = nullptr);
    ~AuthViewModel() override;

    // The layout: the application state's flag, not the authentication manager's.
    bool isSignedIn() const;
    // Signed out only because the keyring held the stored key back (locked, or not answering):
    // the status says so and offers to try again.
    bool isKeyHeldBack() const;
    // Why, in the user's words; empty when nothing is held back.
    QString keyringProblemText() const;
    bool isRetryingKeyring() const;
    // Reads the stored key again; the keyring asks to be unlocked once more.
    void retryKeyring();

    const QString &apiKeyInput() const { return m_apiKeyInput; }
    void setApiKeyInput(const QString &text);
    bool showError() const { return m_showError; }
    const QString &errorMessage() const { return m_errorMessage; }
    ErrorPlacement errorPlacement() const;
    bool isValidating() const { return m_isValidating; }
    bool isValidateEnabled() const { return !m_apiKeyInput.isEmpty() && !m_isValidating; }
    bool isLoggingIn() const { return m_isLoggingIn; }
    bool showManualEntry() const { return m_showManualEntry; }
    void toggleManualEntry();

    const std::optional<UserInfoResponse> &userInfo() const { return m_userInfo; }
    bool isLoadingUserInfo() const { return m_isLoadingUserInfo; }
    // Only with account information: the e-mail row when the address isn't empty.
    bool showsEmail() const;
    QString planDisplayName() const;
    std::optional<TrialBadge> trialBadge() const;
    static QString trialBadgeText(TrialBadge badge);

    // Clears the account information, signs the manager out (its key and flag at once) and the
    // application state at once; a keyring that keeps the key shows in the error row.
    void logout();
    void signInWithBrowser();
    // Ends the browser sign-in that waits, silently: the browser never says that the user gave up.
    void cancelLogin();
    // Checks and stores the key exactly as typed.
    void validateManualKey();
    // The Status group came into view.
    void loadUserInfoIfNeeded();

Q_SIGNALS:
    void changed();

private:
    void handleSignInChange(bool isSignedIn);
    void loadUserInfo();
    void showFailure(const QString &message);

    Services m_services;
    QString m_apiKeyInput;
    bool m_showError = false;
    QString m_errorMessage;
    bool m_isValidating = false;
    bool m_isLoggingIn = false;
    bool m_showManualEntry = false;
    std::optional<UserInfoResponse> m_userInfo;
    bool m_isLoadingUserInfo = false;
};

} // namespace quill
