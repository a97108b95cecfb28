/*
 * Reads the layout of a RIFF/WAVE file and turns 16-bit PCM or 32-bit float data into float
 * samples. readWaveLayout() walks the chunks and reports, without throwing, where the data chunk
 * lies and what format it has. parseWaveData() and readWaveFile() build an AudioBuffer from that
 * layout and throw SpeechRecognitionError on anything they can't read.
 */
#include "platform/linux/audio/WaveFileReader.h"

#include "platform/SystemSpeechRecognizer.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace quill {

namespace {

constexpr quint16 formatPCM = 1;
constexpr quint16 formatFloat = 3;
// The tag of an extensible format chunk, whose real tag sits at the start of its sub-format.
constexpr quint16 formatExtensible = 0xFFFE;
// What a recording can hold; checked before anything is allocated for the samples.
constexpr quint32 lowestRate = 8000;
constexpr quint32 highestRate = 384000;
constexpr int mostChannels = 8;

[[noreturn]] void fail(const QString &why)
{
    throw SpeechRecognitionError(QStringLiteral("Unreadable audio file: ") + why);
}

quint16 u16(const char *p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const char *p) { return qFromLittleEndian<quint32>(p); }

// Sets the reason only when asked for it, and returns nullopt so callers can return it as the
// empty layout.
std::nullopt_t refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

} // namespace

std::optional<WaveLayout> readWaveLayout(const QByteArray &bytes, QString *error)
{
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    // The RIFF size field at bytes 4 to 7 is not looked at; chunks are walked up to the real end
    // of the bytes.
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return refuse(error, QStringLiteral("not a WAV file"));

    WaveLayout layout;
    bool haveFormat = false;
    qsizetype offset = 12;
    // Each chunk is an 8-byte header (four-letter id, little-endian size) followed by its body;
    // chunks other than the format and data chunks are skipped.
    while (offset + 8 <= size) {
        const char *chunk = data + offset;
        const qsizetype chunkSize = u32(chunk + 4);
        const qsizetype body = offset + 8;
        // A chunk whose declared size runs past the end is read only as far as the bytes go.
        const qsizetype available = std::min(chunkSize, size - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (available < 16)
                return refuse(error, QStringLiteral("format chunk too short"));
            layout.formatTag = u16(data + body);
            layout.channelCount = u16(data + body + 2);
            const quint32 rate = u32(data + body + 4);
            if (rate < lowestRate || rate > highestRate)
                return refuse(error, QStringLiteral("unsupported sample rate %1 Hz").arg(rate));
            layout.sampleRate = static_cast<int>(rate);
            layout.bitsPerSample = u16(data + body + 14);
            // Whole bytes per sample only, from 8 to 64 bits.
            if (layout.bitsPerSample == 0 || layout.bitsPerSample % 8 != 0 || layout.bitsPerSample > 64)
                return refuse(error, QStringLiteral("unsupported sample size of %1 bits").arg(layout.bitsPerSample));
            if (layout.channelCount < 1 || layout.channelCount > mostChannels)
                return refuse(error, QStringLiteral("unsupported layout of %1 channels").arg(layout.channelCount));
            layout.extensible = layout.formatTag == formatExtensible;
            if (layout.extensible) {
                if (available < 26)
                    return refuse(error, QStringLiteral("format chunk too short"));
                // Needs 26 bytes because the sub-format begins at body offset 24.
                layout.formatTag = u16(data + body + 24); // the sub-format GUID starts with the format tag
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                return refuse(error, QStringLiteral("audio before its format"));
            if (layout.channelCount <= 0 || layout.sampleRate <= 0)
                return refuse(error, QStringLiteral("no channels or no sample rate"));
            layout.dataOffset = body;
            // The declared size, which may exceed the bytes present; each caller decides whether
            // that is allowed.
            layout.dataSize = chunkSize;
            return layout;
        }
        // A body of odd size is followed by a pad byte: a 5-byte chunk at offset 12 puts the next
        // one at 12 + 8 + 5 + 1 = 26.
        offset = body + chunkSize + (chunkSize & 1);
    }
    return refuse(error, QStringLiteral("no audio data"));
}

AudioBuffer readWaveFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(file.errorString());
    return parseWaveData(file.readAll());
}

AudioBuffer parseWaveData(const QByteArray &bytes)
{
    QString why;
    const std::optional<WaveLayout> layout = readWaveLayout(bytes, &why);
    if (!layout)
        fail(why);

    AudioBuffer buffer;
    buffer.sampleRate = layout->sampleRate;
    buffer.channelCount = layout->channelCount;
    // A data chunk cut short (a recording still being written) counts up to the end.
    const qsizetype available = std::min(layout->dataSize, bytes.size() - layout->dataOffset);
    const char *samples = bytes.constData() + layout->dataOffset;
    if (layout->formatTag == formatPCM && layout->bitsPerSample == 16) {
        // Scaled by 1/32768, so -32768 becomes -1.0 and 32767 lands just under 1.0.
        const qsizetype count = available / 2;
        buffer.samples.resize(count);
        for (qsizetype i = 0; i < count; ++i)
            buffer.samples[i] = float(qFromLittleEndian<qint16>(samples + 2 * i)) / 32768.0f;
    } else if (layout->formatTag == formatFloat && layout->bitsPerSample == 32) {
        const qsizetype count = available / 4;
        buffer.samples.resize(count);
        for (qsizetype i = 0; i < count; ++i)
            buffer.samples[i] = qFromLittleEndian<float>(samples + 4 * i);
    } else {
        // readWaveLayout accepts other sizes and tags, such as 24-bit PCM; only 16-bit PCM and
        // 32-bit float are converted.
        fail(QStringLiteral("unsupported sample format"));
    }
    // Whole frames only.
    buffer.samples.resize(buffer.frameCount() * buffer.channelCount);
    return buffer;
}

} // namespace quill
