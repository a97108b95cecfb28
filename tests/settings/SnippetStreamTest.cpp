// The stream forms against the whole-text forms: whatever the pieces, the concatenated output
// is the whole text expanded (or detokenized).
#include "settings/SnippetStreamExpander.h"
#include "settings/StreamRelease.h"
#include "settings/SnippetTokenStreamDetokenizer.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace quill {
namespace {

using test::snippet;

// Seven snippets built once and shared by every test. They include overlapping triggers ("ty" and
// "ty very much"), a trigger made of non-word characters ("c++"), an empty replacement ("brb"), a
// two-word trigger, and one that starts with a surrogate-pair emoji. The token tests expect
// [[snippet:1]] to come out as the "Best regards" replacement.
const QList<Snippet> &everyday()
{
    static const QList<Snippet> snippets {
        snippet(QStringLiteral("sig"), QStringLiteral("Best,\nAda")),
        snippet(QStringLiteral("ty"), QStringLiteral("thank you")),
        snippet(QStringLiteral("ty very much"), QStringLiteral("Thank you very much!")),
        snippet(QStringLiteral("c++"), QStringLiteral("C plus plus")),
        snippet(QStringLiteral("brb"), QString()),
        snippet(QStringLiteral("Best regards"), QStringLiteral("Kind regards,\nAda.")),
        snippet(QStringLiteral("😀 face"), QStringLiteral("smile")),
    };
    return snippets;
}

// Cuts text into pieces of the given sizes in UTF-16 units (so surrogate pairs get split too),
// the last size repeating.
QStringList cut(const QString &text, const QList<qsizetype> &sizes)
{
    // Preconditions: sizes must be non-empty and every size positive, because a zero size never
    // advances `at` and the loop would not end. An empty text gives an empty list.
    QStringList pieces;
    qsizetype at = 0;
    for (qsizetype i = 0; at < text.size(); ++i) {
        // Clamping the index to the last entry is what makes the last size repeat; clamping to the
        // remaining length shortens the final piece. Example: "abcdefg" with {2, 3} gives "ab",
        // "cde", "fg".
        const qsizetype size = std::min(sizes.at(std::min(i, sizes.size() - 1)), text.size() - at);
        pieces.append(text.sliced(at, size));
        at += size;
    }
    return pieces;
}

// Gives 22 piecings of the text: the whole text as one piece, one UTF-16 unit per piece, and 20
// random cuts. Seeds 1 to 20 are fixed, so every run sees the same cuts.
QList<QStringList> piecings(const QString &text)
{
    QList<QStringList> result {{text}, cut(text, {1})};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> size(1, 9);
        QList<qsizetype> sizes;
        // One size per unit is always enough, since each piece takes at least one unit.
        for (qsizetype i = 0; i < text.size(); ++i)
            sizes.append(size(random));
        result.append(cut(text, sizes));
    }
    return result;
}

