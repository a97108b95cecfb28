// The HUD's card over the real view model: what each state shows, and what each button does.
#include "hud/DictationHUDView.h"
#include "hud/AdaptiveColors.h"
#include "hud/HudButton.h"
#include "hud/PreviewTextView.h"
#include "hud/WaveformIndicator.h"

#include "HudTestSupport.h"
#include "dictation/DictationNotifier.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <memory>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Each test gets a fresh fixture: a HudRig that supplies the view model's dependencies and the
// view's actions, a real DictationHUDViewModel, and the DictationHUDView drawn over it. Tests
// either drive the model directly or click the view's buttons by object name. They then read back
// the model's state, the rig's recorded controller calls, its pasteboard writes and opened
// settings, and the two counters the fixture hooks into the model.
class DictationHUDViewTest : public ::testing::Test
{
protected:
    // The model must exist before the view, which takes it by reference. Its two callbacks are set
    // before the view is built, so every dismissal and every move out of the preview is counted
    // from the first click. The view is shown because click() and many checks use isVisible, which
    // stays false for children of a hidden window.
    void SetUp() override
    {
        viewModel = std::make_unique<DictationHUDViewModel>(rig.dependencies());
        viewModel->onDismiss = [this] { ++dismissals; };
        viewModel->onTransitionFromPreview = [this] { events.append(QStringLiteral("fromPreview")); };
        view = std::make_unique<DictationHUDView>(*viewModel, rig.actions());
        view->setPalette(lightPalette());
        view->resize(432, 212);
        view->show();
    }

    // Finds a button anywhere under the view by its object name, whether hidden or not. It returns
    // null when no such button exists, so callers that dereference it depend on the name being
    // right.
    HudButton *button(const char *name) const { return view->findChild<HudButton *>(QString::fromLatin1(name)); }
    // A fatal assertion inside this void helper returns only from the helper, not from the calling
    // test. A missing or hidden button is reported, the click is skipped, and the test goes on.
    // Refusing hidden buttons keeps a test from pressing a control the user could not see.
    void click(const char *name)
    {
        HudButton *target = button(name);
        ASSERT_TRUE(target) << name;
        ASSERT_TRUE(target->isVisible()) << name;
        QTest::mouseClick(target, Qt::LeftButton);
    }
    // The target defaults to the editor application from the test support, and passing
    // std::nullopt starts a dictation with no target. The listening check holds only while the
    // rig's microphone answers at once. The screenshot test turns that off and uses startWaiting
    // instead.
    void startListening(const std::optional<RunningApplication> &target = editor)
    {
        viewModel->setTarget(target);
        viewModel->startDictation();
        ASSERT_TRUE(viewModel->state().is(Kind::listening));
    }

    // A start whose microphone has not answered yet.
    void startWaiting()
    {
        viewModel->setTarget(editor);
        viewModel->startDictation();
        ASSERT_TRUE(viewModel->state().is(Kind::waitingForMicrophone));
    }

    // Declared before the model and the view, so it is destroyed after both. The view is declared
    // after the model, so it is destroyed first, while the model it refers to still exists.
    HudRig rig;
    std::unique_ptr<DictationHUDViewModel> viewModel;
    std::unique_ptr<DictationHUDView> view;
    // The model's onDismiss callback adds one here on each dismissal. Tests compare it against a
    // running total across several dictations in the same fixture.
    int dismissals = 0;
    // Collects "fromPreview" each time the model leaves a preview to insert. An empty list shows
    // that no insert began.
    QStringList events;
};

