/*
 * Builds the web-service client's error. Each factory picks a kind and fills only the fields that
 * kind uses, leaving a status of 0, no message and no cause otherwise. The private constructor
 * renders the cause's description and the what() text once. what() then returns a pointer into
 * m_what, valid for as long as the error object lives.
 */
#include "service/APIError.h"

#include "platform/Json.h"
#include "service/NetworkError.h"

namespace quill {

namespace {

// Rethrowing is how the object inside an exception_ptr is reached; the first matching catch wins,
// so the specific types come before std::exception. An empty pointer gives an empty text, which
// leaves what() without a ": " part.
QString describe(const std::exception_ptr &cause)
{
    if (!cause)
        return {};
    try {
        std::rethrow_exception(cause);
    } catch (const DecodingError &error) {
        return error.description();
    } catch (const NetworkError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

const char *kindName(APIError::Kind kind)
{
    switch (kind) {
    case APIError::Kind::httpError:
        return "HTTP error";
    case APIError::Kind::encodingError:
        return "encoding error";
    case APIError::Kind::decodingError:
        return "decoding error";
    case APIError::Kind::networkError:
        return "network error";
    case APIError::Kind::invalidURL:
        return "invalid URL";
    case APIError::Kind::noAPIKey:
        return "no API key";
    case APIError::Kind::invalidResponse:
        return "invalid response";
    }
    // Reached only by a value outside the listed kinds, which gets an empty name.
    return "";
}

} // namespace

APIError::APIError(Kind kind, int statusCode, std::optional<QString> message, std::exception_ptr cause)
    : m_kind(kind)
    , m_statusCode(statusCode)
    , m_message(std::move(message))
    , m_cause(std::move(cause))
    , m_causeDescription(describe(m_cause))
{
    // Example: httpError(404, body) renders "HTTP error 404", and a network error whose cause says
    // "timeout" renders "network error: timeout". The message is never added here.
    QString text = QString::fromLatin1(kindName(kind));
    if (kind == Kind::httpError)
        text += QLatin1Char(' ') + QString::number(statusCode);
    if (!m_causeDescription.isEmpty())
        text += QStringLiteral(": ") + m_causeDescription;
    m_what = text.toUtf8();
}

APIError APIError::httpError(int statusCode, std::optional<QString> message)
{
    return APIError(Kind::httpError, statusCode, std::move(message), {});
}

APIError APIError::encodingError(std::exception_ptr cause)
{
    return APIError(Kind::encodingError, 0, std::nullopt, std::move(cause));
}

APIError APIError::decodingError(std::exception_ptr cause)
{
    return APIError(Kind::decodingError, 0, std::nullopt, std::move(cause));
}

APIError APIError::networkError(std::exception_ptr cause)
{
    return APIError(Kind::networkError, 0, std::nullopt, std::move(cause));
}

APIError APIError::invalidURL() { return APIError(Kind::invalidURL, 0, std::nullopt, {}); }

APIError APIError::noAPIKey() { return APIError(Kind::noAPIKey, 0, std::nullopt, {}); }

APIError APIError::invalidResponse() { return APIError(Kind::invalidResponse, 0, std::nullopt, {}); }

const char *APIError::what() const noexcept { return m_what.constData(); }

} // namespace quill
