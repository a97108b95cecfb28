// The web-service client's operations, for callers that take a client they can be given a
// stand-in for.
#pragma once

#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "service/UserInfoResponse.h"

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
};

} // namespace quill
