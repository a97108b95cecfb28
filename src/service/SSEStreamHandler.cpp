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

namespace {

// Where the bytes end with the start of a UTF-8 sequence that more bytes could complete; the
// size when they don't.
qsizetype unfinishedSequenceStart(QByteArrayView bytes)
{
    const auto byte = [&](qsizetype at) { return static_cast<unsigned char>(bytes.at(at)); };
    const auto isContinuation = [](unsigned char value) { return (value & 0xC0) == 0x80; };
    qsizetype lead = bytes.size() - 1;
    while (lead >= 0 && bytes.size() - lead < 4 && isContinuation(byte(lead)))
        --lead;
    if (lead < 0)
        return bytes.size();
    const unsigned char first = byte(lead);
    const qsizetype length = first >= 0xC2 && first <= 0xDF ? 2
        : first >= 0xE0 && first <= 0xEF                    ? 3
        : first >= 0xF0 && first <= 0xF4                    ? 4
                                                            : 0;
    const qsizetype present = bytes.size() - lead;
    if (length == 0 || present >= length)
        return bytes.size();
    // The second byte's range, narrower after these leads: no overlong form, no surrogate,
    // nothing past U+10FFFF.
    if (present > 1) {
        const unsigned char second = byte(lead + 1);
        const bool fits = first == 0xE0 ? second >= 0xA0
            : first == 0xED             ? second <= 0x9F
            : first == 0xF0             ? second >= 0x90
            : first == 0xF4             ? second <= 0x8F
                                        : true;
        if (!fits)
            return bytes.size();
    }
    return lead;
}

} // namespace

QString StreamedTextJoiner::next(QString piece)
{
    // Bytes held for a piece that carries bytes: this one comes decoded and can't complete them.
    if (!m_heldBytes.isEmpty())
        piece.prepend(QString::fromUtf8(std::exchange(m_heldBytes, {})));
    if (!m_heldHalf.isNull())
        piece.prepend(std::exchange(m_heldHalf, QChar()));
    if (!piece.isEmpty() && piece.back().isHighSurrogate()) {
        m_heldHalf = piece.back();
        piece.chop(1);
    }
    return eventText(std::move(piece));
}

QString StreamedTextJoiner::nextEncoded(QByteArrayView encoded)
{
    QByteArray bytes = std::exchange(m_heldBytes, {});
    bytes.append(encoded);
    const qsizetype held = unfinishedSequenceStart(bytes);
    QByteArray rest = bytes.sliced(held);
    bytes.truncate(held);
    // The piece's own escapes and its bytes before the held ones are whole: read as the line was.
    QString piece = FlatJsonObject::decodeText(bytes).value_or(QString::fromUtf8(bytes));
    if (rest.isEmpty())
        return next(std::move(piece));
    // Bytes end the piece: no half before them can be completed.
    if (!m_heldHalf.isNull())
        piece.prepend(std::exchange(m_heldHalf, QChar()));
    m_heldBytes = std::move(rest);
    return eventText(std::move(piece));
}

QString StreamedTextJoiner::finish()
{
    QString rest;
    if (!std::exchange(m_heldHalf, QChar()).isNull())
        rest += QChar(QChar::ReplacementCharacter);
    if (!m_heldBytes.isEmpty())
        rest += QString::fromUtf8(std::exchange(m_heldBytes, {}));
    return rest;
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
    std::optional<QByteArrayView> encoded;
    std::optional<SSEStreamChunk> chunk = decodeLine(line, encoded);
    if (!chunk)
        return chunk;
    if (chunk->content && encoded)
        chunk->content = m_content.nextEncoded(*encoded);
    else if (chunk->content)
        chunk->content = m_content.next(std::move(*chunk->content));
    if (chunk->done) {
        if (const QString rest = m_content.finish(); !rest.isEmpty())
            chunk->content = chunk->content.value_or(QString()) + rest;
    }
    return chunk;
}

std::optional<SSEStreamChunk> SSEStreamHandler::decodeLine(QByteArrayView line,
                                                           std::optional<QByteArrayView> &encodedContent) const
{
    if (!line.startsWith("data:"))
        return std::nullopt;
    QByteArrayView payload = line.sliced(5);
    if (payload.startsWith(' '))
        payload = payload.sliced(1);
    if (payload.isEmpty() || payload.startsWith(':'))
        return std::nullopt;

    // The line's own bytes: a character the service cut between two lines is joined from them.
    if (const std::optional<FlatJsonObject> plain = FlatJsonObject::parse(payload, FlatJsonObject::Texts::anyBytes)) {
        std::optional<SSEStreamChunk> chunk = decodeSSEStreamChunk(*plain);
        if (!chunk)
            debugLog(QStringLiteral("⚠️ SSE: Failed to decode JSON: ") + QString::fromUtf8(payload), "not a chunk");
        else if (chunk->content)
            encodedContent = plain->encodedText(QLatin1StringView("content"));
        return chunk;
    }
    // Refers to the line's bytes: used only within this call.
    const QByteArray json = eventPayloadText(payload);
    try {
        // Only the full parser lets a lone surrogate through.
        SSEStreamChunk chunk = SSEStreamChunk::fromJson(JsonReader::parse(json));
        if (chunk.error)
            chunk.error = eventText(*chunk.error);
        // The full parser reads the text with bytes already replaced: the content is joined from
        // the line's own bytes all the same, whatever made the plain reader give up on the line.
        if (chunk.content)
            encodedContent = FlatJsonObject::encodedTopLevelText(payload, QLatin1StringView("content"));
        return chunk;
    } catch (const DecodingError &error) {
        debugLog(QStringLiteral("⚠️ SSE: Failed to decode JSON: ") + QString::fromUtf8(json), error.description());
        return std::nullopt;
    }
}

} // namespace quill
