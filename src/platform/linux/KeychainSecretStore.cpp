#include "platform/linux/KeychainSecretStore.h"

#include <QCoroSignal>

#include <qt6keychain/keychain.h>

namespace quill {

namespace {

// Starts a job and waits for it, at most `timeout`. The job is ours (no auto-delete); a job
// that times out is left to delete itself whenever the backend finally answers, because
// destroying it while a D-Bus call is pending is not safe.
QCoro::Task<bool> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->start();
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, timeout);
    if (!finished) {
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
        co_return false;
    }
    co_return true;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

QCoro::Task<SecretReadResult> KeychainSecretStore::read(QString service, QString account)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    SecretReadResult result;
    // GCC 12 miscompiles co_await inside a condition; await into a local first.
    const bool finished = co_await runJob(job, m_timeout);
    if (!finished) {
        result.status = SecretReadResult::Status::failed;
        result.errorCode = timeoutStatus;
        result.errorMessage = QStringLiteral("The keyring did not answer in time");
        co_return result;
    }
    std::unique_ptr<QKeychain::ReadPasswordJob> owned(job);
    if (job->error() == QKeychain::NoError) {
        result.status = SecretReadResult::Status::found;
        result.data = job->binaryData();
    } else if (job->error() == QKeychain::EntryNotFound) {
        result.status = SecretReadResult::Status::notFound;
    } else {
        result.status = SecretReadResult::Status::failed;
        result.errorCode = static_cast<int>(job->error());
        result.errorMessage = job->errorString();
    }
    co_return result;
}

QCoro::Task<> KeychainSecretStore::write(QString service, QString account, QByteArray secret)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setBinaryData(secret);
    const bool finished = co_await runJob(job, m_timeout);
    if (!finished)
        throw SecretStoreError(timeoutStatus, QStringLiteral("The keyring did not answer in time"));
    std::unique_ptr<QKeychain::WritePasswordJob> owned(job);
    if (job->error() != QKeychain::NoError)
        throw SecretStoreError(static_cast<int>(job->error()), job->errorString());
}

QCoro::Task<bool> KeychainSecretStore::remove(QString service, QString account)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    const bool finished = co_await runJob(job, m_timeout);
    if (!finished)
        co_return false;
    std::unique_ptr<QKeychain::DeletePasswordJob> owned(job);
    co_return job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
}

} // namespace quill
