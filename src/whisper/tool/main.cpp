// quill-whisper: looks into model files and runs the engine from the command line.
#include "whisper/ModelDump.h"
#include "whisper/ModelFile.h"

#include "TranscribeCommand.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::cerr << "usage: quill-whisper dump MODEL\n"
                 "       quill-whisper transcribe [--threads N] MODEL WAV\n"
                 "  dump        prints the model file's header in file order and its tensor table\n"
                 "  transcribe  prints the greedy text of a WAV file (any rate and channels)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    try {
        if (std::strcmp(argv[1], "dump") == 0 && argc == 3) {
            const auto file = whisper::ModelFile::open(argv[2]);
            whisper::dumpModel(*file, std::cout);
            return 0;
        }
        if (std::strcmp(argv[1], "transcribe") == 0) {
            whisper::tool::TranscribeArguments arguments;
            std::vector<std::string> positional;
            for (int i = 2; i < argc; ++i) {
                if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
                    arguments.threads = std::stoi(argv[++i]);
                    if (arguments.threads < 1)
                        return usage();
                } else {
                    positional.emplace_back(argv[i]);
                }
            }
            if (positional.size() != 2)
                return usage();
            arguments.model = positional[0];
            arguments.wave = positional[1];
            whisper::tool::transcribeCommand(arguments, std::cout, std::cerr);
            return 0;
        }
    } catch (const std::exception &e) {
        std::cerr << "quill-whisper: " << e.what() << '\n';
        return 1;
    }
    return usage();
}
