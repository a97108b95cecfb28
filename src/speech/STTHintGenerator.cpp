/*
 * Builds speech-to-text vocabulary hints from what the user is looking at, and later checks which
 * of them turned up in a transcript. generate gathers candidate terms from snippet triggers, regex
 * matches over the selected text, clipboard, window title and OCR text, the app name and learned
 * hints, keeping each term's highest source weight. It then pops candidates best first from a
 * heap, validates them lazily, drops repeats by their lower-case form, stops at the service's cap
 * and wraps the kept terms in a length-limited prompt. matchedTerms works the other way, matching
 * each term against the lower-cased transcript as a whole word, a phrase or its camel-case parts.
 */
#include "speech/STTHintGenerator.h"

#include "settings/Graphemes.h"

#include <QChar>
#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <vector>

namespace quill {

namespace {

// Han ideographs with a Unicode numeric value (Unihan's numeric fields). They are letters, so
// QChar::isNumber(), which covers the number categories, misses them. Taken from ICU 72.
constexpr std::array<char32_t, 81> hanNumerals {
    0x3405,  0x3483,  0x382A,  0x3B4D,  0x4E00,  0x4E03,  0x4E07,  0x4E09,  0x4E5D,  0x4E8C,  0x4E94,  0x4E96,
    0x4EBF,  0x4EC0,  0x4EDF,  0x4EE8,  0x4F0D,  0x4F70,  0x5104,  0x5146,  0x5169,  0x516B,  0x516D,  0x5341,
    0x5343,  0x5344,  0x5345,  0x534C,  0x53C1,  0x53C2,  0x53C3,  0x53C4,  0x56DB,  0x58F1,  0x58F9,  0x5E7A,
    0x5EFE,  0x5EFF,  0x5F0C,  0x5F0D,  0x5F0E,  0x5F10,  0x62FE,  0x634C,  0x67D2,  0x6F06,  0x7396,  0x767E,
    0x8086,  0x842C,  0x8CAE,  0x8CB3,  0x8D30,  0x9621,  0x9646,  0x964C,  0x9678,  0x96F6,  0xF96B,  0xF973,
    0xF978,  0xF9B2,  0xF9D1,  0xF9D3,  0xF9FD,  0x20001, 0x20064, 0x200E2, 0x20121, 0x2092A, 0x20983, 0x2098C,
    0x2099C, 0x20AEA, 0x20AFD, 0x20B19, 0x22390, 0x22998, 0x23B1B, 0x2626D, 0x2F890,
};

// Whether the character has a Unicode numeric value, judged by its first scalar.
bool isNumeric(char32_t scalar)
{
    // binary_search requires the table to stay sorted ascending; an entry inserted out of order
    // would never be found.
    return QChar::isNumber(scalar) || std::binary_search(hanNumerals.begin(), hanNumerals.end(), scalar);
}

char32_t firstScalar(QStringView text)
{
    // Empty text gives scalar 0, which is neither a letter, a digit nor numeric, so empty pieces
    // fail those tests.
    if (text.isEmpty())
        return 0;
    // A surrogate pair combines into one scalar; a lone surrogate is returned as its own unit.
    if (text.size() >= 2 && text[0].isHighSurrogate() && text[1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[0], text[1]);
    return text[0].unicode();
}

// The characters (grapheme clusters) of text.
QList<QStringView> graphemes(QStringView text)
{
    QList<QStringView> result;
    // The finder runs over the view's own data, so the returned views point into text and are
    // valid only as long as it is.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), text.size());
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        // Guards against an empty piece should a boundary repeat the start position.
        if (end > start)
            result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

QRegularExpression unicodePattern(const QString &pattern,
                                  QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    // Unicode properties make \w, \d and \b cover non-ASCII letters and digits; optimize compiles
    // the pattern now rather than on its first match.
    QRegularExpression expression(pattern, options | QRegularExpression::UseUnicodePropertiesOption);
    expression.optimize();
    return expression;
}

// The eight candidate patterns. Each is the plain pattern behind a guard that skips start
// positions where it cannot match anyway: after a character the pattern could have started
// with one step earlier (a leftmost match would then have begun there), unless the previous
// match ended there (\G; only pattern 6 can end inside a word). Without the guards patterns 2,
// 4, 5, 6 and 7 retry a whole run of word characters from each of its positions, quadratic in
// the run's length. The test suite checks that they select what the plain patterns do.
const std::array<QRegularExpression, STTHintGenerator::patternCount> &candidatePatterns()
{
    // Built once on first use; index n−1 holds pattern n: 1 CamelCase such as TextEdit, 2 lower
    // camel such as myValue, 3 two to six capitals such as API, 4 hyphen or underscore words such
    // as user_id, 5 dotted words, 6 a word with a short suffix such as main.cpp, 7 words holding
    // digits such as v2, 8 capitalized words of three letters or more.
    static const std::array<QRegularExpression, STTHintGenerator::patternCount> patterns {
        unicodePattern(QStringLiteral("[A-Z][a-z]+(?:[A-Z][a-z]*)+")),
        unicodePattern(QStringLiteral("(?<![a-z])[a-z]+(?:[A-Z][a-z]*)+")),
        unicodePattern(QStringLiteral("\\b[A-Z]{2,6}\\b")),
        unicodePattern(QStringLiteral("(?<![a-zA-Z])[a-zA-Z]+[_-][a-zA-Z_-]+")),
        unicodePattern(QStringLiteral("(?<!\\w)\\w+\\.\\w+")),
        unicodePattern(QStringLiteral("(?:\\G|(?<!\\w))\\w+\\.\\w{1,5}")),
        unicodePattern(QStringLiteral("(?<!\\w)\\w*\\d+\\w*")),
        unicodePattern(QStringLiteral("\\b[A-Z][a-z]{2,}\\b")),
    };
    return patterns;
}

template<typename Sink> void forEachMatch(int pattern, const QString &text, Sink sink)
{
    // An out-of-range pattern number, or a pattern that failed to compile, yields no matches
    // instead of throwing.
    if (pattern < 1 || pattern > STTHintGenerator::patternCount)
        return;
    const QRegularExpression &expression = candidatePatterns()[pattern - 1];
    if (!expression.isValid())
        return;
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        // Each match reaches the sink as a trimmed view into text; empty ones are dropped.
        const QStringView match = it.next().capturedView(0).trimmed();
        if (!match.isEmpty())
            sink(match);
    }
}

// Keyed by views into the inputs, which outlive the generation: most matches are repeats, and
// copying each one would cost more than finding it.
using CandidateMap = QHash<QStringView, int>;

void addCandidate(QStringView term, int weight, CandidateMap &candidates)
{
    const QStringView trimmed = term.trimmed();
    if (trimmed.isEmpty())
        return;
    // operator[] inserts 0 for a new term, and max keeps the highest weight seen across sources
    // rather than summing repeats.
    int &score = candidates[trimmed];
    score = std::max(score, weight);
}

void addPatternMatches(int firstPattern, int lastPattern, const QString &text, int weight, CandidateMap &candidates)
{
    // Each source runs a contiguous range of patterns, e.g. 1 to 3 for OCR text.
    for (int pattern = firstPattern; pattern <= lastPattern; ++pattern)
        forEachMatch(pattern, text, [&](QStringView match) { addCandidate(match, weight, candidates); });
}

// An absent field and an empty one are both skipped.
bool hasText(const std::optional<QString> &field) { return field && !field->isEmpty(); }

// Text below U+0300 holds no combining mark, Hangul jamo or singleton: it is its own canonical
// composition.
bool isComposedAsIs(QStringView text)
{
    // A quick test that lets most terms skip NFC normalization; a term with any unit from U+0300
    // up is normalized even if it is already composed.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

// Orders by Unicode scalar values. UTF-16 order differs only where a surrogate meets a unit of
// U+E000 to U+FFFF: moving surrogates above those units restores scalar order.
bool precedesByScalars(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x == y)
            continue;
        // When both units are at or above 0xD800, surrogates (D800–DFFF) are raised by 0x2000 and
        // E000–FFFF lowered by 0x800: 0xD83D becomes 0xF83D, while 0xE000 becomes 0xD800, so the
        // surrogate now sorts above.
        if (x >= 0xD800 && y >= 0xD800) {
            x = x >= 0xE000 ? char16_t(x - 0x800) : char16_t(x + 0x2000);
            y = y >= 0xE000 ? char16_t(y - 0x800) : char16_t(y + 0x2000);
        }
        return x < y;
    }
    // When one is a prefix of the other, the shorter comes first.
    return a.size() < b.size();
}

// A term's length in characters and how many of them are numeric. In ASCII text every character
// is one unit (but for a carriage return before a line feed), which spares the boundary finder.
struct CharacterCounts
{
    qsizetype length = 0;
    qsizetype numeric = 0;
};

bool isPlainAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80 && c != u'\r'; });
}

