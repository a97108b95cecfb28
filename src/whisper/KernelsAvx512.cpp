// The kernels and products for processors with AVX-512 (and AVX2, FMA, F16C): sixteen lanes, the
// AVX2 path's kernels at twice the width, AVX-512 Foundation instructions only. Only called after
// the processor was asked.
#include "whisper/Kernels.h"

// GCC 12 reports the registers its AVX-512 intrinsics leave undefined on purpose as read
// uninitialised once they are inlined into optimised code (its bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Enables AVX2, FMA and F16C alongside AVX-512 Foundation because these functions also use 256-bit
// loads and single-half conversions. As with the AVX2 file, calling one on a processor that lacks
// the features stops on an illegal instruction.
#define WHISPER_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

namespace whisper {

namespace {

// Loads 32 bytes of any alignment, sixteen halves, and widens them to sixteen floats.
WHISPER_AVX512 inline __m512 loadHalves16(const unsigned char *p)
{
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// memcpy reads the half's two bytes at any alignment without a misaligned or aliasing load.
WHISPER_AVX512 inline float halfAt(const unsigned char *p)
{
    uint16_t h = 0;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

// The baseline's exp, sixteen lanes at a time.
WHISPER_AVX512 inline __m512 exp16(__m512 x)
{
    // The same clamp, range reduction and polynomial as exp8, applied to sixteen lanes. Here
    // roundscale with zero fraction bits rounds to the nearest integer, as _mm256_round_ps does
    // there.
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    // 2^n assembled in the exponent bits: n = −2 gives 125 << 23, the float 0.25.
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
}

// The AVX2 path's erf-based GELU at sixteen lanes. The sign mask is an integer vector because
// AVX-512 Foundation has no float AND or OR, so erf(|z|) gets z's sign through integer casts.
WHISPER_AVX512 inline __m512 gelu16(__m512 x)
{
    const __m512i signMask = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f));
    const __m512 a = _mm512_abs_ps(z);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), a, one));
    __m512 poly = _mm512_set1_ps(1.061405429f);
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-1.453152027f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
    poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
    poly = _mm512_mul_ps(poly, t);
    // Zero minus |z| gives −|z|, so the exponent argument is −z².
    const __m512 e = exp16(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a));
    const __m512 erfAbs = _mm512_fnmadd_ps(poly, e, one);
    const __m512 erf = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_castps_si512(erfAbs), _mm512_and_si512(_mm512_castps_si512(z), signMask)));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(one, erf));
}

// Lanes [0, count) of p, zero beyond.
WHISPER_AVX512 inline __mmask16 firstLanes(size_t count) { return static_cast<__mmask16>((1u << count) - 1u); }

WHISPER_AVX512 void geluAvx512(float *x, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(x + i, gelu16(_mm512_loadu_ps(x + i)));
    if (i < count) {
        // firstLanes sets the low count − i bits (5 gives 0b11111). The masked load reads zeros in
        // the other lanes without touching memory past x + count, and the masked store writes only
        // the real values.
        const __mmask16 m = firstLanes(count - i);
        _mm512_mask_storeu_ps(x + i, m, gelu16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

// The AVX2 path's three passes, but each one ends with a single masked vector instead of a scalar
// loop. For d = 20, whole = 16 and tail covers four lanes. When d is a multiple of 16 the mask is
// zero, and the masked steps add nothing and store nothing.
WHISPER_AVX512 void layerNormAvx512(const float *x, int d, const float *gain, const float *bias, float *y)
{
    const auto count = static_cast<size_t>(d);
    const size_t whole = count & ~size_t(15);
    const __mmask16 tail = firstLanes(count - whole);
    __m512 s = _mm512_setzero_ps();
    for (size_t i = 0; i < whole; i += 16)
        s = _mm512_add_ps(s, _mm512_loadu_ps(x + i));
    // Masked-off lanes load as zero and leave the sum unchanged.
    s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(tail, x + whole));
    const float mean = _mm512_reduce_add_ps(s) / static_cast<float>(d);
    const __m512 mv = _mm512_set1_ps(mean);
    __m512 q = _mm512_setzero_ps();
    for (size_t i = 0; i < whole; i += 16) {
        const __m512 c = _mm512_sub_ps(_mm512_loadu_ps(x + i), mv);
        q = _mm512_fmadd_ps(c, c, q);
    }
    // The zeroing subtract matters: without it, lanes outside tail would hold 0 − mean and add
    // mean² to the squares for each such lane.
    const __m512 c = _mm512_maskz_sub_ps(tail, _mm512_maskz_loadu_ps(tail, x + whole), mv);
    q = _mm512_fmadd_ps(c, c, q);
    const float scale = 1.0f / std::sqrt(_mm512_reduce_add_ps(q) / static_cast<float>(d) + 1e-5f);
    const __m512 sv = _mm512_set1_ps(scale);
    for (size_t i = 0; i < whole; i += 16) {
        const __m512 n = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), mv), sv);
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(n, _mm512_loadu_ps(gain + i), _mm512_loadu_ps(bias + i)));
    }
    const __m512 n = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + whole), mv), sv);
    // Only the d − whole real outputs are written, so y needs no room past d.
    _mm512_mask_storeu_ps(
        y + whole, tail,
        _mm512_fmadd_ps(n, _mm512_maskz_loadu_ps(tail, gain + whole), _mm512_maskz_loadu_ps(tail, bias + whole)));
}

