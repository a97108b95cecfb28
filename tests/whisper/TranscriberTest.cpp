/*
 * Tests the transcribe loop against a scripted WindowDecoder instead of a model. ScriptedDecoder
 * records every window encoded and the initial tokens of every decoding attempt. It answers each
 * attempt with logit rows in which one planned token wins by a chosen margin, ending with eot. The
 * tests then compare these records and the returned Transcription to check window seeking, segment
 * times, prompts, length limits, temperature fallback, silence skipping, clip ranges, the
 * early-stop hook, language and task tokens, and the retry with a widened audio context.
 */
#include "TestVocabulary.h"

#include "whisper/Tokenizer.h"
#include "whisper/Transcriber.h"
#include "whisper/WindowDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace whisper;
using whisper::test::englishTokenizer;
using whisper::test::multilingualTokenizer;

namespace {

// What a scripted window answers: these tokens in turn, then eot.
struct Plan
{
    // Once these run out, every further step picks eot.
    std::vector<int32_t> tokens;
    float margin = 30.0f; // the chosen token's logit over the rest (all 0): 30 certain, 0.01 unsure
    // Set in the row for any start position that holds sot; every other logit in that row stays as
    // built.
    float noSpeechLogit = 0.0f; // at the sot position
};

// A model that answers what the test scripts for each window (by its seek) and each attempt at it.
class ScriptedDecoder : public WindowDecoder
{
public:
    // The script maps a window's seek frame and the attempt number at that window to the Plan for
    // that attempt.
    ScriptedDecoder(const SpecialTokens &special, std::function<Plan(int seek, int attempt)> script)
        : m_special(special)
        , m_script(std::move(script))
    {
    }

    // Each window resets the attempt counter, so the first start after it asks the script for
    // attempt 0.
    void encodeWindow(int seekFrame, int frameCount) override
    {
        windows.emplace_back(seekFrame, frameCount);
        m_attempt = -1;
    }

