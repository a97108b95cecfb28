#include "whisper/ModelWindowDecoder.h"

#include <algorithm>
#include <stdexcept>

namespace whisper {

ModelWindowDecoder::ModelWindowDecoder(std::shared_ptr<const Model> model, const LogMelSpectrogram &spectrogram,
                                       FramesPastAudio framesPastEnd)
    : m_model(std::move(model))
    , m_spectrogram(spectrogram)
    , m_framesPastEnd(framesPastEnd)
    , m_encoder(m_model)
    , m_decoder(m_model)
{
}

void ModelWindowDecoder::encodeWindow(int seekFrame, int frameCount)
{
    std::vector<float> window = m_spectrogram.window(seekFrame, m_framesPastEnd);
    // A clip ending inside the audio ends the window as the audio's end would.
    const int bands = m_spectrogram.melCount();
    const int frames = LogMelSpectrogram::windowFrames;
    if (frameCount < frames && seekFrame + frameCount < m_spectrogram.audioFrameCount()) {
        const float past = m_framesPastEnd == FramesPastAudio::zero ? 0.0f : m_spectrogram.silenceValue();
        for (int band = 0; band < bands; ++band) {
            for (int frame = std::max(frameCount, 0); frame < frames; ++frame)
                window[static_cast<size_t>(band) * frames + static_cast<size_t>(frame)] = past;
        }
    }
    const std::span<const float> encoded = m_encoder.encode(window);
    m_decoder.setAudio(encoded, m_model->hyperparameters().nAudioCtx);
}

std::vector<std::vector<float>> ModelWindowDecoder::start(std::span<const int32_t> tokens,
                                                          std::span<const int> positions)
{
    const std::span<const float> all = m_decoder.start(tokens);
    const auto vocabulary = static_cast<size_t>(m_decoder.vocabularySize());
    std::vector<std::vector<float>> rows;
    for (int position : positions) {
        if (position < 0 || static_cast<size_t>(position) >= tokens.size())
            throw std::out_of_range("no such position among the initial tokens");
        const auto row = all.subspan(static_cast<size_t>(position) * vocabulary, vocabulary);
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