WHISPER_AVX512 void floatToHalfAvx512(const float *values, uint16_t *out, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i h = _mm512_cvtps_ph(_mm512_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), h);
    }
    // The last count mod 16 values, converted with the same rounding as the vector loop.
    for (; i < count; ++i)
        out[i] = _cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// 32 columns a step in two chains, one more vector of sixteen if left, then up to fifteen scalar
// columns; used for the rows after the last block of four.
WHISPER_AVX512 float halfRowDot(const unsigned char *row, size_t cols, const float *x)
{
    __m512 a0 = _mm512_setzero_ps();
    __m512 a1 = _mm512_setzero_ps();
    size_t c = 0;
    for (; c + 32 <= cols; c += 32) {
        a0 = _mm512_fmadd_ps(loadHalves16(row + 2 * c), _mm512_loadu_ps(x + c), a0);
        a1 = _mm512_fmadd_ps(loadHalves16(row + 2 * c + 32), _mm512_loadu_ps(x + c + 16), a1);
    }
    for (; c + 16 <= cols; c += 16)
        a0 = _mm512_fmadd_ps(loadHalves16(row + 2 * c), _mm512_loadu_ps(x + c), a0);
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
    for (; c < cols; ++c)
        sum += halfAt(row + 2 * c) * x[c];
    return sum;
}

// Four rows at a time, as the AVX2 path: x loaded once for four independent chains, and each
// cache line of the block paired with a prefetch of the next block's.
WHISPER_AVX512 void halfGemvAvx512(const unsigned char *w, size_t cols, size_t first, size_t last, const float *x,
                                   float *y)
{
    size_t r = first;
    const size_t bytes = 2 * cols;
    // lineCols counts 32-column, 64-byte prefetch units, now covered by two vectors of sixteen
    // each; vectorCols rounds down to sixteen. For cols = 90: lineCols = 64, vectorCols = 80, and
    // ten columns are summed in scalar code.
    const size_t lineCols = cols & ~size_t(31);
    const size_t vectorCols = cols & ~size_t(15);
    for (; r + 4 <= last; r += 4) {
        const unsigned char *r0 = w + r * bytes;
        // The same column of the next block of four rows, prefetched while this block is
        // multiplied.
        const unsigned char *ahead = r0 + 4 * bytes;
        __m512 a0 = _mm512_setzero_ps();
        __m512 a1 = _mm512_setzero_ps();
        __m512 a2 = _mm512_setzero_ps();
        __m512 a3 = _mm512_setzero_ps();
        size_t c = 0;
        for (; c < lineCols; c += 32) {
            for (size_t k = 0; k < 4; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(ahead + k * bytes + 2 * c), _MM_HINT_T0);
            for (size_t e = c; e < c + 32; e += 16) {
                const __m512 xv = _mm512_loadu_ps(x + e);
                a0 = _mm512_fmadd_ps(loadHalves16(r0 + 2 * e), xv, a0);
                a1 = _mm512_fmadd_ps(loadHalves16(r0 + bytes + 2 * e), xv, a1);
                a2 = _mm512_fmadd_ps(loadHalves16(r0 + 2 * bytes + 2 * e), xv, a2);
                a3 = _mm512_fmadd_ps(loadHalves16(r0 + 3 * bytes + 2 * e), xv, a3);
            }
        }
        for (; c < vectorCols; c += 16) {
            const __m512 xv = _mm512_loadu_ps(x + c);
            a0 = _mm512_fmadd_ps(loadHalves16(r0 + 2 * c), xv, a0);
            a1 = _mm512_fmadd_ps(loadHalves16(r0 + bytes + 2 * c), xv, a1);
            a2 = _mm512_fmadd_ps(loadHalves16(r0 + 2 * bytes + 2 * c), xv, a2);
            a3 = _mm512_fmadd_ps(loadHalves16(r0 + 3 * bytes + 2 * c), xv, a3);
        }
        float sums[4] = {_mm512_reduce_add_ps(a0), _mm512_reduce_add_ps(a1), _mm512_reduce_add_ps(a2),
                         _mm512_reduce_add_ps(a3)};
        // Columns past vectorCols, fewer than sixteen, added to each row's reduced sum.
        for (c = vectorCols; c < cols; ++c) {
            for (size_t k = 0; k < 4; ++k)
                sums[k] += halfAt(r0 + k * bytes + 2 * c) * x[c];
        }
        for (size_t k = 0; k < 4; ++k)
            y[r + k] = sums[k];
    }
    // Rows after the last whole block of four, at most three.
    for (; r < last; ++r)
        y[r] = halfRowDot(w + r * bytes, cols, x);
}

