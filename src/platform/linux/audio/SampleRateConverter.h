// Turns interleaved float audio of any rate and channel count into mono samples at another rate
// (libsamplerate), keeping the filter's state from one buffer to the next.
#pragma once

#include "platform/AudioBuffer.h"

#include <QList>

#include <memory>

typedef struct SRC_STATE_tag SRC_STATE;

namespace quill {

class SampleRateConverter
{
public:
    // Throws AudioInputError: formatCreationFailed for a rate or channel count that makes no
    // sense, converterCreationFailed when libsamplerate can't make its state.
    SampleRateConverter(int inputSampleRate, int channelCount, int outputSampleRate);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter &) = delete;
    SampleRateConverter &operator=(const SampleRateConverter &) = delete;

    int inputSampleRate() const { return m_inputRate; }
    int channelCount() const { return m_channelCount; }
    int outputSampleRate() const { return m_outputRate; }

    // Converts one buffer. With endOfInput the samples still held in the filter come out too, and
    // the next call starts a new stream. Throws AudioInputError: bufferCreationFailed for a buffer
    // of another format, conversionFailed for libsamplerate's own error.
    QList<float> convert(const AudioBuffer &buffer, bool endOfInput = false);
    // Forgets the stream so far.
    void reset();

private:
    struct StateDeleter
    {
        void operator()(SRC_STATE *state) const;
    };

    int m_inputRate;
    int m_channelCount;
    int m_outputRate;
    double m_ratio;
    std::unique_ptr<SRC_STATE, StateDeleter> m_state; // none when the rates are equal
    QList<float> m_mono;
};

} // namespace quill
