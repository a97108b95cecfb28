// The kernels and products for processors with AVX2, FMA and F16C; only called after the processor
// was asked.
#include "whisper/Kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Marks each function it precedes for compilation with AVX2, FMA and F16C, so these kernels use
// those instructions while the rest of the program keeps the baseline. Running any of them on a
// processor without those features stops on an illegal instruction, which is why the table below
// must only be reached after the features were checked.
#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace whisper {

namespace kernels::detail {
// Scalar kernels of the baseline path, applied here to the elements left after the last whole
// group of eight.
float expApprox(float x);
float geluApprox(float x);
} // namespace kernels::detail

namespace {

// The baseline's exp, eight lanes at a time.
WHISPER_AVX2 inline __m256 exp8(__m256 x)
{
    // Clamping keeps n below small enough that n + 127 stays inside a float's exponent field, so
    // results stay finite and nonzero at both ends instead of overflowing to infinity or
    // underflowing.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    // n is x taken to base two and rounded to the nearest integer; the next two steps subtract
    // n·ln 2, split into a high and a low part so the product loses no precision, leaving a small
    // remainder r whose exponential the polynomial approximates.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // Finishes the approximation as 1 + r + r²·p, the start of the exponential's series, with p
    // standing for the higher terms.
    p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n directly: n + 127 shifted into a float's exponent bits (bias 127, 23 mantissa
    // bits). For n = 3 the bits are 130 << 23, the float 8.0.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// x·Φ(x) written as 0.5·x·(1 + erf(z)) with z = x/√2. The polynomial in t = 1/(1 + p·|z|) times
// e^(−z²) gives 1 − erf(|z|), and because erf is odd the sign of z can be copied back onto
// erf(|z|).
WHISPER_AVX2 inline __m256 gelu8(__m256 x)
{
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
    const __m256 a = _mm256_andnot_ps(signMask, z);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, one));
    __m256 poly = _mm256_set1_ps(1.061405429f);
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
    poly = _mm256_mul_ps(poly, t);
    // a with its sign bit flipped is −|z|, so the argument is −z², never above zero; exp8's clamp
    // handles large |z|.
    const __m256 e = exp8(_mm256_mul_ps(_mm256_xor_ps(a, signMask), a));
    const __m256 erfAbs = _mm256_fnmadd_ps(poly, e, one);
    // erf(|z|) is non-negative, so OR-ing in z's sign bit gives erf(z): for x = −1, z ≈ −0.707 and
    // the result uses −erf(0.707).
    const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(z, signMask));
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(one, erf));
}

// Horizontal sum: the upper 128 bits are added to the lower, then the upper pair to the lower
// pair, then lane 1 to lane 0. The order differs from a left-to-right sum, so totals can differ
// from a scalar loop in the last bits.
WHISPER_AVX2 inline float sum8(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The same three-step reduction with max in place of add.
WHISPER_AVX2 inline float max8(__m256 v)
{
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Reads 16 bytes of any alignment, eight halves, and widens them to eight floats; the caller must
// have eight halves readable from p.
WHISPER_AVX2 inline __m256 loadHalves(const unsigned char *p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Whole groups of eight go through gelu8 and the rest one at a time through the scalar kernel, so
// no load reads past count.
WHISPER_AVX2 void geluAvx2(float *x, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
    for (; i < count; ++i)
        x[i] = kernels::detail::geluApprox(x[i]);
}

// Three passes over x: the sum for the mean, the squared deviations from that mean for the
// variance, then the normalised, scaled and shifted output. Taking the variance from deviations
// avoids subtracting two large, nearly equal sums. d must be at least 1; d = 0 divides zero by
// zero.
WHISPER_AVX2 void layerNormAvx2(const float *x, int d, const float *gain, const float *bias, float *y)
{
    int i = 0;
    __m256 s = _mm256_setzero_ps();
    for (; i + 8 <= d; i += 8)
        s = _mm256_add_ps(s, _mm256_loadu_ps(x + i));
    float sum = sum8(s);
    for (; i < d; ++i)
        sum += x[i];
    const float mean = sum / static_cast<float>(d);
    const __m256 mv = _mm256_set1_ps(mean);
    __m256 q = _mm256_setzero_ps();
    i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 c = _mm256_sub_ps(_mm256_loadu_ps(x + i), mv);
        q = _mm256_fmadd_ps(c, c, q);
    }
    float squares = sum8(q);
    for (; i < d; ++i)
        squares += (x[i] - mean) * (x[i] - mean);
    // The 1e-5 keeps the scale finite when every value is equal: a constant row has variance 0,
    // giving a scale near 316 that multiplies zero deviations.
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(d) + 1e-5f);
    const __m256 sv = _mm256_set1_ps(scale);
    i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 n = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), sv);
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(n, _mm256_loadu_ps(gain + i), _mm256_loadu_ps(bias + i)));
    }
    for (; i < d; ++i)
        y[i] = (x[i] - mean) * scale * gain[i] + bias[i];
}