// Each row sets one state straight on the model and checks what the header shows. Controls are
// listed in display order by the view's object names, and a remedy appears as "remedy:" plus its
// label, so each row also says which remedy its error offers. The preview row lists no header
// controls because its buttons belong to the preview.
TEST_F(DictationHUDViewTest, EachStateShowsItsTextDotAndControls)
{
    const QColor red = HudColors::red(), gray = HudColors::gray(), blue = HudColors::blue();
    const QColor green = adaptiveGreen(lightPalette());
    struct Row
    {
        DictationState state;
        QString text;
        QColor dot;
        QStringList controls;
    };
    const QList<Row> rows = {
        {DictationState::idle(), "Ready", gray, {"chevron"}},
        // Nothing is recorded yet: no red dot, no level, nothing to finish.
        {DictationState::waitingForMicrophone(), "Waiting for microphone...", gray, {"cancel", "chevron"}},
        {DictationState::listening(), "Listening", red, {"cancel", "done", "chevron"}},
        {DictationState::processing(), "Processing...", gray, {"processingCancel", "chevron"}},
        {DictationState::previewing("Some text"), "Preview", blue, {}},
        {DictationState::inserting(), "Inserting...", gray, {"chevron"}},
        {DictationState::inserted(), "Inserted", green, {"insertedMark", "chevron"}},
        {DictationState::transcribed(), "Transcribed", green, {"close", "chevron"}},
        {DictationState::cancelled(), "Cancelled", gray, {"chevron"}},
        {DictationState::failed(DictationError::rateLimitExceeded()),
         "Limit reached",
         red,
         {"remedy:Upgrade", "close", "chevron"}},
        {DictationState::failed(DictationError::emptyTranscript()), "No speech detected", red, {"close", "chevron"}},
        {DictationState::failed(DictationError::transcriptionFailed()),
         "Transcription failed",
         red,
         {"remedy:Retry", "close", "chevron"}},
        {DictationState::failed(DictationError::generationFailed()),
         "Generation failed",
         red,
         {"remedy:Retry", "close", "chevron"}},
        {DictationState::failed(DictationError::insertionFailed()),
         "Couldn't insert",
         red,
         {"remedy:Copy", "close", "chevron"}},
        {DictationState::failed(DictationError::permissionDenied()),
         "Permission required",
         red,
         {"remedy:Settings", "close", "chevron"}},
        {DictationState::failed(DictationError::modelNotDownloaded()),
         "Model not downloaded",
         red,
         {"remedy:Settings", "close", "chevron"}},
        {DictationState::failed(DictationError::modelDownloading()),
         "Using temporary model",
         red,
         {"close", "chevron"}},
        {DictationState::failed(DictationError::microphoneStopped()), "Microphone stopped", red, {"close", "chevron"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        viewModel->setState(row.state);
        EXPECT_EQ(view->statusText(), row.text);
        EXPECT_EQ(view->dotColor(), row.dot);
        EXPECT_EQ(view->visibleControls(), row.controls);
        // Only processing and waiting for the microphone pulse. Every other row keeps a steady
        // dot, listening included.
        EXPECT_EQ(view->isDotPulsing(), row.state.is(Kind::processing) || row.state.is(Kind::waitingForMicrophone));
        EXPECT_EQ(view->waveform()->isVisible(), row.state.is(Kind::listening));
        const bool previewing = row.state.is(Kind::previewing);
        EXPECT_EQ(view->preview()->isVisible(), previewing);
        // The card widens from 320 to 400 px only for the preview. Every other state uses the
        // narrow card.
        EXPECT_EQ(view->card()->width(), previewing ? 400 : 320);
    }
    // Tooltips are read after the loop, when most of these buttons are hidden; findChild still
    // finds them. The close and chevron buttons carry no tooltip at all.
    EXPECT_EQ(button("cancel")->toolTip(), "Cancel (Esc)");
    EXPECT_EQ(button("done")->toolTip(), "Done - Process recording");
    EXPECT_EQ(button("processingCancel")->toolTip(), "Cancel");
    EXPECT_EQ(button("close")->toolTip(), "");
    EXPECT_EQ(button("chevron")->toolTip(), "");
}

TEST_F(DictationHUDViewTest, TheChevronTogglesTheExpandedRowExceptWhilePreviewing)
{
    QWidget *expanded = view->findChild<QWidget *>("expandedControls");
    ASSERT_TRUE(expanded);
    startListening();
    EXPECT_EQ(button("chevron")->symbol(), "chevron.down");
    EXPECT_FALSE(expanded->isVisible());
    // The collapsed listening card is 52 px tall, and expanding must add height for the extra row.
    const int collapsedHeight = view->cardHeight();
    EXPECT_EQ(collapsedHeight, 52);

    click("chevron");
    EXPECT_TRUE(viewModel->isExpanded());
    EXPECT_EQ(button("chevron")->symbol(), "chevron.up");
    EXPECT_TRUE(expanded->isVisible());
    EXPECT_GT(view->cardHeight(), collapsedHeight);

    viewModel->setState(DictationState::previewing("Text"));
    EXPECT_FALSE(expanded->isVisible());
    EXPECT_FALSE(button("chevron")->isVisible());

    // A preview hides both the expanded row and the chevron, but the model's expanded flag
    // survives it. Back in listening, one click turns the flag off, which shows it was still on.
    viewModel->setState(DictationState::listening());
    click("chevron");
    EXPECT_FALSE(viewModel->isExpanded());
    EXPECT_FALSE(expanded->isVisible());
}

// Done stops the recording and moves to processing, so the controller has seen start and then
// stop. Cancel during processing ends in cancelled. After reset, a new dictation makes a new
// controller, which is why the second check sees only start and cancel.
TEST_F(DictationHUDViewTest, ListeningAndProcessingButtonsStopAndCancel)
{
    startListening();
    click("done");
    EXPECT_TRUE(viewModel->state().is(Kind::processing));
    EXPECT_EQ(rig.lastController()->calls, (QStringList {"start", "stop"}));
    click("processingCancel");
    EXPECT_TRUE(viewModel->state().is(Kind::cancelled));

    viewModel->reset();
    startListening();
    click("cancel");
    EXPECT_TRUE(viewModel->state().is(Kind::cancelled));
    EXPECT_EQ(rig.lastController()->calls, (QStringList {"start", "cancel"}));
}

// Retry is the button whose object name is just "remedy"; visibleControls adds the label to that
// name. Retry cancels the failed controller and starts a second one at once, with the same target,
// and never dismisses the HUD.
TEST_F(DictationHUDViewTest, RetryKeepsTheTargetAndListensAtOnce)
{
    startListening();
    viewModel->setState(DictationState::failed(DictationError::transcriptionFailed()));
    click("remedy");
    EXPECT_TRUE(viewModel->state().is(Kind::listening));
    ASSERT_TRUE(viewModel->target());
    EXPECT_EQ(viewModel->target()->app, editor);
    // The rig now holds two controllers: the failed one and the one Retry started. The first one's
    // calls end in cancel.
    EXPECT_EQ(rig.controllers.size(), 2);
    EXPECT_EQ(rig.controllers.first()->calls, (QStringList {"start", "cancel"}));
    EXPECT_EQ(dismissals, 0);

    // Without a target it stays without one.
    viewModel->reset();
    // std::nullopt replaces the editor default, and the retried dictation must keep the missing
    // target rather than pick one.
    startListening(std::nullopt);
    viewModel->setState(DictationState::failed(DictationError::generationFailed()));
    click("remedy");
    EXPECT_TRUE(viewModel->state().is(Kind::listening));
    EXPECT_FALSE(viewModel->target());
}

// Copy writes the last controller's generated text to the pasteboard, then dismisses the HUD and
// returns the model to idle.
TEST_F(DictationHUDViewTest, CopyWritesTheLastTextWhenThereIsOne)
{
    startListening();
    rig.lastController()->generated = QStringLiteral("the dictated text");
    viewModel->setState(DictationState::failed(DictationError::insertionFailed()));
    click("remedy");
    EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), "the dictated text");
    // The user's own copy: a restore of the clipboard from before the dictation leaves it alone.
    ASSERT_FALSE(rig.pasteboard.writes.isEmpty());
    EXPECT_EQ(rig.pasteboard.writes.last().second, Pasteboard::WriteKind::userCopy);
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));

    // No controller, or one without text: the pasteboard stays as it was, the HUD still hides.
    rig.pasteboard.userCopies({{"text/plain", "the user's"}});
    viewModel->setState(DictationState::failed(DictationError::insertionFailed()));
    click("remedy");
    // A new dictation brings a fresh controller with no generated text, which is the second case
    // the comment above names.
    startListening();
    viewModel->setState(DictationState::failed(DictationError::insertionFailed()));
    click("remedy");
    EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), "the user's");
    // Three dismissals in all: one for each Copy click, including the two that wrote nothing.
    EXPECT_EQ(dismissals, 3);
}

