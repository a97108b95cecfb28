#include "service/QuillbendAPIClient.h"

#include "service/NetworkSession.h"
#include "service/ServiceEndpoints.h"
#include "service/ServiceRequest.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace quill {

namespace {

struct ClientCache
{
    QMutex lock;
    std::shared_ptr<QuillbendAPIClient> client;
    std::optional<QString> apiKey;

    // Under the lock.
    bool holds(const std::optional<QString> &key) const { return client && apiKey && key && *key == *apiKey; }
};

ClientCache &clientCache()
{
    static ClientCache cache;
    return cache;
}

// The identifier as it stands in the knowledge-card path: percent-encoded except for what a
// URL path allows as it is ("/" included, "?" and "#" not). Nothing when it can't be sent
// soundly: text that isn't valid Unicode, or a "." or ".." segment, which the network layer
// resolves (encoded or not) into the address of another resource.
std::optional<QString> encodedPersonaPath(const QString &personaId)
{
    if (!personaId.isValidUtf16())
        return std::nullopt;
    for (const QStringView segment : QStringView(personaId).split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    }
    // Letters, digits and "-._~" are never encoded; these are the rest of a path's own.
    return QString::fromLatin1(personaId.toUtf8().toPercentEncoding("!$&'()*+,;=:@/"));
}

// The body of a status-200 reply to a GET of the path. Throws APIError (invalidURL,
// invalidResponse, httpError) or NetworkError.
QCoro::Task<QByteArray> fetchBody(QString baseURL, QString apiKey, QString path)
{
    const auto url = requestUrl(baseURL, path);
    if (!url)
        throw APIError::invalidURL();
    ServiceRequestOptions options;
    options.bearerKey = apiKey;
    options.contentType = "application/json";
    options.transferTimeout = QuillbendAPIClient::requestTimeout;
    HttpReply reply = co_await fetchWholeReply(makeServiceRequest(*url, options), QuillbendAPIClient::resourceTimeout);
    if (!reply.statusCode)
        throw APIError::invalidResponse();
    if (*reply.statusCode != 200)
        throw APIError::httpError(*reply.statusCode, strictUtf8(reply.body));
    co_return std::move(reply.body);
}

QCoro::Task<UserInfoResponse> fetchUserInfoFrom(QString baseURL, QString apiKey)
{
    try {
        const QByteArray body = co_await fetchBody(baseURL, apiKey, QStringLiteral("/user"));
        co_return UserInfoResponse::fromJson(body);
    } catch (const APIError &) {
        throw;
    } catch (...) {
        throw APIError::networkError();
    }
}

QCoro::Task<QList<PersonaResponse>> fetchPersonasFrom(QString baseURL, QString apiKey)
{
    try {
        const QByteArray body = co_await fetchBody(baseURL, apiKey, QStringLiteral("/personas?includeBuiltin=true"));
        co_return PersonaResponse::listFromJson(body);
    } catch (const APIError &) {
        throw;
    } catch (const DecodingError &) {
        throw APIError::decodingError();
    } catch (...) {
        throw APIError::networkError();
    }
}

QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCardsFrom(QString baseURL, QString apiKey, QString personaId)
{
    const std::optional<QString> encoded = encodedPersonaPath(personaId);
    if (!encoded)
        throw APIError::invalidURL();
    try {
        const QByteArray body = co_await fetchBody(
            baseURL, apiKey, QStringLiteral("/personas/") + *encoded + QStringLiteral("/knowledge"));
        QList<KnowledgeCardResponse> cards = KnowledgeCardResponse::listFromJson(body);
        cards.removeIf([](const KnowledgeCardResponse &card) { return !card.isEnabled; });
        co_return cards;
    } catch (const APIError &) {
        throw;
    } catch (const DecodingError &) {
        throw APIError::decodingError();
    } catch (...) {
        throw APIError::networkError();
    }
}

} // namespace

QuillbendAPIClient::QuillbendAPIClient(const AuthenticationManager &auth)
{
    Q_ASSERT(QThread::currentThread() == auth.thread());
    if (!auth.apiKey())
        throw APIError::noAPIKey();
    m_apiKey = *auth.apiKey();
    m_baseURL = apiBaseAddress();
}

QuillbendAPIClient::QuillbendAPIClient(QString baseURL, QString apiKey)
    : m_baseURL(std::move(baseURL))
    , m_apiKey(std::move(apiKey))
{
}

std::shared_ptr<QuillbendAPIClient> QuillbendAPIClient::sharedClient(const AuthenticationManager &auth)
{
    Q_ASSERT(QThread::currentThread() == auth.thread());
    ClientCache &cache = clientCache();
    const std::optional<QString> key = auth.apiKey();
    {
        const QMutexLocker locker(&cache.lock);
        if (cache.holds(key))
            return cache.client;
    }
    // Made outside the lock; of two clients made at once, the first one stored is kept.
    if (!key)
        throw APIError::noAPIKey();
    std::shared_ptr<QuillbendAPIClient> client(new QuillbendAPIClient(apiBaseAddress(), *key));
    const QMutexLocker locker(&cache.lock);
    if (cache.holds(key))
        return cache.client;
    cache.client = client;
    cache.apiKey = key;
    return client;
}

QCoro::Task<UserInfoResponse> QuillbendAPIClient::fetchUserInfo() const
{
    // The task works on copies, so a client may go away while its request runs.
    return fetchUserInfoFrom(m_baseURL, m_apiKey);
}

QCoro::Task<QList<PersonaResponse>> QuillbendAPIClient::fetchPersonas() const
{
    return fetchPersonasFrom(m_baseURL, m_apiKey);
}

QCoro::Task<QList<KnowledgeCardResponse>> QuillbendAPIClient::fetchKnowledgeCards(QString personaId) const
{
    return fetchKnowledgeCardsFrom(m_baseURL, m_apiKey, std::move(personaId));
}

QCoro::Task<> QuillbendAPIClient::streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                                              StreamCancellation cancellation) const
{
    return streamRewriteQuery(m_baseURL, m_apiKey, std::move(query), std::move(callbacks), std::move(cancellation),
                              StreamTimeouts {requestTimeout, resourceTimeout});
}

QCoro::Task<> QuillbendAPIClient::processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                                   StreamCancellation cancellation) const
{
    return uploadCombinedDictation(m_baseURL, m_apiKey, std::move(form), std::move(callbacks), std::move(cancellation),
                                   StreamTimeouts {dictationUploadTimeout, resourceTimeout});
}

} // namespace quill
