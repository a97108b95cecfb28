// The expanded HUD's row in a window of its own, over a view model of its own, for a test that
// reads it through the accessibility bus as a screen reader would (a process started after the
// bus, so that Qt joins it). The clipboard switch starts on, the others off. Prints "ready" once
// shown, then "<selection> <clipboard> <screen> <mode>" after each change the row makes.
#include "dictation/DictationHUDViewModel.h"
#include "dictation/UrlOpener.h"
#include "hud/ExpandedControlsView.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <cstdio>

using namespace quill;

namespace {

// The row's web links open nothing here.
class NoUrlOpener final : public UrlOpener
{
public:
    void open(const QUrl &) override { }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    InMemoryKeyValueStore defaults;
    AppConfigStore config(defaults);
    DictationLatencyTracker latency(Clock::system());
    NoUrlOpener urlOpener;
    DictationHUDViewModelDependencies dependencies;
    dependencies.config = &config;
    dependencies.latencyTracker = &latency;
    dependencies.urlOpener = &urlOpener;
    // No dictation starts here.
    dependencies.controllerFactory
        = [](DictationHUDViewModel &) { return std::shared_ptr<DictationSessionController>(); };
    dependencies.clock = &Clock::system();
    dependencies.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
    DictationHUDViewModel viewModel(dependencies);
    viewModel.setSessionIncludeSelection(false);
    viewModel.setSessionIncludeClipboard(true);
    viewModel.setSessionIncludeScreenOCR(false);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Expanded controls"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new ExpandedControlsView(viewModel, nullptr, &window));
    window.resize(360, 60);

    const auto report = [&viewModel] {
        std::printf("%d %d %d %s\n", int(viewModel.sessionIncludeSelection()), int(viewModel.sessionIncludeClipboard()),
                    int(viewModel.sessionIncludeScreenOCR()), qPrintable(toRaw(viewModel.selectedRewriteMode())));
        std::fflush(stdout);
    };
    for (auto signal :
         {&DictationHUDViewModel::sessionIncludeSelectionChanged,
          &DictationHUDViewModel::sessionIncludeClipboardChanged,
          &DictationHUDViewModel::sessionIncludeScreenOCRChanged, &DictationHUDViewModel::selectedRewriteModeChanged})
        QObject::connect(&viewModel, signal, &window, report);
    window.show();
    QTimer::singleShot(0, &window, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return app.exec();
}
