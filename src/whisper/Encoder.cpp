#include "whisper/Encoder.h"

#include "whisper/Layers.h"

#include <cblas.h>

#include <stdexcept>
#include <string>

namespace whisper {

namespace {

// A kernel-3, padding-1 convolution as one product: columns[t][c·3 + j] = input at channel c,
// time stride·t + j − 1 (zero outside), where input(c, t) = in[c·channelStep + t·timeStep].
void gatherColumns(const float *in, int channels, int length, size_t channelStep, size_t timeStep, int stride,
                   int outLength, std::vector<float> &columns)
{
    const size_t width = static_cast<size_t>(channels) * 3;
    columns.assign(static_cast<size_t>(outLength) * width, 0.0f);
    for (int t = 0; t < outLength; ++t) {
        float *row = columns.data() + static_cast<size_t>(t) * width;
        for (int j = 0; j < 3; ++j) {
            const int source = stride * t + j - 1;
            if (source < 0 || source >= length)
                continue;
            for (int c = 0; c < channels; ++c)
                row[static_cast<size_t>(c) * 3 + static_cast<size_t>(j)]
                    = in[static_cast<size_t>(c) * channelStep + static_cast<size_t>(source) * timeStep];
        }
    }
}

// out[length × d] = GELU(columns · Wᵀ + bias)
void convolve(const std::vector<float> &columns, int length, const Matrix &w, const float *bias, float *out,
              std::vector<float> &scratch)
{
    const auto d = static_cast<int>(w.rows);
    const auto width = static_cast<int>(w.cols);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, length, d, width, 1.0f, columns.data(), width,
                w.values(scratch), width, 0.0f, out, d);
    for (int t = 0; t < length; ++t) {
        float *row = out + static_cast<size_t>(t) * static_cast<size_t>(d);
        for (int c = 0; c < d; ++c)
            row[c] += bias[c];
    }
    layers::gelu(out, static_cast<size_t>(length) * static_cast<size_t>(d));
}

} // namespace

Encoder::Encoder(std::shared_ptr<const Model> model)
    : m_model(std::move(model))
{
}

std::span<const float> Encoder::encode(std::span<const float> window, int positions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    constexpr int frames = 3000;
    if (window.size() != static_cast<size_t>(h.nMels) * frames)
        throw std::invalid_argument("a window holds " + std::to_string(h.nMels) + " rows of 3000 frames");
    return encode(window.data(), frames, positions > 0 ? positions : h.nAudioCtx);
}

std::span<const float> Encoder::encode(const float *mel, int rowLength, int positions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    if (positions < 1 || positions > h.nAudioCtx)
        throw std::invalid_argument("the encoder takes 1 to " + std::to_string(h.nAudioCtx) + " positions, not "
                                    + std::to_string(positions));
    if (rowLength < 2 * positions)
        throw std::invalid_argument(std::to_string(positions) + " positions need " + std::to_string(2 * positions)
                                    + " frames");
    const int n = positions;
    const int d = h.nAudioState;
    const size_t nd = static_cast<size_t>(n) * static_cast<size_t>(d);

    m_conv.resize(2 * nd);
    gatherColumns(mel, h.nMels, 2 * n, static_cast<size_t>(rowLength), 1, 1, 2 * n, m_columns);
    convolve(m_columns, 2 * n, m_model->conv1(), m_model->conv1Bias(), m_conv.data(), m_weights);
    m_x.resize(nd);
    gatherColumns(m_conv.data(), d, 2 * n, 1, static_cast<size_t>(d), 2, n, m_columns);
    convolve(m_columns, n, m_model->conv2(), m_model->conv2Bias(), m_x.data(), m_weights);
    layers::add(m_x.data(), m_model->audioPositions(), nd);

    m_norm.resize(nd);
    m_q.resize(nd);
    m_k.resize(nd);
    m_v.resize(nd);
    m_attention.resize(nd);
    m_hidden.resize(4 * nd);
    for (const TransformerLayer &layer : m_model->encoderLayers()) {
        layers::layerNorm(m_x.data(), n, d, layer.attentionNorm, m_norm.data());
        layers::linear(m_norm.data(), n, layer.attention.query, m_q.data(), m_weights);
        layers::linear(m_norm.data(), n, layer.attention.key, m_k.data(), m_weights);
        layers::linear(m_norm.data(), n, layer.attention.value, m_v.data(), m_weights);
        layers::attention(m_q.data(), n, m_k.data(), m_v.data(), n, d, h.nAudioHead, false, 0, m_attention.data(),
                          m_scores);
        layers::linear(m_attention.data(), n, layer.attention.out, m_norm.data(), m_weights);
        layers::add(m_x.data(), m_norm.data(), nd);

        layers::layerNorm(m_x.data(), n, d, layer.mlpNorm, m_norm.data());
        layers::linear(m_norm.data(), n, layer.mlpIn, m_hidden.data(), m_weights);
        layers::gelu(m_hidden.data(), 4 * nd);
        layers::linear(m_hidden.data(), n, layer.mlpOut, m_norm.data(), m_weights);
        layers::add(m_x.data(), m_norm.data(), nd);
    }
    layers::layerNorm(m_x.data(), n, d, m_model->encoderNorm(), m_norm.data());
    return {m_norm.data(), nd};
}

} // namespace whisper
