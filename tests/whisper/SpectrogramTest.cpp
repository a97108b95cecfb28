/*
 * Checks the FFT against a direct discrete Fourier transform, and the log-mel spectrogram against
 * stored golden values for 80 and 128 bands. Further tests cover pure silence, audio shifted by
 * whole frames, the 3000-frame windows with and without zeroing past the audio, and refusal of
 * non-finite input. Fixtures and goldens are read through testDataFile, and each golden entry
 * exposes f32 or i32 data and its dims.
 */
#include "GoldenFile.h"

#include "whisper/Fft.h"
#include "whisper/ModelFile.h"
#include "whisper/Spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>

using namespace whisper;
using whisper::test::GoldenFile;
using whisper::test::testDataFile;

// The lengths mix 1, primes 2, 3 and 5, products of them and 400. The test expects lengths 7 and 0
// to be refused with std::invalid_argument.
TEST(Fft, matchesTheDirectTransform)
{
    // A fixed seed keeps the random inputs, and so any failure, reproducible.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (size_t n : {1, 2, 3, 4, 5, 6, 8, 12, 16, 25, 30, 400}) {
        std::vector<std::complex<double>> in(n);
        for (auto &x : in)
            x = {value(random), value(random)};
        std::vector<std::complex<double>> out(n);
        Fft(n).transform(in.data(), out.data());
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> expected;
            for (size_t j = 0; j < n; ++j)
                expected += in[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j * k) / n);
            // This is an absolute bound on the magnitude of the complex error, not a bound per
            // component.
            EXPECT_NEAR(std::abs(out[k] - expected), 0.0, 1e-10) << "n " << n << " bin " << k;
        }
    }
    EXPECT_THROW(Fft(7), std::invalid_argument);
    EXPECT_THROW(Fft(0), std::invalid_argument);
}

// Parameterised by band count, and instantiated for 80 and 128 below.
class LogMelGolden : public ::testing::TestWithParam<int>
{
};

