// The error of the web-service client. It has no text for the user: callers look at the
// kind (and at the status of an HTTP error).
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace quill {

class APIError : public std::exception
{
public:
    enum class Kind {
        httpError, // a status other than 200, with the body as text when it is UTF-8
        encodingError, // a request body that can't be encoded; carries the cause
        decodingError, // a reply that doesn't decode; carries the cause
        networkError, // a transport failure (or, for the user information, any failure); carries the cause
        invalidURL,
        noAPIKey,
        invalidResponse, // the reply is not an HTTP reply
    };

    static APIError httpError(int statusCode, std::optional<QString> message);
    // The cause is the exception being handled, or the one given.
    static APIError encodingError(std::exception_ptr cause = std::current_exception());
    static APIError decodingError(std::exception_ptr cause = std::current_exception());
    static APIError networkError(std::exception_ptr cause = std::current_exception());
    static APIError invalidURL();
    static APIError noAPIKey();
    static APIError invalidResponse();

    Kind kind() const { return m_kind; }
    // httpError only; 0 otherwise.
    int statusCode() const { return m_statusCode; }
    // httpError only: the whole reply body; absent when it is not valid UTF-8.
    const std::optional<QString> &message() const { return m_message; }
    // encodingError, decodingError and networkError: the error that caused it.
    std::exception_ptr cause() const { return m_cause; }
    // What the cause says about itself; empty without one.
    const QString &causeDescription() const { return m_causeDescription; }

    // For diagnostics; never holds the reply body.
    const char *what() const noexcept override;

private:
    APIError(Kind kind, int statusCode, std::optional<QString> message, std::exception_ptr cause);

    Kind m_kind;
    int m_statusCode;
    std::optional<QString> m_message;
    std::exception_ptr m_cause;
    QString m_causeDescription;
    QByteArray m_what;
};

} // namespace quill