// A failed rewrite and a reached limit both offer the transcript when the controller has generated
// text. Copy then comes first, before the remedy, and closes the card to idle just as the Copy
// remedy does.
TEST_F(DictationHUDViewTest, AFailedRewriteOffersTheTranscriptBesideItsRemedy)
{
    for (const DictationError &error : {DictationError::generationFailed(), DictationError::rateLimitExceeded()}) {
        SCOPED_TRACE(describe(DictationState::failed(error)).toStdString());
        // Each error runs twice from a reset, first with no generated text and then with some.
        // Each half therefore has its own controller.
        viewModel->reset();
        startListening();
        // Without a transcript there is nothing to offer.
        viewModel->setState(DictationState::failed(error));
        EXPECT_FALSE(view->visibleControls().contains(QStringLiteral("copy")));

        viewModel->reset();
        startListening();
        rig.lastController()->generated = QStringLiteral("the words the device heard");
        viewModel->setState(DictationState::failed(error));
        const QStringList controls = view->visibleControls();
        ASSERT_GE(controls.size(), 2);
        EXPECT_EQ(controls.at(0), QStringLiteral("copy"));
        EXPECT_TRUE(controls.at(1).startsWith(QStringLiteral("remedy:")));
        click("copy");
        EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), "the words the device heard");
        EXPECT_EQ(rig.pasteboard.writes.last().second, Pasteboard::WriteKind::userCopy);
        EXPECT_TRUE(viewModel->state().is(Kind::idle));
    }
}

// A retried recording's text went to History: the card says it was transcribed and offers it to
// copy, with neither a remedy nor an error's hint.
TEST_F(DictationHUDViewTest, ATranscribedRetryOffersItsTextToCopy)
{
    // The dictation runs with no target. The controller's text is set before the state changes, so
    // the transcribed card can offer Copy.
    startListening(std::nullopt);
    rig.lastController()->generated = QStringLiteral("the retried words");
    viewModel->setState(DictationState::transcribed());
    EXPECT_EQ(view->visibleControls(), (QStringList {"copy", "close", "chevron"}));
    const auto *hint = view->findChild<QLabel *>(QStringLiteral("errorHint"));
    ASSERT_TRUE(hint);
    // isVisibleTo checks the hint against the view itself, so the result does not depend on
    // whether the top-level window is on screen.
    EXPECT_FALSE(hint->isVisibleTo(view.get()));
    click("copy");
    EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), "the retried words");
    EXPECT_EQ(rig.pasteboard.writes.last().second, Pasteboard::WriteKind::userCopy);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));
    EXPECT_EQ(dismissals, 1);
}

// "Transcription failed" says where the recording is when History keeps it, whether or not
// anything was heard (Copy); a failure that kept nothing says nothing of it.
TEST_F(DictationHUDViewTest, TheNoRoadCardSaysHistoryKeepsTheRecording)
{
    // Worked case: with a fallback notice of "Microphone stopped" and a kept recording, the notice
    // is that text, a newline, then this sentence. With nothing kept, the notice is empty.
    const QString kept = QStringLiteral("Your recording is kept in History to retry later.");
    struct Case
    {
        const char *name;
        bool keepsRecording;
        std::optional<QString> heard;
        std::optional<QString> notice;
        QString shown;
    };
    const Case cases[] = {
        {"nothing heard", true, std::nullopt, std::nullopt, kept},
        {"words heard", true, QStringLiteral("Please send"), std::nullopt, kept},
        {"beside a notice", true, std::nullopt, QStringLiteral("Microphone stopped"),
         QStringLiteral("Microphone stopped\n") + kept},
        {"nothing kept", false, std::nullopt, std::nullopt, QString()},
    };
    // Each case restarts from a reset and sets the controller's flags and the fallback notice
    // before the failure. It then reads the notice the view builds from them. Copy shows exactly
    // when something was heard.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        viewModel->reset();
        startListening();
        rig.lastController()->keepsRecording = c.keepsRecording;
        rig.lastController()->generated = c.heard;
        viewModel->setFallbackNotice(c.notice);
        viewModel->setState(DictationState::failed(DictationError::transcriptionFailed()));
        EXPECT_EQ(view->noticeText(), c.shown);
        EXPECT_EQ(view->visibleControls().contains(QStringLiteral("copy")), c.heard.has_value());
        // Other failures keep nothing to retry.
        viewModel->setState(DictationState::failed(DictationError::generationFailed()));
        EXPECT_EQ(view->noticeText(), c.notice.value_or(QString()));
    }
}

// "Couldn't insert" says what failed, in the desktop's words where it gave some and in ours where
// not, and where the words are: in History, on the clipboard at Copy, both, or nowhere to say.
TEST_F(DictationHUDViewTest, ACouldntInsertCardSaysWhyAndWhereTheWordsAre)
{
    // A reason as the desktop might give it. The expected notices put it first, then a newline,
    // then where the words are.
    const QString why = QStringLiteral("The clipboard is too large to keep while the text goes in, and the text "
                                       "can't be typed here.");
    const QString both = QStringLiteral("Your words are in History; Copy puts them on the clipboard.");
    struct Case
    {
        const char *name;
        std::optional<RunningApplication> target;
        std::optional<QString> why;
        bool inHistory;
        std::optional<QString> text;
        QString shown;
    };
    // Each case changes one input from the first. A reason of one space counts as none, so the
    // notice falls back to the target's display name. With no target, the sentence names no
    // application. The History part and the Copy part each drop out when absent, and with neither
    // only the reason remains.
    const Case cases[] = {
        {"the desktop's reason", editor, why, true, QStringLiteral("Hello"), why + u'\n' + both},
        {"no reason given", editor, std::nullopt, true, QStringLiteral("Hello"),
         editor.displayName + QStringLiteral(" didn't take the words.\n") + both},
        {"a blank reason", editor, QStringLiteral(" "), true, QStringLiteral("Hello"),
         editor.displayName + QStringLiteral(" didn't take the words.\n") + both},
        {"no target", std::nullopt, std::nullopt, true, QStringLiteral("Hello"),
         QStringLiteral("The words didn't go in.\n") + both},
        {"History's save failed", editor, why, false, QStringLiteral("Hello"),
         why + QStringLiteral("\nCopy puts your words on the clipboard.")},
        {"nothing to copy", editor, why, true, std::nullopt, why + QStringLiteral("\nYour words are in History.")},
        {"nowhere", editor, why, false, std::nullopt, why},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        viewModel->reset();
        startListening(c.target);
        // inHistory says whether History saved the words; generated holds what Copy could take.
        rig.lastController()->inHistory = c.inHistory;
        rig.lastController()->generated = c.text;
        viewModel->setState(DictationState::failed(DictationError::insertionFailed(c.why)));
        EXPECT_EQ(view->noticeText(), c.shown);
        // The Copy remedy is offered in every case, even when the controller holds no text.
        EXPECT_TRUE(view->visibleControls().contains(QStringLiteral("remedy:Copy")));
    }
}

