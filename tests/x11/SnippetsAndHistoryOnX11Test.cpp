// The Snippets and History tabs on a real X server, in the preferences frame: a copied history
// text read back byte for byte by another X client, an import through Qt's own (non-native) file
// dialog with the path typed into it, the toasts shown by the real toast manager, and
// screenshots, light and dark, in test-artifacts/preferences/: the snippets' empty state, list,
// editor and red caption; the history with an expanded row and its tags, the no-match state, the
// confirmation, and failed dictations with their Retry, also while a dictation is under way.
#include "X11DesktopFixture.h"

#include "app/preferences/LineLimitedLabel.h"
#include "app/preferences/PreferencesView.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/SnippetsHistoryRig.h"
#include "app/preferences/history/HistoryItemRow.h"
#include "app/preferences/history/HistoryView.h"
#include "app/preferences/snippets/SnippetEditorView.h"
#include "app/preferences/snippets/SnippetRow.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "dictation/DictationTestSupport.h"
#include "hud/ToastManager.h"
#include "service/WavEncoder.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// The MIME type under which the other client's clipboard is read back in the copy test.
const QString plain = QStringLiteral("text/plain");

// Each test builds its own preferences frame with show(). TearDown destroys that frame before it
// puts back the palette that SetUp saved, so a dark pass cannot carry its palette into the next
// test.
class SnippetsAndHistoryOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        // The palette as it was before any test changed it, restored in TearDown and used as the
        // base of the light palette.
        m_original = QGuiApplication::palette();
        // Every screen is saved under artifacts; mkpath also creates missing parents and succeeds
        // when the folder is already there.
        QDir().mkpath(artifacts);
    }
    void TearDown() override
    {
        // Destroyed here while rig and toasts, which the pages point to, still exist; being
        // declared after them, it would also go before them among the members.
        frame.reset();
        QApplication::setPalette(m_original);
    }

    // Dark takes darkPalette() as it is; light is built from the palette the test started with.
    void setAppearance(bool dark) { QApplication::setPalette(dark ? darkPalette() : lightPalette(m_original)); }

    // The preferences frame on one of the two tabs, over the rig's stores, the real clipboard
    // and the real toasts.
    void show(PreferenceTab tab)
    {
        // The frame gets a factory for each of the two tabs, and tab chooses the one it opens on.
        PreferencesView::TabFactories factories;
        factories[PreferenceTab::snippets] = [this](QWidget *parent) -> QWidget * {
            return new SnippetsPreferencesView({&rig.config, &rig.snippets, &toasts, &rig.clock}, parent);
        };
        factories[PreferenceTab::history] = [this](QWidget *parent) -> QWidget * {
            HistoryViewModel::Services services {&rig.history, &pasteboard, &toasts, &rig.clock};
            // The lambda captures this, so dictation is read when the page is built: a test sets
            // it before show(), and leaving it null gives no Retry.
            services.dictation = dictation;
            return new HistoryView(std::move(services), parent);
        };
        // A frame left from before is destroyed only after the new one is built; the loops reset
        // frame themselves at the end of each pass.
        frame = std::make_unique<PreferencesView>(tab, factories);
        frame->setWindowTitle(QStringLiteral("Preferences"));
        // A fixed size and place, so the screens of every run cover the same area and a dialog
        // moved relative to the frame lands in the same spot.
        frame->resize(700, 500);
        frame->move(40, 40);
        frame->show();
        // An ASSERT here returns from show() only, not from the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
        // Lets the layouts and paints that show() queued run before the tab is inspected.
        QApplication::processEvents();
    }

    // Both casts give null while the frame shows the other tab.
    SnippetsPreferencesView *snippetsTab() const { return qobject_cast<SnippetsPreferencesView *>(frame->page()); }
    HistoryView *historyTab() const { return qobject_cast<HistoryView *>(frame->page()); }

    // The screen around the window and a dialog over it, once the server shows what Qt drew.
    void shoot(const QString &name, QWidget *dialog = nullptr)
    {
        // frameGeometry includes the window manager's decorations, so the title bar is part of the
        // shot.
        QRect area = frame->frameGeometry();
        if (dialog) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
            // The smallest rectangle covering both, so a dialog reaching past the frame is still
            // captured whole.
            area = area.united(dialog->frameGeometry());
        }
        QScreen *screen = QGuiApplication::primaryScreen();
        // Window 0 grabs from the screen itself, cut to area in screen coordinates, so whatever
        // the server shows there is captured, other windows included.
        const auto onScreen
            = [&] { return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage(); };
        QApplication::processEvents();
        QImage shot = onScreen();
        // Settled: two grabs a moment apart agree.
        waitUntil(
            [&] {
                QApplication::processEvents();
                const QImage next = onScreen();
                const bool same = next == shot;
                // Each pass compares with the grab just before it, so two equal grabs in a row end
                // the wait; if the screen keeps changing for 3 s, the latest grab is saved anyway.
                shot = next;
                return same;
            },
            3s);
        EXPECT_FALSE(shot.isNull());
        // For example snippets-list-dark.png; a file of that name from an earlier run is replaced.
        shot.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    static QString suffix(bool dark) { return dark ? QStringLiteral("-dark") : QStringLiteral("-light"); }

    // QUILL_TEST_ARTIFACTS is a string literal, joined to "/preferences" by literal concatenation.
    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");
    SnippetsHistoryRig rig;
    ToastManager toasts {{nullptr, nullptr}};
    std::unique_ptr<PreferencesView> frame;
    // The HUD's dictation, for the history's Retry; none: no Retry.
    DictationHUDViewModel *dictation = nullptr;

