// From an XTest press of the dictation shortcut to onDictationStart running on the main thread,
// through the X11 keyboard hook and the hotkey manager, on an Xvfb of the benchmark's own. The
// aim is under 5 ms. Wall time, measured by hand.
#include "desktop/HotkeyManager.h"
#include "platform/linux/x11/X11KeyboardHook.h"

#include "support/TaskRunner.h"
#include "support/XvfbDisplay.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

void dictationShortcutToStart(benchmark::State &state)
{
    quill::test::XvfbDisplay display;
    if (!display.start()) {
        state.SkipWithError(("no Xvfb: " + display.failureReason()).toStdString().c_str());
        return;
    }
    quill::X11KeyboardHook hook(display.displayName());
    quill::InMemoryKeyValueStore store;
    quill::HotkeyConfig config;
    // Written to the store before the manager is built on it. The press at the loop's start begins
    // dictation; the release at its end leads to onDictationEnd, which the loop waits for.
    config.dictationToggleMode = false;
    store.setValue(quill::HotkeyConfig::storeKey, config.toJson());
    quill::DictationLatencyTracker tracker;
    quill::HotkeyManager manager(store, hook, tracker);

    using Clock = std::chrono::steady_clock;
    Clock::time_point started;
    Clock::time_point reached;
    bool onMainThread = true;
    manager.onDictationStart = [&](const std::optional<quill::RunningApplication> &) {
        reached = Clock::now();
        // ANDed across all presses, so a single call off the main thread marks the whole run.
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    bool ended = false;
    manager.onDictationEnd = [&] { ended = true; };
    if (!manager.start()) {
        state.SkipWithError("the hook could not start");
        return;
    }

    // A separate Xlib connection, used only to inject keys with XTest.
    Display *keys = XOpenDisplay(display.displayName().toLocal8Bit().constData());
    const unsigned control = XKeysymToKeycode(keys, XK_Control_L);
    const unsigned shift = XKeysymToKeycode(keys, XK_Shift_L);
    const unsigned space = XKeysymToKeycode(keys, XK_space);
    // Control and Shift stay held for the whole run. Each iteration presses and releases only
    // space.
    XTestFakeKeyEvent(keys, control, True, CurrentTime);
    XTestFakeKeyEvent(keys, shift, True, CurrentTime);
    XSync(keys, False);

    std::vector<double> figures;
    for (auto _ : state) {
        // Reset to the epoch; the wait below treats any other value as the callback having run.
        reached = {};
        ended = false;
        started = Clock::now();
        XTestFakeKeyEvent(keys, space, True, CurrentTime);
        // XFlush sends without a round trip, so the timed span does not include a server reply.
        XFlush(keys);
        if (!quill::test::waitUntil([&] { return reached != Clock::time_point(); }, std::chrono::seconds(5))) {
            state.SkipWithError("no dictation start within 5 s");
            break;
        }
        const double elapsed = std::chrono::duration<double>(reached - started).count();
        figures.push_back(elapsed);
        state.SetIterationTime(elapsed);
        XTestFakeKeyEvent(keys, space, False, CurrentTime);
        XSync(keys, False);
        // Waits for the end so the next press starts from an idle manager. A timeout here is
        // ignored.
        quill::test::waitUntil([&] { return ended; }, std::chrono::seconds(5));
    }
    XTestFakeKeyEvent(keys, shift, False, CurrentTime);
    XTestFakeKeyEvent(keys, control, False, CurrentTime);
    XSync(keys, False);
    XCloseDisplay(keys);
    manager.stop();

    if (!figures.empty()) {
        std::sort(figures.begin(), figures.end());
        // Index size/2: with 100 presses this is figures[50], the upper of the two middle values.
        const double median = figures[figures.size() / 2] * 1000.0;
        const double worst = figures.back() * 1000.0;
        state.counters["median_ms"] = median;
        state.counters["worst_ms"] = worst;
        std::printf("Dictation shortcut to onDictationStart: median %.3f ms, worst %.3f ms over %zu presses%s\n",
                    median, worst, figures.size(), onMainThread ? "" : " (NOT on the main thread)");
    }
}

} // namespace

// UseManualTime reports the SetIterationTime figures, not the wall time of each loop body.
BENCHMARK(dictationShortcutToStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
