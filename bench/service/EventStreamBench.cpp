// Reading event streams: the lines of a rewrite answer or a dictation upload, split and parsed
// as the network hands them over, in pieces of a typical read's size.
#include "service/CombinedDictationEvent.h"
#include "service/SSELineReader.h"
#include "service/SSEStreamHandler.h"

#include <benchmark/benchmark.h>

#include <QList>

namespace {

// Streams are fed in 16 KB slices; the last slice may be shorter.
constexpr qsizetype readSize = 16 * 1024;

// About 4 MB of the answer's lines: short pieces of text, as a model streams them.
QByteArray queryStream()
{
    // Several words carry bytes above 0x7F, so the content is not plain ASCII.
    static const char *const words[] = {"The",
                                        " quick",
                                        " brown",
                                        " fox",
                                        " jumps",
                                        " over",
                                        " the",
                                        " lazy",
                                        " dog,",
                                        " caf\xc3\xa9",
                                        " na\xc3\xafve",
                                        " \xe2\x80\x94",
                                        " r\xc3\xa9sum\xc3\xa9."};
    QByteArray stream;
    // The loop stops once the stream reaches 4 MB, so the last line may run past it; the closing
    // done line comes after.
    for (int i = 0; stream.size() < 4 * 1024 * 1024; ++i)
        stream += QByteArray("data: {\"done\":false,\"content\":\"") + words[i % std::size(words)] + "\"}\n\n";
    return stream + "data: {\"done\":true}\n\n";
}

QByteArray dictationStream()
{
    QByteArray stream;
    for (int i = 0; stream.size() < 4 * 1024 * 1024; ++i) {
        // Every fourth line is a partial event and the rest are content pieces, and lines end in
        // CRLF pairs, unlike the query stream's LF pairs.
        if (i % 4 == 0)
            stream += "data: {\"partial\":\"so this is what I said\",\"progress\":0.5}\r\n\r\n";
        else
            stream += "data: {\"done\":false,\"content\":\" a piece of text\"}\r\n\r\n";
    }
    return stream + "data: {\"latency_ms\":120}\r\n\r\n";
}

template<typename OnLine> void readInPieces(const QByteArray &stream, const OnLine &onLine)
{
    quill::SSELineReader reader;
    // The callable is turned into a LineHandler once, outside the loop, and every feed and the
    // finish reuse it.
    const quill::SSELineReader::LineHandler handler = onLine;
    for (qsizetype offset = 0; offset < stream.size(); offset += readSize)
        reader.feed(QByteArrayView(stream).sliced(offset, std::min(readSize, stream.size() - offset)), handler);
    // finish hands over whatever the last slice left unterminated.
    reader.finish(handler);
}

void splitLines(benchmark::State &state)
{
    const QByteArray stream = queryStream();
    for (auto _ : state) {
        qsizetype lines = 0;
        readInPieces(stream, [&lines](QByteArrayView line) {
            // Blank separator lines reach the callback but aren't counted.
            lines += line.size() > 0;
            return true;
        });
        benchmark::DoNotOptimize(lines);
    }
    // Throughput counts the whole stream once per iteration.
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(splitLines);

// What the rewrite query does with each line before its callback.
void readQueryStream(benchmark::State &state)
{
    const QByteArray stream = queryStream();
    // One handler serves every iteration.
    quill::SSEStreamHandler handler;
    for (auto _ : state) {
        qsizetype pieces = 0;
        readInPieces(stream, [&](QByteArrayView line) {
            if (const auto chunk = handler.parseLine(line))
                pieces += chunk->content.has_value();
            return true;
        });
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(readQueryStream);

// What the dictation upload does with each line before its callback.
void readDictationStream(benchmark::State &state)
{
    const QByteArray stream = dictationStream();
    for (auto _ : state) {
        qsizetype events = 0;
        readInPieces(stream, [&events](QByteArrayView line) {
            // Blank lines are skipped before parsing.
            if (!line.isEmpty())
                events += quill::parseCombinedDictationLine(line).has_value();
            return true;
        });
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(readDictationStream);

} // namespace
