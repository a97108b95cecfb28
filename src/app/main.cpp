// Entry point. Until the application shell exists it starts Qt, loads the settings and
// reports where they live.
#include "platform/linux/SettingsKeyValueStore.h"
#include "settings/GlobalDefaults.h"

#include <QApplication>
#include <QTextStream>

using namespace quill;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlex"));
    QApplication::setOrganizationName(QStringLiteral("Quillbend"));
    QApplication::setApplicationVersion(QStringLiteral(QUILL_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quillbend.parlex"));

    SettingsKeyValueStore store;
    QTextStream out(stdout);
    out << "Quillbend Parlex " << QApplication::applicationVersion() << "\n";
    out << "Settings: " << store.filePath() << "\n";

    GlobalDefaults defaults;
    if (const auto stored = store.value(QStringLiteral("globalDefaults"))) {
        try {
            defaults = GlobalDefaults::fromJson(*stored);
            out << "Global defaults loaded.\n";
        } catch (const DecodingError &error) {
            out << "Global defaults could not be read (" << error.description() << "); using defaults.\n";
        }
    } else {
        out << "No saved global defaults; using defaults.\n";
    }
    out << "Rewrite mode: " << displayName(defaults.rewriteMode) << "\n";
    return 0;
}
