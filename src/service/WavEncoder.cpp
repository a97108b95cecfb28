/*
 * Converts float samples into 16-bit little-endian PCM at 16 kHz mono, either bare or behind a
 * 44-byte WAV header. Both makers size one buffer up front and fill it through writeSamples, which
 * converts each sample with pcm16Sample. As a result, uploads and WebSocket frames carry
 * byte-for-byte the same sample data.
 */
#include "service/WavEncoder.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quill {

namespace {

constexpr qsizetype wavHeaderSize = 44;
constexpr quint32 sampleRate = 16000;
constexpr quint16 channelCount = 1;
constexpr quint16 bitsPerSample = 16;
// Bytes per sample frame: 1 channel × 16 bits / 8 = 2. This gives a byte rate of 16000 × 2 = 32000
// in the header.
constexpr quint16 blockAlign = channelCount * bitsPerSample / 8;

// The char[5] parameter accepts only a four-letter literal; its terminating NUL is not copied.
// Returns the position just after the tag, as put16 and put32 do, so the header writes can be
// chained.
char *putTag(char *out, const char (&tag)[5])
{
    std::memcpy(out, tag, 4);
    return out + 4;
}

char *put32(char *out, quint32 value)
{
    qToLittleEndian(value, out);
    return out + 4;
}

char *put16(char *out, quint16 value)
{
    qToLittleEndian(value, out);
    return out + 2;
}

void writeSamples(char *out, std::span<const float> samples)
{
    for (const float sample : samples) {
        qToLittleEndian(pcm16Sample(sample), out);
        out += 2;
    }
}

} // namespace

qint16 pcm16Sample(float sample)
{
    if (std::isnan(sample) || sample >= 1.0f)
        return 32767;
    // The product stays in float and the conversion truncates, as the service expects.
    const float scaled = std::max(sample, -1.0f) * 32767.0f;
    return static_cast<qint16>(scaled);
}

std::optional<QByteArray> makeWAVData(std::span<const float> samples)
{
    const auto count = static_cast<qsizetype>(samples.size());
    // Beyond maxWAVSampleCount the RIFF size 36 + 2n would not fit in 32 bits, so no file is
    // produced at all.
    if (count > maxWAVSampleCount)
        return std::nullopt;
    const auto dataSize = static_cast<quint32>(count * 2);

    // One buffer of exactly the final size, allocated before the first byte is written.
    QByteArray wav(wavHeaderSize + count * 2, Qt::Uninitialized);
    char *out = wav.data();
    out = putTag(out, "RIFF");
    // The RIFF size counts everything after these first eight bytes: the 36 remaining header bytes
    // plus the data. For example, 1000 samples give 36 + 2000 = 2036.
    out = put32(out, 36 + dataSize);
    out = putTag(out, "WAVE");
    out = putTag(out, "fmt ");
    // 16 is the length of the PCM fmt chunk body that follows: format, channels, rate, byte rate,
    // block align and bit depth.
    out = put32(out, 16);
    out = put16(out, 1); // PCM
    out = put16(out, channelCount);
    out = put32(out, sampleRate);
    out = put32(out, sampleRate * blockAlign);
    out = put16(out, blockAlign);
    out = put16(out, bitsPerSample);
    out = putTag(out, "data");
    out = put32(out, dataSize);
    writeSamples(out, samples);
    return wav;
}

std::optional<QByteArray> makeWAVData(const QList<float> &samples)
{
    return makeWAVData(std::span<const float>(samples.constData(), static_cast<size_t>(samples.size())));
}

// No size check here, because bare frames have no 32-bit size fields to overflow.
QByteArray makePCM16Data(std::span<const float> samples)
{
    QByteArray pcm(static_cast<qsizetype>(samples.size()) * 2, Qt::Uninitialized);
    writeSamples(pcm.data(), samples);
    return pcm;
}

QByteArray makePCM16Data(const QList<float> &samples)
{
    return makePCM16Data(std::span<const float>(samples.constData(), static_cast<size_t>(samples.size())));
}

} // namespace quill