    // This returns one row per requested position. The row for the last initial token predicts the
    // plan's first token, and earlier positions get blank rows.
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override
    {
        // A lone sot while detectedLanguage is set is treated as the language query. It gets one
        // row where that language's logit of 5 beats zeros, and it is neither recorded nor counted
        // as an attempt.
        if (detectedLanguage && tokens.size() == 1 && tokens[0] == m_special.sot) {
            std::vector<float> row(size_t(m_special.vocabularySize), 0.0f);
            row[size_t(*detectedLanguage)] = 5.0f;
            return {row};
        }
        starts.emplace_back(tokens.begin(), tokens.end());
        // The plan comes from the seek of the last encoded window, and the pre-increment turns -1
        // into 0 on the first attempt there.
        m_plan = m_script(windows.back().first, ++m_attempt);
        m_step = 0;
        // The sequence length starts at the initial token count, and next adds one for each token
        // fed.
        m_length = tokens.size();
        std::vector<std::vector<float>> rows;
        for (int position : positions) {
            // Only the last initial position predicts a sampled token; the earlier rows are
            // context only.
            std::vector<float> row = size_t(position) + 1 == tokens.size() ? stepRow() : blankRow();
            if (tokens[size_t(position)] == m_special.sot)
                row[size_t(m_special.noSpeech)] = m_plan.noSpeechLogit;
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Ignores which token was fed. It grows the sequence length, tracks the longest, and returns
    // the row for the next planned token.
    std::vector<float> next(int32_t) override
    {
        ++m_length;
        longestSequence = std::max(longestSequence, m_length);
        ++m_step;
        return stepRow();
    }

    std::vector<std::pair<int, int>> windows; // seek, frames
    std::vector<std::vector<int32_t>> starts; // the initial tokens of every attempt
    size_t longestSequence = 0; // positions fed to the model
    // When set, the language query is answered with this token id.
    std::optional<int32_t> detectedLanguage;

private:
    std::vector<float> blankRow() const { return std::vector<float>(size_t(m_special.vocabularySize), 0.0f); }
    // All logits are 0 except the current planned token, which gets the margin. Past the plan's
    // end that token is eot, so every plan finishes.
    std::vector<float> stepRow() const
    {
        std::vector<float> row = blankRow();
        const int32_t token = m_step < m_plan.tokens.size() ? m_plan.tokens[m_step] : m_special.eot;
        row[size_t(token)] = m_plan.margin;
        return row;
    }

    SpecialTokens m_special;
    std::function<Plan(int, int)> m_script;
    Plan m_plan;
    int m_attempt = -1;
    size_t m_step = 0;
    size_t m_length = 0;
};

const SpecialTokens &english() { return englishTokenizer().specialTokens(); }
// The English timestamp id for index × 0.02 s; for example ts(500) is 10.00 s and ts(1500) is
// 30.00 s.
int32_t ts(int index) { return english().timestamp(index); }
std::vector<int32_t> words(const char *text) { return englishTokenizer().encode(text); }

// Concatenates the parts in order into one id list.
std::vector<int32_t> joined(std::initializer_list<std::vector<int32_t>> parts)
{
    std::vector<int32_t> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Timestamps off, for tests that check text, lengths or window frames rather than timed segments.
DecodingOptions plainText()
{
    DecodingOptions options;
    options.withoutTimestamps = true;
    return options;
}

} // namespace

TEST(Transcriber, aLongRecordingIsDecodedWindowByWindowWithoutGapsOrRepeats)
{
    const std::vector<int32_t> a = words(" One"), b = words(" two"), c = words(" three"), d = words(" four"),
                               e = words(" five");
    // Keyed by seek frame, at 100 frames per second, so 2800 is 28 s. plans.at throws for any
    // other seek, which fails the test.
    std::map<int, Plan> plans {
        // Two complete segments and a tail decoded again from 28 s.
        {0, {joined({{ts(0)}, a, {ts(500), ts(500)}, b, {ts(1400), ts(1400)}, c})}},
        // Ends on a pair at 30 s: the whole window.
        {2800, {joined({{ts(0)}, c, d, {ts(1500), ts(1500)}})}},
        // The last 12 s: no pair, one segment to its last timestamp.
        {5800, {joined({{ts(0)}, e, {ts(600)}})}},
    };
    ScriptedDecoder decoder(english(), [&](int seek, int) { return plans.at(seek); });
    DecodingOptions options;
    options.promptTokens = words(" Earlier");
    // 7000 frames is a 70 s recording.
    const Transcription result = transcribe(decoder, englishTokenizer(), 7000, options);

    // The first window's last pair is ts(1400), 28 s, so the next window seeks 2800. That window
    // ends on a pair at 30 s, so the next seeks 5800, and 7000 − 5800 leaves 1200 frames.
    EXPECT_EQ(decoder.windows, (std::vector<std::pair<int, int>> {{0, 3000}, {2800, 3000}, {5800, 1200}}));
    ASSERT_EQ(result.segments.size(), 4u);
    const std::vector<std::tuple<std::string, double, double>> expected {
        {" One", 0.0, 10.0}, {" two", 10.0, 28.0}, {" three four", 28.0, 58.0}, {" five", 58.0, 70.0}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result.segments[i].text, std::get<0>(expected[i]));
        EXPECT_NEAR(result.segments[i].start, std::get<1>(expected[i]), 1e-9);
        EXPECT_NEAR(result.segments[i].end, std::get<2>(expected[i]), 1e-9);
    }
    EXPECT_EQ(result.text, " One two three four five");
    EXPECT_EQ(result.language, "en");

    // Each window's prompt: the caller's, then every kept segment with its timestamps, not the tail.
    ASSERT_EQ(decoder.starts.size(), 3u);
    const std::vector<int32_t> earlier = words(" Earlier");
    // With the English tokenizer and timestamps on, nothing follows sot: there is no language,
    // task or noTimestamps token.
    EXPECT_EQ(decoder.starts[0], joined({{english().startOfPrev}, earlier, {english().sot}}));
    EXPECT_EQ(decoder.starts[1],
              joined({{english().startOfPrev}, earlier, {ts(0)}, a, {ts(500), ts(500)}, b, {ts(1400), english().sot}}));
    // The extra ids in the third prompt are the second window's ts(0), c, d and one ts(1500).
    EXPECT_EQ(decoder.starts[2].back(), english().sot);
    // The closing timestamp of the last pair is where the next window starts, not prompt text.
    EXPECT_EQ(decoder.starts[2].size(), decoder.starts[1].size() + 4);
}

TEST(Transcriber, stopsAtTheSampleLengthAndPast448Tokens)
{
    // 600 copies of one token, so a plan never reaches eot within any limit tested.
    std::vector<int32_t> endless(600, words(" la").front());
    struct Case
    {
        const char *label;
        int sampleLength;
        size_t promptLength;
        size_t sampled;
    };
    // A sampleLength of 0 gives 224, a value above 224 is capped at 224, and a smaller value is
    // used as given.
    for (const Case &c : std::initializer_list<Case> {
             {"default224", 0, 0, 224},
             {"overMaximum", 300, 0, 224},
             {"given", 10, 0, 10},
             // 1 + 223 + 2 initial tokens: the sequence passes 448 at the 223rd sampled token.
             {"contextFull", 0, 300, 223},
         }) {
        SCOPED_TRACE(c.label);
        ScriptedDecoder decoder(english(), [&](int, int) { return Plan {endless}; });
        DecodingOptions options = plainText();
        options.sampleLength = c.sampleLength;
        options.promptTokens.assign(c.promptLength, words(" la").front());
        // 1000 frames is a single window.
        const Transcription result = transcribe(decoder, englishTokenizer(), 1000, options);
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_EQ(result.segments[0].tokens.size(), c.sampled);
        // In every case the model never sees more than 448 positions.
        EXPECT_LE(decoder.longestSequence, 448u);
    }
}

TEST(Transcriber, fallsBackToHigherTemperaturesAndSkipsSilence)
{
    std::vector<int32_t> repetitive;
    // Sixty repeats of one word make text that compresses far past the 2.4 ratio.
    for (int i = 0; i < 60; ++i)
        repetitive.push_back(words(" again").front());
    const Plan good {words(" Something new to say."), 30.0f, 0.0f};
    const Plan looping {repetitive, 30.0f, 0.0f};
    // A margin of 0.01 over all-zero rows leaves the chosen tokens far from certain, which pulls
    // the average log probability down.
    const Plan unsure {words(" Maybe this."), 0.01f, 0.0f};
    // Same tokens and margin as unsure, but a strong noSpeech logit at sot.
    const Plan silent {words(" Maybe this."), 0.01f, 30.0f};
    const std::string loopingText = englishTokenizer().decode(repetitive);
    struct Case
    {
        const char *label;
        std::vector<Plan> attempts;
        size_t expectedAttempts;
        std::string text; // empty: skipped
        double temperature;
    };
    // Five fallbacks at 0.2 steps allow six attempts, at 0, 0.2, 0.4, 0.6, 0.8 and 1.0. In
    // theLastStands all six fail, so the sixth attempt's looping text is kept at 1.0 and the
    // seventh plan is never requested.
    for (const Case &c : std::initializer_list<Case> {
             {"goodAtOnce", {good}, 1, " Something new to say.", 0.0},
             {"compressionRatioTooHigh", {looping, good}, 2, " Something new to say.", 0.2},
             {"averageTooLow", {unsure, unsure, good}, 3, " Something new to say.", 0.4},
             {"theLastStands", {looping, looping, looping, looping, looping, looping, good}, 6, loopingText, 1.0},
             // No speech and a low average: silence, neither retried nor kept.
             {"silenceSkipped", {silent, good}, 1, "", 0.0},
         }) {
        SCOPED_TRACE(c.label);
        // at throws if more attempts run than the case plans, which fails the test.
        ScriptedDecoder decoder(english(), [&](int, int attempt) { return c.attempts.at(size_t(attempt)); });
        DecodingOptions options = plainText();
        options.temperatureFallbackCount = 5;
        options.temperatureIncrementOnFallback = 0.2f;
        options.compressionRatioThreshold = 2.4f;
        options.logProbThreshold = -1.0f;
        options.noSpeechThreshold = 0.6f;
        const Transcription result = transcribe(decoder, englishTokenizer(), 3000, options);
        // Attempts are counted through starts, since the English tokenizer makes no language
        // query.
        EXPECT_EQ(decoder.starts.size(), c.expectedAttempts);
        EXPECT_EQ(result.text, c.text);
        if (!c.text.empty()) {
            ASSERT_EQ(result.segments.size(), 1u);
            EXPECT_NEAR(result.segments[0].temperature, c.temperature, 1e-6);
        }
    }

    // A first token below its threshold fails the window like a low average.
    Plan unsureStart = good;
    unsureStart.margin = 0.01f;
    ScriptedDecoder decoder(english(), [&](int, int attempt) { return attempt == 0 ? unsureStart : good; });
    DecodingOptions options = plainText();
    options.temperatureFallbackCount = 1;
    options.firstTokenLogProbThreshold = -5.0f;
    // One fallback is allowed, so the retry runs at 0.2 and is kept.
    EXPECT_EQ(transcribe(decoder, englishTokenizer(), 3000, options).segments.at(0).temperature, 0.2f);
    EXPECT_EQ(decoder.starts.size(), 2u);
}

TEST(Transcriber, aHotWindowResetsThePrompt)
{
    std::vector<int32_t> repetitive(60, words(" again").front());
    const std::vector<int32_t> first = words(" First"), second = words(" Second");
    // For seek 0, attempts 0–2 (temperatures 0, 0.2 and 0.4) loop; later windows get one plain
    // segment.
    ScriptedDecoder decoder(english(), [&](int seek, int attempt) {
        if (seek == 0) // good only at the fourth temperature, 0.6
            return attempt < 3 ? Plan {repetitive} : Plan {joined({{ts(0)}, first, {ts(1500)}})};
        return Plan {joined({{ts(0)}, second, {ts(1000)}})};
    });
    DecodingOptions options;
    options.promptTokens = words(" Caller");
    options.temperatureFallbackCount = 5;
    options.temperatureIncrementOnFallback = 0.2f;
    options.compressionRatioThreshold = 2.4f;
    // The first window ends at ts(1500), 30 s, so the second seeks 3000 for the remaining 2000
    // frames.
    const Transcription result = transcribe(decoder, englishTokenizer(), 5000, options);
    EXPECT_EQ(result.text, " First Second");
    // The second window starts without any prompt, the caller's included.
    EXPECT_EQ(decoder.starts.back(), std::vector<int32_t> {english().sot});
}

TEST(Transcriber, clipsChooseTheFramesDecoded)
{
    struct Case
    {
        const char *label;
        std::vector<float> clips;
        std::vector<std::pair<int, int>> windows;
        double firstStart;
    };
    // Clips are pairs of start and end seconds, and a final unpaired start runs to the recording's
    // end. At 100 frames per second, 10–20 s is seek 1000 for 1000 frames, and 65 s to the end is
    // 500 frames. Clips starting past 70 s decode nothing, and 0–45 s needs a full 3000-frame
    // window plus 1500 frames.
    for (const Case &c : std::initializer_list<Case> {
             {"oneClip", {10.0f, 20.0f}, {{1000, 1000}}, 10.0},
             {"twoClipsThenToTheEnd", {1.0f, 2.0f, 65.0f}, {{100, 100}, {6500, 500}}, 1.0},
             {"pastTheEnd", {80.0f, 90.0f}, {}, 0.0},
             {"longClipInWindows", {0.0f, 45.0f}, {{0, 3000}, {3000, 1500}}, 0.0},
         }) {
        SCOPED_TRACE(c.label);
        ScriptedDecoder decoder(english(), [&](int, int) { return Plan {words(" Hi")}; });
        DecodingOptions options = plainText();
        options.clipTimestamps = c.clips;
        // 7000 frames, 70 s, bounds every clip.
        const Transcription result = transcribe(decoder, englishTokenizer(), 7000, options);
        EXPECT_EQ(decoder.windows, c.windows);
        EXPECT_EQ(result.segments.size(), c.windows.size());
        if (!result.segments.empty()) {
            EXPECT_DOUBLE_EQ(result.segments[0].start, c.firstStart);
            // Without timestamps a segment spans its window.
            EXPECT_DOUBLE_EQ(result.segments[0].end, c.firstStart + c.windows[0].second / 100.0);
        }
    }
}

TEST(Transcriber, theHookEndsThePassAtTheTokenItAnsweredTrueTo)
{
    const std::vector<int32_t> sentence = words(" This is a long sentence that goes on.");
    ScriptedDecoder decoder(english(), [&](int, int) { return Plan {sentence}; });
    std::vector<std::vector<int32_t>> seen;
    std::vector<double> averages;
    // The hook gets the tokens sampled so far and their average. Answering true at three tokens
    // ends the whole pass there.
    const Transcription result = transcribe(decoder, englishTokenizer(), 7000, plainText(),
                                            [&](std::span<const int32_t> tokens, double average) {
                                                seen.emplace_back(tokens.begin(), tokens.end());
                                                averages.push_back(average);
                                                return tokens.size() == 3;
                                            });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], std::vector<int32_t>(sentence.begin(), sentence.begin() + 3));
    // A margin of 30 makes each chosen token nearly certain, so the average log probability is
    // close to 0.
    EXPECT_NEAR(averages[2], 0.0, 1e-6); // certain tokens
    EXPECT_EQ(decoder.windows.size(), 1u); // no later window
    EXPECT_EQ(result.text, " This is a");
}

