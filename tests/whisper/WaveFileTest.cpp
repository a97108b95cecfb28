/*
 * Checks that parseWave reads WAV bytes built in memory into mono float samples with their rate,
 * and refuses damaged or unsupported input with a WaveFileError whose message names the cause. The
 * helpers in the anonymous namespace assemble the file bottom-up: put writes little-endian
 * integers, chunk wraps a body with its id and size, format builds the "fmt " chunk, and wave adds
 * the RIFF header. The first test traces each sample encoding to its expected floats. The second
 * matches error messages as substrings and then checks that the accepted limits of rate and
 * channel count still read.
 */
#include "whisper/WaveFile.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace whisper;

namespace {

// Appends the low `bytes` bytes of value, least significant first; put(out, 0x1234, 2) appends
// 0x34 then 0x12.
void put(std::string &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The size field counts only the body, while an odd body gets one pad byte after it, so the next
// chunk starts on an even offset.
std::string chunk(const std::string &id, const std::string &body)
{
    std::string out = id;
    put(out, static_cast<uint32_t>(body.size()), 4);
    out += body;
    if (body.size() % 2)
        out += '\0';
    return out;
}

std::string format(uint16_t code, uint16_t channels, uint32_t rate, uint16_t bits, bool extensible = false)
{
    std::string body;
    put(body, extensible ? 0xfffe : code, 2);
    put(body, channels, 2);
    put(body, rate, 4);
    // The byte rate is derived from the other fields, e.g. 44100 * 2 * 16 / 8 = 176400 for 16-bit
    // stereo at 44.1 kHz.
    put(body, rate * channels * bits / 8, 4);
    // The block align is the bytes in one frame: 2 channels * 16 / 8 = 4.
    put(body, channels * bits / 8, 2);
    put(body, bits, 2);
    if (extensible) {
        // The 22 extra bytes are the valid bits (2), a channel mask (4) and a 16-byte subformat
        // whose first two bytes carry the real format code.
        put(body, 22, 2);
        put(body, bits, 2);
        put(body, 0, 4);
        put(body, code, 2);
        body += std::string(14, '\x01'); // the rest of the GUID
    }
    return chunk("fmt ", body);
}

std::string wave(const std::string &chunks)
{
    std::string out = "RIFF";
    // The RIFF size covers the "WAVE" tag plus every chunk after it.
    put(out, static_cast<uint32_t>(chunks.size() + 4), 4);
    return out + "WAVE" + chunks;
}

std::string floats(std::initializer_list<float> values)
{
    std::string out;
    for (float v : values) {
        char b[4];
        // Copies each float's bytes as they lie in memory.
        std::memcpy(b, &v, 4);
        out.append(b, 4);
    }
    return out;
}

} // namespace

TEST(WaveFile, readsEverySampleFormatMixedToMono)
{
    struct Case
    {
        const char *label;
        std::string bytes;
        int rate;
        std::vector<float> samples;
    };
    std::string pcm16; // stereo frames (0.5, -0.5) and (0.25, 0.25)
    // 16384 / 32768 = 0.5, so the two frames average to (0.5 - 0.5) / 2 = 0 and (0.25 + 0.25) / 2
    // = 0.25.
    for (int16_t v : {16384, -16384, 8192, 8192})
        put(pcm16, static_cast<uint16_t>(v), 2);
    std::string pcm24;
    // Masked to three bytes in two's complement; 4194304 / 8388608 = 0.5.
    for (int32_t v : {-4194304, 4194304})
        put(pcm24, static_cast<uint32_t>(v) & 0xffffff, 3);
    std::string float64(16, '\0');
    const double d[2] = {0.75, -1.0};
    std::memcpy(float64.data(), d, 16);
    // 8-bit samples are unsigned around 128: 0x80 gives 0, 0xc0 gives (192 - 128) / 128 = 0.5, and
    // 0x00 gives -1.
    for (const Case &c : std::initializer_list<Case> {
             {"pcm16Stereo", wave(format(1, 2, 44100, 16) + chunk("data", pcm16)), 44100, {0.0f, 0.25f}},
             {"pcm8",
              wave(format(1, 1, 8000, 8) + chunk("data", std::string("\x80\xc0\x00", 3))),
              8000,
              {0.0f, 0.5f, -1.0f}},
             {"pcm24", wave(format(1, 1, 16000, 24) + chunk("data", pcm24)), 16000, {-0.5f, 0.5f}},
             {"float32", wave(format(3, 1, 16000, 32) + chunk("data", floats({0.1f, -0.2f}))), 16000, {0.1f, -0.2f}},
             {"float64", wave(format(3, 1, 22050, 64) + chunk("data", float64)), 22050, {0.75f, -1.0f}},
             {"extensibleFloat", wave(format(3, 1, 16000, 32, true) + chunk("data", floats({0.3f}))), 16000, {0.3f}},
             // An odd-sized chunk before the data is padded to an even length.
             {"otherChunksSkipped",
              wave(chunk("LIST", "abc") + format(3, 1, 16000, 32) + chunk("data", floats({0.5f}))),
              16000,
              {0.5f}},
             // A writer that never filled in the data size.
             {"unfinishedSize",
              wave(format(3, 1, 16000, 32) + "data" + std::string(4, '\0') + floats({0.5f, 0.25f})),
              16000,
              {0.5f, 0.25f}},
         }) {
        SCOPED_TRACE(c.label);
        const MonoAudio audio = parseWave(c.bytes);
        EXPECT_EQ(audio.sampleRate, c.rate);
        // An assertion here keeps the loop below from indexing past a short result.
        ASSERT_EQ(audio.samples.size(), c.samples.size());
        for (size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_NEAR(audio.samples[i], c.samples[i], 1e-6);
    }
}

TEST(WaveFile, refusesWhatItCannotRead)
{
    struct Case
    {
        const char *label;
        std::string bytes;
        const char *message;
    };
    for (const Case &c : std::initializer_list<Case> {
             {"notRiff", std::string("OggS") + std::string(20, '\0'), "not a WAV file"},
             {"adpcm", wave(format(2, 1, 16000, 4) + chunk("data", "ab")), "unsupported sample format 2"},
             {"noData", wave(format(1, 1, 16000, 16)), "no audio data"},
             {"dataFirst", wave(chunk("data", "ab") + format(1, 1, 16000, 16)), "before the format"},
             {"shortFormat", wave(chunk("fmt ", "abcd")), "damaged format chunk"},
             // A rate that the resampling to 16 kHz would turn into gigabytes, or a negative int.
             {"rate1", wave(format(1, 1, 1, 16) + chunk("data", std::string(400'000, '\1'))), "sample rate 1 "},
             {"rate7999", wave(format(1, 1, 7999, 16) + chunk("data", "ab")), "sample rate 7999 "},
             {"rate384001", wave(format(1, 1, 384001, 16) + chunk("data", "ab")), "sample rate 384001 "},
             {"rate2^31", wave(format(1, 1, 0x80000000u, 16) + chunk("data", "ab")), "sample rate 2147483648 "},
             {"rateMax", wave(format(1, 1, 0xffffffffu, 16) + chunk("data", "ab")), "sample rate 4294967295 "},
             {"noChannels", wave(format(1, 0, 16000, 16) + chunk("data", "ab")), "0 channels"},
             {"nineChannels", wave(format(1, 9, 16000, 16) + chunk("data", std::string(18, '\1'))), "9 channels"},
             {"manyChannels", wave(format(1, 65535, 16000, 16) + chunk("data", "ab")), "65535 channels"},
             {"bits0", wave(format(1, 1, 16000, 0) + chunk("data", "ab")), "unsupported sample format 1 of 0 bits"},
         }) {
        SCOPED_TRACE(c.label);
        // A case that parses at all counts as a failure.
        try {
            parseWave(c.bytes);
            ADD_FAILURE() << "read";
        } catch (const WaveFileError &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // readWaveFile reports a file it cannot open as the same error type.
    EXPECT_THROW(readWaveFile("/nonexistent/file.wav"), WaveFileError);

    // The limits themselves are read.
    for (const auto &[channels, rate] : {std::pair(1, 8000u), std::pair(8, 384000u)}) {
        // The data holds one 16-bit frame of 2 * channels bytes, so it mixes down to exactly one
        // sample.
        const MonoAudio audio = parseWave(wave(format(1, channels, rate, 16) + chunk("data", std::string(2 * channels, '\0'))));
        EXPECT_EQ(audio.sampleRate, static_cast<int>(rate));
        EXPECT_EQ(audio.samples.size(), 1u);
    }
}
