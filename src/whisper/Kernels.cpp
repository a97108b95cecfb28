/*
 * Defines the SSE2 baseline kernels, instantiates the shared product templates for them and
 * gathers them into one Kernels table. The rest picks which table runs. Processor features give
 * the best path, the kernel-path environment variable may choose one no higher, read once per
 * process, and forceKernelPath overrides both through an atomic pointer. activeKernels, multiply
 * and logSumExp are the entry points that run on the chosen table.
 */
#include "whisper/Kernels.h"

#include "whisper/Half.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace whisper {

namespace kernels::detail {

// exp through range reduction to [−ln2/2, ln2/2] and a degree-6 polynomial; ≈ 1 ulp. Written
// without branches so that the baseline build vectorises it too.
float expApprox(float x)
{
    // The clamp keeps 2^n a normal float. 88 gives n = 127, biased exponent 254; −87 gives n =
    // −126, biased exponent 1.
    x = std::fmin(std::fmax(x, -87.0f), 88.0f);
    // n = round(x / ln 2), so that x = n·ln 2 + r with r small.
    const float n = std::nearbyint(x * 1.44269504088896341f);
    // ln 2 is taken in two parts, a short exact one and a small correction, so r keeps its
    // precision for large n.
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    // This gives e^r ≈ 1 + r + r²·p. For x = 1: n = 1, r ≈ 0.30685, e^r ≈ 1.3591, and the result
    // is ≈ 2.7183.
    p = p * r * r + r + 1.0f;
    // 2^n is built straight in the exponent bits, biased by 127.
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float scale = 0.0f;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// erf(z) = 1 − poly(t)·e^(−z²), t = 1/(1 + p·|z|): absolute error under 1.5e-7.
float geluApprox(float x)
{
    // GELU(x) = 0.5·x·(1 + erf(x / √2)); the polynomial works on |z|.
    const float z = x * 0.70710678118654752f;
    const float a = std::fabs(z);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float poly = 1.061405429f;
    poly = poly * t - 1.453152027f;
    poly = poly * t + 1.421413741f;
    poly = poly * t - 0.284496736f;
    poly = poly * t + 0.254829592f;
    poly *= t;
    const float erfAbs = 1.0f - poly * expApprox(-a * a);
    // erf is odd, so the sign of z is put back.
    const float erf = std::copysign(erfAbs, z);
    return 0.5f * x * (1.0f + erf);
}

} // namespace kernels::detail

namespace {

using kernels::detail::expApprox;
using kernels::detail::geluApprox;

void geluBaseline(float *x, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        x[i] = geluApprox(x[i]);
}

// Takes two passes, first the mean and then the biased variance over d, with 1e-5 added before the
// root.
void layerNormBaseline(const float *x, int d, const float *gain, const float *bias, float *y)
{
    float sum = 0.0f;
    for (int i = 0; i < d; ++i)
        sum += x[i];
    const float mean = sum / static_cast<float>(d);
    float squares = 0.0f;
    for (int i = 0; i < d; ++i) {
        const float centred = x[i] - mean;
        squares += centred * centred;
    }
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(d) + 1e-5f);
    for (int i = 0; i < d; ++i)
        y[i] = (x[i] - mean) * scale * gain[i] + bias[i];
}

// Four halves (the low 16 bits of each lane) widened exactly with integer and float operations,
// for processors without F16C: exponent and mantissa moved into place and scaled by 2^112 (which
// turns a half's exponent bias into a float's, subnormals included), infinities and NaNs given the
// float's all-ones exponent, the sign put back.
inline __m128 widen4(__m128i halves)
{
    // Shifting magnitude by 13 places the half's exponent and mantissa in a float's fields.
    // Multiplying by 2^112 then turns bias 15 into bias 127, and the multiply normalises
    // subnormals.
    const __m128i magnitude = _mm_and_si128(halves, _mm_set1_epi32(0x7fff));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(halves, _mm_set1_epi32(0x8000)), 16);
    const __m128 scaled = _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(magnitude, 13)),
                                     _mm_castsi128_ps(_mm_set1_epi32(0x77800000))); // 2^112
    // Magnitudes above 0x7bff have the half's all-ones exponent. OR-ing in the float's all-ones
    // exponent keeps the shifted mantissa, so infinities stay infinite and NaNs keep nonzero
    // payloads.
    const __m128i special
        = _mm_and_si128(_mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7bff)), _mm_set1_epi32(0x7f800000));
    return _mm_castsi128_ps(_mm_or_si128(_mm_or_si128(_mm_castps_si128(scaled), special), sign));
}