TEST(Transcriber, languages)
{
    const Tokenizer &tokenizer = multilingualTokenizer();
    const SpecialTokens &special = tokenizer.specialTokens();
    const int32_t fr = *special.languageToken("fr");
    // Timestamps are forced off, so every initial sequence ends with noTimestamps.
    const auto run = [&](DecodingOptions options, ScriptedDecoder &decoder) {
        options.withoutTimestamps = true;
        return transcribe(decoder, tokenizer, 1000, options);
    };
    const auto script = [&](int, int) { return Plan {words(" Bonjour")}; };

    ScriptedDecoder detecting(special, script);
    // The language query will answer with French.
    detecting.detectedLanguage = fr;
    const Transcription detected = run(DecodingOptions(), detecting);
    EXPECT_EQ(detected.language, "fr");
    // The detected language fills the language slot, followed by the default task, transcribe.
    EXPECT_EQ(detecting.starts.at(0),
              (std::vector<int32_t> {special.sot, fr, special.transcribe, special.noTimestamps}));
    EXPECT_EQ(detected.text, " Bonjour");

    ScriptedDecoder notDetecting(special, script);
    notDetecting.detectedLanguage = fr;
    DecodingOptions noDetection;
    noDetection.detectLanguage = false;
    noDetection.task = Task::translate;
    // With detection off and no language given, the result is "en" even though the decoder would
    // answer French.
    EXPECT_EQ(run(noDetection, notDetecting).language, "en");
    // The translate task puts translate in the task slot.
    EXPECT_EQ(
        notDetecting.starts.at(0),
        (std::vector<int32_t> {special.sot, *special.languageToken("en"), special.translate, special.noTimestamps}));

    ScriptedDecoder unknown(special, script);
    DecodingOptions klingon;
    klingon.language = "tlh";
    // An unknown language code throws before any decoding; this decoder has no detectedLanguage.
    EXPECT_THROW(run(klingon, unknown), std::invalid_argument);
}

