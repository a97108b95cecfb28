// Snippet expansion and token replacement with a large snippet set (200 enabled snippets).
#include "settings/SnippetStreamExpander.h"
#include "settings/SnippetTokenStreamDetokenizer.h"

#include <benchmark/benchmark.h>

#include <QStringList>

namespace {

using namespace quill;

// Built once on first use; both generators index these 16 words modulo 16.
const QStringList &vocabulary()
{
    static const QStringList words {
        QStringLiteral("meeting"), QStringLiteral("schedule"), QStringLiteral("project"), QStringLiteral("review"),
        QStringLiteral("the"),     QStringLiteral("and"),      QStringLiteral("with"),    QStringLiteral("tomorrow"),
        QStringLiteral("please"),  QStringLiteral("send"),     QStringLiteral("report"),  QStringLiteral("draft"),
        QStringLiteral("team"),    QStringLiteral("update"),   QStringLiteral("budget"),  QStringLiteral("deadline"),
    };
    return words;
}

QList<Snippet> twoHundredSnippets(const QString &suffix = QString())
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Snippet> snippets;
    for (int i = 0; i < 200; ++i) {
        // One-, two- and three-word triggers, some sharing their first word with others.
        QString trigger = QStringLiteral("%1%2").arg(vocabulary().at(i % 16)).arg(i) + suffix;
        if (i % 3 == 1)
            trigger += QStringLiteral(" note");
        else if (i % 3 == 2)
            trigger = vocabulary().at(i % 16) + QStringLiteral(" item ") + QString::number(i);
        // Every snippet is enabled and gets a new id, so two calls never share ids even where
        // triggers match.
        snippets.append(
            {QUuid::createUuid(), trigger, QStringLiteral("Expanded text number %1.").arg(i), true, now, now});
    }
    return snippets;
}

// About 10 KB of words with a trigger every twenty words or so.
QString tenKilobytes()
{
    QString text;
    int i = 0;
    while (text.size() < 10 * 1024) {
        // Every twentieth word, starting at the seventh, is followed by a note-shaped phrase: i =
        // 7 writes "tomorrow22 note, ".
        if (i % 20 == 7)
            text += QStringLiteral("%1%2 note, ").arg(vocabulary().at(i % 16)).arg((i * 3 + 1) % 200);
        else if (i % 20 == 13)
            text += QStringLiteral("[[snippet:%1]] ").arg(i % 150 + 1);
        // A plain word follows on every pass, including after a trigger or token.
        text += vocabulary().at((i * 7) % 16) + QLatin1Char(' ');
        ++i;
    }
    return text;
}

void wholeTextExpansion(benchmark::State &state)
{
    const SnippetExpander expander(twoHundredSnippets());
    const QString text = tenKilobytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(expander.expand(text));
    // Bytes are counted as two per character, since QString holds UTF-16 code units.
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(wholeTextExpansion)->Unit(benchmark::kMicrosecond);

template<typename Stream, typename Builder> void streamedPieces(benchmark::State &state, Builder build)
{
    const QString text = tenKilobytes();
    QStringList pieces;
    // The text is cut into 5-character pieces; the last may be shorter.
    for (qsizetype at = 0; at < text.size(); at += 5)
        pieces.append(text.mid(at, 5));
    // One stream object serves all iterations, each of which processes a single piece.
    std::unique_ptr<Stream> stream = build();
    qsizetype next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream->process(pieces.at(next)));
        // After the last piece the stream is flushed and reading starts over, so the flush cost
        // falls in that iteration.
        if (++next == pieces.size()) {
            benchmark::DoNotOptimize(stream->flush());
            next = 0;
        }
    }
}

void streamedExpansionPiece(benchmark::State &state)
{
    const SnippetExpander expander(twoHundredSnippets());
    // The limit is 8 more than the longest trigger, but at least 32: a longest trigger of 20 gives
    // 32, and one of 30 gives 38.
    const qsizetype limit = std::max<qsizetype>(32, expander.maxTriggerLength() + 8);
    streamedPieces<SnippetStreamExpander>(state,
                                          [&] { return std::make_unique<SnippetStreamExpander>(expander, limit); });
}
BENCHMARK(streamedExpansionPiece)->Unit(benchmark::kMicrosecond);

void wholeTextTokens(benchmark::State &state)
{
    const SnippetTokenDetokenizer detokenizer(twoHundredSnippets());
    const QString text = tenKilobytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(detokenizer.detokenize(text));
}
BENCHMARK(wholeTextTokens)->Unit(benchmark::kMicrosecond);

void streamedTokenPiece(benchmark::State &state)
{
    const SnippetTokenDetokenizer detokenizer(twoHundredSnippets());
    streamedPieces<SnippetTokenStreamDetokenizer>(
        state, [&] { return std::make_unique<SnippetTokenStreamDetokenizer>(detokenizer); });
}
BENCHMARK(streamedTokenPiece)->Unit(benchmark::kMicrosecond);

// Building both at the start of a dictation, from the same snippets as the last one.
void buildFromSameSnippets(benchmark::State &state)
{
    const QList<Snippet> snippets = twoHundredSnippets();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SnippetExpander(snippets));
        benchmark::DoNotOptimize(SnippetTokenDetokenizer(snippets));
    }
}
BENCHMARK(buildFromSameSnippets)->Unit(benchmark::kMicrosecond);

// ... and after the snippets changed, which compiles the trigger expression again.
void buildFromChangedSnippets(benchmark::State &state)
{
    // The two sets differ only in the suffix on one- and two-word triggers.
    const QList<Snippet> sets[] = {twoHundredSnippets(), twoHundredSnippets(QStringLiteral("x"))};
    int next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SnippetExpander(sets[next]));
        benchmark::DoNotOptimize(SnippetTokenDetokenizer(sets[next]));
        // next alternates 0, 1, 0, so every build sees a set different from the one before.
        next = 1 - next;
    }
}
BENCHMARK(buildFromChangedSnippets)->Unit(benchmark::kMicrosecond);

} // namespace