WHISPER_AVX2 void halfToFloatAvx2(const unsigned char *halves, float *out, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, loadHalves(halves + 2 * i));
    // The last count mod 8 halves are widened one by one; memcpy reads the two bytes at any
    // alignment.
    for (; i < count; ++i) {
        uint16_t h = 0;
        std::memcpy(&h, halves + 2 * i, sizeof h);
        out[i] = _cvtsh_ss(h);
    }
}

// Dot product of one half row with x in two independent FMA chains of eight, sixteen columns a
// step; the remaining up to fifteen columns are summed one at a time.
WHISPER_AVX2 float halfRowDot(const unsigned char *row, size_t cols, const float *x)
{
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    size_t c = 0;
    for (; c + 16 <= cols; c += 16) {
        a0 = _mm256_fmadd_ps(loadHalves(row + 2 * c), _mm256_loadu_ps(x + c), a0);
        a1 = _mm256_fmadd_ps(loadHalves(row + 2 * c + 16), _mm256_loadu_ps(x + c + 8), a1);
    }
    float sum = sum8(_mm256_add_ps(a0, a1));
    for (; c < cols; ++c) {
        uint16_t h = 0;
        std::memcpy(&h, row + 2 * c, sizeof h);
        sum += _cvtsh_ss(h) * x[c];
    }
    return sum;
}

// Four rows at a time: four independent chains keep the FMA units busy and x is loaded once. Each
// cache line of the block is paired with a prefetch of the next block's line: a core streaming a
// large matrix alone keeps about twice as many misses in flight as its prefetcher would.
WHISPER_AVX2 void halfGemvAvx2(const unsigned char *w, size_t cols, size_t first, size_t last, const float *x, float *y)
{
    size_t r = first;
    const size_t bytes = 2 * cols;
    // lineCols rounds down to a multiple of 32 columns, 64 bytes of halves per row, the unit one
    // prefetch per row covers; vectorCols rounds down to whole vectors of eight. For cols = 90:
    // lineCols = 64, vectorCols = 88, and the last two columns are summed in scalar code.
    const size_t lineCols = cols & ~size_t(31);
    const size_t vectorCols = cols & ~size_t(7);
    for (; r + 4 <= last; r += 4) {
        const unsigned char *r0 = w + r * bytes;
        // The same column of the next block of four rows, requested while this block is
        // multiplied.
        const unsigned char *ahead = r0 + 4 * bytes;
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        size_t c = 0;
        for (; c < lineCols; c += 32) {
            for (size_t k = 0; k < 4; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(ahead + k * bytes + 2 * c), _MM_HINT_T0);
            for (size_t e = c; e < c + 32; e += 8) {
                const __m256 xv = _mm256_loadu_ps(x + e);
                a0 = _mm256_fmadd_ps(loadHalves(r0 + 2 * e), xv, a0);
                a1 = _mm256_fmadd_ps(loadHalves(r0 + bytes + 2 * e), xv, a1);
                a2 = _mm256_fmadd_ps(loadHalves(r0 + 2 * bytes + 2 * e), xv, a2);
                a3 = _mm256_fmadd_ps(loadHalves(r0 + 3 * bytes + 2 * e), xv, a3);
            }
        }
        for (; c < vectorCols; c += 8) {
            const __m256 xv = _mm256_loadu_ps(x + c);
            a0 = _mm256_fmadd_ps(loadHalves(r0 + 2 * c), xv, a0);
            a1 = _mm256_fmadd_ps(loadHalves(r0 + bytes + 2 * c), xv, a1);
            a2 = _mm256_fmadd_ps(loadHalves(r0 + 2 * bytes + 2 * c), xv, a2);
            a3 = _mm256_fmadd_ps(loadHalves(r0 + 3 * bytes + 2 * c), xv, a3);
        }
        float sums[4] = {sum8(a0), sum8(a1), sum8(a2), sum8(a3)};
        // Columns past vectorCols, fewer than eight, added to each row's already reduced sum.
        for (c = vectorCols; c < cols; ++c) {
            for (size_t k = 0; k < 4; ++k) {
                uint16_t h = 0;
                std::memcpy(&h, r0 + k * bytes + 2 * c, sizeof h);
                sums[k] += _cvtsh_ss(h) * x[c];
            }
        }
        for (size_t k = 0; k < 4; ++k)
            y[r + k] = sums[k];
    }
    // Rows left after the last whole block of four, at most three, one row at a time.
    for (; r < last; ++r)
        y[r] = halfRowDot(w + r * bytes, cols, x);
}

