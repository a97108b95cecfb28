// The Snippets tab with 10,000 snippets against its budgets: imported with the tab open (a store
// of 5,000 and an export of 5,000 more, the most one import takes), the first paint after the
// choice of the file under 100 ms and no step of the main thread over 16 ms; the tab opened on
// 10,000; a page of scrolling; and an export of 10,000 refused. The import's work runs off the
// main thread: its steps there are measured as the longest time between two turns of the event
// loop, from the choice until the imported rows are painted and the toast is shown. Offscreen,
// wall time, in the preferences frame.
#include "app/preferences/PreferencesView.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/SnippetStore.h"
#include "support/PaintWatch.h"
#include "support/FakeToastPresenter.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using namespace quill;
using quill::test::PaintWatch;

// Builds a JSON array of count objects with keywords "trigger first" onward. Every index divisible
// by 3 gets a two-line text, with the line break written as the JSON escape \n, and a comma
// precedes every object but the first. For example, exportOf(0, 2) gives [{"keyword":"trigger
// 0","text":"Dear 0,\nthanks for your note."},{"keyword":"trigger 1","text":"Text that replaces
// trigger 1"}].
QByteArray exportOf(int first, int count)
{
    QByteArray items;
    for (int i = first; i < first + count; ++i) {
        const QByteArray content = i % 3 == 0 ? "Dear " + QByteArray::number(i) + ",\\nthanks for your note."
                                              : "Text that replaces trigger " + QByteArray::number(i);
        items += (items.isEmpty() ? "" : ",") + QByteArray(R"({"keyword":"trigger )") + QByteArray::number(i)
            + R"(","text":")" + content + "\"}";
    }
    return "[" + items + "]";
}

struct Tab
{
    // Stored keywords are "stored i", so none collide with the exported "trigger i"; all are
    // enabled and share one timestamp.
    explicit Tab(int stored)
    {
        QList<Snippet> list;
        const QDateTime now = clock.now();
        for (int i = 0; i < stored; ++i)
            list.append(Snippet {QUuid::createUuid(), QStringLiteral("stored %1").arg(i),
                                 QStringLiteral("Stored text %1").arg(i), true, now, now});
        store.setSnippets(list);
    }

    // Each call writes a new export-N.json, since N is incremented first. If the open fails, the
    // path is still returned with no file behind it.
    QString file(const QByteArray &bytes)
    {
        const QString path = folder.filePath(QStringLiteral("export-%1.json").arg(++files));
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
        return path;
    }

    // Replacing frame destroys any earlier one. Processing events and repainting before returning
    // leaves the tab laid out and painted.
    void open()
    {
        PreferencesView::TabFactories factories;
        factories[PreferenceTab::snippets] = [this](QWidget *parent) -> QWidget * {
            return new SnippetsPreferencesView({&config, &store, &toasts, &clock}, parent);
        };
        frame = std::make_unique<PreferencesView>(PreferenceTab::snippets, factories);
        frame->resize(700, 500);
        frame->show();
        QApplication::processEvents();
        frame->repaint();
    }
    // qobject_cast gives null if the page is not a SnippetsPreferencesView.
    SnippetsPreferencesView *tab() const { return qobject_cast<SnippetsPreferencesView *>(frame->page()); }

    QTemporaryDir folder;
    ManualClock clock;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    SnippetStore store {folder.path(), clock};
    test::FakeToastPresenter toasts;
    std::unique_ptr<PreferencesView> frame;
    int files = 0;
};

// Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
double millisecondsOf(QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// A value of -1 marks a moment that never came, which a real 0 ms cannot be confused with; the
// import benchmark checks rowsPaintedMs for it.
struct ImportFigures
{
    double callMs = 0;
    double firstPaintMs = -1;
    double rowsPaintedMs = -1;
    double longestStepMs = 0;
};

// Chooses the file and runs the event loop until done() holds (at a paint, when asked for),
// timing the main thread's turns meanwhile.
ImportFigures importWithTheTabOpen(Tab &tab, const QString &path, const std::function<bool()> &done,
                                   bool untilPainted = true)
{
    ImportFigures figures;
    QElapsedTimer clock;
    QEventLoop loop;
    double lastTurn = 0;
    // A zero-interval timer fires once per turn of the event loop, so the gap between two firings
    // is how long the main thread was busy: firings at 3.0 and 21.5 ms make a step of 18.5.
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const double now = millisecondsOf(clock);
        figures.longestStepMs = std::max(figures.longestStepMs, now - lastTurn);
        lastTurn = now;
        if (!untilPainted && done())
            loop.quit();
    });
    // Records the first paint once. When waiting for a paint, done() is checked at each paint and
    // the loop ends at the first one where it holds.
    PaintWatch paints([&] {
        if (figures.firstPaintMs < 0)
            figures.firstPaintMs = millisecondsOf(clock);
        if (figures.rowsPaintedMs < 0 && untilPainted && done()) {
            figures.rowsPaintedMs = millisecondsOf(clock);
            loop.quit();
        }
    });
    // Ends the loop after 60 s if done() never holds, leaving rowsPaintedMs at -1.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(60'000);

    clock.start();
    tab.tab()->viewModel().importFileChosen(path);
    // The synchronous call itself seeds the longest step, so a slow importFileChosen counts as a
    // main-thread step.
    figures.callMs = millisecondsOf(clock);
    lastTurn = figures.callMs;
    figures.longestStepMs = figures.callMs;
    turns.start();
    loop.exec();
    return figures;
}

