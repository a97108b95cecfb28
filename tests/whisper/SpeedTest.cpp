// What makes the engine fast without changing its results: the dispatched kernels against the
// baseline ones and float64, the pool, the spectrogram's silent frames and the shortened audio
// context.
#include "GoldenFile.h"

#include "whisper/Half.h"
#include "whisper/Kernels.h"
#include "whisper/Model.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using namespace whisper;
using whisper::test::GoldenFile;
using whisper::test::testDataFile;

namespace {

std::vector<const Kernels *> supportedKernels()
{
    std::vector<const Kernels *> all {&kernels::baseline()};
    if (kernelPathSupported(KernelPath::avx2))
        all.push_back(&kernels::avx2());
    return all;
}

const char *pathName(const Kernels &k) { return k.path == KernelPath::avx2 ? "avx2" : "baseline"; }

std::vector<float> randomValues(size_t count, float low, float high, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(count);
    for (float &x : v)
        x = d(random);
    return v;
}

uint16_t halfBits(float value)
{
    // Values here are exactly representable or truncation is good enough: bits are what count.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 112;
    if (exponent <= 0)
        return static_cast<uint16_t>((bits >> 16) & 0x8000u);
    return static_cast<uint16_t>(((bits >> 16) & 0x8000u) | (uint32_t(exponent) << 10) | ((bits & 0x7fffffu) >> 13));
}

} // namespace

TEST(Kernels, softmaxMatchesFloat64OnEveryPath)
{
    for (const Kernels *k : supportedKernels()) {
        SCOPED_TRACE(pathName(*k));
        for (const int count : {1, 7, 8, 9, 17, 448, 1500, 1501}) {
            std::vector<float> row = randomValues(size_t(count), -30.0f, 30.0f, unsigned(count));
            row[0] = -1e30f; // a masked-out score underflows to zero, never to NaN
            const std::vector<float> in = row;
            k->softmax(row.data(), count);
            double maximum = -INFINITY;
            for (float x : in)
                maximum = std::max(maximum, double(x));
            double sum = 0;
            for (float x : in)
                sum += std::exp(double(x) - maximum);
            for (int i = 0; i < count; ++i) {
                const double expected = std::exp(double(in[size_t(i)]) - maximum) / sum;
                ASSERT_NEAR(row[size_t(i)], expected, 1e-9 + 2e-6 * expected) << "count " << count << " at " << i;
            }
        }
    }
}

TEST(Kernels, geluIsTheErfFormWithinAFewTenMillionths)
{
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.001953125f)
        x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 40.0f, -40.0f, 1e4f, -1e4f})
        x.push_back(v);
    for (const Kernels *k : supportedKernels()) {
        SCOPED_TRACE(pathName(*k));
        std::vector<float> y = x;
        k->gelu(y.data(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double v = x[i];
            const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            ASSERT_NEAR(y[i], expected, 1.5e-7 * (1.0 + std::abs(v))) << "x = " << v;
        }
    }
}

TEST(Kernels, layerNormMatchesFloat64OnEveryPath)
{
    for (const Kernels *k : supportedKernels()) {
        SCOPED_TRACE(pathName(*k));
        for (const int d : {8, 64, 384, 387, 1280}) {
            const std::vector<float> x = randomValues(size_t(d), -3.0f, 5.0f, unsigned(d));
            const std::vector<float> gain = randomValues(size_t(d), 0.5f, 1.5f, 7);
            const std::vector<float> bias = randomValues(size_t(d), -0.5f, 0.5f, 8);
            std::vector<float> y(static_cast<size_t>(d));
            k->layerNorm(x.data(), d, gain.data(), bias.data(), y.data());
            double mean = 0;
            for (float v : x)
                mean += v;
            mean /= d;
            double var = 0;
            for (float v : x)
                var += (v - mean) * (v - mean);
            var /= d;
            for (size_t i = 0; i < size_t(d); ++i) {
                const double expected = (x[i] - mean) / std::sqrt(var + 1e-5) * gain[i] + bias[i];
                ASSERT_NEAR(y[i], expected, 2e-6 * (1.0 + std::abs(expected))) << "d " << d << " at " << i;
            }
        }
    }
}

TEST(Kernels, halvesWidenExactlyAtAnyAlignment)
{
    std::vector<unsigned char> bytes(2 * 65536 + 1);
    for (uint32_t h = 0; h < 65536; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        std::memcpy(bytes.data() + 1 + 2 * h, &bits, 2); // odd address, as in a mapped file
    }
    for (const Kernels *k : supportedKernels()) {
        SCOPED_TRACE(pathName(*k));
        std::vector<float> out(65536);
        k->halfToFloat(bytes.data() + 1, out.data(), out.size());
        for (uint32_t h = 0; h < 65536; ++h) {
            const float expected = halfToFloat(static_cast<uint16_t>(h));
            if (std::isnan(expected))
                ASSERT_TRUE(std::isnan(out[h])) << h;
            else
                ASSERT_EQ(std::memcmp(&out[h], &expected, 4), 0) << h;
        }
    }
}