// Rounds to nearest, ties to even, eight at a time; the scalar tail uses the same rounding, so a
// value's result does not depend on where it falls.
WHISPER_AVX2 void floatToHalfAvx2(const float *values, uint16_t *out, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), h);
    }
    for (; i < count; ++i)
        out[i] = _cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// A head's values (64 wide in every model) in one pass over its rows, eight chains at a time.
WHISPER_AVX2 void halfWeightedRowSumAvx2(const unsigned char *rows, size_t count, const float *w, size_t length,
                                         float *out)
{
    // Rows are consecutive and length halves long, so row j starts 2·length·j bytes in.
    const size_t bytes = 2 * length;
    size_t c = 0;
    // 64 columns a pass in eight accumulators, one per vector of eight: each row's segment is read
    // once per pass and its weight broadcast once. out is overwritten, and count = 0 writes zeros.
    for (; c + 64 <= length; c += 64) {
        __m256 a[8];
        for (__m256 &v : a)
            v = _mm256_setzero_ps();
        for (size_t j = 0; j < count; ++j) {
            const unsigned char *r = rows + j * bytes + 2 * c;
            const __m256 wv = _mm256_set1_ps(w[j]);
            for (size_t k = 0; k < 8; ++k)
                a[k] = _mm256_fmadd_ps(wv, loadHalves(r + 16 * k), a[k]);
        }
        for (size_t k = 0; k < 8; ++k)
            _mm256_storeu_ps(out + c + 8 * k, a[k]);
    }
    // Then groups of eight columns, then single columns, each over every row.
    for (; c + 8 <= length; c += 8) {
        __m256 a = _mm256_setzero_ps();
        for (size_t j = 0; j < count; ++j)
            a = _mm256_fmadd_ps(_mm256_set1_ps(w[j]), loadHalves(rows + j * bytes + 2 * c), a);
        _mm256_storeu_ps(out + c, a);
    }
    for (; c < length; ++c) {
        float a = 0.0f;
        for (size_t j = 0; j < count; ++j) {
            uint16_t h = 0;
            std::memcpy(&h, rows + j * bytes + 2 * c, sizeof h);
            a += w[j] * _cvtsh_ss(h);
        }
        out[c] = a;
    }
}

