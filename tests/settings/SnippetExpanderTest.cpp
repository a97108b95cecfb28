/*
 * Checks that a SnippetExpander built from a snippet list replaces whole-word trigger matches in
 * text: case is ignored even beyond ASCII, whitespace runs inside a trigger match any whitespace,
 * longer triggers are tried before shorter ones, and triggers that are blank or repeat an earlier
 * key are dropped. The shared list everyday() is built once and reused by the tests, and its
 * snippets are made with the helper that gives each a fresh identifier.
 */
#include "settings/SnippetExpander.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::snippet;

const QList<Snippet> &everyday()
{
    // Nine snippets giving eight usable keys: "Addr" and "addr" share a key, and "brb" has empty
    // content, which is still a usable replacement.
    static const QList<Snippet> snippets {
        snippet(QStringLiteral("sig"), QStringLiteral("Best,\nAda")),
        snippet(QStringLiteral("ty"), QStringLiteral("thank you")),
        snippet(QStringLiteral("ty very much"), QStringLiteral("Thank you very much!")),
        snippet(QStringLiteral("c++"), QStringLiteral("C plus plus")),
        snippet(QStringLiteral("e.g."), QStringLiteral("for example")),
        snippet(QStringLiteral("brb"), QString()),
        snippet(QStringLiteral("Addr"), QStringLiteral("1 Main St")),
        snippet(QStringLiteral("addr"), QStringLiteral("later duplicate")),
        snippet(QStringLiteral("café"), QStringLiteral("coffee shop")),
    };
    return snippets;
}

TEST(SnippetExpander, ExpandsWholeTexts)
{
    const SnippetExpander expander(everyday());
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("design signal sigs"), QStringLiteral("design signal sigs")},
        {QStringLiteral("sig"), QStringLiteral("Best,\nAda")},
        {QStringLiteral("Regards, sig."), QStringLiteral("Regards, Best,\nAda.")},
        {QStringLiteral("sig, then SIG"), QStringLiteral("Best,\nAda, then Best,\nAda")},
        {QStringLiteral("xsig _sig sig_ ésig sigé 2sig"), QStringLiteral("xsig _sig sig_ ésig sigé 2sig")},
        {QStringLiteral("TY   VERY\nmuch!"), QStringLiteral("Thank you very much!!")},
        {QStringLiteral("ty very"), QStringLiteral("thank you very")},
        {QStringLiteral("ty very muchly"), QStringLiteral("thank you very muchly")},
        {QStringLiteral("brb back"), QStringLiteral(" back")},
        {QStringLiteral("c++ code"), QStringLiteral("C plus plus code")},
        {QStringLiteral("cxx c+ e.g. egg eXg."), QStringLiteral("cxx c+ for example egg eXg.")},
        {QStringLiteral("my addr"), QStringLiteral("my 1 Main St")},
        {QStringLiteral("CAFÉ time"), QStringLiteral("coffee shop time")},
        {QStringLiteral("(sig)"), QStringLiteral("(Best,\nAda)")},
        {QString(), QString()},
    };
    for (const auto &[text, expanded] : cases)
        EXPECT_EQ(expander.expand(text), expanded) << text.toStdString();
}

TEST(SnippetExpander, BuildsOnlyFromUsableTriggers)
{
    const SnippetExpander expander(everyday());
    ASSERT_TRUE(expander.hasRegex());
    EXPECT_EQ(expander.maxTriggerLength(), 12); // "ty very much"
    EXPECT_EQ(expander.replacements().size(), 8);
    // The first of the duplicate keys is kept, so "later duplicate" never appears.
    EXPECT_EQ(expander.replacements().value(QStringLiteral("addr")), QStringLiteral("1 Main St"));

    // A trigger made only of whitespace has no words, so the expander has no pattern and returns
    // text unchanged.
    const SnippetExpander blank({snippet(QStringLiteral("  \n"), QStringLiteral("x"))});
    EXPECT_FALSE(blank.hasRegex());
    EXPECT_TRUE(blank.replacements().isEmpty());
    EXPECT_EQ(blank.maxTriggerLength(), 0);
    EXPECT_EQ(blank.expand(QStringLiteral("anything")), QStringLiteral("anything"));

    // Lengths are in characters: the combining accent does not make this key longer.
    const SnippetExpander accented({snippet(QStringLiteral("cafe\u0301"), QStringLiteral("x"))});
    // The trigger holds five UTF-16 code units but counts as four.
    EXPECT_EQ(accented.maxTriggerLength(), 4);
}

TEST(SnippetExpander, TriesLongerTriggersFirstThenByKey)
{
    // Wherever several triggers start, the longest one that fits wins, whatever the store order.
    const QList<Snippet> forward {snippet(QStringLiteral("ty"), QStringLiteral("A")),
                                  snippet(QStringLiteral("ty very much"), QStringLiteral("B")),
                                  snippet(QStringLiteral("ty very"), QStringLiteral("C"))};
    // The reversed list must give the same result, proving that length, not store order, picks the
    // match.
    const QList<Snippet> backward(forward.crbegin(), forward.crend());
    for (const QList<Snippet> &snippets : {forward, backward}) {
        const SnippetExpander expander(snippets);
        EXPECT_EQ(expander.expand(QStringLiteral("ty very much, ty very well, ty.")), QStringLiteral("B, C well, A."));
    }
}

} // namespace
} // namespace quill
