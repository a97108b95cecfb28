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
{
    QTimer::singleShot(0, this, &AppState::checkAuthentication);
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
