// What makes the engine fast without changing its results: the dispatched kernels against the
// baseline ones and float64, the pool, the spectrogram's silent frames and the shortened audio
// context.
#include "GoldenFile.h"
#include "support/TemporaryDataFolder.h"

#include "whisper/Half.h"
#include "whisper/Kernels.h"
#include "whisper/Layers.h"
#include "whisper/Model.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/ThreadPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace whisper;
using whisper::test::GoldenFile;
using whisper::test::testDataFile;

namespace {

// Names a kernel set's path for trace messages.
const char *pathName(const Kernels &k) { return kernelPathName(k.path); }

// Uniform floats in [low, high) from a seeded generator, so each seed always gives the same
// vector.
std::vector<float> randomValues(size_t count, float low, float high, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(count);
    for (float &x : v)
        x = d(random);
    return v;
}

// Converts to half by truncation: the exponent is rebiased from 127 to 15 (a difference of 112),
// and the mantissa keeps its top 10 of 23 bits. Anything at or below the half exponent range
// becomes a signed zero. For example 1.0f (0x3f800000) has exponent field 127, giving 15, so
// 0x3c00.
uint16_t halfBits(float value)
{
    // Values here are exactly representable or truncation is good enough: bits are what count.
    uint32_t bits = 0;
    // Copying the bytes reads the float's bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &value, 4);
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 112;
    if (exponent <= 0)
        return static_cast<uint16_t>((bits >> 16) & 0x8000u);
    return static_cast<uint16_t>(((bits >> 16) & 0x8000u) | (uint32_t(exponent) << 10) | ((bits & 0x7fffffu) >> 13));
}

} // namespace

// Runs on every supported kernel path. Counts on either side of 8 and 16, plus larger odd ones,
// reach both full vector steps and leftover elements.
TEST(Kernels, softmaxMatchesFloat64OnEveryPath)
{
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        for (const int count : {1, 7, 8, 9, 17, 448, 1500, 1501}) {
            std::vector<float> row = randomValues(size_t(count), -30.0f, 30.0f, unsigned(count));
            row[0] = -1e30f; // a masked-out score underflows to zero, never to NaN
            const std::vector<float> in = row;
            k->softmax(row.data(), count);
            // The float64 reference subtracts the row's maximum before exponentiating, as a stable
            // softmax does.
            double maximum = -INFINITY;
            for (float x : in)
                maximum = std::max(maximum, double(x));
            double sum = 0;
            for (float x : in)
                sum += std::exp(double(x) - maximum);
            for (int i = 0; i < count; ++i) {
                const double expected = std::exp(double(in[size_t(i)]) - maximum) / sum;
                // The tolerance is 1e-9 absolute plus 2e-6 relative, so the underflowed first
                // entry must come out essentially zero.
                ASSERT_NEAR(row[size_t(i)], expected, 1e-9 + 2e-6 * expected) << "count " << count << " at " << i;
            }
        }
    }
}

TEST(Kernels, geluIsTheErfFormWithinAFewTenMillionths)
{
    std::vector<float> x;
    // A grid with step 2⁻⁹ over [−12, 12], exact in float, followed by signed zeros, tiny values
    // and values far in both tails.
    for (float v = -12.0f; v <= 12.0f; v += 0.001953125f)
        x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 40.0f, -40.0f, 1e4f, -1e4f})
        x.push_back(v);
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        std::vector<float> y = x;
        k->gelu(y.data(), y.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double v = x[i];
            const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            // The allowed error grows with |x|: 1.5e-7 at 0, about 1.9e-6 at 12.
            ASSERT_NEAR(y[i], expected, 1.5e-7 * (1.0 + std::abs(v))) << "x = " << v;
        }
    }
}

TEST(Kernels, layerNormMatchesFloat64OnEveryPath)
{
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        // Widths include 387 so the remainder after vector steps is exercised.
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
            // Population variance (divided by d), with epsilon 1e-5 added inside the square root.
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
    // One extra byte so all 65536 patterns fit after a shift of one byte.
    std::vector<unsigned char> bytes(2 * 65536 + 1);
    for (uint32_t h = 0; h < 65536; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        std::memcpy(bytes.data() + 1 + 2 * h, &bits, 2); // odd address, as in a mapped file
    }
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        std::vector<float> out(65536);
        // Reads from the odd address, so the kernel must not assume 2-byte alignment.
        k->halfToFloat(bytes.data() + 1, out.data(), out.size());
        for (uint32_t h = 0; h < 65536; ++h) {
            const float expected = halfToFloat(static_cast<uint16_t>(h));
            // NaN payloads need only stay NaN. Every other pattern, signed zeros and subnormals
            // included, must widen bit for bit.
            if (std::isnan(expected))
                ASSERT_TRUE(std::isnan(out[h])) << h;
            else
                ASSERT_EQ(std::memcmp(&out[h], &expected, 4), 0) << h;
        }
    }
}

