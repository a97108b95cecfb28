/*
 * Checks the decoding rules in isolation: sample length and the compression-ratio limit, the
 * non-speech token list, the initial token sequence for a vocabulary, task, language and prompt,
 * the logit filter applied before each choice, and how seek times and a decoded window become
 * clips and segments. Special token sets are built from a vocabulary size alone, and most tests
 * are tables of cases run under SCOPED_TRACE so a failure names its case. A token counts as
 * allowed when its logit is still finite after LogitFilter::apply; that is the tests' only view of
 * suppression.
 */
#include "TestVocabulary.h"

#include "whisper/DecodingPolicy.h"
#include "whisper/Tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace whisper;
using whisper::test::englishTokenizer;

namespace {

// The special ids are chosen from the vocabulary size alone: 51864 for the English-only set here,
// 51866 for the multilingual one below.
const SpecialTokens english = SpecialTokens::forVocabularySize(51864);
const SpecialTokens v3 = SpecialTokens::forVocabularySize(51866);

// Maps a timestamp index to its token id in the English set; the cut tests below show the step:
// ts(100) is 2.0 s, so one index is 0.02 s.
int32_t ts(int index) { return english.timestamp(index); }
constexpr int32_t hello = 18435; // " Hello"
constexpr int32_t world = 995; // " world"

// Returns, in the order given, those ids whose logit is still finite after filtering.
std::vector<int32_t> allowedAmong(const std::vector<float> &logits, std::initializer_list<int32_t> ids)
{
    std::vector<int32_t> allowed;
    for (int32_t id : ids) {
        if (std::isfinite(logits[size_t(id)]))
            allowed.push_back(id);
    }
    return allowed;
}

} // namespace

TEST(DecodingPolicy, sampleLengthAndCompressionRatio)
{
    // Zero and anything over 224 fall back to 224; a value inside that range is kept.
    EXPECT_EQ(effectiveSampleLength(0), 224);
    EXPECT_EQ(effectiveSampleLength(225), 224);
    EXPECT_EQ(effectiveSampleLength(10), 10);
    EXPECT_EQ(compressionRatio(""), 0.0);
    std::string repeated;
    for (int i = 0; i < 40; ++i)
        repeated += " I said it again and again.";
    // Forty copies of one sentence compress well, so the ratio goes above 2.4, while a single
    // varied sentence stays below it; empty text gives 0.
    EXPECT_GT(compressionRatio(repeated), 2.4);
    EXPECT_LT(compressionRatio(" The quick brown fox jumps over the lazy dog."), 2.4);
}

TEST(DecodingPolicy, nonSpeechTokens)
{
    const std::vector<int32_t> ids = nonSpeechTokens(englishTokenizer());
    // The list's size, its first eight ids and its last id pin down exactly what the tokenizer
    // yields.
    ASSERT_EQ(ids.size(), 84u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 8), (std::vector<int32_t> {1, 2, 7, 8, 9, 10, 14, 25}));
    EXPECT_EQ(ids.back(), 49146);
}

