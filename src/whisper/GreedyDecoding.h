// Greedy decoding of one 30 s window: the recipe of the goldens and of the command line's greedy
// path, the argmax after the decoding policy's filters at each step.
#pragma once

#include "whisper/Decoder.h"
#include "whisper/DecodingOptions.h"
#include "whisper/Tokenizer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace whisper {

struct GreedyResult
{
    std::vector<int32_t> tokens; // as chosen, a final eot included
    std::string text; // the text tokens' text, trimmed
};

// The greedy path's options: blank start, the non-speech symbols and the special tokens
// forbidden; with or without timestamps.
DecodingOptions greedyOptions(bool timestamps);

// Decodes the window the decoder holds, in English, from its initial tokens until eot or
// options.sampleLength choices (224 at most).
GreedyResult decodeGreedy(Decoder &decoder, const Tokenizer &tokenizer, const DecodingOptions &options);

} // namespace whisper