// Texts made of trigger and token fragments, so that near-misses and overlaps are common.
QStringList randomTexts()
{
    // Fragments that glue into triggers, near-triggers, token brackets, digits, a lone combining
    // accent and an emoji, so random joins often form or just miss a match.
    static const QStringList parts {
        QStringLiteral("sig"),     QStringLiteral("ty"),  QStringLiteral("very"),     QStringLiteral("much"),
        QStringLiteral(" "),       QStringLiteral("  "),  QStringLiteral("\n"),       QStringLiteral("."),
        QStringLiteral(","),       QStringLiteral("c++"), QStringLiteral("brb"),      QStringLiteral("Best"),
        QStringLiteral("regards"), QStringLiteral("x"),   QStringLiteral("😀"),        QStringLiteral("\u0301"),
        QStringLiteral("é"),       QStringLiteral("[["),  QStringLiteral("snippet:"), QStringLiteral("1"),
        QStringLiteral("2"),       QStringLiteral("]]"),  QStringLiteral("["),        QStringLiteral("face"),
    };
    QStringList texts;
    // The fixed seed makes the same 150 texts, each of 1 to 40 fragments, on every run.
    std::mt19937 random(42);
    std::uniform_int_distribution<qsizetype> part(0, parts.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    for (int i = 0; i < 150; ++i) {
        QString text;
        for (int n = length(random); n > 0; --n)
            text += parts.at(part(random));
        texts.append(text);
    }
    return texts;
}

// Works with either stream type. It concatenates what each process call releases and then adds
// flush, which must come last to release the held tail. The result is what the tests compare with
// the whole-text form.
template<typename Stream> QString feed(Stream &stream, const QStringList &pieces)
{
    QString out;
    for (const QString &piece : pieces)
        out += stream.process(piece);
    return out + stream.flush();
}

// Hand-picked texts: triggers inside words, runs of white space and newlines inside the multi-word
// trigger, an emoji or accented letter next to a trigger, a different letter case, and well-formed
// and malformed tokens, some of them at the very end.
const QStringList &streamTexts()
{
    static const QStringList texts {
        QStringLiteral("Thanks, ty very much! sig"),
        QStringLiteral("design signal sig. sig, sigsig sig"),
        QStringLiteral("ty   very\n\nmuch and ty very well and ty very"),
        QStringLiteral("ty") + QString(40, u' ') + QStringLiteral("very much"),
        QStringLiteral("ésig 😀sig sig😀 😀 face sig"),
        QStringLiteral("c++ and c+ and brb. brbx BRB"),
        QStringLiteral("A long opening sentence without any triggers at all, then Best regards and sig at the end sig"),
        QStringLiteral("Here: [[snippet:1]]. And [[snippet:2]]]] then [[snippet:9]], [[snippet:3]][[snippet:1]],"),
        QStringLiteral(
            "[[[snippet:1]] [[snippet:1 [[snippet:x]] [[snippet:00002]]. [[snippet:1]].\u0301 end [[snippet:1]]"),
        QStringLiteral("tail token [[snippet:1]]"),
        QStringLiteral("tail token with mark [[snippet:1]]."),
        QStringLiteral("e\u0301e\u0301 sig e\u0301"),
    };
    return texts;
}

// 12 texts × 4 limits × 22 piecings. Each stream's concatenated output must equal the whole-text
// expansion.
TEST(SnippetStreamExpander, AnyPiecesGiveTheWholeTextExpansion)
{
    const SnippetExpander expander(everyday());
    for (const QString &text : streamTexts()) {
        const QString whole = expander.expand(text);
        // The second constructor argument is the hold-back limit; zero is tested too, so the
        // output must not depend on the limit.
        for (const qsizetype limit : {0, 1, 5, 32}) {
            for (const QStringList &pieces : piecings(text)) {
                SnippetStreamExpander stream(expander, limit);
                ASSERT_EQ(feed(stream, pieces), whole)
                    << "text: " << text.toStdString() << " limit " << limit << " pieces " << pieces.size();
                // After flush nothing may remain held.
                EXPECT_TRUE(stream.buffer().isEmpty());
            }
        }
    }
}

// 150 random texts × 22 piecings, all with the smallest non-zero limit.
TEST(SnippetStreamExpander, RandomTextsAgreeWithTheWholeText)
{
    const SnippetExpander expander(everyday());
    for (const QString &text : randomTexts()) {
        const QString whole = expander.expand(text);
        for (const QStringList &pieces : piecings(text)) {
            SnippetStreamExpander stream(expander, 1);
            ASSERT_EQ(feed(stream, pieces), whole) << "text: " << text.toStdString();
        }
    }
}

TEST(SnippetStreamExpander, TriggerAcrossPiecesOrContinuedInTheNextOne)
{
    const SnippetExpander expander(everyday());
    struct Case
    {
        QStringList pieces;
        QString output;
    };
    const Case cases[] = {
        // Cut inside the trigger.
        {{QStringLiteral("Regards, s"), QStringLiteral("ig. More text follows here to push it out")},
         QStringLiteral("Regards, Best,\nAda. More text follows here to push it out")},
        // The word goes on in the next piece: not the trigger.
        {{QStringLiteral("I saw a sig"), QStringLiteral("nal today")}, QStringLiteral("I saw a signal today")},
        // The longer trigger completes in the next piece.
        {{QStringLiteral("ty very "), QStringLiteral("much")}, QStringLiteral("Thank you very much!")},
        // The look-behind sees the last released character.
        {{QStringLiteral("x"), QStringLiteral("sig")}, QStringLiteral("xsig")},
    };
    // Each case runs with limit 0 and with 32, and the expected output is the same for both.
    for (const Case &c : cases) {
        for (const qsizetype limit : {0, 32}) {
            SnippetStreamExpander stream(expander, limit);
            EXPECT_EQ(feed(stream, c.pieces), c.output) << c.pieces.join(u'|').toStdString();
        }
    }
}

TEST(SnippetStreamExpander, HoldsBackBufferLimitCharacters)
{
    SnippetStreamExpander stream(SnippetExpander(everyday()), 32);
    // 32 characters, one of them made of two units.
    const QString held = QStringLiteral("e\u0301") + QString(31, u'a');
    // Eleven 3-unit pieces, and none of them releases anything while the buffer is within 32
    // characters.
    for (const QString &piece : cut(held, {3}))
        EXPECT_EQ(stream.process(piece), QString());
    // An empty piece releases nothing and leaves the buffer as it was.
    EXPECT_EQ(stream.process(QString()), QString());
    EXPECT_EQ(stream.buffer(), held);
    // The 33rd character pushes out the first one, and both its units go out together, so the
    // accent stays with its base letter.
    EXPECT_EQ(stream.process(QStringLiteral("b")), QStringLiteral("e\u0301"));
    EXPECT_EQ(stream.flush(), QString(31, u'a') + QStringLiteral("b"));
    // A second flush has nothing left to release.
    EXPECT_EQ(stream.flush(), QString());
}

TEST(SnippetStreamExpander, WithoutTriggersPassesPiecesThrough)
{
    // The only trigger is a single space. With it the stream holds nothing back, so "sig" comes
    // straight out even with limit 32.
    SnippetStreamExpander stream(SnippetExpander({snippet(QStringLiteral(" "), QStringLiteral("x"))}), 32);
    EXPECT_EQ(stream.process(QStringLiteral("sig")), QStringLiteral("sig"));
    EXPECT_EQ(stream.flush(), QString());
}

TEST(SnippetStreamExpander, HeldTailIsBoundedAndBelowTheBoundOutputIsTheWholeText)
{
    const SnippetExpander expander(everyday());
    struct Case
    {
        QString text;
        // Cases with nullopt expect the whole-text expansion. So the 3000- and 4000-character gaps
        // must stay within the bound, while the 5000-space gaps pass it.
        std::optional<QString> pastBound; // the output when the bound was passed; none: the whole-text one
    };
    const QString spaces(5000, u' ');
    const Case cases[] = {
        // The first word of a two-word trigger, then white space that might still lead to its
        // second word: past the bound it goes out as it is, and what follows is expanded as usual.
        {QStringLiteral("Best") + spaces + QStringLiteral("regards and sig"),
         QStringLiteral("Best") + spaces + QStringLiteral("regards and Best,\nAda")},
        {QStringLiteral("ty") + spaces + QStringLiteral("very much"),
         QStringLiteral("ty") + spaces + QStringLiteral("very much")},
        {QStringLiteral("Best") + spaces + QStringLiteral("wishes, sig"), std::nullopt},
        {QStringLiteral("Best") + QString(3000, u' ') + QStringLiteral("regards and sig"), std::nullopt},
        {QStringLiteral("ty") + QString(4000, u'\n') + QStringLiteral("very much, sig"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        // The expected output is the given past-bound output, or else the whole-text expansion.
        const QString expected = c.pastBound.value_or(expander.expand(c.text));
        // The same text is fed in 1-, 7- and 500-unit pieces.
        for (const qsizetype size : {1, 7, 500}) {
            SnippetStreamExpander stream(expander, 32);
            QString out;
            for (const QString &piece : cut(c.text, {size})) {
                out += stream.process(piece);
                // The bound is checked after every piece, not only at the end.
                ASSERT_LE(stream.buffer().size(), maxHeldBack);
            }
            out += stream.flush();
            // The texts are thousands of characters long, so only the last 30 are shown on
            // failure.
            EXPECT_EQ(out, expected) << out.right(30).toStdString();
        }
    }
}

TEST(SnippetStreamExpander, DecomposedTextIsLeftAlone)
{
    // Two single-word triggers are enough to test word boundaries.
    const SnippetExpander expander({snippet(QStringLiteral("cafe"), QStringLiteral("coffee shop")),
                                    snippet(QStringLiteral("sig"), QStringLiteral("Ada"))});
    const std::pair<QString, QString> cases[] = {
        // An accent written as its own character belongs to the word: this is "café", not "cafe".
        {QStringLiteral("cafe\u0301 au lait"), QStringLiteral("cafe\u0301 au lait")},
        {QStringLiteral("at the cafe\u0301"), QStringLiteral("at the cafe\u0301")},
        {QStringLiteral("\u0301cafe and sig\u0308"), QStringLiteral("\u0301cafe and sig\u0308")},
        {QStringLiteral("cafe, cafe\u0301, cafe."), QStringLiteral("coffee shop, cafe\u0301, coffee shop.")},
        // Connector punctuation and digits are word characters, other punctuation is not.
        {QStringLiteral("sig_ sig\u203f sig2 sig\u00b7 sig-"), QStringLiteral("sig_ sig\u203f sig2 Ada\u00b7 Ada-")},
    };
    // The whole-text result is checked first, then every piecing with limit 1. A mark arriving in
    // a later piece must still stop the match.
    for (const auto &[text, expanded] : cases) {
        EXPECT_EQ(expander.expand(text), expanded) << text.toStdString();
        for (const QStringList &pieces : piecings(text)) {
            SnippetStreamExpander stream(expander, 1);
            ASSERT_EQ(feed(stream, pieces), expanded) << text.toStdString();
        }
    }
}

TEST(SnippetExpander, TenThousandTriggersExpandLikeTheWholeTextRules)
{
    // tr0 ... tr9999, every tenth also as the longer "trN ext".
    QList<Snippet> snippets;
    // 10000 short triggers plus 1000 long ones. The long ones are written in upper case with two
    // spaces, while the texts use one space or "\n\n", so matching must ignore case and accept any
    // white-space run.
    for (int i = 0; i < 10000; ++i) {
        snippets.append(snippet(QStringLiteral("tr%1").arg(i), QStringLiteral("<%1>").arg(i)));
        if (i % 10 == 0)
            snippets.append(snippet(QStringLiteral("TR%1  ext").arg(i), QStringLiteral("<%1 ext>").arg(i)));
    }
    const SnippetExpander expander(snippets);
    ASSERT_TRUE(expander.hasRegex());
    EXPECT_GT(expander.patterns().size(), 1);
    // 10000 short plus 1000 long replacements make 11000.
    EXPECT_EQ(expander.replacements().size(), 11000);

    // The rules for these triggers, spelt out: "tr" and digits not inside a word, the longer
    // form first, and no word character after the trigger.
    const auto isWord = [](QChar c) {
        // Word characters for this reference: letters, digits, underscore and non-spacing marks.
        return c.isLetterOrNumber() || c == u'_' || c.category() == QChar::Mark_NonSpacing;
    };
    // Walks the text one position at a time and tries a match only where the previous character is
    // not a word character. Otherwise it copies one character and moves on.
    const auto reference = [&](const QString &text) {
        static const QRegularExpression candidate(QStringLiteral("\\Gtr(\\d+)(?:(\\s+)ext)?"),
                                                  QRegularExpression::CaseInsensitiveOption);
        QString out;
        qsizetype i = 0;
        while (i < text.size()) {
            // \G anchors the candidate at i, so a match never starts later than i.
            const QRegularExpressionMatch m = (i > 0 && isWord(text.at(i - 1))) ? QRegularExpressionMatch()
                                                                                 : candidate.match(text, i);
            bool replaced = false;
            if (m.hasMatch()) {
                const qsizetype digitsEnd = m.capturedEnd(1);
                // "tr12x" fails here because 'x' follows the digits, so it is copied unchanged.
                const bool digitsEndWord = digitsEnd == text.size() || !isWord(text.at(digitsEnd));
                bool ok = false;
                const int n = m.captured(1).toInt(&ok);
                // The number must be below 10000 and written without leading zeros. "tr012" parses
                // to 12, but "012" differs from "12", so it is not a trigger. The generator draws
                // up to 10999, so those numbers are never triggers either.
                const bool known = ok && n < 10000 && m.captured(1) == QString::number(n);
                // The long form needs a multiple of ten, some white space and no word character
                // after "ext". Example: "tr20\n\next, " becomes "<20 ext>, ".
                if (known && digitsEndWord && n % 10 == 0 && m.capturedLength(2) > 0
                    && (m.capturedEnd() == text.size() || !isWord(text.at(m.capturedEnd())))) {
                    out += QStringLiteral("<%1 ext>").arg(n);
                    i = m.capturedEnd();
                    replaced = true;
                } else if (known && digitsEndWord) {
                    out += QStringLiteral("<%1>").arg(n);
                    i = digitsEnd;
                    replaced = true;
                }
            }
            // After a copied letter, the next position has a word character before it. So in
            // "xtr5" neither 'x' nor "tr5" matches.
            if (!replaced)
                out += text.at(i++);
        }
        return out;
    };

    std::mt19937 random(7);
    std::uniform_int_distribution<int> number(0, 10999);
    std::uniform_int_distribution<int> kind(0, 9);
    for (int round = 0; round < 30; ++round) {
        QString text;
        for (int words = 0; words < 60; ++words) {
            const int n = number(random);
            switch (kind(random)) {
            case 0: text += QStringLiteral("TR%1 ext ").arg(n); break;
            // Rounds down to a multiple of ten, for example 1234 to 1230, so the long form can
            // match.
            case 1: text += QStringLiteral("tr%1\n\next, ").arg(n / 10 * 10); break;
            case 2: text += QStringLiteral("xtr%1 ").arg(n); break;
            case 3: text += QStringLiteral("tr%1x ").arg(n); break;
            case 4: text += QStringLiteral("tr0%1. ").arg(n); break;
            // The combining accent after the digits is a word character, so the trigger is left
            // alone.
            case 5: text += QStringLiteral("tr%1\u0301 ").arg(n); break;
            default: text += QStringLiteral("tr%1 ").arg(n); break;
            }
        }
        const QString expected = reference(text);
        ASSERT_EQ(expander.expand(text), expected) << text.toStdString();
        SnippetStreamExpander stream(expander, 32);
        // Piece sizes 5, 3, then 11 repeating.
        ASSERT_EQ(feed(stream, cut(text, {5, 3, 11})), expected) << text.toStdString();
    }
}

TEST(SnippetTokenStreamDetokenizer, HeldTailIsBoundedAndBelowTheBoundOutputIsTheWholeText)
{
    // The detokenizer is built from the same snippets, so tokens are numbered as in the tests
    // below.
    const SnippetTokenDetokenizer detokenizer(everyday());
    const QString digits(20000, u'7');
    // A token start followed by 20000 digits. No snippet has that number, so the stream must let
    // it go rather than hold it all.
    const QString endless = QStringLiteral("Here [[snippet:") + digits + QStringLiteral("]] and [[snippet:1]].");
    // No limit is given here; the twenty-character test below shows the default holds 20.
    SnippetTokenStreamDetokenizer stream(detokenizer);
    QString out;
    for (const QString &piece : cut(endless, {13})) {
        out += stream.process(piece);
        ASSERT_LE(stream.buffer().size(), maxHeldBack);
    }
    out += stream.flush();
    // The long token was never one (its number has no snippet); the next is replaced as usual.
    EXPECT_EQ(out, detokenizer.detokenize(endless));
    // The second, ordinary token is still replaced after the long false start.
    EXPECT_TRUE(out.endsWith(QStringLiteral("]] and Kind regards,\nAda.")));

    // A real token after a possible beginning that stays within the bound comes out whole.
    const QString withinBound = QStringLiteral("[[snippet:") + QString(4000, u'0') + QStringLiteral("1]]!");
    SnippetTokenStreamDetokenizer second(detokenizer);
    EXPECT_EQ(feed(second, cut(withinBound, {9})), QStringLiteral("Kind regards,\nAda.!"));
    // Past the bound, the beginning is released as text even though it would have been a token.
    const QString pastBound = QStringLiteral("[[snippet:") + QString(5000, u'0') + QStringLiteral("1]]!");
    SnippetTokenStreamDetokenizer third(detokenizer);
    EXPECT_EQ(feed(third, cut(pastBound, {9})), pastBound);
}

TEST(SnippetTokenStreamDetokenizer, AnyPiecesGiveTheWholeTextReplacement)
{
    const SnippetTokenDetokenizer detokenizer(everyday());
    for (const QString &text : streamTexts()) {
        const QString whole = detokenizer.detokenize(text);
        // The limits include 20, the default.
        for (const qsizetype limit : {0, 1, 5, 20}) {
            for (const QStringList &pieces : piecings(text)) {
                SnippetTokenStreamDetokenizer stream(detokenizer, limit);
                ASSERT_EQ(feed(stream, pieces), whole)
                    << "text: " << text.toStdString() << " limit " << limit << " pieces " << pieces.size();
            }
        }
    }
}

TEST(SnippetTokenStreamDetokenizer, RandomTextsAgreeWithTheWholeText)
{
    const SnippetTokenDetokenizer detokenizer(everyday());
    for (const QString &text : randomTexts()) {
        const QString whole = detokenizer.detokenize(text);
        for (const QStringList &pieces : piecings(text)) {
            SnippetTokenStreamDetokenizer stream(detokenizer, 1);
            ASSERT_EQ(feed(stream, pieces), whole) << "text: " << text.toStdString();
        }
    }
}

TEST(SnippetTokenStreamDetokenizer, TokenAcrossPiecesIsReplaced)
{
    // Numbers: 1 "kind regards..." (best regards), 2 "Thank you very much!" (ty very much), ...
    const SnippetTokenDetokenizer detokenizer(everyday());
    SnippetTokenStreamDetokenizer stream(detokenizer);
    const QString text
        = QStringLiteral("The answer streams in small pieces, and here: [[snippet:1]]. It goes on for a while.");
    // One unit per piece, so "[[", the digits and "]]" all arrive separately.
    const QString out = feed(stream, cut(text, {1}));
    EXPECT_EQ(
        out,
        QStringLiteral("The answer streams in small pieces, and here: Kind regards,\nAda. It goes on for a while."));
    EXPECT_FALSE(out.contains(QStringLiteral("[[")));
}

TEST(SnippetTokenStreamDetokenizer, HoldsBackTwentyCharacters)
{
    // Default limit, which this test pins at 20 characters.
    SnippetTokenStreamDetokenizer stream {SnippetTokenDetokenizer(everyday())};
    const QString held = QString(20, u'x');
    // Five pieces of four x's fill the buffer to 20, and none is released.
    for (const QString &piece : cut(held, {4}))
        EXPECT_EQ(stream.process(piece), QString());
    // The 21st character releases one x.
    EXPECT_EQ(stream.process(QStringLiteral("[")), QStringLiteral("x"));
    // A possible token start is held even beyond the limit.
    EXPECT_EQ(stream.process(QStringLiteral("[snippet:1]]")), QString(12, u'x'));
    EXPECT_EQ(stream.buffer(), QString(7, u'x') + QStringLiteral("[[snippet:1]]"));
    // The held token is replaced only at flush.
    EXPECT_EQ(stream.flush(), QString(7, u'x') + QStringLiteral("Kind regards,\nAda."));
}

TEST(SnippetTokenStreamDetokenizer, InactivePassesPiecesThrough)
{
    // With no snippets nothing is replaced, so the stream holds nothing and returns each piece as
    // it comes.
    SnippetTokenStreamDetokenizer stream {SnippetTokenDetokenizer(QList<Snippet>())};
    EXPECT_EQ(stream.process(QStringLiteral("[[snippet:1]]")), QStringLiteral("[[snippet:1]]"));
    // An empty piece gives empty output.
    EXPECT_EQ(stream.process(QString()), QString());
    EXPECT_EQ(stream.flush(), QString());
}

} // namespace
} // namespace quill
