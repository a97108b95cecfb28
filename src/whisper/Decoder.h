// The text decoder over one encoded window: token and learned positional embeddings, pre-norm
// blocks of causal self-attention, cross-attention and MLP, a final norm, and logits against the
// token embedding. Self-attention keys and values accumulate in caches sized to the model's
// text context (their pages taken as tokens fill them); cross-attention's are computed once per
// window and held as halves head by head, which every token reads whole. Each instance owns its
// caches and buffers; several may share one model across threads.
#pragma once

#include "whisper/Buffer.h"
#include "whisper/Model.h"
#include "whisper/ThreadPool.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace whisper {

// A token or position the decoder cannot take; the decoder is unchanged.
class DecoderError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Decoder
{
public:
    // Elementwise passes and the half-precision products run on pool (the shared pool when none).
    explicit Decoder(std::shared_ptr<const Model> model, ThreadPool *pool = nullptr);

    // Takes an encoded window (positions rows of n_audio_state values) for cross-attention and
    // forgets the tokens so far.
    void setAudio(std::span<const float> encoded, int positions);
    // Decodes from the first position: every token at once. Returns tokens.size() rows of
    // n_vocab logits, one per position (the first holds the start-of-transcript position's).
    std::span<const float> start(std::span<const int32_t> tokens);
    // As above, but only the logits of the positions asked for (indices into tokens), a row each
    // in that order: a long prompt needs no logits of its own.
    std::span<const float> start(std::span<const int32_t> tokens, std::span<const int> logitPositions);
    // The token after those so far; returns the logits of the position after it.
    std::span<const float> next(int32_t token);

    // Single tokens read the weights' halves where the file has them (the default: half the
    // memory traffic that bounds a token) or the f32 values the model holds.
    void setPreferHalves(bool prefer) { m_preferHalves = prefer; }
    bool prefersHalves() const { return m_preferHalves; }

    // Tokens decoded since start().
    int position() const { return m_position; }
    int vocabularySize() const { return m_model->hyperparameters().nVocab; }

private:
    std::span<const float> run(std::span<const int32_t> tokens, std::span<const int> logitPositions);

    std::shared_ptr<const Model> m_model;
    ThreadPool &m_pool;
    bool m_preferHalves = true;
    int m_audioPositions = 0;
    int m_position = 0;
    std::vector<Buffer> m_selfKeys; // per layer, n_text_ctx × d
    std::vector<Buffer> m_selfValues;
    std::vector<HalfBuffer> m_crossKeys; // per layer, heads × audio positions × head width
    std::vector<HalfBuffer> m_crossValues;
    Buffer m_x;
    Buffer m_norm;
    Buffer m_q;
    Buffer m_attention;
    Buffer m_hidden;
    Buffer m_scores;
    Buffer m_logits;
    Buffer m_weights; // a matrix widened from f16
};

} // namespace whisper
