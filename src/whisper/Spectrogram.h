// The log-mel spectrogram the encoder reads: 16 kHz mono audio, 25 ms Hann windows every 10 ms,
// power through the model's mel filters, log10, floored 8 below the loudest value, scaled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace whisper {

class ThreadPool;

// What a window holds where it reaches past the end of the audio.
enum class FramesPastAudio {
    logMelOfSilence, // the spectrogram's own frames of the appended silence (one-window recipe)
    zero, // 0.0, as a long-form loop pads a short last window
};

class LogMelSpectrogram
{
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hopLength = 160;
    static constexpr int binCount = fftSize / 2 + 1;
    static constexpr int windowFrames = 3000; // 30 s
    static constexpr int paddingSamples = windowFrames * hopLength;

    // Computed once over samples followed by 30 s of silence. filters holds melCount rows of
    // binCount values. Throws std::invalid_argument for a sample that is NaN or infinite (it
    // would poison the maximum every value is floored against) or filters of the wrong size.
    // Frames that touch no audio are the known value of silence, never transformed; the others
    // are split across pool (the shared pool when none).
    LogMelSpectrogram(std::span<const float> samples, std::span<const float> filters, int melCount,
                      ThreadPool *pool = nullptr);

    int melCount() const { return m_melCount; }
    // All frames: those of the audio, then 3,000 of the silence after it.
    int frameCount() const { return m_frameCount; }
    // samples / 160: the frames that begin inside the audio.
    int audioFrameCount() const { return m_audioFrameCount; }
    // melCount rows of frameCount values.
    std::span<const float> values() const { return m_values; }
    float value(int mel, int frame) const
    {
        return m_values[static_cast<size_t>(mel) * static_cast<size_t>(m_frameCount) + static_cast<size_t>(frame)];
    }
    // The value of a frame of pure silence.
    float silenceValue() const { return m_silenceValue; }

    // melCount rows of 3,000 frames from seekFrame on; frames from audioFrameCount() on follow
    // framesPastAudio.
    std::vector<float> window(int seekFrame, FramesPastAudio framesPastAudio = FramesPastAudio::logMelOfSilence) const;

private:
    int m_melCount = 0;
    int m_frameCount = 0;
    int m_audioFrameCount = 0;
    float m_silenceValue = 0.0f;
    std::vector<float> m_values;
};

} // namespace whisper
