// The Snippets and History tabs' widgets, offscreen: rows updated in place rather than rebuilt,
// a row's switch that shows the store's value, the editor's keys (Return saves from the trigger
// field and breaks the line in the editor, Escape cancels), the empty states, the History page
// inside the preferences frame with one scroll bar, rows built as they come into view, a click
// that expands and a copy that doesn't, and "Clear All" through its confirmation; the import
// dialog's folder.
#include "app/preferences/SnippetsHistoryRig.h"

#include "app/FileDialogFolders.h"
#include "app/preferences/LineLimitedLabel.h"
#include "app/preferences/PreferencesView.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/history/HistoryItemRow.h"
#include "app/preferences/history/HistoryView.h"
#include "app/preferences/snippets/SnippetEditorView.h"
#include "app/preferences/snippets/SnippetListView.h"
#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::SnippetsHistoryRig;
using test::waitUntil;

class SnippetsViewTest : public ::testing::Test
{
protected:
    void show()
    {
        view = std::make_unique<SnippetsPreferencesView>(rig.snippetServices());
        view->resize(640, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Visibility is judged against the view rather than the screen, so a widget counts as shown
    // when it and every parent up to the view are visible, whether or not the view is on screen.
    bool shown(QWidget *widget) const { return widget->isVisibleTo(view.get()); }

    // The rig is declared before the view, so members are destroyed in reverse order: the view
    // goes first, while the stores and clock its services point to still exist.
    SnippetsHistoryRig rig;
    std::unique_ptr<SnippetsPreferencesView> view;
};

TEST_F(SnippetsViewTest, AToggleUpdatesItsRowInPlaceAndTheListFollowsTheStore)
{
    // There are five named snippets at rows 0 to 4, and a sixth with an empty trigger and four
    // lines of content that ends up at row 5.
    QList<Snippet> stored;
    for (int i = 0; i < 5; ++i)
        stored.append(rig.snippet(QStringLiteral("t%1").arg(i), QStringLiteral("content %1").arg(i)));
    stored.append(rig.snippet(QString(), QStringLiteral("line one\nline two\nline three\nline four")));
    rig.snippets.setSnippets(stored);
    show();
    ASSERT_EQ(view->rowCount(), 6);
    EXPECT_FALSE(shown(view->emptyState()));
    // Each row is held by a QPointer. A row that is deleted and built again reads as null or as a
    // different pointer in the identity check below.
    QList<QPointer<SnippetRow>> before;
    for (int i = 0; i < view->rowCount(); ++i)
        before.append(view->row(i));

    // The click goes through the row to the store, so the store's third snippet is the one that
    // changes.
    view->row(2)->enabledSwitch()->click();
    EXPECT_FALSE(rig.snippets.snippets().at(2).isEnabled);
    EXPECT_FALSE(view->row(2)->enabledSwitch()->isChecked());
    for (int i = 0; i < view->rowCount(); ++i)
        EXPECT_EQ(view->row(i), before.at(i).data()) << "row " << i << " rebuilt";

    // An empty trigger stands in as "(Untitled trigger)"; the content shows two lines at most.
    SnippetRow *untitled = view->row(5);
    EXPECT_EQ(untitled->triggerLabel()->text(), QStringLiteral("(Untitled trigger)"));
    const QStringList lines = untitled->contentLabel()->visibleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.first(), QStringLiteral("line one"));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("line two"))) << lines.last().toStdString();
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();

    // Delete asks nothing.
    view->row(0)->deleteButton()->click();
    // Deleting row 0 leaves five rows. The old row 1 moves to index 0 as the same object, not a
    // copy.
    EXPECT_EQ(view->rowCount(), 5);
    EXPECT_EQ(view->row(0), before.at(1).data());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The store is emptied directly, not through the view. The view must follow the store's change
    // on its own.
    rig.snippets.setSnippets({});
    EXPECT_EQ(view->rowCount(), 0);
    EXPECT_TRUE(shown(view->emptyState()));
    EXPECT_FALSE(shown(view->list()));
}

