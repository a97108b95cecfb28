// The matrix products on each kernel path against float64, their split across the pool, and the
// choice of path from the processor's features.
#include "whisper/Half.h"
#include "whisper/Kernels.h"
#include "whisper/Layers.h"
#include "whisper/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace whisper;

namespace {

// Uniform values in [-1, 1) from a seeded generator, so every run sees the same operands.
std::vector<float> randomValues(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float &x : v)
        x = d(random);
    return v;
}

// The flags of the first processor in /proc/cpuinfo, as the kernel reports them.
std::set<std::string> cpuinfoFlags()
{
    // If /proc/cpuinfo can't be opened, the loop ends at once and the set comes back empty, which
    // the machine test then reports.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // rfind at position 0 matches only lines that begin with flags; the flags are the words
        // after the first colon.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string w; words >> w;)
                flags.insert(w);
            return flags;
        }
    }
    return {};
}

// op(B) stored as the product reads it: [k × n], or [n × k] when transposed, in f32 or halves,
// rows stride values apart (a few more than they hold).
struct StoredOperand
{
    std::vector<float> values; // what the product sees: halves already rounded
    std::vector<uint16_t> halves;
    ProductOperand operand;

    // Rows hold n values when transposed and k values otherwise. For example, n 7 and k 3
    // untransposed give 3 rows of stride 10, whose three padding values per row the product must
    // skip.
    StoredOperand(int n, int k, bool transposed, bool half, unsigned seed)
    {
        const size_t rows = transposed ? size_t(n) : size_t(k);
        const size_t stride = (transposed ? size_t(k) : size_t(n)) + 3;
        values = randomValues(rows * stride, seed);
        if (half) {
            halves.resize(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                // Each value is rounded through a half and read back, so the float64 reference
                // uses exactly the numbers the product reads from the halves.
                halves[i] = floatToHalf(values[i]);
                values[i] = halfToFloat(halves[i]);
            }
            operand.halves = reinterpret_cast<const unsigned char *>(halves.data());
        } else {
            operand.values = values.data();
        }
        operand.stride = stride;
        operand.transposed = transposed;
    }

    double at(int p, int j) const // op(B)[p][j]
    {
        // Indexes op(B) by its logical row p and column j, whichever way it is stored.
        return operand.transposed ? values[size_t(j) * operand.stride + size_t(p)]
                                  : values[size_t(p) * operand.stride + size_t(j)];
    }
};

} // namespace

TEST(KernelChoice, isTheBestTheFeaturesAllow)
{
    struct Case
    {
        CpuFeatures features;
        KernelPath expected;
    };
    // A missing avx2 or fma drops even an avx512f processor to baseline, and avx2 with fma but
    // without f16c is baseline too, not AVX2.
    const Case cases[] = {
        {{.avx2 = true, .fma = true, .f16c = true, .avx512f = true}, KernelPath::avx512},
        {{.avx2 = true, .fma = true, .f16c = true, .avx512f = false}, KernelPath::avx2},
        {{.avx2 = false, .fma = false, .f16c = false, .avx512f = false}, KernelPath::baseline},
        // A feature missing under the others: never a path that would fault.
        {{.avx2 = true, .fma = false, .f16c = true, .avx512f = true}, KernelPath::baseline},
        {{.avx2 = true, .fma = true, .f16c = false, .avx512f = false}, KernelPath::baseline},
        {{.avx2 = false, .fma = true, .f16c = true, .avx512f = true}, KernelPath::baseline},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("avx2 ") + (c.features.avx2 ? "1" : "0") + " fma " + (c.features.fma ? "1" : "0")
                     + " f16c " + (c.features.f16c ? "1" : "0") + " avx512f " + (c.features.avx512f ? "1" : "0"));
        EXPECT_EQ(bestKernelPath(c.features), c.expected);
    }
    EXPECT_STREQ(kernelPathName(KernelPath::avx512), "AVX-512");
    EXPECT_STREQ(kernelPathName(KernelPath::avx2), "AVX2+FMA");
    EXPECT_STREQ(kernelPathName(KernelPath::baseline), "SSE2");
}

