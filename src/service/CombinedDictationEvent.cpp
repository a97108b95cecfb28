#include "service/CombinedDictationEvent.h"

#include "service/SSEStreamChunk.h"
#include "service/SSEStreamHandler.h"

#include <initializer_list>

namespace quill {

namespace {

bool hasAll(const JsonReader &json, std::initializer_list<QString> keys)
{
    for (const QString &key : keys) {
        if (!json.has(key))
            return false;
    }
    return true;
}

// The payload, when the object decodes as one. Its required keys are looked at first, so
// that a line of another kind costs no exception.
template<typename Payload>
std::optional<Payload> decodeAs(const JsonReader &json, std::initializer_list<QString> requiredKeys)
{
    if (!hasAll(json, requiredKeys))
        return std::nullopt;
    try {
        return Payload::fromJson(json);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<CombinedDictationEvent> combinedDictationEvent(const JsonReader &json)
{
    // The full parser lets a lone surrogate through, which the texts must not keep.
    if (auto error = decodeAs<DictationErrorPayload>(
            json, {QStringLiteral("code"), QStringLiteral("message"), QStringLiteral("recoverable")})) {
        error->message = eventText(std::move(error->message));
        return *error;
    }
    if (auto end = decodeAs<DictationStreamEndPayload>(json, {QStringLiteral("latency_ms")}))
        return *end;
    if (auto complete = decodeAs<DictationTranscriptionCompletePayload>(
            json, {QStringLiteral("text"), QStringLiteral("duration_seconds")})) {
        complete->text = eventText(std::move(complete->text));
        return *complete;
    }
    if (auto progress = decodeAs<DictationTranscriptionProgressPayload>(json, {QStringLiteral("partial")})) {
        progress->partial = eventText(std::move(progress->partial));
        return *progress;
    }
    if (auto chunk = decodeAs<SSEStreamChunk>(json, {QStringLiteral("done")}); chunk && chunk->content)
        return DictationChunkPayload {*chunk->content}; // a piece: joined by the stream's reader
    return std::nullopt;
}

std::optional<CombinedDictationEvent> combinedDictationEvent(const FlatJsonObject &json)
{
    // The payloads' fromJson() rules, read from the plain object.
    {
        DictationErrorPayload error;
        QString code;
        if (json.readString(QLatin1StringView("code"), code)
            && json.readString(QLatin1StringView("message"), error.message)
            && json.readBool(QLatin1StringView("recoverable"), error.recoverable)) {
            error.code = dictationErrorCodeOrUnknown(code);
            return error;
        }
    }
    if (DictationStreamEndPayload end; json.readInteger(QLatin1StringView("latency_ms"), end.latencyMs))
        return end;
    if (DictationTranscriptionCompletePayload complete; json.readString(QLatin1StringView("text"), complete.text)
        && json.readNumber(QLatin1StringView("duration_seconds"), complete.durationSeconds))
        return complete;
    if (DictationTranscriptionProgressPayload progress; json.readString(QLatin1StringView("partial"), progress.partial)
        && json.readOptionalNumber(QLatin1StringView("progress"), progress.progress))
        return progress;
    if (const std::optional<SSEStreamChunk> chunk = decodeSSEStreamChunk(json); chunk && chunk->content)
        return DictationChunkPayload {*chunk->content};
    return std::nullopt;
}

namespace {

// The event of a line and, for a piece of text, the piece as the line carried it (referring to
// the line), whichever reader read the line.
std::optional<CombinedDictationEvent> readLine(QByteArrayView line, std::optional<QByteArrayView> &encodedContent)
{
    QByteArrayView payload;
    if (line.startsWith("data: "))
        payload = line.sliced(6);
    else if (line.startsWith("data:"))
        payload = line.sliced(5);
    else
        return std::nullopt;

    if (const std::optional<FlatJsonObject> plain = FlatJsonObject::parse(payload, FlatJsonObject::Texts::anyBytes)) {
        std::optional<CombinedDictationEvent> event = combinedDictationEvent(*plain);
        if (event && std::holds_alternative<DictationChunkPayload>(*event))
            encodedContent = plain->encodedText(QLatin1StringView("content"));
        return event;
    }
    const QByteArray json = eventPayloadText(payload);
    try {
        std::optional<CombinedDictationEvent> event = combinedDictationEvent(JsonReader::parse(json));
        // A piece is joined from the line's own bytes, as when the plain reader reads it.
        if (event && std::holds_alternative<DictationChunkPayload>(*event))
            encodedContent = FlatJsonObject::encodedTopLevelText(payload, QLatin1StringView("content"));
        return event;
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

} // namespace

std::optional<CombinedDictationEvent> parseCombinedDictationLine(QByteArrayView line)
{
    std::optional<QByteArrayView> encodedContent;
    return readLine(line, encodedContent);
}

std::optional<CombinedDictationEvent> CombinedDictationLineReader::parseLine(QByteArrayView line)
{
    std::optional<QByteArrayView> encodedContent;
    std::optional<CombinedDictationEvent> event = readLine(line, encodedContent);
    if (auto *chunk = event ? std::get_if<DictationChunkPayload>(&*event) : nullptr) {
        chunk->content
            = encodedContent ? m_content.nextEncoded(*encodedContent) : m_content.next(std::move(chunk->content));
    }
    return event;
}

} // namespace quill
