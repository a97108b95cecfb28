// In-memory SecretStore with failure injection.
#pragma once

#include "platform/SecretStore.h"

#include <QHash>
#include <QPair>

#include <functional>

#include <optional>

namespace quill::test {

// Every counter is raised before the failure flags are checked, so reads, writes and removals
// count failed calls as well as successful ones.
class FakeSecretStore final : public SecretStore
{
public:
    QCoro::Task<SecretReadResult> read(QString service, QString account) override
    {
        ++reads;
        SecretReadResult result;
        // An injected read failure wins over stored items: the status is failed with the injected
        // code even when the pair is present.
        if (failReadsWith) {
            result.status = SecretReadResult::Status::failed;
            result.errorCode = *failReadsWith;
            result.errorMessage = QStringLiteral("read failed");
            co_return result;
        }
        // A pair that was never written leaves the status as default-constructed, which is neither
        // found nor failed.
        if (const auto it = items.constFind({service, account}); it != items.constEnd()) {
            result.status = SecretReadResult::Status::found;
            result.data = *it;
        }
        co_return result;
    }

    QCoro::Task<> write(QString service, QString account, QByteArray secret) override
    {
        ++writes;
        // The injected failure is thrown inside the coroutine, so the awaiting caller receives
        // SecretStoreError and items stays unchanged.
        if (failWritesWith)
            throw SecretStoreError(*failWritesWith, QStringLiteral("write failed"));
        items.insert({service, account}, secret);
        co_return;
    }

    QCoro::Task<bool> remove(QString service, QString account) override
    {
        ++removals;
        // A refused removal leaves the item readable.
        if (failRemovals)
            co_return false;
        items.remove({service, account});
        co_return true;
    }

    // Only one watch is kept; a later call replaces the earlier one.
    void watchUnlocking(std::function<void()> onUnlocked) override { unlockWatch = std::move(onUnlocked); }

    // The user unlocks the keyring: reads answer again, and the watch hears of it.
    void unlock()
    {
        // Both injected read and write failures are cleared; failRemovals stays as the test set
        // it.
        failReadsWith.reset();
        failWritesWith.reset();
        if (unlockWatch) {
            // A copy is called, so the callback may call watchUnlocking and replace unlockWatch
            // without destroying the function that is running.
            const std::function<void()> notify = unlockWatch;
            notify();
        }
    }

    QHash<QPair<QString, QString>, QByteArray> items;
    std::function<void()> unlockWatch;
    std::optional<int> failWritesWith;
    std::optional<int> failReadsWith;
    bool failRemovals = false; // the item stays
    int reads = 0;
    int writes = 0;
    int removals = 0;
};

} // namespace quill::test
