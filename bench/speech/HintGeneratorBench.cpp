// Vocabulary hint generation as a dictation starts: 100 KB of clipboard text, 8,000 characters
// of screen text, 50 snippets and 300 learned terms; the same with long runs of word characters,
// the input that would make a backtracking pattern quadratic, and with thousands of distinct
// identifiers. Then transcript matching of 40 terms.
#include "speech/STTHintGenerator.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <random>

namespace {

using namespace quill;

const QStringList &pieces()
{
    // Prose, code identifiers of every shape the patterns look for, numbers and file names.
    static const QStringList words {
        QStringLiteral("the"),         QStringLiteral("meeting"),
        QStringLiteral("Kubernetes"),  QStringLiteral("viewDidLoad"),
        QStringLiteral("TaskManager"), QStringLiteral("HTTP"),
        QStringLiteral("snake_case"),  QStringLiteral("kebab-case"),
        QStringLiteral("index.html"),  QStringLiteral("v2.14.0"),
        QStringLiteral("GPT4o"),       QStringLiteral("1920x1080"),
        QStringLiteral("Quarterly"),   QStringLiteral("report"),
        QStringLiteral("and"),         QStringLiteral("parseJSONBody"),
        QStringLiteral("e.g."),        QStringLiteral("Zürich"),
        QStringLiteral("const"),       QStringLiteral("return"),
        QStringLiteral("=>"),          QStringLiteral("{"),
        QStringLiteral("}"),           QStringLiteral("(value);"),
    };
    return words;
}

QString mixedText(qsizetype size, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<qsizetype> pick(0, pieces().size() - 1);
    QString text;
    text.reserve(size + 32);
    int count = 0;
    while (text.size() < size) {
        const QString &word = pieces().at(pick(random));
        // Make identifiers distinct often enough that the candidate set grows with the text.
        text += (count % 5 == 0 && word.at(0).isLetter()) ? word + QString::number(count % 997) : word;
        text += (++count % 12 == 0) ? u'\n' : u' ';
    }
    text.truncate(size);
    return text;
}

// Runs of a few thousand letters, digits and underscores, such as a pasted key or a minified blob.
QString wordRuns(qsizetype size, unsigned seed)
{
    std::mt19937 random(seed);
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    std::uniform_int_distribution<qsizetype> pick(0, alphabet.size() - 1);
    QString text;
    text.reserve(size);
    while (text.size() < size) {
        for (int i = 0; i < 4000 && text.size() < size; ++i)
            text += alphabet.at(pick(random));
        if (text.size() < size)
            text += u' ';
    }
    return text;
}

QList<Snippet> fiftySnippets()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Snippet> snippets;
    for (int i = 0; i < 50; ++i)
        snippets.append(
            {QUuid::createUuid(), QStringLiteral("trigger %1").arg(i), QStringLiteral("content"), true, now, now});
    return snippets;
}

QList<STTLearnedHint> threeHundredLearned()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<STTLearnedHint> hints;
    for (int i = 0; i < 300; ++i) {
        hints.append({QStringLiteral("LearnedTerm%1x").arg(i),
                      {QStringLiteral("org.kde.kate"), QStringLiteral("org.mozilla.firefox")},
                      6 + i % 10,
                      now,
                      now.addSecs(-i),
                      false});
    }
    return hints;
}

AppContext contextWith(QString clipboard, QString screen)
{
    AppContext context;
    context.bundleId = QStringLiteral("org.kde.kate");
    context.name = QStringLiteral("Kate");
    context.windowTitle = QStringLiteral("DictationSession.cpp - quillbend - Kate");
    context.selectedText = QStringLiteral("void DictationSessionController::recordLearnedHints(const QString &text)");
    context.clipboardText = std::move(clipboard);
    context.screenshotOCRText = std::move(screen);
    context.timestamp = QDateTime::currentDateTimeUtc();
    return context;
}

void runGenerate(benchmark::State &state, const AppContext &context)
{
    const QList<Snippet> snippets = fiftySnippets();
    const QList<STTLearnedHint> learned = threeHundredLearned();
    qsizetype terms = 0;
    for (auto _ : state) {
        const STTHints hints = STTHintGenerator::generate(context, snippets, learned, STTServiceType::openAIWhisper);
        terms = hints.terms.size();
        benchmark::DoNotOptimize(hints);
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                            * (context.clipboardText->size() + context.screenshotOCRText->size()) * 2);
}

// Clipboard size in KB as the argument: the time should grow linearly with it.
void BM_GenerateMixedText(benchmark::State &state)
{
    runGenerate(state, contextWith(mixedText(state.range(0) * 1024, 1), mixedText(8000, 2)));
}
BENCHMARK(BM_GenerateMixedText)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_GenerateLongWordRuns(benchmark::State &state)
{
    runGenerate(state, contextWith(wordRuns(state.range(0) * 1024, 3), wordRuns(8000, 4)));
}
BENCHMARK(BM_GenerateLongWordRuns)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// Every identifier different ("fooBar17.cfg"): some 27,000 distinct candidates, the most work
// after the matching itself.
QString distinctIdentifiers(qsizetype size)
{
    QString text;
    text.reserve(size + 32);
    for (int i = 0; text.size() < size; ++i)
        text += QStringLiteral("fooBar%1.cfg ").arg(i);
    text.truncate(size);
    return text;
}

void BM_GenerateDistinctIdentifiers(benchmark::State &state)
{
    runGenerate(state, contextWith(distinctIdentifiers(state.range(0) * 1024), mixedText(8000, 6)));
}
BENCHMARK(BM_GenerateDistinctIdentifiers)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_MatchedTerms(benchmark::State &state)
{
    QStringList terms;
    for (int i = 0; i < 40; ++i)
        terms.append(i % 2 ? QStringLiteral("TaskManager%1").arg(i) : QStringLiteral("term-%1.js").arg(i));
    const QString transcript = mixedText(1000, 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(STTHintGenerator::matchedTerms(terms, transcript));
}
BENCHMARK(BM_MatchedTerms)->Unit(benchmark::kMicrosecond);

} // namespace
