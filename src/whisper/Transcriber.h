// Decoding a recording of any length: 30-second windows from a seek position, each decoded
// with temperature fallback, skipped when silent, cut into timed segments, the text so far
// carried into the next window as its prompt.
#pragma once

#include "whisper/DecodingOptions.h"
#include "whisper/DecodingPolicy.h"

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace whisper {

class Tokenizer;
class WindowDecoder;

struct Segment
{
    std::string text; // its leading space kept; never a special token
    double start = 0; // seconds from the start of the recording
    double end = 0;
    std::vector<int32_t> tokens; // timestamps included
    double averageLogProb = 0;
    double noSpeechProb = 0;
    double temperature = 0;
    double compressionRatio = 0;
};

struct Transcription
{
    std::string text; // the segments' texts joined
    std::vector<Segment> segments;
    std::string language; // "en" for English-only models
};

// Called after every sampled token with the window's sampled tokens and their average
// log-probability; true ends the pass with what it has.
using DecodingHook = std::function<bool(std::span<const int32_t> tokens, double averageLogProb)>;

struct WindowResult
{
    std::vector<int32_t> tokens; // sampled, eot left out
    std::string text;
    double sumLogProb = 0;
    double averageLogProb = 0;
    double noSpeechProb = 0;
    std::optional<double> firstTokenLogProb;
    double temperature = 0;
    double compressionRatio = 0;
    bool stoppedByHook = false;
};

// One window, already encoded, at one temperature.
WindowResult decodeWindow(WindowDecoder &decoder, const Tokenizer &tokenizer, const LogitFilter &filter,
                          const InitialTokens &initial, float temperature, int sampleLength, int topK,
                          std::mt19937_64 &random, const DecodingHook &hook);

// The whole recording: contentFrames frames of audio (100 a second). Throws std::invalid_argument
// for a language the model lacks.
Transcription transcribe(WindowDecoder &decoder, const Tokenizer &tokenizer, int contentFrames,
                         const DecodingOptions &options, const DecodingHook &hook = {});

} // namespace whisper