// Below 32 values only the scalar loop runs. Otherwise four accumulators seeded with values[0]
// take 32 values a step; seeding with an input never changes the result, but it means count must
// be at least 1.
WHISPER_AVX2 float maximumAvx2(const float *values, size_t count)
{
    size_t i = 0;
    float m = values[0];
    if (count >= 32) {
        __m256 a[4];
        for (__m256 &v : a)
            v = _mm256_set1_ps(values[0]);
        for (; i + 32 <= count; i += 32) {
            for (size_t k = 0; k < 4; ++k)
                a[k] = _mm256_max_ps(a[k], _mm256_loadu_ps(values + i + 8 * k));
        }
        m = max8(_mm256_max_ps(_mm256_max_ps(a[0], a[1]), _mm256_max_ps(a[2], a[3])));
    }
    for (; i < count; ++i)
        m = std::fmax(m, values[i]);
    return m;
}

// Whole vectors go through exp8, the rest through the scalar expApprox. Each exponential is
// written back into row as well as summed, so the row afterwards holds the unnormalised weights.
WHISPER_AVX2 float expSumAvx2(float *row, int count, float shift)
{
    const __m256 sv = _mm256_set1_ps(shift);
    __m256 s = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), sv));
        _mm256_storeu_ps(row + i, e);
        s = _mm256_add_ps(s, e);
    }
    float sum = sum8(s);
    for (; i < count; ++i) {
        row[i] = kernels::detail::expApprox(row[i] - shift);
        sum += row[i];
    }
    return sum;
}

WHISPER_AVX2 void softmaxAvx2(float *row, int count)
{
    // Shifting by the row's maximum makes every exponent argument at most zero, so no term
    // overflows, and the largest term is exp(0) = 1, so the sum is at least 1 and its reciprocal
    // finite. Row [1, 2, 3] becomes exp of [−2, −1, 0] ≈ [0.135, 0.368, 1], sum ≈ 1.503, then each
    // is multiplied by 1/1.503.
    const float scale = 1.0f / expSumAvx2(row, count, maximumAvx2(row, static_cast<size_t>(count)));
    const __m256 sv = _mm256_set1_ps(scale);
    int i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), sv));
    for (; i < count; ++i)
        row[i] *= scale;
}

// Two accumulators over sixteen values a step, one more vector of eight if left, then up to seven
// scalar products; count = 0 returns 0.
WHISPER_AVX2 float dotAvx2(const float *a, const float *b, size_t count)
{
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= count; i += 8)
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float sum = sum8(_mm256_add_ps(s0, s1));
    for (; i < count; ++i)
        sum += a[i] * b[i];
    return sum;
}

WHISPER_AVX2 void axpyAvx2(float a, const float *x, float *y, size_t count)
{
    const __m256 av = _mm256_set1_ps(a);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < count; ++i)
        y[i] += a * x[i];
}

// Four key rows per step share each load of x. Each row's sum is reduced, completed with the
// scalar columns past vectorLength, and only then scaled, so scale is applied once per row. Rows
// after the last block of four go through dotAvx2.
WHISPER_AVX2 void stridedGemvAvx2(const float *rows, size_t stride, size_t count, const float *x, size_t length,
                                  float scale, float *out)
{
    const size_t vectorLength = length & ~size_t(7);
    size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const float *r0 = rows + j * stride;
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (size_t c = 0; c < vectorLength; c += 8) {
            const __m256 xv = _mm256_loadu_ps(x + c);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + c), xv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + stride + c), xv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + 2 * stride + c), xv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + 3 * stride + c), xv, a3);
        }
        float sums[4] = {sum8(a0), sum8(a1), sum8(a2), sum8(a3)};
        for (size_t c = vectorLength; c < length; ++c) {
            for (size_t k = 0; k < 4; ++k)
                sums[k] += r0[k * stride + c] * x[c];
        }
        for (size_t k = 0; k < 4; ++k)
            out[j + k] = sums[k] * scale;
    }
    for (; j < count; ++j)
        out[j] = dotAvx2(rows + j * stride, x, length) * scale;
}

