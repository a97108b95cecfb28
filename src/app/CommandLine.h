// What a start's command line asks for, decided before anything else runs: the usage or the
// version, a usage error, or a start (which may hand a command or an address to the running
// instance). Qt's own options are taken too, so that a session manager's restart keeps working.
#pragma once

#include <QString>

namespace quill {

struct CommandLine
{
    enum class Action { start, help, version, usageError };

    Action action = Action::start;
    // For a usage error: what was wrong, in one line.
    QString error;

    static CommandLine parse(int argc, const char *const *argv);
    // Every option the program takes, for --help and after a usage error.
    static QString usage();
};

} // namespace quill