// The decoder's single tokens read halves through this kernel: it must give what f32 products over
// the same (widened) weights give.
TEST(Kernels, halfMatrixVectorProductMatchesTheF32One)
{
    for (const size_t cols : {size_t(5), size_t(16), size_t(100), size_t(384), size_t(1541)}) {
        const size_t rows = 37;
        const std::vector<float> weights = randomValues(rows * cols, -0.1f, 0.1f, unsigned(cols));
        const std::vector<float> x = randomValues(cols, -2.0f, 2.0f, 3);
        std::vector<unsigned char> halves(2 * rows * cols + 1);
        for (size_t i = 0; i < rows * cols; ++i) {
            const uint16_t h = halfBits(weights[i]);
            std::memcpy(halves.data() + 1 + 2 * i, &h, 2);
        }
        for (const Kernels *k : supportedKernels()) {
            SCOPED_TRACE(std::string(pathName(*k)) + " cols " + std::to_string(cols));
            std::vector<float> y(rows, -7.0f);
            k->halfGemv(halves.data() + 1, cols, 3, 30, x.data(), y.data());
            for (size_t r = 0; r < rows; ++r) {
                if (r < 3 || r >= 30) {
                    EXPECT_EQ(y[r], -7.0f) << "row " << r << " outside the range was written";
                    continue;
                }
                double expected = 0;
                double scale = 0;
                for (size_t c = 0; c < cols; ++c) {
                    uint16_t h = 0;
                    std::memcpy(&h, halves.data() + 1 + 2 * (r * cols + c), 2);
                    expected += double(halfToFloat(h)) * x[c];
                    scale += std::abs(double(halfToFloat(h)) * x[c]);
                }
                ASSERT_NEAR(y[r], expected, 1e-6 * scale + 1e-9) << "row " << r;
            }
        }
    }
}

TEST(Kernels, attentionRowKernelsMatchFloat64)
{
    // A head's slice of rows laid out with the model's stride, odd sizes to reach every tail.
    for (const Kernels *k : supportedKernels()) {
        for (const size_t count : {size_t(1), size_t(3), size_t(4), size_t(9), size_t(1500)}) {
            for (const size_t length : {size_t(5), size_t(8), size_t(64), size_t(72), size_t(100)}) {
                SCOPED_TRACE(std::string(pathName(*k)) + " count " + std::to_string(count) + " length "
                             + std::to_string(length));
                const size_t stride = length + 13;
                const std::vector<float> rows = randomValues(count * stride, -1.0f, 1.0f, unsigned(count + length));
                const std::vector<float> x = randomValues(length, -1.0f, 1.0f, 5);
                const std::vector<float> w = randomValues(count, 0.0f, 1.0f, 6);
                std::vector<float> scores(count);
                k->stridedGemv(rows.data(), stride, count, x.data(), length, 0.125f, scores.data());
                for (size_t j = 0; j < count; ++j) {
                    double expected = 0;
                    for (size_t c = 0; c < length; ++c)
                        expected += double(rows[j * stride + c]) * x[c];
                    ASSERT_NEAR(scores[j], 0.125 * expected, 1e-6) << j;
                }
                std::vector<float> sum(length, 99.0f);
                k->weightedRowSum(rows.data(), stride, count, w.data(), length, sum.data());
                for (size_t c = 0; c < length; ++c) {
                    double expected = 0;
                    for (size_t j = 0; j < count; ++j)
                        expected += double(w[j]) * rows[j * stride + c];
                    ASSERT_NEAR(sum[c], expected, 1e-6 * double(count)) << c;
                }
            }
        }
    }
}

TEST(Kernels, dotAndAxpyMatchFloat64)
{
    for (const Kernels *k : supportedKernels()) {
        SCOPED_TRACE(pathName(*k));
        for (size_t n = 0; n < 41; ++n) {
            const std::vector<float> a = randomValues(n, -1.0f, 1.0f, unsigned(n));
            const std::vector<float> b = randomValues(n, -1.0f, 1.0f, unsigned(n + 100));
            double expected = 0;
            for (size_t i = 0; i < n; ++i)
                expected += double(a[i]) * b[i];
            EXPECT_NEAR(k->dot(a.data(), b.data(), n), expected, 1e-5) << n;
            std::vector<float> y = b;
            k->axpy(0.5f, a.data(), y.data(), n);
            for (size_t i = 0; i < n; ++i)
                EXPECT_NEAR(y[i], b[i] + 0.5 * a[i], 1e-6);
        }
    }
}

TEST(Kernels, theBestSupportedPathIsChosenAndCanBeForced)
{
    const KernelPath best = kernelPathSupported(KernelPath::avx2) ? KernelPath::avx2 : KernelPath::baseline;
    EXPECT_EQ(activeKernels().path, best);
    forceKernelPath(KernelPath::baseline);
    EXPECT_EQ(activeKernels().path, KernelPath::baseline);
    forceKernelPath(best);
    EXPECT_EQ(activeKernels().path, best);
}

