#include "platform/linux/system/KeychainSecretStore.h"

#include "platform/SignalOrTimeout.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>

#include <qt6keychain/keychain.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quill {

namespace {

// Starts a job and waits for it, at most `timeout`. The job is ours (no auto-delete); a job
// that times out is left to delete itself whenever the backend finally answers, because
// destroying it while a D-Bus call is pending is not safe. onLate then sees how it ended.
QCoro::Task<bool> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout,
                         std::function<void(const QKeychain::Job &)> onLate = {})
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    // The late handler is connected inside the time-out itself, so no answer can slip between.
    SignalOrTimeout finished(job, &QKeychain::Job::finished, timeout, [job, onLate = std::move(onLate)] {
        QObject::connect(job, &QKeychain::Job::finished, job, [job, onLate] {
            if (onLate)
                onLate(*job);
            job->deleteLater();
        });
    });
    job->start();
    // GCC 12 miscompiles co_await inside a condition; await into a local first.
    const bool inTime = co_await finished;
    co_return inTime;
}

QString timeoutMessage() { return QStringLiteral("The keyring did not answer in time"); }

// Puts an item back as it was: its earlier secret, or no item. Queued behind the jobs
// already started, as QtKeychain runs its jobs one at a time.
void putBack(const QString &service, const QString &account, const std::optional<QByteArray> &previous)
{
    QKeychain::Job *job;
    if (previous) {
        auto *write = new QKeychain::WritePasswordJob(service);
        write->setKey(account);
        write->setBinaryData(*previous);
        job = write;
    } else {
        auto *remove = new QKeychain::DeletePasswordJob(service);
        remove->setKey(account);
        job = remove;
    }
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
}

const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString defaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");

// A connection of its own to the session bus the environment names now: the process-wide one
// (and libdbus's idea of the session bus) stays with whatever bus it first met, even one that is
// gone.
class SecretsBus
{
public:
    SecretsBus()
        : m_name(QStringLiteral("quill-keyring-%1").arg(++s_connections))
        , m_connection(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), m_name))
    {
    }
    ~SecretsBus() { QDBusConnection::disconnectFromBus(m_name); }
    SecretsBus(const SecretsBus &) = delete;
    SecretsBus &operator=(const SecretsBus &) = delete;

    QDBusConnection &connection() { return m_connection; }

private:
    static inline int s_connections = 0;
    QString m_name;
    QDBusConnection m_connection;
};

// Sends the call and waits for its answer, at most `timeout`; nullopt without one.
QCoro::Task<std::optional<QDBusMessage>> callSecrets(QDBusConnection bus, QDBusMessage call,
                                                     std::chrono::milliseconds timeout)
{
    if (!bus.isConnected())
        co_return std::nullopt;
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, int(timeout.count())));
    SignalOrTimeout finished(&watcher, &QDBusPendingCallWatcher::finished, timeout);
    const bool inTime = co_await finished;
    if (!inTime || watcher.isError())
        co_return std::nullopt;
    co_return std::optional<QDBusMessage>(watcher.reply());
}

// Whether the keyring's default collection is locked; nullopt when no Secret Service answers.
QCoro::Task<std::optional<bool>> defaultCollectionLocked(QDBusConnection bus, std::chrono::milliseconds timeout)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        secretsService, defaultCollection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const std::optional<QDBusMessage> reply = co_await callSecrets(bus, get, timeout);
    if (!reply || reply->arguments().isEmpty())
        co_return std::nullopt;
    co_return std::optional<bool>(reply->arguments().constFirst().value<QDBusVariant>().variant().toBool());
}

// The Secret Service's prompt ends with Completed; this catches it.
class PromptCompletion : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void completed();

public Q_SLOTS:
    void onCompleted(bool, const QDBusVariant &) { Q_EMIT completed(); }
};

