// The Snippets tab with thousands of snippets, offscreen in the preferences frame: only the rows
// in view are built, wherever the list is scrolled, they sit one under the other at their own
// heights, and they act on their own snippets; an import of thousands keeps the window
// responsive while it runs.
#include "app/preferences/SnippetsHistoryRig.h"

#include "app/preferences/PreferencesView.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "support/PaintWatch.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace quill {
namespace {

using test::PaintWatch;
using test::SnippetsHistoryRig;
using test::waitUntil;

class SnippetsTabTest : public ::testing::Test
{
protected:
    void showInFrame()
    {
        PreferencesView::TabFactories factories;
        factories[PreferenceTab::snippets] = [this](QWidget *parent) -> QWidget * {
            return new SnippetsPreferencesView(rig.snippetServices(), parent);
        };
        frame = std::make_unique<PreferencesView>(PreferenceTab::snippets, factories);
        frame->resize(700, 500);
        frame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        view = qobject_cast<SnippetsPreferencesView *>(frame->page());
        ASSERT_TRUE(view);
        QApplication::processEvents();
    }

    // An export of count snippets from first on; every third one's content runs over two lines.
    QByteArray exportOf(int first, int count) const
    {
        QByteArray items;
        for (int i = first; i < first + count; ++i) {
            const QByteArray content = i % 3 == 0 ? "First line of " + QByteArray::number(i) + "\\nsecond line"
                                                  : "Text of " + QByteArray::number(i);
            items += (items.isEmpty() ? "" : ",") + QByteArray(R"({"keyword":"trigger )") + QByteArray::number(i)
                + R"(","text":")" + content + "\"}";
        }
        return "[" + items + "]";
    }

