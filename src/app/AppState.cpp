/*
 * Holds the sign-in state the windows observe and runs the start-up check of the stored key. The
 * constructor queues checkAuthentication on the event loop and, when the keyring held the key
 * back, repeats that check once the keyring answers with a key. shared() hands out the one
 * instance installed through setShared().
 */
#include "app/AppState.h"

#include "service/AuthenticationManager.h"

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTask>

namespace quill {

namespace {
AppState *installedState = nullptr;
} // namespace

AppState::AppState(AuthenticationManager &authManager, AppConfigStore &configStore, QObject *parent)
    : QObject(parent)
    , m_authManager(authManager)
    , m_configStore(configStore)
    , m_keyHeldBack(authManager.keyringProblem().has_value())
{
    QTimer::singleShot(0, this, &AppState::checkAuthentication);
    // A key the keyring held back at start is checked as the start-up check would have, once
    // it has been read.
    connect(&m_authManager, &AuthenticationManager::storedKeysStateChanged, this, [this] {
        // A keyring problem only marks the key as held back; no check runs until a later read
        // succeeds.
        if (m_authManager.keyringProblem()) {
            m_keyHeldBack = true;
            return;
        }
        // Nothing was held back, so the queued start-up check already covers it; while keys still
        // load, a later signal decides.
        if (!m_keyHeldBack || m_authManager.isLoadingStoredKeys())
            return;
        m_keyHeldBack = false;
        if (m_authManager.apiKey())
            checkAuthentication();
    });
}

AppState &AppState::shared()
{
    if (!installedState)
        qFatal("AppState::shared() used before the application installed one");
    return *installedState;
}

void AppState::setShared(AppState *state) { installedState = state; }

void AppState::setIsAuthenticated(bool value)
{
    // Equal values emit nothing, so observers see only real changes.
    if (m_isAuthenticated == value)
        return;
    m_isAuthenticated = value;
    Q_EMIT isAuthenticatedChanged();
}

void AppState::setCurrentUser(std::optional<User> user)
{
    if (m_currentUser == user)
        return;
    m_currentUser = std::move(user);
    Q_EMIT currentUserChanged();
}

void AppState::checkAuthentication()
{
    // The coroutine holds a QPointer so that an AppState destroyed during the await is noticed
    // after it instead of used; a false result without an exception leaves the state unchanged.
    [](QPointer<AppState> self) -> QCoro::Task<> {
        AuthenticationManager &manager = self->m_authManager;
        try {
            const bool valid = co_await manager.validateStoredAPIKey();
            if (self && valid)
                self->setIsAuthenticated(true);
        } catch (const std::exception &error) {
            if (!self)
                co_return;
            self->setIsAuthenticated(false);
            self->setCurrentUser(std::nullopt);
            self->m_authError = QString::fromUtf8(error.what());
            Q_EMIT self->authErrorChanged();
        }
    }(this);
}

} // namespace quill
