// Secrets by service and account: the user's keyring. Every operation is asynchronous
// because a keyring may prompt or hang; implementations bound each one with a time-out.
#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <stdexcept>

namespace quill {

// The statuses a keyring reports, as the Secret Service's client library numbers them.
namespace SecretStoreStatus {
inline constexpr int timedOut = -1; // no answer in time
inline constexpr int accessDeniedByUser = 3; // the user refused the keyring's prompt
inline constexpr int locked = 4; // the keyring is locked
inline constexpr int noBackend = 5; // no keyring service at all
inline constexpr int otherError = 7; // the Secret Service did not answer (none is running)
} // namespace SecretStoreStatus

class SecretStoreError : public std::runtime_error
{
public:
    // status: a non-zero code of the keyring backend (negative for a time-out).
    SecretStoreError(int status, const QString &message);
    int status() const { return m_status; }

private:
    int m_status;
};

struct SecretReadResult
{
    enum class Status { found, notFound, failed };
    Status status = Status::notFound;
    QByteArray data; // when found
    int errorCode = 0; // when failed
    QString errorMessage;

    bool found() const { return status == Status::found; }
};

class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // Never throws: a missing or unreadable item is reported in the result.
    virtual QCoro::Task<SecretReadResult> read(QString service, QString account) = 0;
    // Replaces any existing item. Throws SecretStoreError.
    virtual QCoro::Task<> write(QString service, QString account, QByteArray secret) = 0;
    // Never throws; false when the backend failed (a missing item is success).
    virtual QCoro::Task<bool> remove(QString service, QString account) = 0;

    // Calls onUnlocked, on the main thread, once the keyring that was found locked is unlocked
    // (in its own prompt or the desktop's password manager), and again at each later unlocking.
    // Replaces an earlier watch; an empty function ends it. A keyring that tells nobody of its
    // unlocking calls nothing.
    virtual void watchUnlocking(std::function<void()> onUnlocked) { (void)onUnlocked; }
};

} // namespace quill
