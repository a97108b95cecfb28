/*
 * Turns the build's public key from base64 text into its raw bytes.
 */
#include "platform/Updater.h"

namespace quill {

std::optional<QByteArray> Updater::publicKeyFromBase64(const QString &base64)
{
    const auto decoded
        = QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Any decoding error, or a length other than 32 bytes, gives none.
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace quill
