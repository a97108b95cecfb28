// quill-whisper transcribe: the greedy text of a WAV file.
#pragma once

#include <ostream>
#include <string>

namespace whisper::tool {

struct TranscribeArguments
{
    std::string model;
    std::string wave;
    int threads = 0; // 0: the linear-algebra library's own choice
};

// Prints the text to out and the processor kernel in use to log. Throws on any failure.
void transcribeCommand(const TranscribeArguments &arguments, std::ostream &out, std::ostream &log);

} // namespace whisper::tool
