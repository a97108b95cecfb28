/*
 * Tests for STTHintGenerator. `generate` collects candidate terms from snippet triggers, learned
 * hints and the application context, then orders and caps them, and `buildPrompt` turns the terms
 * into a prompt. The tests also cover candidate validation, finding the terms that a transcript
 * contains, camel-case splitting, and the guarded extraction patterns. Most tests are tables of
 * cases, labelled with SCOPED_TRACE. Small helpers build snippets, learned hints and contexts, all
 * stamped with one fixed absolute time.
 */
#include "speech/STTHintGenerator.h"

#include "platform/Clock.h"
#include "settings/Graphemes.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ostream>
#include <random>

// Readable failures: the terms as text, not as UTF-16 units.
static void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace quill {
namespace {

// appA is the default bundle id of `context`, so it stands for "this application"; appB is some
// other application.
const QString appA = QStringLiteral("org.kde.kate");
const QString appB = QStringLiteral("org.mozilla.firefox");

// Each snippet gets a fresh id and the same content, so the trigger is the only thing that differs
// between the snippets of a case.
Snippet snippet(const QString &trigger)
{
    Snippet result;
    result.id = QUuid::createUuid();
    result.trigger = trigger;
    result.content = QStringLiteral("expansion");
    return result;
}

QList<Snippet> snippets(const QStringList &triggers)
{
    QList<Snippet> result;
    for (const QString &trigger : triggers)
        result.append(snippet(trigger));
    return result;
}

// First and last hit share one fixed time, so recency never separates these hints; only the
// applications, the hit count and the suppression flag differ.
STTLearnedHint learned(const QString &term, QSet<QString> apps, qint64 hits, bool suppressed = false)
{
    const QDateTime at = fromAbsoluteTime(800000000);
    return STTLearnedHint {term, std::move(apps), hits, at, at, suppressed};
}

// Every text field is left empty, so a case fills in only the sources it wants to test.
AppContext context(const QString &bundleId = appA)
{
    AppContext result;
    result.bundleId = bundleId;
    result.timestamp = fromAbsoluteTime(800000000);
    return result;
}

// A nullopt context means no application is known. With no application, only cross-application
// learned terms can appear (see the last case below).
struct GenerateCase
{
    const char *name;
    std::optional<AppContext> context;
    QList<Snippet> snippets;
    QList<STTLearnedHint> learned;
    QStringList expectedTerms;
};

// Each case passes through generate, and is checked against both the term list and the prompt
// built from that list.
TEST(HintGeneratorTest, TermsFromEachSourceWithTheirWeights)
{
    AppContext everySource = context();
    everySource.name = QStringLiteral("Kate Editor");
    everySource.selectedText = QStringLiteral("talk about Alpha");
    everySource.clipboardText = QStringLiteral("then Beta");
    everySource.windowTitle = QStringLiteral("config.yaml - Kate");
    everySource.screenshotOCRText = QStringLiteral("see ScreenText here");
    everySource.currentURL = QStringLiteral("https://example.org/UnusedAddress");

    AppContext quarterlyTitle = context();
    quarterlyTitle.windowTitle = QStringLiteral("Quarterly Report");
    AppContext quarterlySelected = context();
    quarterlySelected.selectedText = QStringLiteral("Quarterly Report");
    AppContext taskManager = context();
    taskManager.selectedText = QStringLiteral("TaskManager");
    AppContext apiSelected = context();
    apiSelected.selectedText = QStringLiteral("the API call");
    AppContext emptyFields = context();
    emptyFields.selectedText = QString();
    emptyFields.clipboardText = QString();

    // Twenty terms (LearnedB to LearnedU, because i starts at 1) belong to appA, one hit each, and
    // the third is suppressed. Only the first 15 are looked at. The suppressed one still uses up
    // one of those 15 slots, so 14 terms are expected.
    QList<STTLearnedHint> twentyOwn;
    QStringList firstFifteenUnsuppressed;
    for (int i = 1; i <= 20; ++i) {
        const QString term = QStringLiteral("Learned%1").arg(QChar(u'A' + i));
        twentyOwn.append(learned(term, {appA}, 1, i == 3));
        if (i <= 15 && i != 3)
            firstFifteenUnsuppressed.append(term);
    }
    // All 14 have the same weight, so the expected order is code point order, and for these ASCII
    // terms that is what QStringList::sort gives.
    firstFifteenUnsuppressed.sort();

    // In the every-source case, "creenText" comes from the lower-camel-case pattern matching
    // inside "ScreenText". Delta counts as cross-application (two applications, 6 hits), and the
    // URL contributes nothing. "api" from a snippet outranks "API" from selected text, and only
    // one spelling survives per lower-case form.
    const GenerateCase cases[] = {
        {"nothing at all", std::nullopt, {}, {}, {}},
        {"every source in weight order",
         everySource,
         snippets({QStringLiteral("zeta")}),
         {learned(QStringLiteral("Gamma"), {appA}, 1),
          learned(QStringLiteral("Delta"), {appB, QStringLiteral("x")}, 6)},
         // 12, 10, 9, 8, 7, 5, then the screenshot's two matches (3) and the application's name (2).
         {"zeta", "Alpha", "Gamma", "Beta", "Delta", "config.yaml", "ScreenText", "creenText", "Kate Editor"}},
        {"trimmed trigger, stop-word trigger, blank trigger",
         std::nullopt,
         snippets({QStringLiteral("  btw \n"), QStringLiteral("The"), QStringLiteral("   ")}),
         {},
         {"btw"}},
        {"a higher weight wins the lower-case form", apiSelected, snippets({QStringLiteral("api")}), {}, {"api"}},
        {"patterns run independently", taskManager, {}, {}, {"TaskManager", "askManager"}},
        {"window titles are not searched for capitalised words", quarterlyTitle, {}, {}, {}},
        {"selected text is", quarterlySelected, {}, {}, {"Quarterly", "Report"}},
        {"empty fields are skipped", emptyFields, {}, {}, {}},
        // Code point order after composition: capitals, small letters, then Á; the fullwidth Ａ
        // (U+FF21) before the emoji (U+1F600), though UTF-16 units would order them the other way.
        {"equal scores by Unicode scalar values",
         std::nullopt,
         snippets({QStringLiteral("beta"), QString::fromUtf8("😀x"), QString::fromUtf8("A\u0301bc"),
                   QString::fromUtf8("ＡＢ"), QStringLiteral("Zulu")}),
         {},
         {"Zulu", "beta", QString::fromUtf8("A\u0301bc"), QString::fromUtf8("ＡＢ"), QString::fromUtf8("😀x")}},
        {"canonically equivalent spellings are one term",
         std::nullopt,
         snippets({QString::fromUtf8("Caf\u00e9"), QString::fromUtf8("cafe\u0301")}),
         {},
         {QString::fromUtf8("Caf\u00e9")}},
        {"only the first 15 learned terms are looked at", context(), {}, twentyOwn, firstFifteenUnsuppressed},
        {"learned terms of other applications need 6 hits in 2 of them",
         context(),
         {},
         {learned(QStringLiteral("SixInTwo"), {appB, QStringLiteral("unknown")}, 6),
          learned(QStringLiteral("FiveInTwo"), {appB, QStringLiteral("unknown")}, 5),
          learned(QStringLiteral("TenInOne"), {appB}, 10), learned(QStringLiteral("OwnOnce"), {appA}, 1)},
         {"OwnOnce", "SixInTwo"}},
        {"without a context only cross-application terms count",
         std::nullopt,
         {},
         {learned(QStringLiteral("SixInTwo"), {appB, appA}, 6), learned(QStringLiteral("OwnOnce"), {appA}, 1)},
         {"SixInTwo"}},
    };
    // Every case also checks that the prompt equals buildPrompt of the expected terms, and that an
    // empty term list gives an empty prompt.
    for (const GenerateCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The whisperKitLocal cap is 30 (see the next test), above the count of every case here,
        // so no case is cut short by the cap.
        const STTHints hints = STTHintGenerator::generate(testCase.context, testCase.snippets, testCase.learned,
                                                          STTServiceType::whisperKitLocal);
        EXPECT_EQ(hints.terms, testCase.expectedTerms);
        EXPECT_EQ(hints.prompt, STTHintGenerator::buildPrompt(testCase.expectedTerms));
        EXPECT_EQ(hints.prompt.isEmpty(), testCase.expectedTerms.isEmpty());
        EXPECT_GE(hints.generationTimeMs, 0.0);
    }
}

// The caps per service are: whisperKitLocal 30, appleSpeech 20 and openAIWhisper 40. Below a cap
// (12 for appleSpeech), every valid term is kept.
TEST(HintGeneratorTest, CapsTheTermsByService)
{
    // `valid` is how many distinct valid triggers are offered; `expected` is how many should come
    // back after the cap.
    const struct
    {
        STTServiceType service;
        int valid;
        qsizetype expected;
    } cases[] = {
        {STTServiceType::whisperKitLocal, 35, 30}, {STTServiceType::appleSpeech, 35, 20},
        {STTServiceType::openAIWhisper, 35, 35},   {STTServiceType::openAIWhisper, 45, 40},
        {STTServiceType::appleSpeech, 12, 12},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(toRaw(testCase.service).toStdString() + " " + std::to_string(testCase.valid));
        // Each trigger is distinct: "trigger" plus a letter, "x", and one more "z" for every 26
        // triggers. For example, i = 0 gives "triggeraxz" and i = 26 gives "triggeraxzz", which
        // sorts before "triggerbxz".
        QStringList triggers;
        for (int i = 0; i < testCase.valid; ++i)
            triggers.append(QStringLiteral("trigger%1x").arg(QChar(u'a' + i % 26)) + QString(i / 26 + 1, u'z'));
        const STTHints hints = STTHintGenerator::generate(std::nullopt, snippets(triggers), {}, testCase.service);
        EXPECT_EQ(hints.terms.size(), testCase.expected);
        // Snippet triggers all have the same weight, so the kept terms must be the first
        // `expected` triggers in sorted order.
        QStringList sorted = triggers;
        sorted.sort();
        EXPECT_EQ(hints.terms, sorted.mid(0, testCase.expected));
    }
}

// These cases fix the rules by example. Length counts characters (graphemes), not UTF-16 units,
// with a limit of 2 to 32. A numeric share of 40 % or more rejects a term, while 25 % passes.
// Leading digits reject even "12abcdefgh". Stop words are rejected only when they are the whole
// term. Format and control characters are rejected. Pieces split on dots, hyphens and underscores
// are judged separately.
TEST(HintGeneratorTest, ValidatesCandidates)
{
    const QString combiningE = QString::fromUtf8("e\u0301");
    const struct
    {
        QString term;
        bool valid;
    } cases[] = {
        {QStringLiteral("index.html"), true},
        {QStringLiteral("Node.js"), true},
        {QStringLiteral("snake_case"), true},
        {QStringLiteral("GPT4o"), true},
        {QStringLiteral("New York"), true},
        {QStringLiteral("ab"), true},
        {QStringLiteral("a") + combiningE.repeated(31), true}, // 32 characters, 63 UTF-16 units
        {QStringLiteral("a") + combiningE.repeated(32), false}, // 33 characters
        {QStringLiteral("a").repeated(32), true},
        {QStringLiteral("a"), false},
        {combiningE, false}, // one character
        {QStringLiteral("12345"), false},
        {QString::fromUtf8("一二三"), false}, // Han numerals have numeric values
        {QString::fromUtf8("ab一二"), false}, // 50 % numeric
        {QString::fromUtf8("abc⅚"), true}, // 25 %
        {QStringLiteral("1920x1080"), false},
        {QStringLiteral("12abcdefgh"), false},
        {QString::fromUtf8("١٢abcdefgh"), false}, // Arabic-Indic digits are digits too
        {QStringLiteral("abcdefgh12"), true},
        {QStringLiteral("iOS17"), false}, // 40 % numeric
        {QStringLiteral("iOS7"), true},
        {QStringLiteral("the"), false},
        {QStringLiteral("Which"), false},
        {QStringLiteral("the thing"), true}, // whole terms only
        {QString::fromUtf8("ab\u200Bcd"), false}, // format character
        {QStringLiteral("ab\u0007cd"), false}, // control character
        {QStringLiteral("Foundation.framework"), false},
        {QStringLiteral("Scene.Frame"), false},
        {QStringLiteral("e.g"), false},
        {QStringLiteral("ab.1cd"), false},
        {QStringLiteral("ab..cd."), true}, // empty pieces are dropped
        {QStringLiteral("e-mail"), false},
        {QStringLiteral("a_b"), false},
        {QStringLiteral("my-snake_case"), true},
        {QStringLiteral("file.my-x"), false}, // both splits apply
        {QStringLiteral("__init__"), true},
    };
    // The term is streamed into the failure message because the loop has no SCOPED_TRACE.
    for (const auto &testCase : cases)
        EXPECT_EQ(STTHintGenerator::isValidCandidate(testCase.term), testCase.valid) << testCase.term.toStdString();
    // The stop-word list size is pinned, so any addition or removal shows up here.
    EXPECT_EQ(STTHintGenerator::stopWords().size(), 111);
}

TEST(HintGeneratorTest, BuildsThePromptWithinTwoHundredCharacters)
{
    // long32 and wide32 both count as 32 characters, although wide32 is 64 UTF-16 units. The
    // budget must therefore count graphemes.
    const QString long32 = QStringLiteral("x").repeated(32);
    const QString wide32 = QString::fromUtf8("e\u0301").repeated(32); // 32 characters, 64 UTF-16 units
    // Worked length of the five-term prompt: "Discussing " (11) + 160 for the terms + four ", "
    // (8) + "and " (4) + "." (1) = 184.
    const QStringList fiveLong {long32, wide32, long32, long32, long32};
    const struct
    {
        const char *name;
        QStringList terms;
        qsizetype expectedChosen;
    } cases[] = {
        {"none", {}, 0},
        {"one", {QStringLiteral("Alpha")}, 1},
        {"five long terms take 184 characters", fiveLong, 5},
        {"a sixth of 14 makes exactly 200", fiveLong + QStringList {QStringLiteral("y").repeated(14)}, 6},
        {"the first term that does not fit ends the choice",
         fiveLong + QStringList {QStringLiteral("y").repeated(15), QStringLiteral("ab")}, 5},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const QString prompt = STTHintGenerator::buildPrompt(testCase.terms);
        if (testCase.expectedChosen == 0) {
            EXPECT_TRUE(prompt.isEmpty());
            continue;
        }
        const QStringList chosen = testCase.terms.mid(0, testCase.expectedChosen);
        // The expected prompt is rebuilt independently: one term gives "Discussing X.", and more
        // terms get commas with ", and " before the last.
        QString expected = QStringLiteral("Discussing ") + chosen.first() + u'.';
        if (chosen.size() > 1)
            expected = QStringLiteral("Discussing ") + chosen.mid(0, chosen.size() - 1).join(QStringLiteral(", "))
                + QStringLiteral(", and ") + chosen.last() + u'.';
        EXPECT_EQ(prompt, expected);
        // The 200 limit is measured in graphemes, using the same counter as the settings code.
        EXPECT_LE(graphemeCount(prompt), 200);
    }
    EXPECT_EQ(STTHintGenerator::buildPrompt({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}),
              QStringLiteral("Discussing Alpha, Beta, and Gamma."));
    // Even with two terms, the serial comma is kept: "A, and B".
    EXPECT_EQ(STTHintGenerator::buildPrompt({QStringLiteral("A"), QStringLiteral("B")}),
              QStringLiteral("Discussing A, and B."));
}

// matchedTerms compares case-insensitively and after composing accents. A camel-case term also
// matches as separate words or as one word, and whole-word boundaries use Unicode rules. Only the
// first term of each lower-case form is returned, and results keep input order. A term is returned
// exactly as given, even with surrounding whitespace, while whitespace is ignored when matching.
TEST(HintGeneratorTest, FindsTheTermsSaidInTheTranscript)
{
    const struct
    {
        const char *name;
        QStringList terms;
        QString transcript;
        QStringList expected;
    } cases[] = {
        {"camel case said as words",
         {QStringLiteral("TaskManager")},
         QStringLiteral("Open the task manager"),
         {"TaskManager"}},
        {"acronym then word", {QStringLiteral("JSONParser")}, QStringLiteral("the json parser broke"), {"JSONParser"}},
        {"lower camel case", {QStringLiteral("viewDidLoad")}, QStringLiteral("in view did load we"), {"viewDidLoad"}},
        {"said as one word", {QStringLiteral("TaskManager")}, QStringLiteral("taskmanager crashed"), {"TaskManager"}},
        {"phrases match inside words", {QStringLiteral("New York")}, QStringLiteral("a New Yorker"), {"New York"}},
        {"one per lower-case form",
         {QStringLiteral("API"), QStringLiteral("api")},
         QStringLiteral("the api works"),
         {"API"}},
        {"a missed term leaves its form free",
         {QStringLiteral("taskmanager"), QStringLiteral("TaskManager")},
         QStringLiteral("the task manager"),
         {"TaskManager"}},
        {"whole words only", {QStringLiteral("cat")}, QStringLiteral("concatenate"), {}},
        {"symbol at the end", {QStringLiteral("A+")}, QStringLiteral("got an a+ today"), {"A+"}},
        {"symbol at the end needs a space after", {QStringLiteral("A+")}, QStringLiteral("got an a+b today"), {}},
        {"dotted name", {QStringLiteral("Node.js")}, QStringLiteral("we use node.js here"), {"Node.js"}},
        {"tabs and spaces around the term",
         {QStringLiteral("\t node.js ")},
         QStringLiteral("node.js"),
         {"\t node.js "}},
        {"Unicode word boundaries",
         {QString::fromUtf8("Zürich"), QString::fromUtf8("über")},
         QString::fromUtf8("von Zürich darüber"),
         {QString::fromUtf8("Zürich")}},
        {"regular-expression characters are literal", {QStringLiteral("C++")}, QStringLiteral("i write cxx"), {}},
        {"composed term, decomposed transcript",
         {QString::fromUtf8("Caf\u00e9")},
         QString::fromUtf8("a cafe\u0301 au lait"),
         {QString::fromUtf8("Caf\u00e9")}},
        {"in input order",
         {QStringLiteral("Beta"), QStringLiteral("Alpha")},
         QStringLiteral("alpha and beta"),
         {"Beta", "Alpha"}},
        {"empty transcript", {QStringLiteral("Alpha")}, QString(), {}},
        {"no terms", {}, QStringLiteral("alpha"), {}},
        {"blank term", {QStringLiteral(" \t")}, QStringLiteral(" \t"), {}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // An empty transcript, an empty term list or a blank term each give no matches.
        EXPECT_EQ(STTHintGenerator::matchedTerms(testCase.terms, testCase.transcript), testCase.expected);
    }
}

// An acronym run is split before its last capital (JSONParser → JSON, Parser). Digits stay with
// the word before them (HTTP2). Underscores do not split, a string of capitals only is one word,
// accented capitals count as capitals, and an empty string gives an empty list.
TEST(HintGeneratorTest, SplitsCamelCase)
{
    const struct
    {
        QString term;
        QStringList words;
    } cases[] = {
        {QStringLiteral("fooBar"), {"foo", "Bar"}},
        {QStringLiteral("JSONParser"), {"JSON", "Parser"}},
        {QStringLiteral("TaskManager"), {"Task", "Manager"}},
        {QStringLiteral("parseHTTP2Response"), {"parse", "HTTP2", "Response"}},
        {QStringLiteral("snake_case"), {"snake_case"}},
        {QStringLiteral("ABC"), {"ABC"}},
        {QString::fromUtf8("ÉcoleÉté"), {QString::fromUtf8("École"), QString::fromUtf8("Été")}},
        {QString(), {}},
    };
    for (const auto &testCase : cases)
        EXPECT_EQ(STTHintGenerator::splitCamelCase(testCase.term), testCase.words) << testCase.term.toStdString();
}

// The patterns run with guards against quadratic retries; they must still select exactly what
// the plain patterns select.
TEST(HintGeneratorTest, GuardedPatternsMatchWhatThePlainPatternsMatch)
{
    // These are the reference forms of the extraction patterns, in the numbering extractMatches
    // uses: pattern 1 is the first entry.
    const QStringList plain {
        QStringLiteral("[A-Z][a-z]+(?:[A-Z][a-z]*)+"),
        QStringLiteral("[a-z]+(?:[A-Z][a-z]*)+"),
        QStringLiteral("\\b[A-Z]{2,6}\\b"),
        QStringLiteral("[a-zA-Z]+[_-][a-zA-Z_-]+"),
        QStringLiteral("\\w+\\.\\w+"),
        QStringLiteral("\\w+\\.\\w{1,5}"),
        QStringLiteral("\\w*\\d+\\w*"),
        QStringLiteral("\\b[A-Z][a-z]{2,}\\b"),
    };
    // The alphabet mixes ASCII letters, digits and punctuation with a space, accented letters and
    // an Arabic-Indic digit, so that \w, \d and \b are exercised beyond ASCII.
    const QString alphabet = QString::fromUtf8("aabzABZ19._- éÉ٣x");
    // A fixed seed makes the 3000 random samples the same on every run, so a failure can be
    // reproduced.
    std::mt19937 random(12345);
    std::uniform_int_distribution<qsizetype> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    // These hand-picked samples probe cases that random strings rarely hit: dotted runs with long
    // pieces, a capital right before a lower-camel-case word, and a long run of one letter.
    QStringList samples {QStringLiteral("abc.defghij.kl"), QStringLiteral("XviewDidLoad"),
                         QStringLiteral("aaaaaaaaaaaaa"), QStringLiteral("ab1cd ef.gh-ij_k")};
    for (int i = 0; i < 3000; ++i) {
        QString sample;
        for (int n = length(random); n > 0; --n)
            sample += alphabet.at(pick(random));
        samples.append(sample);
    }
    // Pattern numbers start at 1, hence `pattern - 1` when indexing the reference list.
    for (int pattern = 1; pattern <= STTHintGenerator::patternCount; ++pattern) {
        // The reference is compiled with Unicode properties, so the guarded patterns must treat
        // non-ASCII letters and digits the same way.
        const QRegularExpression reference(plain.at(pattern - 1), QRegularExpression::UseUnicodePropertiesOption);
        for (const QString &sample : samples) {
            QStringList expected;
            // globalMatch yields non-overlapping matches from left to right. The guarded
            // extraction must return the same sequence, not just the same set.
            QRegularExpressionMatchIterator it = reference.globalMatch(sample);
            while (it.hasNext())
                expected.append(it.next().captured(0));
            // ASSERT stops the test at the first mismatch instead of reporting thousands of
            // failures from the same cause.
            ASSERT_EQ(STTHintGenerator::extractMatches(pattern, sample), expected)
                << "pattern " << pattern << " on \"" << sample.toStdString() << '"';
        }
    }
}

} // namespace
} // namespace quill
