// The account's two keys: the service key of the Quillbend web service and the user's own
// OpenAI key. Each is kept in the keyring and mirrored in a published property; a new key is
// checked with the service that issued it before it is stored, and the stored service key
// once at start-up. Sign-in through the browser obtains a service key from the web front
// end. Main thread only.
#pragma once

#include "platform/BrowserSignIn.h"
#include "platform/SecretStore.h"
#include "service/AuthError.h"
#include "service/ServiceEndpoints.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quill {

class SignInAttempt;

class AuthenticationManager final : public QObject
{
    Q_OBJECT
    // Every assignment notifies, also of an unchanged value. Within a pair the key is
    // assigned before its flag.
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(std::optional<QString> apiKey READ apiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(std::optional<QString> openAIAPIKey READ openAIAPIKey NOTIFY openAIAPIKeyChanged)
    Q_PROPERTY(bool hasOpenAIKey READ hasOpenAIKey NOTIFY hasOpenAIKeyChanged)

public:
    // Names of the keyring items, as earlier versions stored them.
    static inline const QString keychainService = QStringLiteral("com.quillbend.mac");
    static inline const QString keychainAccount = QStringLiteral("api_key");
    static inline const QString openAIKeychainAccount = QStringLiteral("openai_api_key");
    static inline const QString authCallbackScheme = QStringLiteral("quillbend");

    static inline const QString serviceKeyPrefix = QStringLiteral("qb_");
    static inline const QString openAIKeyPrefix = QStringLiteral("sk-");

    // How long a sign-in waits for the browser's callback: the browser never says that the
    // user gave up.
    static constexpr std::chrono::minutes signInTimeout {10};
    // The longest a key validation may take as a whole: a service that answers and then
    // trickles its body must not keep sign-in waiting.
    static constexpr std::chrono::seconds validationLimit {30};

    // The published values start signed out; loadStoredKeys() fills them from the keyring.
    explicit AuthenticationManager(SecretStore &secrets,
                                   QString openAIBaseAddress = QString::fromUtf16(defaultOpenAIBaseAddress),
                                   QObject *parent = nullptr);
    ~AuthenticationManager() override;

    // The instance the application wires at start-up.
    static AuthenticationManager &shared();
    static void setShared(AuthenticationManager *manager);

    // Reads both stored keys; a stored service key counts as signed in from then on, before
    // validateStoredAPIKey() has checked it. Awaited before anything asks for a key.
    QCoro::Task<> loadStoredKeys();

    bool isAuthenticated() const { return m_isAuthenticated; }
    const std::optional<QString> &apiKey() const { return m_apiKey; }
    const std::optional<QString> &openAIAPIKey() const { return m_openAIAPIKey; }
    bool hasOpenAIKey() const { return m_hasOpenAIKey; }
    bool hasUsableAPIKey() const { return m_isAuthenticated && m_apiKey.has_value(); }
    // Why the stored service key could not be read at the last load (a locked keyring, none at
    // all): a returning user is told, not taken for a new one. Absent when the read answered.
    const std::optional<AuthError> &keyringProblem() const { return m_keyringProblem; }
    // The keyring stayed locked at the last load (its prompt refused or dismissed): the keys are
    // read again as soon as it is unlocked.
    bool isKeyringLocked() const;
    // A load of the stored keys runs (the keyring may be showing its unlock prompt).
    bool isLoadingStoredKeys() const { return m_loadingStoredKeys; }
    // Reads the stored keys again, the keyring asked once more to unlock; nothing when a load
    // already runs, which answers for this one.
    QCoro::Task<> retryStoredKeys();

    // Where sign-in opens its page and from where its callbacks come. Not owned; without one,
    // loginWithOAuth() fails with sessionStartFailed.
    void setBrowserSignIn(BrowserSignIn *signIn);
    // Replaces signInTimeout, for tests.
    void setSignInTimeout(std::chrono::milliseconds timeout) { m_signInTimeout = timeout; }
    // Replaces validationLimit, for tests.
    void setValidationLimit(std::chrono::milliseconds limit) { m_validationLimit = limit; }

    // Asked of the user about a callback's account by earlier versions. No sign-in asks any
    // more: a callback without the attempt's state is dropped. Accepted until the callers stop
    // passing one.
    using AccountConfirmation = std::function<QCoro::Task<bool>(QString account)>;

    // Opens the front end's sign-in page in the browser, with a fresh random "state" of this
    // attempt's own, waits for its callback and stores the key it carries with setAPIKey().
    // Only the sign-in that is waiting takes a callback, and only one of our scheme that parses
    // and carries its state: any other (no state, another state, not an address) is dropped and
    // the sign-in goes on waiting. Starting a sign-in ends a waiting one with loginCancelled, and
    // so do cancelLogin(), signInTimeout without a callback and the application's quit. Throws
    // AuthError (missingConfiguration, sessionStartFailed, callbackUnreachable when the browser
    // sign-in says its callback can't come back, loginCancelled, invalidCallback, oauthError) or
    // setAPIKey()'s errors.
    QCoro::Task<> loginWithOAuth(AccountConfirmation = {});
    // Ends the waiting sign-in, if any, with AuthError::loginCancelled.
    void cancelLogin();
    bool isLoginPending() const;

    // The address with the value of every "key" item replaced by "***", for logs; "nil" when
    // there is no address.
    static QString redactedCallbackURL(const std::optional<QString> &address);

    // Checks the key's form, then with the service, then stores and publishes it. Throws
    // AuthError or NetworkError; on failure nothing changes.
    QCoro::Task<> setAPIKey(QString key);
    // GET "/user" with the key alone. Throws AuthError::invalidAPIKey for any status outside
    // 200 to 299 or a reply that isn't HTTP, missingConfiguration for an unusable base
    // address, NetworkError for a transport failure.
    QCoro::Task<> validateAPIKeyWithServer(QString key);
    // Checks the stored service key once at start-up. Only a definite refusal by the service
    // (401 or 403) signs the user out and deletes the stored key; when the service can't be
    // asked or answers otherwise, the key is kept. Returns whether the user stays signed in.
    // Never throws.
    QCoro::Task<bool> validateStoredAPIKey();

    // Clears the published service key, then deletes it from the keyring. Throws
    // AuthError::keychainError when the keyring kept it.
    QCoro::Task<> signOut();

    // As setAPIKey(), checked against OpenAI's model list.
    QCoro::Task<> setOpenAIKey(QString key);
    QCoro::Task<> validateOpenAIKey(QString key);
    // Clears the published OpenAI key, then deletes it from the keyring; throws as signOut().
    QCoro::Task<> removeOpenAIKey();

    // Replace the item in place: a failed write leaves the previous key stored. Throw
    // AuthError::encodingFailed or keychainError.
    QCoro::Task<> saveAPIKeyToKeychain(QString key);
    QCoro::Task<> saveOpenAIKeyToKeychain(QString key);
    // Publish the stored key; a missing or unreadable item leaves everything as it is.
    QCoro::Task<> loadAPIKeyFromKeychain();
    QCoro::Task<> loadOpenAIKeyFromKeychain();
    // Leave the published values alone. An item already gone counts as deleted; a keyring
    // that keeps it throws AuthError::keychainError.
    QCoro::Task<> deleteAPIKeyFromKeychain();
    QCoro::Task<> deleteOpenAIKeyFromKeychain();

    // The status reported when the keyring refuses a deletion without saying why.
    static constexpr qint32 deletionFailedStatus = -1;

Q_SIGNALS:
    void isAuthenticatedChanged();
    void apiKeyChanged();
    void openAIAPIKeyChanged();
    void hasOpenAIKeyChanged();
    // keyringProblem() or isLoadingStoredKeys() changed.
    void storedKeysStateChanged();

private:
    void setIsAuthenticated(bool value);
    void setApiKeyValue(std::optional<QString> value);
    void setOpenAIAPIKeyValue(std::optional<QString> value);
    void setHasOpenAIKey(bool value);
    void setLoadingStoredKeys(bool value);

    QCoro::Task<> writeKeychainItem(QString key, QString account);
    QCoro::Task<std::optional<QString>> readKeychainItem(QString account);
    // What a read of the item answered, as the key's text.
    QCoro::Task<std::optional<QString>> readKeychainItem(QString account, SecretReadResult result);
    QCoro::Task<> deleteKeychainItem(QString account);
    void handleAuthCallback(const QString &address);
    // Ends the waiting sign-in and resumes it before the event loop is gone.
    void endSignInAtQuit();
    void handleOpenFailure(const QUrl &address);

    SecretStore &m_secrets;
    QString m_openAIBaseAddress;
    bool m_isAuthenticated = false;
    std::optional<QString> m_apiKey;
    std::optional<QString> m_openAIAPIKey;
    bool m_hasOpenAIKey = false;

    QPointer<BrowserSignIn> m_browserSignIn;
    QMetaObject::Connection m_callbackConnection;
    QMetaObject::Connection m_openFailureConnection;
    std::chrono::milliseconds m_signInTimeout = signInTimeout;
    std::chrono::milliseconds m_validationLimit = validationLimit;
    std::shared_ptr<SignInAttempt> m_pendingSignIn; // the sign-in waiting for its callback
    std::optional<AuthError> m_keyringProblem;
    bool m_loadingStoredKeys = false;
};

} // namespace quill