    void import(int first, int count)
    {
        view->viewModel().importFileChosen(rig.exportFile(exportOf(first, count)));
        ASSERT_TRUE(waitUntil([&] { return !view->viewModel().isImportBusy(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(view->viewModel().importError()) << qPrintable(*view->viewModel().importError());
    }

    // The built rows in list order, each checked against its snippet and placed right under the
    // one before it.
    QList<int> checkBuiltRows()
    {
        QApplication::processEvents();
        QList<int> built;
        SnippetRow *previous = nullptr;
        for (int i = 0; i < view->rowCount(); ++i) {
            SnippetRow *row = view->row(i);
            if (!row)
                continue;
            built.append(i);
            EXPECT_EQ(row->snippet(), rig.snippets.snippets().at(i)) << "row " << i;
            EXPECT_EQ(row->triggerLabel()->text(), rig.snippets.snippets().at(i).trigger);
            EXPECT_TRUE(row->isVisible()) << "row " << i;
            if (previous && view->row(i - 1) == previous) {
                EXPECT_EQ(row->y(), previous->geometry().bottom() + 1 + 8) << "row " << i;
            }
            EXPECT_GE(row->height(), row->minimumSizeHint().height()) << "row " << i;
            previous = row;
        }
        return built;
    }

    SnippetsHistoryRig rig;
    std::unique_ptr<PreferencesView> frame;
    SnippetsPreferencesView *view = nullptr;
};

TEST_F(SnippetsTabTest, ALargeImportBuildsOnlyTheRowsInView)
{
    rig.snippets.setSnippets({rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"))});
    showInFrame();
    import(0, 3000);
    ASSERT_EQ(view->rowCount(), 3001);
    const QList<int> built = checkBuiltRows();
    ASSERT_FALSE(built.isEmpty());
    EXPECT_EQ(built.first(), 0);
    // Every widget of the list, spares included, is a screenful's worth.
    EXPECT_LT(view->findChildren<SnippetRow *>().size(), 60);

    // One bar, the list's own: the frame does not scroll.
    EXPECT_FALSE(frame->scrollArea()->verticalScrollBar()->isVisible());
    QScrollBar *bar = view->list()->verticalScrollBar();
    EXPECT_TRUE(waitUntil([&] { return bar->isVisible(); }));

    // Wherever the list is taken, the rows there are built, and only they.
    for (const double at : {1.0, 0.5, 0.25, 0.0}) {
        SCOPED_TRACE(at);
        bar->setValue(int(bar->maximum() * at));
        const QList<int> there = checkBuiltRows();
        ASSERT_FALSE(there.isEmpty());
        EXPECT_LT(view->findChildren<SnippetRow *>().size(), 60);
        if (at == 1.0) {
            EXPECT_EQ(there.last(), view->rowCount() - 1);
            const SnippetRow *last = view->row(there.last());
            EXPECT_LE(last->geometry().bottom(), view->list()->viewport()->height());
        }
    }

    // A row far down acts on its own snippet, and stays the same widget.
    bar->setValue(bar->maximum() / 2);
    const QList<int> middle = checkBuiltRows();
    const int index = middle.at(middle.size() / 2);
    SnippetRow *row = view->row(index);
    ASSERT_TRUE(row);
    row->enabledSwitch()->click();
    EXPECT_FALSE(rig.snippets.snippets().at(index).isEnabled);
    EXPECT_FALSE(row->enabledSwitch()->isChecked());
    EXPECT_EQ(view->row(index), row);
    checkBuiltRows();
}

TEST_F(SnippetsTabTest, AnotherImportWithTheTabOpenKeepsTheRowsInPlace)
{
    showInFrame();
    import(0, 5000);
    QScrollBar *bar = view->list()->verticalScrollBar();
    bar->setValue(bar->maximum() / 3);
    const QList<int> before = checkBuiltRows();
    ASSERT_FALSE(before.isEmpty());
    SnippetRow *first = view->row(before.first());

    // Appended after them: the rows in view stay as they are.
    import(5000, 5000);
    ASSERT_EQ(view->rowCount(), 10000);
    const QList<int> after = checkBuiltRows();
    EXPECT_EQ(view->row(before.first()), first);
    EXPECT_LT(view->findChildren<SnippetRow *>().size(), 60);
    bar->setValue(bar->maximum());
    EXPECT_EQ(checkBuiltRows().last(), 9999);
    EXPECT_EQ(view->row(9999)->triggerLabel()->text(), QStringLiteral("trigger 9999"));
}

// The processor time the calling thread has used: unlike the clock, it doesn't grow while
// other work on a loaded machine has the processor.
qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An import to 10,000 with the tab open: the main thread's steps, measured as the longest time
// between two turns of its event loop from the choice of the file until the imported rows are
// painted, stay within a frame's budget (asserted on the main thread's processor time, with
// room for a Debug build); the window paints again at once, and the rows come when the work off
// the main thread is done. The figures go to the log.
TEST_F(SnippetsTabTest, MeasuresAnImportToTenThousandWithTheTabOpen)
{
    showInFrame();
    import(0, 5000);
    QApplication::processEvents();
    frame->repaint();
    const QString path = rig.exportFile(exportOf(5000, 5000), QStringLiteral("more.json"));

    QElapsedTimer clock;
    qint64 lastTurnNs = 0;
    qint64 longestStepNs = 0;
    qint64 lastTurnCpuNs = 0;
    qint64 longestStepCpuNs = 0;
    qint64 firstPaintNs = -1;
    qint64 rowsPaintedNs = -1;
    bool buttonRested = false;
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestStepNs = std::max(longestStepNs, now - lastTurnNs);
        lastTurnNs = now;
        const qint64 cpuNow = threadCpuNs();
        longestStepCpuNs = std::max(longestStepCpuNs, cpuNow - lastTurnCpuNs);
        lastTurnCpuNs = cpuNow;
    });
    PaintWatch paints([&] {
        if (firstPaintNs < 0)
            firstPaintNs = clock.nsecsElapsed();
        buttonRested = buttonRested || !view->importButton()->isEnabled();
        if (rowsPaintedNs < 0 && view->rowCount() == 10000)
            rowsPaintedNs = clock.nsecsElapsed();
    });
    const qint64 startCpuNs = threadCpuNs();
    clock.start();
    view->viewModel().importFileChosen(path);
    const qint64 callNs = clock.nsecsElapsed();
    lastTurnNs = callNs;
    longestStepNs = callNs;
    lastTurnCpuNs = threadCpuNs();
    longestStepCpuNs = lastTurnCpuNs - startCpuNs;
    turns.start();
    ASSERT_TRUE(
        waitUntil([&] { return rowsPaintedNs >= 0 && !view->viewModel().isImportBusy(); }, std::chrono::seconds(60)));
    turns.stop();

    ASSERT_EQ(view->rowCount(), 10000);
    EXPECT_LT(view->findChildren<SnippetRow *>().size(), 60);
    ASSERT_EQ(rig.toasts.shown.size(), 2);
    EXPECT_EQ(rig.toasts.shown.last().message, QStringLiteral("Imported 5000 snippets"));
    EXPECT_TRUE(buttonRested) << "the import button rests while the import runs";
    EXPECT_TRUE(view->importButton()->isEnabled());

    const auto ms = [](qint64 ns) { return QString::number(double(ns) / 1e6, 'f', 1).toStdString(); };
    RecordProperty("import_call_ms", ms(callNs));
    RecordProperty("longest_step_ms", ms(longestStepNs));
    RecordProperty("longest_step_cpu_ms", ms(longestStepCpuNs));
    RecordProperty("first_paint_ms", ms(firstPaintNs));
    RecordProperty("rows_painted_ms", ms(rowsPaintedNs));
    std::printf("import call %s ms, longest main-thread step %s ms (%s ms of processor time), first paint %s ms, "
                "rows painted after %s ms\n",
                ms(callNs).c_str(), ms(longestStepNs).c_str(), ms(longestStepCpuNs).c_str(), ms(firstPaintNs).c_str(),
                ms(rowsPaintedNs).c_str());
    // The goal is 16 ms a step in a Release build on an idle machine; the bound here leaves room
    // for a Debug build, and still fails a main thread that does the import's work itself. A
    // loop that turns paints well within 100 ms anywhere.
    EXPECT_LT(longestStepCpuNs, 120'000'000);
    EXPECT_GE(firstPaintNs, 0);
    EXPECT_LT(firstPaintNs, 100'000'000);
}

TEST_F(SnippetsTabTest, TwoLineSnippetsTakeTheirHeightAndAResizeMeasuresAgain)
{
    rig.snippets.setSnippets(
        {rig.snippet(QStringLiteral("one"), QStringLiteral("Short")),
         rig.snippet(QStringLiteral("two"), QStringLiteral("First line\nsecond line")),
         rig.snippet(QStringLiteral("wide"), QStringLiteral("A sentence of some fifty characters on one line."))});
    showInFrame();
    checkBuiltRows();
    EXPECT_GT(view->row(1)->height(), view->row(0)->height());
    const int wideHeight = view->row(2)->height();
    frame->resize(420, 500);
    ASSERT_TRUE(waitUntil([&] { return view->row(2) && view->row(2)->height() > wideHeight; }));
    checkBuiltRows();
}

} // namespace
} // namespace quill
