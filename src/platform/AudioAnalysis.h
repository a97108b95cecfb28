// Signal measures behind the streaming voice gate: a chunk's energy, its energy above the
// recent floor, and whether the newest audio holds speech.
#pragma once

#include <QList>

#include <optional>

namespace quill {

class AudioAnalysis
{
public:
    AudioAnalysis() = delete;

    // Root mean square of the samples; 0 for none.
    static float averageEnergy(const QList<float> &samples);

    // How far the chunk's energy rises above the reference energy, on a decibel scale mapped
    // to 0…1 (0 at or below the reference, 1 from fullScaleDecibels above it). Without a
    // reference, a quiet room's level stands in.
    static float relativeEnergy(const QList<float> &samples, std::optional<float> referenceEnergy);

    // Whether any entry covering the newest `seconds` of audio rises above the silence threshold;
    // each entry stands for secondsPerEntry of audio.
    static bool isVoiceDetected(const QList<float> &relativeEnergies, double seconds, float silenceThreshold,
                                double secondsPerEntry);

    static constexpr float fullScaleDecibels = 40.0f;
    static constexpr float quietRoomEnergy = 0.001f; // about -60 dBFS
};

} // namespace quill
