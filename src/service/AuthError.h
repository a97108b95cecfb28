// The errors of the account keys and of browser sign-in. Their description is what the
// user sees.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace quill {

class AuthError : public std::exception
{
public:
    enum class Kind {
        missingConfiguration, // carries a detail
        keychainError, // carries a keyring status
        oauthError, // carries a detail
        invalidAPIKey,
        invalidOpenAIKey,
        encodingFailed,
        loginCancelled,
        invalidCallback,
        sessionStartFailed,
        callbackUnreachable, // carries why the desktop won't bring the callback back
    };

    static AuthError missingConfiguration(QString detail);
    static AuthError keychainError(qint32 status);
    static AuthError oauthError(QString detail);
    static AuthError invalidAPIKey();
    static AuthError invalidOpenAIKey();
    static AuthError encodingFailed();
    static AuthError loginCancelled();
    static AuthError invalidCallback();
    static AuthError sessionStartFailed();
    static AuthError callbackUnreachable(QString reason);

    Kind kind() const { return m_kind; }
    // The text of missingConfiguration, oauthError and callbackUnreachable; empty for the others.
    const QString &detail() const { return m_detail; }
    // The keyring's status of keychainError; 0 for the others.
    qint32 status() const { return m_status; }

    QString description() const;
    const char *what() const noexcept override;

    bool operator==(const AuthError &other) const;

private:
    AuthError(Kind kind, QString detail, qint32 status);

    Kind m_kind;
    QString m_detail;
    qint32 m_status;
    QByteArray m_what;
};

// What a failed sign-in shows: the error's own description.
QString describeSignInFailure(std::exception_ptr failure);
// Whether a sign-in ended because the user gave up, which is reported to nobody.
bool isSignInCancellation(std::exception_ptr failure);
// Whether a sign-in ended because the browser could not be opened or could not bring the
// callback back: the key entry is the way in.
bool isSessionStartFailure(std::exception_ptr failure);

} // namespace quill
