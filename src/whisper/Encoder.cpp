/*
 * Runs the audio encoder over a mel window. Two kernel-3 convolutions are done as column gathers
 * followed by GELU products, then the stored positional values are added. Each encoder layer then
 * applies pre-norm attention and an MLP, each with a residual add, and a final norm closes the
 * pass. Every stage works on the instance's buffers, which are resized per call and reused in a
 * fixed order: the MLP buffer holds the convolution columns and the attention packing while it is
 * idle. The returned span points into m_norm, so the next encode overwrites it.
 */
#include "whisper/Encoder.h"

#include "whisper/Layers.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace whisper {

namespace {

// A kernel-3, padding-1 convolution as one product: columns[t][c·3 + j] = input at channel c,
// time stride·t + j − 1 (zero outside), where input(c, t) = in[c·channelStep + t·timeStep].
void gatherColumns(ThreadPool &pool, const float *in, int channels, int length, size_t channelStep, size_t timeStep,
                   int stride, int outLength, float *columns)
{
    const size_t width = static_cast<size_t>(channels) * 3;
    // Output rows are split into chunks of about 16,384 column values. For example, 80 channels
    // give rows 240 wide and chunks of 68 rows; a width above 16,384 falls back to one row per
    // chunk.
    pool.parallelFor(
        static_cast<size_t>(outLength), std::max<size_t>(1, 16384 / width), [&](size_t first, size_t last) {
            for (size_t t = first; t < last; ++t) {
                float *row = columns + t * width;
                for (int j = 0; j < 3; ++j) {
                    const int source = stride * static_cast<int>(t) + j - 1;
                    // Times outside 0 to length − 1 are the zero padding. Output row 0 always
                    // reads time −1, and at stride 1 the last row also reads time length.
                    if (source < 0 || source >= length) {
                        for (int c = 0; c < channels; ++c)
                            row[static_cast<size_t>(c) * 3 + static_cast<size_t>(j)] = 0.0f;
                        continue;
                    }
                    for (int c = 0; c < channels; ++c)
                        row[static_cast<size_t>(c) * 3 + static_cast<size_t>(j)]
                            = in[static_cast<size_t>(c) * channelStep + static_cast<size_t>(source) * timeStep];
                }
            }
        });
}

// out[length × d] = GELU(columns · Wᵀ + bias)
void convolve(ThreadPool &pool, const float *columns, int length, const Matrix &w, const float *bias, float *out,
              Buffer &scratch)
{
    const Linear l {w, bias};
    layers::linear(pool, columns, length, l, out, scratch, false, layers::Activation::gelu);
}

} // namespace

// m_pool is a reference to the given pool, or to poolOr's pool for nullptr, so that pool must
// outlive the encoder.
Encoder::Encoder(std::shared_ptr<const Model> model, ThreadPool *pool)
    : m_model(std::move(model))
    , m_pool(poolOr(pool))
{
    // The cores this process may use now (its affinity and quota may have changed since the pool
    // was made).
    m_pool.followAvailableCores();
}

std::span<const float> Encoder::encode(std::span<const float> window, int positions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    constexpr int frames = 3000;
    if (window.size() != static_cast<size_t>(h.nMels) * frames)
        throw std::invalid_argument("a window holds " + std::to_string(h.nMels) + " rows of 3000 frames");
    // A positions of 0 or less means the full context, n_audio_ctx.
    return encode(window.data(), frames, positions > 0 ? positions : h.nAudioCtx);
}

std::span<const float> Encoder::encode(const float *mel, int rowLength, int positions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    if (positions < 1 || positions > h.nAudioCtx)
        throw std::invalid_argument("the encoder takes 1 to " + std::to_string(h.nAudioCtx) + " positions, not "
                                    + std::to_string(positions));
    // The first convolution reads 2·positions frames of every row and the stride-2 second one
    // halves them, so shorter rows are refused.
    if (rowLength < 2 * positions)
        throw std::invalid_argument(std::to_string(positions) + " positions need " + std::to_string(2 * positions)
                                    + " frames");
    const int n = positions;
    const int d = h.nAudioState;
    const size_t nd = static_cast<size_t>(n) * static_cast<size_t>(d);

    // The convolutions borrow the blocks' buffers: their columns go where the MLP's hidden values
    // will, the first one's output where the queries and keys will.
    const size_t firstColumns = static_cast<size_t>(2 * n) * static_cast<size_t>(h.nMels) * 3;
    // m_hidden must hold the MLP's n × 4d values, the first convolution's 2n × 3·n_mels columns
    // and the second's n × 3d columns. m_qk's 2nd values also take the first convolution's 2n × d
    // output.
    m_hidden.resize(std::max({4 * nd, firstColumns, 3 * nd}));
    m_qk.resize(2 * nd);
    m_x.resize(nd);
    m_norm.resize(nd);
    m_v.resize(nd);
    float *const q = m_qk.data();
    float *const k = m_qk.data() + nd;

    gatherColumns(m_pool, mel, h.nMels, 2 * n, static_cast<size_t>(rowLength), 1, 1, 2 * n, m_hidden.data());
    convolve(m_pool, m_hidden.data(), 2 * n, m_model->conv1(), m_model->conv1Bias(), m_qk.data(), m_weights);
    // The first output is 2n rows of d values, so the channel step is 1 and the time step is d.
    // Stride 2 leaves n rows; row t reads times 2t − 1, 2t and 2t + 1.
    gatherColumns(m_pool, m_qk.data(), d, 2 * n, 1, static_cast<size_t>(d), 2, n, m_hidden.data());
    convolve(m_pool, m_hidden.data(), n, m_model->conv2(), m_model->conv2Bias(), m_x.data(), m_weights);
    // Only the first n·d stored positional values are added, so a shortened context uses just
    // their leading part.
    layers::add(m_pool, m_x.data(), m_model->audioPositions(), nd);

    for (const TransformerLayer &layer : m_model->encoderLayers()) {
        layers::layerNorm(m_pool, m_x.data(), n, d, layer.attentionNorm, m_norm.data());
        layers::linear(m_pool, m_norm.data(), n, layer.attention.query, q, m_weights);
        layers::linear(m_pool, m_norm.data(), n, layer.attention.key, k, m_weights);
        layers::linear(m_pool, m_norm.data(), n, layer.attention.value, m_v.data(), m_weights);
        // The MLP's buffer is free until after the attention: the packed keys and values go there.
        layers::attention(m_pool, q, n, k, m_v.data(), n, d, h.nAudioHead, false, 0, q, m_hidden);
        // m_norm is free at this point and takes the projected attention output before its
        // residual add into m_x.
        layers::linear(m_pool, q, n, layer.attention.out, m_norm.data(), m_weights);
        layers::add(m_pool, m_x.data(), m_norm.data(), nd);

        layers::layerNorm(m_pool, m_x.data(), n, d, layer.mlpNorm, m_norm.data());
        layers::linear(m_pool, m_norm.data(), n, layer.mlpIn, m_hidden.data(), m_weights, false,
                       layers::Activation::gelu);
        layers::linear(m_pool, m_hidden.data(), n, layer.mlpOut, m_norm.data(), m_weights);
        layers::add(m_pool, m_x.data(), m_norm.data(), nd);
    }
    layers::layerNorm(m_pool, m_x.data(), n, d, m_model->encoderNorm(), m_norm.data());
    // The final norm's output is the result and stays valid only until the next encode.
    return {m_norm.data(), nd};
}

} // namespace whisper
