/*
 * Converts a knowledge card to and from the service's JSON, with its dates as internet date-times,
 * and converts lists of cards to and from JSON arrays.
 */
#include "service/KnowledgeCardResponse.h"

#include "service/ISO8601Date.h"

namespace quill {

QJsonObject KnowledgeCardResponse::toJsonObject() const
{
    JsonWriter w;
    w.set(QStringLiteral("knowledgeCardId"), knowledgeCardId)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("instructions"), instructions)
        .set(QStringLiteral("createdAt"), formatISO8601Date(createdAt))
        .set(QStringLiteral("updatedAt"), formatISO8601Date(updatedAt))
        .set(QStringLiteral("isEnabled"), isEnabled);
    // disabledAt is written only when set, so an unset one leaves the key out.
    if (disabledAt)
        w.set(QStringLiteral("disabledAt"), formatISO8601Date(*disabledAt));
    return w.object();
}

KnowledgeCardResponse KnowledgeCardResponse::fromJson(const JsonReader &json)
{
    KnowledgeCardResponse c;
    c.knowledgeCardId = json.string(QStringLiteral("knowledgeCardId"));
    c.name = json.string(QStringLiteral("name"));
    c.instructions = json.string(QStringLiteral("instructions"));
    // A date text that does not parse throws a decoding error naming the key.
    c.createdAt = decodeISO8601Date(json, QStringLiteral("createdAt"));
    c.updatedAt = decodeISO8601Date(json, QStringLiteral("updatedAt"));
    c.isEnabled = json.boolean(QStringLiteral("isEnabled"));
    c.disabledAt = decodeOptionalISO8601Date(json, QStringLiteral("disabledAt"));
    return c;
}

QList<KnowledgeCardResponse> KnowledgeCardResponse::listFromJson(const QByteArray &json)
{
    // Each element is decoded by fromJson, with "$" passed as the root path.
    return JsonReader::decodeObjects<KnowledgeCardResponse>(JsonReader::parseArray(json), QStringLiteral("$"),
                                                            [](const JsonReader &element) { return fromJson(element); });
}

QByteArray KnowledgeCardResponse::listToJson(const QList<KnowledgeCardResponse> &cards)
{
    return QJsonDocument(toJsonArray(cards)).toJson(QJsonDocument::Compact);
}

} // namespace quill
