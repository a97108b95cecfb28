// The model as the decoding loop sees it: a window of the recording's spectrogram in, the
// logits of each next position out. The recognizer implements it over the encoder and decoder;
// tests script it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace whisper {

class WindowDecoder
{
public:
    virtual ~WindowDecoder() = default;

    // Encodes frames [seekFrame, seekFrame + frameCount) of the recording (100 frames a second).
    virtual void encodeWindow(int seekFrame, int frameCount) = 0;
    // Encodes the current window again with the full audio context when it was shortened;
    // false, doing nothing, when it already had it.
    virtual bool widenAudioContext() { return false; }
    // Starts decoding the encoded window afresh with these tokens; returns the logits (a value
    // per vocabulary entry) of the positions asked for, indices into tokens, in that order.
    virtual std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) = 0;
    // Appends a token after those so far; returns the logits of the next position.
    virtual std::vector<float> next(int32_t token) = 0;
};

} // namespace whisper
