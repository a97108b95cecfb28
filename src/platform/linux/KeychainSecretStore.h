#pragma once

#include "platform/SecretStore.h"

#include <chrono>

namespace quill {

// The Secret Service (GNOME Keyring, KWallet) through QtKeychain. There is no plaintext
// fallback: without a keyring, writes fail and reads find nothing.
class KeychainSecretStore final : public SecretStore
{
public:
    explicit KeychainSecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    QCoro::Task<SecretReadResult> read(QString service, QString account) override;
    QCoro::Task<> write(QString service, QString account, QByteArray secret) override;
    QCoro::Task<bool> remove(QString service, QString account) override;

    // Status reported when a job does not finish in time.
    static constexpr int timeoutStatus = -1;

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace quill