// Cross-attention's keys and values are stored through this conversion: the processor's rounding
// (nearest, ties to even) on every path, the scalar one included.
TEST(Kernels, floatsRoundToTheNearestHalfTiesToEven)
{
    // The halfway and subnormal cases below are written in multiples of this value.
    const float unit = std::ldexp(1.0f, -24); // the smallest subnormal half
    const struct
    {
        float value;
        uint16_t half;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.5f, 0xc100},
        {1.0f + std::ldexp(1.0f, -11), 0x3c00}, // halfway: to the even 1.0
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02}, // halfway: to the even 1 + 2⁻⁹
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01}, // just past halfway
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},
        {65520.0f, 0x7c00}, // halfway to the next (absent) step: infinity
        {1e9f, 0x7c00},
        {-INFINITY, 0xfc00},
        {std::ldexp(1.0f, -14), 0x0400}, // the smallest normal
        {std::ldexp(1.0f, -14) - unit / 2, 0x0400}, // 1023.5 units: to the even 1024
        {unit, 0x0001},
        {unit / 2, 0x0000}, // halfway: to the even 0
        {1.5f * unit, 0x0002},
        {-2.5f * unit, 0x8002},
        {std::ldexp(1.0f, -30), 0x0000},
    };
    // The inputs hold three copies of the table, each paired with its expected half.
    std::vector<float> values;
    std::vector<uint16_t> expected;
    // Enough copies for the vector loops and their tails.
    for (int copy = 0; copy < 3; ++copy) {
        for (const auto &c : cases) {
            values.push_back(c.value);
            expected.push_back(c.half);
        }
    }
    // The scalar conversion is checked against the table on its own, before any kernel path.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(floatToHalf(cases[i].value), cases[i].half) << "case " << i;
    // NaN must map to a half NaN: exponent all ones and a nonzero mantissa.
    EXPECT_EQ(floatToHalf(NAN) & 0x7c00, 0x7c00);
    EXPECT_NE(floatToHalf(NAN) & 0x03ff, 0);

    // Every finite half converts back to itself.
    std::vector<float> all;
    std::vector<uint16_t> allHalves;
    for (uint32_t h = 0; h < 65536; ++h) {
        // NaN halves are skipped, while both infinities stay in the round trip.
        if ((h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0)
            continue;
        all.push_back(halfToFloat(static_cast<uint16_t>(h)));
        allHalves.push_back(static_cast<uint16_t>(h));
    }
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        std::vector<uint16_t> out(values.size());
        // On each path, every copied case must round as the table says, and every finite half
        // widened to float must narrow back to its own bits.
        k->floatToHalf(values.data(), out.data(), out.size());
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], expected[i]) << "case " << i % std::size(cases);
        std::vector<uint16_t> back(all.size());
        k->floatToHalf(all.data(), back.data(), back.size());
        for (size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i], allHalves[i]) << i;
    }
}

