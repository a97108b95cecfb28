/*
 * Measures captured audio in three steps. RMS energy is computed first. That energy is then
 * converted to decibels and mapped onto 0…1 relative to a reference floor. Finally, the newest
 * relative energies are checked against a silence threshold.
 */
#include "platform/AudioAnalysis.h"

#include <algorithm>
#include <cmath>

namespace quill {

namespace {
// Digital silence has no decibel value; treat it as -120 dBFS.
constexpr float minimumEnergy = 1e-6f;

// The floor of 1e-6 (-120 dB) keeps log10 away from zero for silent input.
float decibels(float energy) { return 20.0f * std::log10(std::max(energy, minimumEnergy)); }
} // namespace

float AudioAnalysis::averageEnergy(const QList<float> &samples)
{
    if (samples.isEmpty())
        return 0.0f;
    double sum = 0.0;
    for (const float sample : samples)
        sum += double(sample) * double(sample);
    return float(std::sqrt(sum / double(samples.size())));
}

float AudioAnalysis::relativeEnergy(const QList<float> &samples, std::optional<float> referenceEnergy)
{
    // Energy 0.01 (-40 dB) against the default 0.001 (-60 dB) rises 20 dB, and 20/40 gives 0.5.
    const float rise = decibels(averageEnergy(samples)) - decibels(referenceEnergy.value_or(quietRoomEnergy));
    return std::clamp(rise / fullScaleDecibels, 0.0f, 1.0f);
}

bool AudioAnalysis::isVoiceDetected(const QList<float> &relativeEnergies, double seconds, float silenceThreshold,
                                    double secondsPerEntry)
{
    if (relativeEnergies.isEmpty() || seconds <= 0.0)
        return false;
    qsizetype count = relativeEnergies.size();
    if (secondsPerEntry > 0.0)
        count
            = std::clamp<qsizetype>(qsizetype(std::ceil(seconds / secondsPerEntry - 1e-9)), 1, relativeEnergies.size());
    return std::any_of(relativeEnergies.cend() - count, relativeEnergies.cend(),
                       [silenceThreshold](float energy) { return energy > silenceThreshold; });
}

} // namespace quill
