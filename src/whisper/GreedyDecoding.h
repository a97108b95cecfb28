// Greedy decoding of one 30 s window without timestamps: the recipe of the goldens and of the
// command line's greedy path.
#pragma once

#include "whisper/Decoder.h"
#include "whisper/Tokenizer.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct GreedyResult
{
    std::vector<int32_t> tokens; // as chosen, a final eot included
    std::string text; // the text tokens' text, trimmed
};

// [sot], or [sot, "en", transcribe] for a multilingual model, then notimestamps.
std::vector<int32_t> greedyInitialTokens(const SpecialTokens &special);

// Decodes the window the decoder holds: at each step the argmax of the logits with the task,
// start and no-speech tokens and nonSpeech always forbidden, and " " and eot at the first
// choice; stops at eot or after maxTokens choices.
GreedyResult decodeGreedy(Decoder &decoder, const Tokenizer &tokenizer, std::span<const int32_t> nonSpeech,
                          int maxTokens = 224);

} // namespace whisper