private:
    QPalette m_original;
};

TEST_F(SnippetsAndHistoryOnX11Test, ACopiedTextIsReadBackByAnotherClient)
{
    // Another X client, started before the copy so it reads the clipboard from outside this
    // process.
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    // Leading newlines, a tab, trailing spaces, non-ASCII letters and an emoji: the bytes read
    // back must match the UTF-8 of this exact string, with nothing trimmed.
    const QString text = QStringLiteral("\n\n  Dear Ada,\n\tthanks — ünïcödé 👍 \"quoted\"  \n");
    rig.addHistory(text, QStringLiteral("Kate"));
    show(PreferenceTab::history);
    // The only item, so it is row 0.
    HistoryItemRow *row = historyTab()->row(0);
    ASSERT_TRUE(row && row->isBuilt());
    QTest::mouseClick(row->copyButton(), Qt::LeftButton);
    // Read before any wait: on a loaded machine the toast's own timer can end it while the clipboard is read.
    ASSERT_TRUE(toasts.currentToast());
    EXPECT_EQ(toasts.currentToast()->message(), QStringLiteral("Copied to clipboard"));
    EXPECT_TRUE(toasts.currentToast()->isVisible());

    QByteArray copied;
    // Polls because the other client receives the selection through the X server, not at once.
    EXPECT_TRUE(waitUntil([&] {
        copied = receiver.clipboard().value(plain);
        return copied == text.toUtf8();
    }));
    // Repeated outside the wait so that a mismatch prints both byte arrays.
    EXPECT_EQ(copied, text.toUtf8());
    EXPECT_FALSE(pasteboard.lastChangeIsOurs()) << "the user's own copy";
    // Clicking Copy does not expand the row the button sits in.
    EXPECT_FALSE(historyTab()->viewModel().isExpanded(rig.history.items().first().id));
}

