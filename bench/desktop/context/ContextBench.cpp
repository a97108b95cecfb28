// The desktop context through the context helper, against an Xvfb and a private session bus with
// the accessibility bus of this program's own: a field snapshot of a Qt and a GTK text field
// (what a dictation's start asks; aim: under 5 ms), and a dictation's context queries with the
// text of a 700x420 window of text (aim: under 500 ms).
#include "AccessibilityBus.h"
#include "X11TestSupport.h"

#include "desktop/ContextCollector.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/HelperTextRecognizer.h"
#include "platform/linux/context/X11WindowCapture.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Permissions.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "support/PrivateHome.h"
#include "support/TaskRunner.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
// Set by main before any benchmark runs. x11Display dereferences it without a check.
quill::test::XvfbDisplay *theDisplay = nullptr;
}

namespace quill::test {
XvfbDisplay &x11Display() { return *theDisplay; }

namespace {

using namespace std::chrono_literals;

// Contains the phrase collectContext looks for in the window's text.
const QString page
    = QStringLiteral("The quick brown fox jumps over the lazy dog while the committee reviews the quarterly budget. "
                     "Please send the revised proposal to Margaret before Thursday afternoon, including the figures "
                     "for shipping, storage and insurance. Meeting notes: discuss hiring plans, office move and the "
                     "new travel policy.");

// The desktop layer, the helper and the collector as the application wires them.
struct Desktop
{
    // The helper starts before any member uses it. Screen-text consent is recorded so the
    // collector's window-text path can be taken.
    Desktop()
    {
        helper.start();
        permissions.recordScreenTextConsent(true);
    }

    // Gives the client's window the keyboard focus; its application as the workspace sees it.
    std::optional<RunningApplication> focus(X11Client &client)
    {
        const RunningApplication app = workspace.describe(client.window());
        if (!runTask(workspace.activate(app)) || !client.waitForFocus())
            return std::nullopt;
        return app;
    }

