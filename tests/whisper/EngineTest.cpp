// The encoder and decoder against the float64 goldens of the two fixture models, in both weight
// precisions, and the shared model under concurrent decodes.
#include "GoldenFile.h"

#include "whisper/Decoder.h"
#include "whisper/DecodingPolicy.h"
#include "whisper/Encoder.h"
#include "whisper/GreedyDecoding.h"
#include "whisper/Kernels.h"
#include "whisper/Model.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/Transcriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace whisper;
using whisper::test::GoldenArray;
using whisper::test::GoldenFile;
using whisper::test::testDataFile;

namespace {

// One parameter set of the golden suite. bands picks fixture-<bands>.bin and golden-<bands>.bin,
// precision goes to the model loader, and kernels is the path forced for the whole test, AVX-512
// unless given.
struct Fixture
{
    int bands;
    WeightPrecision precision;
    KernelPath kernels = KernelPath::avx512;
};

// Builds the test name from all three fields, so {80, f16, avx2} is named "80_f16_avx2". Any
// precision other than f16 is named "_f32", and any path other than AVX-512 or AVX2 "_baseline".
std::string fixtureName(const ::testing::TestParamInfo<Fixture> &info)
{
    return std::to_string(info.param.bands) + (info.param.precision == WeightPrecision::f16 ? "_f16" : "_f32")
        + (info.param.kernels == KernelPath::avx512 ? "_avx512"
               : info.param.kernels == KernelPath::avx2 ? "_avx2"
                                                        : "_baseline");
}

struct Loaded
{
    std::shared_ptr<const Model> model;
    GoldenFile golden;
    std::vector<float> window;
};

// Loads the model with the fixture's precision, then builds the spectrogram of the golden audio
// with the model's own filters and band count, and returns its first window.
Loaded load(const Fixture &fixture)
{
    ModelLoadOptions options;
    options.precision = fixture.precision;
    auto model = Model::load(testDataFile("fixture-" + std::to_string(fixture.bands) + ".bin"), options);
    GoldenFile golden(testDataFile("golden-" + std::to_string(fixture.bands) + ".bin"));
    const LogMelSpectrogram mel(golden["audio"].f32, model->file().melFilters(), model->file().melBandCount());
    return {model, std::move(golden), mel.window(0)};
}

// The largest excess over the tolerance |Δ| ≤ absolute + relative·scale(expected), where scale is
// |x| per value or one figure for all; ≤ 0 when every value is within.
double excess(std::span<const float> actual, std::span<const float> expected, double absolute, double relative,
              std::optional<double> scale = std::nullopt)
{
    EXPECT_EQ(actual.size(), expected.size());
    // Starting below zero lets an empty pair report within. Example: absolute 1e-4, relative 1e-4,
    // expected 2.0 and actual 2.0005 give a bound of 3e-4 and an excess of 2e-4, a failure.
    double worst = -1.0;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        const double bound = absolute + relative * scale.value_or(std::abs(double(expected[i])));
        worst = std::max(worst, std::abs(double(actual[i]) - expected[i]) - bound);
    }
    return worst;
}

// Gives 0 for an empty span; the logits test uses it as the one scale for a whole row.
double maxAbs(std::span<const float> values)
{
    double m = 0;
    for (float v : values)
        m = std::max(m, std::abs(double(v)));
    return m;
}

// Makes a fresh Encoder and Decoder on each call, so concurrent callers share only the model. The
// audio is set with all nAudioCtx positions before greedy decoding starts.
std::vector<int32_t> greedyTokens(const std::shared_ptr<const Model> &model, const std::vector<float> &window,
                                  bool timestamps)
{
    Encoder encoder(model);
    const auto encoded = encoder.encode(window);
    Decoder decoder(model);
    decoder.setAudio(encoded, model->hyperparameters().nAudioCtx);
    const Tokenizer tokenizer(model->file().vocabulary(), model->hyperparameters().nVocab);
    return decodeGreedy(decoder, tokenizer, greedyOptions(timestamps)).tokens;
}

} // namespace

// Each kernel path in turn, forced for the whole test.
class EngineGolden : public ::testing::TestWithParam<Fixture>
{
protected:
    // Skips, rather than fails, where the processor can't run the path, and otherwise forces it
    // for every product in the test.
    void SetUp() override
    {
        if (!kernelPathSupported(GetParam().kernels))
            GTEST_SKIP() << "this processor lacks " << kernelPathName(GetParam().kernels);
        forceKernelPath(GetParam().kernels);
    }
    void TearDown() override
    {
        // Restores the path the processor would choose, so a forced path never outlives its test.
        forceKernelPath(bestKernelPath(processorFeatures()));
    }
};