TEST_F(SnippetsAndHistoryOnX11Test, AnImportThroughTheFileDialogWithThePathTyped)
{
    // Forces QFileDialog's widget-based dialog so its fileNameEdit exists; the guard turns the
    // attribute off again however the test ends, including an early ASSERT return.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const auto restore = qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    // One snippet already there, so the two imported ones are expected at positions 1 and 2.
    rig.snippets.setSnippets({rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"))});
    // The file name has a space in it. One entry uses keyword and the other name, and both must
    // come out as triggers.
    const QString path
        = rig.exportFile(R"({"snippets":[{"keyword":"brb","text":"be right back"},{"name":"omw","text":"on my way"}]})",
                         QStringLiteral("raycast export.json"));
    show(PreferenceTab::snippets);
    SnippetsPreferencesView *tab = snippetsTab();
    tab->importButton()->click();
    // QPointer turns null if the dialog is deleted after accepting, so the later checks never
    // touch a freed object.
    QPointer<QFileDialog> dialog = tab->importDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name) << "not Qt's own dialog";
    name->setFocus();
    // As a user types: into the focused field. Unfocused, the dialog puts the name of a file the
    // typed path selects in place of the path.
    ASSERT_TRUE(waitUntil([&] { return dialog->isActiveWindow() && name->hasFocus(); }, 20s));
    QTest::keyClicks(name, path);
    QTest::keyClick(name, Qt::Key_Return);

    // Polled because the import may end after later events; one existing snippet plus two imported
    // makes 3.
    ASSERT_TRUE(waitUntil([&] { return rig.snippets.snippets().size() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }));
    EXPECT_EQ(rig.snippets.snippets().at(1).trigger, QStringLiteral("brb"));
    EXPECT_EQ(rig.snippets.snippets().at(2).trigger, QStringLiteral("omw"));
    ASSERT_EQ(tab->rowCount(), 3);
    ASSERT_TRUE(toasts.currentToast());
    // The message counts only the imported snippets, not the one already there.
    EXPECT_EQ(toasts.currentToast()->message(), QStringLiteral("Imported 2 snippets"));
    EXPECT_TRUE(waitUntil([&] { return toasts.currentToast() && toasts.currentToast()->isVisible(); }));
    EXPECT_FALSE(tab->viewModel().importError());
}

TEST_F(SnippetsAndHistoryOnX11Test, SnippetsScreens)
{
    // Each pass sets its palette before building a new frame and resets the frame at the end.
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        // Emptied before show(), so the first shot is the empty state.
        rig.snippets.setSnippets({});
        show(PreferenceTab::snippets);
        shoot(QStringLiteral("snippets-empty") + suffix(dark));

        // Set while the tab is shown, so the list must follow the store without a new frame. The
        // four snippets give multi-line content, a URL, an empty trigger and a text long enough to
        // wrap and be cut off.
        rig.snippets.setSnippets({
            rig.snippet(QStringLiteral("addr"), QStringLiteral("1 Main Street\nSpringfield, 12345\nUnited States")),
            rig.snippet(QStringLiteral("calendar link"), QStringLiteral("https://calendar.example.com/ada/30min")),
            rig.snippet(QString(), QStringLiteral("A snippet whose trigger was left empty"), false),
            rig.snippet(QStringLiteral("sig"),
                        QStringLiteral("Kind regards, Ada Lovelace — Analytical Engines Ltd., with a signature long "
                                       "enough to wrap onto a second line and then be cut off at the end of it"),
                        false),
        });
        QApplication::processEvents();
        shoot(QStringLiteral("snippets-list") + suffix(dark));

        SnippetsPreferencesView *tab = snippetsTab();
        // Opens the editor on the second snippet.
        tab->row(1)->editButton()->click();
        QPointer<SnippetEditorView> editor = tab->editor();
        ASSERT_TRUE(editor);
        // Placed at a fixed offset over the frame, so the united area shoot grabs is the same on
        // every run.
        editor->move(frame->x() + 70, frame->y() + 50);
        shoot(QStringLiteral("snippets-editor") + suffix(dark), editor);
        // A button narrower than its minimum size hint would clip its text.
        for (QPushButton *button : editor->findChildren<QPushButton *>())
            EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        EXPECT_GE(editor->contentEditor()->height(), 150);
        editor->reject();
        // reject closes the editor, and the QPointer covers the editor being deleted as it closes.
        ASSERT_TRUE(waitUntil([&] { return !editor || !editor->isVisible(); }));

        // The file holds a bare JSON number, not a list of snippets, so the import fails and the
        // tab shows its error caption.
        tab->viewModel().importFileChosen(rig.exportFile("42"));
        QApplication::processEvents();
        ASSERT_TRUE(tab->errorLabel()->isVisible());
        shoot(QStringLiteral("snippets-error") + suffix(dark));
        // Destroyed before the next pass sets its palette and builds a new frame.
        frame.reset();
    }
}

