#pragma once

#include "platform/SecretStore.h"

#include <QHash>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quill {

class SecretsUnlockWatch;

// The Secret Service (GNOME Keyring, KWallet) through QtKeychain. There is no plaintext
// fallback: without a keyring, writes fail and reads find nothing.
//
// A write that times out may still be done by the keyring later, storing a key its caller was
// told was not saved. The store remembers what each item held before the write and, on such
// a late success, puts it back, unless a later write or delete of that item was issued since.
class KeychainSecretStore final : public SecretStore
{
public:
    explicit KeychainSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~KeychainSecretStore() override;

    QCoro::Task<SecretReadResult> read(QString service, QString account) override;
    QCoro::Task<> write(QString service, QString account, QByteArray secret) override;
    QCoro::Task<bool> remove(QString service, QString account) override;
    // Follows the Secret Service's announcements of a collection that locks or unlocks.
    void watchUnlocking(std::function<void()> onUnlocked) override;

    // Status reported when a job does not finish in time.
    static constexpr int timeoutStatus = SecretStoreStatus::timedOut;
    // Status reported when the keyring stays locked after it was asked to unlock.
    static constexpr int lockedStatus = SecretStoreStatus::locked;
    // The longest the keyring's unlock prompt is waited for: the user types a password.
    static constexpr std::chrono::minutes promptTimeout {2};

private:
    QCoro::Task<bool> isLockedAfterAsking() const;

    using Item = std::pair<QString, QString>; // service, account

    // What the store knows of its items. Shared with jobs that finish after their time-out,
    // which may outlive the store.
    struct Ledger
    {
        quint64 lastIssue = 0;
        QHash<Item, quint64> issued; // the last write or delete issued for each item
        QHash<Item, std::optional<QByteArray>> held; // what the keyring is known to hold; nullopt: no item
        // The last look found the default collection locked, and it stayed so after it was asked
        // to unlock.
        bool foundLocked = false;
    };

    std::chrono::milliseconds m_timeout;
    std::shared_ptr<Ledger> m_ledger;
    std::unique_ptr<SecretsUnlockWatch> m_unlockWatch;
};

} // namespace quill
