// quill-whisper: looks into model files and runs the engine from the command line.
#include "whisper/Kernels.h"
#include "whisper/ModelDump.h"
#include "whisper/ModelFile.h"

#include "TranscribeCommand.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Prints the usage text to the error stream and returns 2, the exit code for a malformed command
// line.
int usage()
{
    std::cerr << "usage: quill-whisper dump MODEL\n"
                 "       quill-whisper transcribe [--threads N] [--kernels PATH] [--audio-ctx full|auto] [--timings]"
                 " MODEL WAV\n"
                 "       quill-whisper bench [--model NAME]... [--threads N] [--kernels PATH]\n"
                 "  dump        prints the model file's header in file order and its tensor table\n"
                 "  transcribe  prints the greedy text of a WAV file (any rate and channels);\n"
                 "              --audio-ctx auto encodes windows of 20 s or less with a shorter context;\n"
                 "              --timings adds a line of step times (milliseconds) to the log\n"
                 "  bench       times the engine on generated weights of each model's dimensions\n"
                 "              (tiny, base, small, medium, large-v3; default tiny, base, small)\n"
                 "  --threads   the pool's threads (default: the cores this process may use)\n"
                 "  --kernels   sse2, avx2 or avx512: that kernel path in place of the best the processor\n"
                 "              runs (so does the environment variable QUILL_WHISPER_KERNELS)\n";
    return 2;
}

// The kernel path asked for by --kernels or the environment: refused, with the reason, when the
// processor can't run it, rather than measured or run on another path than the one asked for.
void chooseKernels(const std::string &asked)
{
    // An explicit --kernels name wins over the environment, and that path is then forced.
    if (!asked.empty()) {
        whisper::forceKernelPath(whisper::kernelPathNamed(asked, whisper::processorFeatures()));
        return;
    }
    // Without a flag, a kernel choice the process refused, such as one from QUILL_WHISPER_KERNELS
    // that the processor can't run, stops the command with its reason.
    if (const std::string &refusal = whisper::processKernelChoice().refusal; !refusal.empty())
        throw std::invalid_argument(refusal);
}

} // namespace

int main(int argc, char **argv)
{
    // With no command, usage is shown.
    if (argc < 2)
        return usage();
    try {
        // dump takes exactly the model path; any other count falls through to the usage at the
        // end.
        if (std::strcmp(argv[1], "dump") == 0 && argc == 3) {
            const auto file = whisper::ModelFile::open(argv[2]);
            whisper::dumpModel(*file, std::cout);
            return 0;
        }
        if (std::strcmp(argv[1], "transcribe") == 0) {
            whisper::tool::TranscribeArguments arguments;
            std::vector<std::string> positional;
            std::string kernels;
            for (int i = 2; i < argc; ++i) {
                // A value flag with nothing after it is taken as a positional argument, which then
                // makes the positional count wrong.
                if (std::strcmp(argv[i], "--kernels") == 0 && i + 1 < argc) {
                    kernels = argv[++i];
                } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
                    // std::stoi throws on text that isn't a number, which is caught below as exit
                    // code 1. Counts under 1 show usage.
                    arguments.threads = std::stoi(argv[++i]);
                    if (arguments.threads < 1)
                        return usage();
                } else if (std::strcmp(argv[i], "--audio-ctx") == 0 && i + 1 < argc) {
                    const std::string value = argv[++i];
                    if (value == "full")
                        arguments.audioContext = whisper::AudioContext::full;
                    else if (value == "auto")
                        arguments.audioContext = whisper::AudioContext::automatic;
                    else
                        return usage();
                } else if (std::strcmp(argv[i], "--timings") == 0) {
                    arguments.timings = true;
                } else {
                    positional.emplace_back(argv[i]);
                }
            }
            // Exactly MODEL and WAV are needed, in that order.
            if (positional.size() != 2)
                return usage();
            arguments.model = positional[0];
            arguments.wave = positional[1];
            // Kernels are chosen only after the arguments parse, so a bad command line shows usage
            // before any kernel refusal.
            chooseKernels(kernels);
            whisper::tool::transcribeCommand(arguments, std::cout, std::cerr);
            return 0;
        }
        if (std::strcmp(argv[1], "bench") == 0) {
            whisper::tool::BenchArguments arguments;
            std::string kernels;
            for (int i = 2; i < argc; ++i) {
                if (std::strcmp(argv[i], "--kernels") == 0 && i + 1 < argc) {
                    kernels = argv[++i];
                } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
                    arguments.threads = std::stoi(argv[++i]);
                    if (arguments.threads < 1)
                        return usage();
                } else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
                    arguments.models.emplace_back(argv[++i]);
                } else {
                    // bench takes no positional arguments, so anything unknown shows usage.
                    return usage();
                }
            }
            chooseKernels(kernels);
            whisper::tool::benchCommand(arguments, std::cout, std::cerr);
            return 0;
        }
    } catch (const std::exception &e) {
        // Any failure, whether parsing a number, choosing kernels or running a command, is printed
        // after the tool's name and exits with 1.
        std::cerr << "quill-whisper: " << e.what() << '\n';
        return 1;
    }
    // An unknown command, or dump with the wrong argument count, reaches here.
    return usage();
}