TEST(DecodingPolicy, initialTokens)
{
    struct Case
    {
        const char *label;
        const SpecialTokens &special;
        std::function<void(DecodingOptions &)> set;
        std::vector<int32_t> prompt;
        std::optional<int32_t> language;
        std::vector<int32_t> expected;
        // Position of the start token within tokens, where any prompt part ends.
        int sotIndex;
    };
    std::vector<int32_t> longPrompt;
    for (int i = 0; i < 300; ++i)
        longPrompt.push_back(i);
    // Built as expected: the leading token, the last 223 prompt tokens (ids 77 to 299), then the
    // start token, which lands at index 1 + 223 = 224.
    std::vector<int32_t> expectedLong {english.startOfPrev};
    expectedLong.insert(expectedLong.end(), longPrompt.end() - 223, longPrompt.end());
    expectedLong.push_back(english.sot);
    // The French token comes from the multilingual set, as that case uses it.
    const int32_t fr = *v3.languageToken("fr");
    // The cases cover English alone, no timestamps, multilingual defaulting to English,
    // translation into French, a prompt with a prefix, and a prompt longer than 223 tokens.
    for (const Case &c : std::initializer_list<Case> {
             {"english", english, [](DecodingOptions &) {}, {}, std::nullopt, {50257}, 0},
             {"withoutTimestamps",
              english,
              [](DecodingOptions &o) { o.withoutTimestamps = true; },
              {},
              std::nullopt,
              {50257, 50362},
              0},
             {"multilingualDefaultsToEnglish",
              v3,
              [](DecodingOptions &) {},
              {},
              std::nullopt,
              {50258, 50259, 50360},
              0},
             {"translateFrench",
              v3,
              [](DecodingOptions &o) { o.task = Task::translate; },
              {},
              fr,
              {50258, fr, 50359},
              0},
             {"promptAndPrefix",
              english,
              [](DecodingOptions &o) {
                  // Here the prompt 7, 8 follows the leading token, the start token comes at index
                  // 3, then the token withoutTimestamps adds (50362, as in the case above), then
                  // the prefix.
                  o.withoutTimestamps = true;
                  o.prefixTokens = {hello};
              },
              {7, 8},
              std::nullopt,
              {50360, 7, 8, 50257, 50362, hello},
              3},
             {"promptKeepsItsLast223", english, [](DecodingOptions &) {}, longPrompt, std::nullopt, expectedLong, 224},
         }) {
        SCOPED_TRACE(c.label);
        DecodingOptions options;
        // Each case starts from default options and changes only what its function sets.
        c.set(options);
        const InitialTokens initial = initialTokens(c.special, options, c.language, c.prompt);
        EXPECT_EQ(initial.tokens, c.expected);
        EXPECT_EQ(initial.sotIndex, c.sotIndex);
    }
}

TEST(DecodingPolicy, suppressionsBeforeEveryChoice)
{
    struct Case
    {
        const char *label;
        std::function<void(DecodingOptions &)> set;
        std::vector<int32_t> sampled;
        std::vector<int32_t> probe;
        std::vector<int32_t> allowed;
    };
    const int32_t quote = 1; // '"', a non-speech symbol
    for (const Case &c : std::initializer_list<Case> {
             {"blankStartForbidden",
              [](DecodingOptions &o) { o.suppressBlank = true; },
              {},
              {220, 50256, hello},
              {hello}},
             {"blankLaterAllowed",
              [](DecodingOptions &o) { o.suppressBlank = true; },
              {hello},
              {220, 50256, hello},
              {220, 50256, hello}},
             {"blankWhenNotAsked", [](DecodingOptions &) {}, {}, {220, 50256}, {220, 50256}},
             {"listedTokens",
              [](DecodingOptions &o) {
                  // An id past the 51864 logits is listed as well; the case still expects only
                  // world to be removed and hello kept.
                  o.suppressTokens = {world, 999999};
              },
              {hello},
              {world, hello},
              {hello}},
             {"specialsAlways",
              [](DecodingOptions &) {},
              {hello},
              {50357, 50358, 50257, 50360, 50359, 50361, 50256, 50258},
              {50256, 50258}},
             {"nonSpeechOnlyWhenAsked", [](DecodingOptions &) {}, {hello}, {quote}, {quote}},
             {"nonSpeechAsked",
              [](DecodingOptions &o) { o.suppressNonSpeech = true; },
              {hello},
              {quote, hello},
              {hello}},
         }) {
        SCOPED_TRACE(c.label);
        DecodingOptions options;
        // Timestamps are off in every case, so the timestamp rules cannot forbid anything these
        // cases probe.
        options.withoutTimestamps = true;
        c.set(options);
        // The non-speech list is always passed in; only suppressNonSpeech makes the filter use it.
        const LogitFilter filter(english, options, nonSpeechTokens(englishTokenizer()));
        // All logits start at 0, so any non-finite value afterwards is the filter's doing.
        std::vector<float> logits(51864, 0.0f);
        filter.apply(logits, c.sampled);
        std::vector<int32_t> allowed;
        for (int32_t id : c.probe) {
            if (std::isfinite(logits[size_t(id)]))
                allowed.push_back(id);
        }
        EXPECT_EQ(allowed, c.allowed);
    }
}

