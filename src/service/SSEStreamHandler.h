// Reads one line of the rewrite query's event stream as an SSEStreamChunk. Each "data:" line
// is a whole JSON object of its own; lines are not joined and no event name is read.
#pragma once

#include "service/FlatJsonObject.h"
#include "service/SSEStreamChunk.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quill {

class SSEStreamHandler
{
public:
    // The chunk of a line that begins "data:" (one space after it is dropped) and holds a
    // chunk object; nothing for any other line: other fields, comments, an empty payload,
    // a payload that isn't a chunk (such as "[DONE]", or an object without "done").
    std::optional<SSEStreamChunk> parseLine(QByteArrayView line) const;
};

// The chunk of a plain JSON object, read as SSEStreamChunk::fromJson() reads one; nothing when
// it isn't one.
std::optional<SSEStreamChunk> decodeSSEStreamChunk(const FlatJsonObject &json);

// The payload of a data line as JSON text: bytes that aren't UTF-8 become U+FFFD, as when the
// line is read as text.
QByteArray eventPayloadText(QByteArrayView payload);

// A text of the service's, as the rest of the application can use it: a lone surrogate, which a
// JSON escape ("\udfff") carries where UTF-8 cannot, becomes U+FFFD, as a byte that isn't UTF-8
// does in the payload. Every text the service sends, on either carrier, goes through it.
QString eventText(QString text);

} // namespace quill