TEST_F(SnippetsAndHistoryOnX11Test, HistoryScreens)
{
    // The clock moves between adds: the first item is 7200 + 300 + 20 = 7520 s old at the screens,
    // the second 320 s and the third 20 s.
    rig.addHistory(QStringLiteral("Let's meet on Thursday at ten to go through the quarterly numbers."),
                   QStringLiteral("Thunderbird"), QStringLiteral("clarify"));
    rig.clock.advance(7200);
    rig.addHistory(QStringLiteral("\n\nThe deployment went out this morning. Two services needed a restart, and the "
                                  "dashboard now shows every region green. I'll keep an eye on the error rates until "
                                  "the end of the day and write up what we learned."),
                   QStringLiteral("Kate"), QStringLiteral("polish"), QStringLiteral("Ada"),
                   QStringList {QStringLiteral("Glossary"), QStringLiteral("Team Names")});
    rig.clock.advance(300);
    // The latest item passes nullopt for every optional argument.
    rig.addHistory(QStringLiteral("quick note to self: buy milk"), std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt);
    rig.clock.advance(20);
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        show(PreferenceTab::history);
        HistoryView *tab = historyTab();
        // Newest first, so row 1 is the second item, the one with two entries in its last
        // argument.
        HistoryItemRow *expanded = tab->row(1);
        // Clicks 4 px above the bottom of the row, in the middle, to expand it.
        QTest::mouseClick(expanded, Qt::LeftButton, {}, QPoint(expanded->width() / 2, expanded->height() - 4));
        // Expanded once its tags row shows and its height cap is lifted to QWIDGETSIZE_MAX.
        ASSERT_TRUE(waitUntil([&] {
            return expanded->tagsRow() && expanded->tagsRow()->isVisible()
                && expanded->maximumHeight() == QWIDGETSIZE_MAX;
        }));
        // The three rows, one of them expanded, must fit the 500 px frame without a scroll bar.
        EXPECT_FALSE(frame->scrollArea()->verticalScrollBar()->isVisible());
        shoot(QStringLiteral("history-expanded") + suffix(dark));

        // A query no item contains leaves no rows, so the no-match state shows.
        tab->searchField()->setText(QStringLiteral("nothing like this"));
        ASSERT_TRUE(tab->noMatchState()->isVisible());
        shoot(QStringLiteral("history-no-match") + suffix(dark));
        // Brings all rows back before Clear All is tried.
        tab->searchClearButton()->click();

        tab->clearAllButton()->click();
        QPointer<QMessageBox> alert = tab->clearConfirmation();
        ASSERT_TRUE(alert);
        shoot(QStringLiteral("history-confirmation") + suffix(dark), alert);
        alert->reject();
        // Waits until the box is deleted, because the QPointer turns null only then, not when the
        // box is merely hidden.
        ASSERT_TRUE(waitUntil([&] { return !alert; }));
        // A rejected confirmation leaves all three items.
        EXPECT_EQ(rig.history.items().size(), 3);
        frame.reset();
    }
}

