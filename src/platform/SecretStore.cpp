/*
 * Builds the keyring error, whose message becomes what() and whose status is kept alongside.
 */
#include "platform/SecretStore.h"

namespace quill {

// toStdString() turns the message into UTF-8 for what().
SecretStoreError::SecretStoreError(int status, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_status(status)
{
}

} // namespace quill