TEST(KernelChoice, onThisMachineIsTheBestItsCpuinfoFlagsAllow)
{
    // The flags the kernel reports are the reference that processorFeatures must agree with.
    const std::set<std::string> flags = cpuinfoFlags();
    ASSERT_FALSE(flags.empty()) << "no flags in /proc/cpuinfo";
    const CpuFeatures fromFlags {.avx2 = flags.contains("avx2"),
                                 .fma = flags.contains("fma"),
                                 .f16c = flags.contains("f16c"),
                                 .avx512f = flags.contains("avx512f")};
    const CpuFeatures asked = processorFeatures();
    EXPECT_EQ(asked.avx2, fromFlags.avx2);
    EXPECT_EQ(asked.fma, fromFlags.fma);
    EXPECT_EQ(asked.f16c, fromFlags.f16c);
    EXPECT_EQ(asked.avx512f, fromFlags.avx512f);
    const KernelPath best = bestKernelPath(fromFlags);
    // The forced path must become active, and its description must start with its name. This
    // leaves the best path forced for the tests that follow.
    forceKernelPath(best);
    EXPECT_EQ(activeKernels().path, best);
    EXPECT_EQ(kernelPathDescription().rfind(kernelPathName(best), 0), 0u) << kernelPathDescription();
    // Nothing better than the flags allow can be forced.
    if (best != KernelPath::avx512) {
        EXPECT_THROW(forceKernelPath(KernelPath::avx512), std::invalid_argument);
    }
}

