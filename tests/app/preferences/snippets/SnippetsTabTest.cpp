// The Snippets tab with thousands of snippets, offscreen in the preferences frame: only the rows
// in view are built, wherever the list is scrolled, they sit one under the other at their own
// heights, and they act on their own snippets.
#include "app/preferences/SnippetsHistoryRig.h"

#include "app/preferences/PreferencesView.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

namespace quill {
namespace {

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

// The figures of the benchmark in this build, for the log: an import to 10,000 with the tab
// open, its steps timed one by one (no bound is asserted on wall time here).
TEST_F(SnippetsTabTest, MeasuresAnImportToTenThousandWithTheTabOpen)
{
    showInFrame();
    import(0, 5000);
    QApplication::processEvents();
    frame->repaint();
    const QString path = rig.exportFile(exportOf(5000, 5000), QStringLiteral("more.json"));
    QElapsedTimer timer;
    timer.start();
    view->viewModel().importFileChosen(path);
    const qint64 importNs = timer.nsecsElapsed();
    timer.start();
    QCoreApplication::sendPostedEvents();
    const qint64 layoutNs = timer.nsecsElapsed();
    timer.start();
    frame->repaint();
    const qint64 paintNs = timer.nsecsElapsed();
    ASSERT_EQ(view->rowCount(), 10000);
    EXPECT_LT(view->findChildren<SnippetRow *>().size(), 60);
    const auto ms = [](qint64 ns) { return QString::number(double(ns) / 1e6, 'f', 1).toStdString(); };
    RecordProperty("import_ms", ms(importNs));
    RecordProperty("layout_ms", ms(layoutNs));
    RecordProperty("paint_ms", ms(paintNs));
    std::printf("import %s ms, layout %s ms, paint %s ms, first paint %s ms\n", ms(importNs).c_str(),
                ms(layoutNs).c_str(), ms(paintNs).c_str(), ms(importNs + layoutNs + paintNs).c_str());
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