// Eight halves from bytes of any alignment, as two vectors of four.
inline void load8(const unsigned char *p, __m128 &low, __m128 &high)
{
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero puts each 16-bit half in the low bits of a 32-bit lane.
    low = widen4(_mm_unpacklo_epi16(h, zero));
    high = widen4(_mm_unpackhi_epi16(h, zero));
}

inline float sum4(__m128 v)
{
    // Adds the high pair onto the low pair, then lane 1 onto lane 0.
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

void halfToFloatBaseline(const unsigned char *halves, float *out, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128 low;
        __m128 high;
        load8(halves + 2 * i, low, high);
        _mm_storeu_ps(out + i, low);
        _mm_storeu_ps(out + i + 4, high);
    }
    // The fewer than eight remaining values go through the table-based scalar widening.
    halfToFloat(halves + 2 * i, out + i, count - i);
}

// One row's dot product with x: eight columns a step into two partial sums of four lanes each
// (eight chains in all), then the rest one by one. Every row takes exactly these operations,
// whether it comes alone or in a block of four.
struct HalfRowSum
{
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();

    void add8(const unsigned char *row, const float *x)
    {
        __m128 l;
        __m128 h;
        load8(row, l, h);
        low = _mm_add_ps(low, _mm_mul_ps(l, _mm_loadu_ps(x)));
        high = _mm_add_ps(high, _mm_mul_ps(h, _mm_loadu_ps(x + 4)));
    }

    float finish(const unsigned char *row, size_t from, size_t cols, const float *x) const
    {
        float sum = sum4(_mm_add_ps(low, high));
        for (size_t c = from; c < cols; ++c) {
            uint16_t h = 0;
            std::memcpy(&h, row + 2 * c, sizeof h);
            sum += halfToFloat(h) * x[c];
        }
        return sum;
    }
};

// Four rows at a time share each load of x and keep eight chains of additions in flight.
void halfGemvBaseline(const unsigned char *w, size_t cols, size_t first, size_t last, const float *x, float *y)
{
    const size_t bytes = 2 * cols;
    // cols is rounded down to a multiple of 8. For example, 1283 columns give 1280 vector columns
    // and a scalar tail of 3.
    const size_t vectorCols = cols & ~size_t(7);
    size_t r = first;
    // Rows first to last − 1 of w, each 2·cols bytes, go into y at the same indices; leftover rows
    // take the single-row loop.
    for (; r + 4 <= last; r += 4) {
        const unsigned char *r0 = w + r * bytes;
        HalfRowSum s[4];
        for (size_t c = 0; c < vectorCols; c += 8) {
            for (size_t k = 0; k < 4; ++k)
                s[k].add8(r0 + k * bytes + 2 * c, x + c);
        }
        for (size_t k = 0; k < 4; ++k)
            y[r + k] = s[k].finish(r0 + k * bytes, vectorCols, cols, x);
    }
    for (; r < last; ++r) {
        const unsigned char *row = w + r * bytes;
        HalfRowSum s;
        for (size_t c = 0; c < vectorCols; c += 8)
            s.add8(row + 2 * c, x + c);
        y[r] = s.finish(row, vectorCols, cols, x);
    }
}

void floatToHalfBaseline(const float *values, uint16_t *out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = floatToHalf(values[i]);
}