TEST(DecodingPolicy, timestampRules)
{
    struct Case
    {
        const char *label;
        std::vector<int32_t> sampled;
        std::optional<float> maxInitialTimestamp;
        std::vector<int32_t> allowed; // among the probe
    };
    // Probes text, end of text, the no-timestamps token and timestamps on both sides of each
    // bound; ts(50) is 1.0 s and ts(100) is 2.0 s.
    const std::initializer_list<int32_t> probe {
        hello,   english.eot, english.noTimestamps, ts(0), ts(4), ts(5), ts(6), ts(50), ts(51), ts(100),
        ts(101), ts(1500)};
    for (const Case &c : std::initializer_list<Case> {
             // The first choice is a timestamp up to 1.0 s, or the given bound.
             {"firstIsAnEarlyTimestamp", {}, std::nullopt, {ts(0), ts(4), ts(5), ts(6), ts(50)}},
             {"firstWithLaterBound", {}, 2.0f, {ts(0), ts(4), ts(5), ts(6), ts(50), ts(51), ts(100)}},
             // After the only sampled token, a timestamp: text.
             {"loneFirstTimestamp", {ts(5)}, std::nullopt, {hello, english.eot}},
             // After text, time moves on: not the last timestamp or below.
             {"afterText",
              {ts(5), hello},
              std::nullopt,
              {hello, english.eot, ts(6), ts(50), ts(51), ts(100), ts(101), ts(1500)}},
             // Text then a timestamp: no text; the same timestamp again closes the segment.
             {"closingTimestamp",
              {ts(5), hello, ts(50)},
              std::nullopt,
              {english.eot, ts(50), ts(51), ts(100), ts(101), ts(1500)}},
             // A pair: no third timestamp; time stays beyond it.
             {"afterAPair", {ts(5), hello, ts(50), ts(50)}, std::nullopt, {hello, english.eot}},
         }) {
        SCOPED_TRACE(c.label);
        DecodingOptions options;
        options.maxInitialTimestamp = c.maxInitialTimestamp;
        // No non-speech list, so only the timestamp rules act.
        const LogitFilter filter(english, options, {});
        // Timestamps unlikely enough together that text stays open.
        std::vector<float> logits(51864, 0.0f);
        // Worked number: 1501 timestamps at -10 sum to about 1501·e^-10 ≈ 0.068, a log of about
        // -2.7, below hello's 0.
        std::fill(logits.begin() + english.firstTimestamp, logits.end(), -10.0f);
        filter.apply(logits, c.sampled);
        EXPECT_EQ(allowedAmong(logits, probe), c.allowed);
    }

    // The timestamps together outweigh the best text token: text is forbidden.
    const LogitFilter filter(english, DecodingOptions(), {});
    // With 1501 timestamps at 0 their log-sum is ln 1501 ≈ 7.3, so a text logit of 2 is forbidden
    // and 12 is kept.
    for (const auto &[textLogit, textAllowed] : {std::pair(2.0f, false), std::pair(12.0f, true)}) {
        SCOPED_TRACE(textLogit);
        std::vector<float> logits(51864, -1000.0f);
        for (int i = 0; i < 1501; ++i)
            logits[size_t(ts(i))] = 0.0f;
        logits[hello] = textLogit;
        filter.apply(logits, std::vector<int32_t> {ts(5), world});
        EXPECT_EQ(std::isfinite(logits[hello]), textAllowed);
        // After ts(5) and text, a later timestamp such as ts(7) stays allowed either way.
        EXPECT_TRUE(std::isfinite(logits[size_t(ts(7))]));
    }

    // Without timestamps, none of these rules.
    DecodingOptions plain;
    // With timestamps off the filter leaves text, the no-timestamps token and timestamps alike
    // untouched.
    plain.withoutTimestamps = true;
    std::vector<float> logits(51864, 0.0f);
    LogitFilter(english, plain, {}).apply(logits, std::vector<int32_t> {});
    EXPECT_EQ(allowedAmong(logits, {hello, english.noTimestamps, ts(100)}),
              (std::vector<int32_t> {hello, english.noTimestamps, ts(100)}));
}

