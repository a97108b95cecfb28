#include "service/AuthenticationManager.h"

#include "platform/SystemLog.h"
#include "service/AuthError.h"
#include "service/NetworkSession.h"
#include "service/ServiceRequest.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <variant>

namespace quill {

// One sign-in waiting for its callback. It completes once, with a key or an error; later
// completions are ignored. Those waiting for it resume from the event loop.
class SignInAttempt final : public QObject
{
    Q_OBJECT

public:
    // The key a callback with this attempt's state carried.
    struct CallbackKey
    {
        QString key;
    };
    using Outcome = std::variant<CallbackKey, AuthError>;

    SignInAttempt(std::chrono::milliseconds timeout, QByteArray state, QUrl address)
        : m_state(std::move(state))
        , m_address(std::move(address))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            debugLog("🔐 No sign-in callback in time, giving up");
            finish(AuthError::loginCancelled());
        });
        m_timer.start(timeout);
    }

    bool isFinished() const { return m_outcome.has_value(); }
    // The manager went away while the attempt waited: its waiter must not touch it.
    bool isOrphaned() const { return m_orphaned; }
    const std::optional<Outcome> &outcome() const { return m_outcome; }
    const QByteArray &state() const { return m_state; }
    const QUrl &address() const { return m_address; }

    void finish(Outcome outcome)
    {
        if (m_outcome)
            return;
        m_outcome = std::move(outcome);
        m_timer.stop();
        // From the event loop, never inside finish(), whose caller may be going away; once.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    }

    // Finishes, unless it has, and resumes the waiter at once: for the application's quit and
    // the manager's end, after which no event loop may run to resume it.
    void finishNow(Outcome outcome, bool orphaned = false)
    {
        m_orphaned = m_orphaned || orphaned;
        finish(std::move(outcome));
        if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }

    // Awaits the outcome, resuming the awaiting coroutine exactly once. (QCoro's signal awaiter
    // can be resumed by a queued delivery after it has already been resumed.)
    struct Finished
    {
        SignInAttempt *attempt;
        bool await_ready() const { return attempt->isFinished(); }
        void await_suspend(std::coroutine_handle<> waiter) { attempt->m_waiter = waiter; }
        void await_resume() const { }
    };
    Finished untilFinished() { return Finished {this}; }

private:
    QByteArray m_state;
    QUrl m_address;
    QTimer m_timer;
    std::optional<Outcome> m_outcome;
    std::coroutine_handle<> m_waiter;
    bool m_orphaned = false;
};

