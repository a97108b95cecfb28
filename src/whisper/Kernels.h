// The engine's hot loops and matrix products, compiled three times: for baseline x86-64 (SSE2),
// for processors with AVX2, FMA and F16C, and for those with AVX-512 besides. The path is chosen
// from the processor's own feature flags (cpuid), never from a list of models, once at first use;
// tests force any the processor runs. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace whisper {

enum class KernelPath { baseline, avx2, avx512 };

// The instruction-set features the paths need, as cpuid (and the system's saved register state)
// report them.
struct CpuFeatures
{
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
};

// What this processor reports now.
CpuFeatures processorFeatures();
// The fastest path those features run.
KernelPath bestKernelPath(const CpuFeatures &features);
// "AVX-512", "AVX2+FMA", "SSE2".
const char *kernelPathName(KernelPath path);
// The path in use, what carries the products and how it was chosen, for benchmarks and reports:
// "AVX-512 (the engine's own kernels)", "AVX2+FMA (the engine's own kernels, chosen by
// QUILL_WHISPER_KERNELS)", or with the reason a path asked for was refused.
std::string kernelPathDescription();

// The environment variable that chooses a path in place of the best one: sse2, avx2 or avx512.
inline constexpr const char *kernelPathVariable = "QUILL_WHISPER_KERNELS";
// The path a name stands for ("sse2", "avx2", "avx512"), throwing std::invalid_argument with a
// message for the user when the name is unknown or the processor (features) can't run that path.
KernelPath kernelPathNamed(const std::string &name, const CpuFeatures &features);
// The path a process takes: the one the variable's value (none: unset) names when the processor
// runs it, else the best the features allow; refusal says why a value was not taken ("" if taken
// or unset).
struct KernelChoice
{
    KernelPath path;
    bool fromVariable = false;
    std::string refusal;
};
KernelChoice chooseKernelPath(const char *variable, const CpuFeatures &features);
// The choice this process made (the variable read at the first product).
const KernelChoice &processKernelChoice();

// op(B) of a product C = A · op(B), [k × n]: f32 values or a file's halves, stored [k × n] or,
// transposed, [n × k] (a weight matrix's layout), rows stride values apart.
struct ProductOperand
{
    const float *values = nullptr;
    const unsigned char *halves = nullptr;
    size_t stride = 0;
    bool transposed = false;
};

struct Kernels
{
    KernelPath path;
    // Products: op(B) is packed once into panels of panelWidth columns (zero-padded, blocks of its
    // rows kept together), then any blocks of A's rows and of the panels are multiplied against it,
    // on any thread. rowsPerTile: rows of C one tile holds (blocks of rows best divide by it).
    int panelWidth;
    int rowsPerTile;
    // Writes panels [first, last) of op(B) ([k × n]) into packed, which holds packedSize(n, k).
    void (*packPanels)(const ProductOperand &b, int n, int k, size_t first, size_t last, float *packed);
    // C[m × columns of panels first … last) = alpha · A[m × k] · packed op(B); C is overwritten.
    void (*multiplyPanels)(const float *a, size_t lda, int m, int k, float alpha, const float *packed, int n,
                           size_t first, size_t last, float *c, size_t ldc);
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
const Kernels &avx512();
const Kernels &of(KernelPath path);
// Every path this processor runs, slowest first.
std::vector<const Kernels *> supported();
} // namespace kernels

// Values a packed op(B) of [k × n] takes on the path.
size_t packedSize(const Kernels &kernels, int n, int k);
// C[m × n] = alpha · A[m × k] · op(B) on the calling thread, op(B) packed into a buffer of the
// thread's own.
void multiply(const Kernels &kernels, int m, int n, int k, float alpha, const float *a, size_t lda,
              const ProductOperand &b, float *c, size_t ldc);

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