    // Members are built in declaration order, so each exists before the members given it: the
    // connection before the pasteboard, the helper before accessibility and the recognizer, and
    // the collector last.
    QTemporaryDir applications;
    X11Connection connection;
    ClipboardPasteboard pasteboard {&connection};
    InMemoryKeyValueStore store;
    AudioSourceInput microphone;
    X11Permissions permissions {connection, store, microphone};
    // The entry index is given only this new, empty folder.
    DesktopEntryIndex entries {{applications.path()}};
    X11Workspace workspace {connection, entries};
    ContextHelperProcess helper {QStringLiteral(QUILL_CONTEXT_HELPER)};
    AtSpiAccessibilityClient accessibility {helper};
    X11WindowCapture capture {connection};
    HelperTextRecognizer recognizer {helper};
    ContextCollector collector {
        {&accessibility, &workspace, &permissions, &pasteboard, &capture, &recognizer, std::chrono::milliseconds(500)}};
};

// Unlike the other report, an empty sample set sets no counters and prints nothing.
void report(benchmark::State &state, const char *what, std::vector<double> samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p95 = samples[std::min(samples.size() - 1, size_t(double(samples.size()) * 0.95))];
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    std::printf("%s: %zu measured, median %.2f ms, p95 %.2f ms, max %.2f ms\n", what, samples.size(), median, p95,
                samples.back());
}

void fieldSnapshot(benchmark::State &state)
{
    // Argument 0 runs the Qt field and 1 the GTK field, as registered below.
    const bool gtk = state.range(0) == 1;
    AccessibilityBus bus;
    if (!bus.start(true)) {
        state.SkipWithError(("no accessibility bus: " + bus.failureReason()).toStdString().c_str());
        return;
    }
    Desktop desktop;
    X11Client field;
    // "Dear 😀 Ann" before the caret, in the toolkit's own unit.
    const QStringList arguments {QStringLiteral("--text"),
                                 QString::fromLatin1(QString::fromUtf8("Dear 😀 Ann, more").toUtf8().toBase64()),
                                 QStringLiteral("--caret"), QString::number(gtk ? 10 : 11)};
    // The text is passed base64-encoded UTF-8, so the emoji survives the command line. The caret
    // counts "Dear 😀 Ann" in each toolkit's unit: 5+2+4=11 UTF-16 units for Qt, 5+1+4=10
    // characters for GTK.
    if (!field.start(QString::fromUtf8(gtk ? QUILL_BENCH_GTK_TEXT_FIELD : QUILL_BENCH_QT_TEXT_FIELD), arguments)) {
        state.SkipWithError("no text field");
        return;
    }
    const std::optional<RunningApplication> app = desktop.focus(field);
    // A new application takes a moment to show up on the bus.
    std::optional<AccessibilityClient::FieldSnapshot> snapshot;
    // Retries for up to 15 s until a snapshot has both an element and text before the caret.
    if (!app
        || !waitUntil(
            [&] {
                snapshot = runTask(desktop.accessibility.focusedField(*app, {true, 101}));
                return snapshot && snapshot->element && snapshot->textBeforeCaret;
            },
            15s)) {
        state.SkipWithError("the field never showed up on the accessibility bus");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        snapshot = runTask(desktop.accessibility.focusedField(*app, {true, 101}));
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        // Every timed snapshot is checked. One mismatch ends the run without a report.
        if (!snapshot || snapshot->textBeforeCaret != QString::fromUtf8("Dear 😀 Ann")) {
            state.SkipWithError("a snapshot came back wrong");
            return;
        }
        samples.push_back(ms);
    }
    report(state, gtk ? "GTK field snapshot through the helper" : "Qt field snapshot through the helper", samples);
}
BENCHMARK(fieldSnapshot)
    ->ArgName("gtk")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// What a dictation's context asks of its target, in the controller's order: the text before the
// caret, the application, the window's text beside the selection and the clipboard.
QCoro::Task<bool> collectContext(ContextCollector &collector, RunningApplication app)
{
    const std::optional<QString> before = co_await collector.getTextBeforeCursor(app, 100);
    const ContextCollector::AppInfo info = collector.getAppInfo(app);
    // The OCR task is created before the selection is awaited and is awaited last. The window-text
    // read therefore overlaps the other queries.
    QCoro::Task<std::optional<QString>> ocr = collector.ocrChild(true, app);
    const std::optional<QString> selection = co_await collector.getSelectedText(app);
    const std::optional<QString> clipboard = collector.getClipboardText();
    const std::optional<QString> screenText = co_await std::move(ocr);
    Q_UNUSED(before);
    Q_UNUSED(info);
    Q_UNUSED(selection);
    Q_UNUSED(clipboard);
    // Only the window text decides the result; the other answers are fetched for their cost alone.
    co_return screenText && screenText->contains(QStringLiteral("quick brown fox jumps over the lazy dog"));
}

void collectContextWithScreenText(benchmark::State &state)
{
    AccessibilityBus bus;
    if (!bus.start(true)) {
        state.SkipWithError(("no accessibility bus: " + bus.failureReason()).toStdString().c_str());
        return;
    }
    Desktop desktop;
    X11Client window;
    const QStringList arguments {QStringLiteral("--text"),   QString::fromLatin1(page.toUtf8().toBase64()),
                                 QStringLiteral("--points"), QStringLiteral("11"),
                                 QStringLiteral("--title"),  QStringLiteral("Notes"),
                                 QStringLiteral("--place"),  QStringLiteral("20"),
                                 QStringLiteral("20"),       QStringLiteral("700"),
                                 QStringLiteral("420")};
    if (!window.start(QStringLiteral(QUILL_BENCH_TEXT_PAGE), arguments)) {
        state.SkipWithError("no text window");
        return;
    }
    const std::optional<RunningApplication> app = desktop.focus(window);
    // The helper's engines are made on first use: once before timing.
    if (!app || !runTask(collectContext(desktop.collector, *app), 60s)) {
        state.SkipWithError("the window's text was not read");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const bool read = runTask(collectContext(desktop.collector, *app), 60s);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (!read) {
            state.SkipWithError("the window's text was not read");
            return;
        }
        samples.push_back(ms);
    }
    report(state, "context with the text of a 700x420 window", samples);
}
BENCHMARK(collectContextWithScreenText)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quill::test

// The private home is set before anything reads the home folder. Xvfb starts before the Qt
// application, which is destroyed in its own scope before the display stops.
int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-bench-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;
    quill::test::XvfbDisplay display;
    theDisplay = &display;
    if (!display.start()) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(display.failureReason()));
        return 1;
    }
    // Set before QApplication is constructed, because the platform plugin is chosen then.
    qputenv("QT_QPA_PLATFORM", "xcb");
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    display.stop();
    return 0;
}
