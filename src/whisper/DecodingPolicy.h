// The rules of decoding one window: its initial tokens, the tokens forbidden before each
// choice, the windows and clips of a long recording, and the cutting of a window's tokens
// into timed segments.
#pragma once

#include "whisper/DecodingOptions.h"
#include "whisper/SpecialTokens.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace whisper {

class Tokenizer;

inline constexpr int windowFrameCount = 3000; // 30 s
inline constexpr int framesPerSecond = 100;
inline constexpr int framesPerTextPosition = 2; // a timestamp step of 0.02 s
inline constexpr int textContextLength = 448;
inline constexpr int maxSampleLength = textContextLength / 2;
inline constexpr int maxPromptLength = textContextLength / 2 - 1;

// Sampled tokens per window: 0 and anything over 224 mean 224.
int effectiveSampleLength(int sampleLength);

// The ids of symbols that are not speech (music notes, brackets, quotes…), forbidden on request.
std::vector<int32_t> nonSpeechTokens(const Tokenizer &tokenizer);

// The text's UTF-8 bytes over their zlib size at the default level: high for text that
// repeats itself; 0 for no text.
double compressionRatio(std::string_view text);

struct InitialTokens
{
    std::vector<int32_t> tokens;
    int sotIndex = 0; // where the no-speech probability is read
};

// [startofprev + the prompt's last 223] [sot (language, task)] [notimestamps] [prefix]
InitialTokens initialTokens(const SpecialTokens &special, const DecodingOptions &options,
                            std::optional<int32_t> languageToken, std::span<const int32_t> prompt);

// What is forbidden before each choice of one window, in order: a blank start, the listed and
// special tokens, and the rules that keep timestamps paired and rising.
class LogitFilter
{
public:
    LogitFilter(const SpecialTokens &special, const DecodingOptions &options, std::span<const int32_t> nonSpeech);

    // sampled: the tokens chosen so far in this window, the initial ones left out.
    void apply(std::vector<float> &logits, std::span<const int32_t> sampled) const;
    const std::vector<int32_t> &suppressed() const { return m_suppressed; }

private:
    void applyTimestampRules(std::vector<float> &logits, std::span<const int32_t> sampled) const;

    SpecialTokens m_special;
    bool m_suppressBlank;
    bool m_timestamps;
    int m_maxInitialTimestampIndex;
    std::vector<int32_t> m_suppressed;
};

// A stretch of frames to decode: [start, end).
struct Clip
{
    int start = 0;
    int end = 0;

    bool operator==(const Clip &) const = default;
};

// Clip timestamps (seconds, start-end pairs, an odd last one running to the end) as frames,
// ends clamped to the audio; none means the whole audio.
std::vector<Clip> seekClips(std::span<const float> clipTimestamps, int contentFrames);

struct CutSegment
{
    double start = 0; // seconds into the window
    double end = 0;
    std::vector<int32_t> tokens;

    bool operator==(const CutSegment &) const = default;
};

struct WindowCut
{
    std::vector<CutSegment> segments;
    int seekAdvance = 0; // frames
};

// The window's sampled tokens (eot left out) cut into segments at every pair of timestamps,
// and how far the next window starts.
WindowCut cutWindow(std::span<const int32_t> tokens, const SpecialTokens &special, int windowFrames);

} // namespace whisper