namespace {

AuthenticationManager *s_shared = nullptr;

const QString signInPath = QStringLiteral("/desktop-auth?platform=macos");

// One item of a query as the front end wrote it: the name and, unless the item has no "=", the
// value, both percent-decoded ("+" stays "+").
struct QueryItem
{
    QString name;
    std::optional<QString> value;
};

QList<QueryItem> queryItems(const QString &query)
{
    QList<QueryItem> items;
    for (const QString &item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const auto decode = [](const QString &text) { return QUrl::fromPercentEncoding(text.toUtf8()); };
        if (equals < 0)
            items.append({decode(item), std::nullopt});
        else
            items.append({decode(item.left(equals)), decode(item.mid(equals + 1))});
    }
    return items;
}

std::optional<QueryItem> firstItem(const QList<QueryItem> &items, const QString &name)
{
    for (const QueryItem &item : items) {
        if (item.name == name)
            return item;
    }
    return std::nullopt;
}

// The items of the query of an address as it came, up to its fragment; empty without a query.
QList<QueryItem> rawQueryItems(const QString &address)
{
    const qsizetype queryStart = address.indexOf(QLatin1Char('?'));
    if (queryStart < 0)
        return {};
    qsizetype queryEnd = address.indexOf(QLatin1Char('#'), queryStart);
    if (queryEnd < 0)
        queryEnd = address.size();
    return queryItems(address.mid(queryStart + 1, queryEnd - queryStart - 1));
}

// 128 bits from the system's generator, URL-safe.
QByteArray newSignInState()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Takes as long whatever the texts hold, so that the time of a refusal tells nothing of the state.
bool equalInConstantTime(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// What a callback of the front end says: the key, or why there is none.
SignInAttempt::Outcome keyFromCallback(const QUrl &url)
{
    if (!url.isValid() || !url.hasQuery())
        return AuthError::invalidCallback();
    const QList<QueryItem> items = queryItems(url.query(QUrl::FullyEncoded));
    const std::optional<QueryItem> key = firstItem(items, QStringLiteral("key"));
    if (!key || !key->value)
        return AuthError::invalidCallback();
    if (const std::optional<QueryItem> error = firstItem(items, QStringLiteral("error")); error && error->value)
        return AuthError::oauthError(*error->value);
    return SignInAttempt::CallbackKey {*key->value};
}

constexpr std::chrono::seconds validationTimeout {15};

// White space or control characters never belong to a key; they come from a sloppy paste
// and would be sent, or dropped from the header, behind the user's back.
bool hasOnlyPlainCharacters(const QString &key)
{
    for (const char32_t c : key.toUcs4()) {
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control)
            return false;
    }
    return true;
}

bool hasServiceKeyForm(const QString &key)
{
    return key.startsWith(AuthenticationManager::serviceKeyPrefix) && graphemeCount(key) > 9
        && hasOnlyPlainCharacters(key);
}

bool hasOpenAIKeyForm(const QString &key)
{
    return key.startsWith(AuthenticationManager::openAIKeyPrefix) && hasOnlyPlainCharacters(key);
}

bool isSuccess(const std::optional<int> &status) { return status && *status >= 200 && *status <= 299; }

// The status with which the service at url answered a request carrying the key alone;
// absent when the reply was not HTTP. Throws NetworkError.
QCoro::Task<std::optional<int>> keyCheckStatus(QUrl url, QString key, std::chrono::milliseconds limit)
{
    ServiceRequestOptions options;
    options.bearerKey = key;
    options.sendsClientHeader = false;
    options.transferTimeout = validationTimeout;
    const HttpReply reply = co_await fetchWholeReply(makeServiceRequest(url, options), limit);
    co_return reply.statusCode;
}

// The service's answer about a service key, at the API base address read now.
QCoro::Task<std::optional<int>> serviceKeyCheckStatus(QString key, std::chrono::milliseconds limit)
{
    const QString base = apiBaseAddress();
    const auto url = requestUrl(base, QStringLiteral("/user"));
    if (!url)
        throw AuthError::missingConfiguration(QStringLiteral("Invalid backend URL: ") + base);
    const std::optional<int> status = co_await keyCheckStatus(*url, key, limit);
    co_return status;
}

} // namespace

AuthenticationManager::AuthenticationManager(SecretStore &secrets, QString openAIBaseAddress, QObject *parent)
    : QObject(parent)
    , m_secrets(secrets)
    , m_openAIBaseAddress(std::move(openAIBaseAddress))
{
    // After the quit no event loop runs to resume a sign-in that still waits.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &AuthenticationManager::endSignInAtQuit);
}

AuthenticationManager::~AuthenticationManager()
{
    if (const auto attempt = std::exchange(m_pendingSignIn, {}))
        attempt->finishNow(AuthError::loginCancelled(), true);
}

AuthenticationManager &AuthenticationManager::shared()
{
    if (!s_shared)
        qFatal("AuthenticationManager::shared() used before the application installed one");
    return *s_shared;
}

void AuthenticationManager::setShared(AuthenticationManager *manager) { s_shared = manager; }

