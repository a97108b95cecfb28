// The recorder's conversion of captured audio to 16 kHz mono (libsamplerate), buffer by buffer.
#include "platform/linux/audio/SampleRateConverter.h"
#include "platform/AudioInput.h"
#include "support/SignalMeasures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quill;
using test::risingCrossingFrequency;
using test::rootMeanSquare;

namespace {

// Builds interleaved frames with the same sine value on every channel. The phase counts from
// firstFrame, so buffers cut from consecutive frame ranges join without a jump.
AudioBuffer toneBuffer(int rate, int channels, double frequency, double amplitude, qsizetype firstFrame,
                       qsizetype frames)
{
    AudioBuffer buffer;
    buffer.sampleRate = rate;
    buffer.channelCount = channels;
    buffer.samples.resize(frames * channels);
    for (qsizetype frame = 0; frame < frames; ++frame) {
        const auto value = float(amplitude * std::sin(2.0 * M_PI * frequency * double(firstFrame + frame) / rate));
        for (int channel = 0; channel < channels; ++channel)
            buffer.samples[frame * channels + channel] = value;
    }
    return buffer;
}

// Converts a whole stream cut into buffers of the given sizes (the last size repeats).
QList<float> convertInPieces(SampleRateConverter &converter, const AudioBuffer &stream, QList<qsizetype> sizes,
                             QList<qsizetype> *outputSizes = nullptr)
{
    QList<float> out;
    const qsizetype frames = stream.frameCount();
    qsizetype at = 0;
    for (int i = 0; at < frames; ++i) {
        // Piece i takes sizes[i], or the last size once the list runs out, trimmed to the frames
        // left. For {4096} over 81920 frames, that gives twenty pieces of 4096.
        const qsizetype size = std::min(sizes[std::min<qsizetype>(i, sizes.size() - 1)], frames - at);
        AudioBuffer piece {stream.sampleRate, stream.channelCount,
                           stream.samples.mid(at * stream.channelCount, size * stream.channelCount)};
        // Only the piece that reaches the last frame is flagged as the end of input.
        const QList<float> converted = converter.convert(piece, at + size >= frames);
        if (outputSizes)
            outputSizes->append(converted.size());
        out.append(converted);
        at += size;
    }
    return out;
}

TEST(SampleRateConverter, TurnsBuffersOf48kStereoInto16kMonoOfTheRatiosLength)
{
    SampleRateConverter converter(48000, 2, 16000);
    const AudioBuffer stream = toneBuffer(48000, 2, 440.0, 0.5, 0, 4096 * 20);
    QList<qsizetype> sizes;
    const QList<float> out = convertInPieces(converter, stream, {4096}, &sizes);

    // 81920 frames at a third of the rate give 27306.67 samples, so the total may be off by one.
    EXPECT_NEAR(double(out.size()), 4096.0 * 20 / 3, 1.0);
    // Past the filter's start-up, every buffer gives 1365 or 1366 samples (16000 / 48000 × 4096).
    for (qsizetype i = 1; i + 1 < sizes.size(); ++i)
        EXPECT_TRUE(sizes[i] == 1365 || sizes[i] == 1366) << "buffer " << i << ": " << sizes[i];
    // Frequency and level are measured 1000 samples in from each end, away from the filter's
    // edges. A tone of amplitude 0.5 has a root mean square of about 0.354.
    EXPECT_NEAR(risingCrossingFrequency(out, 16000, 1000, out.size() - 1000), 440.0, 0.5);
    EXPECT_NEAR(rootMeanSquare(out, 1000, out.size() - 1000), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(SampleRateConverter, KeepsItsStateFromOneBufferToTheNext)
{
    // However the stream is cut, the result is that of converting it whole: no seams.
    const AudioBuffer stream = toneBuffer(44100, 1, 1000.0, 0.3, 0, 44100);
    SampleRateConverter whole(44100, 1, 16000);
    // One second of 44.1 kHz audio, converted in a single call flagged as the end, gives about
    // 16000 samples.
    const QList<float> reference = whole.convert(stream, true);
    EXPECT_NEAR(double(reference.size()), 16000.0, 1.0);

    SampleRateConverter pieces(44100, 1, 16000);
    // The sizes include a single frame and an odd 333. After that the pieces repeat 4096 until the
    // 44100 frames are used up, with the last piece trimmed and flagged.
    const QList<float> cut = convertInPieces(pieces, stream, {4096, 1, 333, 4096, 10000, 4096});
    ASSERT_EQ(cut.size(), reference.size());
    double worst = 0;
    for (qsizetype i = 0; i < cut.size(); ++i)
        worst = std::max(worst, double(std::abs(cut[i] - reference[i])));
    EXPECT_LT(worst, 1e-4);

    // The end of input starts a new stream: the same input again gives the same output.
    const QList<float> again = convertInPieces(pieces, stream, {4096});
    // The same converter, reused after its end-of-input flag, gives as many samples as the fresh
    // reference and matches it in the middle.
    ASSERT_EQ(again.size(), reference.size());
    EXPECT_NEAR(again[again.size() / 2], reference[reference.size() / 2], 1e-4);
}

TEST(SampleRateConverter, MixesChannelsDown)
{
    struct Case
    {
        const char *name;
        int channels;
        QList<float> frame;
        float mono;
    };
    // The mono sample is the mean of the frame's channels: (0.6 + 0) / 2 = 0.3, and (0.1 + 0.2 +
    // 0.3 + 0.4) / 4 = 0.25.
    const Case cases[] = {
        {"opposite channels cancel", 2, {0.5f, -0.5f}, 0.0f},
        {"one channel only", 2, {0.6f, 0.0f}, 0.3f},
        {"four channels", 4, {0.1f, 0.2f, 0.3f, 0.4f}, 0.25f},
    };
    for (const Case &c : cases) {
        SampleRateConverter converter(16000, c.channels, 16000);
        AudioBuffer buffer {16000, c.channels, {}};
        for (int i = 0; i < 100; ++i)
            buffer.samples.append(c.frame);
        const QList<float> out = converter.convert(buffer);
        // At equal rates, 100 frames give 100 samples.
        ASSERT_EQ(out.size(), 100) << c.name;
        EXPECT_FLOAT_EQ(out[50], c.mono) << c.name;
    }
}

TEST(SampleRateConverter, PassesMono16kThroughUnchanged)
{
    SampleRateConverter converter(16000, 1, 16000);
    const AudioBuffer buffer = toneBuffer(16000, 1, 300.0, 0.7, 0, 4096);
    // Mono at the target rate comes back sample for sample, and an empty final buffer gives
    // nothing.
    EXPECT_EQ(converter.convert(buffer), buffer.samples);
    EXPECT_TRUE(converter.convert(AudioBuffer {16000, 1, {}}, true).isEmpty());
}

TEST(SampleRateConverter, RefusesFormatsItWasNotMadeFor)
{
    // A zero rate, zero channels, or a rate 1000 times the target are refused when the converter
    // is built.
    EXPECT_THROW(SampleRateConverter(0, 2, 16000), AudioInputError);
    EXPECT_THROW(SampleRateConverter(48000, 0, 16000), AudioInputError);
    EXPECT_THROW(SampleRateConverter(16000 * 1000, 1, 16000), AudioInputError);

    SampleRateConverter converter(48000, 2, 16000);
    // A buffer is refused if its rate or channel count differs from the converter's. It is also
    // refused if its samples don't form whole frames, as with 7 samples over 2 channels.
    const AudioBuffer buffers[] = {
        toneBuffer(44100, 2, 440.0, 0.5, 0, 4096),
        toneBuffer(48000, 1, 440.0, 0.5, 0, 4096),
        AudioBuffer {48000, 2, QList<float>(7, 0.0f)},
    };
    for (const AudioBuffer &buffer : buffers) {
        try {
            converter.convert(buffer);
            ADD_FAILURE() << "a buffer of another format must be refused";
        } catch (const AudioInputError &error) {
            EXPECT_EQ(error.kind(), AudioInputError::Kind::bufferCreationFailed);
        }
    }
    // And the converter still works afterwards.
    EXPECT_FALSE(converter.convert(toneBuffer(48000, 2, 440.0, 0.5, 0, 4096)).isEmpty());
}

} // namespace
