// Figures the insertion relies on, against real X clients: how soon a pasted text is in a line
// edit after the chord, how long an activation takes under openbox (the 20 ms wait after it), and
// what asking for the front application costs (the shortcut's key handler does it).
#include "X11TestSupport.h"

#include "desktop/TextOutputManager.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Permissions.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "support/TaskRunner.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quill::test {
namespace {

// Summary of a sample set, in the unit of the samples (milliseconds here).
struct Figures
{
    double median = 0;
    double p95 = 0;
    double max = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector untouched. An empty set yields
// all zeros.
Figures figuresOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Figures f;
    if (samples.empty())
        return f;
    f.median = samples[samples.size() / 2];
    // Index floor(n*0.95), clamped to the last element. For n=30 it is floor(28.5)=28; for n=200
    // it is 190; for n=1 it is 0.
    f.p95 = samples[std::min(samples.size() - 1, size_t(double(samples.size()) * 0.95))];
    f.max = samples.back();
    return f;
}

void report(benchmark::State &state, const char *what, const std::vector<double> &samples)
{
    const Figures f = figuresOf(samples);
    state.counters["median_ms"] = f.median;
    state.counters["p95_ms"] = f.p95;
    state.counters["max_ms"] = f.max;
    std::printf("%s: %zu measured, median %.2f ms, p95 %.2f ms, max %.2f ms\n", what, samples.size(), f.median, f.p95,
                f.max);
}

void BM_PasteChordToLineEdit(benchmark::State &state)
{
    X11Connection connection;
    ClipboardPasteboard pasteboard(&connection);
    XTestKeySender keys(connection);
    DesktopEntryIndex entries;
    X11Workspace workspace(connection, entries);
    LineEditReceiver receiver;
    if (!receiver.start()) {
        state.SkipWithError("no receiver");
        return;
    }
    const RunningApplication app = workspace.describe(receiver.window());
    if (!runTask(workspace.activate(app)) || !receiver.waitForFocus()) {
        state.SkipWithError("no focus");
        return;
    }
    // Fires every 50 ms, so the WaitForMoreEvents below also returns when no paste arrives and the
    // 5 s limit is rechecked.
    QTimer wake; // bounds each wait for events
    wake.start(50);
    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        // A new text each round, so text left from the previous round can never satisfy the wait.
        const QString text = QStringLiteral("burst %1").arg(++round);
        receiver.clear();
        pasteboard.write({{QStringLiteral("text/plain"), text.toUtf8()}}, Pasteboard::WriteKind::own);
        QElapsedTimer timer;
        timer.start();
        keys.sendPaste();
        // Woken by the receiver's output itself, not by a poll, so the figure is not rounded up.
        while (receiver.text() != text && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const bool arrived = receiver.text() == text;
        // Read after the loop whichever way it ended, so a timeout records about 5000 ms.
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (!arrived) {
            state.SkipWithError("the text never arrived");
            // Returns rather than breaks, so no report is printed for a run with a lost paste.
            return;
        }
        samples.push_back(ms);
    }
    report(state, "chord -> text in the line edit", samples);
}
BENCHMARK(BM_PasteChordToLineEdit)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The results go through pointers into the caller's loop locals. done is set only after insertText
// resumes, and that is what ends the loop at the call site.
QCoro::Task<> insertWhole(TextOutputManager *manager, QString text, RunningApplication app, bool *inserted, bool *done)
{
    *inserted = co_await manager->insertText(text, app);
    *done = true;
}

// A whole-text insertion as the application makes it: the write, the chord, the wait for the line
// edit's fetch and the delay, the restore. Measures chord -> text in the line edit, and chord ->
// restore, which must never come before the 500 ms delay.
void BM_WholeTextInsertion(benchmark::State &state)
{
    X11Connection connection;
    ClipboardPasteboard pasteboard(&connection);
    XTestKeySender keys(connection);
    InMemoryKeyValueStore store;
    AudioSourceInput microphone;
    X11Permissions permissions(connection, store, microphone);
    DesktopEntryIndex entries;
    X11Workspace workspace(connection, entries);
    TextOutputManager manager(pasteboard, keys, permissions, workspace);
    LineEditReceiver owner;
    LineEditReceiver receiver;
    // A separate window takes clipboard ownership with "user's" first, giving the insertion prior
    // clipboard content to restore.
    if (!owner.start(QStringLiteral("QuillOwner")) || !owner.copy({{QStringLiteral("text/plain"), "user's"}})
        || !receiver.start()) {
        state.SkipWithError("no receiver");
        return;
    }
    const RunningApplication app = workspace.describe(receiver.window());
    if (!runTask(workspace.activate(app)) || !receiver.waitForFocus()) {
        state.SkipWithError("no focus");
        return;
    }
    QElapsedTimer sinceChord;
    // The hook starts the timer just before the chord. Both figures therefore count from the
    // chord, not from the clipboard write.
    keys.setBeforeChord([&] { sinceChord.start(); });
    QTimer wake; // bounds each wait for events
    wake.start(50);
    std::vector<double> toText;
    std::vector<double> toRestore;
    int round = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("insertion %1").arg(++round);
        receiver.clear();
        // Invalidated each round, so neither check below fires before this round's chord.
        sinceChord.invalidate();
        bool done = false;
        bool inserted = false;
        // The task object is kept alive for the whole loop that drives it.
        auto insertion = insertWhole(&manager, text, app, &inserted, &done);
        double textMs = -1;
        double restoreMs = -1;
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            // Each figure is latched once; -1 means it has not been seen yet.
            if (textMs < 0 && sinceChord.isValid() && receiver.text() == text)
                textMs = double(sinceChord.nsecsElapsed()) / 1e6;
            if (restoreMs < 0 && sinceChord.isValid()
                && pasteboard.lastOwnWriteKind() == Pasteboard::WriteKind::restore)
                restoreMs = double(sinceChord.nsecsElapsed()) / 1e6;
        }
        // All three must hold, or the run ends without a report.
        if (!inserted || textMs < 0 || restoreMs < 0) {
            state.SkipWithError("the insertion failed");
            return;
        }
        // The manual time is the chord-to-text figure. The restore figures are reported separately
        // below.
        state.SetIterationTime(textMs / 1000.0);
        toText.push_back(textMs);
        toRestore.push_back(restoreMs);
    }
    report(state, "whole-text insertion, chord -> text in the line edit", toText);
    const Figures restore = figuresOf(toRestore);
    std::printf("whole-text insertion, chord -> restore: min %.2f ms, median %.2f ms, max %.2f ms\n",
                *std::min_element(toRestore.begin(), toRestore.end()), restore.median, restore.max);
    // The minimum is exposed because no restore may come before the 500 ms delay. A minimum of at
    // least 500 shows that held in every round.
    state.counters["restore_min_ms"] = *std::min_element(toRestore.begin(), toRestore.end());
}
BENCHMARK(BM_WholeTextInsertion)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_OpenboxActivation(benchmark::State &state)
{
    if (!x11Display().startWindowManager()) {
        state.SkipWithError("no openbox");
        return;
    }
    X11Connection connection;
    DesktopEntryIndex entries;
    X11Workspace workspace(connection, entries);
    PlainXlibWindow first;
    PlainXlibWindow second;
    LineEditReceiver third;
    // The Qt window first: openbox was seen to hold back the map of a plain Xlib window that is
    // the first to appear after it started.
    const bool started3 = third.start();
    const bool started1 = first.start(QStringLiteral("one"), QStringLiteral("One"), QStringLiteral("One"));
    const bool started2 = second.start(QStringLiteral("two"), QStringLiteral("Two"), QStringLiteral("Two"));
    if (!started1 || !started2 || !started3) {
        state.SkipWithError("no windows");
        // Stops the window manager on this path too, so later benchmarks do not start with it
        // running.
        x11Display().stopWindowManager();
        return;
    }
    const std::vector<RunningApplication> apps {workspace.describe(first.window()), workspace.describe(second.window()),
                                                workspace.describe(third.window())};
    std::vector<double> samples;
    size_t next = 0;
    for (auto _ : state) {
        // Round-robin over the three windows. With 60 iterations each is activated 20 times, and
        // every activation targets a different window than the one before.
        const RunningApplication &app = apps[next++ % apps.size()];
        QElapsedTimer timer;
        timer.start();
        const bool active = runTask(workspace.activate(app));
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (!active) {
            state.SkipWithError("activation failed");
            break;
        }
        samples.push_back(ms);
    }
    x11Display().stopWindowManager();
    report(state, "openbox activation", samples);
}
BENCHMARK(BM_OpenboxActivation)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_FrontmostApplicationWithIdentifier(benchmark::State &state)
{
    // Writes an entry whose StartupWMClass is QuillReceiver. The check after the first query
    // expects the identifier org.quill.Receiver, the entry's base name.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    QDir().mkpath(folder);
    QFile entry(folder + QStringLiteral("/org.quill.Receiver.desktop"));
    if (entry.open(QIODevice::WriteOnly))
        entry.write("[Desktop Entry]\nType=Application\nName=Quill Receiver\nStartupWMClass=QuillReceiver\n");
    entry.close();

    X11Connection connection;
    DesktopEntryIndex entries;
    X11Workspace workspace(connection, entries);
    LineEditReceiver receiver;
    RunningApplication bare;
    if (receiver.start())
        bare.window = receiver.window();
    // A window of 0 means the receiver did not start.
    if (bare.window == 0 || !runTask(workspace.activate(bare))) {
        state.SkipWithError("no front window");
        return;
    }
    // The first call reads the desktop entries; the key handler's calls find them cached.
    QElapsedTimer first;
    first.start();
    // This first query is timed once and printed, outside the loop. Only the cached calls below
    // are sampled.
    const auto warm = workspace.frontmostApplication();
    std::printf("first front-application query (reads the desktop entries): %.2f ms\n",
                double(first.nsecsElapsed()) / 1e6);
    if (!warm || warm->identifier != QStringLiteral("org.quill.Receiver")) {
        state.SkipWithError("wrong identifier");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const auto front = workspace.frontmostApplication();
        // Keeps the call from being optimized away, since its result is otherwise unused.
        benchmark::DoNotOptimize(front);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
    }
    report(state, "front application with identifier", samples);
}
// The benchmark's time unit is microseconds, but the counters and printout from report stay in
// milliseconds.
BENCHMARK(BM_FrontmostApplicationWithIdentifier)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quill::test