CharacterCounts countCharacters(QStringView text)
{
    CharacterCounts counts;
    if (isPlainAscii(text)) {
        counts.length = text.size();
        counts.numeric = std::count_if(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        return counts;
    }
    // Otherwise each grapheme counts once, and as numeric when its first scalar is.
    for (const QStringView character : graphemes(text)) {
        ++counts.length;
        if (isNumeric(firstScalar(character)))
            ++counts.numeric;
    }
    return counts;
}

bool isValid(QStringView term)
{
    const CharacterCounts counts = countCharacters(term);
    // Only terms of 2 to 32 characters are kept.
    if (counts.length < 2 || counts.length > 32)
        return false;
    if (counts.numeric == counts.length)
        return false;
    // Terms that are all numeric or at least 40% numeric are refused: "ab12" is 2 of 4 (50%) and
    // goes, while "model3" is 1 of 6 (about 17%) and stays.
    if (counts.numeric > 0 && static_cast<double>(counts.numeric) / static_cast<double>(counts.length) >= 0.4)
        return false;

    // Both anchored patterns begin with a digit; most terms don't.
    const bool startsWithDigit = QChar::isDigit(firstScalar(term));
    static const QRegularExpression digitsThenLetters = unicodePattern(QStringLiteral("^\\d{2,}[a-zA-Z]+$"));
    // Refuses two or more digits followed only by letters, e.g. "10gbit", which at 2 of 6 numeric
    // passes the ratio test above.
    if (startsWithDigit && digitsThenLetters.match(term).hasMatch())
        return false;

    const QString lower = term.toString().toLower();
    // Stop words are looked up in lower case, so "The" and "THE" go too.
    if (STTHintGenerator::stopWords().contains(lower))
        return false;

    // Any control or format character, such as a zero-width joiner, disqualifies the term.
    for (const char32_t scalar : term.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return false;
    }

    static const QRegularExpression dimensions = unicodePattern(QStringLiteral("^\\d+x\\d+$"));
    if (startsWithDigit && dimensions.match(term).hasMatch())
        return false;

    // Names ending in .framework or .frame are refused in any letter case.
    if (lower.endsWith(QLatin1String(".framework")) || lower.endsWith(QLatin1String(".frame")))
        return false;

    // A dotted term needs every piece to be at least two characters long and not start with a
    // number: "file.md" passes, while "a.b" and "config.3d" fail.
    if (term.contains(u'.')) {
        for (const QStringView piece : term.split(u'.', Qt::SkipEmptyParts)) {
            if (countCharacters(piece).length < 2 || isNumeric(firstScalar(piece)))
                return false;
        }
    }

    // Every piece between hyphens and underscores must be two characters or more: "user_id"
    // passes, "a-b" fails; empty pieces from doubled separators are skipped.
    if (term.contains(u'-') || term.contains(u'_')) {
        for (const QStringView hyphenPiece : term.split(u'-', Qt::SkipEmptyParts)) {
            for (const QStringView piece : hyphenPiece.split(u'_', Qt::SkipEmptyParts)) {
                if (countCharacters(piece).length < 2)
                    return false;
            }
        }
    }
    return true;
}

bool isUpperCase(QStringView character)
{
    const char32_t scalar = firstScalar(character);
    // A grapheme of a single scalar takes that scalar's case; a cluster counts as upper when
    // upper-casing leaves it unchanged but lower-casing alters it.
    if (character.size() == QChar::requiresSurrogates(scalar) + 1)
        return QChar::isUpper(scalar);
    const QString text = character.toString();
    return text.toUpper() == text && text.toLower() != text;
}

bool isLowerCase(QStringView character)
{
    const char32_t scalar = firstScalar(character);
    // The same test mirrored for lower case; caseless characters are neither upper nor lower.
    if (character.size() == QChar::requiresSurrogates(scalar) + 1)
        return QChar::isLower(scalar);
    const QString text = character.toString();
    return text.toLower() == text && text.toUpper() != text;
}

bool isWordEdge(QStringView character)
{
    const char32_t scalar = firstScalar(character);
    // Letters, numerics and underscore are where \b can sit; matchesWholeWord uses this to choose
    // between \b and a whitespace guard.
    return QChar::isLetter(scalar) || isNumeric(scalar) || scalar == U'_';
}

// Unicode space separators and tabs, not newlines.
QStringView trimSpacesAndTabs(QStringView text)
{
    // Only leading and trailing tabs and space separators are removed; a newline stays part of the
    // term.
    const auto isBlank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

STTHints STTHintGenerator::generate(const std::optional<AppContext> &context, const QList<Snippet> &snippets,
                                    const QList<STTLearnedHint> &learnedHints, STTServiceType serviceType)
{
    // A monotonic timer: only the duration matters, and the wall clock may jump.
    QElapsedTimer timer;
    timer.start();
    CandidateMap candidates;
    // Growing the table rehashes every key; the clipboard is by far the largest source.
    if (context && context->clipboardText)
        candidates.reserve(context->clipboardText->size() / 16 + 64);

    // Snippet triggers are added as whole terms, without pattern matching.
    for (const Snippet &snippet : snippets)
        addCandidate(snippet.trigger, snippetTriggerWeight, candidates);

    // The selected text and clipboard run all eight patterns, the window title leaves out
    // capitalized words (pattern 8), and OCR text runs only the first three.
    if (context) {
        if (hasText(context->selectedText))
            addPatternMatches(1, 8, *context->selectedText, selectedTextWeight, candidates);
        if (hasText(context->clipboardText))
            addPatternMatches(1, 8, *context->clipboardText, clipboardTextWeight, candidates);
        if (hasText(context->windowTitle))
            addPatternMatches(1, 7, *context->windowTitle, windowTitleWeight, candidates);
        if (hasText(context->screenshotOCRText))
            addPatternMatches(1, 3, *context->screenshotOCRText, screenshotTextWeight, candidates);
        // The app name is always offered; addCandidate ignores it when it is blank.
        addCandidate(context->name, appNameWeight, candidates);
    }

    // Skipped entries still use up one of the places looked at.
    const qsizetype learnedCount = std::min(learnedHints.size(), learnedHintsConsidered);
    for (qsizetype i = 0; i < learnedCount; ++i) {
        const STTLearnedHint &hint = learnedHints.at(i);
        if (hint.isSuppressed)
            continue;
        // A hint used in the current app gets the own-app weight; otherwise it counts only when
        // used across apps, and it is left out if neither holds.
        if (context && hint.appBundleIds.contains(context->bundleId))
            addCandidate(hint.term, learnedOwnAppWeight, candidates);
        else if (hint.isUsedAcrossApps())
            addCandidate(hint.term, learnedCrossAppWeight, candidates);
    }

    struct Ranked
    {
        QStringView term;
        int score;
        QString composed; // the term's canonical composition; null when the term is its own
        QStringView key() const { return composed.isNull() ? term : QStringView(composed); }
    };
    // A heap keeps the best candidate on top.
    const auto ranksAfter = [](const Ranked &a, const Ranked &b) {
        if (a.score != b.score)
            return a.score < b.score;
        // On equal scores, the key that sorts first by scalars ranks higher, so with the standard
        // heap's largest-on-top it surfaces first.
        return precedesByScalars(b.key(), a.key());
    };
    std::vector<Ranked> heap;
    heap.reserve(candidates.size());
    for (auto it = candidates.cbegin(); it != candidates.cend(); ++it) {
        const QStringView term = it.key();
        // The NFC form is computed only for terms with units from U+0300 up, so composed and
        // decomposed spellings of a term sort alike.
        heap.push_back({term, it.value(),
                        isComposedAsIs(term) ? QString() : term.toString().normalized(QString::NormalizationForm_C)});
    }
    // Building the heap is linear; only the candidates actually popped are ever put in order.
    std::make_heap(heap.begin(), heap.end(), ranksAfter);

    // Taking candidates best first, the first valid one of each lower-case form is the one that
    // validation, de-duplication (highest score; ties to the one that sorts first) and ordering
    // would keep; so only as many as the cap needs are validated.
    STTHints hints;
    const qsizetype cap = maxTerms(serviceType);
    QSet<QString> takenForms;
    // Stops once the service's cap is met, leaving the remaining candidates unvalidated.
    while (!heap.empty() && hints.terms.size() < cap) {
        std::pop_heap(heap.begin(), heap.end(), ranksAfter);
        const QStringView term = heap.back().term;
        heap.pop_back();
        if (!isValid(term))
            continue;
        // hintTermKey gives the form used to drop case variants; the first variant to pass
        // validation wins.
        QString form = hintTermKey(term);
        if (takenForms.contains(form))
            continue;
        takenForms.insert(std::move(form));
        // The kept term is copied out here, because the heap's views point into the inputs.
        hints.terms.append(term.toString());
    }
    hints.prompt = buildPrompt(hints.terms);
    // Nanoseconds to milliseconds, e.g. 2,500,000 ns gives 2.5.
    hints.generationTimeMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    return hints;
}

QStringList STTHintGenerator::matchedTerms(const QStringList &terms, const QString &transcript)
{
    QStringList matched;
    if (terms.isEmpty() || transcript.isEmpty())
        return matched;
    // The transcript is keyed once; each term's key is then compared against it.
    const QString lowercased = hintTermKey(transcript);
    QSet<QString> matchedKeys;
    for (const QString &term : terms) {
        const QString key = hintTermKey(term);
        // A later term with the same key is skipped, so only the first spelling is reported.
        if (matchedKeys.contains(key))
            continue;
        if (termAppears(term, lowercased)) {
            matched.append(term);
            matchedKeys.insert(key);
        }
    }
    return matched;
}

qsizetype STTHintGenerator::maxTerms(STTServiceType serviceType)
{
    switch (serviceType) {
    case STTServiceType::whisperKitLocal:
        return 30;
    case STTServiceType::appleSpeech:
        return 20;
    case STTServiceType::openAIWhisper:
        return 40;
    }
    // An unlisted service type falls back to 30.
    return 30;
}

const QSet<QString> &STTHintGenerator::stopWords()
{
    // Lower case only; isValid lower-cases the term before the lookup.
    static const QSet<QString> words {
        QStringLiteral("the"),    QStringLiteral("a"),       QStringLiteral("an"),    QStringLiteral("is"),
        QStringLiteral("are"),    QStringLiteral("was"),     QStringLiteral("were"),  QStringLiteral("be"),
        QStringLiteral("been"),   QStringLiteral("being"),   QStringLiteral("have"),  QStringLiteral("has"),
        QStringLiteral("had"),    QStringLiteral("do"),      QStringLiteral("does"),  QStringLiteral("did"),
        QStringLiteral("will"),   QStringLiteral("would"),   QStringLiteral("could"), QStringLiteral("should"),
        QStringLiteral("may"),    QStringLiteral("might"),   QStringLiteral("shall"), QStringLiteral("can"),
        QStringLiteral("need"),   QStringLiteral("dare"),    QStringLiteral("ought"), QStringLiteral("used"),
        QStringLiteral("to"),     QStringLiteral("of"),      QStringLiteral("in"),    QStringLiteral("for"),
        QStringLiteral("on"),     QStringLiteral("with"),    QStringLiteral("at"),    QStringLiteral("by"),
        QStringLiteral("from"),   QStringLiteral("as"),      QStringLiteral("into"),  QStringLiteral("through"),
        QStringLiteral("during"), QStringLiteral("before"),  QStringLiteral("after"), QStringLiteral("above"),
        QStringLiteral("below"),  QStringLiteral("between"), QStringLiteral("out"),   QStringLiteral("off"),
        QStringLiteral("over"),   QStringLiteral("under"),   QStringLiteral("again"), QStringLiteral("further"),
        QStringLiteral("then"),   QStringLiteral("once"),    QStringLiteral("here"),  QStringLiteral("there"),
        QStringLiteral("when"),   QStringLiteral("where"),   QStringLiteral("why"),   QStringLiteral("how"),
        QStringLiteral("all"),    QStringLiteral("both"),    QStringLiteral("each"),  QStringLiteral("few"),
        QStringLiteral("more"),   QStringLiteral("most"),    QStringLiteral("other"), QStringLiteral("some"),
        QStringLiteral("such"),   QStringLiteral("no"),      QStringLiteral("nor"),   QStringLiteral("not"),
        QStringLiteral("only"),   QStringLiteral("own"),     QStringLiteral("same"),  QStringLiteral("so"),
        QStringLiteral("than"),   QStringLiteral("too"),     QStringLiteral("very"),  QStringLiteral("just"),
        QStringLiteral("don"),    QStringLiteral("now"),     QStringLiteral("and"),   QStringLiteral("but"),
        QStringLiteral("or"),     QStringLiteral("if"),      QStringLiteral("this"),  QStringLiteral("that"),
        QStringLiteral("these"),  QStringLiteral("those"),   QStringLiteral("it"),    QStringLiteral("its"),
        QStringLiteral("i"),      QStringLiteral("me"),      QStringLiteral("my"),    QStringLiteral("we"),
        QStringLiteral("our"),    QStringLiteral("you"),     QStringLiteral("your"),  QStringLiteral("he"),
        QStringLiteral("him"),    QStringLiteral("his"),     QStringLiteral("she"),   QStringLiteral("her"),
        QStringLiteral("they"),   QStringLiteral("them"),    QStringLiteral("their"), QStringLiteral("what"),
        QStringLiteral("which"),  QStringLiteral("who"),     QStringLiteral("whom"),
    };
    return words;
}

QStringList STTHintGenerator::extractMatches(int pattern, const QString &text)
{
    QStringList matches;
    // The same matching as generation, but copied into owned strings so the results outlive text.
    forEachMatch(pattern, text, [&](QStringView match) { matches.append(match.toString()); });
    return matches;
}

bool STTHintGenerator::isValidCandidate(const QString &term) { return isValid(term); }

QString STTHintGenerator::buildPrompt(const QStringList &terms)
{
    qsizetype chosen = 0;
    qsizetype termLengths = 0;
    for (const QString &term : terms) {
        const qsizetype k = chosen + 1;
        const qsizetype withTerm = termLengths + graphemeCount(term);
        // The projected prompt length with k terms: 12 for "Discussing " plus the final period,
        // the terms' characters, 2 per ", " and 4 more for "and " once k ≥ 2. For API and
        // TextEdit: 12 + 11 + 2 + 4 = 29, the length of "Discussing API, and TextEdit.".
        const qsizetype length = 12 + withTerm + 2 * (k - 1) + (k >= 2 ? 4 : 0);
        // Stops at the first term that would overflow; later, shorter terms are not tried.
        if (length > maxPromptLength)
            break;
        termLengths = withTerm;
        chosen = k;
    }
    if (chosen == 0)
        return {};
    // One term gives "Discussing X."; two or more take the comma-and form even for two, e.g.
    // "Discussing A, and B.".
    if (chosen == 1)
        return QStringLiteral("Discussing ") + terms.first() + u'.';
    const QStringList leading = terms.mid(0, chosen - 1);
    return QStringLiteral("Discussing ") + leading.join(QStringLiteral(", ")) + QStringLiteral(", and ")
        + terms.at(chosen - 1) + u'.';
}

bool STTHintGenerator::termAppears(const QString &term, const QString &lowercasedText)
{
    const QString trimmed = trimSpacesAndTabs(term).toString();
    // A blank term never counts as appearing.
    if (trimmed.isEmpty())
        return false;
    // A term with a space is matched as a lower-cased substring, not at word boundaries.
    if (trimmed.contains(u' '))
        return lowercasedText.contains(hintTermKey(trimmed));
    if (matchesWholeWord(trimmed, lowercasedText))
        return true;
    // A one-word term that failed the whole-word test may still match as its camel-case parts
    // joined by spaces, e.g. TextEdit as "text edit".
    const QStringList words = splitCamelCase(trimmed);
    if (words.size() < 2)
        return false;
    return lowercasedText.contains(hintTermKey(words.join(u' ')));
}

bool STTHintGenerator::matchesWholeWord(const QString &term, const QString &lowercasedText)
{
    const QString lower = hintTermKey(term);
    if (lower.isEmpty())
        return false;
    const QList<QStringView> characters = graphemes(lower);
    // Edges that are word characters take \b; other edges, such as the '+' ending "c++", need
    // whitespace or the end of the text beside them, because \b cannot hold there.
    const QString opening = isWordEdge(characters.first()) ? QStringLiteral("\\b") : QStringLiteral("(?<=\\s|^)");
    const QString closing = isWordEdge(characters.last()) ? QStringLiteral("\\b") : QStringLiteral("(?=\\s|$)");
    const QRegularExpression expression(opening + QRegularExpression::escape(lower) + closing,
                                        QRegularExpression::CaseInsensitiveOption
                                            | QRegularExpression::UseUnicodePropertiesOption);
    // An expression that fails to compile falls back to a plain substring test.
    if (!expression.isValid())
        return lowercasedText.contains(lower);
    return expression.match(lowercasedText).hasMatch();
}

QStringList STTHintGenerator::splitCamelCase(const QString &term)
{
    QStringList words;
    QList<QStringView> current;
    const auto finish = [&words](const QList<QStringView> &word) {
        QString text;
        for (const QStringView character : word)
            text += character;
        if (!text.isEmpty())
            words.append(text);
    };
    for (const QStringView character : graphemes(term)) {
        // An upper-case character after a non-upper one starts a new word: "textEdit" splits
        // before E.
        if (isUpperCase(character)) {
            if (!current.isEmpty() && !isUpperCase(current.last())) {
                finish(current);
                current = {character};
                continue;
            }
        } else if (current.size() >= 2 && isUpperCase(current.last()) && isLowerCase(character)) {
            const QStringView last = current.takeLast();
            finish(current);
            current = {last, character};
            continue;
        }
        current.append(character);
    }
    // The last run is always flushed; empty input yields no words.
    finish(current);
    return words;
}

} // namespace quill