// Eight columns a step over every row, each column's sum in the rows' order as the scalar form.
void halfWeightedRowSumBaseline(const unsigned char *rows, size_t count, const float *w, size_t length, float *out)
{
    const size_t bytes = 2 * length;
    size_t c = 0;
    // Each column's sum runs over rows j in ascending order and overwrites out, so out need not be
    // cleared.
    for (; c + 8 <= length; c += 8) {
        __m128 low = _mm_setzero_ps();
        __m128 high = _mm_setzero_ps();
        for (size_t j = 0; j < count; ++j) {
            __m128 l;
            __m128 h;
            load8(rows + j * bytes + 2 * c, l, h);
            const __m128 wv = _mm_set1_ps(w[j]);
            low = _mm_add_ps(low, _mm_mul_ps(wv, l));
            high = _mm_add_ps(high, _mm_mul_ps(wv, h));
        }
        _mm_storeu_ps(out + c, low);
        _mm_storeu_ps(out + c + 4, high);
    }
    for (; c < length; ++c) {
        float a = 0.0f;
        for (size_t j = 0; j < count; ++j) {
            uint16_t h = 0;
            std::memcpy(&h, rows + j * bytes + 2 * c, sizeof h);
            a += w[j] * halfToFloat(h);
        }
        out[c] = a;
    }
}

// Overwrites row with exp(row − shift) and returns their sum.
float expSumBaseline(float *row, int count, float shift)
{
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        row[i] = expApprox(row[i] - shift);
        sum += row[i];
    }
    return sum;
}

float maximumBaseline(const float *values, size_t count)
{
    // Reads values[0], so count must be at least 1.
    float m = values[0];
    for (size_t i = 1; i < count; ++i)
        m = std::fmax(m, values[i]);
    return m;
}

void softmaxBaseline(float *row, int count)
{
    // With the maximum as the shift, the largest term is exp(0) = 1. The sum is then at least 1,
    // and its reciprocal is finite.
    const float scale = 1.0f / expSumBaseline(row, count, maximumBaseline(row, static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i)
        row[i] *= scale;
}

float dotBaseline(const float *a, const float *b, size_t count)
{
    // Four partial sums: the compiler may not reorder one.
    float s[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (size_t j = 0; j < 4; ++j)
            s[j] += a[i + j] * b[i + j];
    }
    for (; i < count; ++i)
        s[0] += a[i] * b[i];
    // The tail goes into s[0], so the summation order depends only on count.
    return (s[0] + s[1]) + (s[2] + s[3]);
}

void axpyBaseline(float a, const float *x, float *y, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        y[i] += a * x[i];
}

void stridedGemvBaseline(const float *rows, size_t stride, size_t count, const float *x, size_t length, float scale,
                         float *out)
{
    // out[j] is scale times the dot of row j, whose rows start stride floats apart, with the first
    // length values of x.
    for (size_t j = 0; j < count; ++j)
        out[j] = dotBaseline(rows + j * stride, x, length) * scale;
}

void weightedRowSumBaseline(const float *rows, size_t stride, size_t count, const float *w, size_t length, float *out)
{
    // out is cleared because the rows are accumulated into it one by one.
    std::fill(out, out + length, 0.0f);
    for (size_t j = 0; j < count; ++j)
        axpyBaseline(w[j], rows + j * stride, out, length);
}

// The products on SSE2, which every x86-64 processor has: four lanes, no fused multiply-add.
struct Isa
{
    using V = __m128;
    static constexpr int lanes = 4;
    static constexpr int rows = 6;
    static constexpr int depth = 256;
    static constexpr int rowBlock = 96;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, V v) { _mm_storeu_ps(p, v); }
    static V broadcast(float v) { return _mm_set1_ps(v); }
    // Multiply and add are separate, so the product is rounded before it is added.
    static V mulAdd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static void widen(const unsigned char *halves, float *out, size_t count)
    {
        halfToFloatBaseline(halves, out, count);
    }
};

} // namespace
} // namespace whisper

#define PRODUCT_TARGET
#include "whisper/ProductKernels.h"
#undef PRODUCT_TARGET

