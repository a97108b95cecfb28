// The audio encoder: two convolutions over a window of the log-mel spectrogram, the stored
// positional embedding, pre-norm transformer blocks and a final norm. Each instance owns its
// buffers, kept from pass to pass; several may share one model across threads.
#pragma once

#include "whisper/Buffer.h"
#include "whisper/Model.h"
#include "whisper/ThreadPool.h"

#include <memory>
#include <span>
#include <vector>

namespace whisper {

class Encoder
{
public:
    // Elementwise passes run on pool (the shared pool when none).
    explicit Encoder(std::shared_ptr<const Model> model, ThreadPool *pool = nullptr);

    // Encodes the first 2·positions frames of mel (n_mels rows of rowLength values, rowLength ≥
    // 2·positions) into positions rows of n_audio_state values, valid until the next call.
    // positions is n_audio_ctx for a full 30 s window; fewer shorten the context. Throws
    // std::invalid_argument for a size out of range.
    std::span<const float> encode(const float *mel, int rowLength, int positions);
    // A full window of n_mels rows of 3,000 frames, shortened to positions when given.
    std::span<const float> encode(std::span<const float> window, int positions = 0);

private:
    std::shared_ptr<const Model> m_model;
    ThreadPool &m_pool;
    Buffer m_x;
    Buffer m_norm;
    Buffer m_qk; // queries, then keys; the attention's output replaces the queries
    Buffer m_v;
    Buffer m_hidden; // the MLP's hidden values; the convolutions' columns and the attention's packing before
    Buffer m_weights; // a matrix widened from f16
};

} // namespace whisper