QCoro::Task<> AuthenticationManager::loadStoredKeys()
{
    QPointer<AuthenticationManager> self(this);
    setLoadingStoredKeys(true);
    co_await loadAPIKeyFromKeychain();
    if (!self)
        co_return;
    // A keyring that held back the service key would hold back this one too, after a prompt or a
    // wait of its own: both are read at the next try.
    if (!m_keyringProblem)
        co_await loadOpenAIKeyFromKeychain();
    if (!self)
        co_return;
    if (isKeyringLocked()) {
        m_secrets.watchUnlocking([self] {
            if (!self)
                return;
            debugLog("🔑 Keyring unlocked: reading the stored keys again");
            // Runs on by itself; a load never throws.
            [[maybe_unused]] QCoro::Task<> retry = self->retryStoredKeys();
        });
    } else {
        m_secrets.watchUnlocking({});
    }
    setLoadingStoredKeys(false);
}

bool AuthenticationManager::isKeyringLocked() const
{
    return m_keyringProblem && m_keyringProblem->kind() == AuthError::Kind::keychainError
        && (m_keyringProblem->status() == SecretStoreStatus::locked
            || m_keyringProblem->status() == SecretStoreStatus::accessDeniedByUser);
}

QCoro::Task<> AuthenticationManager::retryStoredKeys()
{
    if (m_loadingStoredKeys)
        co_return;
    co_await loadStoredKeys();
}

void AuthenticationManager::setBrowserSignIn(BrowserSignIn *signIn)
{
    disconnect(m_callbackConnection);
    disconnect(m_openFailureConnection);
    m_browserSignIn = signIn;
    if (!signIn)
        return;
    m_callbackConnection
        = connect(signIn, &BrowserSignIn::callbackReceived, this, &AuthenticationManager::handleAuthCallback);
    m_openFailureConnection
        = connect(signIn, &BrowserSignIn::openFailed, this, &AuthenticationManager::handleOpenFailure);
}

QCoro::Task<> AuthenticationManager::loginWithOAuth(AccountConfirmation)
{
    const QString base = frontendBaseAddress() + signInPath;
    const QUrl baseUrl(base, QUrl::StrictMode);
    // Only a web page may be opened: the address goes to whatever the desktop opens it with.
    const bool isWebPage = baseUrl.isValid() && !baseUrl.host().isEmpty()
        && (baseUrl.scheme() == QLatin1String("https") || baseUrl.scheme() == QLatin1String("http"));
    if (!isWebPage)
        throw AuthError::missingConfiguration(QStringLiteral("Invalid frontend host URL"));

    // The page would sign the user in, and the key would go to another program or nowhere.
    if (m_browserSignIn && !m_browserSignIn->callbackProblem().isEmpty()) {
        debugLog("🔐 Browser sign-in not offered:", m_browserSignIn->callbackProblem());
        throw AuthError::callbackUnreachable(m_browserSignIn->callbackProblem());
    }

    // A state of this attempt's own, which the front end hands back with the key: a callback
    // that carries it comes from the sign-in the user started here.
    const QByteArray state = newSignInState();
    const QString address = base + QStringLiteral("&state=") + QString::fromLatin1(state);
    const QUrl url(address, QUrl::StrictMode);
    auto attempt = std::make_shared<SignInAttempt>(m_signInTimeout, state, url);
    if (const auto previous = std::exchange(m_pendingSignIn, attempt)) {
        debugLog("🔐 A new sign-in replaces the one still waiting");
        previous->finish(AuthError::loginCancelled());
    }
    debugLog("🔐 Opening the sign-in page:", base);
    if (!m_browserSignIn || !m_browserSignIn->open(url))
        attempt->finish(AuthError::sessionStartFailed());

    QPointer<AuthenticationManager> self(this);
    co_await attempt->untilFinished();
    if (!self || attempt->isOrphaned())
        throw AuthError::loginCancelled();
    if (m_pendingSignIn == attempt)
        m_pendingSignIn.reset();

    const SignInAttempt::Outcome outcome = *attempt->outcome();
    if (const AuthError *error = std::get_if<AuthError>(&outcome)) {
        debugLog("🔐 Sign-in ended:", error->description());
        throw *error;
    }
    co_await setAPIKey(std::get<SignInAttempt::CallbackKey>(outcome).key);
    debugLog("🔐 Signed in through the browser");
}

