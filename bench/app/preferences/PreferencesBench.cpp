// The preferences window against its budgets, each to the first painted frame: opening it the
// first time (under 150 ms) and again (under 20 ms), selecting the Dictation tab (under 50 ms),
// and the application chooser over 300 installed applications (under 100 ms). Signed out, so
// no load reaches a network. Wall time.
#include "app/ActivationPolicy.h"
#include "app/preferences/PreferencesView.h"
#include "app/preferences/dictation/AppSettingsView.h"
#include "app/preferences/dictation/ApplicationChooser.h"
#include "app/shell/MenuBarController.h"
#include "dictation/UrlOpener.h"
#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "platform/SecretStore.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "platform/linux/xdg/DesktopInstalledApplications.h"
#include "service/APIError.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QListView>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace quill;

// Drops every URL it is given, so nothing is launched during a run.
class NoOpener final : public UrlOpener
{
public:
    void open(const QUrl &) override { }
};

// Fixed answers: synthetic input, accessibility and the microphone report true, AT-SPI reports off
// and cannot be enabled, and screen-text consent is never recorded.
class NoPermissions final : public Permissions
{
public:
    bool canPostSyntheticInput() override { return true; }
    bool isAccessibilityTrusted() override { return true; }
    bool isAccessibilityBusEnabled() override { return false; }
    bool isAtSpiEnabled() override { return false; }
    bool enableAtSpi() override { return false; }
    QCoro::Task<bool> hasMicrophone() override { co_return true; }
    bool hasScreenTextConsent() override { return false; }
    void recordScreenTextConsent(bool) override { }
};

// Holds nothing: every read returns a default SecretReadResult, writes are dropped and remove
// reports true.
class EmptySecrets final : public SecretStore
{
public:
    QCoro::Task<SecretReadResult> read(QString, QString) override { co_return SecretReadResult {}; }
    QCoro::Task<> write(QString, QString, QByteArray) override { co_return; }
    QCoro::Task<bool> remove(QString, QString) override { co_return true; }
};

// Marks when a widget has finished painting.
class PaintWatch final : public QObject
{
public:
    bool painted = false;

protected:
    // Returns false so the paint still reaches the widget; the flag is set as a Paint event
    // reaches the filter, before the widget's own handler runs.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Pumps the event loop in slices of up to 1 ms until a paint reaches the widget or the timer
// passes 5000 ms. It then returns the timer's elapsed time in seconds, so a widget that never
// paints counts about 5 s instead of failing.
double untilPainted(QWidget *widget, const QElapsedTimer &timer)
{
    PaintWatch watch;
    widget->installEventFilter(&watch);
    while (!watch.painted && timer.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    widget->removeEventFilter(&watch);
    // Nanoseconds to seconds, as SetIterationTime expects: 12,500,000 ns gives 0.0125.
    return timer.nsecsElapsed() / 1e9;
}

struct Rig
{
    // Writes 300 desktop entries, org.example.App0 to App299, whose icons cycle through the six
    // names by i % 6: App7 gets "accessories-text-editor" and every sixth gets "no-such-icon". A
    // file that cannot be opened is skipped, so fewer than 300 may exist.
    Rig()
    {
        for (int i = 0; i < 300; ++i) {
            static const char *const icons[] = {"accessories-calculator",
                                                "accessories-text-editor",
                                                "utilities-terminal",
                                                "system-file-manager",
                                                "web-browser",
                                                "no-such-icon"};
            QFile file(applicationsFolder.filePath(QStringLiteral("org.example.App%1.desktop").arg(i)));
            if (!file.open(QIODevice::WriteOnly))
                continue;
            file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Application %1\nName[de]=Anwendung "
                                      "%1\nIcon=%2\nExec=app%1\n")
                           .arg(i)
                           .arg(QString::fromLatin1(icons[i % 6]))
                           .toUtf8());
        }
        // Per-app settings for the first 20 of those applications, App0 to App19.
        for (int i = 0; i < 20; ++i) {
            PerAppConfig entry;
            entry.bundleId = QStringLiteral("org.example.App%1").arg(i);
            entry.appName = QStringLiteral("Application %1").arg(i);
            config.updateConfig(entry);
        }
    }