TEST_P(EngineGolden, encoderOutputFullAndShortened)
{
    Loaded f = load(GetParam());
    EXPECT_EQ(f.model->keepsHalves(), GetParam().precision == WeightPrecision::f16);
    Encoder encoder(f.model);
    EXPECT_LE(excess(encoder.encode(f.window), f.golden["encoder_full"].f32, 1e-4, 1e-4), 0.0);
    // 250 audio positions are checked against the golden of a shortened encoder.
    EXPECT_LE(excess(encoder.encode(f.window, 250), f.golden["encoder_250"].f32, 1e-4, 1e-4), 0.0);
    // Shortening reads only the first 2n frames, wherever they sit.
    EXPECT_LE(excess(encoder.encode(f.window.data(), 3000, 250), f.golden["encoder_250"].f32, 1e-4, 1e-4), 0.0);
    // 1501 positions is one more than the 1500 of a full window. 499 frames fall short of the 500
    // that 250 positions read.
    EXPECT_THROW(encoder.encode(f.window, 1501), std::invalid_argument);
    EXPECT_THROW(encoder.encode(f.window.data(), 499, 250), std::invalid_argument);
}

TEST_P(EngineGolden, logitsOfTheFirstSteps)
{
    Loaded f = load(GetParam());
    Encoder encoder(f.model);
    const std::span<const float> encoded = encoder.encode(f.window);
    // Single tokens through the half-precision kernel and through f32 products alike.
    for (const bool halves : {true, false}) {
        SCOPED_TRACE(halves ? "halves" : "f32 products");
        Decoder decoder(f.model);
        decoder.setPreferHalves(halves);
        // A model that keeps only halves has no f32 weights for the f32 pass, so that pass is
        // skipped.
        if (!halves && f.model->keepsHalves())
            continue; // no f32 values to read
        decoder.setAudio(encoded, 1500);
        const Tokenizer tokenizer(f.model->file().vocabulary(), f.model->hyperparameters().nVocab);
        const std::vector<int32_t> initial
            = initialTokens(tokenizer.specialTokens(), greedyOptions(false), std::nullopt, {}).tokens;

        const GoldenArray &expected = f.golden["logits"];
        // The golden logits are rows of vocabulary width, and the decoder's width must match
        // before rows are sliced.
        const size_t vocabulary = expected.dims.at(1);
        ASSERT_EQ(vocabulary, size_t(decoder.vocabularySize()));
        const auto row
            = [&](size_t r) { return std::span<const float>(expected.f32).subspan(r * vocabulary, vocabulary); };
        const auto check = [&](std::span<const float> logits, size_t r) {
            // The relative term scales by the row's largest |logit|, one figure for the whole row.
            // Small logits in a row of large ones therefore get the same slack as the large ones.
            EXPECT_LE(excess(logits, row(r), 1e-4, 1e-5, maxAbs(row(r))), 0.0) << "row " << r;
        };

        // The 80-band goldens hold the steps from the last initial position on; the 128-band ones
        // begin with every initial position.
        const bool everyInitial = GetParam().bands == 128;
        const std::span<const float> first = decoder.start(initial);
        // start returns one logits row per initial token, laid back to back.
        ASSERT_EQ(first.size(), initial.size() * vocabulary);
        size_t r = 0;
        // With k initial tokens, the 80-band run checks only position k−1 as row 0. The 128-band
        // run checks positions 0 to k−1 as rows 0 to k−1, and r counts golden rows either way.
        for (size_t p = everyInitial ? 0 : initial.size() - 1; p < initial.size(); ++p)
            check(first.subspan(p * vocabulary, vocabulary), r++);
        const std::vector<int32_t> &tokens = f.golden["tokens_notimestamps"].i32;
        // The remaining rows come from feeding the golden's own untimestamped tokens. Each step is
        // then compared on the same history as the golden, whatever the decoder would have picked.
        for (size_t step = 0; r < expected.dims.at(0); ++step)
            check(decoder.next(tokens.at(step)), r++);
    }
}

TEST_P(EngineGolden, greedyTokensWithAndWithoutTimestamps)
{
    Loaded f = load(GetParam());
    // Tokens must match the golden exactly in both modes, with no tolerance.
    EXPECT_EQ(greedyTokens(f.model, f.window, false), f.golden["tokens_notimestamps"].i32);
    EXPECT_EQ(greedyTokens(f.model, f.window, true), f.golden["tokens_timestamps"].i32);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EngineGolden,
                         ::testing::Values(Fixture {80, WeightPrecision::f32}, Fixture {128, WeightPrecision::f32},
                                           Fixture {80, WeightPrecision::f16}, Fixture {128, WeightPrecision::f16},
                                           Fixture {80, WeightPrecision::f32, KernelPath::avx2},
                                           Fixture {128, WeightPrecision::f32, KernelPath::avx2},
                                           Fixture {80, WeightPrecision::f16, KernelPath::avx2},
                                           Fixture {128, WeightPrecision::f16, KernelPath::avx2},
                                           Fixture {80, WeightPrecision::f32, KernelPath::baseline},
                                           Fixture {128, WeightPrecision::f32, KernelPath::baseline},
                                           Fixture {80, WeightPrecision::f16, KernelPath::baseline},
                                           Fixture {128, WeightPrecision::f16, KernelPath::baseline}),
                         fixtureName);