// The cards of this change as a user sees them, light and dark (test-artifacts/hud-view/): the
// status is never cut, and the notice takes the lines it wraps to.
TEST_F(DictationHUDViewTest, ScreenshotsOfTheWaitingTranscribedAndKeptCards)
{
    // Pictures go two folders above the test binary, under test-artifacts/hud-view. mkpath creates
    // the folder when it is missing, and the test fails if it cannot.
    const QString folder = QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral("../../test-artifacts/hud-view"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto *status = view->findChild<QLabel *>(QStringLiteral("statusText"));
    const auto *notice = view->findChild<QLabel *>(QStringLiteral("fallbackNotice"));
    ASSERT_TRUE(status && notice);
    // The two transcription entries share one state. They differ only in whether the controller
    // has heard words, which the loop below sets.
    const QList<std::pair<QString, DictationState>> states = {
        {"waiting-for-microphone", DictationState::waitingForMicrophone()},
        {"transcribed", DictationState::transcribed()},
        {"error-transcription-kept", DictationState::failed(DictationError::transcriptionFailed())},
        {"error-transcription-kept-heard", DictationState::failed(DictationError::transcriptionFailed())},
        {"error-insertion-why",
         DictationState::failed(DictationError::insertionFailed(
             QStringLiteral("The clipboard's program (gimp) doesn't answer, and the text can't be typed here.")))},
        {"error-insertion-in-history", DictationState::failed(DictationError::insertionFailed())},
    };
    for (const auto &[appearance, palette] :
         {std::pair {QStringLiteral("light"), lightPalette()}, std::pair {QStringLiteral("dark"), darkPalette()}}) {
        view->setPalette(palette);
        for (const auto &[name, state] : states) {
            SCOPED_TRACE((appearance + u'-' + name).toStdString());
            viewModel->reset();
            // The microphone must not answer at once, so the dictation stops in the waiting state.
            // Each card then has a live controller whose flags decide what the card says.
            rig.microphoneStartsAtOnce = false;
            startWaiting();
            rig.lastController()->keepsRecording = true;
            rig.lastController()->inHistory = true;
            // Only the plain kept-recording card leaves the controller without text, so it alone
            // shows no Copy button.
            if (name != QStringLiteral("error-transcription-kept"))
                rig.lastController()->generated = QStringLiteral("Please send the report today");
            viewModel->setState(state);
            // Fits the window to the card plus a margin on each side, so the grab shows the whole
            // card.
            view->resize(view->card()->width() + 2 * DictationHUDView::margin,
                         view->cardHeight() + 2 * DictationHUDView::margin);
            // The notice's height is set from the event loop. Waiting up to ten seconds, until the
            // notice is hidden or as tall as its wrapped text, keeps a half-laid-out card out of
            // the picture.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !notice->isVisible() || notice->height() == notice->heightForWidth(notice->width()); },
                10000));
            // The status label must be at least as wide as its text in its own font; otherwise the
            // status is cut.
            EXPECT_GE(status->width(), status->fontMetrics().horizontalAdvance(status->text())) << "cut";
            EXPECT_TRUE(view->grab().save(folder + u'/' + appearance + u'-' + name + QStringLiteral(".png")));
        }
    }
}

