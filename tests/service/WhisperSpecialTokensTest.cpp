// The transcript clean-up shared by the transcription services and the WebSocket transport.
#include "service/WhisperSpecialTokens.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(StripWhisperSpecialTokens, RemovesTokensAndTheBlankMarkerOnly)
{
    struct Case
    {
        QString text;
        QString expected;
    };
    // Whole "<|...|>" tokens and the exact "[BLANK_AUDIO]" marker are removed, leaving the spaces
    // around them and no trimming. Spaced-out brackets, a token holding an inner "|", and the
    // lower-case marker stay as written.
    const Case cases[] = {
        {QStringLiteral("<|startoftranscript|><|en|> Hello there.<|endoftext|>"), QStringLiteral(" Hello there.")},
        {QStringLiteral("[BLANK_AUDIO]"), QString()},
        {QStringLiteral(" a <|0.00|> b [BLANK_AUDIO] c "), QStringLiteral(" a  b  c ")},
        {QStringLiteral("x < | y | > z"), QStringLiteral("x < | y | > z")},
        {QStringLiteral("<|a|b|>"), QStringLiteral("<|a|b|>")},
        {QStringLiteral("[blank_audio] (music)"), QStringLiteral("[blank_audio] (music)")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stripWhisperSpecialTokens(c.text), c.expected) << c.text.toStdString();
}

} // namespace
} // namespace quill
