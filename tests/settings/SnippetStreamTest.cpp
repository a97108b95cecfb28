// The stream forms against the whole-text forms: whatever the pieces, the concatenated output
// is the whole text expanded (or detokenized).
#include "settings/SnippetStreamExpander.h"
#include "settings/SnippetTokenStreamDetokenizer.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace quill {
namespace {

using test::snippet;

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
    QStringList pieces;
    qsizetype at = 0;
    for (qsizetype i = 0; at < text.size(); ++i) {
        const qsizetype size = std::min(sizes.at(std::min(i, sizes.size() - 1)), text.size() - at);
        pieces.append(text.sliced(at, size));
        at += size;
    }
    return pieces;
}

QList<QStringList> piecings(const QString &text)
{
    QList<QStringList> result {{text}, cut(text, {1})};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> size(1, 9);
        QList<qsizetype> sizes;
        for (qsizetype i = 0; i < text.size(); ++i)
            sizes.append(size(random));
        result.append(cut(text, sizes));
    }
    return result;
}

// Texts made of trigger and token fragments, so that near-misses and overlaps are common.
QStringList randomTexts()
{
    static const QStringList parts {
        QStringLiteral("sig"),     QStringLiteral("ty"),  QStringLiteral("very"),     QStringLiteral("much"),
        QStringLiteral(" "),       QStringLiteral("  "),  QStringLiteral("\n"),       QStringLiteral("."),
        QStringLiteral(","),       QStringLiteral("c++"), QStringLiteral("brb"),      QStringLiteral("Best"),
        QStringLiteral("regards"), QStringLiteral("x"),   QStringLiteral("😀"),        QStringLiteral("\u0301"),
        QStringLiteral("é"),       QStringLiteral("[["),  QStringLiteral("snippet:"), QStringLiteral("1"),
        QStringLiteral("2"),       QStringLiteral("]]"),  QStringLiteral("["),        QStringLiteral("face"),
    };
    QStringList texts;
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

template<typename Stream> QString feed(Stream &stream, const QStringList &pieces)
{
    QString out;
    for (const QString &piece : pieces)
        out += stream.process(piece);
    return out + stream.flush();
}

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

TEST(SnippetStreamExpander, AnyPiecesGiveTheWholeTextExpansion)
{
    const SnippetExpander expander(everyday());
    for (const QString &text : streamTexts()) {
        const QString whole = expander.expand(text);
        for (const qsizetype limit : {0, 1, 5, 32}) {
            for (const QStringList &pieces : piecings(text)) {
                SnippetStreamExpander stream(expander, limit);
                ASSERT_EQ(feed(stream, pieces), whole)
                    << "text: " << text.toStdString() << " limit " << limit << " pieces " << pieces.size();
                EXPECT_TRUE(stream.buffer().isEmpty());
            }
        }
    }
}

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
    for (const QString &piece : cut(held, {3}))
        EXPECT_EQ(stream.process(piece), QString());
    EXPECT_EQ(stream.process(QString()), QString());
    EXPECT_EQ(stream.buffer(), held);
    EXPECT_EQ(stream.process(QStringLiteral("b")), QStringLiteral("e\u0301"));
    EXPECT_EQ(stream.flush(), QString(31, u'a') + QStringLiteral("b"));
    EXPECT_EQ(stream.flush(), QString());
}

TEST(SnippetStreamExpander, WithoutTriggersPassesPiecesThrough)
{
    SnippetStreamExpander stream(SnippetExpander({snippet(QStringLiteral(" "), QStringLiteral("x"))}), 32);
    EXPECT_EQ(stream.process(QStringLiteral("sig")), QStringLiteral("sig"));
    EXPECT_EQ(stream.flush(), QString());
}

TEST(SnippetTokenStreamDetokenizer, AnyPiecesGiveTheWholeTextReplacement)
{
    const SnippetTokenDetokenizer detokenizer(everyday());
    for (const QString &text : streamTexts()) {
        const QString whole = detokenizer.detokenize(text);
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
    const QString out = feed(stream, cut(text, {1}));
    EXPECT_EQ(
        out,
        QStringLiteral("The answer streams in small pieces, and here: Kind regards,\nAda. It goes on for a while."));
    EXPECT_FALSE(out.contains(QStringLiteral("[[")));
}

TEST(SnippetTokenStreamDetokenizer, HoldsBackTwentyCharacters)
{
    SnippetTokenStreamDetokenizer stream {SnippetTokenDetokenizer(everyday())};
    const QString held = QString(20, u'x');
    for (const QString &piece : cut(held, {4}))
        EXPECT_EQ(stream.process(piece), QString());
    EXPECT_EQ(stream.process(QStringLiteral("[")), QStringLiteral("x"));
    // A possible token start is held even beyond the limit.
    EXPECT_EQ(stream.process(QStringLiteral("[snippet:1]]")), QString(12, u'x'));
    EXPECT_EQ(stream.buffer(), QString(7, u'x') + QStringLiteral("[[snippet:1]]"));
    EXPECT_EQ(stream.flush(), QString(7, u'x') + QStringLiteral("Kind regards,\nAda."));
}

TEST(SnippetTokenStreamDetokenizer, InactivePassesPiecesThrough)
{
    SnippetTokenStreamDetokenizer stream {SnippetTokenDetokenizer(QList<Snippet>())};
    EXPECT_EQ(stream.process(QStringLiteral("[[snippet:1]]")), QStringLiteral("[[snippet:1]]"));
    EXPECT_EQ(stream.process(QString()), QString());
    EXPECT_EQ(stream.flush(), QString());
}

} // namespace
} // namespace quill
