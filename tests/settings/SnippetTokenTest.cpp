/*
 * Checks how SnippetTokenDetokenizer turns "[[snippet:N]]" tokens back into snippet content. The
 * first test checks which number each usable key receives. The second passes whole texts through
 * detokenize() and compares each result with the expected text.
 */
#include "settings/SnippetTokenDetokenizer.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::snippet;

// Keys "best regards" (1), "brb" (2), "sig" (3); "Sig" repeats a key and gets no number.
const QList<Snippet> &everyday()
{
    // Built once on first call and returned by reference, so both tests read one list: three
    // usable keys, a blank key, and "Sig", which matches "sig" in all but case.
    static const QList<Snippet> snippets {
        snippet(QStringLiteral("sig"), QStringLiteral("— Ada")),
        snippet(QStringLiteral("brb"), QStringLiteral("be right back")),
        snippet(QStringLiteral("Best   regards"), QStringLiteral("Best regards,\nAda.")),
        snippet(QStringLiteral("Sig"), QStringLiteral("later duplicate")),
        snippet(QStringLiteral("  "), QStringLiteral("blank")),
    };
    return snippets;
}

TEST(SnippetTokenDetokenizer, NumbersDistinctKeysLongestFirstThenByKey)
{
    const SnippetTokenDetokenizer detokenizer(everyday());
    EXPECT_TRUE(detokenizer.isActive());
    // The longest key takes 1. "brb" and "sig" tie at three characters and are ordered by key, so
    // "brb" is 2 and "sig" is 3. The map holds each token's content.
    EXPECT_EQ(detokenizer.contentByToken(),
              (QHash<qint64, QString> {{1, QStringLiteral("Best regards,\nAda.")},
                                       {2, QStringLiteral("be right back")},
                                       {3, QStringLiteral("— Ada")}}));

    // With only a blank key there is nothing to number: the detokenizer is inactive, has no regex
    // and returns even a well-formed token unchanged.
    const SnippetTokenDetokenizer empty({snippet(QStringLiteral(" "), QStringLiteral("x"))});
    EXPECT_FALSE(empty.isActive());
    EXPECT_FALSE(empty.regex());
    EXPECT_EQ(empty.detokenize(QStringLiteral("[[snippet:1]]")), QStringLiteral("[[snippet:1]]"));
}

TEST(SnippetTokenDetokenizer, ReplacesTokensInWholeTexts)
{
    const SnippetTokenDetokenizer detokenizer(everyday());
    // Leading zeros still name token 3. Numbers with no snippet, 0, a number past the qint64
    // range, a non-ASCII digit, a capitalised "Snippet", a space after the colon and single
    // brackets are all left as written. Punctuation after a token is kept even when the content
    // ends in a period.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Thanks, [[snippet:1]]"), QStringLiteral("Thanks, Best regards,\nAda.")},
        {QStringLiteral("[[snippet:1]]. Next"), QStringLiteral("Best regards,\nAda. Next")},
        {QStringLiteral("[[snippet:1]], more"), QStringLiteral("Best regards,\nAda., more")},
        {QStringLiteral("[[snippet:1]].."), QStringLiteral("Best regards,\nAda..")},
        {QStringLiteral("[[snippet:1]].\u0301"), QStringLiteral("Best regards,\nAda..\u0301")},
        {QStringLiteral("[[snippet:2]]."), QStringLiteral("be right back.")},
        {QStringLiteral("[[snippet:3]][[snippet:2]]"), QStringLiteral("— Adabe right back")},
        {QStringLiteral("[[snippet:03]]"), QStringLiteral("— Ada")},
        {QStringLiteral("[[snippet:4]] [[snippet:0]]"), QStringLiteral("[[snippet:4]] [[snippet:0]]")},
        {QStringLiteral("[[snippet:99999999999999999999]]"), QStringLiteral("[[snippet:99999999999999999999]]")},
        {QStringLiteral("[[snippet:\u0663]] [[Snippet:1]] [[snippet: 1]] [snippet:1]"),
         QStringLiteral("[[snippet:\u0663]] [[Snippet:1]] [[snippet: 1]] [snippet:1]")},
        {QStringLiteral("[[[snippet:2]]]"), QStringLiteral("[be right back]")},
        {QStringLiteral("no tokens here."), QStringLiteral("no tokens here.")},
    };
    for (const auto &[text, replaced] : cases)
        EXPECT_EQ(detokenizer.detokenize(text), replaced) << text.toStdString();
}

} // namespace
} // namespace quill