// 32 columns a step in four accumulators, each row read once per step with its weight broadcast;
// then groups of eight and single columns. out is overwritten.
WHISPER_AVX2 void weightedRowSumAvx2(const float *rows, size_t stride, size_t count, const float *w, size_t length,
                                     float *out)
{
    size_t c = 0;
    for (; c + 32 <= length; c += 32) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (size_t j = 0; j < count; ++j) {
            const float *r = rows + j * stride + c;
            const __m256 wv = _mm256_set1_ps(w[j]);
            a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(r), a0);
            a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(r + 8), a1);
            a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(r + 16), a2);
            a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(r + 24), a3);
        }
        _mm256_storeu_ps(out + c, a0);
        _mm256_storeu_ps(out + c + 8, a1);
        _mm256_storeu_ps(out + c + 16, a2);
        _mm256_storeu_ps(out + c + 24, a3);
    }
    for (; c + 8 <= length; c += 8) {
        __m256 a = _mm256_setzero_ps();
        for (size_t j = 0; j < count; ++j)
            a = _mm256_fmadd_ps(_mm256_set1_ps(w[j]), _mm256_loadu_ps(rows + j * stride + c), a);
        _mm256_storeu_ps(out + c, a);
    }
    for (; c < length; ++c) {
        float a = 0.0f;
        for (size_t j = 0; j < count; ++j)
            a += w[j] * rows[j * stride + c];
        out[c] = a;
    }
}

// The instruction set the product template below is instantiated with: __m256 vectors of eight
// lanes, the vector operations, and the tiling sizes. rowBlock = 96 is sixteen tiles of rows = 6.
struct Isa
{
    using V = __m256;
    static constexpr int lanes = 8;
    static constexpr int rows = 6;
    static constexpr int depth = 256;
    static constexpr int rowBlock = 96;
    WHISPER_AVX2 static V zero() { return _mm256_setzero_ps(); }
    WHISPER_AVX2 static V load(const float *p) { return _mm256_loadu_ps(p); }
    WHISPER_AVX2 static void store(float *p, V v) { _mm256_storeu_ps(p, v); }
    WHISPER_AVX2 static V broadcast(float v) { return _mm256_set1_ps(v); }
    WHISPER_AVX2 static V mulAdd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    WHISPER_AVX2 static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    WHISPER_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
    WHISPER_AVX2 static void widen(const unsigned char *halves, float *out, size_t count)
    {
        halfToFloatAvx2(halves, out, count);
    }
};

} // namespace
} // namespace whisper

// Defined only around the include, so that the product code compiled into this file is given the
// same target attribute as the kernels above.
#define PRODUCT_TARGET WHISPER_AVX2
#include "whisper/ProductKernels.h"
#undef PRODUCT_TARGET

namespace whisper {
namespace {

using Avx2Products = Products<Isa>;

// constexpr makes the table constant-initialised, so it is already filled in before any dynamic
// initialisation runs, including the AVX-512 table's first-use copy of it. panelWidth and
// rowsPerTile come from the product template instantiated with Isa.
constexpr Kernels avx2Kernels {.path = KernelPath::avx2,
                               .panelWidth = Avx2Products::NR,
                               .rowsPerTile = Avx2Products::MR,
                               .packPanels = Avx2Products::packPanels,
                               .multiplyPanels = Avx2Products::multiplyPanels,
                               .softmax = softmaxAvx2,
                               .gelu = geluAvx2,
                               .layerNorm = layerNormAvx2,
                               .halfToFloat = halfToFloatAvx2,
                               .floatToHalf = floatToHalfAvx2,
                               .halfGemv = halfGemvAvx2,
                               .halfWeightedRowSum = halfWeightedRowSumAvx2,
                               .expSum = expSumAvx2,
                               .maximum = maximumAvx2,
                               .dot = dotAvx2,
                               .axpy = axpyAvx2,
                               .stridedGemv = stridedGemvAvx2,
                               .weightedRowSum = weightedRowSumAvx2};

} // namespace

// Returns the one table; nothing here checks the processor, so callers must do so first.
const Kernels &kernels::avx2() { return avx2Kernels; }

} // namespace whisper