void AuthenticationManager::cancelLogin()
{
    if (m_pendingSignIn)
        m_pendingSignIn->finish(AuthError::loginCancelled());
}

void AuthenticationManager::endSignInAtQuit()
{
    // Also one that ended just now and waits for its resumption from the loop.
    if (!m_pendingSignIn)
        return;
    debugLog("🔐 The application quits: the waiting sign-in ends");
    // Kept alive here: the sign-in, resumed now, lets go of it.
    const std::shared_ptr<SignInAttempt> attempt = m_pendingSignIn;
    attempt->finishNow(AuthError::loginCancelled());
}

bool AuthenticationManager::isLoginPending() const { return m_pendingSignIn && !m_pendingSignIn->isFinished(); }

void AuthenticationManager::handleAuthCallback(const QString &address)
{
    // Any page or program can open one of our addresses: only a sign-in the user started and
    // that still waits may take it, or anyone could sign the user into their own account.
    if (!isLoginPending()) {
        debugLog("🔐 Dropped a sign-in callback that no sign-in waits for:", redactedCallbackURL(address));
        return;
    }
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != authCallbackScheme) {
        debugLog("🔐 Dropped an address that is no sign-in callback:", redactedCallbackURL(address));
        return;
    }
    // A state is used once, by the attempt it was made for: a callback without it, or with any
    // other, is a forgery or a stale page, and the sign-in goes on waiting for its own.
    const std::optional<QueryItem> state = firstItem(rawQueryItems(address), QStringLiteral("state"));
    if (!state || !state->value || !equalInConstantTime(state->value->toUtf8(), m_pendingSignIn->state())) {
        debugLog(state ? "🔐 Dropped a sign-in callback with a state of another sign-in:"
                       : "🔐 Dropped a sign-in callback without the state of this sign-in:",
                 redactedCallbackURL(address));
        SystemLog::system().write(SystemLog::Level::Notice, QStringLiteral("com.quillbend.parlex"),
                                  QStringLiteral("auth"),
                                  state ? QStringLiteral("Dropped a sign-in callback with a wrong state")
                                        : QStringLiteral("Dropped a sign-in callback without a state"));
        return;
    }
    debugLog("🔐 Sign-in callback:", redactedCallbackURL(address));
    m_pendingSignIn->finish(keyFromCallback(url));
}

void AuthenticationManager::handleOpenFailure(const QUrl &address)
{
    if (!isLoginPending() || m_pendingSignIn->address() != address)
        return;
    debugLog("🔐 The browser did not open the sign-in page");
    m_pendingSignIn->finish(AuthError::sessionStartFailed());
}

QString AuthenticationManager::redactedCallbackURL(const std::optional<QString> &address)
{
    if (!address)
        return QStringLiteral("nil");
    // Worked on the text as it came, so that no reading of it can leave a key in the clear.
    const qsizetype queryStart = address->indexOf(QLatin1Char('?'));
    if (queryStart < 0)
        return *address;
    qsizetype queryEnd = address->indexOf(QLatin1Char('#'), queryStart);
    if (queryEnd < 0)
        queryEnd = address->size();
    QStringList items = address->mid(queryStart + 1, queryEnd - queryStart - 1).split(QLatin1Char('&'));
    for (QString &item : items) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals >= 0 && QUrl::fromPercentEncoding(item.left(equals).toUtf8()) == QLatin1String("key"))
            item = item.left(equals) + QStringLiteral("=***");
    }
    return address->left(queryStart + 1) + items.join(QLatin1Char('&')) + address->mid(queryEnd);
}

QCoro::Task<> AuthenticationManager::setAPIKey(QString key)
{
    if (!hasServiceKeyForm(key))
        throw AuthError::invalidAPIKey();
    // Never send a key that could not be stored as it is.
    if (!key.isValidUtf16())
        throw AuthError::encodingFailed();
    QPointer<AuthenticationManager> self(this);
    co_await validateAPIKeyWithServer(key);
    if (!self)
        co_return;
    co_await saveAPIKeyToKeychain(key);
    if (!self)
        co_return;
    setApiKeyValue(key);
    setIsAuthenticated(true);
    debugLog("🔑 Service key stored");
}

