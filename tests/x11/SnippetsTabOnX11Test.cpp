// The Snippets tab with thousands of snippets on a real X server, in the preferences frame: an
// import with the tab open (its button resting while the import runs), the list scrolled by the
// wheel, and an export of too many snippets refused; screenshots, light and dark, in
// test-artifacts/preferences/snippets-many-* and snippets-importing-*.
#include "X11DesktopFixture.h"

#include "app/preferences/PreferencesView.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/SnippetsHistoryRig.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "hud/ToastManager.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// Tears down the same way as the history tests: the frame is destroyed first, then the palette
// saved in SetUp is put back.
class SnippetsTabOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        m_original = QGuiApplication::palette();
        QDir().mkpath(artifacts);
    }
    void TearDown() override
    {
        frame.reset();
        QApplication::setPalette(m_original);
    }

    void show()
    {
        PreferencesView::TabFactories factories;
        // Only the snippets factory is given, since the frame always opens on that tab.
        factories[PreferenceTab::snippets] = [this](QWidget *parent) -> QWidget * {
            return new SnippetsPreferencesView({&rig.config, &rig.snippets, &toasts, &rig.clock}, parent);
        };
        frame = std::make_unique<PreferencesView>(PreferenceTab::snippets, factories);
        frame->setWindowTitle(QStringLiteral("Preferences"));
        frame->resize(700, 500);
        frame->move(40, 40);
        frame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        QApplication::processEvents();
    }
    SnippetsPreferencesView *tab() const { return qobject_cast<SnippetsPreferencesView *>(frame->page()); }

    // An export of count snippets from first on; every third one's content runs over two lines.
    QString exportOf(int first, int count)
    {
        QByteArray items;
        for (int i = first; i < first + count; ++i) {
            const QByteArray content = i % 3 == 0
                ? "Dear " + QByteArray::number(i) + ",\\nthanks for your note about the meeting."
                : "Text that replaces trigger " + QByteArray::number(i);
            // A comma goes before every item but the first.
            items += (items.isEmpty() ? "" : ",") + QByteArray(R"({"keyword":"trigger )") + QByteArray::number(i)
                + R"(","text":")" + content + "\"}";
        }
        // Each call writes its own file named after first, so an earlier export is never
        // overwritten.
        return rig.exportFile("[" + items + "]", QStringLiteral("export-%1.json").arg(first));
    }

    // Imports a file and waits for its outcome.
    void import(const QString &path)
    {
        tab()->viewModel().importFileChosen(path);
        // Waits up to 60 s for the view model to leave its busy state, whether the import
        // succeeded or failed.
        ASSERT_TRUE(waitUntil([&] { return !tab()->viewModel().isImportBusy(); }, 60s));
    }

    void shoot(const QString &name)
    {
        const QRect area = frame->frameGeometry();
        QScreen *screen = QGuiApplication::primaryScreen();
        const auto onScreen
            = [&] { return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage(); };
        QApplication::processEvents();
        QImage shot = onScreen();
        // Settled once two grabs a moment apart agree; after 3 s the latest grab is saved anyway.
        waitUntil(
            [&] {
                QApplication::processEvents();
                const QImage next = onScreen();
                const bool same = next == shot;
                shot = next;
                return same;
            },
            3s);
        EXPECT_FALSE(shot.isNull());
        shot.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    static QString suffix(bool dark) { return dark ? QStringLiteral("-dark") : QStringLiteral("-light"); }

    // The rows in view, one under the other, each showing its own snippet.
    void expectRowsInView()
    {
        QApplication::processEvents();
        SnippetListView *list = tab()->list();
        // Sums each row's visible height plus 8 for the gap below it: ten 40 px rows in a 480 px
        // viewport give 480, which meets 480 − 8.
        int covered = 0;
        for (int i = 0; i < tab()->rowCount(); ++i) {
            const SnippetRow *row = tab()->row(i);
            // A null row is skipped and adds no height.
            if (!row)
                continue;
            EXPECT_EQ(row->triggerLabel()->text(), rig.snippets.snippets().at(i).trigger);
            // & gives the intersection, which is invalid for a row outside the viewport and then
            // adds nothing.
            const QRect visible = row->geometry() & list->viewport()->rect();
            covered += visible.isValid() ? visible.height() + 8 : 0;
        }
        EXPECT_GE(covered, list->viewport()->height() - 8) << "the view is filled";
    }

    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");
    SnippetsHistoryRig rig;
    ToastManager toasts {{nullptr, nullptr}};
    std::unique_ptr<PreferencesView> frame;
    QPalette m_original;
};

TEST_F(SnippetsTabOnX11Test, TenThousandSnippetsImportedWithTheTabOpen)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QApplication::setPalette(dark ? darkPalette() : lightPalette(m_original));
        rig.snippets.setSnippets({});
        show();
        import(exportOf(0, 5000));
        // The tab as it is while an import runs, drawn before the import's outcome can arrive.
        tab()->viewModel().importFileChosen(exportOf(5000, 5000));
        ASSERT_TRUE(tab()->viewModel().isImportBusy());
        EXPECT_FALSE(tab()->importButton()->isEnabled());
        // grab() renders the widget directly, so the shot is taken at once, before the import's
        // outcome, with no wait for the screen to settle.
        EXPECT_TRUE(frame->grab().save(artifacts + QStringLiteral("/snippets-importing") + suffix(dark)
                                       + QStringLiteral(".png")));
        ASSERT_TRUE(waitUntil([&] { return !tab()->viewModel().isImportBusy(); }, 60s));
        EXPECT_TRUE(tab()->importButton()->isEnabled());
        // 5000 from the first import plus 5000 from the second.
        ASSERT_EQ(tab()->rowCount(), 10000);
        expectRowsInView();
        shoot(QStringLiteral("snippets-many") + suffix(dark));

        // The wheel scrolls the list (a turn over a row reaches it through the row).
        SnippetListView *list = tab()->list();
        const int before = list->verticalScrollBar()->value();
        const QPoint inside = list->viewport()->rect().center();
        // Five notches of 120 with a negative delta scroll towards the end; the event is sent
        // straight to the viewport, not through the server.
        QWheelEvent wheel(QPointF(inside), QPointF(list->viewport()->mapToGlobal(inside)), {}, {0, -120 * 5},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &wheel);
        EXPECT_GT(list->verticalScrollBar()->value(), before);
        // Jumps halfway down the scroll range, to check that rows there fill the view as well.
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
        expectRowsInView();
        shoot(QStringLiteral("snippets-many-middle") + suffix(dark));

        // 5001 items are one over the limit, so the whole file is refused and the count stays at
        // 10000.
        tab()->viewModel().importFileChosen(exportOf(10000, 5001));
        EXPECT_EQ(tab()->rowCount(), 10000);
        ASSERT_TRUE(waitUntil([&] { return tab()->errorLabel()->isVisible(); }));
        EXPECT_EQ(tab()->errorLabel()->text(),
                  QStringLiteral("This file holds 5001 snippets, more than the 5000 an import can take. Nothing was "
                                 "imported."));
        shoot(QStringLiteral("snippets-many-refused") + suffix(dark));
        frame.reset();
    }
}

} // namespace
} // namespace quill::test
