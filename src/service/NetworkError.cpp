/*
 * An exception for transport failures that keeps Qt's reply error code and its description, also
 * as the message.
 */
#include "service/NetworkError.h"

namespace quill {

NetworkError::NetworkError(QNetworkReply::NetworkError code, const QString &description)
    : std::runtime_error(description.toStdString())
    , m_code(code)
    , m_description(description)
{
}

NetworkError NetworkError::timedOut()
{
    return NetworkError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
}

bool NetworkError::isConnectionFailure(QNetworkReply::NetworkError error)
{
    // Relies on the enum's order: codes below ProxyConnectionRefusedError are connection-level
    // ones.
    return error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
}

} // namespace quill