QCoro::Task<> AuthenticationManager::validateAPIKeyWithServer(QString key)
{
    const std::optional<int> status = co_await serviceKeyCheckStatus(key, m_validationLimit);
    if (!isSuccess(status))
        throw AuthError::invalidAPIKey();
}

QCoro::Task<bool> AuthenticationManager::validateStoredAPIKey()
{
    if (!m_apiKey)
        co_return false;
    const QString key = *m_apiKey;
    QPointer<AuthenticationManager> self(this);
    std::optional<int> status;
    bool answered = false;
    try {
        status = co_await serviceKeyCheckStatus(key, m_validationLimit);
        answered = true;
    } catch (const std::exception &error) {
        debugLog("🔑 Stored service key could not be checked, kept:", QString::fromUtf8(error.what()));
    } catch (...) {
        debugLog("🔑 Stored service key could not be checked, kept");
    }
    if (!self)
        co_return false;
    // A key set or removed during the check is not this check's to judge.
    if (m_apiKey != key)
        co_return m_isAuthenticated;

    const bool rejected = answered && status && (*status == 401 || *status == 403);
    if (!rejected) {
        if (answered && !isSuccess(status))
            debugLog("🔑 Stored service key check answered", status.value_or(0), "- key kept");
        setIsAuthenticated(true);
        co_return true;
    }

    debugLog("🔑 Stored service key rejected with status", *status, "- signing out");
    setApiKeyValue(std::nullopt);
    setIsAuthenticated(false);
    try {
        co_await deleteAPIKeyFromKeychain();
    } catch (const AuthError &error) {
        // The next start checks the key again and finds it rejected again.
        debugLog("🔑 Rejected service key stays in the keyring:", error.description());
    }
    co_return false;
}

QCoro::Task<> AuthenticationManager::signOut()
{
    setApiKeyValue(std::nullopt);
    setIsAuthenticated(false);
    co_await deleteAPIKeyFromKeychain();
}

QCoro::Task<> AuthenticationManager::setOpenAIKey(QString key)
{
    if (!hasOpenAIKeyForm(key))
        throw AuthError::invalidOpenAIKey();
    if (!key.isValidUtf16())
        throw AuthError::encodingFailed();
    QPointer<AuthenticationManager> self(this);
    co_await validateOpenAIKey(key);
    if (!self)
        co_return;
    co_await saveOpenAIKeyToKeychain(key);
    if (!self)
        co_return;
    setOpenAIAPIKeyValue(key);
    setHasOpenAIKey(true);
    debugLog("🔑 OpenAI key stored");
}

QCoro::Task<> AuthenticationManager::validateOpenAIKey(QString key)
{
    const QString base = m_openAIBaseAddress;
    const auto url = requestUrl(base, QStringLiteral("/v1/models"));
    if (!url)
        throw AuthError::missingConfiguration(QStringLiteral("Invalid OpenAI URL: ") + base);
    const std::optional<int> status = co_await keyCheckStatus(*url, key, m_validationLimit);
    if (!isSuccess(status))
        throw AuthError::invalidOpenAIKey();
}

QCoro::Task<> AuthenticationManager::removeOpenAIKey()
{
    setOpenAIAPIKeyValue(std::nullopt);
    setHasOpenAIKey(false);
    co_await deleteOpenAIKeyFromKeychain();
}

QCoro::Task<> AuthenticationManager::saveAPIKeyToKeychain(QString key)
{
    return writeKeychainItem(std::move(key), keychainAccount);
}

QCoro::Task<> AuthenticationManager::saveOpenAIKeyToKeychain(QString key)
{
    return writeKeychainItem(std::move(key), openAIKeychainAccount);
}

