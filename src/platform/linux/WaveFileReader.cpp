/*
 * Decodes WAV bytes into an AudioBuffer of interleaved float samples. It walks the RIFF chunks,
 * records the fmt fields, and converts the first data chunk found: 16-bit integers are scaled into
 * [-1, 1) and 32-bit floats are copied as they are. Every failure goes through fail and throws
 * SpeechRecognitionError with a reason.
 */
#include "platform/linux/WaveFileReader.h"

#include "platform/SystemSpeechRecognizer.h"

#include <QFile>
#include <QtEndian>

#include <cstring>

namespace quill {

namespace {

constexpr quint16 formatPCM = 1;
constexpr quint16 formatFloat = 3;
constexpr quint16 formatExtensible = 0xFFFE;

// Marked noreturn, so the code after a call never runs and the end of parseWaveData needs no
// return.
[[noreturn]] void fail(const QString &why)
{
    throw SpeechRecognitionError(QStringLiteral("Unreadable audio file: ") + why);
}

quint16 u16(const char *p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const char *p) { return qFromLittleEndian<quint32>(p); }

} // namespace

AudioBuffer readWaveFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(file.errorString());
    return parseWaveData(file.readAll());
}

AudioBuffer parseWaveData(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        fail(QStringLiteral("not a WAV file"));

    quint16 format = 0;
    int channels = 0;
    int sampleRate = 0;
    int bits = 0;
    bool haveFormat = false;
    qsizetype offset = 12;
    while (offset + 8 <= size) {
        const char *chunk = data + offset;
        // Widened from the unsigned 32-bit field before the sums below, so offsets stay in
        // qsizetype.
        const qsizetype chunkSize = u32(chunk + 4);
        const qsizetype body = offset + 8;
        // A data chunk cut short (a recording still being written) counts up to the end.
        const qsizetype available = std::min(chunkSize, size - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below all lie within the first 16 bytes of the body.
            if (available < 16)
                fail(QStringLiteral("format chunk too short"));
            format = u16(data + body);
            channels = u16(data + body + 2);
            sampleRate = static_cast<int>(u32(data + body + 4));
            bits = u16(data + body + 14);
            if (format == formatExtensible) {
                if (available < 26)
                    fail(QStringLiteral("format chunk too short"));
                format = u16(data + body + 24); // the sub-format GUID starts with the format tag
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk ahead of any fmt chunk has no format to read it by.
            if (!haveFormat)
                fail(QStringLiteral("audio before its format"));
            if (channels <= 0 || sampleRate <= 0)
                fail(QStringLiteral("no channels or no sample rate"));
            AudioBuffer buffer;
            buffer.sampleRate = sampleRate;
            buffer.channelCount = channels;
            const char *samples = data + body;
            if (format == formatPCM && bits == 16) {
                // An odd trailing byte doesn't make a sample and is dropped.
                const qsizetype count = available / 2;
                buffer.samples.resize(count);
                for (qsizetype i = 0; i < count; ++i)
                    buffer.samples[i] = float(qFromLittleEndian<qint16>(samples + 2 * i)) / 32768.0f;
            } else if (format == formatFloat && bits == 32) {
                const qsizetype count = available / 4;
                buffer.samples.resize(count);
                for (qsizetype i = 0; i < count; ++i)
                    buffer.samples[i] = qFromLittleEndian<float>(samples + 4 * i);
            } else {
                fail(QStringLiteral("unsupported sample format"));
            }
            // Whole frames only.
            buffer.samples.resize(buffer.frameCount() * channels);
            return buffer;
        }
        // Steps by the declared size, not by what is available, so a cut-short chunk other than
        // data moves past the end and the loop finishes.
        offset = body + chunkSize + (chunkSize & 1);
    }
    // Reached when the chunks run out before a data chunk.
    fail(QStringLiteral("no audio data"));
}

} // namespace quill