// A head's values (64 wide in every model) in one pass over its rows, four chains of sixteen.
WHISPER_AVX512 void halfWeightedRowSumAvx512(const unsigned char *rows, size_t count, const float *w, size_t length,
                                             float *out)
{
    const size_t bytes = 2 * length;
    size_t c = 0;
    // 64 columns a pass as four vectors of sixteen; r + 32·k bytes is 16·k halves. out is
    // overwritten, and count = 0 writes zeros.
    for (; c + 64 <= length; c += 64) {
        __m512 a[4];
        for (__m512 &v : a)
            v = _mm512_setzero_ps();
        for (size_t j = 0; j < count; ++j) {
            const unsigned char *r = rows + j * bytes + 2 * c;
            const __m512 wv = _mm512_set1_ps(w[j]);
            for (size_t k = 0; k < 4; ++k)
                a[k] = _mm512_fmadd_ps(wv, loadHalves16(r + 32 * k), a[k]);
        }
        for (size_t k = 0; k < 4; ++k)
            _mm512_storeu_ps(out + c + 16 * k, a[k]);
    }
    // Then groups of sixteen columns and single columns, each over every row.
    for (; c + 16 <= length; c += 16) {
        __m512 a = _mm512_setzero_ps();
        for (size_t j = 0; j < count; ++j)
            a = _mm512_fmadd_ps(_mm512_set1_ps(w[j]), loadHalves16(rows + j * bytes + 2 * c), a);
        _mm512_storeu_ps(out + c, a);
    }
    for (; c < length; ++c) {
        float a = 0.0f;
        for (size_t j = 0; j < count; ++j)
            a += w[j] * halfAt(rows + j * bytes + 2 * c);
        out[c] = a;
    }
}

// All four accumulators are seeded with values[0], so count must be at least 1, and lanes that are
// never fed a value still hold one of the inputs.
WHISPER_AVX512 float maximumAvx512(const float *values, size_t count)
{
    __m512 a[4];
    for (__m512 &v : a)
        v = _mm512_set1_ps(values[0]);
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        for (size_t k = 0; k < 4; ++k)
            a[k] = _mm512_max_ps(a[k], _mm512_loadu_ps(values + i + 16 * k));
    }
    for (; i + 16 <= count; i += 16)
        a[0] = _mm512_max_ps(a[0], _mm512_loadu_ps(values + i));
    // The masked max keeps a[1]'s own lanes wherever the mask is off, so the zeros from the masked
    // load never win: for [−3, −1] the answer is −1, not 0.
    if (i < count)
        a[1] = _mm512_mask_max_ps(a[1], firstLanes(count - i), a[1], _mm512_maskz_loadu_ps(firstLanes(count - i), values + i));
    return _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(a[0], a[1]), _mm512_max_ps(a[2], a[3])));
}

