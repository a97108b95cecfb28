/*
 * Holds the account tab's state and runs its actions: browser sign-in, key validation, sign-out,
 * keyring retry and loading account info. Each action sets its busy flag, emits changed, and hands
 * a coroutine to detachTask; the coroutine updates AppState and then, only if the model still
 * exists according to a QPointer, stores results and emits changed again. Whether the app is
 * signed in is read from AppState and the AuthenticationManager, not stored here; the model keeps
 * only user info, the typed key, the error and the busy flags. A change of AppState's
 * authenticated flag loads or drops the user info.
 */
#include "app/preferences/account/AuthViewModel.h"

#include "app/AppState.h"
#include "dictation/TaskHelpers.h"
#include "service/AuthError.h"
#include "service/AuthenticationManager.h"
#include "service/ISO8601Date.h"
#include "service/NetworkError.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/DebugLog.h"

#include <utility>

namespace quill {

AuthViewModel::AuthViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // Changes only, not the value the tab starts with.
    connect(m_services.appState, &AppState::isAuthenticatedChanged, this,
            [this] { handleSignInChange(m_services.appState->isAuthenticated()); });
    // Keyring state changes are forwarded as changed so the view picks up the held-back state and
    // the retry's progress.
    connect(&m_services.appState->authManager(), &AuthenticationManager::storedKeysStateChanged, this,
            &AuthViewModel::changed);
}

AuthViewModel::~AuthViewModel() = default;

bool AuthViewModel::isSignedIn() const { return m_services.appState->isAuthenticated(); }

bool AuthViewModel::isKeyHeldBack() const
{
    const AuthenticationManager &auth = m_services.appState->authManager();
    // Once the key is read the manager is signed in before the start-up check confirms it.
    return !isSignedIn() && !auth.isAuthenticated() && auth.keyringProblem().has_value();
}

QString AuthViewModel::keyringProblemText() const
{
    return isKeyHeldBack() ? m_services.appState->authManager().keyringProblem()->description() : QString();
}

bool AuthViewModel::isRetryingKeyring() const { return m_services.appState->authManager().isLoadingStoredKeys(); }

void AuthViewModel::retryKeyring()
{
    // A second retry while one runs is ignored; the view also disables the button then.
    if (isRetryingKeyring())
        return;
    detachTask(m_services.appState->authManager().retryStoredKeys(), "Keyring retry");
}

void AuthViewModel::setApiKeyInput(const QString &text)
{
    // Equal text returns without emitting changed, which ends the round trip through the view's
    // refresh.
    if (m_apiKeyInput == text)
        return;
    m_apiKeyInput = text;
    Q_EMIT changed();
}

AuthViewModel::ErrorPlacement AuthViewModel::errorPlacement() const
{
    if (!m_showError)
        return ErrorPlacement::none;
    // The error follows the open section: with manual entry expanded it shows under the key field,
    // otherwise in the sign-in group.
    return m_showManualEntry ? ErrorPlacement::manualEntry : ErrorPlacement::signInGroup;
}

void AuthViewModel::toggleManualEntry()
{
    m_showManualEntry = !m_showManualEntry;
    Q_EMIT changed();
}

bool AuthViewModel::showsEmail() const { return m_userInfo && m_userInfo->email && !m_userInfo->email->isEmpty(); }

QString AuthViewModel::planDisplayName() const
{
    return m_userInfo ? m_userInfo->planDisplayName(*m_services.clock, m_services.timeZone) : QString();
}

// Only plans whose status is "trial" in any case get a badge. With 5 days left there is none; 2
// days give endingSoon; 0 days give endingSoon if the end is still ahead today, expired once it
// has passed.
std::optional<AuthViewModel::TrialBadge> AuthViewModel::trialBadge() const
{
    if (!m_userInfo || !m_userInfo->planStatus || m_userInfo->planStatus->toLower() != QLatin1String("trial"))
        return std::nullopt;
    const std::optional<int> days = m_userInfo->trialDaysRemaining(*m_services.clock, m_services.timeZone);
    if (!days || *days >= 4)
        return std::nullopt;
    if (*days >= 1)
        return TrialBadge::endingSoon;
    // Whole days are truncated: 0 also covers an end later today, which the plan's text counts
    // as time left.
    const std::optional<QDateTime> end = parseISO8601Date(*m_userInfo->trialEnd);
    return end && *end > m_services.clock->now() ? TrialBadge::endingSoon : TrialBadge::expired;
}

QString AuthViewModel::trialBadgeText(TrialBadge badge)
{
    return badge == TrialBadge::expired ? QStringLiteral("Expired") : QStringLiteral("Ending soon");
}

// Does not emit changed; each caller emits after its other updates.
void AuthViewModel::showFailure(const QString &message)
{
    m_errorMessage = message;
    m_showError = true;
}