// The row stands alone with no view model behind it. Its toggled signal is answered by a handler
// that stores nothing.
TEST_F(SnippetsViewTest, ARowsSwitchShowsTheStoresValueNotTheClick)
{
    // A row whose click reaches no store: the switch goes back.
    SnippetRow row(rig.snippet(QStringLiteral("gone"), QStringLiteral("x"), true));
    int asked = 0;
    // The switch starts on, so the signal carries the requested value false. Because nothing
    // writes it back, the row must show true again.
    QObject::connect(&row, &SnippetRow::toggled, &row, [&asked](bool enabled) {
        EXPECT_FALSE(enabled);
        ++asked;
    });
    row.show();
    row.enabledSwitch()->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(row.enabledSwitch()->isChecked());
}

TEST_F(SnippetsViewTest, TheEditorsKeysAndItsSave)
{
    show();
    EXPECT_TRUE(shown(view->emptyState()));
    view->addButton()->click();
    QPointer<SnippetEditorView> editor = view->editor();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    EXPECT_EQ(editor->titleLabel()->text(), QStringLiteral("Add Snippet"));
    EXPECT_TRUE(editor->enabledSwitch()->isChecked());
    // A new editor has an empty trigger, so Save starts disabled.
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // Return with a blank field saves nothing.
    QTest::keyClicks(editor->triggerField(), QStringLiteral("   "));
    QTest::keyClick(editor->triggerField(), Qt::Key_Return);
    EXPECT_TRUE(editor->isVisible());

    // Return in the editor breaks the line.
    QTest::keyClicks(editor->contentEditor(), QStringLiteral("Kind regards,"));
    QTest::keyClick(editor->contentEditor(), Qt::Key_Return);
    QTest::keyClicks(editor->contentEditor(), QStringLiteral("Ada"));
    EXPECT_EQ(editor->contentEditor()->toPlainText(), QStringLiteral("Kind regards,\nAda"));
    EXPECT_TRUE(editor->isVisible());
    // Content alone does not enable Save; the trigger still holds only the three spaces.
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // The field now holds "   " followed by " sig  off ". It is stored as "sig off", with the
    // outer blanks cut and the inner run of two spaces made one.
    QTest::keyClicks(editor->triggerField(), QStringLiteral(" sig  off "));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    QTest::keyClick(editor->triggerField(), Qt::Key_Return);
    // Closing may happen after the key event returns, and the editor may be deleted, which makes
    // the QPointer null.
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    ASSERT_EQ(rig.snippets.snippets().size(), 1);
    EXPECT_EQ(rig.snippets.snippets().first().trigger, QStringLiteral("sig off"));
    EXPECT_EQ(rig.snippets.snippets().first().content, QStringLiteral("Kind regards,\nAda"));
    EXPECT_FALSE(shown(view->emptyState()));
    ASSERT_EQ(view->rowCount(), 1);

    // Edit, change, then Escape: nothing stored.
    view->row(0)->editButton()->click();
    editor = view->editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->titleLabel()->text(), QStringLiteral("Edit Snippet"));
    EXPECT_EQ(editor->triggerField()->text(), QStringLiteral("sig off"));
    // The trigger is changed in the field, but Escape goes to the content editor: cancelling works
    // from either field.
    editor->triggerField()->setText(QStringLiteral("changed"));
    QTest::keyClick(editor->contentEditor(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));
    EXPECT_FALSE(view->viewModel().isShowingEditor());
    EXPECT_EQ(rig.snippets.snippets().first().trigger, QStringLiteral("sig off"));
}

TEST_F(SnippetsViewTest, TheCaptionIsRedAndTheSwitchSavesOnlyWhenFlipped)
{
    show();
    EXPECT_FALSE(shown(view->errorLabel()));
    EXPECT_TRUE(view->enableSwitch()->isChecked());
    // Showing the tab reads the setting without writing it; only the click below saves.
    EXPECT_EQ(rig.defaultsSaves(), 0);
    view->enableSwitch()->click();
    EXPECT_EQ(rig.defaultsSaves(), 1);
    EXPECT_FALSE(rig.config.globalDefaults().snippetsEnabled);

    // The file holds a bare JSON number, not an object. Calling the view model directly skips the
    // file dialog.
    view->viewModel().importFileChosen(rig.exportFile("42"));
    EXPECT_TRUE(shown(view->errorLabel()));
    EXPECT_EQ(view->errorLabel()->text(), QStringLiteral("Unsupported snippet JSON format"));
    const QColor red = view->errorLabel()->palette().color(QPalette::WindowText);
    // These are rough bounds on the caption's text colour: a strong red channel and a weak green
    // one.
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 120);
}

