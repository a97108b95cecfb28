// The engine's hot loops, compiled twice: for baseline x86-64 and for processors with AVX2, FMA
// and F16C. The better path the processor supports is chosen once, at first use; tests force
// either. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace whisper {

enum class KernelPath { baseline, avx2 };

struct Kernels
{
    KernelPath path;
    // row[0 … count) = softmax(row); count ≥ 1.
    void (*softmax)(float *row, int count);
    // x · Φ(x) in place, Φ through a polynomial erf (error ≈ 1e-7).
    void (*gelu)(float *x, size_t count);
    // One row: (x − mean) / √(var + 1e-5) · gain + bias.
    void (*layerNorm)(const float *x, int d, const float *gain, const float *bias, float *y);
    // Halves of any alignment widened exactly.
    void (*halfToFloat)(const unsigned char *halves, float *out, size_t count);
    // Each value to the nearest half, ties to even.
    void (*floatToHalf)(const float *values, uint16_t *out, size_t count);
    // y[r] = Σc W[r][c]·x[c] for rows [first, last) of a row-major half matrix with cols columns.
    void (*halfGemv)(const unsigned char *w, size_t cols, size_t first, size_t last, const float *x, float *y);
    // out[c] = Σj w[j]·rows[j][c] for c < length over count consecutive half rows of length values.
    void (*halfWeightedRowSum)(const unsigned char *rows, size_t count, const float *w, size_t length, float *out);
    // row[i] = exp(row[i] − shift); returns their sum.
    float (*expSum)(float *row, int count, float shift);
    // The largest of count ≥ 1 values (none NaN).
    float (*maximum)(const float *values, size_t count);
    float (*dot)(const float *a, const float *b, size_t count);
    // y += a · x
    void (*axpy)(float a, const float *x, float *y, size_t count);
    // out[j] = scale · Σc rows[j·stride + c]·x[c] for j < count: one query against a head's keys.
    void (*stridedGemv)(const float *rows, size_t stride, size_t count, const float *x, size_t length, float scale,
                        float *out);
    // out[c] = Σj w[j]·rows[j·stride + c] for c < length: a head's values weighted by its scores.
    void (*weightedRowSum)(const float *rows, size_t stride, size_t count, const float *w, size_t length, float *out);
};

namespace kernels {
const Kernels &baseline();
const Kernels &avx2();
} // namespace kernels

bool kernelPathSupported(KernelPath path);
// The active kernels: the best supported unless forced.
const Kernels &activeKernels();
// Tests: run with this path from now on (must be supported).
void forceKernelPath(KernelPath path);

// log Σ exp(values) through the active kernels: exponentials in f32, blocks summed in double, so
// that the decoding loop's log-probabilities over a whole vocabulary cost microseconds a token.
// −∞ for no values or when every value is −∞.
double logSumExp(std::span<const float> values);

} // namespace whisper
