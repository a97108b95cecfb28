// A block of captured audio in the input device's own format (interleaved float samples).
#pragma once

#include <QList>

namespace quill {

struct AudioBuffer
{
    int sampleRate = 0;
    int channelCount = 0;
    QList<float> samples; // interleaved, channelCount values per frame, nominally -1...1

    qsizetype frameCount() const { return channelCount > 0 ? samples.size() / channelCount : 0; }
    double durationSeconds() const { return sampleRate > 0 ? double(frameCount()) / sampleRate : 0.0; }
};

} // namespace quill