TEST_F(SnippetsViewTest, TheImportDialogOpensAtHomeThenWhereTheLastFileCameFrom)
{
    // Started from wherever (a checkout, "/" under a launcher): that folder means nothing here.
    FileDialogFolders::forgetAll();
    test::TemporaryDataFolder startedIn;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(startedIn.path()));
    // Qt's own widget dialog is used, so its directory can be read and accept or reject called
    // from the test.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    // The guard restores the working folder, the attribute and the remembered folders even when an
    // ASSERT leaves the test early.
    const auto restore = qScopeGuard([&] {
        QDir::setCurrent(previous);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
        FileDialogFolders::forgetAll();
    });
    // Qt's dialogs share one memory of the last folder, which a new run starts in the working
    // folder: another dialog of the application leaves it there.
    QFileDialog(nullptr, QString(), startedIn.path()).setDirectory(startedIn.path());
    show();
    const QString path = rig.exportFile(R"({"snippets":[{"keyword":"brb","text":"be right back"}]})");
    const QString chosenIn = QFileInfo(path).absolutePath();
    // Each step has a name for the trace, the folder the dialog must open in, and whether a file
    // is chosen or the dialog is cancelled.
    struct Step
    {
        const char *name;
        QString opensIn;
        bool choose;
    };
    // The order matters. A cancel must not change the next opening folder. Only an accepted file
    // moves the third opening to that file's folder.
    for (const Step &step : {Step {"first, then cancelled", QDir::homePath(), false},
                             Step {"a cancel keeps nothing; a file is chosen", QDir::homePath(), true},
                             Step {"where the chosen file was", chosenIn, false}}) {
        SCOPED_TRACE(step.name);
        view->importButton()->click();
        ASSERT_TRUE(waitUntil([&] { return view->importDialog() != nullptr; }));
        QPointer<QFileDialog> dialog = view->importDialog();
        // Canonical paths resolve symbolic links, so a temporary or home folder reached through a
        // link still compares equal.
        EXPECT_EQ(QDir(dialog->directory().path()).canonicalPath(), QDir(step.opensIn).canonicalPath());
        if (step.choose) {
            dialog->selectFile(path);
            // accept is virtual in QDialog, so calling it through the base class runs the file
            // dialog's own accept.
            static_cast<QDialog *>(dialog.data())->accept(); // the Open button
        } else {
            dialog->reject();
        }
        // The next step opens a new dialog only after this one is gone and any import it started
        // has finished.
        ASSERT_TRUE(waitUntil([&] { return !view->importDialog() && !view->viewModel().isImportBusy(); }));
    }
}

class HistoryViewTest : public ::testing::Test
{
protected:
    // The clock moves 60 s before each item, so item i is made at (i+1) minutes. After fill(50)
    // the clock reads 50 minutes. Item 0 is then 49 minutes old, and it shows at row 49 because
    // rows are listed newest first.
    void fill(int count)
    {
        for (int i = 0; i < count; ++i) {
            rig.clock.advance(60);
            rig.addHistory(QStringLiteral("Result number %1 with enough words to look like a dictation").arg(i),
                           QStringLiteral("Kate"), QStringLiteral("polish"), QStringLiteral("Ada"),
                           QStringList {QStringLiteral("Glossary")});
        }
    }

    // The tab as the preferences window holds it.
    void showInFrame()
    {
        PreferencesView::TabFactories factories;
        factories[PreferenceTab::history]
            = [this](QWidget *parent) -> QWidget * { return new HistoryView(rig.historyServices(), parent); };
        // Only the history tab has a factory, and the frame opens on it. The page is created with
        // the frame's widget as its parent, which owns it.
        frame = std::make_unique<PreferencesView>(PreferenceTab::history, factories);
        frame->resize(700, 500);
        frame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        view = qobject_cast<HistoryView *>(frame->page());
        ASSERT_TRUE(view);
        // Pending layout and row building run before the test looks at the rows.
        QApplication::processEvents();
    }

