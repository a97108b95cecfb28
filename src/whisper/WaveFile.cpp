/*
 * Parses a RIFF WAVE image held in memory into mono float samples. parseWave walks the chunks
 * after the 12-byte header and remembers the fields of the last format chunk seen. On the first
 * data chunk it checks those fields, decodes each frame with sampleAt and averages its channels.
 * readWaveFile only loads a whole file into a string for parseWave.
 */
#include "whisper/WaveFile.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace whisper {

namespace {

// Reads by memcpy, with no alignment need; callers keep at + 4 within bytes.
uint32_t u32(const std::string &bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

uint16_t u16(const std::string &bytes, size_t at)
{
    uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

constexpr uint16_t formatPcm = 1;
// What a recording can hold: a rate outside would make the resampling to 16 kHz allocate
// gigabytes for a small file.
constexpr uint32_t lowestRate = 8000;
constexpr uint32_t highestRate = 384000;
constexpr uint16_t mostChannels = 8;
constexpr uint16_t formatFloat = 3;
constexpr uint16_t formatExtensible = 0xfffe;

// p points at one sample of the given format and size. Integers are scaled to about −1…1, while
// floats pass through unscaled.
float sampleAt(const unsigned char *p, uint16_t format, int bits)
{
    if (format == formatFloat) {
        if (bits == 32) {
            float value;
            std::memcpy(&value, p, 4);
            return value;
        }
        double value;
        std::memcpy(&value, p, 8);
        return static_cast<float>(value);
    }
    switch (bits) {
    case 8:
        // 8-bit samples are unsigned around 128: 0 gives −1 and 255 gives 0.992.
        return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
        // Assembled little-endian byte by byte, then read as signed: bytes 00 80 give −32768, so
        // −1.
        return static_cast<float>(static_cast<int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
    case 24: {
        // Sign-extended by hand: FF FF FF is 0xFFFFFF, less 0x1000000 gives −1, so −1/8388608.
        int32_t value = p[0] | (p[1] << 8) | (p[2] << 16);
        if (value & 0x800000)
            value -= 0x1000000;
        return static_cast<float>(value) / 8388608.0f;
    }
    default: {
        int32_t value;
        std::memcpy(&value, p, 4);
        return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    }
    }
}

} // namespace

MonoAudio parseWave(const std::string &bytes)
{
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw WaveFileError("not a WAV file");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    size_t at = 12;
    // Each chunk is an id, a 32-bit size and a body; the loop needs the 8-byte header whole.
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32(bytes, at + 4);
        const size_t body = at + 8;
        const size_t available = bytes.size() - body;
        if (id == "fmt ") {
            // With the size at least 16 and within what is left, the fields read below lie inside
            // the file.
            if (size < 16 || size > available)
                throw WaveFileError("damaged format chunk");
            format = u16(bytes, body);
            channels = u16(bytes, body + 2);
            rate = u32(bytes, body + 4);
            bits = u16(bytes, body + 14);
            // An extensible format keeps its real code at offset 24, which a size of at least 26
            // covers.
            if (format == formatExtensible && size >= 26)
                format = u16(bytes, body + 24); // the sub-format GUID starts with the format code
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat)
                throw WaveFileError("the data come before the format");
            const bool supported = (format == formatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32))
                || (format == formatFloat && (bits == 32 || bits == 64));
            if (!supported)
                throw WaveFileError("unsupported sample format " + std::to_string(format) + " of "
                                    + std::to_string(bits) + " bits");
            if (rate < lowestRate || rate > highestRate)
                throw WaveFileError("unsupported sample rate " + std::to_string(rate) + " Hz");
            if (channels == 0 || channels > mostChannels)
                throw WaveFileError("unsupported layout of " + std::to_string(channels) + " channels");
            // Bytes per frame: 2 channels of 16 bits make 4.
            const size_t frameBytes = size_t(channels) * (bits / 8);
            // A writer that never went back to fill in the size leaves it 0 or too large: read what is there.
            const size_t length = (size == 0 || size > available) ? available : size;
            // A trailing partial frame is dropped: 10 bytes at 4 a frame give 2 frames.
            const size_t frames = length / frameBytes;
            MonoAudio audio;
            audio.sampleRate = static_cast<int>(rate);
            audio.samples.resize(frames);
            const auto *data = reinterpret_cast<const unsigned char *>(bytes.data() + body);
            for (size_t f = 0; f < frames; ++f) {
                float sum = 0;
                for (size_t c = 0; c < channels; ++c)
                    sum += sampleAt(data + f * frameBytes + c * (bits / 8), format, bits);
                // Channels are averaged rather than summed, so the mix stays in the samples'
                // range.
                audio.samples[f] = sum / static_cast<float>(channels);
            }
            return audio;
        }
        // A chunk claiming more than is left ends the search with no audio data.
        if (size > available)
            break;
        at = body + size + (size & 1); // chunks are padded to an even length
    }
    throw WaveFileError("no audio data");
}

// The whole file is read into memory before parsing.
MonoAudio readWaveFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw WaveFileError("cannot open " + path);
    std::ostringstream contents;
    contents << file.rdbuf();
    return parseWave(contents.str());
}

} // namespace whisper