TEST(Engine, twoThreadsDecodingTheSharedModelGetTheTokensOfOneAlone)
{
    // Automatic precision leaves the choice to the loader. The tokens decoded alone are pinned to
    // the golden first, so the threaded comparison has a known reference.
    Loaded f = load({80, WeightPrecision::automatic});
    const std::vector<int32_t> alone = greedyTokens(f.model, f.window, false);
    ASSERT_EQ(alone, f.golden["tokens_notimestamps"].i32);

    // Different windows at once, so that a shared buffer would mix them.
    const LogMelSpectrogram silence(std::vector<float>(16000, 0.0f), f.model->file().melFilters(), 80);
    const std::vector<float> silentWindow = silence.window(0);
    const std::vector<int32_t> silentAlone = greedyTokens(f.model, silentWindow, false);
    std::vector<int32_t> first, second;
    // Two rounds let state left over from the first concurrent run show up in the second. Each
    // thread writes only its own vector, and both are joined before either is read.
    for (int round = 0; round < 2; ++round) {
        std::thread a([&] { first = greedyTokens(f.model, f.window, false); });
        std::thread b([&] { second = greedyTokens(f.model, silentWindow, false); });
        a.join();
        b.join();
        EXPECT_EQ(first, alone);
        EXPECT_EQ(second, silentAlone);
    }
}

TEST(Engine, aWindowDecoderKeptAcrossRecordingsDecodesEachAsAFreshOneWould)
{
    Loaded f = load({80, WeightPrecision::automatic});
    const ModelFile &file = f.model->file();
    const Tokenizer tokenizer(file.vocabulary(), f.model->hyperparameters().nVocab);
    const LogMelSpectrogram speech(f.golden["audio"].f32, file.melFilters(), 80);
    const LogMelSpectrogram silence(std::vector<float>(16000, 0.0f), file.melFilters(), 80);
    DecodingOptions options;
    options.detectLanguage = false;
    const auto textOf = [&](ModelWindowDecoder &decoder, const LogMelSpectrogram &mel) {
        return transcribe(decoder, tokenizer, mel.audioFrameCount(), options).text;
    };
    // Decoders built for one recording each give the reference texts.
    ModelWindowDecoder freshSpeech(f.model, speech, FramesPastAudio::zero, AudioContext::automatic);
    ModelWindowDecoder freshSilence(f.model, silence, FramesPastAudio::zero, AudioContext::automatic);
    const std::string speechText = textOf(freshSpeech, speech);
    const std::string silenceText = textOf(freshSilence, silence);
    // If speech and silence gave the same text, a leak between recordings could not be seen.
    ASSERT_NE(speechText, silenceText);

    // Its buffers hold the last recording's encoding and caches: none of it may leak into the next.
    ModelWindowDecoder kept(f.model, speech, FramesPastAudio::zero, AudioContext::automatic);
    EXPECT_EQ(textOf(kept, speech), speechText);
    // The kept decoder goes from speech to silence and back to speech, and each must give its
    // fresh decoder's text.
    kept.setSpectrogram(silence);
    EXPECT_EQ(textOf(kept, silence), silenceText);
    kept.setSpectrogram(speech);
    EXPECT_EQ(textOf(kept, speech), speechText);
}

TEST(Decoder, refusesPositionsPastTheTextContextAndUnknownTokens)
{
    Loaded f = load({80, WeightPrecision::automatic});
    Encoder encoder(f.model);
    Decoder decoder(f.model);
    // start needs audio first, and next needs a start.
    EXPECT_THROW(decoder.start(std::vector<int32_t> {50257}), DecoderError); // no window yet
    decoder.setAudio(encoder.encode(f.window, 250), 250);
    EXPECT_THROW(decoder.next(50257), DecoderError); // no start yet

    // Two initial tokens return two rows of 51864 logits. The loop then steps with token 220 until
    // position 448, checking the width at each step.
    EXPECT_EQ(decoder.start(std::vector<int32_t> {50257, 50362}).size(), size_t(2) * 51864);
    while (decoder.position() < 448)
        ASSERT_EQ(decoder.next(220).size(), size_t(51864));
    EXPECT_THROW(decoder.next(220), DecoderError); // position 448: never a wrap
    // The refused step leaves the position where it was.
    EXPECT_EQ(decoder.position(), 448);
    // 449 initial tokens exceed the 448 positions. Token 51864 is one past the last index of a
    // 51864-wide row, -1 is below zero, and an empty start has no token at all.
    EXPECT_THROW(decoder.start(std::vector<int32_t>(449, 50257)), DecoderError);
    EXPECT_THROW(decoder.start(std::vector<int32_t> {51864}), DecoderError);
    EXPECT_THROW(decoder.start(std::vector<int32_t> {-1}), DecoderError);
    EXPECT_THROW(decoder.start(std::vector<int32_t> {}), DecoderError);
}