// A window encoded with a shortened context that fails the fallback checks is decoded again
// with the full context at the same temperature; only a failure in full raises the temperature.
TEST(Transcriber, aFailingShortenedWindowIsRetriedWithTheFullContextFirst)
{
    // Every window starts shortened. widenAudioContext succeeds once per window and returns false
    // once the context is already full.
    class ShortenedDecoder : public ScriptedDecoder
    {
    public:
        using ScriptedDecoder::ScriptedDecoder;
        void encodeWindow(int seekFrame, int frameCount) override
        {
            ScriptedDecoder::encodeWindow(seekFrame, frameCount);
            shortened = true;
        }
        bool widenAudioContext() override
        {
            if (!shortened)
                return false;
            shortened = false;
            ++widened;
            return true;
        }
        bool shortened = false;
        int widened = 0;
    };

    std::vector<int32_t> repetitive;
    for (int i = 0; i < 60; ++i)
        repetitive.push_back(words(" again").front());
    const Plan good {words(" Something new to say."), 30.0f, 0.0f};
    const Plan looping {repetitive, 30.0f, 0.0f};
    struct Case
    {
        const char *label;
        std::vector<Plan> attempts;
        size_t expectedAttempts;
        double temperature;
    };
    // goodShortened passes at once. goodInFull loops shortened, then passes in full at the same
    // 0.0. failsInFullToo fails both ways and passes at 0.2.
    for (const Case &c : std::initializer_list<Case> {
             {"goodShortened", {good}, 1, 0.0},
             {"goodInFull", {looping, good}, 2, 0.0},
             {"failsInFullToo", {looping, looping, good}, 3, 0.2},
         }) {
        SCOPED_TRACE(c.label);
        ShortenedDecoder decoder(
            english(), [&](int seek, int attempt) { return seek == 0 ? c.attempts.at(size_t(attempt)) : good; });
        DecodingOptions options = plainText();
        options.temperatureFallbackCount = 5;
        options.compressionRatioThreshold = 2.4f;
        const Transcription result = transcribe(decoder, englishTokenizer(), 4000, options);
        // The extra attempt is the second window, which passes shortened on its first try.
        EXPECT_EQ(decoder.starts.size(), c.expectedAttempts + 1); // the second window at once
        // Only the first window's failure widens, and a second failure at the same window cannot
        // widen again.
        EXPECT_EQ(decoder.widened, c.expectedAttempts > 1 ? 1 : 0);
        ASSERT_EQ(result.segments.size(), 2u);
        EXPECT_EQ(result.segments[0].text, " Something new to say.");
        EXPECT_NEAR(result.segments[0].temperature, c.temperature, 1e-6);
    }

    // With no fallback allowed, the full context still gets its chance.
    ShortenedDecoder decoder(english(), [&](int, int attempt) { return attempt == 0 ? looping : good; });
    DecodingOptions options = plainText();
    options.compressionRatioThreshold = 2.4f;
    // The retry with the full context passes, so the text comes from the second plan.
    EXPECT_EQ(transcribe(decoder, englishTokenizer(), 3000, options).text, " Something new to say.");
    // The context was widened exactly once.
    EXPECT_EQ(decoder.widened, 1);
}
