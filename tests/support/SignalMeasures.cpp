/*
 * Measures the level and the pitch of a half-open slice of float samples. Both functions return 0
 * when the slice holds too little to measure.
 */
#include "support/SignalMeasures.h"

#include <algorithm>
#include <cmath>

namespace quill::test {

double rootMeanSquare(const QList<float> &samples, qsizetype from, qsizetype to)
{
    if (to <= from)
        return 0.0;
    double sum = 0;
    for (qsizetype i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

double risingCrossingFrequency(const QList<float> &samples, int sampleRate, qsizetype from, qsizetype to)
{
    qsizetype first = -1;
    qsizetype last = -1;
    int crossings = 0;
    // The first rising crossing (negative to non-negative) marks the start, and each later one
    // adds a period. Example: crossings at 10, 110 and 210 at 48000 Hz give 2 × 48000 / 200 = 480
    // Hz.
    for (qsizetype i = std::max<qsizetype>(from, 0) + 1; i < to; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    }
    return crossings > 0 ? crossings * double(sampleRate) / double(last - first) : 0.0;
}

} // namespace quill::test
