// Reads the lines of one rewrite query's event stream as SSEStreamChunks. Each "data:" line is a
// whole JSON object of its own; lines are not joined and no event name is read. Only the pieces
// of text carry over from line to line (see StreamedTextJoiner): one reader per stream.
#pragma once

#include "service/FlatJsonObject.h"
#include "service/SSEStreamChunk.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quill {

// The pieces of one text that the service streams, message by message, as they can be handed
// on. The service may cut a character between two messages: where the carrier is text, a JSON
// escape may carry half a surrogate pair; where it is bytes, a message may end inside the UTF-8
// of a character. What a piece ends with that the next one may complete waits for it, and only
// what the pieces around it don't complete becomes U+FFFD. finish() at the stream's end.
class StreamedTextJoiner
{
public:
    // The piece, with what was held back from the one before it in front, without a high
    // surrogate at its end (held for the next piece).
    QString next(QString piece);
    // The same for a piece as its message carried it: a JSON string's bytes between its quotes
    // (FlatJsonObject::Member::encoded or encodedTopLevelText). The start of a UTF-8 sequence at
    // its end is held for the next piece; an escaped half of a surrogate pair is joined as next()
    // joins it.
    QString nextEncoded(QByteArrayView encoded);
    // What is held, which no piece will complete now, as U+FFFD; empty when nothing is held.
    QString finish();

private:
    QChar m_heldHalf; // a high surrogate, or null
    QByteArray m_heldBytes; // the start of a UTF-8 sequence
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
    // The end of a stream without "done": what the pieces still hold (StreamedTextJoiner::finish).
    QString finish() { return m_content.finish(); }

private:
    // The chunk, and its content as the line carried it, whichever reader read the line.
    std::optional<SSEStreamChunk> decodeLine(QByteArrayView line, std::optional<QByteArrayView> &encodedContent) const;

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
