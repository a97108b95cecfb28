// Measures of sampled signals for audio tests: the level and the pitch of a stretch of samples.
#pragma once

#include <QList>

namespace quill::test {

// Root mean square of samples [from, to); 0 for an empty stretch.
double rootMeanSquare(const QList<float> &samples, qsizetype from, qsizetype to);

// The frequency of a tone in samples [from, to), from its rising zero crossings; 0 without two.
double risingCrossingFrequency(const QList<float> &samples, int sampleRate, qsizetype from, qsizetype to);

} // namespace quill::test