// Unlike the AVX2 path there is no scalar tail: the last partial vector is computed masked and
// then zeroed outside the mask. The row keeps the unnormalised exponentials.
WHISPER_AVX512 float expSumAvx512(float *row, int count, float shift)
{
    const __m512 sv = _mm512_set1_ps(shift);
    __m512 s = _mm512_setzero_ps();
    const auto n = static_cast<size_t>(count);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(row + i), sv));
        _mm512_storeu_ps(row + i, e);
        s = _mm512_add_ps(s, e);
    }
    if (i < n) {
        const __mmask16 m = firstLanes(n - i);
        // The zeroing is needed because exp16 of a zero lane is exp(−shift), not zero, and would
        // otherwise enter the sum.
        const __m512 e = _mm512_maskz_mov_ps(m, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + i), sv)));
        _mm512_mask_storeu_ps(row + i, m, e);
        s = _mm512_add_ps(s, e);
    }
    return _mm512_reduce_add_ps(s);
}

WHISPER_AVX512 void softmaxAvx512(float *row, int count)
{
    // Shifting by the maximum, as in the AVX2 path, keeps every argument at most zero and the
    // largest term at 1, so the sum is at least 1. A single multiply by its reciprocal follows,
    // masked for the last partial vector.
    const float scale = 1.0f / expSumAvx512(row, count, maximumAvx512(row, static_cast<size_t>(count)));
    const __m512 sv = _mm512_set1_ps(scale);
    const auto n = static_cast<size_t>(count);
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(row + i, _mm512_mul_ps(_mm512_loadu_ps(row + i), sv));
    if (i < n) {
        const __mmask16 m = firstLanes(n - i);
        _mm512_mask_storeu_ps(row + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + i), sv));
    }
}

// 32 values a step in two chains, then a vector of sixteen if left.
WHISPER_AVX512 float dotAvx512(const float *a, const float *b, size_t count)
{
    __m512 s0 = _mm512_setzero_ps();
    __m512 s1 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    for (; i + 16 <= count; i += 16)
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    // The masked tail loads zeros in both operands, so the extra lanes add 0·0. The tail goes into
    // s1, which is still zero when count is under 32.
    if (i < count) {
        const __mmask16 m = firstLanes(count - i);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

WHISPER_AVX512 void axpyAvx512(float a, const float *x, float *y, size_t count)
{
    const __m512 av = _mm512_set1_ps(a);
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    // The masked store leaves y past count untouched.
    if (i < count) {
        const __mmask16 m = firstLanes(count - i);
        _mm512_mask_storeu_ps(y + i, m,
                              _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
    }
}

WHISPER_AVX512 void stridedGemvAvx512(const float *rows, size_t stride, size_t count, const float *x, size_t length,
                                      float scale, float *out)
{
    // whole and tail are computed once for every row. When tail is zero, the masked step below is
    // skipped.
    const size_t whole = length & ~size_t(15);
    const __mmask16 tail = firstLanes(length - whole);
    size_t j = 0;
    // Four rows per step share x's loads, and each row is reduced and scaled once. Leftover rows
    // go through dotAvx512, which masks its own tail.
    for (; j + 4 <= count; j += 4) {
        const float *r0 = rows + j * stride;
        __m512 a[4];
        for (__m512 &v : a)
            v = _mm512_setzero_ps();
        for (size_t c = 0; c < whole; c += 16) {
            const __m512 xv = _mm512_loadu_ps(x + c);
            for (size_t k = 0; k < 4; ++k)
                a[k] = _mm512_fmadd_ps(_mm512_loadu_ps(r0 + k * stride + c), xv, a[k]);
        }
        if (tail) {
            const __m512 xv = _mm512_maskz_loadu_ps(tail, x + whole);
            for (size_t k = 0; k < 4; ++k)
                a[k] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, r0 + k * stride + whole), xv, a[k]);
        }
        for (size_t k = 0; k < 4; ++k)
            out[j + k] = _mm512_reduce_add_ps(a[k]) * scale;
    }
    for (; j < count; ++j)
        out[j] = dotAvx512(rows + j * stride, x, length) * scale;
}

WHISPER_AVX512 void weightedRowSumAvx512(const float *rows, size_t stride, size_t count, const float *w,
                                         size_t length, float *out)
{
    size_t c = 0;
    // 64 columns a pass in four accumulators of sixteen, each row read once with its weight
    // broadcast.
    for (; c + 64 <= length; c += 64) {
        __m512 a[4];
        for (__m512 &v : a)
            v = _mm512_setzero_ps();
        for (size_t j = 0; j < count; ++j) {
            const float *r = rows + j * stride + c;
            const __m512 wv = _mm512_set1_ps(w[j]);
            for (size_t k = 0; k < 4; ++k)
                a[k] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(r + 16 * k), a[k]);
        }
        for (size_t k = 0; k < 4; ++k)
            _mm512_storeu_ps(out + c + 16 * k, a[k]);
    }
    // After the 64-column passes, steps of sixteen columns, the last one masked. For length = 72
    // there is one 64-wide pass, then c = 64 with an eight-lane mask, and the loop ends at 80.
    // Masked-off columns are neither read nor written.
    for (; c < length; c += 16) {
        const __mmask16 m = firstLanes(std::min<size_t>(16, length - c));
        __m512 a = _mm512_setzero_ps();
        for (size_t j = 0; j < count; ++j)
            a = _mm512_fmadd_ps(_mm512_set1_ps(w[j]), _mm512_maskz_loadu_ps(m, rows + j * stride + c), a);
        _mm512_mask_storeu_ps(out + c, m, a);
    }
}

