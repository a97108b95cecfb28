// How a recording is decoded: the engine's own counterpart of the application's decoding options,
// field for field where the two share a meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace whisper {

enum class Task { transcribe, translate };

struct DecodingOptions
{
    Task task = Task::transcribe;
    std::optional<std::string> language; // multilingual models; none: detected, or "en"
    std::optional<bool> detectLanguage; // false: "en" when no language is given
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 0; // more temperatures after the first
    int sampleLength = 0; // new tokens per window; 0 or over 224: 224
    int topK = 0; // sampling among the best k; 0: all
    bool withoutTimestamps = false;
    std::optional<float> maxInitialTimestamp; // seconds; none: 1.0
    std::vector<float> clipTimestamps; // seconds, start-end pairs; odd: the last runs to the end
    std::vector<int32_t> promptTokens;
    std::vector<int32_t> prefixTokens;
    bool suppressBlank = false;
    std::vector<int32_t> suppressTokens;
    bool suppressNonSpeech = false; // the non-speech symbols too (the greedy command-line path)
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    uint64_t seed = 0; // of the sampling above temperature 0, per pass
};

} // namespace whisper
