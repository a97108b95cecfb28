// Reads the lines of one rewrite query's event stream as SSEStreamChunks. Each "data:" line is a
// whole JSON object of its own; lines are not joined and no event name is read. Only the pieces
// of text carry over from line to line (see StreamedTextJoiner): one reader per stream.
#pragma once

#include "service/FlatJsonObject.h"
#include "service/SSEStreamChunk.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quill {

// The pieces of one text that the service streams, message by message, as they can be handed
// on. A JSON escape may carry half a surrogate pair, and the service may cut a character outside
// the BMP between two messages: a high surrogate at the end of a piece waits for the next one,
// and only a half that the pieces around it don't complete becomes U+FFFD.
class StreamedTextJoiner
{
public:
    // The piece, with the half held back from the one before it in front, without a high
    // surrogate at its end (held for the next piece).
    QString next(QString piece);
    // The held half, which no piece will complete now, as U+FFFD; empty when none is held.
    QString finish();

private:
    QChar m_heldHalf; // a high surrogate, or null
};

class SSEStreamHandler
{
public:
    // The chunk of a line that begins "data:" (one space after it is dropped) and holds a
    // chunk object; nothing for any other line: other fields, comments, an empty payload,
    // a payload that isn't a chunk (such as "[DONE]", or an object without "done"). Its
    // content is the next piece of the stream's text (StreamedTextJoiner), finished with the
    // chunk that says "done".
    std::optional<SSEStreamChunk> parseLine(QByteArrayView line);

private:
    std::optional<SSEStreamChunk> decodeLine(QByteArrayView line) const;

    StreamedTextJoiner m_content;
};

// The chunk of a plain JSON object, read as SSEStreamChunk::fromJson() reads one; nothing when
// it isn't one.
std::optional<SSEStreamChunk> decodeSSEStreamChunk(const FlatJsonObject &json);

// The payload of a data line as JSON text: bytes that aren't UTF-8 become U+FFFD, as when the
// line is read as text.
QByteArray eventPayloadText(QByteArrayView payload);

// A text of the service's, as the rest of the application can use it: a lone surrogate, which a
// JSON escape ("\udfff") carries where UTF-8 cannot, becomes U+FFFD, as a byte that isn't UTF-8
// does in the payload. Every whole text the service sends, on either carrier, goes through it;
// the pieces of a streamed one go through StreamedTextJoiner.
QString eventText(QString text);

} // namespace quill
