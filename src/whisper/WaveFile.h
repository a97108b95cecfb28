// Reading a WAV file's samples: integer PCM of 8 to 32 bits or float of 32 or 64, at 8,000 to
// 384,000 Hz, of 1 to 8 channels mixed down to mono.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace whisper {

class WaveFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct MonoAudio
{
    int sampleRate = 0;
    std::vector<float> samples; // the channels' mean, in -1…1
};

// Throws WaveFileError naming what is wrong with the file.
MonoAudio readWaveFile(const std::string &path);
MonoAudio parseWave(const std::string &bytes);

} // namespace whisper
