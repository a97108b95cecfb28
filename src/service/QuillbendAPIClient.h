// The client of the web service's HTTP interface. A client holds the API base address and
// the service key current when it was made, and never changes: it keeps sending that key
// after the user signs out or in again.
#pragma once

#include "service/APIError.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClientProtocol.h"

#include <chrono>
#include <memory>

namespace quill {

class QuillbendAPIClient final : public QuillbendAPIClientProtocol
{
public:
    // The longest silence of a transfer, and the longest a whole transfer may take.
    static constexpr std::chrono::seconds requestTimeout {60};
    static constexpr std::chrono::seconds resourceTimeout {330};
    // The longest silence of the dictation upload: the service may say nothing while it
    // transcribes a long recording.
    static constexpr std::chrono::seconds dictationUploadTimeout {330};

    // A client for the manager's service key (an empty key is accepted) and the API base
    // address read now. Throws APIError::noAPIKey when no key is held. Main thread.
    explicit QuillbendAPIClient(const AuthenticationManager &auth = AuthenticationManager::shared());

    // The client handed out while the service key stays the same; a new one once it changes.
    // Throws APIError::noAPIKey, leaving the cached client as it was. Main thread.
    static std::shared_ptr<QuillbendAPIClient> sharedClient(const AuthenticationManager &auth
                                                            = AuthenticationManager::shared());

    const QString &baseURL() const { return m_baseURL; }
    const QString &apiKey() const { return m_apiKey; }

    // GET "/user". Every failure that is not already an APIError is a networkError,
    // including a body that doesn't decode.
    QCoro::Task<UserInfoResponse> fetchUserInfo() const override;
    // GET "/personas?includeBuiltin=true": every persona, disabled ones included, in the
    // service's order.
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override;
    // GET "/personas/<identifier>/knowledge": the enabled cards, in the service's order. A
    // persona the service no longer knows is an httpError with status 404. An identifier that
    // can't stand in a path soundly (not valid Unicode, or a "." or ".." segment, which the
    // network layer resolves into another address) is an invalidURL; nothing is sent.
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString personaId) const override;
    // POST "/query", the answer streamed piece by piece (streamRewriteQuery()).
    QCoro::Task<> streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                              StreamCancellation cancellation = {}) const override;
    // POST "/dictation/process" with the recording, its events streamed
    // (uploadCombinedDictation()).
    QCoro::Task<> processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                   StreamCancellation cancellation = {}) const override;

private:
    QuillbendAPIClient(QString baseURL, QString apiKey);

    QString m_baseURL;
    QString m_apiKey;
};

} // namespace quill