// The preview while its answer streams and once an Insert waits for it, light and dark
// (test-artifacts/hud-view/).
TEST_F(DictationHUDViewTest, ScreenshotsOfAStreamingPreview)
{
    const QString folder = QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral("../../test-artifacts/hud-view"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto *status = view->findChild<QLabel *>(QStringLiteral("statusText"));
    ASSERT_TRUE(status);
    for (const auto &[appearance, palette] :
         {std::pair {QStringLiteral("light"), lightPalette()}, std::pair {QStringLiteral("dark"), darkPalette()}}) {
        view->setPalette(palette);
        // Each palette gets two shots: one while the answer is still arriving, and the same after
        // Insert has been pressed and waits for the end.
        for (const bool insertPressed : {false, true}) {
            viewModel->reset();
            startListening();
            // A streaming preview starts from processing, and the first piece gives the preview
            // its partial text.
            viewModel->setState(DictationState::processing());
            viewModel->startStreamingPreview();
            viewModel->appendStreamingPreview(QStringLiteral("Please send the report "));
            if (insertPressed)
                click("previewInsert");
            view->resize(view->card()->width() + 2 * DictationHUDView::margin,
                         view->cardHeight() + 2 * DictationHUDView::margin);
            // Once the layout has run, as before the card is drawn.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return status->width() >= status->fontMetrics().horizontalAdvance(status->text()); }, 10000))
                << "cut";
            // Neither preview button may be narrower than its size hint, so the longer waiting
            // label is not clipped.
            for (const char *name : {"previewCopy", "previewInsert"})
                EXPECT_GE(button(name)->width(), button(name)->sizeHint().width()) << name;
            const QString shot = appearance
                + (insertPressed ? QStringLiteral("-preview-insert-waiting") : QStringLiteral("-preview-streaming"));
            EXPECT_TRUE(view->grab().save(folder + u'/' + shot + QStringLiteral(".png")));
        }
    }
    // Resets the model, whose last stream was never finished, before the fixture is torn down.
    viewModel->reset();
}

TEST_F(DictationHUDViewTest, TheFallBackNoticeShowsUnderTheStatusWhileTheDictationRuns)
{
    // A notice, once set, stays through processing, inserting and a transcription failure, and it
    // adds to the card's height. Reset clears it and brings the height back to that of the plain
    // listening card.
    startListening();
    const int plain = view->cardHeight();
    EXPECT_EQ(view->noticeText(), QString());
    viewModel->setFallbackNotice(QStringLiteral("Your model isn't downloaded — using System Speech Recognition"));
    EXPECT_EQ(view->noticeText(), QStringLiteral("Your model isn't downloaded — using System Speech Recognition"));
    EXPECT_GT(view->cardHeight(), plain);
    for (const DictationState &state : {DictationState::processing(), DictationState::inserting(),
                                        DictationState::failed(DictationError::transcriptionFailed())}) {
        viewModel->setState(state);
        EXPECT_FALSE(view->noticeText().isEmpty()) << describe(state).toStdString();
    }
    viewModel->setState(DictationState::previewing(QStringLiteral("text")));
    EXPECT_EQ(view->noticeText(), QString()) << "the preview has the card to itself";
    viewModel->reset();
    EXPECT_EQ(view->noticeText(), QString());
    EXPECT_EQ(view->cardHeight(), plain);
}

// Two notices read as two: a gap between them, not one sentence wrapped onto a second line.
TEST_F(DictationHUDViewTest, TwoNoticesStandApart)
{
    startListening();
    const auto *label = view->findChild<QLabel *>(QStringLiteral("fallbackNotice"));
    ASSERT_TRUE(label);
    viewModel->setFallbackNotice(QStringLiteral("Microphone stopped"));
    // The height of one line at the label's current width, measured before the two-line notice.
    const int one = label->heightForWidth(label->width());
    viewModel->setFallbackNotice(QStringLiteral("Microphone stopped\nUsing System Speech Recognition"));
    EXPECT_EQ(view->noticeText(), QStringLiteral("Microphone stopped\nUsing System Speech Recognition"));
    // Two lines with a gap must take at least twice one line plus 4 px. With a 15 px line, for
    // example, the pair needs 34 px or more.
    EXPECT_GE(label->heightForWidth(label->width()), 2 * one + 4);
    // A wrapped notice takes the lines it wraps to at the card's width, no empty line beside it.
    viewModel->setFallbackNotice(QStringLiteral(
        "The sound server isn't running or doesn't answer — restart PulseAudio or PipeWire, then try again"));
    // The failure shows the error hint under the notice, so both labels are checked for wrapping
    // below.
    viewModel->setState(DictationState::failed(DictationError::transcriptionFailed()));
    const auto *hint = view->findChild<QLabel *>(QStringLiteral("errorHint"));
    ASSERT_TRUE(hint);
    for (const QLabel *shown : {label, hint}) {
        ASSERT_TRUE(shown->isVisibleTo(view.get()));
        // Laid out from the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown->height() == shown->heightForWidth(shown->width()); }, 10000))
            << shown->objectName().toStdString() << ": " << shown->height() << " px for "
            << shown->heightForWidth(shown->width());
    }
    // Text, never markup, whatever the notice holds.
    viewModel->setFallbackNotice(QStringLiteral("<b>not bold</b>"));
    // The label's own text holds the escaped entities, so the view escapes the notice before
    // setting it, and the brackets show as plain characters.
    EXPECT_TRUE(label->text().contains(QStringLiteral("&lt;b&gt;")));
}

TEST_F(DictationHUDViewTest, AnErrorSaysHowToCloseItAndWhatTheShortcutDoesThen)
{
    // The shortcut starts nothing while an error shows: the card says so, and only then.
    const auto hint = [&] {
        const auto *label = view->findChild<QLabel *>(QStringLiteral("errorHint"));
        return label && label->isVisibleTo(view.get()) ? label->text() : QString();
    };
    startListening();
    EXPECT_EQ(hint(), QString());
    const int plain = view->cardHeight();
    viewModel->setState(DictationState::failed(DictationError::transcriptionFailed()));
    EXPECT_EQ(hint(), QStringLiteral("Press Esc or × to close; your shortcut then starts a new dictation."));
    // The hint adds its own line to the card's height.
    EXPECT_GT(view->cardHeight(), plain);
    viewModel->reset();
    EXPECT_EQ(hint(), QString());
}

// The hint promises only what works: the shortcut where it closes errors, Escape where we hold it,
// and no shortcut at all where none works (X11 without XTest and XInput).
TEST_F(DictationHUDViewTest, TheErrorHintSaysOnlyWhatWorksHere)
{
    // Each case builds a new view over the same model, with actions whose two answers are fixed by
    // the case, and then reads the hint shown for an insertion failure.
    struct Case
    {
        bool shortcutCloses;
        bool shortcutsWork;
        bool escape;
        const char *hint;
    };
    // When the shortcut closes errors, the hint says so and leaves Escape out, even where Escape
    // closes. Otherwise Esc appears only when the view holds it. Without working shortcuts, the
    // hint points to the tray menu for the next dictation.
    const Case cases[] = {
        {true, true, true, "Your shortcut closes this and starts a new dictation; × closes it."},
        {false, true, true, "Press Esc or × to close; your shortcut then starts a new dictation."},
        {false, true, false, "Press × to close; your shortcut then starts a new dictation."},
        {false, false, true, "Press Esc or × to close; start the next one from the tray menu."},
        {false, false, false, "Press × to close; start the next one from the tray menu."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hint);
        DictationHUDActions actions = rig.actions();
        actions.shortcutClosesErrors = [&c] { return c.shortcutCloses; };
        actions.shortcutsWork = [&c] { return c.shortcutsWork; };
        // The assignment deletes the previous view once the new one is built. The new view is
        // neither shown nor given the light palette, and isVisibleTo does not need either.
        view = std::make_unique<DictationHUDView>(*viewModel, actions);
        view->setEscapeCloses(c.escape);
        viewModel->setState(DictationState::failed(DictationError::insertionFailed()));
        const auto *label = view->findChild<QLabel *>(QStringLiteral("errorHint"));
        ASSERT_TRUE(label && label->isVisibleTo(view.get()));
        EXPECT_EQ(label->text(), QString::fromUtf8(c.hint));
        // Back to idle, so each case sets its failure from the same starting state.
        viewModel->reset();
    }
}

// Screen readers name every button, the symbol-only ones too.
TEST_F(DictationHUDViewTest, EveryButtonHasAnAccessibleName)
{
    // Each state is paired with whether the expanded row should be open, so the extra row's
    // buttons are checked too.
    const QList<std::pair<DictationState, bool>> states = {
        {DictationState::listening(), false},
        {DictationState::listening(), true},
        {DictationState::processing(), false},
        {DictationState::inserted(), false},
        {DictationState::failed(DictationError::transcriptionFailed()), false},
    };
    for (const auto &[state, expanded] : states) {
        SCOPED_TRACE(describe(state).toStdString());
        viewModel->setState(state);
        // toggleExpanded flips the flag, so it is called only when the flag differs from the one
        // wanted.
        if (viewModel->isExpanded() != expanded)
            viewModel->toggleExpanded();
        // Hidden buttons are skipped, so each state checks just the buttons it shows.
        for (const QAbstractButton *button : view->findChildren<QAbstractButton *>()) {
            if (!button->isVisibleTo(view.get()))
                continue;
            QAccessibleInterface *accessible
                = QAccessible::queryAccessibleInterface(const_cast<QAbstractButton *>(button));
            ASSERT_TRUE(accessible);
            EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << button->objectName().toStdString();
        }
    }
    // The chevron says which way it goes.
    const auto *chevron = view->findChild<QAbstractButton *>(QStringLiteral("chevron"));
    ASSERT_TRUE(chevron);
    EXPECT_EQ(chevron->accessibleName(), QStringLiteral("Show more controls"));
    viewModel->toggleExpanded();
    EXPECT_EQ(chevron->accessibleName(), QStringLiteral("Show fewer controls"));
}

TEST_F(DictationHUDViewTest, SettingsRemediesAndUpgradeCloseTheHUD)
{
    // The microphone's remedy opens the desktop's sound settings.
    startListening();
    viewModel->setState(DictationState::failed(DictationError::permissionDenied()));
    click("remedy");
    EXPECT_EQ(rig.soundSettingsOpened, 1);
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));
    EXPECT_TRUE(rig.opener.opened.isEmpty());

    // The model's remedy sends the user to the transcription settings, before the reset.
    std::optional<Kind> stateAtPost;
    const QMetaObject::Connection posted
        = QObject::connect(&DictationNotifier::shared(), &DictationNotifier::openPreferencesTranscription, view.get(),
                           [&] { stateAtPost = viewModel->state().kind; });
    startListening();
    viewModel->setState(DictationState::failed(DictationError::modelNotDownloaded()));
    click("remedy");
    // The lambda refers to locals of this test, so it is disconnected as soon as the click is
    // done.
    QObject::disconnect(posted);
    EXPECT_EQ(stateAtPost, Kind::error);
    EXPECT_EQ(dismissals, 2);

    startListening();
    // The upgrade remedy opens the address carried by the error through the rig's opener, then
    // dismisses.
    viewModel->setState(DictationState::failed(DictationError::rateLimitExceeded("https://example.com/plans")));
    click("remedy");
    EXPECT_EQ(rig.opener.opened, (QList<QUrl> {QUrl("https://example.com/plans")}));
    EXPECT_EQ(dismissals, 3);

    startListening();
    viewModel->setState(DictationState::failed(DictationError::emptyTranscript()));
    click("close");
    EXPECT_EQ(dismissals, 4);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));
    // Close on an empty transcript cancels the controller as well as dismissing the HUD.
    EXPECT_EQ(rig.lastController()->calls.last(), "cancel");
}

