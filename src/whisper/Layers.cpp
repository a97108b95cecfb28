#include "whisper/Layers.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace whisper::layers {

void linear(const float *x, int n, const Linear &l, float *y, std::vector<float> &scratch)
{
    const auto out = static_cast<int>(l.weight.rows);
    const auto in = static_cast<int>(l.weight.cols);
    const float *w = l.weight.values(scratch);
    if (n == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w, in, x, 1, 0.0f, y, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w, in, 0.0f, y, out);
    }
    if (l.bias) {
        for (int r = 0; r < n; ++r) {
            float *row = y + static_cast<size_t>(r) * static_cast<size_t>(out);
            for (int c = 0; c < out; ++c)
                row[c] += l.bias[c];
        }
    }
}

void layerNorm(const float *x, int n, int d, const LayerNormWeights &w, float *y)
{
    for (int r = 0; r < n; ++r) {
        const float *in = x + static_cast<size_t>(r) * static_cast<size_t>(d);
        float *to = y + static_cast<size_t>(r) * static_cast<size_t>(d);
        double sum = 0.0;
        for (int i = 0; i < d; ++i)
            sum += in[i];
        const double mean = sum / d;
        double squares = 0.0;
        for (int i = 0; i < d; ++i) {
            const double centred = in[i] - mean;
            squares += centred * centred;
        }
        const double scale = 1.0 / std::sqrt(squares / d + 1e-5);
        for (int i = 0; i < d; ++i)
            to[i] = static_cast<float>((in[i] - mean) * scale) * w.gain[i] + w.bias[i];
    }
}

void gelu(float *x, size_t count)
{
    constexpr float invSqrt2 = static_cast<float>(1.0 / std::numbers::sqrt2);
    for (size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * invSqrt2));
}

void add(float *x, const float *y, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        x[i] += y[i];
}

namespace {

void softmax(float *row, int count)
{
    float maximum = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i)
        maximum = std::max(maximum, row[i]);
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    const auto scale = static_cast<float>(1.0 / sum);
    for (int i = 0; i < count; ++i)
        row[i] *= scale;
}

} // namespace

void attention(const float *q, int n, const float *k, const float *v, int m, int d, int heads, bool causal,
               int firstQuery, float *out, std::vector<float> &scores)
{
    const int dh = d / heads;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
    const size_t size = static_cast<size_t>(n) * static_cast<size_t>(m);
    if (scores.size() < size)
        scores.resize(size);
    float *s = scores.data();
    for (int h = 0; h < heads; ++h) {
        const int offset = h * dh;
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, m, dh, scale, k + offset, d, q + offset, 1, 0.0f, s, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, m, dh, scale, q + offset, d, k + offset, d, 0.0f, s,
                        m);
        }
        for (int i = 0; i < n; ++i) {
            float *row = s + static_cast<size_t>(i) * static_cast<size_t>(m);
            const int visible = causal ? std::min(m, firstQuery + i + 1) : m;
            softmax(row, visible);
            std::fill(row + visible, row + m, 0.0f);
        }
        if (n == 1) {
            cblas_sgemv(CblasRowMajor, CblasTrans, m, dh, 1.0f, v + offset, d, s, 1, 0.0f, out + offset, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, dh, m, 1.0f, s, m, v + offset, d, 0.0f,
                        out + offset, d);
        }
    }
}

} // namespace whisper::layers
