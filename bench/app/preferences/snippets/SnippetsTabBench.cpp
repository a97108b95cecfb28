// The Snippets tab with 10,000 snippets against its budgets: imported with the tab open (a store
// of 5,000 and an export of 5,000 more, the most one import takes), the first paint after the
// import under 100 ms and no step of the main thread over 16 ms; the tab opened on 10,000; a page
// of scrolling; and an export of 10,000 refused. Steps are timed one by one: the import call,
// the queued layout of the list, the repaint. Offscreen, wall time, in the preferences frame.
#include "app/preferences/PreferencesView.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/SnippetStore.h"
#include "support/FakeToastPresenter.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

using namespace quill;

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
    explicit Tab(int stored)
    {
        QList<Snippet> list;
        const QDateTime now = clock.now();
        for (int i = 0; i < stored; ++i)
            list.append(Snippet {QUuid::createUuid(), QStringLiteral("stored %1").arg(i),
                                 QStringLiteral("Stored text %1").arg(i), true, now, now});
        store.setSnippets(list);
    }

    QString file(const QByteArray &bytes)
    {
        const QString path = folder.filePath(QStringLiteral("export-%1.json").arg(++files));
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
        return path;
    }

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

double millisecondsOf(QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The steps after a change: the queued layout, then the paint.
void settle(Tab &tab, double &layoutMs, double &paintMs)
{
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::sendPostedEvents();
    layoutMs = millisecondsOf(timer);
    timer.start();
    tab.frame->repaint();
    paintMs = millisecondsOf(timer);
}

void BM_SnippetsImportToTenThousandWithTheTabOpen(benchmark::State &state)
{
    double firstPaint = 0;
    double longestStep = 0;
    double importStep = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<Tab>(5000);
        tab->open();
        const QString path = tab->file(exportOf(0, 5000));
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        tab->tab()->viewModel().importFileChosen(path);
        const double importMs = millisecondsOf(timer);
        double layoutMs = 0;
        double paintMs = 0;
        settle(*tab, layoutMs, paintMs);
        state.PauseTiming();
        if (tab->tab()->rowCount() != 10000)
            state.SkipWithError("the import did not make 10,000 snippets");
        firstPaint = std::max(firstPaint, importMs + layoutMs + paintMs);
        importStep = std::max(importStep, importMs);
        longestStep = std::max({longestStep, layoutMs, paintMs});
        tab.reset();
        state.ResumeTiming();
    }
    state.counters["first_paint_ms"] = firstPaint;
    state.counters["import_call_ms"] = importStep;
    state.counters["longest_view_step_ms"] = longestStep;
}
BENCHMARK(BM_SnippetsImportToTenThousandWithTheTabOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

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
        const int next = bar->value() + bar->pageStep();
        bar->setValue(next > bar->maximum() ? 0 : next);
        tab.frame->repaint();
        longest = std::max(longest, millisecondsOf(timer));
    }
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_SnippetsPageOfScrollingOfTenThousand)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SnippetsImportOfTenThousandRefused(benchmark::State &state)
{
    Tab tab(0);
    tab.open();
    const QString path = tab.file(exportOf(0, 10000));
    for (auto _ : state) {
        tab.tab()->viewModel().importFileChosen(path);
        tab.frame->repaint();
    }
    if (!tab.tab()->viewModel().importError())
        state.SkipWithError("the import was not refused");
}
BENCHMARK(BM_SnippetsImportOfTenThousandRefused)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
