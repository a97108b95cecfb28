#include "service/SSEStreamHandler.h"

#include "settings/DebugLog.h"

#include <QStringEncoder>

#include <utility>

namespace quill {

QByteArray eventPayloadText(QByteArrayView payload)
{
    if (payload.isValidUtf8())
        return QByteArray::fromRawData(payload.data(), payload.size());
    return QString::fromUtf8(payload).toUtf8();
}

QString eventText(QString text)
{
    if (text.isValidUtf16())
        return text;
    // The encoder writes U+FFFD for each lone surrogate; stateless, also for one at the end.
    QStringEncoder toUtf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    return QString::fromUtf8(toUtf8.encode(text));
}

QString StreamedTextJoiner::next(QString piece)
{
    if (!m_heldHalf.isNull())
        piece.prepend(std::exchange(m_heldHalf, QChar()));
    if (!piece.isEmpty() && piece.back().isHighSurrogate()) {
        m_heldHalf = piece.back();
        piece.chop(1);
    }
    return eventText(std::move(piece));
}

QString StreamedTextJoiner::finish()
{
    if (std::exchange(m_heldHalf, QChar()).isNull())
        return {};
    return QString(QChar::ReplacementCharacter);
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

std::optional<SSEStreamChunk> SSEStreamHandler::parseLine(QByteArrayView line)
{
    std::optional<SSEStreamChunk> chunk = decodeLine(line);
    if (!chunk)
        return chunk;
    if (chunk->content)
        chunk->content = m_content.next(std::move(*chunk->content));
    if (chunk->done) {
        if (const QString rest = m_content.finish(); !rest.isEmpty())
            chunk->content = chunk->content.value_or(QString()) + rest;
    }
    return chunk;
}

std::optional<SSEStreamChunk> SSEStreamHandler::decodeLine(QByteArrayView line) const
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
        // Only the full parser lets a lone surrogate through.
        // The content's halves are parseLine()'s to join.
        SSEStreamChunk chunk = SSEStreamChunk::fromJson(JsonReader::parse(json));
        if (chunk.error)
            chunk.error = eventText(*chunk.error);
        return chunk;
    } catch (const DecodingError &error) {
        debugLog(QStringLiteral("⚠️ SSE: Failed to decode JSON: ") + QString::fromUtf8(json), error.description());
        return std::nullopt;
    }
}

} // namespace quill
