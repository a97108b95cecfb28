// The window decoder of a loaded model: the recording's spectrogram, the encoder and the
// decoder, one window at a time. Each instance owns its buffers; several may share one model.
#pragma once

#include "whisper/Decoder.h"
#include "whisper/Encoder.h"
#include "whisper/Model.h"
#include "whisper/Spectrogram.h"
#include "whisper/WindowDecoder.h"

#include <memory>

namespace whisper {

class ModelWindowDecoder final : public WindowDecoder
{
public:
    // The spectrogram must outlive the decoder. Frames of a window past its end (the audio's or
    // its clip's) follow framesPastEnd.
    ModelWindowDecoder(std::shared_ptr<const Model> model, const LogMelSpectrogram &spectrogram,
                       FramesPastAudio framesPastEnd = FramesPastAudio::logMelOfSilence);

    void encodeWindow(int seekFrame, int frameCount) override;
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override;
    std::vector<float> next(int32_t token) override;

private:
    std::shared_ptr<const Model> m_model;
    const LogMelSpectrogram &m_spectrogram;
    FramesPastAudio m_framesPastEnd;
    Encoder m_encoder;
    Decoder m_decoder;
};

} // namespace whisper
