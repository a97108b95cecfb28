// The JSON payload of one "data:" line of the rewrite query's event stream.
#pragma once

#include "platform/Json.h"

#include <optional>

namespace quill {

struct SSEStreamChunk
{
    bool done = false; // the stream has ended
    std::optional<QString> content; // the next piece of generated text
    std::optional<QString> error; // reported by the service

    bool operator==(const SSEStreamChunk &) const = default;

    QJsonObject toJsonObject() const;
    QByteArray toJson() const;
    static SSEStreamChunk fromJson(const JsonReader &json);
    static SSEStreamChunk fromJson(const QByteArray &json) { return fromJson(JsonReader::parse(json)); }
};

} // namespace quill