    // Counts rows whose contents exist. Rows can be listed without being built.
    int builtRows() const
    {
        int built = 0;
        for (int i = 0; i < view->rowCount(); ++i)
            built += view->row(i)->isBuilt() ? 1 : 0;
        return built;
    }

    SnippetsHistoryRig rig;
    std::unique_ptr<PreferencesView> frame;
    // Raw pointer: the page belongs to the frame, which is destroyed with the fixture.
    HistoryView *view = nullptr;
};

TEST_F(HistoryViewTest, AFullHistoryScrollsInsideThePageWithOneBarAndBuildsRowsAsTheyShow)
{
    fill(50);
    showInFrame();
    ASSERT_EQ(view->rowCount(), 50);
    QScrollBar *inner = view->listArea()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return inner->isVisible(); }));
    EXPECT_FALSE(frame->scrollArea()->verticalScrollBar()->isVisible()) << "the frame shows a second bar";
    // The page plus equal top and bottom margins fills the frame's viewport exactly, so the outer
    // area has nothing to scroll.
    EXPECT_EQ(view->height() + 2 * frame->style()->pixelMetric(QStyle::PM_LayoutLeftMargin),
              frame->scrollArea()->viewport()->height());
    // Only the rows in view are built: some, but fewer than all 50, and not the last one.
    const int first = builtRows();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 50);
    EXPECT_FALSE(view->row(49)->isBuilt());

    // Scrolling to the end builds row 49 before setValue returns; no wait is needed.
    inner->setValue(inner->maximum());
    EXPECT_TRUE(view->row(49)->isBuilt());
    // Row 49 is item 0, made at 1 minute against a clock at 50. The mode "polish" shows
    // capitalized, and the persona is not part of this text.
    EXPECT_EQ(view->row(49)->detailsText(), QStringLiteral("49 minutes ago · Kate · Polish"));
}

TEST_F(HistoryViewTest, AClickExpandsTheRowAndTheCopyButtonOnlyCopies)
{
    fill(3);
    showInFrame();
    HistoryItemRow *row = view->row(1);
    ASSERT_TRUE(row->isBuilt());
    EXPECT_FALSE(row->fullTextLabel()->isVisibleTo(row));
    // The copy writes one clipboard entry and shows one toast, but leaves the row collapsed.
    QTest::mouseClick(row->copyButton(), Qt::LeftButton);
    EXPECT_FALSE(view->viewModel().isExpanded(row->item().id));
    ASSERT_EQ(rig.pasteboard.writes.size(), 1);
    EXPECT_EQ(rig.toasts.shown.size(), 1);

    // The click is 4 px above the row's bottom edge, halfway across.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() - 4));
    EXPECT_TRUE(view->viewModel().isExpanded(row->item().id));
    ASSERT_TRUE(
        waitUntil([&] { return row->fullTextLabel()->isVisible() && row->maximumHeight() == QWIDGETSIZE_MAX; }));
    EXPECT_EQ(row->fullTextLabel()->text(), row->item().text);
    ASSERT_TRUE(row->tagsRow());
    EXPECT_TRUE(row->tagsRow()->isVisible());
    EXPECT_EQ(row->tags().size(), 3);
    EXPECT_GT(row->height(), view->row(0)->height());

    // Still expanded after a search that hides it and a new item above it.
    view->searchField()->setText(QStringLiteral("number 0"));
    EXPECT_EQ(view->rowCount(), 1);
    view->searchClearButton()->click();
    EXPECT_EQ(view->rowCount(), 3);
    // The new item takes row 0, and item 1 moves from index 1 to 2. Expansion follows the item,
    // not the index.
    rig.addHistory(QStringLiteral("newest"));
    ASSERT_EQ(view->rowCount(), 4);
    EXPECT_TRUE(view->row(2)->isExpanded());
    EXPECT_FALSE(view->row(0)->isExpanded());
}