    // makeClient throws APIError::noAPIKey on every call, so no client is ever built.
    DictationPreferencesServices services()
    {
        DictationPreferencesServices result;
        result.config = &config;
        result.defaults = &defaults;
        result.permissions = &permissions;
        result.urlOpener = &opener;
        result.applications = &applications;
        result.makeClient = []() -> std::shared_ptr<QuillbendAPIClientProtocol> { throw APIError::noAPIKey(); };
        return result;
    }

    // The dictation factory captures this and builds a fresh AppSettingsView with new services
    // each time it runs. The Rig must therefore outlive the controller, and in each benchmark it
    // is declared first.
    MenuBarController::Services controllerServices()
    {
        MenuBarController::Services result;
        result.auth = &auth;
        result.config = &config;
        result.activation = &activation;
        result.trayGracePeriod = std::chrono::hours(1);
        result.preferenceTabs[PreferenceTab::dictation]
            = [this](QWidget *parent) -> QWidget * { return new AppSettingsView(services(), parent); };
        return result;
    }

    // Members are initialized in declaration order before the constructor body runs: the folder
    // before the index that reads its path, the defaults before the config, the secrets before
    // auth, and the index before the applications.
    QTemporaryDir applicationsFolder;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    NoPermissions permissions;
    NoOpener opener;
    EmptySecrets secrets;
    AuthenticationManager auth {secrets};
    ActivationPolicy activation;
    DesktopEntryIndex entries {{applicationsFolder.path()}, QStringLiteral("C")};
    DesktopInstalledApplications applications {entries};
};

// A new controller is built each iteration, and the timer starts after its construction, so only
// the first open and its first paint are timed. The slowest iteration goes to worst_ms, where
// 0.142 s becomes 142.
void openingTheWindowFirstTime(benchmark::State &state)
{
    Rig rig;
    double worst = 0;
    for (auto _ : state) {
        MenuBarController controller(rig.controllerServices(), {});
        QElapsedTimer timer;
        timer.start();
        controller.openPreferences(PreferenceTab::dictation);
        const double seconds = untilPainted(controller.preferencesWindow(), timer);
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

void openingTheWindowAgain(benchmark::State &state)
{
    Rig rig;
    // The window is opened and painted once before the loop. Each iteration then closes it, lets
    // the close be processed, and times only the reopening.
    MenuBarController controller(rig.controllerServices(), {});
    controller.openPreferences(PreferenceTab::dictation);
    // The timer is never started; only the wait matters here and the returned time is discarded.
    untilPainted(controller.preferencesWindow(), QElapsedTimer());
    double worst = 0;
    for (auto _ : state) {
        controller.preferencesWindow()->close();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        controller.openPreferences(PreferenceTab::dictation);
        const double seconds = untilPainted(controller.preferencesWindow(), timer);
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

// The window opens on the general tab. Each iteration switches back to general untimed, then times
// the dictation selection until its page paints.
void selectingTheDictationTab(benchmark::State &state)
{
    Rig rig;
    MenuBarController controller(rig.controllerServices(), {});
    controller.openPreferences(PreferenceTab::general);
    QWidget *window = controller.preferencesWindow();
    auto *view = window->findChild<PreferencesView *>();
    untilPainted(window, QElapsedTimer());
    double worst = 0;
    for (auto _ : state) {
        view->selectTab(PreferenceTab::general);
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        view->selectTab(PreferenceTab::dictation);
        const double seconds = untilPainted(view->page(), timer);
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

// Construction, showing and the first viewport paint are all inside the timed span. rows is
// overwritten each iteration with the current row count, and the chooser is deleted before the
// next iteration.
void openingTheChooserOver300Applications(benchmark::State &state)
{
    Rig rig;
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto *chooser = new ApplicationChooser(rig.applications);
        chooser->show();
        const double seconds = untilPainted(chooser->list()->viewport(), timer);
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
        state.counters["rows"] = chooser->list()->model()->rowCount();
        delete chooser;
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

} // namespace

// With UseManualTime the reported time is the sum of the SetIterationTime values, not the loop's
// wall time, and the iteration counts are fixed.
BENCHMARK(openingTheWindowFirstTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(openingTheWindowAgain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(selectingTheDictationTab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(openingTheChooserOver300Applications)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
