// The web-service client's operations, for callers that take a client they can be given a
// stand-in for.
#pragma once

#include "service/CombinedDictationUpload.h"
#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "service/RewriteQueryStream.h"
#include "service/StreamCancellation.h"
#include "service/UserInfoResponse.h"
#include "service/WritingSessionQueryRequest.h"

#include <QList>
#include <QString>

#include <QCoroTask>

namespace quill {

class QuillbendAPIClientProtocol
{
public:
    virtual ~QuillbendAPIClientProtocol() = default;

    // Each throws APIError only.
    virtual QCoro::Task<UserInfoResponse> fetchUserInfo() const = 0;
    virtual QCoro::Task<QList<PersonaResponse>> fetchPersonas() const = 0;
    virtual QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString personaId) const = 0;

    // The two streamed operations report through their callbacks and don't throw.
    virtual QCoro::Task<> streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                                      StreamCancellation cancellation = {}) const = 0;
    virtual QCoro::Task<> processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                           StreamCancellation cancellation = {}) const = 0;
};

} // namespace quill