// The setup is untimed, and 5,000 stored plus 5,000 imported snippets make the 10,000 that done()
// waits for. An iteration fails unless the rows were painted and exactly one toast was shown. Each
// figure keeps its maximum over all iterations.
void BM_SnippetsImportToTenThousandWithTheTabOpen(benchmark::State &state)
{
    ImportFigures worst;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<Tab>(5000);
        tab->open();
        const QString path = tab->file(exportOf(0, 5000));
        state.ResumeTiming();
        const ImportFigures figures = importWithTheTabOpen(
            *tab, path, [&] { return tab->tab()->rowCount() == 10000 && !tab->tab()->viewModel().isImportBusy(); });
        state.PauseTiming();
        if (figures.rowsPaintedMs < 0 || tab->toasts.shown.size() != 1)
            state.SkipWithError("the import did not make 10,000 snippets");
        worst.callMs = std::max(worst.callMs, figures.callMs);
        worst.firstPaintMs = std::max(worst.firstPaintMs, figures.firstPaintMs);
        worst.rowsPaintedMs = std::max(worst.rowsPaintedMs, figures.rowsPaintedMs);
        worst.longestStepMs = std::max(worst.longestStepMs, figures.longestStepMs);
        // Destroying 10,000 rows happens while timing is paused.
        tab.reset();
        state.ResumeTiming();
    }
    state.counters["import_call_ms"] = worst.callMs;
    state.counters["first_paint_ms"] = worst.firstPaintMs;
    state.counters["longest_step_ms"] = worst.longestStepMs;
    state.counters["rows_painted_ms"] = worst.rowsPaintedMs;
}
BENCHMARK(BM_SnippetsImportToTenThousandWithTheTabOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each iteration opens a new frame and destroys it with timing running, so teardown is counted
// too.
void BM_SnippetsTabOpenOnTenThousand(benchmark::State &state)
{
    Tab tab(10000);
    for (auto _ : state) {
        tab.open();
        tab.frame.reset();
    }
}
BENCHMARK(BM_SnippetsTabOpenOnTenThousand)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SnippetsPageOfScrollingOfTenThousand(benchmark::State &state)
{
    Tab tab(10000);
    tab.open();
    QScrollBar *bar = tab.tab()->list()->verticalScrollBar();
    double longest = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Wraps to the top at the end: with a value of 9,800, a page step of 400 and a maximum of
        // 10,000, the next value of 10,200 is past the maximum, so it goes to 0.
        const int next = bar->value() + bar->pageStep();
        bar->setValue(next > bar->maximum() ? 0 : next);
        tab.frame->repaint();
        longest = std::max(longest, millisecondsOf(timer));
    }
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_SnippetsPageOfScrollingOfTenThousand)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same 10,000-snippet file goes into an empty store each iteration. Since untilPainted is
// false, done() is checked at every loop turn, and after the loop the last import must have left
// an error.
void BM_SnippetsImportOfTenThousandRefused(benchmark::State &state)
{
    Tab tab(0);
    tab.open();
    const QString path = tab.file(exportOf(0, 10000));
    double longestStep = 0;
    for (auto _ : state) {
        const ImportFigures figures = importWithTheTabOpen(
            tab, path, [&] { return !tab.tab()->viewModel().isImportBusy(); }, false);
        longestStep = std::max(longestStep, figures.longestStepMs);
    }
    if (!tab.tab()->viewModel().importError())
        state.SkipWithError("the import was not refused");
    state.counters["longest_step_ms"] = longestStep;
}
BENCHMARK(BM_SnippetsImportOfTenThousandRefused)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
