// quill-whisper: looks into model files and runs the engine from the command line.
#include "whisper/ModelDump.h"
#include "whisper/ModelFile.h"

#include <cstring>
#include <exception>
#include <iostream>

namespace {

int usage()
{
    std::cerr << "usage: quill-whisper dump MODEL\n"
                 "  dump   prints the model file's header in file order and its tensor table\n";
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
    } catch (const std::exception &e) {
        std::cerr << "quill-whisper: " << e.what() << '\n';
        return 1;
    }
    return usage();
}
