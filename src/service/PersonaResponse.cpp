/*
 * Converts a persona between the struct and its JSON object form. toJsonObject writes every field,
 * with dates as ISO-8601 texts. fromJson reads each one back under the same key. listFromJson and
 * listToJson apply these to a whole JSON array of personas, one element at a time.
 */
#include "service/PersonaResponse.h"

#include "service/ISO8601Date.h"

namespace quill {

QJsonObject PersonaResponse::toJsonObject() const
{
    JsonWriter w;
    w.set(QStringLiteral("personaId"), personaId)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("color"), color)
        .set(QStringLiteral("type"), type)
        .set(QStringLiteral("lastUsedAt"), formatISO8601Date(lastUsedAt))
        .set(QStringLiteral("lastModifiedAt"), formatISO8601Date(lastModifiedAt))
        .set(QStringLiteral("status"), status)
        .set(QStringLiteral("trainingStatus"), trainingStatus)
        .set(QStringLiteral("personaType"), personaType)
        .set(QStringLiteral("smartStyle"), smartStyle)
        .set(QStringLiteral("isEnabled"), isEnabled);
    // When the persona was never disabled, the key is left out rather than written as null.
    // fromJson reads this form back through decodeOptionalISO8601Date.
    if (disabledAt)
        w.set(QStringLiteral("disabledAt"), formatISO8601Date(*disabledAt));
    w.set(QStringLiteral("normalizeFullWidth"), normalizeFullWidth)
        .set(QStringLiteral("cleanupInvisibleChars"), cleanupInvisibleChars);
    return w.object();
}

// Each key matches one that toJsonObject writes. lastUsedAt and lastModifiedAt go through the
// plain date decoder; disabledAt alone uses the optional one.
PersonaResponse PersonaResponse::fromJson(const JsonReader &json)
{
    PersonaResponse p;
    p.personaId = json.string(QStringLiteral("personaId"));
    p.name = json.string(QStringLiteral("name"));
    p.color = json.string(QStringLiteral("color"));
    p.type = json.string(QStringLiteral("type"));
    p.lastUsedAt = decodeISO8601Date(json, QStringLiteral("lastUsedAt"));
    p.lastModifiedAt = decodeISO8601Date(json, QStringLiteral("lastModifiedAt"));
    p.status = json.string(QStringLiteral("status"));
    p.trainingStatus = json.string(QStringLiteral("trainingStatus"));
    p.personaType = json.string(QStringLiteral("personaType"));
    p.smartStyle = json.boolean(QStringLiteral("smartStyle"));
    p.isEnabled = json.boolean(QStringLiteral("isEnabled"));
    p.disabledAt = decodeOptionalISO8601Date(json, QStringLiteral("disabledAt"));
    p.normalizeFullWidth = json.boolean(QStringLiteral("normalizeFullWidth"));
    p.cleanupInvisibleChars = json.boolean(QStringLiteral("cleanupInvisibleChars"));
    return p;
}

QList<PersonaResponse> PersonaResponse::listFromJson(const QByteArray &json)
{
    // "$" is the path handed over for the array's root. Each element is decoded by fromJson, the
    // same reader used for a single persona.
    return JsonReader::decodeObjects<PersonaResponse>(JsonReader::parseArray(json), QStringLiteral("$"),
                                                      [](const JsonReader &element) { return fromJson(element); });
}

QByteArray PersonaResponse::listToJson(const QList<PersonaResponse> &personas)
{
    // Compact output carries no indentation or line breaks.
    return QJsonDocument(toJsonArray(personas)).toJson(QJsonDocument::Compact);
}

} // namespace quill
