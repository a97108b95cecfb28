/*
 * Tests the tokenizer and its special-token layout against the shared test vocabulary.
 * SpecialTokens ids are checked to shift with the vocabulary size they are built from. Encoding is
 * compared with golden token lists from a JSON file, and decoding must give back each golden text.
 * Further cases cover characters split over tokens, special and out-of-range ids in decode, UTF-8
 * sanitizing, and a vocabulary that lacks a single-byte token.
 */
#include "TestVocabulary.h"

#include "whisper/ModelFile.h"
#include "whisper/Tokenizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace whisper;

using whisper::test::englishTokenizer;
using whisper::test::englishVocabulary;

TEST(SpecialTokens, followFromTheVocabularySize)
{
    const SpecialTokens english = SpecialTokens::forVocabularySize(51864);
    const SpecialTokens v3 = SpecialTokens::forVocabularySize(51866);
    struct Row
    {
        const char *name;
        int32_t english, v3;
        // A pointer to member, so one loop can read the same field from both layouts.
        int32_t SpecialTokens::*member;
    };
    for (const Row &row : {
             // From the English size to 51866, ids up to firstLanguage move by one and ids from
             // translate on move by two, because the language block grows from 99 to 100 ids.
             Row {"eot", 50256, 50257, &SpecialTokens::eot},
             Row {"sot", 50257, 50258, &SpecialTokens::sot},
             Row {"firstLanguage", 50258, 50259, &SpecialTokens::firstLanguage},
             Row {"translate", 50357, 50359, &SpecialTokens::translate},
             Row {"transcribe", 50358, 50360, &SpecialTokens::transcribe},
             Row {"startOfLm", 50359, 50361, &SpecialTokens::startOfLm},
             Row {"startOfPrev", 50360, 50362, &SpecialTokens::startOfPrev},
             Row {"noSpeech", 50361, 50363, &SpecialTokens::noSpeech},
             Row {"noTimestamps", 50362, 50364, &SpecialTokens::noTimestamps},
             Row {"firstTimestamp", 50363, 50365, &SpecialTokens::firstTimestamp},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(english.*row.member, row.english);
        EXPECT_EQ(v3.*row.member, row.v3);
    }
    // The last timestamp, 30.00 s, is the vocabulary's last token.
    EXPECT_EQ(english.timestamp(1500), 51863);
    EXPECT_EQ(v3.timestamp(1500), 51865);
    // 51864 is one past the last English id, so it is no timestamp.
    EXPECT_FALSE(english.isTimestamp(51864));
    EXPECT_TRUE(v3.isTimestamp(50365));
    // 50364 is noTimestamps, one id below the first timestamp.
    EXPECT_FALSE(v3.isTimestamp(50364));
    // Timestamps step by 0.02 s, so 150 ids past firstTimestamp gives 150 × 0.02 = 3.0 s.
    EXPECT_DOUBLE_EQ(v3.timestampSeconds(50365 + 150), 3.0);
    EXPECT_EQ(v3.text(50365), "<|0.00|>");
    EXPECT_EQ(v3.text(51865), "<|30.00|>");
    EXPECT_EQ(english.text(50257), "<|startoftranscript|>");
    EXPECT_EQ(english.text(50362), "<|notimestamps|>");
    EXPECT_EQ(v3.text(50359), "<|translate|>");
    // An ordinary id below the specials has no special text, so text gives an empty string for it.
    EXPECT_EQ(v3.text(100), "");

    EXPECT_FALSE(english.multilingual);
    // The English layout is not multilingual, so even "en" has no token.
    EXPECT_EQ(english.languageToken("en"), std::nullopt);
    EXPECT_EQ(v3.languageCount, 100);
    EXPECT_EQ(v3.languageToken("en"), 50259);
    // "yue" is the last language, at 50358, right before translate at 50359, so the block runs
    // 50259–50358.
    EXPECT_EQ(v3.languageToken("yue"), 50358);
    EXPECT_EQ(v3.languageToken("xx"), std::nullopt);
    EXPECT_EQ(v3.languageCode(50260), "zh");
    // A size of 51865 has one language fewer: no "yue", and translate moves down to 50358.
    EXPECT_EQ(SpecialTokens::forVocabularySize(51865).languageToken("yue"), std::nullopt);
    EXPECT_EQ(SpecialTokens::forVocabularySize(51865).translate, 50358);
    EXPECT_THROW(SpecialTokens::forVocabularySize(50257), std::invalid_argument);
}

TEST(Tokenizer, encodesLikeTheReference)
{
    const Tokenizer &tokenizer = englishTokenizer();
    // The file holds exactly 50256 tokens and no specials.
    ASSERT_EQ(englishVocabulary().size(), 50256u);
    const QJsonArray goldens = QJsonDocument::fromJson(whisper::test::readTestData("tokenizer-goldens.json")).array();
    // Requiring at least 15 goldens makes an empty or cut-short file fail instead of passing with
    // no cases.
    ASSERT_GE(goldens.size(), 15);
    for (const QJsonValue &golden : goldens) {
        const std::string text = golden[QStringLiteral("text")].toString().toStdString();
        SCOPED_TRACE(text);
        std::vector<int32_t> expected;
        for (const QJsonValue &id : golden[QStringLiteral("tokens")].toArray())
            expected.push_back(id.toInt());
        const std::vector<int32_t> ids = tokenizer.encode(text);
        EXPECT_EQ(ids, expected);
        // Decoding must give back the original text byte for byte.
        EXPECT_EQ(tokenizer.decode(ids), text);
    }
    // A case pinned in the code itself, independent of the goldens file.
    EXPECT_EQ(tokenizer.encode(" Hello world"), (std::vector<int32_t> {18435, 995}));
}

TEST(Tokenizer, decodesCharactersSplitAcrossTokensWhole)
{
    const Tokenizer &tokenizer = englishTokenizer();
    const std::string emoji = "\xF0\x9F\x8E\x89"; // U+1F389, more than one token
    const std::vector<int32_t> ids = tokenizer.encode(emoji);
    ASSERT_GT(ids.size(), 1u);
    EXPECT_EQ(tokenizer.decode(ids), emoji);
    // No single token decodes to the whole emoji, which shows the character really is split across
    // tokens.
    for (int32_t id : ids)
        EXPECT_EQ(tokenizer.decode(std::vector<int32_t> {id}).find(emoji), std::string::npos);
    // Cut short, the rest is one replacement character.
    const std::vector<int32_t> head(ids.begin(), ids.end() - 1);
    EXPECT_EQ(tokenizer.decode(head), "\xEF\xBF\xBD");

    const SpecialTokens &special = tokenizer.specialTokens();
    // The ids include specials, a timestamp at index 50 (1.00 s), and the ids -7 and 99999, which
    // lie outside the vocabulary.
    const std::vector<int32_t> withSpecials {special.sot, special.noTimestamps, 18435, special.timestamp(50),
                                             995,         special.eot,          -7,    99999};
    // Plain decode drops specials, timestamps and out-of-range ids alike.
    EXPECT_EQ(tokenizer.decode(withSpecials), " Hello world");
    // With the flag set, specials and timestamps are written as tags, while -7 and 99999 still
    // yield nothing.
    EXPECT_EQ(tokenizer.decode(withSpecials, true),
              "<|startoftranscript|><|notimestamps|> Hello<|1.00|> world<|endoftext|>");
    EXPECT_EQ(tokenizer.tokenBytes(995), " world");
    // A special token has no bytes of its own.
    EXPECT_EQ(tokenizer.tokenBytes(special.eot), "");
}

TEST(Tokenizer, replacesInvalidUtf8)
{
    struct Case
    {
        std::string bytes;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    for (const Case &c : {
             // Each byte of a rejected sequence becomes one U+FFFD, but a valid prefix cut short
             // becomes a single U+FFFD.
             Case {"plain", "plain"},
             Case {"caf\xC3\xA9", "caf\xC3\xA9"},
             Case {"\xC3", r},
             Case {"a\x80z", "a" + r + "z"},
             Case {"\xE2\x82", r}, // a cut three-byte character is one replacement
             Case {"\xE2\x82z", r + "z"},
             Case {"\xC0\xAF", r + r}, // overlong
             Case {"\xED\xA0\x80", r + r + r}, // a surrogate
             Case {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
             Case {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
             Case {std::string("a\0b", 3), std::string("a\0b", 3)},
         }) {
        EXPECT_EQ(Tokenizer::sanitizeUtf8(c.bytes), c.expected);
    }
    // Invalid input is encoded as if it held U+FFFD there.
    const Tokenizer &tokenizer = englishTokenizer();
    EXPECT_EQ(tokenizer.encode("a\xFFz"), tokenizer.encode("a" + r + "z"));
}

TEST(Tokenizer, needsATokenForEveryByte)
{
    std::vector<std::string> vocabulary = englishVocabulary();
    vocabulary[0] = "!!"; // "!" was rank 0
    // Without a single-byte token for "!", not every byte can be encoded, so construction throws
    // ModelFileError.
    EXPECT_THROW(Tokenizer(vocabulary, 51864), ModelFileError);
}
