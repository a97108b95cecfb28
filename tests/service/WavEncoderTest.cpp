#include "service/WavEncoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace quill {
namespace {

QByteArray bytes(std::initializer_list<unsigned char> values)
{
    QByteArray result;
    for (const unsigned char value : values)
        result.append(static_cast<char>(value));
    return result;
}

// The header written out by hand for n samples, n < 128.
QByteArray expectedHeader(unsigned char sampleCount)
{
    const auto data = static_cast<unsigned char>(2 * sampleCount);
    const auto chunk = static_cast<unsigned char>(36 + data);
    return QByteArray("RIFF") + bytes({chunk, 0, 0, 0}) + QByteArray("WAVE") + QByteArray("fmt ")
        + bytes({16, 0, 0, 0}) // sub-chunk size
        + bytes({1, 0}) // PCM
        + bytes({1, 0}) // mono
        + bytes({0x80, 0x3e, 0, 0}) // 16000 Hz
        + bytes({0x00, 0x7d, 0, 0}) // 32000 bytes per second
        + bytes({2, 0}) // block alignment
        + bytes({16, 0}) // bits per sample
        + QByteArray("data") + bytes({data, 0, 0, 0});
}

TEST(WavEncoderTest, EncodesHeaderAndSamplesByteForByte)
{
    const QList<float> samples{-2.0f, -1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    const QByteArray expectedSamples = bytes({
        0x01, 0x80, // -2   -> -32767 (clamped, never -32768)
        0x01, 0x80, // -1   -> -32767
        0x01, 0xc0, // -0.5 -> -16383 (truncated toward zero)
        0x00, 0x00, //  0   -> 0
        0xff, 0x1f, //  0.25 -> 8191, not 8192
        0xff, 0x3f, //  0.5 -> 16383
        0xff, 0x7f, //  1   -> 32767
        0xff, 0x7f, //  2   -> 32767
        0xff, 0x7f, //  NaN -> 32767
    });

    const auto wav = makeWAVData(samples);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->size(), 44 + 18);
    EXPECT_EQ(wav->toHex(' '), (expectedHeader(9) + expectedSamples).toHex(' '));

    // WebSocket frames carry the same sample bytes without the header.
    EXPECT_EQ(makePCM16Data(samples).toHex(' '), expectedSamples.toHex(' '));
}

TEST(WavEncoderTest, EmptyAndSingleSample)
{
    EXPECT_EQ(makeWAVData(QList<float>{}), expectedHeader(0));
    EXPECT_EQ(makeWAVData(QList<float>{0.0f}), expectedHeader(1) + bytes({0, 0}));
    EXPECT_TRUE(makePCM16Data(QList<float>{}).isEmpty());
}

TEST(WavEncoderTest, SampleConversion)
{
    struct Case
    {
        float sample;
        qint16 expected;
    };
    const Case cases[] = {
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {1.5f, 32767},
        {0.00003f, 0}, // below one step
        {-0.00003f, 0}, // truncated toward zero, not down
        {1.0f / 32767.0f, 1},
        {-0.999f, -32734},
        // The product is taken in float: in double this sample would give 16383.
        {std::bit_cast<float>(0x3f000100u), 16384},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pcm16Sample(c.sample), c.expected) << c.sample;
}

TEST(WavEncoderTest, OneSecondIsExactlySized)
{
    const QList<float> second(16000, 0.1f);
    const auto wav = makeWAVData(second);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->size(), 32044);
    EXPECT_EQ(wav->mid(40, 4), bytes({0x00, 0x7d, 0, 0})); // data size 32000
    EXPECT_EQ(wav->mid(4, 4), bytes({0x24, 0x7d, 0, 0})); // chunk size 32036
}

} // namespace
} // namespace quill
