// The application state the windows observe: whether the start-up check found the user signed
// in. Kept apart from the authentication manager's own flag, which the shortcuts and the menu
// follow.
#pragma once

#include "app/User.h"

#include <QObject>

#include <optional>

namespace quill {

class AppConfigStore;
class AuthenticationManager;

class AppState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated WRITE setIsAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(std::optional<QString> authError READ authError NOTIFY authErrorChanged)

public:
    // Queues the check of the stored key on the event loop; nothing waits for it.
    AppState(AuthenticationManager &authManager, AppConfigStore &configStore, QObject *parent = nullptr);

    // The instance the application installed at start-up.
    static AppState &shared();
    static void setShared(AppState *state);

    AuthenticationManager &authManager() const { return m_authManager; }
    AppConfigStore &configStore() const { return m_configStore; }

    bool isAuthenticated() const { return m_isAuthenticated; }
    void setIsAuthenticated(bool value);
    const std::optional<User> &currentUser() const { return m_currentUser; }
    void setCurrentUser(std::optional<User> user);
    const std::optional<QString> &authError() const { return m_authError; }

Q_SIGNALS:
    void isAuthenticatedChanged();
    void currentUserChanged();
    void authErrorChanged();

private:
    void checkAuthentication();

    AuthenticationManager &m_authManager;
    AppConfigStore &m_configStore;
    bool m_isAuthenticated = false;
    std::optional<User> m_currentUser;
    std::optional<QString> m_authError;
    bool m_keyHeldBack = false; // the keyring held back the stored key at its last read
};

} // namespace quill