TEST_F(SnippetsAndHistoryOnX11Test, HistoryWithFailedDictationsScreens)
{
    // Pointing dictation at this HUD before show() gives failed items their Retry.
    ViewModelRig dictationRig;
    DictationHUDViewModel hud(dictationRig.dependencies());
    dictation = &hud;
    rig.addHistory(QStringLiteral("Let's meet on Thursday at ten to go through the quarterly numbers."),
                   QStringLiteral("Thunderbird"), QStringLiteral("clarify"));
    rig.clock.advance(3600);
    // 1600 samples of a constant 0.25, encoded as WAV; both failed items store this same
    // recording.
    const QByteArray recording = *makeWAVData(constant(0.25f, 1600));
    // A failed dictation that still kept some text: its row shows both Copy and Retry.
    HistoryItem heard;
    heard.text = QStringLiteral("Could you send me the slides from yesterday's review before");
    heard.sourceAppName = QStringLiteral("Firefox");
    heard.rewriteMode = QStringLiteral("polish");
    heard.personaName = QStringLiteral("Ada");
    ASSERT_TRUE(rig.history.addFailedTranscription(heard, recording));
    rig.clock.advance(300);
    // No text at all: its row's title reads Transcription failed, and Copy is hidden.
    HistoryItem silent;
    silent.sourceAppName = QStringLiteral("Kate");
    silent.rewriteMode = QStringLiteral("transcription_only");
    ASSERT_TRUE(rig.history.addFailedTranscription(silent, recording));
    rig.clock.advance(20);

    for (const bool dark : {false, true}) {
        setAppearance(dark);
        show(PreferenceTab::history);
        HistoryView *tab = historyTab();
        // Newest first: the silent failure, then the partial one, then the finished result.
        ASSERT_EQ(tab->rowCount(), 3);
        HistoryItemRow *nothingHeard = tab->row(0);
        HistoryItemRow *partly = tab->row(1);
        HistoryItemRow *result = tab->row(2);
        ASSERT_TRUE(nothingHeard->isBuilt() && partly->isBuilt() && result->isBuilt());
        EXPECT_EQ(nothingHeard->previewLabel()->text(), QStringLiteral("Transcription failed"));
        // Shown as just now because only 20 s passed after the silent item was added.
        EXPECT_EQ(nothingHeard->detailsText(), QStringLiteral("just now · Kate · Transcription failed"));
        ASSERT_TRUE(nothingHeard->retryButton());
        EXPECT_TRUE(nothingHeard->retryButton()->isVisible());
        EXPECT_FALSE(nothingHeard->copyButton()->isVisible()) << "nothing to copy";
        ASSERT_TRUE(partly->retryButton());
        EXPECT_TRUE(partly->copyButton()->isVisible());
        // The Retry sits beside Copy, on the same line.
        EXPECT_EQ(partly->retryButton()->geometry().top(), partly->copyButton()->geometry().top());
        EXPECT_LT(partly->retryButton()->geometry().right(), partly->copyButton()->geometry().left());
        // A finished item has no Retry button at all, not merely a hidden one.
        EXPECT_FALSE(result->retryButton());
        // A dictation under way: Retry waits for it.
        hud.startDictation();
        ASSERT_TRUE(hud.isDictationUnderWay());
        EXPECT_FALSE(nothingHeard->retryButton()->isEnabled());
        EXPECT_FALSE(partly->retryButton()->isEnabled());
        shoot(QStringLiteral("history-failed-busy") + suffix(dark));
        hud.cancelDictation();
        // Cancelling enables Retry again.
        EXPECT_TRUE(partly->retryButton()->isEnabled());

        QTest::mouseClick(partly, Qt::LeftButton, {}, QPoint(partly->width() / 2, partly->height() - 4));
        ASSERT_TRUE(waitUntil([&] {
            return partly->tagsRow() && partly->tagsRow()->isVisible() && partly->maximumHeight() == QWIDGETSIZE_MAX;
        }));
        shoot(QStringLiteral("history-failed") + suffix(dark));
        hud.reset();
        frame.reset();
    }
}

