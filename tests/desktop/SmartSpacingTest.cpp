/*
 * Checks two spacing rules for putting text in after existing text. The first decides whether the
 * text before the caret calls for a space, judged by its last character. The second gives the
 * chunk that results once that space is added or left off. Characters are whole graphemes, so a
 * letter with a combining accent counts as one. Each table runs every case and names the one that
 * fails.
 */
#include "desktop/SmartSpacing.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// One row for needsLeadingSpace: the text before the caret, absent or present, and whether a space
// is wanted after it.
struct SpaceCase
{
    const char *name;
    std::optional<QString> before;
    bool expected;
};

TEST(SmartSpacing, NeedsLeadingSpaceFromTheLastCharacter)
{
    // From the cases: nothing, whitespace (the no-break space included) and opening marks ask for
    // no space. Letters in any script, digits, closing brackets, end punctuation, symbols and
    // emoji ask for one. A quote or backquote asks for one only after a letter. An apostrophe
    // after a letter, accented or not, asks for none, as in l'; after a digit or on its own it
    // asks for one.
    const SpaceCase cases[] = {
        {"absent", std::nullopt, false},
        {"empty", QString(), false},
        {"letter", QStringLiteral("Hello"), true},
        {"digit", QStringLiteral("route 66"), true},
        {"closing bracket", QStringLiteral("(see)"), true},
        {"full stop", QStringLiteral("Done."), true},
        {"question mark", QStringLiteral("Why?"), true},
        {"space", QStringLiteral("Hello "), false},
        {"tab", QStringLiteral("Hello\t"), false},
        {"line break", QStringLiteral("Hello\n"), false},
        {"no-break space", QStringLiteral("Hello\u00a0"), false},
        {"opening bracket", QStringLiteral("call("), false},
        {"opening angle", QStringLiteral("a <"), false},
        {"opening quote after space", QStringLiteral("say \""), false},
        {"quote alone", QStringLiteral("\""), false},
        {"backquote alone", QStringLiteral("`"), false},
        {"closing quote after letter", QStringLiteral("said \"yes\""), true},
        {"backquote after letter", QStringLiteral("`code`"), true},
        {"apostrophe after letter", QStringLiteral("l'"), false},
        {"apostrophe after accented letter", QStringLiteral("caf\u00e9'"), false},
        {"apostrophe after digit", QStringLiteral("the 90'"), true},
        {"apostrophe alone", QStringLiteral("'"), true},
        {"symbol", QStringLiteral("50%"), true},
        // One character of two code points: a letter with a combining accent.
        {"letter with combining accent", QStringLiteral("cafe\u0301"), true},
        {"apostrophe after combining accent", QStringLiteral("e\u0301'"), false},
        {"emoji", QStringLiteral("nice \U0001F44D"), true},
        {"cyrillic letter", QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442"), true},
    };
    for (const SpaceCase &c : cases)
        EXPECT_EQ(needsLeadingSpace(c.before), c.expected) << c.name;
}

struct ApplyCase
{
    const char *name;
    QString chunk;
    std::optional<QString> before;
    QString expected;
};

TEST(SmartSpacing, ApplyingLeadingSpaceToAChunk)
{
    // A chunk gets a leading space only when the text before asks for one and the chunk starts
    // with neither whitespace nor closing or sentence punctuation. An opening bracket still gets
    // the space, and an empty chunk stays empty.
    const ApplyCase cases[] = {
        {"letter after word", QStringLiteral("world"), QStringLiteral("Hello"), QStringLiteral(" world")},
        {"comma", QStringLiteral(", then"), QStringLiteral("Hello"), QStringLiteral(", then")},
        {"full stop", QStringLiteral("."), QStringLiteral("Hello"), QStringLiteral(".")},
        {"colon", QStringLiteral(": x"), QStringLiteral("a"), QStringLiteral(": x")},
        {"semicolon", QStringLiteral("; x"), QStringLiteral("a"), QStringLiteral("; x")},
        {"question mark", QStringLiteral("?"), QStringLiteral("a"), QStringLiteral("?")},
        {"exclamation mark", QStringLiteral("!"), QStringLiteral("a"), QStringLiteral("!")},
        {"closing bracket", QStringLiteral(")"), QStringLiteral("a"), QStringLiteral(")")},
        {"closing brace", QStringLiteral("}"), QStringLiteral("a"), QStringLiteral("}")},
        {"starts with space", QStringLiteral(" world"), QStringLiteral("Hello"), QStringLiteral(" world")},
        {"starts with line break", QStringLiteral("\nworld"), QStringLiteral("Hello"), QStringLiteral("\nworld")},
        {"caret after space", QStringLiteral("world"), QStringLiteral("Hello "), QStringLiteral("world")},
        {"nothing before", QStringLiteral("world"), std::nullopt, QStringLiteral("world")},
        {"empty chunk", QString(), QStringLiteral("Hello"), QString()},
        {"opening bracket chunk", QStringLiteral("(aside)"), QStringLiteral("Hello"), QStringLiteral(" (aside)")},
        {"accented first letter", QStringLiteral("e\u0301t\u00e9"), QStringLiteral("un"),
         QStringLiteral(" e\u0301t\u00e9")},
    };
    for (const ApplyCase &c : cases)
        EXPECT_EQ(applyingLeadingSpace(c.chunk, c.before), c.expected) << c.name;
}

} // namespace
} // namespace quill
