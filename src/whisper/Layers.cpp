#include "whisper/Layers.h"

#include "whisper/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace whisper::layers {

namespace {

// Work below this many values per task costs more to hand out than to do.
constexpr size_t valuesPerTask = 16384;

size_t rowGrain(size_t rowLength) { return std::max<size_t>(1, valuesPerTask / std::max<size_t>(rowLength, 1)); }

// Widens a half matrix's rows [first, first + count) into scratch across the pool.
const float *rowValues(ThreadPool &pool, const Matrix &m, int64_t first, int64_t count, std::vector<float> &scratch)
{
    if (m.f32)
        return m.rowValues(first, count, scratch);
    const size_t size = static_cast<size_t>(count) * static_cast<size_t>(m.cols);
    if (scratch.size() < size)
        scratch.resize(size);
    widen(pool, m.f16 + 2 * static_cast<size_t>(first) * static_cast<size_t>(m.cols), scratch.data(), size);
    return scratch.data();
}

} // namespace

void widen(ThreadPool &pool, const unsigned char *halves, float *out, size_t count)
{
    const auto convert = activeKernels().halfToFloat;
    pool.parallelFor(count, valuesPerTask * 4,
                     [&](size_t begin, size_t end) { convert(halves + 2 * begin, out + begin, end - begin); });
}

void halfGemv(ThreadPool &pool, const Matrix &w, int64_t first, int64_t count, const float *x, float *y)
{
    const auto gemv = activeKernels().halfGemv;
    const auto cols = static_cast<size_t>(w.cols);
    const unsigned char *base = w.f16 + 2 * static_cast<size_t>(first) * cols;
    pool.parallelFor(static_cast<size_t>(count), std::max<size_t>(1, 65536 / std::max<size_t>(cols, 1)),
                     [&](size_t begin, size_t end) { gemv(base, cols, begin, end, x, y); });
}

void addBias(ThreadPool &pool, float *y, int n, int out, const float *bias)
{
    const auto width = static_cast<size_t>(out);
    pool.parallelFor(static_cast<size_t>(n), rowGrain(width), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            float *row = y + r * width;
            for (size_t c = 0; c < width; ++c)
                row[c] += bias[c];
        }
    });
}

void linear(ThreadPool &pool, const float *x, int n, const Linear &l, float *y, std::vector<float> &scratch,
            bool preferHalves)
{
    const auto out = static_cast<int>(l.weight.rows);
    const auto in = static_cast<int>(l.weight.cols);
    if (n == 1 && l.weight.f16 && (preferHalves || !l.weight.f32)) {
        halfGemv(pool, l.weight, 0, out, x, y);
    } else {
        const float *w = rowValues(pool, l.weight, 0, l.weight.rows, scratch);
        if (n == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w, in, x, 1, 0.0f, y, 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w, in, 0.0f, y, out);
    }
    if (l.bias) {
        if (n == 1) {
            for (int c = 0; c < out; ++c)
                y[c] += l.bias[c];
        } else {
            addBias(pool, y, n, out, l.bias);
        }
    }
}

void layerNorm(ThreadPool &pool, const float *x, int n, int d, const LayerNormWeights &w, float *y)
{
    const auto norm = activeKernels().layerNorm;
    const auto width = static_cast<size_t>(d);
    pool.parallelFor(static_cast<size_t>(n), rowGrain(width), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
            norm(x + r * width, d, w.gain, w.bias, y + r * width);
    });
}

void gelu(ThreadPool &pool, float *x, size_t count)
{
    const auto g = activeKernels().gelu;
    pool.parallelFor(count, valuesPerTask, [&](size_t begin, size_t end) { g(x + begin, end - begin); });
}

void add(ThreadPool &pool, float *x, const float *y, size_t count)
{
    pool.parallelFor(count, valuesPerTask * 4, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            x[i] += y[i];
    });
}

void attention(ThreadPool &pool, const float *q, int n, const float *k, const float *v, int m, int d, int heads,
               bool causal, int firstQuery, float *out, std::vector<float> &scores)
{
    const int dh = d / heads;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    const size_t size = static_cast<size_t>(n) * static_cast<size_t>(m);
    if (scores.size() < size)
        scores.resize(size);
    const auto softmax = activeKernels().softmax;
    const auto dot = activeKernels().dot;
    const auto axpy = activeKernels().axpy;
    const auto width = static_cast<size_t>(m);
    if (n == 1) {
        // One query: each head on its own thread, no BLAS call (whose threads would then spin
        // against the pool's for the rest of the token).
        const int visible = causal ? std::min(m, firstQuery + 1) : m;
        if (scores.size() < static_cast<size_t>(heads) * width)
            scores.resize(static_cast<size_t>(heads) * width);
        const auto stride = static_cast<size_t>(d);
        pool.parallelFor(static_cast<size_t>(heads), 1, [&](size_t begin, size_t end) {
            for (size_t h = begin; h < end; ++h) {
                const size_t offset = h * static_cast<size_t>(dh);
                float *row = scores.data() + h * width;
                const float *query = q + offset;
                for (int j = 0; j < visible; ++j)
                    row[j] = dot(query, k + static_cast<size_t>(j) * stride + offset, size_t(dh)) * scale;
                softmax(row, visible);
                float *o = out + offset;
                std::fill(o, o + dh, 0.0f);
                for (int j = 0; j < visible; ++j)
                    axpy(row[j], v + static_cast<size_t>(j) * stride + offset, o, size_t(dh));
            }
        });
        return;
    }
    float *s = scores.data();
    for (int h = 0; h < heads; ++h) {
        const int offset = h * dh;
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, m, dh, scale, k + offset, d, q + offset, 1, 0.0f, s, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, m, dh, scale, q + offset, d, k + offset, d, 0.0f, s,
                        m);
        }
        pool.parallelFor(static_cast<size_t>(n), rowGrain(width), [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                float *row = s + i * width;
                const int visible = causal ? std::min(m, firstQuery + static_cast<int>(i) + 1) : m;
                softmax(row, visible);
                std::fill(row + visible, row + m, 0.0f);
            }
        });
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasTrans, m, dh, 1.0f, v + offset, d, s, 1, 0.0f, out + offset, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, m, 1.0f, s, m, v + offset, d, 0.0f,
                        out + offset, d);
        }
    }
}

} // namespace whisper::layers
