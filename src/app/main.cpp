// Entry point. Until the application shell exists it starts Qt, loads the settings and
// reports where they live.
#include "OnDeviceRecognition.h"
#include "platform/linux/SettingsKeyValueStore.h"
#include "platform/linux/SyslogSystemLog.h"
#include "settings/AppConfigStore.h"
#include "settings/DataFolder.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"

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

    SyslogSystemLog systemLog;
    SystemLog::setSystem(&systemLog);

    SettingsKeyValueStore defaults;
    AppConfigStore config(defaults);
    AppConfigStore::setShared(&config);
    HistoryStore history(DataFolder::defaultPath(), Clock::system());
    HistoryStore::setShared(&history);
    SnippetStore snippets(DataFolder::defaultPath(), Clock::system());
    SnippetStore::setShared(&snippets);
    const auto onDevice = installOnDeviceEngine(config.sttConfig().whisperKitModel, DataFolder::defaultPath(),
                                                OnDeviceRecognition::resourcesFolder());

    QTextStream out(stdout);
    out << "Quillbend Parlex " << QApplication::applicationVersion() << "\n";
    out << "Settings: " << defaults.filePath() << "\n";
    out << "Rewrite mode: " << displayName(config.globalDefaults().rewriteMode) << "\n";
    out << "Transcription: " << toRaw(config.sttConfig().selectedService) << "\n";
    out << "Applications with their own settings: " << config.perAppConfigs().size() << "\n";
    out << "Data: " << DataFolder::defaultPath() << " (" << history.items().size() << " history items, "
        << snippets.snippets().size() << " snippets)\n";
    return 0;
}
