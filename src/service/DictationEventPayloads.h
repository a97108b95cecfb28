// The payloads of the combined dictation's event stream. Keys are the service's snake case;
// each type reads strictly, so the keys present decide which payload a line holds.
#pragma once

#include "platform/Json.h"
#include "service/DictationErrorCode.h"

#include <optional>

namespace quill {

struct DictationTranscriptionProgressPayload
{
    QString partial; // "partial": the transcript so far
    std::optional<double> progress; // "progress": fraction done

    bool operator==(const DictationTranscriptionProgressPayload &) const = default;

    QJsonObject toJsonObject() const;
    static DictationTranscriptionProgressPayload fromJson(const JsonReader &json);
};

struct DictationTranscriptionCompletePayload
{
    QString text; // "text"
    double durationSeconds = 0; // "duration_seconds"

    bool operator==(const DictationTranscriptionCompletePayload &) const = default;

    QJsonObject toJsonObject() const;
    static DictationTranscriptionCompletePayload fromJson(const JsonReader &json);
};

struct DictationStreamEndPayload
{
    qint64 latencyMs = 0; // "latency_ms", a whole number

    bool operator==(const DictationStreamEndPayload &) const = default;

    QJsonObject toJsonObject() const;
    static DictationStreamEndPayload fromJson(const JsonReader &json);
};

struct DictationErrorPayload
{
    DictationErrorCode code = DictationErrorCode::unknown; // "code"; unmatched texts read as unknown
    QString message; // "message"
    bool recoverable = false; // "recoverable"

    bool operator==(const DictationErrorPayload &) const = default;

    QJsonObject toJsonObject() const;
    static DictationErrorPayload fromJson(const JsonReader &json);
};

} // namespace quill