TEST_F(DictationHUDViewTest, PreviewTextAreaKeepsBetween40And150)
{
    startListening();
    viewModel->setState(DictationState::previewing("Short."));
    // A short preview gets the smallest text area and a long one the largest, with the rest
    // reached by scrolling.
    EXPECT_EQ(view->preview()->textAreaHeight(), PreviewTextView::minimumTextHeight);

    QString longText;
    for (int i = 0; i < 60; ++i)
        longText += QStringLiteral("A long sentence that wraps over the preview's width. ");
    viewModel->setState(DictationState::previewing(longText));
    EXPECT_EQ(view->preview()->textAreaHeight(), PreviewTextView::maximumTextHeight);
    EXPECT_TRUE(view->preview()->textArea()->verticalScrollBar()->maximum() > 0);

    // In the panel's preview size the text takes what the 212 px leave.
    view->setAvailableCardHeight(212 - 16 - 8);
    EXPECT_LE(view->cardHeight(), 212 - 16 - 8);
    EXPECT_GE(view->preview()->textAreaHeight(), PreviewTextView::minimumTextHeight);
}

TEST_F(DictationHUDViewTest, PreviewButtonsReadTheStateAtTheClick)
{
    startListening();
    viewModel->setState(DictationState::previewing("first"));
    // The second preview replaces the first one's text. Copy takes the text of the state at the
    // moment of the click.
    viewModel->setState(DictationState::previewing("first and more"));
    click("previewCopy");
    EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), "first and more");
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));

    startListening();
    viewModel->setState(DictationState::previewing("to insert"));
    click("previewInsert");
    // Insert first tells the model it is leaving the preview, then moves to inserting. settle lets
    // the queued insert reach the controller, whose call carries the text.
    EXPECT_EQ(events, QStringList {"fromPreview"});
    EXPECT_TRUE(viewModel->state().is(Kind::inserting));
    settle();
    EXPECT_EQ(rig.lastController()->calls.last(), "insert:to insert");

    viewModel->reset();
    startListening();
    viewModel->setState(DictationState::previewing("dropped"));
    // Cancel from the preview dismisses the HUD and cancels the controller.
    click("previewCancel");
    EXPECT_EQ(dismissals, 2);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));
    EXPECT_EQ(rig.lastController()->calls.last(), "cancel");
}

