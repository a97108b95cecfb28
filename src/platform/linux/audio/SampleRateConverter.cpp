#include "platform/linux/audio/SampleRateConverter.h"

#include "platform/AudioInput.h"

#include <samplerate.h>

#include <cmath>

namespace quill {

namespace {
// The fastest of libsamplerate's band-limited converters: well past what speech recognition
// needs, and cheap enough to run hundreds of times faster than real time.
constexpr int converterType = SRC_SINC_FASTEST;
} // namespace

void SampleRateConverter::StateDeleter::operator()(SRC_STATE *state) const { src_delete(state); }

SampleRateConverter::SampleRateConverter(int inputSampleRate, int channelCount, int outputSampleRate)
    : m_inputRate(inputSampleRate)
    , m_channelCount(channelCount)
    , m_outputRate(outputSampleRate)
    , m_ratio(inputSampleRate > 0 ? double(outputSampleRate) / inputSampleRate : 0.0)
{
    if (inputSampleRate <= 0 || outputSampleRate <= 0 || channelCount <= 0 || !src_is_valid_ratio(m_ratio)) {
        throw AudioInputError(
            AudioInputError::Kind::formatCreationFailed,
            QStringLiteral("%1 Hz, %2 channels to %3 Hz").arg(inputSampleRate).arg(channelCount).arg(outputSampleRate));
    }
    if (inputSampleRate == outputSampleRate)
        return;
    int error = 0;
    m_state.reset(src_new(converterType, 1, &error));
    if (!m_state) {
        throw AudioInputError(AudioInputError::Kind::converterCreationFailed, QString::fromUtf8(src_strerror(error)));
    }
}

SampleRateConverter::~SampleRateConverter() = default;

void SampleRateConverter::reset()
{
    if (m_state)
        src_reset(m_state.get());
}

QList<float> SampleRateConverter::convert(const AudioBuffer &buffer, bool endOfInput)
{
    if (buffer.sampleRate != m_inputRate || buffer.channelCount != m_channelCount
        || buffer.samples.size() % m_channelCount != 0) {
        throw AudioInputError(AudioInputError::Kind::bufferCreationFailed,
                              QStringLiteral("Expected %1 Hz with %2 channels, got %3 Hz with %4 channels.")
                                  .arg(m_inputRate)
                                  .arg(m_channelCount)
                                  .arg(buffer.sampleRate)
                                  .arg(buffer.channelCount));
    }

    // Down-mix first: resampling one channel instead of all is most of the cost saved.
    const qsizetype frames = buffer.frameCount();
    m_mono.resize(frames);
    const float *in = buffer.samples.constData();
    if (m_channelCount == 1) {
        std::copy(in, in + frames, m_mono.begin());
    } else {
        const float scale = 1.0f / float(m_channelCount);
        for (qsizetype frame = 0; frame < frames; ++frame) {
            float sum = 0.0f;
            for (int channel = 0; channel < m_channelCount; ++channel)
                sum += in[frame * m_channelCount + channel];
            m_mono[frame] = sum * scale;
        }
    }
    if (!m_state)
        return m_mono;

    // A stateful converter may give one frame more than the ratio on some buffers, and the
    // filter's tail at the end of input: room for both, and more if it still asks.
    QList<float> out(qsizetype(std::ceil(double(frames) * m_ratio)) + 64);
    static const float nothing = 0.0f;
    qsizetype used = 0;
    qsizetype produced = 0;
    for (;;) {
        SRC_DATA data {};
        data.data_in = frames > used ? m_mono.constData() + used : &nothing;
        data.input_frames = long(frames - used);
        data.data_out = out.data() + produced;
        data.output_frames = long(out.size() - produced);
        data.src_ratio = m_ratio;
        data.end_of_input = endOfInput ? 1 : 0;
        if (const int error = src_process(m_state.get(), &data)) {
            src_reset(m_state.get());
            throw AudioInputError(AudioInputError::Kind::conversionFailed, QString::fromUtf8(src_strerror(error)));
        }
        used += data.input_frames_used;
        produced += data.output_frames_gen;
        const bool inputDone = used >= frames;
        if (inputDone && (!endOfInput || data.output_frames_gen == 0))
            break;
        if (produced == out.size())
            out.resize(out.size() * 2);
        else if (data.input_frames_used == 0 && data.output_frames_gen == 0)
            break; // no progress with room to spare: nothing more will come
    }
    out.resize(produced);
    if (endOfInput)
        src_reset(m_state.get());
    return out;
}

} // namespace quill