TEST_F(HistoryViewTest, TheCollapsedRowFillsItsWidthBeforeItCutsTheText)
{
    const QString words
        = QStringLiteral("Every word of this dictation runs on for longer than any row is wide, so that "
                         "the row must cut it somewhere and say so with an ellipsis at its end.");
    // The text starts with an empty line. The preview must skip it and show the long paragraph,
    // quoted, on a single line.
    rig.addHistory(QStringLiteral("\n") + words + QStringLiteral("\nSecond paragraph."));
    rig.addHistory(QStringLiteral("Short one"));
    showInFrame();
    for (const int width : {700, 1000}) {
        SCOPED_TRACE(width);
        frame->resize(width, 500);
        LineLimitedLabel *preview = view->row(1)->previewLabel();
        // The resize applies through layout, so the preview's new width is waited for.
        ASSERT_TRUE(waitUntil([&] { return preview->width() > width / 2; }));
        const QStringList lines = preview->visibleLines();
        ASSERT_EQ(lines.size(), 1);
        const QString line = lines.first();
        EXPECT_TRUE(line.startsWith(QStringLiteral("\"Every word of this dictation runs on for longer")))
            << qPrintable(line);
        EXPECT_TRUE(line.endsWith(QChar(0x2026))) << qPrintable(line);
        EXPECT_LE(preview->fontMetrics().horizontalAdvance(line), preview->width());
        // Cut by the width, not by a count: no more than an ellipsis's room and a word is left over.
        EXPECT_GT(preview->fontMetrics().horizontalAdvance(line + QStringLiteral(" word")), preview->width() * 9 / 10)
            << qPrintable(line);
        // A short text fits whole: quoted, with no ellipsis.
        EXPECT_EQ(view->row(0)->previewLabel()->visibleLines(), QStringList {QStringLiteral("\"Short one\"")});
    }
}

TEST_F(HistoryViewTest, ClearAllGoesThroughItsConfirmation)
{
    fill(2);
    showInFrame();
    EXPECT_TRUE(view->searchBar()->isVisible());
    view->searchField()->setText(QStringLiteral("no such words"));
    // A search with no match shows its own state in place of the list, and keeps the clear button.
    EXPECT_TRUE(view->noMatchState()->isVisible());
    EXPECT_FALSE(view->listArea()->isVisible());
    EXPECT_TRUE(view->searchClearButton()->isVisible());

    view->clearAllButton()->click();
    // The QPointer turns null once the box is deleted, which is how its closing is seen below.
    QPointer<QMessageBox> alert = view->clearConfirmation();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    // The question has the room of a short paragraph, not a column of one or two words a line.
    const QString question
        = QStringLiteral("Are you sure you want to clear all transcription history? This cannot be undone.");
    bool questionShown = false;
    for (const QLabel *label : alert->findChildren<QLabel *>()) {
        if (label->text() != question)
            continue;
        questionShown = label->isVisible();
        // The label's wrapped height at its own width must be no more than three lines, and no
        // taller than the label itself.
        EXPECT_LE(label->heightForWidth(label->width()), 3 * label->fontMetrics().lineSpacing());
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "cut off";
    }
    EXPECT_TRUE(questionShown);
    QAbstractButton *clear = nullptr;
    // The button is found by its text, so the test does not depend on which standard role it was
    // given.
    for (QAbstractButton *button : alert->buttons())
        if (button->text() == QStringLiteral("Clear All"))
            clear = button;
    ASSERT_TRUE(clear);
    clear->click();
    EXPECT_TRUE(waitUntil([&] { return !alert; }));
    EXPECT_TRUE(rig.history.items().isEmpty());
    // After clearing, the page shows its no-history state, hides the search bar, disables Clear
    // All and empties the search text.
    EXPECT_TRUE(view->noHistoryState()->isVisible());
    EXPECT_FALSE(view->searchBar()->isVisible());
    EXPECT_FALSE(view->clearAllButton()->isEnabled());
    EXPECT_TRUE(view->searchField()->text().isEmpty());
}

} // namespace
} // namespace quill