// A streamed answer arrives in pieces: until its end the card says it is still coming, and
// Insert or Copy pressed early take the whole answer once it is there, never the part shown.
TEST_F(DictationHUDViewTest, InsertAndCopyPressedWhileTheAnswerStreamsTakeTheWholeAnswer)
{
    // Worked: the pieces "Please send ", "the report " and "today." join into this string.
    const QString whole = QStringLiteral("Please send the report today.");
    const auto streamFirstPiece = [&] {
        startListening();
        viewModel->setState(DictationState::processing());
        viewModel->startStreamingPreview();
        EXPECT_EQ(view->statusText(), QStringLiteral("Receiving text..."));
        EXPECT_TRUE(view->isDotPulsing());
        EXPECT_EQ(button("previewInsert")->text(), QStringLiteral("Insert when done"));
        EXPECT_EQ(button("previewCopy")->text(), QStringLiteral("Copy when done"));
        viewModel->appendStreamingPreview(QStringLiteral("Please send "));
    };
    const auto streamTheRest = [&] {
        viewModel->appendStreamingPreview(QStringLiteral("the report "));
        viewModel->appendStreamingPreview(QStringLiteral("today."));
        viewModel->finishStreamingPreview();
    };

    // Insert is pressed once before any piece arrives and once after the first. In both runs the
    // rest of the answer arrives after the press.
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "pressed before the first piece" : "pressed after the first piece");
        events.clear();
        if (atOnce) {
            startListening();
            viewModel->setState(DictationState::processing());
            viewModel->startStreamingPreview();
        } else {
            streamFirstPiece();
        }
        click("previewInsert");
        EXPECT_TRUE(viewModel->state().is(Kind::previewing)) << "nothing goes in before the answer is whole";
        EXPECT_TRUE(events.isEmpty());
        // Pressing Insert disables both buttons, so the Copy click that follows lands on a
        // disabled button and writes nothing.
        EXPECT_EQ(view->statusText(), QStringLiteral("Inserting once complete..."));
        EXPECT_FALSE(button("previewInsert")->isEnabled());
        EXPECT_FALSE(button("previewCopy")->isEnabled());
        click("previewCopy");
        EXPECT_TRUE(rig.pasteboard.writes.isEmpty()) << "a second choice is not taken";
        // The run that pressed before any text sends the first piece now, so both runs finish with
        // the whole answer.
        if (atOnce)
            viewModel->appendStreamingPreview(QStringLiteral("Please send "));
        streamTheRest();
        EXPECT_EQ(events, QStringList {"fromPreview"});
        EXPECT_TRUE(viewModel->state().is(Kind::inserting));
        settle();
        // The insert carries the whole answer, not the piece that was on screen at the press.
        EXPECT_EQ(rig.lastController()->calls.last(), QStringLiteral("insert:") + whole);
        viewModel->reset();
    }

    streamFirstPiece();
    // Copy pressed early waits in the same way. Once the stream finishes, it writes the whole
    // answer, records it with the controller as copied, dismisses and returns to idle.
    click("previewCopy");
    EXPECT_TRUE(rig.pasteboard.writes.isEmpty());
    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(view->statusText(), QStringLiteral("Copying once complete..."));
    streamTheRest();
    EXPECT_EQ(rig.pasteboard.contents().value("text/plain"), whole.toUtf8());
    EXPECT_TRUE(rig.lastController()->calls.contains(QStringLiteral("copied:") + whole)) << "into History";
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(viewModel->state().is(Kind::idle));

    // Whole: the buttons read as always and act at once, where they were and as large, so a
    // click aimed at either while the answer came still lands on it.
    streamFirstPiece();
    // settle lets the layout run, so the geometries read next are the ones drawn while the answer
    // streams.
    settle();
    const QRect insertWhileComing = button("previewInsert")->geometry();
    const QRect copyWhileComing = button("previewCopy")->geometry();
    // The waiting label must fit the Copy button. The button then keeps the same geometry when its
    // label shortens to Copy.
    EXPECT_GE(copyWhileComing.width(), button("previewCopy")->fontMetrics().horizontalAdvance("Copy when done"));
    streamTheRest();
    settle();
    EXPECT_EQ(view->statusText(), QStringLiteral("Preview"));
    EXPECT_FALSE(view->isDotPulsing());
    EXPECT_EQ(button("previewInsert")->text(), QStringLiteral("Insert"));
    EXPECT_EQ(button("previewCopy")->text(), QStringLiteral("Copy"));
    EXPECT_EQ(button("previewInsert")->geometry(), insertWhileComing);
    EXPECT_EQ(button("previewCopy")->geometry(), copyWhileComing);
    viewModel->reset();
}

// What waits for the answer goes with the preview: a failed stream inserts nothing, and a stream
// that drops back to processing leaves a fresh preview whose buttons take presses again.
TEST_F(DictationHUDViewTest, AWaitingInsertEndsWithThePreview)
{
    startListening();
    viewModel->setState(DictationState::processing());
    viewModel->startStreamingPreview();
    viewModel->appendStreamingPreview(QStringLiteral("Half an"));
    // Insert waits on the stream. The error that follows ends the preview, and finishing the
    // stream afterwards must not start the insert.
    click("previewInsert");
    viewModel->handleError(DictationError::generationFailed());
    viewModel->finishStreamingPreview();
    EXPECT_TRUE(viewModel->state().is(Kind::error));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(viewModel->previewActionWaiting());

    viewModel->reset();
    startListening();
    viewModel->setState(DictationState::processing());
    viewModel->startStreamingPreview();
    click("previewInsert");
    // Dropping the stream back to processing and starting a fresh one clears the waiting Insert.
    // The button takes presses again, and the finished answer stays in the preview.
    viewModel->resetStreamingPreview();
    viewModel->setState(DictationState::processing());
    viewModel->startStreamingPreview();
    EXPECT_EQ(view->statusText(), QStringLiteral("Receiving text..."));
    EXPECT_TRUE(button("previewInsert")->isEnabled());
    viewModel->appendStreamingPreview(QStringLiteral("Answer."));
    viewModel->finishStreamingPreview();
    EXPECT_TRUE(viewModel->state().is(Kind::previewing)) << "nothing the user sees pressed goes on";
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(DictationHUDViewTest, PreviewCopyAndInsertDoNothingOutsideThePreview)
{
    startListening();
    viewModel->setState(DictationState::previewing("text"));
    // The pointer is taken while the preview is shown. Its buttons are hidden afterwards, so
    // copy() and insert() are called on the preview directly.
    PreviewTextView *preview = view->preview();
    viewModel->setState(DictationState::processing());
    const int writes = int(rig.pasteboard.writes.size());
    preview->copy();
    preview->insert();
    EXPECT_EQ(rig.pasteboard.writes.size(), writes);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(viewModel->state().is(Kind::processing));
    EXPECT_EQ(dismissals, 0);
}

TEST_F(DictationHUDViewTest, TheDotPulsesOnlyWhileProcessing)
{
    startListening();
    viewModel->setState(DictationState::processing());
    EXPECT_TRUE(view->isDotPulsing());
    auto *dot = view->findChild<QWidget *>("statusDot");
    ASSERT_TRUE(dot);
    // The pulse animates the dot's opacity property, which must drop below 0.8 within three
    // seconds.
    EXPECT_TRUE(waitUntil([&] { return dot->property("opacity").toDouble() < 0.8; }, std::chrono::seconds(3)));
    viewModel->setState(DictationState::previewing("x"));
    EXPECT_FALSE(view->isDotPulsing());
    // Leaving processing stops the pulse and sets the opacity back to exactly 1.
    EXPECT_EQ(dot->property("opacity").toDouble(), 1.0);
}

TEST_F(DictationHUDViewTest, ColoursFollowTheAppearanceAtPaintTime)
{
    viewModel->setState(DictationState::inserted());
    // Under the light palette the green is this colour. After only a palette change, with no new
    // state, dotColor gives the dark palette's green, so the colour is worked out when it is asked
    // for.
    EXPECT_EQ(view->dotColor(), QColor::fromRgbF(0, 0.4f, 0));
    view->setPalette(darkPalette());
    EXPECT_EQ(view->dotColor(), adaptiveGreen(darkPalette()));
    EXPECT_NE(view->dotColor(), QColor::fromRgbF(0, 0.4f, 0));
}

} // namespace

