// The HUD's two paint paths against their budgets: a new microphone level repainting the level
// meter (under 0.5 ms), and a show reaching its first painted frame (under 30 ms). The view model
// runs over a controller that does nothing. Wall time.
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionController.h"
#include "dictation/UrlOpener.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/WaveformIndicator.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEvent>

#include <chrono>
#include <memory>

namespace {

// Every override does nothing and insertText finishes at once with true, so no dictation work runs
// behind the view model while painting is timed.
class IdleController final : public quill::DictationSessionController
{
public:
    std::optional<QString> lastGeneratedText() const override { return std::nullopt; }
    void startDictation() override { }
    void stopDictation() override { }
    void cancel() override { }
    void processTranscription(const QString &) override { }
    QCoro::Task<bool> insertText(QString) override { co_return true; }
};

class NoOpener final : public quill::UrlOpener
{
public:
    void open(const QUrl &) override { }
};

// Rig owns everything the dependencies point at, so it must outlive any view model or window built
// from them; config is declared after defaults because it is built from it, and members are
// initialised in declaration order.
struct Rig
{
    quill::InMemoryKeyValueStore defaults;
    quill::AppConfigStore config {defaults};
    quill::DictationLatencyTracker latency;
    NoOpener opener;

    quill::DictationHUDViewModelDependencies dependencies()
    {
        quill::DictationHUDViewModelDependencies result;
        result.config = &config;
        result.latencyTracker = &latency;
        result.urlOpener = &opener;
        result.clock = &quill::Clock::system();
        // The sleep hook finishes at once, so any delay the view model awaits costs no wall time.
        result.sleep = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
        // Each call hands out a new IdleController and ignores the view model it is given.
        result.controllerFactory = [](quill::DictationHUDViewModel &) { return std::make_shared<IdleController>(); };
        return result;
    }
};

// Marks when a widget has finished painting.
class PaintWatch final : public QObject
{
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // Returning false passes the paint event on, so watching doesn't change what is painted.
        return false;
    }
};

void levelUpdateRepaintsTheMeter(benchmark::State &state)
{
    Rig rig;
    quill::DictationHUDViewModel viewModel(rig.dependencies());
    quill::DictationHUDView view(viewModel, {});
    view.resize(352, 76);
    // Dictation is started and the first show is painted before the loop, so that cost stays out
    // of the per-level timing.
    viewModel.startDictation();
    view.show();
    QApplication::processEvents();
    quill::WaveformIndicator *meter = view.waveform();
    float level = 0.1f;
    for (auto _ : state) {
        // The level climbs by 0.05 from 0.1 and wraps back to 0.1 once past 0.9, so each iteration
        // hands the meter a level different from the last.
        level = level > 0.9f ? 0.1f : level + 0.05f;
        viewModel.updateAudioLevel(level);
        // repaint() paints at once rather than scheduling a paint, so each iteration's time
        // includes the painting itself.
        meter->repaint();
    }
}

void showToFirstPaintedFrame(benchmark::State &state)
{
    Rig rig;
    quill::DictationHUDWindowServices services;
    services.viewModel = rig.dependencies();
    quill::DictationHUDWindow hud(services);
    double worst = 0;
    for (auto _ : state) {
        // A new watch each iteration, so painted starts false.
        PaintWatch watch;
        QElapsedTimer timer;
        timer.start();
        hud.viewModel().startDictation();
        hud.showFor(std::nullopt);
        hud.currentView()->installEventFilter(&watch);
        // Events run in slices of up to 1 ms until the paint arrives; if none comes, the 5 s cap
        // ends the wait and the iteration records about 5 s.
        while (!watch.painted && timer.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        worst = std::max(worst, seconds);
        // With manual time only the show-to-paint span counts; the hide wait below is excluded.
        state.SetIterationTime(seconds);
        // Hidden again at once, its view dropped, so the next show builds a fresh one.
        hud.hide();
        QElapsedTimer fade;
        fade.start();
        // Waits, in 5 ms slices for up to 5 s, until the window has no current view.
        while (hud.currentView() && fade.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The worst iteration is reported beside the mean, which would hide one slow show.
    state.counters["worst_ms"] = worst * 1000.0;
}

} // namespace

BENCHMARK(levelUpdateRepaintsTheMeter)->Unit(benchmark::kMicrosecond);
BENCHMARK(showToFirstPaintedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
