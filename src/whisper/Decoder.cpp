/*
 * Runs the text decoder for one encoded window at a time. setAudio checks the window and projects
 * it into per-layer cross-attention keys and values, and resets the position. start resets the
 * position and runs every given token, and next appends one token. Both go through run, which
 * embeds the tokens, passes them through each layer, writing new self-attention keys and values
 * into the caches at the current position, and then computes logits against the token embedding.
 * The calls must come in order: setAudio, then start, then any number of next. m_position and
 * m_audioPositions carry the state from one call to the next.
 */
#include "whisper/Decoder.h"

#include "whisper/Kernels.h"
#include "whisper/Layers.h"

#include <algorithm>
#include <string>

namespace whisper {

// m_pool is a reference fixed here, so a decoder cannot move to another pool after construction.
Decoder::Decoder(std::shared_ptr<const Model> model, ThreadPool *pool)
    : m_model(std::move(model))
    , m_pool(poolOr(pool))
{
    // The cores this process may use now (its affinity and quota may have changed since the pool
    // was made).
    m_pool.followAvailableCores();
    const Hyperparameters &h = m_model->hyperparameters();
    // The floats one layer's key cache holds: with 448 positions of width 768 that is 344,064
    // floats, or 1,376,256 bytes. That is past the 1 MiB mark, so the cache is mapped from the
    // kernel rather than taken from the heap.
    const size_t cache = static_cast<size_t>(h.nTextCtx) * static_cast<size_t>(h.nTextState);
    // Sized in place, never copied from one: a copy would write (and make resident) every page.
    m_selfKeys.resize(static_cast<size_t>(h.nTextLayer));
    m_selfValues.resize(static_cast<size_t>(h.nTextLayer));
    for (size_t l = 0; l < m_selfKeys.size(); ++l) {
        m_selfKeys[l].resize(cache);
        m_selfValues[l].resize(cache);
    }
    // Only the per-layer slots are made here; setAudio sizes and fills them for each window.
    m_crossKeys.resize(static_cast<size_t>(h.nTextLayer));
    m_crossValues.resize(static_cast<size_t>(h.nTextLayer));
}

void Decoder::setAudio(std::span<const float> encoded, int positions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    const int d = h.nTextState;
    // Every check comes before any write, so a rejected window leaves the previous window and the
    // caches untouched. Each row must hold nTextState values.
    if (positions < 1 || positions > h.nAudioCtx
        || encoded.size() != static_cast<size_t>(positions) * static_cast<size_t>(d))
        throw DecoderError("the encoded window must hold 1 to " + std::to_string(h.nAudioCtx) + " rows of "
                           + std::to_string(d) + " values");
    const size_t size = static_cast<size_t>(positions) * static_cast<size_t>(d);
    const auto &layers = m_model->decoderLayers();
    // m_crossKeys is indexed by layer, so the model's decoder layer count must match the
    // nTextLayer used to size these vectors in the constructor.
    for (size_t i = 0; i < layers.size(); ++i) {
        m_crossKeys[i].resize(size);
        m_crossValues[i].resize(size);
        // m_weights is scratch for widened weights, shared by both projections and reused layer
        // after layer.
        layers::projectHeads(m_pool, encoded.data(), positions, layers[i].crossAttention.key, h.nTextHead,
                             m_crossKeys[i].data(), m_weights);
        layers::projectHeads(m_pool, encoded.data(), positions, layers[i].crossAttention.value, h.nTextHead,
                             m_crossValues[i].data(), m_weights);
    }
    m_audioPositions = positions;
    // A zero position makes next() throw until start() runs again, so no token can attend to
    // caches built for an older window.
    m_position = 0;
}

std::span<const float> Decoder::start(std::span<const int32_t> tokens)
{
    if (tokens.empty())
        throw DecoderError("decoding starts with at least one token");
    // Cache rows from a previous run are simply overwritten from offset 0; nothing clears them.
    m_position = 0;
    // Every position gets logits: 4 tokens give positions 0 to 3, so the result is 4 × nVocab
    // values.
    std::vector<int> all(tokens.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    return run(tokens, all);
}

std::span<const float> Decoder::start(std::span<const int32_t> tokens, std::span<const int> logitPositions)
{
    if (tokens.empty())
        throw DecoderError("decoding starts with at least one token");
    // Positions are checked before the reset, so a bad index leaves the decoder as it was.
    // Duplicates pass the check and each yields its own row.
    for (int p : logitPositions) {
        if (p < 0 || static_cast<size_t>(p) >= tokens.size())
            throw DecoderError("no position " + std::to_string(p) + " among the initial tokens");
    }
    m_position = 0;
    return run(tokens, logitPositions);
}

std::span<const float> Decoder::next(int32_t token)
{
    // Position 0 means no start since the last setAudio or construction. A successful start leaves
    // the position at 1 or more, because it needs at least one token.
    if (m_position == 0)
        throw DecoderError("decoding continues only after a start");
    // Index 0 within the one-token span, i.e. the logits of this token's position.
    const int only = 0;
    return run(std::span<const int32_t>(&token, 1), std::span<const int>(&only, 1));
}

std::span<const float> Decoder::run(std::span<const int32_t> tokens, std::span<const int> logitPositions)
{
    const Hyperparameters &h = m_model->hyperparameters();
    // All checks run before the caches or m_position change. For example, with a 448-position
    // context, a position of 447 and 2 tokens asks for 449 and throws.
    if (m_audioPositions == 0)
        throw DecoderError("no encoded window to decode");
    const auto n = static_cast<int>(tokens.size());
    if (m_position + n > h.nTextCtx)
        throw DecoderError("the text context holds " + std::to_string(h.nTextCtx) + " positions; "
                           + std::to_string(m_position + n) + " asked");
    for (int32_t t : tokens) {
        if (t < 0 || t >= h.nVocab)
            throw DecoderError("token " + std::to_string(t) + " is outside the vocabulary");
    }

    const int d = h.nTextState;
    const size_t nd = static_cast<size_t>(n) * static_cast<size_t>(d);
    // New keys and values go into the caches from this float offset; the rows before it hold
    // earlier tokens.
    const size_t offset = static_cast<size_t>(m_position) * static_cast<size_t>(d);
    m_x.resize(nd);
    m_norm.resize(nd);
    m_q.resize(nd);
    m_attention.resize(nd);
    // Sized for the MLP's hidden layer, four times the width.
    m_hidden.resize(4 * nd);

    const Matrix &embedding = m_model->tokenEmbedding();
    for (int i = 0; i < n; ++i) {
        const float *row = embedding.rowValues(tokens[static_cast<size_t>(i)], 1, m_weights);
        // Positional rows are taken at absolute positions, so token i gets position m_position +
        // i, not i.
        const float *position = m_model->textPositions() + offset + static_cast<size_t>(i) * static_cast<size_t>(d);
        float *x = m_x.data() + static_cast<size_t>(i) * static_cast<size_t>(d);
        for (int c = 0; c < d; ++c)
            x[c] = row[c] + position[c];
    }

    const auto &layerList = m_model->decoderLayers();
    for (size_t l = 0; l < layerList.size(); ++l) {
        const TransformerLayer &layer = layerList[l];
        float *keys = m_selfKeys[l].data();
        float *values = m_selfValues[l].data();
        layers::layerNorm(m_pool, m_x.data(), n, d, layer.attentionNorm, m_norm.data());
        const AttentionWeights &a = layer.attention;
        // For a single token with all three projections available as halves, they are issued in
        // one halfLinears call. Otherwise they run as three separate linears.
        if (n == 1 && m_preferHalves && a.query.weight.f16 && a.key.weight.f16 && a.value.weight.f16) {
            const layers::HalfProduct products[] = {{&a.query, m_norm.data(), m_q.data()},
                                                    {&a.key, m_norm.data(), keys + offset},
                                                    {&a.value, m_norm.data(), values + offset}};
            layers::halfLinears(m_pool, products);
        } else {
            layers::linear(m_pool, m_norm.data(), n, a.query, m_q.data(), m_weights, m_preferHalves);
            layers::linear(m_pool, m_norm.data(), n, a.key, keys + offset, m_weights, m_preferHalves);
            layers::linear(m_pool, m_norm.data(), n, a.value, values + offset, m_weights, m_preferHalves);
        }
        // Attends over all m_position + n cached rows, causally, with m_position as the offset, so
        // token i sees rows up to m_position + i.
        layers::attention(m_pool, m_q.data(), n, keys, values, m_position + n, d, h.nTextHead, true, m_position,
                          m_attention.data(), m_scores);
        // m_norm is free once the norm has been consumed, so it holds the output projection before
        // the residual add.
        layers::linear(m_pool, m_attention.data(), n, layer.attention.out, m_norm.data(), m_weights, m_preferHalves);
        layers::add(m_pool, m_x.data(), m_norm.data(), nd);

        layers::layerNorm(m_pool, m_x.data(), n, d, layer.crossAttentionNorm, m_norm.data());
        layers::linear(m_pool, m_norm.data(), n, layer.crossAttention.query, m_q.data(), m_weights, m_preferHalves);
        // The head width is d / nTextHead, e.g. 384 / 6 = 64. The half caches are read over every
        // audio position, without a causal mask.
        const layers::HalfHeads cross {m_crossKeys[l].data(), m_crossValues[l].data(), m_audioPositions, h.nTextHead,
                                       d / h.nTextHead};
        layers::attendHalfHeads(m_pool, m_q.data(), n, cross, m_attention.data(), m_scores);
        layers::linear(m_pool, m_attention.data(), n, layer.crossAttention.out, m_norm.data(), m_weights,
                       m_preferHalves);
        layers::add(m_pool, m_x.data(), m_norm.data(), nd);

        layers::layerNorm(m_pool, m_x.data(), n, d, layer.mlpNorm, m_norm.data());
        layers::linear(m_pool, m_norm.data(), n, layer.mlpIn, m_hidden.data(), m_weights, m_preferHalves,
                       layers::Activation::gelu);
        layers::linear(m_pool, m_hidden.data(), n, layer.mlpOut, m_norm.data(), m_weights, m_preferHalves);
        layers::add(m_pool, m_x.data(), m_norm.data(), nd);
    }
    // Logits are read from rows of m_norm, so it must hold the final norm from here on.
    layers::layerNorm(m_pool, m_x.data(), n, d, m_model->decoderNorm(), m_norm.data());

    // logits[rows × n_vocab] = x[rows] · token_embeddingᵀ for the rows asked for.
    const auto rows = static_cast<int>(logitPositions.size());
    // The vocabulary size comes from the embedding's row count, because logits are products with
    // the same token embedding used on input.
    const int64_t vocabulary = embedding.rows;
    m_logits.resize(static_cast<size_t>(rows) * static_cast<size_t>(vocabulary));
    // One row, with halves present and either preferred or the only values, goes to a
    // matrix-vector product over the halves.
    if (rows == 1 && embedding.f16 && (m_preferHalves || !embedding.f32)) {
        const float *x = m_norm.data() + static_cast<size_t>(logitPositions[0]) * static_cast<size_t>(d);
        layers::halfGemv(m_pool, embedding, 0, vocabulary, x, m_logits.data());
    } else if (rows > 0) {
        // m_q is reused to gather the requested rows contiguously. It can grow past n rows,
        // because positions may repeat.
        m_q.resize(static_cast<size_t>(rows) * static_cast<size_t>(d));
        for (int r = 0; r < rows; ++r)
            std::copy_n(m_norm.data() + static_cast<size_t>(logitPositions[static_cast<size_t>(r)]) * size_t(d), d,
                        m_q.data() + static_cast<size_t>(r) * static_cast<size_t>(d));
        // A block of the vocabulary per task, the embedding's halves widened as they are packed.
        constexpr int64_t block = 1024;
        // For example, a vocabulary of 5000 gives 5 blocks; the last starts at 4096 and holds 904
        // rows.
        const auto blocks = static_cast<size_t>((vocabulary + block - 1) / block);
        const Kernels &kernels = activeKernels();
        m_pool.parallelFor(blocks, 1, [&](size_t firstBlock, size_t lastBlock) {
            for (size_t b = firstBlock; b < lastBlock; ++b) {
                const auto first = static_cast<int64_t>(b) * block;
                const auto count = static_cast<int>(std::min(block, vocabulary - first));
                const size_t rowOffset = static_cast<size_t>(first) * static_cast<size_t>(d);
                // Each block's embedding rows are used transposed, so their d values become a
                // column of the product.
                ProductOperand rowsOfEmbedding {.stride = static_cast<size_t>(d), .transposed = true};
                if (embedding.f32)
                    rowsOfEmbedding.values = embedding.f32 + rowOffset;
                else
                    rowsOfEmbedding.halves = embedding.f16 + 2 * rowOffset;
                // Each task writes only its own columns [first, first + count) of every logits
                // row, with a row stride of vocabulary, so tasks never write the same values.
                multiply(kernels, rows, count, d, 1.0f, m_q.data(), static_cast<size_t>(d), rowsOfEmbedding,
                         m_logits.data() + first, static_cast<size_t>(vocabulary));
            }
        });
    }
    // The position advances only once the whole pass has succeeded.
    m_position += n;
    // The span views m_logits, and the next start or next call overwrites or resizes it.
    return m_logits;
}

} // namespace whisper
