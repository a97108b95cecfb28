/*
 * Carries a sign-in or key-storage failure as a kind plus either a text detail or a keyring
 * status, and gives each kind its sentence for the user. The constructor renders description()
 * into m_what once, so what() returns that text without building it again. The free functions at
 * the end rethrow any exception_ptr from sign-in to classify it. They give a text to show, whether
 * the user cancelled, and whether the browser session couldn't start or can't come back.
 */
#include "service/AuthError.h"

#include "platform/SecretStore.h"
#include "service/NetworkError.h"

namespace quill {

namespace {

// Only the listed Secret Service statuses get a hint; any other status returns empty, and
// description() then falls back to the bare number.
QString keyringProblem(qint32 status)
{
    switch (status) {
    case SecretStoreStatus::locked:
        return QStringLiteral("Your keyring is locked. Unlock it with your login password when it asks (or in "
                              "your desktop's password manager), then try again.");
    case SecretStoreStatus::accessDeniedByUser:
        return QStringLiteral("The keyring was not unlocked. Unlock it with your login password when it asks, "
                              "then try again.");
    case SecretStoreStatus::noBackend:
    case SecretStoreStatus::otherError:
        return QStringLiteral("No keyring is running, so the key can't be kept. Install and start a Secret Service "
                              "keyring (GNOME Keyring or KWallet), then sign in again.");
    default:
        return {};
    }
}

} // namespace

AuthError::AuthError(Kind kind, QString detail, qint32 status)
    : m_kind(kind)
    , m_detail(std::move(detail))
    , m_status(status)
{
    // The body runs after every field is set, which description() needs since it reads all three.
    m_what = description().toUtf8();
}

AuthError AuthError::missingConfiguration(QString detail)
{
    return AuthError(Kind::missingConfiguration, std::move(detail), 0);
}

// Each factory fills only the field its kind uses and leaves the other empty or 0; operator==
// compares those unused fields too.
AuthError AuthError::keychainError(qint32 status) { return AuthError(Kind::keychainError, {}, status); }

AuthError AuthError::oauthError(QString detail) { return AuthError(Kind::oauthError, std::move(detail), 0); }

AuthError AuthError::invalidAPIKey() { return AuthError(Kind::invalidAPIKey, {}, 0); }

AuthError AuthError::invalidOpenAIKey() { return AuthError(Kind::invalidOpenAIKey, {}, 0); }

AuthError AuthError::encodingFailed() { return AuthError(Kind::encodingFailed, {}, 0); }

AuthError AuthError::loginCancelled() { return AuthError(Kind::loginCancelled, {}, 0); }

AuthError AuthError::invalidCallback() { return AuthError(Kind::invalidCallback, {}, 0); }

AuthError AuthError::sessionStartFailed() { return AuthError(Kind::sessionStartFailed, {}, 0); }
// The reason is placed mid-sentence by description(): a reason "no handler" reads "Browser sign-in
// can't return to Parlex: no handler. Enter your API key instead."
AuthError AuthError::callbackUnreachable(QString reason)
{
    return AuthError(Kind::callbackUnreachable, std::move(reason), 0);
}

QString AuthError::description() const
{
    switch (m_kind) {
    case Kind::missingConfiguration:
        return QStringLiteral("Missing configuration: ") + m_detail;
    // Example: a known status N gives its hint followed by " (keyring error N)", while an unknown
    // N gives "Keyring error: N".
    case Kind::keychainError:
        // The keys live in the desktop's keyring (Secret Service), not a Keychain; a number alone
        // tells the user nothing, so the known ones are said in words, the number kept at the end.
        if (const QString problem = keyringProblem(m_status); !problem.isEmpty())
            return problem + QStringLiteral(" (keyring error %1)").arg(m_status);
        return QStringLiteral("Keyring error: ") + QString::number(m_status);
    case Kind::oauthError:
        return QStringLiteral("Authentication error: ") + m_detail;
    case Kind::invalidAPIKey:
        return QStringLiteral("Invalid API key. Please check your key and try again.");
    case Kind::invalidOpenAIKey:
        return QStringLiteral("Invalid OpenAI API key. Please check your key and try again.");
    case Kind::encodingFailed:
        return QStringLiteral("Failed to encode API key for storage.");
    case Kind::loginCancelled:
        return QStringLiteral("Login was cancelled.");
    case Kind::invalidCallback:
        return QStringLiteral("Invalid authentication callback. Please try again.");
    case Kind::sessionStartFailed:
        return QStringLiteral("Failed to start authentication session.");
    case Kind::callbackUnreachable:
        return QStringLiteral("Browser sign-in can't return to Parlex: %1. Enter your API key instead.").arg(m_detail);
    }
    return {};
}

const char *AuthError::what() const noexcept { return m_what.constData(); }

bool AuthError::operator==(const AuthError &other) const
{
    // All three fields take part, so two keychain errors with different statuses differ, and so do
    // two OAuth errors with different details.
    return m_kind == other.m_kind && m_detail == other.m_detail && m_status == other.m_status;
}

// AuthError and NetworkError give their own descriptions before the generic what() of any
// std::exception. Anything else falls through the empty catch to "Unknown error".
QString describeSignInFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError &error) {
        return error.description();
    } catch (const NetworkError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

// Only an AuthError of kind loginCancelled counts. Every other exception, AuthError or not, is
// caught and gives false.
bool isSignInCancellation(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError &error) {
        return error.kind() == AuthError::Kind::loginCancelled;
    } catch (...) {
    }
    return false;
}

// A session that failed to start and a callback that can't reach the application both count here,
// so a caller can treat them alike.
bool isSessionStartFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError &error) {
        return error.kind() == AuthError::Kind::sessionStartFailed
            || error.kind() == AuthError::Kind::callbackUnreachable;
    } catch (...) {
    }
    return false;
}

} // namespace quill
