/*
 * Converts one stream chunk to and from JSON under the keys "done", "content" and "error". content
 * and error are read as optional strings.
 */
#include "service/SSEStreamChunk.h"

namespace quill {

QJsonObject SSEStreamChunk::toJsonObject() const
{
    return JsonWriter()
        .set(QStringLiteral("done"), done)
        .set(QStringLiteral("content"), content)
        .set(QStringLiteral("error"), error)
        .object();
}

QByteArray SSEStreamChunk::toJson() const
{
    // Compact output has no line breaks, so the payload fits on one line.
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Compact);
}

SSEStreamChunk SSEStreamChunk::fromJson(const JsonReader &json)
{
    SSEStreamChunk c;
    c.done = json.boolean(QStringLiteral("done"));
    c.content = json.optString(QStringLiteral("content"));
    c.error = json.optString(QStringLiteral("error"));
    return c;
}

} // namespace quill