// Asks the Secret Service to unlock the default collection: the desktop's keyring shows its own
// password prompt. Returns once the prompt was answered or dismissed, or after `timeout`.
QCoro::Task<> unlockDefaultCollection(QDBusConnection bus, std::chrono::milliseconds callTimeout,
                                      std::chrono::milliseconds promptTimeout)
{
    QDBusMessage unlock
        = QDBusMessage::createMethodCall(secretsService, QStringLiteral("/org/freedesktop/secrets"),
                                         QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Unlock"));
    unlock << QVariant::fromValue(QList<QDBusObjectPath> {QDBusObjectPath(defaultCollection)});
    const std::optional<QDBusMessage> reply = co_await callSecrets(bus, unlock, callTimeout);
    if (!reply || reply->arguments().size() < 2)
        co_return;
    const QString prompt = reply->arguments().at(1).value<QDBusObjectPath>().path();
    if (prompt.isEmpty() || prompt == QLatin1String("/"))
        co_return;
    PromptCompletion completion;
    bus.connect(secretsService, prompt, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"),
                &completion, SLOT(onCompleted(bool, QDBusVariant)));
    SignalOrTimeout answered(&completion, &PromptCompletion::completed, promptTimeout);
    QDBusMessage show = QDBusMessage::createMethodCall(
        secretsService, prompt, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Prompt"));
    show << QString();
    bus.asyncCall(show);
    co_await answered;
}

QString lockedMessage() { return QStringLiteral("The keyring is locked"); }

} // namespace

// Whether the default collection turned unlocked, asked again at each announcement of the
// Secret Service: it tells of a collection that locks or unlocks with its CollectionChanged and
// the collection's PropertiesChanged ("Locked"), from the collection's own path, not the alias.
// Only a change from locked to unlocked that this watch saw, or that followed a read which found
// the collection locked, counts: a read the user refused while it was unlocked is no lock, and
// reading again at once would only bring the refused prompt back.
class SecretsUnlockWatch : public QObject
{
    Q_OBJECT

public:
    SecretsUnlockWatch(std::function<void()> onUnlocked, std::chrono::milliseconds timeout, bool foundLocked)
        : m_onUnlocked(std::move(onUnlocked))
        , m_timeout(timeout)
    {
        if (foundLocked)
            m_locked = true;
        QDBusConnection &bus = m_bus.connection();
        bus.connect(secretsService, QStringLiteral("/org/freedesktop/secrets"),
                    QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("CollectionChanged"), this,
                    SLOT(recheck()));
        bus.connect(secretsService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), this, SLOT(recheck()));
        // It may have been unlocked between the read that found it locked and now.
        recheck();
    }

public Q_SLOTS:
    void recheck()
    {
        [](QPointer<SecretsUnlockWatch> self, QDBusConnection bus, std::chrono::milliseconds timeout) -> QCoro::Task<> {
            const std::optional<bool> locked = co_await defaultCollectionLocked(bus, timeout);
            if (!self || !locked)
                co_return;
            // Only the change from locked counts: every item's change is announced too.
            const std::optional<bool> wasLocked = std::exchange(self->m_locked, *locked);
            if (!wasLocked.value_or(false) || *locked || !self->m_onUnlocked)
                co_return;
            // A copy: what it runs may end this watch.
            const std::function<void()> notify = self->m_onUnlocked;
            notify();
        }(this, m_bus.connection(), m_timeout);
    }

private:
    std::function<void()> m_onUnlocked;
    std::chrono::milliseconds m_timeout;
    SecretsBus m_bus;
    std::optional<bool> m_locked; // none until the first answer, unless a read found it locked
};

// A locked keyring answers a read as if the item were missing, and refuses a write: it is asked
// to unlock first (its own password prompt), and one that stays locked is reported as such.
QCoro::Task<bool> KeychainSecretStore::isLockedAfterAsking() const
{
    const std::chrono::milliseconds timeout = m_timeout;
    const std::shared_ptr<Ledger> ledger = m_ledger;
    const auto bus = std::make_shared<SecretsBus>();
    const std::optional<bool> locked = co_await defaultCollectionLocked(bus->connection(), timeout);
    if (!locked || !*locked) {
        ledger->foundLocked = false;
        co_return false;
    }
    co_await unlockDefaultCollection(bus->connection(), timeout,
                                     std::max<std::chrono::milliseconds>(timeout, promptTimeout));
    const std::optional<bool> stillLocked = co_await defaultCollectionLocked(bus->connection(), timeout);
    ledger->foundLocked = stillLocked.value_or(false);
    co_return ledger->foundLocked;
}

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
    , m_ledger(std::make_shared<Ledger>())
{
}

KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::watchUnlocking(std::function<void()> onUnlocked)
{
    m_unlockWatch.reset();
    if (onUnlocked)
        m_unlockWatch = std::make_unique<SecretsUnlockWatch>(std::move(onUnlocked), m_timeout, m_ledger->foundLocked);
}

QCoro::Task<SecretReadResult> KeychainSecretStore::read(QString service, QString account)
{
    const Item item(service, account);
    const std::shared_ptr<Ledger> ledger = m_ledger;
    const quint64 issuedBefore = ledger->issued.value(item);
    SecretReadResult result;
    const bool locked = co_await isLockedAfterAsking();
    if (locked) {
        result.status = SecretReadResult::Status::failed;
        result.errorCode = lockedStatus;
        result.errorMessage = lockedMessage();
        co_return result;
    }
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    // GCC 12 miscompiles co_await inside a condition; await into a local first.
    const bool finished = co_await runJob(job, m_timeout);
    if (!finished) {
        result.status = SecretReadResult::Status::failed;
        result.errorCode = timeoutStatus;
        result.errorMessage = timeoutMessage();
        co_return result;
    }
    std::unique_ptr<QKeychain::ReadPasswordJob> owned(job);
    // What was read is what the item holds, unless a write or delete was issued meanwhile.
    const bool current = ledger->issued.value(item) == issuedBefore;
    if (job->error() == QKeychain::NoError) {
        result.status = SecretReadResult::Status::found;
        result.data = job->binaryData();
        if (current)
            ledger->held.insert(item, result.data);
    } else if (job->error() == QKeychain::EntryNotFound) {
        result.status = SecretReadResult::Status::notFound;
        if (current)
            ledger->held.insert(item, std::nullopt);
    } else {
        result.status = SecretReadResult::Status::failed;
        result.errorCode = static_cast<int>(job->error());
        result.errorMessage = job->errorString();
    }
    co_return result;
}

QCoro::Task<> KeychainSecretStore::write(QString service, QString account, QByteArray secret)
{
    const Item item(service, account);
    const std::shared_ptr<Ledger> ledger = m_ledger;
    // What the item holds now, so that a late success can be undone. Without it, the write is
    // not attempted: the keyring that can't answer a read would not answer the write in time.
    std::optional<QByteArray> previous;
    const bool locked = co_await isLockedAfterAsking();
    if (locked)
        throw SecretStoreError(lockedStatus, lockedMessage());
    if (const auto known = ledger->held.constFind(item); known != ledger->held.cend()) {
        previous = *known;
    } else {
        const SecretReadResult before = co_await read(service, account);
        if (before.status == SecretReadResult::Status::failed)
            throw SecretStoreError(before.errorCode, before.errorMessage);
        if (before.found())
            previous = before.data;
    }
    const quint64 issue = ++ledger->lastIssue;
    ledger->issued.insert(item, issue);

    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(secret);
    const auto undoLateSuccess = [ledger, item, issue, previous](const QKeychain::Job &late) {
        if (late.error() == QKeychain::NoError && ledger->issued.value(item) == issue)
            putBack(item.first, item.second, previous);
    };
    const bool finished = co_await runJob(job, m_timeout, undoLateSuccess);
    if (!finished)
        throw SecretStoreError(timeoutStatus, timeoutMessage());
    std::unique_ptr<QKeychain::WritePasswordJob> owned(job);
    if (job->error() != QKeychain::NoError)
        throw SecretStoreError(static_cast<int>(job->error()), job->errorString());
    if (ledger->issued.value(item) == issue)
        ledger->held.insert(item, secret);
}

QCoro::Task<bool> KeychainSecretStore::remove(QString service, QString account)
{
    const Item item(service, account);
    const std::shared_ptr<Ledger> ledger = m_ledger;
    const quint64 issue = ++ledger->lastIssue;
    ledger->issued.insert(item, issue);
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const bool finished = co_await runJob(job, m_timeout);
    if (!finished) {
        // It may still be done later: what the item holds is no longer known.
        ledger->held.remove(item);
        co_return false;
    }
    std::unique_ptr<QKeychain::DeletePasswordJob> owned(job);
    const bool removed = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    if (removed && ledger->issued.value(item) == issue)
        ledger->held.insert(item, std::nullopt);
    co_return removed;
}

} // namespace quill

#include "KeychainSecretStore.moc"
