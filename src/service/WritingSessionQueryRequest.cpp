/*
 * Maps a rewrite query and its optional session metadata to and from JSON, key by key.
 * toJsonObject rejects a non-finite temperature before writing anything. It adds the nested
 * sessionMetadata and desktopContext objects only when they are present, using their own
 * toJsonObject. fromJson reads each key back with the matching required or optional reader of
 * JsonReader.
 */
#include "service/WritingSessionQueryRequest.h"

#include <cmath>
#include <stdexcept>

namespace quill {

QJsonObject SessionMetadata::toJsonObject() const
{
    // Both fields go to JsonWriter as optionals; whatever JsonWriter does with an absent optional
    // applies to them.
    return JsonWriter().set(QStringLiteral("name"), name).set(QStringLiteral("type"), type).object();
}

SessionMetadata SessionMetadata::fromJson(const JsonReader &json)
{
    SessionMetadata m;
    m.name = json.optString(QStringLiteral("name"));
    m.type = json.optString(QStringLiteral("type"));
    return m;
}

QJsonObject WritingSessionQueryRequest::toJsonObject() const
{
    // JSON has no form for NaN or infinity; QJsonValue would quietly write null.
    if (temperature && !std::isfinite(*temperature))
        throw std::domain_error("temperature is not a finite number");
    // The temperature check has already passed, so every value handed to the writer below has a
    // JSON form.
    JsonWriter w;
    w.set(QStringLiteral("personaId"), personaId)
        .set(QStringLiteral("knowledgeCardId"), knowledgeCardId)
        .set(QStringLiteral("knowledgeCardIds"), knowledgeCardIds)
        .set(QStringLiteral("prompt"), prompt)
        .set(QStringLiteral("document"), document)
        .set(QStringLiteral("selection"), selection)
        .set(QStringLiteral("sessionId"), sessionId)
        .set(QStringLiteral("context"), context)
        .set(QStringLiteral("parentURL"), parentURL)
        .set(QStringLiteral("streaming"), streaming)
        .set(QStringLiteral("temperature"), temperature)
        .set(QStringLiteral("createSession"), createSession);
    // The nested objects are added only when present; otherwise their keys are not set here at
    // all.
    if (sessionMetadata)
        w.set(QStringLiteral("sessionMetadata"), sessionMetadata->toJsonObject());
    w.set(QStringLiteral("transcribedFromSpeech"), transcribedFromSpeech);
    if (desktopContext)
        w.set(QStringLiteral("desktopContext"), desktopContext->toJsonObject());
    w.set(QStringLiteral("inputMode"), inputMode).set(QStringLiteral("rewriteMode"), rewriteMode);
    return w.object();
}

QByteArray WritingSessionQueryRequest::toJson() const
{
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

WritingSessionQueryRequest WritingSessionQueryRequest::fromJson(const JsonReader &json)
{
    WritingSessionQueryRequest r;
    // personaId and prompt use the required string reader, while all other keys use optional
    // readers. An empty personaId is still a valid value.
    r.personaId = json.string(QStringLiteral("personaId"));
    r.knowledgeCardId = json.optString(QStringLiteral("knowledgeCardId"));
    r.knowledgeCardIds = json.optStringList(QStringLiteral("knowledgeCardIds"));
    r.prompt = json.string(QStringLiteral("prompt"));
    r.document = json.optString(QStringLiteral("document"));
    r.selection = json.optString(QStringLiteral("selection"));
    r.sessionId = json.optString(QStringLiteral("sessionId"));
    r.context = json.optString(QStringLiteral("context"));
    r.parentURL = json.optString(QStringLiteral("parentURL"));
    r.streaming = json.optBool(QStringLiteral("streaming"));
    // Reading does not repeat the finiteness check; only writing enforces it.
    r.temperature = json.optDouble(QStringLiteral("temperature"));
    r.createSession = json.optBool(QStringLiteral("createSession"));
    // The nested types are decoded only when optObject yields an object for the key; otherwise the
    // field stays nullopt.
    if (const auto metadata = json.optObject(QStringLiteral("sessionMetadata")))
        r.sessionMetadata = SessionMetadata::fromJson(*metadata);
    r.transcribedFromSpeech = json.optBool(QStringLiteral("transcribedFromSpeech"));
    if (const auto desktop = json.optObject(QStringLiteral("desktopContext")))
        r.desktopContext = DesktopContext::fromJson(*desktop);
    r.inputMode = json.optString(QStringLiteral("inputMode"));
    r.rewriteMode = json.optString(QStringLiteral("rewriteMode"));
    return r;
}

} // namespace quill