// The decoder's single tokens read halves through this kernel: it must give what f32 products over
// the same (widened) weights give.
TEST(Kernels, halfMatrixVectorProductMatchesTheF32One)
{
    // Column counts from 5 to 1541, including odd ones, against 37 rows.
    for (const size_t cols : {size_t(5), size_t(16), size_t(100), size_t(384), size_t(1541)}) {
        const size_t rows = 37;
        const std::vector<float> weights = randomValues(rows * cols, -0.1f, 0.1f, unsigned(cols));
        const std::vector<float> x = randomValues(cols, -2.0f, 2.0f, 3);
        // Stored from byte 1, the same odd alignment a mapped file can give.
        std::vector<unsigned char> halves(2 * rows * cols + 1);
        for (size_t i = 0; i < rows * cols; ++i) {
            const uint16_t h = halfBits(weights[i]);
            std::memcpy(halves.data() + 1 + 2 * i, &h, 2);
        }
        for (const Kernels *k : kernels::supported()) {
            SCOPED_TRACE(std::string(pathName(*k)) + " cols " + std::to_string(cols));
            // The −7 fill shows whether rows outside the requested range [3, 30) are touched.
            std::vector<float> y(rows, -7.0f);
            k->halfGemv(halves.data() + 1, cols, 3, 30, x.data(), y.data());
            for (size_t r = 0; r < rows; ++r) {
                if (r < 3 || r >= 30) {
                    EXPECT_EQ(y[r], -7.0f) << "row " << r << " outside the range was written";
                    continue;
                }
                double expected = 0;
                // The sum of absolute products scales the 1e-6 relative bound, so cancellation in
                // the dot product does not tighten it.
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
    for (const Kernels *k : kernels::supported()) {
        for (const size_t count : {size_t(1), size_t(3), size_t(4), size_t(9), size_t(1500)}) {
            for (const size_t length : {size_t(5), size_t(8), size_t(64), size_t(72), size_t(100)}) {
                SCOPED_TRACE(std::string(pathName(*k)) + " count " + std::to_string(count) + " length "
                             + std::to_string(length));
                // Thirteen unread floats pad each row, so the kernels must step by stride rather
                // than length.
                const size_t stride = length + 13;
                const std::vector<float> rows = randomValues(count * stride, -1.0f, 1.0f, unsigned(count + length));
                const std::vector<float> x = randomValues(length, -1.0f, 1.0f, 5);
                const std::vector<float> w = randomValues(count, 0.0f, 1.0f, 6);
                std::vector<float> scores(count);
                // Each score is the row's dot product with x times 0.125.
                k->stridedGemv(rows.data(), stride, count, x.data(), length, 0.125f, scores.data());
                for (size_t j = 0; j < count; ++j) {
                    double expected = 0;
                    for (size_t c = 0; c < length; ++c)
                        expected += double(rows[j * stride + c]) * x[c];
                    ASSERT_NEAR(scores[j], 0.125 * expected, 1e-6) << j;
                }
                // The 99 fill is expected to be replaced, not added to: the output must equal the
                // weighted sum exactly.
                std::vector<float> sum(length, 99.0f);
                k->weightedRowSum(rows.data(), stride, count, w.data(), length, sum.data());
                for (size_t c = 0; c < length; ++c) {
                    double expected = 0;
                    for (size_t j = 0; j < count; ++j)
                        expected += double(w[j]) * rows[j * stride + c];
                    // The bound grows with the number of rows summed.
                    ASSERT_NEAR(sum[c], expected, 1e-6 * double(count)) << c;
                }
            }
        }
    }
}

// A head's keys and values held as halves, rows of exactly its width.
TEST(Kernels, halfHeadKernelsMatchFloat64)
{
    for (const Kernels *k : kernels::supported()) {
        for (const size_t count : {size_t(1), size_t(3), size_t(9), size_t(1500)}) {
            for (const size_t length : {size_t(5), size_t(8), size_t(64), size_t(72), size_t(136)}) {
                SCOPED_TRACE(std::string(pathName(*k)) + " count " + std::to_string(count) + " length "
                             + std::to_string(length));
                // Rows are contiguous here, with no padding: row j starts at j·length halves.
                const std::vector<float> values = randomValues(count * length, -1.0f, 1.0f, unsigned(count * length));
                std::vector<unsigned char> rows(2 * values.size() + 1);
                for (size_t i = 0; i < values.size(); ++i) {
                    const uint16_t h = halfBits(values[i]);
                    std::memcpy(rows.data() + 1 + 2 * i, &h, 2);
                }
                // Reads half (j, c) from the odd-offset buffer and widens it, giving the exact
                // values the kernel sees.
                const auto row = [&](size_t j, size_t c) {
                    uint16_t h = 0;
                    std::memcpy(&h, rows.data() + 1 + 2 * (j * length + c), 2);
                    return double(halfToFloat(h));
                };
                const std::vector<float> w = randomValues(count, 0.0f, 1.0f, 6);
                std::vector<float> sum(length, 99.0f);
                k->halfWeightedRowSum(rows.data() + 1, count, w.data(), length, sum.data());
                for (size_t c = 0; c < length; ++c) {
                    double expected = 0;
                    for (size_t j = 0; j < count; ++j)
                        expected += double(w[j]) * row(j, c);
                    ASSERT_NEAR(sum[c], expected, 1e-6 * double(count)) << c;
                }
            }
        }
    }
}

// expSum exponentiates each entry in place relative to 3.0 and returns the sum. Inputs lie in
// [−20, 3), so the results lie in (e⁻²³, 1].
TEST(Kernels, expSumMatchesFloat64)
{
    for (const Kernels *k : kernels::supported()) {
        for (const int count : {1, 7, 8, 9, 100, 1500}) {
            SCOPED_TRACE(std::string(pathName(*k)) + " count " + std::to_string(count));
            const std::vector<float> original = randomValues(size_t(count), -20.0f, 3.0f, unsigned(count));
            std::vector<float> row = original;
            const float sum = k->expSum(row.data(), count, 3.0f);
            double expectedSum = 0;
            for (int i = 0; i < count; ++i) {
                const double expected = std::exp(double(original[size_t(i)]) - 3.0);
                expectedSum += expected;
                ASSERT_NEAR(row[size_t(i)], expected, 1e-12 + 2e-6 * expected) << i;
            }
            EXPECT_NEAR(sum, expectedSum, 1e-6 * expectedSum);
        }
    }
}

// The decoding loop's choice and log-probabilities over a vocabulary, with forbidden (−∞) tokens.
TEST(Kernels, maximumAndLogSumExpMatchFloat64)
{
    for (const Kernels *k : kernels::supported()) {
        // The path is forced while the free logSumExp is checked alongside k's own maximum. The
        // processor's best path is restored at the end of the test.
        forceKernelPath(k->path);
        // 51864 is a vocabulary-sized count, and 32/33 straddle a multiple of 32.
        for (const size_t count : {size_t(1), size_t(7), size_t(32), size_t(33), size_t(1500), size_t(51864)}) {
            for (const size_t at : {size_t(0), count / 2, count - 1}) {
                SCOPED_TRACE(std::string(pathName(*k)) + " count " + std::to_string(count) + " largest at "
                             + std::to_string(at));
                std::vector<float> values = randomValues(count, -30.0f, 10.0f, unsigned(count + at));
                // Every third entry from index 1 is −∞. The entry set to 12.5 next may overwrite
                // one of them, so the maximum is known exactly.
                for (size_t i = 1; i < count; i += 3)
                    values[i] = -INFINITY;
                values[at] = 12.5f;
                EXPECT_EQ(k->maximum(values.data(), count), 12.5f);
                double total = 0;
                for (float v : values)
                    total += std::exp(double(v) - 12.5);
                // The reference shifts by the known maximum of 12.5, and −∞ entries contribute
                // exp(−∞) = 0.
                EXPECT_NEAR(logSumExp(values), std::log(total) + 12.5, 1e-6);
            }
        }
        // An all-forbidden row has maximum −∞ and log-sum-exp −∞. The empty list gives −∞ too.
        const std::vector<float> forbidden(40, -INFINITY);
        EXPECT_EQ(k->maximum(forbidden.data(), forbidden.size()), -INFINITY);
        EXPECT_EQ(logSumExp(forbidden), -INFINITY);
        EXPECT_EQ(logSumExp({}), -INFINITY);
    }
    forceKernelPath(bestKernelPath(processorFeatures()));
}

TEST(Kernels, dotAndAxpyMatchFloat64)
{
    for (const Kernels *k : kernels::supported()) {
        SCOPED_TRACE(pathName(*k));
        // n runs from 0 (empty) to 40, covering every remainder after vector steps.
        for (size_t n = 0; n < 41; ++n) {
            const std::vector<float> a = randomValues(n, -1.0f, 1.0f, unsigned(n));
            const std::vector<float> b = randomValues(n, -1.0f, 1.0f, unsigned(n + 100));
            double expected = 0;
            for (size_t i = 0; i < n; ++i)
                expected += double(a[i]) * b[i];
            EXPECT_NEAR(k->dot(a.data(), b.data(), n), expected, 1e-5) << n;
            std::vector<float> y = b;
            // axpy adds 0.5·a into y in place.
            k->axpy(0.5f, a.data(), y.data(), n);
            for (size_t i = 0; i < n; ++i)
                EXPECT_NEAR(y[i], b[i] + 0.5 * a[i], 1e-6);
        }
    }
}

TEST(Kernels, theBestSupportedPathIsChosenAndCanBeForced)
{
    // Before anything is forced, the active path must be the best for this processor's features.
    const KernelPath best = bestKernelPath(processorFeatures());
    EXPECT_EQ(activeKernels().path, best);
    for (const Kernels *k : kernels::supported()) {
        forceKernelPath(k->path);
        EXPECT_EQ(activeKernels().path, k->path);
    }
    // Restores the best path so later tests run on it.
    forceKernelPath(best);
    EXPECT_EQ(activeKernels().path, best);
}

// Cross-attention's keys and values: projected into halves head by head, then attended to by one
// query (blocks of positions merged), a few (one by one) or many (widened per head); against
// float64 over the same halves, on pools that split the blocks differently.
TEST(Layers, halfHeadsProjectAndAttendAsFloat64Does)
{
    const int heads = 3;
    for (const int dh : {8, 64}) {
        // With 3 heads, the model widths are 24 and 192, with inputs of 20.
        const int d = heads * dh;
        const int in = 20;
        for (const int positions : {1, 7, 300, 1500}) {
            const std::vector<float> x = randomValues(size_t(positions) * in, -1.0f, 1.0f, unsigned(positions));
            const std::vector<float> weights = randomValues(size_t(d) * in, -0.5f, 0.5f, unsigned(dh));
            std::vector<unsigned char> weightHalves(2 * weights.size());
            for (size_t i = 0; i < weights.size(); ++i) {
                const uint16_t h = halfBits(weights[i]);
                std::memcpy(weightHalves.data() + 2 * i, &h, 2);
            }
            const std::vector<float> bias = randomValues(size_t(d), -0.5f, 0.5f, 4);
            const std::vector<float> q = randomValues(size_t(130) * d, -2.0f, 2.0f, 5);
            // Keys from the halves without bias, values from f32 weights with one.
            Linear keyLayer;
            // The key layer has only half weights and no bias. The value layer has only f32
            // weights plus a bias, so both weight forms pass through projectHeads.
            keyLayer.weight = {d, in, nullptr, weightHalves.data()};
            Linear valueLayer;
            valueLayer.weight = {d, in, weights.data(), nullptr};
            valueLayer.bias = bias.data();
            std::vector<uint16_t> firstKeys;
            std::vector<uint16_t> firstValues;
            std::vector<double> expected; // [130 × d], from the first pool's halves
            // The first pool's outputs are checked against float64 and kept. Pools of 3 and 8
            // threads must reproduce them bit for bit.
            for (const int threads : {1, 3, 8}) {
                SCOPED_TRACE("head width " + std::to_string(dh) + ", " + std::to_string(positions) + " positions, "
                             + std::to_string(threads) + " threads");
                ThreadPool pool(threads);
                Buffer scratch;
                std::vector<uint16_t> keys(size_t(positions) * d);
                std::vector<uint16_t> values(size_t(positions) * d);
                layers::projectHeads(pool, x.data(), positions, keyLayer, heads, keys.data(), scratch);
                layers::projectHeads(pool, x.data(), positions, valueLayer, heads, values.data(), scratch);
                // Projected halves are laid out head-major: element (head h, position p, column c)
                // sits at (h·positions + p)·dh + c.
                const auto at = [&](const std::vector<uint16_t> &v, int h, int p, int c) {
                    return double(halfToFloat(v[(size_t(h) * positions + size_t(p)) * dh + size_t(c)]));
                };
                if (!expected.empty()) {
                    // The split changes nothing.
                    ASSERT_EQ(keys, firstKeys);
                    ASSERT_EQ(values, firstValues);
                } else {
                    for (int p = 0; p < positions; ++p) {
                        for (int o = 0; o < d; ++o) {
                            double key = 0;
                            double value = bias[size_t(o)];
                            for (int i = 0; i < in; ++i) {
                                uint16_t h = 0;
                                std::memcpy(&h, weightHalves.data() + 2 * (size_t(o) * in + size_t(i)), 2);
                                key += double(x[size_t(p) * in + size_t(i)]) * halfToFloat(h);
                                value += double(x[size_t(p) * in + size_t(i)]) * weights[size_t(o) * in + size_t(i)];
                            }
                            // Within one step of a half either way.
                            ASSERT_NEAR(at(keys, o / dh, p, o % dh), key, std::abs(key) / 1024 + 1e-6)
                                << p << ", " << o;
                            ASSERT_NEAR(at(values, o / dh, p, o % dh), value, std::abs(value) / 1024 + 1e-6)
                                << p << ", " << o;
                        }
                    }
                    firstKeys = keys;
                    firstValues = values;
                    expected.assign(q.size(), 0.0);
                    // Reference attention per query row and head: scaled dot products with 1/√dh,
                    // a max-shifted softmax, then the weighted sum of the head's values into that
                    // head's columns.
                    for (size_t r = 0; r < 130; ++r) {
                        for (int h = 0; h < heads; ++h) {
                            std::vector<double> scores(static_cast<size_t>(positions));
                            double maximum = -INFINITY;
                            for (int p = 0; p < positions; ++p) {
                                double score = 0;
                                for (int c = 0; c < dh; ++c)
                                    score += double(q[r * size_t(d) + size_t(h * dh + c)]) * at(keys, h, p, c);
                                scores[size_t(p)] = score / std::sqrt(double(dh));
                                maximum = std::max(maximum, scores[size_t(p)]);
                            }
                            double sum = 0;
                            for (double &score : scores)
                                sum += (score = std::exp(score - maximum));
                            for (int p = 0; p < positions; ++p) {
                                for (int c = 0; c < dh; ++c)
                                    expected[r * size_t(d) + size_t(h * dh + c)]
                                        += scores[size_t(p)] / sum * at(values, h, p, c);
                            }
                        }
                    }
                }

                const layers::HalfHeads kv {keys.data(), values.data(), positions, heads, dh};
                // Query counts of 1, 3, 6 and 130 reach the single-query, few-query and many-query
                // paths described above.
                for (const int n : {1, 3, 6, 130}) {
                    SCOPED_TRACE(std::to_string(n) + " queries");
                    // In place, as the encoder and decoder may use it.
                    Buffer out(q.begin(), q.begin() + ptrdiff_t(n) * d);
                    layers::attendHalfHeads(pool, out.data(), n, kv, out.data(), scratch);
                    for (size_t i = 0; i < out.size(); ++i)
                        ASSERT_NEAR(out[i], expected[i], 2e-5)
                            << "row " << i / size_t(d) << " column " << i % size_t(d);
                }
            }
        }
    }
}

TEST(ThreadPool, everyIndexRunsOnceWhateverTheSplit)
{
    for (const int threads : {1, 3, 8}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        // Counts include 0 and a prime past 100000. A grain of 1000000 exceeds every count, so the
        // whole range may come as one piece.
        for (const size_t count : {size_t(0), size_t(1), size_t(5), size_t(1000), size_t(100003)}) {
            for (const size_t grain : {size_t(1), size_t(64), size_t(1000000)}) {
                // Atomic counters, because pieces may run on different threads at once.
                std::vector<std::atomic<int>> seen(count);
                pool.parallelFor(count, grain, [&](size_t begin, size_t end) {
                    // Each piece must be a well-formed half-open range.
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

// A pool made to follow the cores takes as many threads as the process may use when it is asked
// (here the affinity of the thread that asks, narrowed and widened again), a fixed one never moves.
TEST(ThreadPool, followsTheCoresTheProcessMayUseWhenAsked)
{
    cpu_set_t original;
    // Saves the affinity, which is both the upper bound on availableCores and the state restored
    // later.
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const int all = ThreadPool::availableCores();
    ASSERT_GE(all, 1);
    ASSERT_LE(all, CPU_COUNT(&original));
    // Affinity is changed on a separate thread: sched_setaffinity with pid 0 applies to the
    // calling thread only, so the test's own thread keeps its CPUs.
    std::thread([&] {
        ThreadPool following;
        ThreadPool fixed(3);
        EXPECT_EQ(following.threadCount(), all);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Narrows to the first CPU the original set allows.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(ThreadPool::availableCores(), 1);
        following.followAvailableCores();
        // Only the following pool shrinks to one thread; the fixed pool of 3 stays at 3.
        fixed.followAvailableCores();
        EXPECT_EQ(following.threadCount(), 1);
        EXPECT_EQ(fixed.threadCount(), 3);
        std::atomic<size_t> total {0};
        // A one-thread pool still covers all 1000 indices.
        following.parallelFor(1000, 1, [&](size_t begin, size_t end) { total += end - begin; });
        EXPECT_EQ(total.load(), 1000u);

        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
        // With the original affinity back, following again returns the pool to every available
        // core.
        following.followAvailableCores();
        EXPECT_EQ(following.threadCount(), all);
        std::vector<std::atomic<int>> seen(100003);
        following.parallelFor(seen.size(), 64, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                seen[i].fetch_add(1);
        });
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto &v) { return v.load() == 1; }));
    }).join();
}

// The cgroup's processor quota in whole cores, the tightest of its own and every parent's.
TEST(ThreadPool, takesTheTightestCgroupQuotaAbove)
{
    quill::test::TemporaryDataFolder folder;
    // A fake cgroup filesystem root and a fake cgroup file for this process, both inside a
    // temporary folder.
    const std::filesystem::path root = folder.filePath(QStringLiteral("fs")).toStdString();
    const std::string self = folder.filePath(QStringLiteral("cgroup")).toStdString();
    const auto write = [](const std::filesystem::path &path, const std::string &text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    struct Case
    {
        const char *cgroupFile;
        const char *top; // cpu.max of /a ("": none)
        const char *inner; // of /a/b
        int expected;
    };
    // Each cpu.max reads as quota and period, rounded up to whole cores, with "max" meaning no
    // limit (INT_MAX). For example 250000/100000 is 2.5, giving 3. In the third case the parent's
    // 1.5 gives 2, below the child's 4. In the fifth case the v1 line is skipped and the v2 path
    // is used, even without a trailing newline. A file with only v1 lines gives no limit.
    const Case cases[] = {
        {"0::/a/b\n", "max 100000\n", "max 100000\n", INT_MAX},
        {"0::/a/b\n", "", "250000 100000\n", 3},
        {"0::/a/b\n", "150000 100000\n", "400000 100000\n", 2},
        {"0::/a/b\n", "50000 100000\n", "", 1},
        {"12:cpu:/x\n0::/a/b\n", "", "100000 100000", 1},
        {"4:cpu,cpuacct:/a/b\n", "100000 100000\n", "100000 100000\n", INT_MAX}, // v1 only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cgroupFile) + " /a " + c.top + " /a/b " + c.inner);
        // Each case starts from an empty tree, so no cpu.max file survives from an earlier case.
        std::filesystem::remove_all(root);
        write(self, c.cgroupFile);
        // Creates /a/b even when it has no cpu.max of its own.
        write(root / "a" / "b" / "cgroup.procs", "");
        if (*c.top)
            write(root / "a" / "cpu.max", c.top);
        if (*c.inner)
            write(root / "a" / "b" / "cpu.max", c.inner);
        EXPECT_EQ(ThreadPool::cgroupCoreLimit(self, root.string()), c.expected);
    }
}

// Threads joining a pass: the processors no other program's thread is ready to run on, while
// that is at least a third of the pool's threads; all of them on a machine busier than that.
TEST(ThreadPool, joinsAsManyThreadsAsTheMachineHasFreeProcessors)
{
    struct Case
    {
        int threads, cpus, others, expected;
        const char *what;
    };
    // The free count is cpus − others. For example 8 threads, 8 CPUs and 5 busy leave 3 free, at
    // least a third of 8, so 3 join. With 6 busy only 2 are free, under a third, so all 8 join. A
    // negative count leaves more free than threads, and the count stays capped at the pool's 8.
    const Case cases[] = {
        {8, 8, 0, 8, "idle"},
        {8, 8, 2, 6, "a quarter busy"},
        {8, 8, 4, 4, "half busy"},
        {8, 8, 5, 3, "three free"},
        {8, 8, 6, 8, "most busy: a fair share of the machine"},
        {8, 8, 8, 8, "all busy"},
        {8, 8, 40, 8, "overloaded"},
        {8, 16, 8, 8, "each core's second hardware thread free"},
        {8, 16, 10, 6, "six hardware threads free"},
        {4, 8, 0, 4, "a quota of four cores"},
        {3, 8, 6, 2, "two free of three"},
        {3, 8, 7, 1, "one free of three"},
        {1, 8, 8, 1, "one thread"},
        {8, 8, -3, 8, "ours counted too often"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ThreadPool::joiningThreads(c.threads, c.cpus, c.others), c.expected) << c.what;
}

TEST(ThreadPool, readsTheRunnableThreadsOfALoadavgFile)
{
    quill::test::TemporaryDataFolder folder;
    const std::string file = folder.filePath(QStringLiteral("loadavg")).toStdString();
    // The fourth field is running/total, and the running count is returned. A missing field, a
    // non-numeric count or an empty file gives −1.
    const std::pair<const char *, int> cases[] = {
        {"0.52 0.58 0.59 3/1043 12345\n", 3},
        {"12.00 9.10 4.20 17/980 4242\n", 17},
        {"0.52 0.58 0.59\n", -1},
        {"0.52 0.58 0.59 x/1043 12345\n", -1},
        {"", -1},
    };
    for (const auto &[text, expected] : cases) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(ThreadPool::runnableThreads(file.c_str()), expected) << text;
    }
    // An unreadable file also gives −1.
    EXPECT_EQ(ThreadPool::runnableThreads((file + ".missing").c_str()), -1);
    // The thread asking is running.
    EXPECT_GE(ThreadPool::runnableThreads(), 1);
}

// With other programs busy on half the processors, only half the pool's threads take pieces and the
// rest sleep; once the processors are free again all join. The pieces stay the same throughout.
TEST(ThreadPool, passesFollowTheLoadWithTheSamePieces)
{
    std::atomic<int> others {4};
    // The third argument supplies the count of other programs' runnable threads, so the test sets
    // the load directly. The pool has 8 threads on 8 CPUs.
    ThreadPool pool(8, 8, [&]() -> std::optional<int> { return others.load(); });
    const auto pass = [&](std::set<std::thread::id> &threads) {
        std::mutex lock;
        std::set<std::pair<size_t, size_t>> pieces;
        // 100000 indices with grain 64. Each recorded piece, with the thread that ran it, shows
        // how the work was split.
        pool.parallelFor(100000, 64, [&](size_t begin, size_t end) {
            // Long enough for every awake worker to come for a piece.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) { }
            const std::lock_guard guard(lock);
            pieces.emplace(begin, end);
            threads.insert(std::this_thread::get_id());
        });
        return pieces;
    };
    // Runs passes until the condition holds. It gives up with false after 60 seconds.
    const auto passesUntil = [&](const std::function<bool()> &condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    };
    std::set<std::thread::id> busyThreads;
    const auto pieces = pass(busyThreads);
    // With 4 of 8 processors taken, 4 threads join. The pool keeps all 8.
    EXPECT_EQ(pool.joiningCount(), 4);
    EXPECT_EQ(pool.threadCount(), 8);
    for (int round = 0; round < 20; ++round)
        EXPECT_EQ(pass(busyThreads), pieces);
    // Every busy pass together used at most 4 distinct threads.
    EXPECT_LE(busyThreads.size(), 4u);

    // Free again: the load is looked at every few milliseconds, so passes until it has been.
    others = 0;
    std::set<std::thread::id> idleThreads;
    EXPECT_TRUE(passesUntil([&] {
        EXPECT_EQ(pass(idleThreads), pieces);
        // Done once all 8 join and more than 4 distinct threads have run pieces. Every pass on the
        // way must still cut the same pieces.
        return pool.joiningCount() == 8 && idleThreads.size() > 4;
    }));
}

TEST(ThreadPool, passesFromSeveralThreadsAtOnceAllComplete)
{
    ThreadPool pool(4);
    std::vector<std::thread> callers;
    std::atomic<long> total {0};
    // Four callers each make 200 passes of 1000 indices on one shared pool.
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                pool.parallelFor(1000, 10, [&](size_t begin, size_t end) { total += long(end - begin); });
            }
        });
    }
    for (std::thread &t : callers)
        t.join();
    // 4 × 200 × 1000 = 800000: no index of any pass is lost or run twice.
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
    // One thread and four give byte-identical values.
    EXPECT_EQ(std::memcmp(a.values().data(), b.values().data(), a.values().size() * sizeof(float)), 0);
    // The last frame reaching into the audio is the one centred 200 samples or less past it.
    const int lastTouching = int((audio.size() + 200 + 159) / 160) - 1;
    bool loud = false;
    for (int m = 0; m < 80; ++m) {
        loud = loud || a.value(m, lastTouching) != a.silenceValue();
        // Samples every 97th frame past it, which must equal the silence value exactly.
        for (int f = lastTouching + 1; f < a.frameCount(); f += 97)
            ASSERT_EQ(a.value(m, f), a.silenceValue()) << m << ", " << f;
    }
    // The last touching frame differs from silence in at least one band, so the boundary is not
    // set too early.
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
    // Full is always 1500. The automatic cases fit frames / 2 + 128, never below 500, and 1500
    // once frames pass 2000. For example 1000 frames give 628, 746 give 501, 744 give 500, and
    // 2001 give 1500.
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
    // One decoder starts from the shortened context and the other from the full one, over the same
    // spectrogram.
    ModelWindowDecoder shortened(model, mel, FramesPastAudio::logMelOfSilence, AudioContext::automatic);
    ModelWindowDecoder full(model, mel);
    const std::vector<int32_t> initial {50257, 50362};
    const std::vector<int> positions {0, 1};
    for (ModelWindowDecoder *d : {&shortened, &full})
        d->encodeWindow(0, mel.audioFrameCount());
    EXPECT_EQ(shortened.audioPositions(), 500);
    EXPECT_EQ(full.audioPositions(), 1500);
    // A full context cannot widen, and a shortened one widens once to 1500 and then reports false.
    EXPECT_FALSE(full.widenAudioContext());
    ASSERT_TRUE(shortened.widenAudioContext());
    EXPECT_EQ(shortened.audioPositions(), 1500);
    EXPECT_FALSE(shortened.widenAudioContext());
    // After widening, the first decoding step from the same initial tokens and positions must
    // match the full decoder within 1e-5.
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