TEST(DecodingPolicy, seekClips)
{
    struct Case
    {
        const char *label;
        std::vector<float> seconds;
        std::vector<Clip> expected;
    };
    // Seconds become frames at 100 per second and pair up as start and end, with a lone last start
    // running to the end: 2.004 s gives 200, an end of 200 s is clamped to 7000, and a start past
    // the end (10000) is kept as is.
    for (const Case &c : std::initializer_list<Case> {
             {"whole", {}, {{0, 7000}}},
             {"fromAStart", {5.0f}, {{500, 7000}}},
             {"pairsThenToTheEnd", {1.0f, 2.004f, 3.0f}, {{100, 200}, {300, 7000}}},
             {"endClamped", {10.0f, 200.0f}, {{1000, 7000}}},
             {"pastTheEnd", {100.0f, 120.0f}, {{10000, 7000}}},
         }) {
        SCOPED_TRACE(c.label);
        // 7000 is the total frame count of the input.
        EXPECT_EQ(seekClips(c.seconds, 7000), c.expected);
    }
}

TEST(DecodingPolicy, cuttingAWindowIntoSegments)
{
    struct Case
    {
        const char *label;
        std::vector<int32_t> tokens;
        int windowFrames;
        std::vector<CutSegment> segments;
        int seekAdvance;
    };
    // Frames run at 100 per second, so 3000 is a 30 s window. With a tail, seekAdvance stops at
    // the last closing pair: ts(250) is 5.0 s, 500 frames. Otherwise the whole window is consumed.
    for (const Case &c : std::initializer_list<Case> {
             // Pairs, then an unfinished tail decoded again from the last closing timestamp.
             {"pairsWithATail",
              {ts(0), hello, world, ts(100), ts(100), hello, ts(250), ts(250), world},
              3000,
              {{0.0, 2.0, {ts(0), hello, world, ts(100)}}, {2.0, 5.0, {ts(100), hello, ts(250)}}},
              500},
             // Ending on a lone timestamp: the rest is a segment and the whole window is done.
             {"loneEndingTimestamp",
              {ts(0), hello, ts(100), ts(100), world, ts(300)},
              3000,
              {{0.0, 2.0, {ts(0), hello, ts(100)}}, {2.0, 6.0, {ts(100), world, ts(300)}}},
              3000},
             // No pair: one segment to the last timestamp.
             {"noPair", {ts(0), hello, world, ts(150)}, 3000, {{0.0, 3.0, {ts(0), hello, world, ts(150)}}}, 3000},
             // No pair and no timestamp but 0.00: the whole window.
             {"onlyTheStart", {ts(0), hello}, 1200, {{0.0, 12.0, {ts(0), hello}}}, 1200},
             {"noTimestamps", {hello, world}, 3000, {{0.0, 30.0, {hello, world}}}, 3000},
         }) {
        SCOPED_TRACE(c.label);
        const WindowCut cut = cutWindow(c.tokens, english, c.windowFrames);
        EXPECT_EQ(cut.segments, c.segments);
        EXPECT_EQ(cut.seekAdvance, c.seekAdvance);
    }
}
