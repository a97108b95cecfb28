// Helpers of the streamed-operation tests.
#pragma once

#include "support/FakeWebService.h"

#include <functional>

namespace quill::test {

// Answers every request to the route with the response.
inline void answerPromptly(FakeWebService &service, const QByteArray &method, const QByteArray &route,
                           FakeResponse response)
{
    service.setHandler(method, route, [response](const RecordedRequest &) { return response; });
}

// A body that declares more bytes than it sends before the connection is cut.
inline FakeResponse cutShort(int status, const QByteArray &sent)
{
    FakeResponse response;
    response.status = status;
    response.framing = BodyFraming::untilClose;
    response.header("Content-Length", QByteArray::number(sent.size() + 100));
    response.chunks.append(FakeChunk {sent, std::chrono::milliseconds(0), {}});
    return response.thenDrop();
}

struct StreamCut
{
    const char *name;
    FakeResponse response;
};

// An event stream of `complete` (whole lines) and `unfinished` (a last line without its end),
// chunked, cut each way a connection can end under it: closed or reset inside a chunk, and
// closed or reset at a chunk's end before the terminating chunk. A reset waits until
// `delivered` holds, since it discards what is still on its way.
inline QList<StreamCut> chunkedCuts(const QByteArray &complete, const QByteArray &unfinished,
                                    const std::function<bool()> &delivered)
{
    using namespace std::chrono_literals;
    const QByteArray wholeChunk = QByteArray::number(complete.size(), 16) + "\r\n" + complete + "\r\n";
    // A chunk that declares more bytes than it holds.
    const QByteArray cutChunk = QByteArray::number(unfinished.size() + 64, 16) + "\r\n" + unfinished;
    const auto make = [&](bool insideChunk, bool reset) {
        FakeResponse response;
        response.header("Content-Type", "text/event-stream");
        if (insideChunk) {
            response.framing = BodyFraming::chunkedAsWritten;
            response.chunks.append(FakeChunk {wholeChunk + cutChunk, 0ms, {}});
        } else {
            response.framing = BodyFraming::chunked;
            response.chunks.append(FakeChunk {complete + unfinished, 0ms, {}});
        }
        if (reset) {
            response.chunks.append(FakeChunk {{}, 0ms, delivered});
            return response.thenReset();
        }
        return response.thenDrop();
    };
    return {
        {"closed inside a chunk", make(true, false)},
        {"closed at a chunk's end", make(false, false)},
        {"reset inside a chunk", make(true, true)},
        {"reset at a chunk's end", make(false, true)},
    };
}

// A text the service streams in pieces, cut at every kind of place: each piece as its line
// carries it between the quotes of a JSON string (raw bytes and escapes), what the pieces must
// come out as, and what the stream's end adds for a character that nothing completed.
struct TextSplit
{
    const char *name;
    QList<QByteArray> pieces;
    QStringList expected;
    QString atTheEnd;
};

inline const QList<TextSplit> &textSplits()
{
    static const QList<TextSplit> splits {
        {"a two-byte character cut", {"caf\xc3", "\xa9 au lait"}, {"caf", "é au lait"}, {}},
        {"a three-byte character over three lines", {"5 \xe2", "\x82", "\xac"}, {"5 ", "", "€"}, {}},
        {"a four-byte character cut after one byte", {"mic \xf0", "\x9f\x8e\xa4!"}, {"mic ", "\U0001F3A4!"}, {}},
        {"a four-byte character cut before its last byte", {"mic \xf0\x9f\x8e", "\xa4"}, {"mic ", "\U0001F3A4"}, {}},
        {"cut bytes beside escapes",
         {"\\ud83c\\udfa4 \xf0\x9f", "\x8e\xa4 \\u00e9"},
         {"\U0001F3A4 ", "\U0001F3A4 é"},
         {}},
        {"an escaped pair cut", {"job \\ud83d", "\\udc4d"}, {"job ", "\U0001F44D"}, {}},
        {"bytes the next piece doesn't complete", {"caf\xc3", "!"}, {"caf", "\ufffd!"}, {}},
        {"a byte that starts nothing", {"a\xff", "b"}, {"a\ufffd", "b"}, {}},
        {"bytes before half a pair", {"a\xc3", "\\ud83d"}, {"a", "\ufffd"}, "\ufffd"},
        {"bytes cut at the stream's end", {"caf\xc3"}, {"caf"}, "\ufffd"},
        {"half a pair at the stream's end", {"job \\ud83d"}, {"job "}, "\ufffd"},
    };
    return splits;
}

// A kind of message that carries a piece of text: the plain object that the streams' own reader
// reads, and each shape that it leaves to the full JSON parser. A cut character is joined alike
// whichever reads the message.
struct TextPieceMessage
{
    const char *name;
    QByteArray before; // the payload up to the piece's opening quote
    QByteArray after; // from its closing quote on
};

inline const QList<TextPieceMessage> &textPieceMessages()
{
    static const QList<TextPieceMessage> messages {
        {"plain", R"({"done":false,"content":")", R"("})"},
        {"with a nested object", R"({"done":false,"usage":{"tokens":[1,{"a":"\"}"}]},"content":")", R"("})"},
        {"with a number with an exponent", R"({"done":false,"content":")", R"(","score":2.5e-3})"},
        {"with a number of 16 digits", R"({"done":false,"content":")", R"(","seq":1234567890123456})"},
        {"with an escaped key", R"({"done":false,"con\u0074ent":")", R"("})"},
        {"with another key escaped", R"({"\u0064one":false,"content":")", R"("})"},
        {"with half a pair in another text", R"({"done":false,"note":"\udfff","content":")", R"("})"},
        {"with the key given twice", R"({"done":false,"content":"not this","content":")", R"("})"},
    };
    return messages;
}

// A "data:" payload of a piece of text, as the upload and the rewrite query stream it.
inline QByteArray textPiecePayload(const QByteArray &piece,
                                   const TextPieceMessage &message = textPieceMessages().first())
{
    return message.before + piece + message.after;
}

// The payloads of a split's pieces in one kind of message: every piece in it, or every other
// one from the second (the others plain), so that bytes pass between the two readers both ways.
inline QList<QList<QByteArray>> textPiecePayloads(const TextSplit &split, const TextPieceMessage &message)
{
    QList<QByteArray> every;
    QList<QByteArray> alternating;
    for (qsizetype i = 0; i < split.pieces.size(); ++i) {
        every.append(textPiecePayload(split.pieces.at(i), message));
        alternating.append(textPiecePayload(split.pieces.at(i), i % 2 ? message : textPieceMessages().first()));
    }
    if (&message == &textPieceMessages().first())
        return {every};
    return {every, alternating};
}

} // namespace quill::test
