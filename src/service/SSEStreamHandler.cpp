#include "service/SSEStreamHandler.h"

#include "settings/DebugLog.h"

namespace quill {

QByteArray eventPayloadText(QByteArrayView payload)
{
    if (payload.isValidUtf8())
        return QByteArray::fromRawData(payload.data(), payload.size());
    return QString::fromUtf8(payload).toUtf8();
}

std::optional<SSEStreamChunk> decodeSSEStreamChunk(const FlatJsonObject &json)
{
    SSEStreamChunk chunk;
    if (!json.readBool(QLatin1StringView("done"), chunk.done)
        || !json.readOptionalString(QLatin1StringView("content"), chunk.content)
        || !json.readOptionalString(QLatin1StringView("error"), chunk.error))
        return std::nullopt;
    return chunk;
}

std::optional<SSEStreamChunk> SSEStreamHandler::parseLine(QByteArrayView line) const
{
    if (!line.startsWith("data:"))
        return std::nullopt;
    QByteArrayView payload = line.sliced(5);
    if (payload.startsWith(' '))
        payload = payload.sliced(1);
    if (payload.isEmpty() || payload.startsWith(':'))
        return std::nullopt;

    // Refers to the line's bytes: used only within this call.
    const QByteArray json = eventPayloadText(payload);
    if (const std::optional<FlatJsonObject> plain = FlatJsonObject::parse(json)) {
        std::optional<SSEStreamChunk> chunk = decodeSSEStreamChunk(*plain);
        if (!chunk)
            debugLog(QStringLiteral("⚠️ SSE: Failed to decode JSON: ") + QString::fromUtf8(json), "not a chunk");
        return chunk;
    }
    try {
        return SSEStreamChunk::fromJson(JsonReader::parse(json));
    } catch (const DecodingError &error) {
        debugLog(QStringLiteral("⚠️ SSE: Failed to decode JSON: ") + QString::fromUtf8(json), error.description());
        return std::nullopt;
    }
}

} // namespace quill
