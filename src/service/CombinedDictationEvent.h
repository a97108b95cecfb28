// One event of the combined dictation's stream, and its reading from a line of the upload's
// event stream.
#pragma once

#include "service/DictationEventPayloads.h"
#include "service/FlatJsonObject.h"
#include "service/SSEStreamHandler.h"

#include <QByteArrayView>
#include <QString>

#include <optional>
#include <variant>

namespace quill {

// A piece of generated text.
struct DictationChunkPayload
{
    QString content;

    bool operator==(const DictationChunkPayload &) const = default;
};

// transcriptionProgress, transcriptionComplete, chunk, streamEnd or error.
using CombinedDictationEvent
    = std::variant<DictationTranscriptionProgressPayload, DictationTranscriptionCompletePayload, DictationChunkPayload,
                   DictationStreamEndPayload, DictationErrorPayload>;

// The event of a "data: " (or "data:") line. Its keys decide, in this order: "code",
// "message" and "recoverable" make an error whatever else the object holds; "latency_ms" a
// stream end; "text" and "duration_seconds" a final transcript; "partial" progress; "done"
// with "content" a piece of text ("done" and "error" beside it play no part). Nothing for any
// other line, or for a payload that fits none of these.
std::optional<CombinedDictationEvent> parseCombinedDictationLine(QByteArrayView line);

// One upload's stream, line by line: the events of parseCombinedDictationLine(), with the pieces
// of generated text joined across lines, bytes included (StreamedTextJoiner).
class CombinedDictationLineReader
{
public:
    std::optional<CombinedDictationEvent> parseLine(QByteArrayView line);
    // At the stream's end: what the pieces still hold, which no piece will complete now, as
    // U+FFFD; empty when nothing is held.
    QString finish() { return m_content.finish(); }

private:
    StreamedTextJoiner m_content;
};

// The event of one JSON object, by the same rules.
std::optional<CombinedDictationEvent> combinedDictationEvent(const JsonReader &json);
std::optional<CombinedDictationEvent> combinedDictationEvent(const FlatJsonObject &json);

} // namespace quill
