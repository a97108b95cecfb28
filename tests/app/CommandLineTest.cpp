// What a start's command line asks for: help, the version, a usage error, or a start that keeps
// the instance commands, the sign-in address and Qt's own options.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace quill {
namespace {

using Action = CommandLine::Action;

CommandLine parse(std::vector<const char *> arguments)
{
    arguments.insert(arguments.begin(), "quillbend");
    return CommandLine::parse(int(arguments.size()), arguments.data());
}

TEST(CommandLineTest, EachCommandLineGetsItsAnswer)
{
    struct Case
    {
        std::vector<const char *> arguments;
        Action action;
        const char *error = "";
    };
    const std::vector<Case> cases {
        {{}, Action::start},
        {{"--help"}, Action::help},
        {{"-h"}, Action::help},
        {{"--version"}, Action::version},
        {{"--version", "--help"}, Action::help},
        {{"--toggle-dictation", "--help"}, Action::help},
        {{"--toggle-dictation"}, Action::start},
        {{"--paste-last"}, Action::start},
        {{"quillbend://auth/callback?key=k"}, Action::start},
        {{"quillbend://auth/callback?key=k", "--version"}, Action::version},
        // Qt's options, with their values, one dash or two.
        {{"-display", ":1", "-style", "fusion", "--platform", "xcb", "-session", "1234_5", "-reverse"}, Action::start},
        {{"-style=fusion", "--nograb"}, Action::start},
        // xcb's own names for the window options, and the QML debugger's port.
        {{"-geometry", "640x480+10+10", "-title", "Dictation", "-icon", "/tmp/q.png"}, Action::start},
        {{"-qmljsdebugger=port:3768,block", "--qmljsdebugger", "port:3769"}, Action::start},
        {{"-stylesheet=/tmp/s.qss", "-qdevel", "-qdebug", "-dograb", "-testability", "-widgetcount"},
         Action::start},
        {{"-geometry"}, Action::usageError, "option '-geometry' needs a value"},
        // A value that looks like an option is still the value.
        {{"-qwindowtitle", "--help"}, Action::start},
        // After "--" nothing is an option; "-" alone is none either.
        {{"--", "--bogus"}, Action::start},
        {{"-"}, Action::start},
        {{"--bogus"}, Action::usageError, "unknown option '--bogus'"},
        {{"-v"}, Action::usageError, "unknown option '-v'"},
        {{"--help=all"}, Action::usageError, "unknown option '--help=all'"},
        {{"--toggle"}, Action::usageError, "unknown option '--toggle'"},
        // A mistake is reported even beside --help, as other programs do.
        {{"--help", "--bogus"}, Action::usageError, "unknown option '--bogus'"},
        {{"-display"}, Action::usageError, "option '-display' needs a value"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const char *argument : c.arguments)
            line += std::string(argument) + " ";
        SCOPED_TRACE(line);
        const CommandLine commandLine = parse(c.arguments);
        EXPECT_EQ(commandLine.action, c.action);
        EXPECT_EQ(commandLine.error.toStdString(), c.error);
    }
}

TEST(CommandLineTest, TheUsageNamesEveryOption)
{
    const QString usage = CommandLine::usage();
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: quillbend ")));
    for (const char *option :
         {"--toggle-dictation", "--paste-last", "-h, --help", "--version", "quillbend:", "-display", "-name",
          "-visual", "-platform ", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-geometry",
          "-qwindowtitle", "-title", "-qwindowicon", "-icon", "-session", "-style ", "-style=", "-stylesheet ",
          "-stylesheet=", "-qmljsdebugger=", "-reverse", "-nograb", "-dograb", "-testability", "-widgetcount",
          "-qdevel", "-qdebug"})
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
    EXPECT_TRUE(usage.endsWith(QLatin1Char('\n')));
}

} // namespace
} // namespace quill
