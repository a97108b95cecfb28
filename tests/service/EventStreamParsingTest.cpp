// The event-stream reading without a network: line splitting across every cut of the bytes,
// the two line parsers, and the multipart body of the dictation upload.
#include "service/CombinedDictationEvent.h"
#include "service/CombinedDictationUpload.h"
#include "service/MultipartFormData.h"
#include "service/SSELineReader.h"
#include "service/SSEStreamHandler.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quill {
namespace {

// Feeds the pieces in order and keeps every line the reader hands on, then calls finish so that a
// last line with no line end is handed on too.
QList<QByteArray> readLines(const QList<QByteArray> &pieces)
{
    SSELineReader reader;
    QList<QByteArray> lines;
    const auto collect = [&lines](QByteArrayView line) {
        lines.append(line.toByteArray());
        return true;
    };
    for (const QByteArray &piece : pieces)
        reader.feed(piece, collect);
    reader.finish(collect);
    return lines;
}

TEST(SSELineReaderTest, SameLinesWhereverTheBytesAreCut)
{
    struct Case
    {
        const char *name;
        QByteArray stream;
        QList<QByteArray> lines;
    };
    // Each case pairs bytes with the lines expected; "mixed" shows that LF CR is two line ends
    // while CR LF is one, and "LF" shows that finish adds no empty line after a stream that ends
    // on a line end.
    const Case cases[] = {
        {"LF", "a\nbc\n\nd\n", {"a", "bc", "", "d"}},
        {"CR", "a\rbc\r\rd\r", {"a", "bc", "", "d"}},
        {"CR LF", "a\r\nbc\r\n\r\nd\r\n", {"a", "bc", "", "d"}},
        {"mixed", "a\n\rb\r\r\nc\n\r\n", {"a", "", "b", "", "c", ""}},
        {"last line without an end", "a\nlast", {"a", "last"}},
        {"only a line end", "\r\n", {""}},
        {"nothing", "", {}},
        // Two-, three- and four-byte characters, whole again in their lines.
        {"UTF-8",
         "data: {\"content\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\"}\r\n\xe2\x82\xac\r",
         {"data: {\"content\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\"}", "\xe2\x82\xac"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readLines({c.stream}), c.lines);
        // Tries every cut into two pieces, also with an empty piece between them; a cut between CR
        // and LF must not yield an extra empty line, so the reader has to remember a CR across
        // feeds.
        for (qsizetype cut = 1; cut < c.stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(readLines({c.stream.left(cut), c.stream.mid(cut)}), c.lines);
            EXPECT_EQ(readLines({c.stream.left(cut), QByteArray(), c.stream.mid(cut)}), c.lines);
        }
        // Lastly one byte per feed, the finest cut of all.
        QList<QByteArray> bytes;
        for (const char byte : c.stream)
            bytes.append(QByteArray(1, byte));
        EXPECT_EQ(readLines(bytes), c.lines);
    }
}

TEST(SSELineReaderTest, HandsLinesOnAsTheyCompleteAndStopsWhenAsked)
{
    SSELineReader reader;
    QList<QByteArray> lines;
    const auto collect = [&lines](QByteArrayView line) {
        lines.append(line.toByteArray());
        return line != "stop";
    };
    // The part after the last line end, "tw", is held until more bytes come.
    EXPECT_TRUE(reader.feed("one\ntw", collect));
    EXPECT_EQ(lines, QList<QByteArray>({"one"}));
    // A CR ends "two" at once, without waiting to see whether a LF follows.
    EXPECT_TRUE(reader.feed("o\r", collect));
    EXPECT_EQ(lines, QList<QByteArray>({"one", "two"}));
    // The leading LF completes the earlier CR, so no empty line is handed on; "stop" makes the
    // callback return false, feed then returns false, and "after" is never handed on.
    EXPECT_FALSE(reader.feed("\nstop\nafter\n", collect));
    EXPECT_EQ(lines, QList<QByteArray>({"one", "two", "stop"}));
}

TEST(SSELineReaderTest, ALineWithoutEndStopsAtTheCapWithBoundedMemory)
{
    // 64 MiB without a line end, as a stream that never sends one would: reading stops just
    // past the cap, and the reader never holds more than a line's worth.
    SSELineReader reader;
    qsizetype lines = 0;
    const auto count = [&lines](QByteArrayView) {
        ++lines;
        return true;
    };
    // A complete line comes first and is counted once; its bytes are handed on and do not count
    // toward the long line.
    EXPECT_TRUE(reader.feed("data: short\n", count));
    const QByteArray piece(64 * 1024, 'x');
    qsizetype fed = 0;
    qsizetype mostHeld = 0;
    bool reading = true;
    // Feeds 64 KiB at a time and stops as soon as feed returns false, or after 64 MiB if it never
    // does.
    while (reading && fed < 64 * 1024 * 1024) {
        reading = reader.feed(piece, count);
        fed += piece.size();
        mostHeld = std::max(mostHeld, reader.pendingSize());
    }
    EXPECT_FALSE(reading);
    EXPECT_TRUE(reader.hasOverflowed());
    // Together the two bounds put the stop inside the piece that carried the held line past the
    // cap.
    EXPECT_GT(fed, SSELineReader::maxLineLength);
    EXPECT_LE(fed, SSELineReader::maxLineLength + piece.size());
    EXPECT_LE(mostHeld, SSELineReader::maxLineLength);
    EXPECT_EQ(lines, 1);

    // A line of exactly the cap passes, also in one piece; one byte more does not.
    for (const qsizetype length : {SSELineReader::maxLineLength, SSELineReader::maxLineLength + 1}) {
        SSELineReader one;
        // The line end does not count toward the cap: maxLineLength bytes followed by a LF are
        // still read.
        const bool read = one.feed(QByteArray(length, 'y') + "\n", count);
        EXPECT_EQ(read, length == SSELineReader::maxLineLength);
        EXPECT_EQ(one.hasOverflowed(), length != SSELineReader::maxLineLength);
    }
}

TEST(SSEStreamHandlerTest, ParseLine)
{
    struct Case
    {
        QByteArray line;
        std::optional<SSEStreamChunk> chunk;
    };
    // A chunk comes only from a line that starts with "data:", then at most one space that the
    // parser drops, then a single JSON object with a boolean done; content and error are optional,
    // null reads as absent, and other keys are ignored.
    const Case cases[] = {
        {R"(data: {"done":false,"content":"Hi"})", SSEStreamChunk {false, QStringLiteral("Hi"), {}}},
        {R"(data:{"done":false,"content":"Hi"})", SSEStreamChunk {false, QStringLiteral("Hi"), {}}},
        {R"(data:  {"done":true})", SSEStreamChunk {true, {}, {}}}, // further spaces are JSON's
        {R"(data: {"done":true,"error":"x","content":""})", SSEStreamChunk {true, QString(), QStringLiteral("x")}},
        {R"(data: {"done":false,"content":null,"extra":1})", SSEStreamChunk {false, {}, {}}},
        {"data: {\"done\":false,\"content\":\"\xe2\x82\xac\"}", SSEStreamChunk {false, QStringLiteral("€"), {}}},
        // Bytes that aren't UTF-8 read as U+FFFD, as in a line read as text.
        {"data: {\"done\":false,\"content\":\"a\xff\"}", SSEStreamChunk {false, QStringLiteral("a\ufffd"), {}}},
        // So do halves of surrogate pairs that JSON escapes carry; a whole pair stays.
        {R"(data: {"done":false,"content":"a\udfffb"})", SSEStreamChunk {false, QStringLiteral("a\ufffdb"), {}}},
        {R"(data: {"done":true,"error":"\ud800","content":"\udc00\ud800"})",
         SSEStreamChunk {true, QStringLiteral("\ufffd\ufffd"), QStringLiteral("\ufffd")}},
        {R"(data: {"done":false,"content":"\ud83d\ude00"})", SSEStreamChunk {false, QStringLiteral("😀"), {}}},
        {R"( data: {"done":true})", std::nullopt},
        {R"(Data: {"done":true})", std::nullopt},
        {R"(data: {"content":"no done"})", std::nullopt},
        {R"(data: {"done":"yes"})", std::nullopt},
        {"data: [DONE]", std::nullopt},
        {"data:", std::nullopt},
        {"data: ", std::nullopt},
        {"data: : not a comment either", std::nullopt},
        {": keep-alive", std::nullopt},
        {"event: message", std::nullopt},
        {"id: 7", std::nullopt},
        {"", std::nullopt},
        {R"(data: {"done":true} trailing)", std::nullopt},
        {R"(data: [{"done":true}])", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // A new handler for each case, so no case depends on a line read before it.
        SSEStreamHandler handler;
        EXPECT_EQ(handler.parseLine(c.line), c.chunk);
    }
}

TEST(CombinedDictationEventTest, ParseLine)
{
    using Event = CombinedDictationEvent;
    struct Case
    {
        QByteArray line;
        std::optional<Event> event;
    };
    // One expected error payload, shared by two cases below.
    const DictationErrorPayload llmTimeout {DictationErrorCode::llmTimeout, QStringLiteral("slow"), false};
    // The cases show an error winning over a stream end and a progress, a stream end over a chunk,
    // a complete transcription over a progress, and a progress over a chunk; an error needs code,
    // message and recoverable, progress may be absent, and a chunk needs content besides done.
    const Case cases[] = {
        {R"(data: {"partial":"hel","progress":0.5})",
         Event {DictationTranscriptionProgressPayload {QStringLiteral("hel"), 0.5}}},
        {R"(data:{"partial":"hel"})", Event {DictationTranscriptionProgressPayload {QStringLiteral("hel"), {}}}},
        {R"(data: {"text":"hello","duration_seconds":1.5})",
         Event {DictationTranscriptionCompletePayload {QStringLiteral("hello"), 1.5}}},
        {R"(data: {"done":false,"content":"Hi"})", Event {DictationChunkPayload {QStringLiteral("Hi")}}},
        // "done" true does not end anything here, and an empty piece is a piece.
        {R"(data: {"done":true,"content":""})", Event {DictationChunkPayload {QString()}}},
        {R"(data: {"done":true})", std::nullopt},
        {R"(data: {"content":"no done"})", std::nullopt},
        {R"(data: {"latency_ms":120})", Event {DictationStreamEndPayload {120}}},
        {R"(data: {"code":"LLM_TIMEOUT","message":"slow","recoverable":false})", Event {llmTimeout}},
        {R"(data: {"code":"NEW_CODE","message":"m","recoverable":true})",
         Event {DictationErrorPayload {DictationErrorCode::unknown, QStringLiteral("m"), true}}},
        // Where an object fits several payloads, the first in the order wins.
        {R"(data: {"code":"LLM_TIMEOUT","message":"slow","recoverable":false,"latency_ms":1,"partial":"p"})",
         Event {llmTimeout}},
        {R"(data: {"latency_ms":5,"done":false,"content":"x"})", Event {DictationStreamEndPayload {5}}},
        {R"(data: {"text":"t","duration_seconds":2,"partial":"p"})",
         Event {DictationTranscriptionCompletePayload {QStringLiteral("t"), 2}}},
        {R"(data: {"partial":"p","done":false,"content":"x"})",
         Event {DictationTranscriptionProgressPayload {QStringLiteral("p"), {}}}},
        // A payload whose keys are there with the wrong type falls through to the next.
        {R"(data: {"code":5,"message":"m","recoverable":true,"latency_ms":9})", Event {DictationStreamEndPayload {9}}},
        {R"(data: {"latency_ms":1.5,"partial":"p"})",
         Event {DictationTranscriptionProgressPayload {QStringLiteral("p"), {}}}},
        {R"(data: {"text":"t","partial":"p"})",
         Event {DictationTranscriptionProgressPayload {QStringLiteral("p"), {}}}},
        {R"(data: {"code":"LLM_FAILED","message":"m"})", std::nullopt},
        // Halves of surrogate pairs become U+FFFD in every text; a whole pair stays.
        {R"(data: {"partial":"he\udfff","progress":0.5})",
         Event {DictationTranscriptionProgressPayload {QStringLiteral("he\ufffd"), 0.5}}},
        {R"(data: {"text":"\ud800hello","duration_seconds":1.5})",
         Event {DictationTranscriptionCompletePayload {QStringLiteral("\ufffdhello"), 1.5}}},
        // Except in a piece of the generated text, whose halves the stream's reader joins.
        {R"(data: {"done":false,"content":"a\udfffb\ud83d\ude00"})",
         Event {DictationChunkPayload {QStringLiteral("a") + QChar(0xdfff) + QStringLiteral("b😀")}}},
        {R"(data: {"code":"SERVER_ERROR","message":"\udc00","recoverable":true})",
         Event {DictationErrorPayload {DictationErrorCode::serverError, QStringLiteral("\ufffd"), true}}},
        {"event: error", std::nullopt},
        {": comment", std::nullopt},
        {"data: [DONE]", std::nullopt},
        {"data: {}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(parseCombinedDictationLine(c.line), c.event);
    }
}

TEST(MultipartFormDataTest, BoundaryIsANewUpperCaseUuid)
{
    // Two boundaries in a row must differ, and each must have the 8-4-4-4-12 groups in upper-case
    // hex; on a failure the boundary is printed.
    const QByteArray first = MultipartFormData::newBoundary();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QString::fromLatin1(first))
                    .hasMatch())
        << first.toStdString();
    EXPECT_NE(MultipartFormData::newBoundary(), first);
}

} // namespace
} // namespace quill
