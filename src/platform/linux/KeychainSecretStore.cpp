#include "platform/linux/KeychainSecretStore.h"

#include "platform/SignalOrTimeout.h"

#include <qt6keychain/keychain.h>

#include <functional>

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

} // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
    , m_ledger(std::make_shared<Ledger>())
{
}

QCoro::Task<SecretReadResult> KeychainSecretStore::read(QString service, QString account)
{
    const Item item(service, account);
    const std::shared_ptr<Ledger> ledger = m_ledger;
    const quint64 issuedBefore = ledger->issued.value(item);
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    SecretReadResult result;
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
