#include "app/CommandLine.h"

#include "platform/SingleInstance.h"

#include <QByteArrayView>

#include <array>

namespace quill {

namespace {

// Options QGuiApplication, its xcb platform and QApplication take out of argv themselves.
constexpr std::array<const char *, 13> qtValueOptions {
    "display",       "name",   "visual",          "platform",    "platformpluginpath",
    "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session",       "style",  "stylesheet"};
constexpr std::array<const char *, 5> qtFlagOptions {"reverse", "nograb", "dograb", "testability", "widgetcount"};

bool isOneOf(QByteArrayView name, auto options)
{
    for (const char *option : options) {
        if (name == QByteArrayView(option))
            return true;
    }
    return false;
}

CommandLine usageError(const QString &error) { return {CommandLine::Action::usageError, error}; }

} // namespace

CommandLine CommandLine::parse(int argc, const char *const *argv)
{
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        // "--" ends the options; "-" alone is no option (as for every other program).
        if (argument == "--")
            break;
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
        if (InstanceCommand::isCommand(QString::fromLocal8Bit(argument)))
            continue;
        // Qt reads its options with one dash or two.
        const QByteArrayView name = argument.sliced(argument.startsWith("--") ? 2 : 1);
        if (isOneOf(name, qtFlagOptions))
            continue;
        if (name.startsWith("style=") || name.startsWith("stylesheet="))
            continue;
        if (isOneOf(name, qtValueOptions)) {
            if (i + 1 >= argc)
                return usageError(QStringLiteral("option '%1' needs a value").arg(QString::fromLocal8Bit(argument)));
            ++i;
            continue;
        }
        return usageError(QStringLiteral("unknown option '%1'").arg(QString::fromLocal8Bit(argument)));
    }
    if (help)
        return {Action::help, {}};
    if (version)
        return {Action::version, {}};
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
        "-qwindowgeometry GEOMETRY, -qwindowicon FILE, -qwindowtitle TITLE, -session ID, -style NAME,\n"
        "-stylesheet FILE, -reverse, -nograb, -dograb, -testability, -widgetcount.\n"
        "\n"
        "Exit status: 0 when it ran or handed over, 1 when it could not start or nothing is running\n"
        "to take a command, 2 for a command line it does not take.\n");
}

} // namespace quill
