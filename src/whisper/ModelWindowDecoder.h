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

// How many encoder positions a window takes.
enum class AudioContext {
    full, // always n_audio_ctx (1,500: 30 s)
    // A window of at most 20 s takes max(500, frames / 2 + 128) positions, about 3 × faster on
    // short clips; one that fails the fallback checks is encoded again in full.
    automatic,
};

// The encoder positions of a window of frameCount frames under a context setting.
int audioContextPositions(AudioContext context, int frameCount, int fullPositions);

class ModelWindowDecoder final : public WindowDecoder
{
public:
    // The spectrogram must outlive the decoder. Frames of a window past its end (the audio's or
    // its clip's) follow framesPastEnd.
    ModelWindowDecoder(std::shared_ptr<const Model> model, const LogMelSpectrogram &spectrogram,
                       FramesPastAudio framesPastEnd = FramesPastAudio::logMelOfSilence,
                       AudioContext audioContext = AudioContext::full, ThreadPool *pool = nullptr);

    // Reads another recording's spectrogram from the next window on, keeping the encoder's and
    // decoder's buffers: a new pass without fresh memory to fault in.
    void setSpectrogram(const LogMelSpectrogram &spectrogram);

    void encodeWindow(int seekFrame, int frameCount) override;
    bool widenAudioContext() override;
    // Encoder positions of the window encoded last.
    int audioPositions() const { return m_positions; }
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override;
    std::vector<float> next(int32_t token) override;

private:
    std::shared_ptr<const Model> m_model;
    const LogMelSpectrogram *m_spectrogram;
    FramesPastAudio m_framesPastEnd;
    AudioContext m_audioContext;
    std::vector<float> m_window;
    int m_positions = 0;
    Encoder m_encoder;
    Decoder m_decoder;
};

} // namespace whisper