namespace {

// Builds a preview of the given number of numbered sentences, each ending in a space. For example,
// longPreview(2) gives "Sentence 1 of ..." then "Sentence 2 of ...", and the numbers make every
// sentence differ.
QString longPreview(int sentences)
{
    QString text;
    for (int i = 0; i < sentences; ++i)
        text += QStringLiteral("Sentence %1 of a long preview that wraps over its width. ").arg(i + 1);
    return text;
}

TEST_F(DictationHUDViewTest, APreviewOpensAtItsFirstLineAndKeepsTheReadersPlaceWhileItGrows)
{
    startListening();
    QScrollBar *bar = view->preview()->textArea()->verticalScrollBar();
    viewModel->setState(DictationState::previewing(longPreview(30)));
    // The scroll bar's range follows the document's layout, which runs from the event loop.
    // processEvents runs it before the range is read.
    QCoreApplication::processEvents();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0) << "a new preview shows its first line";

    // A streamed preview grows under the reader, who stays where they are.
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    // A longer text in the same preview keeps the scroll position set halfway down.
    viewModel->setState(DictationState::previewing(longPreview(40)));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), place);

    // The next dictation's preview opens at the top again, in the same view.
    viewModel->setState(DictationState::processing());
    bar->setValue(bar->maximum());
    viewModel->setState(DictationState::previewing(longPreview(35)));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(DictationHUDViewTest, PreviewDrawsATintedAreaAThinOverlayBarAndASoftDivider)
{
    startListening();
    PreviewTextView *preview = view->preview();
    viewModel->setState(DictationState::previewing(QStringLiteral("Short.")));
    QCoreApplication::processEvents();
    EXPECT_FALSE(preview->overlayScrollBar()->isVisible()) << "nothing to scroll";
    // The text area's own scroll bar is always off. The preview draws an overlay bar instead,
    // shown only when there is something to scroll.
    EXPECT_EQ(preview->textArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    viewModel->setState(DictationState::previewing(longPreview(30)));
    QCoreApplication::processEvents();
    QScrollBar *overlay = preview->overlayScrollBar();
    ASSERT_TRUE(overlay->isVisible());
    // Over the text's right edge, taking none of its width.
    EXPECT_EQ(overlay->parentWidget(), preview->textArea());
    EXPECT_EQ(overlay->width(), PreviewTextView::scrollBarWidth);
    EXPECT_EQ(preview->textArea()->viewport()->width(), preview->textArea()->width());
    // The overlay mirrors the text area's own bar in range and in value, so scrolling the overlay
    // moves the text.
    EXPECT_EQ(overlay->maximum(), preview->textArea()->verticalScrollBar()->maximum());
    overlay->setValue(overlay->maximum());
    EXPECT_EQ(preview->textArea()->verticalScrollBar()->value(), overlay->maximum());

    struct Case
    {
        const char *name;
        QPalette palette;
    };
    for (const Case &c : {Case {"light", lightPalette()}, Case {"dark", darkPalette()}}) {
        SCOPED_TRACE(c.name);
        view->setPalette(c.palette);
        QCoreApplication::processEvents();
        const QColor text = c.palette.color(QPalette::WindowText);
        // The tint and the divider are the text colour, faint: never a hard black or white line.
        const QColor tint = PreviewTextView::textBackground(c.palette);
        EXPECT_EQ(tint.rgb(), text.rgb());
        // Worked: 0.55 times 0.05 is 0.0275, checked to within 0.01.
        EXPECT_NEAR(tint.alphaF(), 0.55 * 0.05, 0.01);
        const QImage card = view->card()->grab().toImage();
        auto *divider = view->card()->findChild<QWidget *>(QStringLiteral("divider"));
        ASSERT_TRUE(divider);
        // The divider's top-middle point in card coordinates. The pixel 3 px above it serves as
        // its background for the comparison.
        const QPoint onDivider = divider->mapTo(view->card(), QPoint(divider->width() / 2, 0));
        const QColor line = card.pixelColor(onDivider);
        // What lies beside the line in the same picture.
        const QColor background = card.pixelColor(onDivider - QPoint(0, 3));
        // The lightness must differ by more than 5 and less than 40, so the divider is visible but
        // faint in both palettes.
        EXPECT_LT(std::abs(line.lightness() - background.lightness()), 40)
            << line.name().toStdString() << " on " << background.name().toStdString();
        EXPECT_GT(std::abs(line.lightness() - background.lightness()), 5)
            << line.name().toStdString() << " on " << background.name().toStdString();
        // The text takes the palette's text colour.
        EXPECT_EQ(preview->textArea()->palette().color(QPalette::Text), text);
    }
}

} // namespace
