// quill-whisper transcribe: the greedy text of a WAV file.
#pragma once

#include "whisper/ModelWindowDecoder.h"

#include <ostream>
#include <string>
#include <vector>

namespace whisper::tool {

struct TranscribeArguments
{
    std::string model;
    std::string wave;
    int threads = 0; // 0: one per core this process may use
    AudioContext audioContext = AudioContext::full;
    // Also prints to log one "timings:" line of key=value pairs, milliseconds: load, encode
    // (windows encoded, cross-attention included), prompt (the starts), decode (single tokens),
    // tokens, total (everything after the load).
    bool timings = false;
};

// Prints the text to out and the processor kernel in use to log. Throws on any failure.
void transcribeCommand(const TranscribeArguments &arguments, std::ostream &out, std::ostream &log);

struct BenchArguments
{
    std::vector<std::string> models; // names of shapes; empty: tiny.en, base.en, small.en
    int threads = 0; // 0: one per core this process may use
};

// quill-whisper bench: the speed table on generated weights of the models' dimensions.
void benchCommand(const BenchArguments &arguments, std::ostream &out, std::ostream &log);

} // namespace whisper::tool
