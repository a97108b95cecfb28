#include "service/NetworkError.h"

namespace quill {

NetworkError::NetworkError(QNetworkReply::NetworkError code, const QString &description)
    : std::runtime_error(description.toStdString())
    , m_code(code)
    , m_description(description)
{
}

} // namespace quill