// QUILL_WHISPER_KERNELS: a path the processor runs is taken; one it can't, or an unknown name, is
// refused with the reason and the best path kept.
TEST(KernelChoice, theVariableTakesAPathTheProcessorRunsAndRefusesOthers)
{
    const CpuFeatures all {.avx2 = true, .fma = true, .f16c = true, .avx512f = true};
    const CpuFeatures avx2Only {.avx2 = true, .fma = true, .f16c = true, .avx512f = false};
    const CpuFeatures none {};
    struct Case
    {
        const char *value;
        CpuFeatures features;
        KernelPath path;
        bool fromVariable;
        const char *refusal; // part of it; nullptr: none
    };
    // An unset or empty variable takes the best path and doesn't count as coming from the
    // variable. Names are lowercase and matched exactly, so AVX2 is unknown. A refusal keeps the
    // best path and leaves fromVariable false.
    const Case cases[] = {
        {nullptr, all, KernelPath::avx512, false, nullptr},
        {"", avx2Only, KernelPath::avx2, false, nullptr},
        {"sse2", all, KernelPath::baseline, true, nullptr},
        {"avx2", all, KernelPath::avx2, true, nullptr},
        {"avx512", all, KernelPath::avx512, true, nullptr},
        {"sse2", none, KernelPath::baseline, true, nullptr},
        {"avx512", avx2Only, KernelPath::avx2, false, "can't run the AVX-512 kernels (the best it runs: AVX2+FMA)"},
        {"avx2", none, KernelPath::baseline, false, "can't run the AVX2+FMA kernels (the best it runs: SSE2)"},
        {"AVX2", all, KernelPath::avx512, false, "unknown kernel path \"AVX2\" (sse2, avx2 or avx512)"},
        {"neon", avx2Only, KernelPath::avx2, false, "unknown kernel path \"neon\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const KernelChoice choice = chooseKernelPath(c.value, c.features);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.fromVariable, c.fromVariable);
        if (c.refusal) {
            // Every refusal begins with the variable's assignment followed by refused:, and the
            // reason comes after that.
            EXPECT_EQ(choice.refusal.rfind(std::string("QUILL_WHISPER_KERNELS=") + c.value + " refused: ", 0), 0u)
                << choice.refusal;
            EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
        } else {
            EXPECT_EQ(choice.refusal, "");
        }
    }
}

// Shapes across every edge: a tile's rows and panel's columns cut, k across blocks, one of each.
TEST(Products, matchFloat64OnEveryPathForEveryOperand)
{
    struct Shape
    {
        int m, n, k;
    };
    const Shape shapes[] = {{1, 1, 1}, {5, 7, 3}, {13, 33, 200}, {37, 70, 513}, {150, 65, 64}, {12, 32, 192}};
    for (const Kernels *kernels : kernels::supported()) {
        for (const Shape &s : shapes) {
            for (const bool transposed : {true, false}) {
                for (const bool half : {false, true}) {
                    for (const float alpha : {1.0f, 0.125f}) {
                        SCOPED_TRACE(std::string(kernelPathName(kernels->path)) + " " + std::to_string(s.m) + "×"
                                     + std::to_string(s.n) + "×" + std::to_string(s.k) + (transposed ? " Bᵀ" : " B")
                                     + (half ? " halves" : " f32") + " alpha " + std::to_string(alpha));
                        // Padding of 2 in A and 5 in C checks that the product steps rows by lda
                        // and ldc, not by k and n.
                        const size_t lda = size_t(s.k) + 2;
                        const size_t ldc = size_t(s.n) + 5;
                        const std::vector<float> a = randomValues(size_t(s.m) * lda, 11);
                        const StoredOperand b(s.n, s.k, transposed, half, 12);
                        // C starts at 7.0, and the expected values contain no 7, so the product
                        // must overwrite C rather than add to it; the padding past n must still
                        // hold 7 afterwards.
                        std::vector<float> c(size_t(s.m) * ldc, 7.0f);
                        multiply(*kernels, s.m, s.n, s.k, alpha, a.data(), lda, b.operand, c.data(), ldc);
                        for (int i = 0; i < s.m; ++i) {
                            for (int j = 0; j < s.n; ++j) {
                                double expected = 0;
                                double scale = 0;
                                for (int p = 0; p < s.k; ++p) {
                                    expected += double(a[size_t(i) * lda + size_t(p)]) * b.at(p, j);
                                    scale += std::abs(double(a[size_t(i) * lda + size_t(p)]) * b.at(p, j));
                                }
                                expected *= alpha;
                                // The tolerance grows with alpha and with the sum of absolute
                                // terms, so a long k with cancelling terms is allowed more
                                // rounding. For example, alpha 0.125 and scale 40 allow 1e-6 ·
                                // 0.125 · 41 ≈ 5.1e-6.
                                ASSERT_NEAR(c[size_t(i) * ldc + size_t(j)], expected, 1e-6 * alpha * (1.0 + scale))
                                    << "at " << i << ", " << j;
                            }
                            for (size_t j = size_t(s.n); j < ldc; ++j)
                                ASSERT_EQ(c[size_t(i) * ldc + j], 7.0f) << "past the row's end, at " << i << ", " << j;
                        }
                    }
                }
            }
        }
    }
}

// The pool's blocks of rows and columns compute each value as one thread would, bit for bit: an
// encoder's many rows, a prompt's few and a product too small to split, on pools that split them
// differently.
TEST(Products, anySplitAcrossThePoolGivesTheSameValues)
{
    struct Shape
    {
        int m, n, k;
    };
    for (const Kernels *kernels : kernels::supported()) {
        // Forces this path so that layers::gemm, which takes no kernels argument, is compared with
        // multiply on the same path; exact equality needs that.
        forceKernelPath(kernels->path);
        for (const Shape s : {Shape {300, 200, 300}, Shape {6, 1030, 384}, Shape {1, 2048, 512}, Shape {20, 24, 16}}) {
            SCOPED_TRACE(std::string(kernelPathName(kernels->path)) + " " + std::to_string(s.m) + "×"
                         + std::to_string(s.n) + "×" + std::to_string(s.k));
            const std::vector<float> a = randomValues(size_t(s.m) * size_t(s.k), 21);
            const StoredOperand b(s.n, s.k, true, true, 22);
            std::vector<float> alone(size_t(s.m) * size_t(s.n));
            multiply(*kernels, s.m, s.n, s.k, 1.0f, a.data(), size_t(s.k), b.operand, alone.data(), size_t(s.n));
            for (const int threads : {1, 3, 8}) {
                ThreadPool pool(threads);
                // The same packed buffer serves both gemm calls on this pool.
                Buffer packed;
                // Filled with NaN, which compares equal to nothing, so any value the pool leaves
                // unwritten fails the comparison.
                std::vector<float> split(alone.size(), NAN);
                layers::gemm(pool, s.m, s.n, s.k, 1.0f, a.data(), size_t(s.k), b.operand, split.data(), size_t(s.n),
                             packed);
                ASSERT_EQ(split, alone) << threads << " threads";

                // A block's finishing work sees each value once, already final.
                std::vector<float> finished(alone.size(), NAN);
                // Atomic counters, because the callback may run on several pool threads at once.
                std::vector<std::atomic<int>> visits(alone.size());
                std::atomic<int> unfinished = 0;
                layers::gemm(pool, s.m, s.n, s.k, 1.0f, a.data(), size_t(s.k), b.operand, finished.data(), size_t(s.n),
                             packed, [&](size_t row, size_t rows, size_t column, size_t columns) {
                                 for (size_t i = row; i < row + rows; ++i) {
                                     for (size_t j = column; j < column + columns; ++j) {
                                         const size_t at = i * size_t(s.n) + j;
                                         ++visits[at];
                                         // Written as a negated equality so that a NaN, meaning a
                                         // value not yet written, also counts as unfinished.
                                         if (!(finished[at] == alone[at]))
                                             ++unfinished;
                                     }
                                 }
                             });
                EXPECT_EQ(unfinished, 0) << threads << " threads";
                // Every value must be visited exactly once: no two blocks overlap and none is
                // missed.
                EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](const auto &v) { return v == 1; }))
                    << threads << " threads";
            }
        }
    }
    // Restores the best path so later tests don't inherit the last path forced in the loop.
    forceKernelPath(bestKernelPath(processorFeatures()));
}
