/*
 * Writes and reads the four event-stream payloads under the service's snake-case keys. Required
 * keys are read with string(), number(), integer() and boolean(). Only progress uses optDouble, so
 * it alone may be missing. A line that lacks a required key therefore fails for that payload type.
 */
#include "service/DictationEventPayloads.h"

namespace quill {

QJsonObject DictationTranscriptionProgressPayload::toJsonObject() const
{
    return JsonWriter().set(QStringLiteral("partial"), partial).set(QStringLiteral("progress"), progress).object();
}

DictationTranscriptionProgressPayload DictationTranscriptionProgressPayload::fromJson(const JsonReader &json)
{
    DictationTranscriptionProgressPayload p;
    // partial is required, so a progress line without it fails to read here.
    p.partial = json.string(QStringLiteral("partial"));
    p.progress = json.optDouble(QStringLiteral("progress"));
    return p;
}

QJsonObject DictationTranscriptionCompletePayload::toJsonObject() const
{
    return JsonWriter()
        .set(QStringLiteral("text"), text)
        .set(QStringLiteral("duration_seconds"), durationSeconds)
        .object();
}

DictationTranscriptionCompletePayload DictationTranscriptionCompletePayload::fromJson(const JsonReader &json)
{
    DictationTranscriptionCompletePayload p;
    p.text = json.string(QStringLiteral("text"));
    // number() fills the double, so a whole number such as 3 reads as 3.0.
    p.durationSeconds = json.number(QStringLiteral("duration_seconds"));
    return p;
}

QJsonObject DictationStreamEndPayload::toJsonObject() const
{
    return JsonWriter().set(QStringLiteral("latency_ms"), latencyMs).object();
}

DictationStreamEndPayload DictationStreamEndPayload::fromJson(const JsonReader &json)
{
    DictationStreamEndPayload p;
    // Read with integer(), since the latency is a whole number of milliseconds.
    p.latencyMs = json.integer(QStringLiteral("latency_ms"));
    return p;
}

QJsonObject DictationErrorPayload::toJsonObject() const
{
    return JsonWriter()
        .set(QStringLiteral("code"), code)
        .set(QStringLiteral("message"), message)
        .set(QStringLiteral("recoverable"), recoverable)
        .object();
}

DictationErrorPayload DictationErrorPayload::fromJson(const JsonReader &json)
{
    DictationErrorPayload p;
    // An unmatched code text becomes unknown instead of failing. A missing, null or non-text code
    // still fails the whole payload.
    p.code = decodeDictationErrorCode(json, QStringLiteral("code"));
    p.message = json.string(QStringLiteral("message"));
    p.recoverable = json.boolean(QStringLiteral("recoverable"));
    return p;
}

} // namespace quill