TEST(ThreadPool, everyIndexRunsOnceWhateverTheSplit)
{
    for (const int threads : {1, 3, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (const size_t count : {size_t(0), size_t(1), size_t(5), size_t(1000), size_t(100003)}) {
            for (const size_t grain : {size_t(1), size_t(64), size_t(1000000)}) {
                std::vector<std::atomic<int>> seen(count);
                pool.parallelFor(count, grain, [&](size_t begin, size_t end) {
                    ASSERT_LE(begin, end);
                    for (size_t i = begin; i < end; ++i)
                        seen[i].fetch_add(1);
                });
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(seen[i].load(), 1) << threads << " threads, count " << count << ", grain " << grain;
            }
        }
    }
    EXPECT_GE(ThreadPool::physicalCoreCount(), 1);
}

TEST(ThreadPool, passesFromSeveralThreadsAtOnceAllComplete)
{
    ThreadPool pool(4);
    std::vector<std::thread> callers;
    std::atomic<long> total {0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                pool.parallelFor(1000, 10, [&](size_t begin, size_t end) { total += long(end - begin); });
            }
        });
    }
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(total.load(), 4L * 200 * 1000);
}

TEST(Spectrogram, framesTouchingNoAudioAreSilenceAndThreadsChangeNothing)
{
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    const GoldenFile golden(testDataFile("golden-80.bin"));
    const std::vector<float> &audio = golden["audio"].f32;
    ThreadPool one(1);
    ThreadPool four(4);
    const LogMelSpectrogram a(audio, file->melFilters(), 80, &one);
    const LogMelSpectrogram b(audio, file->melFilters(), 80, &four);
    ASSERT_EQ(a.values().size(), b.values().size());
    EXPECT_EQ(std::memcmp(a.values().data(), b.values().data(), a.values().size() * sizeof(float)), 0);
    // The last frame reaching into the audio is the one centred 200 samples or less past it.
    const int lastTouching = int((audio.size() + 200 + 159) / 160) - 1;
    bool loud = false;
    for (int m = 0; m < 80; ++m) {
        loud = loud || a.value(m, lastTouching) != a.silenceValue();
        for (int f = lastTouching + 1; f < a.frameCount(); f += 97)
            ASSERT_EQ(a.value(m, f), a.silenceValue()) << m << ", " << f;
    }
    EXPECT_TRUE(loud);
}

TEST(AudioContext, shortWindowsTakeFewerPositionsNeverUnderTenSeconds)
{
    struct Case
    {
        AudioContext context;
        int frames;
        int positions;
    };
    for (const Case &c : std::initializer_list<Case> {
             {AudioContext::full, 100, 1500},
             {AudioContext::full, 3000, 1500},
             {AudioContext::automatic, 0, 500},
             {AudioContext::automatic, 430, 500},
             {AudioContext::automatic, 744, 500},
             {AudioContext::automatic, 746, 501},
             {AudioContext::automatic, 1000, 628},
             {AudioContext::automatic, 2000, 1128},
             {AudioContext::automatic, 2001, 1500},
             {AudioContext::automatic, 3000, 1500},
         }) {
        EXPECT_EQ(audioContextPositions(c.context, c.frames, 1500), c.positions) << c.frames;
    }
}

TEST(AudioContext, aShortenedWindowWidensToWhatAFullOneGives)
{
    const auto model = Model::load(testDataFile("fixture-80.bin"));
    const GoldenFile golden(testDataFile("golden-80.bin"));
    const LogMelSpectrogram mel(golden["audio"].f32, model->file().melFilters(), 80);
    ModelWindowDecoder shortened(model, mel, FramesPastAudio::logMelOfSilence, AudioContext::automatic);
    ModelWindowDecoder full(model, mel);
    const std::vector<int32_t> initial {50257, 50362};
    const std::vector<int> positions {0, 1};
    for (ModelWindowDecoder *d : {&shortened, &full})
        d->encodeWindow(0, mel.audioFrameCount());
    EXPECT_EQ(shortened.audioPositions(), 500);
    EXPECT_EQ(full.audioPositions(), 1500);
    EXPECT_FALSE(full.widenAudioContext());
    ASSERT_TRUE(shortened.widenAudioContext());
    EXPECT_EQ(shortened.audioPositions(), 1500);
    EXPECT_FALSE(shortened.widenAudioContext());
    const auto a = shortened.start(initial, positions);
    const auto b = full.start(initial, positions);
    ASSERT_EQ(a.size(), b.size());
    for (size_t r = 0; r < a.size(); ++r) {
        for (size_t i = 0; i < a[r].size(); ++i)
            ASSERT_NEAR(a[r][i], b[r][i], 1e-5) << r << ", " << i;
    }
    // The next window starts shortened again.
    shortened.encodeWindow(0, 1000);
    EXPECT_EQ(shortened.audioPositions(), 628);
}