namespace whisper {
namespace {

using BaselineProducts = Products<Isa>;

// The baseline table's panel width and tile rows come from the Products instantiation, so
// packPanels and multiplyPanels agree on the packed layout.
constexpr Kernels baselineKernels {.path = KernelPath::baseline,
                                   .panelWidth = BaselineProducts::NR,
                                   .rowsPerTile = BaselineProducts::MR,
                                   .packPanels = BaselineProducts::packPanels,
                                   .multiplyPanels = BaselineProducts::multiplyPanels,
                                   .softmax = softmaxBaseline,
                                   .gelu = geluBaseline,
                                   .layerNorm = layerNormBaseline,
                                   .halfToFloat = halfToFloatBaseline,
                                   .floatToHalf = floatToHalfBaseline,
                                   .halfGemv = halfGemvBaseline,
                                   .halfWeightedRowSum = halfWeightedRowSumBaseline,
                                   .expSum = expSumBaseline,
                                   .maximum = maximumBaseline,
                                   .dot = dotBaseline,
                                   .axpy = axpyBaseline,
                                   .stridedGemv = stridedGemvBaseline,
                                   .weightedRowSum = weightedRowSumBaseline};

// Stays null until forceKernelPath sets it; while set, it overrides the process choice.
std::atomic<const Kernels *> forced {nullptr};

} // namespace

const Kernels &kernels::baseline() { return baselineKernels; }

const Kernels &kernels::of(KernelPath path)
{
    switch (path) {
    case KernelPath::avx512:
        return avx512();
    case KernelPath::avx2:
        return avx2();
    case KernelPath::baseline:
        break;
    }
    return baseline();
}

// Lists baseline, then AVX2, then AVX-512, keeping each that this processor runs.
std::vector<const Kernels *> kernels::supported()
{
    std::vector<const Kernels *> all;
    for (const KernelPath path : {KernelPath::baseline, KernelPath::avx2, KernelPath::avx512}) {
        if (kernelPathSupported(path))
            all.push_back(&of(path));
    }
    return all;
}

CpuFeatures processorFeatures()
{
    // cpuid's flags, the AVX and AVX-512 ones only where the system also saves those registers
    // (xgetbv), as the compiler's runtime checks them.
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    return f;
}

// Both vector paths need AVX2, FMA and F16C together. For example, avx512f without f16c gives the
// baseline.
KernelPath bestKernelPath(const CpuFeatures &f)
{
    // The AVX-512 path keeps the AVX2 path's kernels where 256 bits are enough.
    const bool avx2 = f.avx2 && f.fma && f.f16c;
    if (avx2 && f.avx512f)
        return KernelPath::avx512;
    if (avx2)
        return KernelPath::avx2;
    return KernelPath::baseline;
}

const char *kernelPathName(KernelPath path)
{
    switch (path) {
    case KernelPath::avx512:
        return "AVX-512";
    case KernelPath::avx2:
        return "AVX2+FMA";
    case KernelPath::baseline:
        break;
    }
    return "SSE2";
}

// Only the exact lowercase names sse2, avx2 and avx512 are accepted.
KernelPath kernelPathNamed(const std::string &name, const CpuFeatures &features)
{
    KernelPath path = KernelPath::baseline;
    if (name == "avx512")
        path = KernelPath::avx512;
    else if (name == "avx2")
        path = KernelPath::avx2;
    else if (name != "sse2")
        throw std::invalid_argument("unknown kernel path \"" + name + "\" (sse2, avx2 or avx512)");
    // The enum's numeric order ranks the paths, so any path above the processor's best is refused.
    if (static_cast<int>(path) > static_cast<int>(bestKernelPath(features)))
        throw std::invalid_argument(std::string("this processor can't run the ") + kernelPathName(path)
                                    + " kernels (the best it runs: " + kernelPathName(bestKernelPath(features)) + ")");
    return path;
}

// A null or empty variable gives the best path. An unusable one also keeps the best path, records
// the refusal text and does not throw.
KernelChoice chooseKernelPath(const char *variable, const CpuFeatures &features)
{
    KernelChoice choice {.path = bestKernelPath(features), .fromVariable = false, .refusal = {}};
    if (!variable || !*variable)
        return choice;
    try {
        choice.path = kernelPathNamed(variable, features);
        choice.fromVariable = true;
    } catch (const std::invalid_argument &refused) {
        choice.refusal = std::string(kernelPathVariable) + "=" + variable + " refused: " + refused.what();
    }
    return choice;
}

const KernelChoice &processKernelChoice()
{
    // The processor's features cannot change under a running process, nor is the variable meant
    // to: asked once.
    static const KernelChoice choice = chooseKernelPath(std::getenv(kernelPathVariable), processorFeatures());
    return choice;
}

std::string kernelPathDescription()
{
    const KernelPath path = activeKernels().path;
    const KernelChoice &choice = processKernelChoice();
    std::string text = std::string(kernelPathName(path)) + " (the engine's own kernels";
    // The forced note takes precedence over the variable and refusal notes.
    if (forced.load(std::memory_order_relaxed))
        text += ", forced";
    else if (choice.fromVariable)
        text += std::string(", chosen by ") + kernelPathVariable;
    else if (!choice.refusal.empty())
        text += "; " + choice.refusal;
    return text + ")";
}

bool kernelPathSupported(KernelPath path)
{
    const KernelPath best = bestKernelPath(processorFeatures());
    return static_cast<int>(path) <= static_cast<int>(best);
}

const Kernels &activeKernels()
{
    // The forced pointer is checked on every call. chosen is set once, on the first unforced call,
    // from the process choice.
    if (const Kernels *k = forced.load(std::memory_order_relaxed))
        return *k;
    static const Kernels &chosen = kernels::of(processKernelChoice().path);
    return chosen;
}

void forceKernelPath(KernelPath path)
{
    // Unsupported paths throw and leave the current choice unchanged.
    if (!kernelPathSupported(path))
        throw std::invalid_argument("this processor lacks the kernels asked for");
    forced.store(&kernels::of(path), std::memory_order_relaxed);
}

size_t packedSize(const Kernels &kernels, int n, int k)
{
    const auto width = static_cast<size_t>(kernels.panelWidth);
    // n is rounded up to whole panels, then multiplied by k, with a negative k treated as 0. With
    // panels 8 wide, n = 10 and k = 5 give 16·5 = 80 floats.
    return (static_cast<size_t>(n) + width - 1) / width * width * static_cast<size_t>(std::max(k, 0));
}

void multiply(const Kernels &kernels, int m, int n, int k, float alpha, const float *a, size_t lda,
              const ProductOperand &b, float *c, size_t ldc)
{
    if (m <= 0 || n <= 0)
        return;
    // The per-thread buffer is kept between calls on a thread, so concurrent multiplies do not
    // share packing space.
    thread_local std::vector<float> packed;
    packed.resize(packedSize(kernels, n, k));
    const size_t panels = (static_cast<size_t>(n) + static_cast<size_t>(kernels.panelWidth) - 1)
        / static_cast<size_t>(kernels.panelWidth);
    // Every panel of b is packed, then the whole m × k block of a runs against them into c.
    kernels.packPanels(b, n, k, 0, panels, packed.data());
    kernels.multiplyPanels(a, lda, m, k, alpha, packed.data(), n, 0, panels, c, ldc);
}

double logSumExp(std::span<const float> values)
{
    if (values.empty())
        return -std::numeric_limits<double>::infinity();
    const Kernels &k = activeKernels();
    const float maximum = k.maximum(values.data(), values.size());
    // When every value is −∞, it is returned directly, avoiding −∞ − (−∞) = NaN.
    if (maximum == -std::numeric_limits<float>::infinity())
        return maximum;
    constexpr size_t block = 1024;
    std::array<float, block> exps {};
    double total = 0;
    // expSum overwrites its input, so each block of up to 1024 values is copied first, and the
    // blocks' sums add up in double.
    for (size_t first = 0; first < values.size(); first += block) {
        const size_t count = std::min(block, values.size() - first);
        std::copy_n(values.data() + first, count, exps.data());
        total += k.expSum(exps.data(), static_cast<int>(count), maximum);
    }
    // For example, {0, 0} gives a maximum of 0, a total of 2 and the result ln 2.
    return std::log(total) + maximum;
}

} // namespace whisper