// Widens halves of any alignment sixteen at a time and the rest one by one. It serves both as the
// table's halfToFloat and as the converter the product template gets through Isa.
WHISPER_AVX512 void widenAvx512(const unsigned char *halves, float *out, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(halves + 2 * i))));
    for (; i < count; ++i) {
        uint16_t h = 0;
        std::memcpy(&h, halves + 2 * i, sizeof h);
        out[i] = _cvtsh_ss(h);
    }
}

// Sixteen lanes and larger tiles than the AVX2 Isa; rowBlock = 144 is twelve tiles of twelve rows.
struct Isa
{
    using V = __m512;
    static constexpr int lanes = 16;
    // A panel of 192 steps (24 KB) stays in a 32 KB first-level cache beside the tile's rows.
    static constexpr int rows = 12;
    static constexpr int depth = 192;
    static constexpr int rowBlock = 144;
    WHISPER_AVX512 static V zero() { return _mm512_setzero_ps(); }
    WHISPER_AVX512 static V load(const float *p) { return _mm512_loadu_ps(p); }
    WHISPER_AVX512 static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    WHISPER_AVX512 static V broadcast(float v) { return _mm512_set1_ps(v); }
    WHISPER_AVX512 static V mulAdd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    WHISPER_AVX512 static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    WHISPER_AVX512 static V add(V a, V b) { return _mm512_add_ps(a, b); }
    WHISPER_AVX512 static void widen(const unsigned char *halves, float *out, size_t count)
    {
        widenAvx512(halves, out, count);
    }
};

} // namespace
} // namespace whisper

// Defined only around the include, so the product code compiled here carries the AVX-512 target
// attribute.
#define PRODUCT_TARGET WHISPER_AVX512
#include "whisper/ProductKernels.h"
#undef PRODUCT_TARGET

namespace whisper {

// The table is built on the first call (function-local statics are initialised once, even with
// concurrent callers) and returned by reference after that.
const Kernels &kernels::avx512()
{
    using Avx512Products = Products<Isa>;
    // Starting from a copy of the AVX2 table means any field not assigned below would keep its
    // AVX2 entry; every field of Kernels is assigned.
    static const Kernels table = [] {
        // Every kernel of its own: the AVX2 table only gives the fields their order.
        Kernels k = avx2();
        k.path = KernelPath::avx512;
        k.panelWidth = Avx512Products::NR;
        k.rowsPerTile = Avx512Products::MR;
        k.packPanels = Avx512Products::packPanels;
        k.multiplyPanels = Avx512Products::multiplyPanels;
        k.softmax = softmaxAvx512;
        k.gelu = geluAvx512;
        k.layerNorm = layerNormAvx512;
        k.halfToFloat = widenAvx512;
        k.floatToHalf = floatToHalfAvx512;
        k.halfGemv = halfGemvAvx512;
        k.halfWeightedRowSum = halfWeightedRowSumAvx512;
        k.expSum = expSumAvx512;
        k.maximum = maximumAvx512;
        k.dot = dotAvx512;
        k.axpy = axpyAvx512;
        k.stridedGemv = stridedGemvAvx512;
        k.weightedRowSum = weightedRowSumAvx512;
        return k;
    }();
    return table;
}

} // namespace whisper