// WCAG's contrast of two colours as drawn.
double contrastOf(const QColor &first, const QColor &second)
{
    // Each 0–255 channel is scaled to 0–1 and linearised: for example 128 gives 0.502, which is
    // above 0.03928, so ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216.
    const auto luminance = [](const QColor &color) {
        const auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
    };
    const double a = luminance(first);
    const double b = luminance(second);
    // Lighter over darker, each plus 0.05: black on white gives (1 + 0.05) / (0 + 0.05) = 21, and
    // equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The strongest ink of a text or symbol against its background, both read from the screen: the
// background is the area's commonest colour, the ink its pixel farthest from it.
double inkContrast(const QImage &screen, const QRect &area)
{
    // Clipped to the image, so only grabbed pixels count; an area wholly outside leaves counts
    // empty.
    const QRect inside = area.intersected(screen.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        // The mask drops alpha, so pixels that differ only in alpha count as one colour.
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[screen.pixel(x, y) & 0xffffff];
    }
    // On a tie between colours, the one met first in the hash's unspecified order becomes the
    // background.
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // Starts at 1, the ratio of a colour with itself, which is also the result for an area of one
    // colour or none.
    double strongest = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        strongest = std::max(strongest, contrastOf(QColor(it.key()), QColor(background)));
    return strongest;
}

// Every secondary text and symbol of the History tab, measured on the screen in both appearances:
// text at least 4.5:1, symbols at least 3:1, a disabled Retry plainly fainter than an enabled one.
// A 185-character application name leaves Copy and Retry inside the window. The screens are
// saved as history-contrast-*.png.
TEST_F(SnippetsAndHistoryOnX11Test, HistorySecondaryTextReadsInBothAppearances)
{
    // As in the failed-dictation test, the HUD must be set before show() for Retry to exist.
    ViewModelRig dictationRig;
    DictationHUDViewModel hud(dictationRig.dependencies());
    dictation = &hud;
    const QString longName = QStringLiteral("Quarterly Planning Workspace for the Northern Region Sales and Operations "
                                            "Teams with Shared Calendars, Budgets, Forecasts and Meeting Notes (Beta "
                                            "Channel Build, Nightly Edition 2026-12)");
    ASSERT_EQ(longName.size(), 185);
    rig.addHistory(QStringLiteral("Let's meet on Thursday at ten to go through the quarterly numbers."), longName,
                   QStringLiteral("clarify"));
    rig.clock.advance(300);
    HistoryItem failed;
    failed.sourceAppName = longName;
    failed.rewriteMode = QStringLiteral("polish");
    ASSERT_TRUE(rig.history.addFailedTranscription(failed, *makeWAVData(constant(0.25f, 1600))));
    rig.clock.advance(20);

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        setAppearance(dark);
        show(PreferenceTab::history);
        HistoryView *tab = historyTab();
        ASSERT_EQ(tab->rowCount(), 2);
        HistoryItemRow *failedRow = tab->row(0);
        HistoryItemRow *row = tab->row(1);
        ASSERT_TRUE(failedRow->isBuilt() && row->isBuilt() && failedRow->retryButton());
        // A window's geometry is its client area in screen coordinates, the same space mapToGlobal
        // gives for the buttons.
        const QRect window = frame->geometry();
        for (HistoryItemRow *each : {failedRow, row}) {
            for (QWidget *button :
                 {static_cast<QWidget *>(each->copyButton()), static_cast<QWidget *>(each->retryButton())}) {
                // The finished row has no Retry, so null and hidden buttons are skipped.
                if (!button || !button->isVisible())
                    continue;
                const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
                EXPECT_TRUE(window.contains(onScreen)) << "a button outside the window, at " << onScreen.x();
            }
        }
        EXPECT_TRUE(row->detailsText().contains(longName)) << "the whole name stays the label's text";

        // The placeholder alone: a caret would be measured as its ink.
        tab->searchField()->clearFocus();
        // With busy set, a dictation is started first so Retry is drawn disabled. It is cancelled
        // and the HUD reset after the grab, so the idle pass measures an enabled Retry.
        const auto measure = [&](bool busy) {
            if (busy) {
                hud.startDictation();
                EXPECT_FALSE(failedRow->retryButton()->isEnabled());
            }
            shoot(QStringLiteral("history-contrast") + (busy ? QStringLiteral("-busy") : QString()) + suffix(dark));
            QScreen *screen = QGuiApplication::primaryScreen();
            // The whole screen is grabbed after shoot waited for it to settle, and widgets are
            // found in it by their global rectangles.
            const QImage shot = screen->grabWindow(0).toImage();
            const auto area = [](QWidget *widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
            QHash<QString, double> measured;
            measured.insert(QStringLiteral("retry"), inkContrast(shot, area(failedRow->retryButton())));
            if (busy) {
                hud.cancelDictation();
                hud.reset();
            }
            return std::pair(measured, shot);
        };
        // Busy runs first, so the idle grab, taken with Retry enabled, is the one every part below
        // is measured on.
        const auto [busy, busyShot] = measure(true);
        const auto [idle, shot] = measure(false);
        const auto area = [](QWidget *widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
        const struct
        {
            const char *name;
            QWidget *widget;
            // The lowest ratio accepted for that part.
            double least;
        } parts[] = {
            {"details line", row->detailsTimeLabel(), 4.5},
            {"failed row's title", failedRow->previewLabel(), 4.5},
            {"chevron", row->chevron(), 3.0},
            {"copy", row->copyButton(), 3.0},
            {"retry", failedRow->retryButton(), 3.0},
            {"search placeholder", tab->searchField(), 4.5},
        };
        for (const auto &part : parts) {
            const double contrast = inkContrast(shot, area(part.widget));
            EXPECT_GE(contrast, part.least) << part.name << " at " << contrast << ":1";
        }
        const double enabled = idle.value(QStringLiteral("retry"));
        const double disabled = busy.value(QStringLiteral("retry"));
        EXPECT_GT(disabled, 1.2) << "a disabled Retry is still drawn";
        // Disabled must be less than two thirds of enabled: with enabled at 6:1, a disabled 4:1
        // fails because 4 × 1.5 = 6 is not below 6, while 3.9:1 passes.
        EXPECT_LT(disabled * 1.5, enabled)
            << "a disabled Retry (" << disabled << ":1) looks like an enabled one (" << enabled << ":1)";
        frame.reset();
    }
}

} // namespace
} // namespace quill::test
