/*
 * Turns one window of a recording's log-mel spectrogram into encoder output, then into decoder
 * logits. encodeWindow cuts and pads the window, chooses how many encoder positions it gets,
 * encodes it and hands the result to the decoder. widenAudioContext can encode the same stored
 * window again at full width. start and next then copy logits out of the decoder. m_window and
 * m_positions are the state these steps share, so encodeWindow must run before widenAudioContext,
 * start or next.
 */
#include "whisper/ModelWindowDecoder.h"

#include <algorithm>
#include <stdexcept>

namespace whisper {

// With automatic context and 600 frames this gives max(500, 300 + 128) = 500 positions, and 1600
// frames give 928. Above 2000 frames it always gives fullPositions. The outer min caps every
// result at fullPositions.
int audioContextPositions(AudioContext context, int frameCount, int fullPositions)
{
    // Never under 10 s of context: shorter makes the decoder loop or repeat.
    constexpr int shortestPositions = 500;
    constexpr int longestShortenedFrames = 2000; // 20 s
    if (context == AudioContext::full || frameCount > longestShortenedFrames)
        return fullPositions;
    return std::min(fullPositions, std::max(shortestPositions, frameCount / 2 + 128));
}

ModelWindowDecoder::ModelWindowDecoder(std::shared_ptr<const Model> model, const LogMelSpectrogram &spectrogram,
                                       FramesPastAudio framesPastEnd, AudioContext audioContext, ThreadPool *pool)
    : m_model(std::move(model))
    , m_spectrogram(&spectrogram)
    , m_framesPastEnd(framesPastEnd)
    , m_audioContext(audioContext)
    , m_encoder(m_model, pool)
    , m_decoder(m_model, pool)
{
}

void ModelWindowDecoder::setSpectrogram(const LogMelSpectrogram &spectrogram)
{
    m_spectrogram = &spectrogram;
    m_positions = 0;
}

void ModelWindowDecoder::encodeWindow(int seekFrame, int frameCount)
{
    m_window = m_spectrogram->window(seekFrame, m_framesPastEnd);
    std::vector<float> &window = m_window;
    // A clip ending inside the audio ends the window as the audio's end would.
    const int bands = m_spectrogram->melCount();
    const int frames = LogMelSpectrogram::windowFrames;
    // Padding is needed only when the clip ends before the audio does. Where seekFrame +
    // frameCount reaches the audio's end, window() has already filled those frames.
    if (frameCount < frames && seekFrame + frameCount < m_spectrogram->audioFrameCount()) {
        const float past = m_framesPastEnd == FramesPastAudio::zero ? 0.0f : m_spectrogram->silenceValue();
        for (int band = 0; band < bands; ++band) {
            // std::max keeps a negative frameCount from starting the loop before frame 0.
            for (int frame = std::max(frameCount, 0); frame < frames; ++frame)
                window[static_cast<size_t>(band) * frames + static_cast<size_t>(frame)] = past;
        }
    }
    const int full = m_model->hyperparameters().nAudioCtx;
    // Stored so that widenAudioContext can tell whether the window is already at full width.
    m_positions = audioContextPositions(m_audioContext, frameCount, full);
    const std::span<const float> encoded = m_encoder.encode(m_window, m_positions);
    m_decoder.setAudio(encoded, m_positions);
}

bool ModelWindowDecoder::widenAudioContext()
{
    const int full = m_model->hyperparameters().nAudioCtx;
    // Zero means no window has been encoded since construction or setSpectrogram, so there is
    // nothing to encode again.
    if (m_positions == 0 || m_positions == full)
        return false;
    m_positions = full;
    // The stored m_window is reused, so the spectrogram is not read again and the clip padding
    // still holds.
    const std::span<const float> encoded = m_encoder.encode(m_window, m_positions);
    m_decoder.setAudio(encoded, m_positions);
    return true;
}

std::vector<std::vector<float>> ModelWindowDecoder::start(std::span<const int32_t> tokens,
                                                          std::span<const int> positions)
{
    // Every position is checked before the decoder sees any, so a bad position throws without
    // starting the decoder.
    for (int position : positions) {
        if (position < 0 || static_cast<size_t>(position) >= tokens.size())
            throw std::out_of_range("no such position among the initial tokens");
    }
    // The decoder returns one flat block of positions.size() × vocabulary logits, a row per
    // position in order. Each row is copied into its own vector.
    const std::span<const float> all = m_decoder.start(tokens, positions);
    const auto vocabulary = static_cast<size_t>(m_decoder.vocabularySize());
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < positions.size(); ++i) {
        const auto row = all.subspan(i * vocabulary, vocabulary);
        rows.emplace_back(row.begin(), row.end());
    }
    return rows;
}

std::vector<float> ModelWindowDecoder::next(int32_t token)
{
    const std::span<const float> logits = m_decoder.next(token);
    return {logits.begin(), logits.end()};
}

} // namespace whisper