QCoro::Task<> AuthenticationManager::loadAPIKeyFromKeychain()
{
    QPointer<AuthenticationManager> self(this);
    const SecretReadResult result = co_await m_secrets.read(keychainService, keychainAccount);
    if (!self)
        co_return;
    m_keyringProblem.reset();
    if (result.status == SecretReadResult::Status::failed)
        m_keyringProblem = AuthError::keychainError(result.errorCode);
    Q_EMIT storedKeysStateChanged();
    const std::optional<QString> key = co_await readKeychainItem(keychainAccount, result);
    if (!self || !key)
        co_return;
    setApiKeyValue(*key);
    setIsAuthenticated(true);
}

QCoro::Task<> AuthenticationManager::loadOpenAIKeyFromKeychain()
{
    QPointer<AuthenticationManager> self(this);
    const std::optional<QString> key = co_await readKeychainItem(openAIKeychainAccount);
    if (!self || !key)
        co_return;
    setOpenAIAPIKeyValue(*key);
    setHasOpenAIKey(true);
}

QCoro::Task<> AuthenticationManager::deleteAPIKeyFromKeychain() { return deleteKeychainItem(keychainAccount); }

QCoro::Task<> AuthenticationManager::deleteOpenAIKeyFromKeychain() { return deleteKeychainItem(openAIKeychainAccount); }

QCoro::Task<> AuthenticationManager::writeKeychainItem(QString key, QString account)
{
    if (!key.isValidUtf16())
        throw AuthError::encodingFailed();
    try {
        co_await m_secrets.write(keychainService, account, key.toUtf8());
    } catch (const SecretStoreError &error) {
        debugLog("🔑 Keyring write failed:", keychainService, account, error.status());
        throw AuthError::keychainError(error.status());
    }
}

QCoro::Task<std::optional<QString>> AuthenticationManager::readKeychainItem(QString account)
{
    const SecretReadResult result = co_await m_secrets.read(keychainService, account);
    const std::optional<QString> text = co_await readKeychainItem(account, result);
    co_return text;
}

QCoro::Task<std::optional<QString>> AuthenticationManager::readKeychainItem(QString account, SecretReadResult result)
{
    switch (result.status) {
    case SecretReadResult::Status::found:
        break;
    case SecretReadResult::Status::notFound:
        debugLog("🔑 Keyring read:", keychainService, account, "- Item not found - key hasn't been saved yet");
        co_return std::nullopt;
    case SecretReadResult::Status::failed:
        debugLog("🔑 Keyring read:", keychainService, account, "- status", result.errorCode, result.errorMessage);
        co_return std::nullopt;
    }
    std::optional<QString> text = strictUtf8(result.data);
    if (!text)
        debugLog("🔑 Keyring read:", keychainService, account, "- stored data is not UTF-8 text");
    co_return text;
}

QCoro::Task<> AuthenticationManager::deleteKeychainItem(QString account)
{
    const bool removed = co_await m_secrets.remove(keychainService, account);
    if (!removed) {
        debugLog("🔑 Keyring deletion failed:", keychainService, account);
        throw AuthError::keychainError(deletionFailedStatus);
    }
}

void AuthenticationManager::setIsAuthenticated(bool value)
{
    m_isAuthenticated = value;
    Q_EMIT isAuthenticatedChanged();
}

void AuthenticationManager::setApiKeyValue(std::optional<QString> value)
{
    m_apiKey = std::move(value);
    Q_EMIT apiKeyChanged();
}

void AuthenticationManager::setLoadingStoredKeys(bool value)
{
    m_loadingStoredKeys = value;
    Q_EMIT storedKeysStateChanged();
}

void AuthenticationManager::setOpenAIAPIKeyValue(std::optional<QString> value)
{
    m_openAIAPIKey = std::move(value);
    Q_EMIT openAIAPIKeyChanged();
}

void AuthenticationManager::setHasOpenAIKey(bool value)
{
    m_hasOpenAIKey = value;
    Q_EMIT hasOpenAIKeyChanged();
}

} // namespace quill

#include "AuthenticationManager.moc"