TEST_P(LogMelGolden, matchesTheGoldenWithinTolerance)
{
    const int bands = GetParam();
    // Fixture and golden are named by the band count, e.g. fixture-80.bin and golden-80.bin.
    const auto file = ModelFile::open(testDataFile("fixture-" + std::to_string(bands) + ".bin"));
    const GoldenFile golden(testDataFile("golden-" + std::to_string(bands) + ".bin"));
    const auto &audio = golden["audio"].f32;
    const auto &expected = golden["log_mel"];
    const LogMelSpectrogram mel(audio, file->melFilters(), file->melBandCount());

    ASSERT_EQ(mel.melCount(), bands);
    EXPECT_EQ(mel.frameCount(), golden["log_mel_frames"].i32.at(0));
    // This is a truncating division, so trailing samples short of a full 160 add no audio frame:
    // 1599 samples give 9.
    EXPECT_EQ(mel.audioFrameCount(), static_cast<int>(audio.size() / 160));
    // log_mel is stored band-major as [bands × stored]. dims[1] may be smaller than frameCount(),
    // and only those stored frames are compared here.
    ASSERT_EQ(expected.dims.at(0), static_cast<uint32_t>(bands));
    const auto stored = static_cast<int>(expected.dims.at(1));
    // Holds the largest absolute difference over every band and stored frame, which must stay
    // within 1e-4.
    double worst = 0;
    for (int m = 0; m < bands; ++m) {
        for (int f = 0; f < stored; ++f)
            worst = std::max(worst, std::abs(double(mel.value(m, f)) - expected.f32[size_t(m * stored + f)]));
    }
    EXPECT_LE(worst, 1e-4);
    // The goldens stop inside the silence after the audio: every later frame is its floor.
    const float floor = expected.f32[size_t(stored - 1)];
    EXPECT_NEAR(mel.silenceValue(), floor, 1e-4);
    for (int m = 0; m < bands; ++m) {
        for (int f = stored; f < mel.frameCount(); ++f)
            ASSERT_NEAR(mel.value(m, f), floor, 1e-4) << "band " << m << " frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LogMelGolden, ::testing::Values(80, 128));

// Zero samples, fewer than one hop and one full 16000-sample run are all tested. Every value, and
// the first window, must be exactly −1.5.
TEST(LogMelSpectrogram, silenceIsMinusOneAndAHalf)
{
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    for (size_t samples : {size_t(0), size_t(159), size_t(16000)}) {
        const std::vector<float> silence(samples, 0.0f);
        const LogMelSpectrogram mel(silence, file->melFilters(), 80);
        // 480000 extra samples add 3000 frames of 160. For example 0 samples give 3000 frames, 159
        // give 480159 / 160 = 3000 after truncation, and 16000 give 3100.
        EXPECT_EQ(mel.frameCount(), static_cast<int>((samples + 480000) / 160));
        for (float v : mel.values())
            ASSERT_EQ(v, -1.5f) << samples << " samples";
        for (float v : mel.window(0))
            ASSERT_EQ(v, -1.5f);
    }
}

TEST(LogMelSpectrogram, framesDependOnlyOnTheirSamplesAndTheMaximum)
{
    // Audio delayed by 700 frames of silence gives the same frames 700 later: long audio, computed
    // a block of frames at a time, lines its blocks up.
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> audio(16000 * 12);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = noise(random) * (0.05f + 0.3f * static_cast<float>((i / 7919) % 5));
    // 700 frames of 160 samples: 112000 leading zeros.
    std::vector<float> delayed(160 * 700, 0.0f);
    delayed.insert(delayed.end(), audio.begin(), audio.end());

    const LogMelSpectrogram mel(audio, file->melFilters(), 80);
    const LogMelSpectrogram later(delayed, file->melFilters(), 80);
    // The delay adds exactly 700 frames and nothing else.
    ASSERT_EQ(later.frameCount(), mel.frameCount() + 700);
    for (int m = 0; m < 80; ++m) {
        // The first two frames reach back past the start, reflected rather than silent.
        for (int f = 2; f < mel.frameCount(); ++f)
            ASSERT_NEAR(later.value(m, f + 700), mel.value(m, f), 1e-5) << "band " << m << " frame " << f;
    }
}

TEST(LogMelSpectrogram, windowsKeepOrZeroTheFramesPastTheAudio)
{
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    const GoldenFile golden(testDataFile("golden-80.bin"));
    const LogMelSpectrogram mel(golden["audio"].f32, file->melFilters(), 80);
    const int audioFrames = mel.audioFrameCount(); // 430
    const int seek = 100;

    // The default keeps computed frames past the audio, while FramesPastAudio::zero replaces them
    // with 0. Both are 80 × 3000 values, band-major.
    const std::vector<float> kept = mel.window(seek);
    const std::vector<float> zeroed = mel.window(seek, FramesPastAudio::zero);
    ASSERT_EQ(kept.size(), size_t(80 * 3000));
    ASSERT_EQ(zeroed.size(), size_t(80 * 3000));
    for (int m = 0; m < 80; ++m) {
        for (int f = 0; f < 3000; ++f) {
            const size_t i = size_t(m * 3000 + f);
            ASSERT_EQ(kept[i], mel.value(m, seek + f));
            // With seek 100 and 430 audio frames, the zeroed window turns to 0 from column 330 on.
            ASSERT_EQ(zeroed[i], seek + f < audioFrames ? mel.value(m, seek + f) : 0.0f);
        }
    }
    // A window starting past everything computed holds only silence (or zeros).
    for (float v : mel.window(mel.frameCount() + 10))
        ASSERT_EQ(v, mel.silenceValue());
    // A window starting exactly at the first frame past the audio is all zeros under the zero
    // option.
    for (float v : mel.window(audioFrames, FramesPastAudio::zero))
        ASSERT_EQ(v, 0.0f);
    // A negative seek is refused.
    EXPECT_THROW(mel.window(-1), std::invalid_argument);
}

TEST(LogMelSpectrogram, refusesAudioThatIsNotFinite)
{
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The first, a middle and the last of the 1600 samples.
        for (size_t at : {size_t(0), size_t(800), size_t(1599)}) {
            std::vector<float> audio(1600, 0.25f);
            audio[at] = bad;
            EXPECT_THROW(LogMelSpectrogram(audio, file->melFilters(), 80), std::invalid_argument)
                << bad << " at " << at;
        }
    }
    const std::vector<float> audio(1600, 0.25f);
    // Asking for 81 bands with the 80-band fixture's filters is refused as well.
    EXPECT_THROW(LogMelSpectrogram(audio, file->melFilters(), 81), std::invalid_argument);
}
