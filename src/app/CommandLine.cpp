/*
 * Scans argv once to decide what this start does, before anything else runs. Help and version are
 * only remembered while the scan goes on, so a later bad option still ends as a usage error, and
 * help outranks version when both are given. Non-options, instance commands and Qt's own options
 * are passed over. A Qt option that takes a separate value also skips that value. A leading "--"
 * stops the scan, so nothing after it is checked.
 */
#include "app/CommandLine.h"

#include "platform/SingleInstance.h"

#include <QByteArrayView>

#include <algorithm>
#include <array>

namespace quill {

namespace {

// Options QCoreApplication, QGuiApplication, its xcb platform and QApplication take out of argv
// themselves. "-geometry", "-title" and "-icon" are xcb's names for the "-qwindow…" ones; our
// windows are always xcb's (a Wayland session gets XWayland).
constexpr std::array<const char *, 17> qtValueOptions {
    "display",       "name",   "visual",          "platform",    "platformpluginpath",
    "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "geometry",      "title",  "icon",            "session",     "style",
    "stylesheet",    "qmljsdebugger"};
constexpr std::array<const char *, 7> qtFlagOptions {"reverse", "nograb",    "dograb", "testability",
                                                     "widgetcount", "qdevel", "qdebug"};
// Options that carry their value after "=".
constexpr std::array<const char *, 3> qtJoinedOptions {"style=", "stylesheet=", "qmljsdebugger="};

// Exact byte comparison against each listed name in turn, so "displays" or "disp" do not match
// "display".
bool isOneOf(QByteArrayView name, auto options)
{
    for (const char *option : options) {
        if (name == QByteArrayView(option))
            return true;
    }
    return false;
}

// Builds a usage-error result carrying the one-line message.
CommandLine usageError(const QString &error) { return {CommandLine::Action::usageError, error}; }

} // namespace

CommandLine CommandLine::parse(int argc, const char *const *argv)
{
    bool help = false;
    bool version = false;
    // Starts at 1 to skip the program name. Example: "quillbend -display :1 --help" reads
    // "-display", skips ":1" as its value, then sets help, so the result is help.
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        // "--" ends the options; "-" alone is no option (as for every other program).
        if (argument == "--")
            break;
        // A bare word such as a quillbend: address is left alone here and does not affect the
        // action.
        if (!argument.startsWith('-') || argument == "-")
            continue;
        if (argument == "-h" || argument == "--help") {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        // Arguments that InstanceCommand::isCommand accepts pass without changing the action,
        // which stays start.
        if (InstanceCommand::isCommand(QString::fromLocal8Bit(argument)))
            continue;
        // Qt reads its options with one dash or two.
        const QByteArrayView name = argument.sliced(argument.startsWith("--") ? 2 : 1);
        if (isOneOf(name, qtFlagOptions))
            continue;
        // Checked before the value list so "-style=Fusion" is taken whole; plain "-style" does not
        // match these prefixes and falls to the value list below.
        if (std::any_of(qtJoinedOptions.begin(), qtJoinedOptions.end(),
                        [&name](const char *prefix) { return name.startsWith(QByteArrayView(prefix)); }))
            continue;
        if (isOneOf(name, qtValueOptions)) {
            // A value option given as the last argument, e.g. "quillbend -display", is an error
            // rather than a silent skip.
            if (i + 1 >= argc)
                return usageError(QStringLiteral("option '%1' needs a value").arg(QString::fromLocal8Bit(argument)));
            ++i;
            continue;
        }
        // Any other dash argument, e.g. "--verbose", rejects the whole command line.
        return usageError(QStringLiteral("unknown option '%1'").arg(QString::fromLocal8Bit(argument)));
    }
    // Help is checked before version, so "--version --help" shows the usage.
    if (help)
        return {Action::help, {}};
    if (version)
        return {Action::version, {}};
    // A default CommandLine is Action::start with no error text.
    return {};
}

QString CommandLine::usage()
{
    return QStringLiteral(
        "Usage: quillbend [OPTION]... [quillbend:ADDRESS]\n"
        "Dictation into any application. Without options it starts in the tray; started again, it\n"
        "brings its window forward.\n"
        "\n"
        "Commands for the running instance (for keys bound in the desktop's keyboard settings):\n"
        "      --toggle-dictation  start or stop a dictation\n"
        "      --paste-last        paste the last dictation again\n"
        "\n"
        "  -h, --help              show this help and exit\n"
        "      --version           show the version and exit\n"
        "\n"
        "A quillbend: address (the browser's sign-in callback) goes to the running instance.\n"
        "\n"
        "Qt's standard options are taken as well: -display DISPLAY, -name NAME, -visual ID,\n"
        "-platform NAME, -platformpluginpath PATH, -platformtheme NAME, -plugin NAME,\n"
        "-qwindowgeometry GEOMETRY (or -geometry), -qwindowtitle TITLE (or -title),\n"
        "-qwindowicon FILE (or -icon), -session ID, -style NAME (or -style=NAME),\n"
        "-stylesheet FILE (or -stylesheet=FILE), -qmljsdebugger=PORT (or -qmljsdebugger PORT),\n"
        "-reverse, -nograb, -dograb, -testability, -widgetcount, -qdevel, -qdebug.\n"
        "\n"
        "Exit status: 0 when it ran or handed over, 1 when it could not start or nothing is running\n"
        "to take a command, 2 for a command line it does not take.\n");
}

} // namespace quill