void AuthViewModel::logout()
{
    // User info is cleared and changed emitted before the sign-out starts, so the account rows
    // disappear at once.
    m_userInfo.reset();
    Q_EMIT changed();
    detachTask(
        [](QPointer<AuthViewModel> self, AuthenticationManager *auth, QPointer<AppState> state) -> QCoro::Task<> {
            // Clears the manager's key and flag before it waits for the keyring.
            QCoro::Task<> deletion = auth->signOut();
            // AppState's flag drops before the keyring deletion is awaited, so the tab switches to
            // signed out even while the keyring is busy.
            if (state)
                state->setIsAuthenticated(false);
            std::exception_ptr failure;
            try {
                co_await std::move(deletion);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                debugLog("🔐 Signed out");
                co_return;
            }
            debugLog("❌ The keyring kept the service key:", describeSignInFailure(failure));
            if (!self)
                co_return;
            // Else the next start would find the key and sign in again without a word.
            self->showFailure(describeSignInFailure(failure));
            Q_EMIT self->changed();
        }(this, &m_services.appState->authManager(), m_services.appState),
        "Logout");
}

void AuthViewModel::signInWithBrowser()
{
    // A second click while logging in is ignored; any earlier error is hidden as a new attempt
    // starts.
    if (m_isLoggingIn)
        return;
    m_isLoggingIn = true;
    m_showError = false;
    Q_EMIT changed();
    detachTask(
        [](QPointer<AuthViewModel> self, AuthenticationManager *auth, QPointer<AppState> state,
           AuthenticationManager::AccountConfirmation confirm) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                co_await auth->loginWithOAuth(std::move(confirm));
            } catch (...) {
                failure = std::current_exception();
            }
            // The application hears of a sign-in whether or not the tab is still there.
            if (!failure && state)
                state->setIsAuthenticated(true);
            if (!self)
                co_return;
            // A cancelled sign-in is only logged; no error is shown to the user.
            if (failure && isSignInCancellation(failure))
                debugLog("🔐 Browser sign-in cancelled");
            else if (failure)
                self->showFailure(describeSignInFailure(failure));
            // No browser: the key entry is the way in, offered with the error.
            if (failure && isSessionStartFailure(failure))
                self->m_showManualEntry = true;
            self->m_isLoggingIn = false;
            Q_EMIT self->changed();
        }(this, &m_services.appState->authManager(), m_services.appState, m_services.confirmAccount),
        "Account sign-in");
}

void AuthViewModel::cancelLogin() { m_services.appState->authManager().cancelLogin(); }

void AuthViewModel::validateManualKey()
{
    // Runs only when the model allows validation, which also stops a second check starting while
    // one runs.
    if (!isValidateEnabled())
        return;
    m_isValidating = true;
    m_showError = false;
    Q_EMIT changed();
    detachTask(
        [](QPointer<AuthViewModel> self, AuthenticationManager *auth, QPointer<AppState> state,
           QString key) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                // As typed: the manager judges the key's form itself.
                co_await auth->setAPIKey(key);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure && state)
                state->setIsAuthenticated(true);
            if (!self)
                co_return;
            if (failure)
                self->showFailure(describeSignInFailure(failure));
            else
                self->m_apiKeyInput.clear();
            self->m_isValidating = false;
            Q_EMIT self->changed();
        }(this, &m_services.appState->authManager(), m_services.appState, m_apiKeyInput),
        "Account key check");
}

void AuthViewModel::loadUserInfoIfNeeded()
{
    // Skips the load when signed out or when info is already there.
    if (!isSignedIn() || m_userInfo)
        return;
    loadUserInfo();
}

void AuthViewModel::handleSignInChange(bool isSignedIn)
{
    if (isSignedIn) {
        loadUserInfo();
    } else {
        m_userInfo.reset();
        Q_EMIT changed();
    }
}

void AuthViewModel::loadUserInfo()
{
    m_isLoadingUserInfo = true;
    Q_EMIT changed();
    detachTask(
        [](QPointer<AuthViewModel> self) -> QCoro::Task<> {
            std::optional<UserInfoResponse> loaded;
            try {
                const std::shared_ptr<QuillbendAPIClientProtocol> client = self->m_services.makeClient();
                UserInfoResponse info = co_await client->fetchUserInfo();
                loaded = std::move(info);
            } catch (...) {
                // Nothing for the user: the signed-in layout shows no account rows.
                debugLog("⚠️ Failed to load user info:", describeSignInFailure(std::current_exception()));
            }
            if (!self)
                co_return;
            // A failed load keeps whatever user info was there before; only the loading flag is
            // reset.
            if (loaded)
                self->m_userInfo = std::move(loaded);
            self->m_isLoadingUserInfo = false;
            Q_EMIT self->changed();
        }(this),
        "Account information");
}

} // namespace quill
