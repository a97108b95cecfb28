// The HUD panel offscreen: where it shows, how it grows and shrinks, Escape, and its hide.
#include "hud/DictationHUDWindow.h"
#include "hud/DictationHUDView.h"
#include "hud/HudButton.h"
#include "hud/PreviewTextView.h"

#include "HudTestSupport.h"
#include "support/FakeInputRegion.h"
#include "support/FakeKeyboardHook.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <memory>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;
using Kind = DictationState::Kind;

namespace {

class DictationHUDWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hook.start());
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.actions = rig.actions();
        services.keyboardHook = &hook;
        services.inputRegion = &shape;
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    // Waits for the running frame animation to land.
    bool settled()
    {
        return waitUntil([&] { return hud->panel()->geometry() == hud->targetFrame(); }, 3s);
    }
    void startDictation()
    {
        hud->viewModel().setTarget(editor);
        hud->viewModel().startDictation();
        hud->showFor(editor);
    }
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    HudRig rig;
    FakeKeyboardHook hook;
    FakeInputRegion shape;
    std::unique_ptr<DictationHUDWindow> hud;
};

TEST_F(DictationHUDWindowTest, TheViewModelAndItsDismissalExistFromTheStart)
{
    ASSERT_TRUE(hud->viewModel().onDismiss);
    EXPECT_TRUE(hud->currentView());
    EXPECT_FALSE(hud->panel()->isVisible());
    const Qt::WindowFlags flags = hud->panel()->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(hud->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(DictationHUDWindowTest, ShowsCollapsedAtTheTopCentreAndGrowsDownward)
{
    startDictation();
    const QRect shown = hud->panel()->geometry();
    EXPECT_EQ(shown.size(), QSize(352, 76));
    EXPECT_EQ(shown.top(), available().top() - 4);
    EXPECT_EQ(shown.center().x(), available().center().x());
    EXPECT_TRUE(hud->panel()->isVisible());
    EXPECT_TRUE(hook.escapeGrabbed);
    EXPECT_TRUE(waitUntil([&] { return hud->panel()->windowOpacity() == 1.0; }, 3s));

    struct Step
    {
        std::function<void()> act;
        QSize size;
    };
    // Expanded: 352 x 108, grown downward as far as the card with the controls' row needs.
    const QSize expanded(352, 0);
    const QList<Step> steps = {
        {[&] { hud->viewModel().toggleExpanded(); }, expanded},
        {[&] { hud->expand(); }, expanded}, // again: the same frame, nothing grows further
        {[&] { hud->viewModel().toggleExpanded(); }, {352, 76}},
        {[&] {
             hud->viewModel().setState(DictationState::previewing("Some text"));
             hud->transitionToPreview();
         },
         {432, 212}},
    };
    for (const Step &step : steps) {
        step.act();
        ASSERT_TRUE(settled());
        const QRect frame = hud->panel()->geometry();
        if (step.size == expanded) {
            ASSERT_TRUE(hud->currentView()->expandedControls());
            const int needed
                = hud->currentView()->cardHeight() + DictationHUDView::margin + DictationHUDWindow::bottomMargin;
            EXPECT_EQ(frame.size(), QSize(352, std::max(108, needed)));
        } else {
            EXPECT_EQ(frame.size(), step.size);
        }
        EXPECT_EQ(frame.top(), shown.top());
        EXPECT_EQ(frame.left() + frame.right(), shown.left() + shown.right()); // the same centre
    }

    // Insert from the preview shrinks to the collapsed size, then the insertion hides the HUD.
    hud->currentView()->preview()->insert();
    ASSERT_TRUE(settled());
    EXPECT_EQ(hud->panel()->size(), QSize(352, 76));
    EXPECT_EQ(hud->panel()->geometry().top(), shown.top());
}

TEST_F(DictationHUDWindowTest, AHideFadesOutDropsTheViewAndResets)
{
    startDictation();
    // Watched, not compared by address: the next view may well be made where this one was.
    QPointer<DictationHUDView> firstView = hud->currentView();
    hud->viewModel().setState(DictationState::previewing("Text"));
    hud->transitionToPreview();
    ASSERT_TRUE(settled());

    hud->currentView()->preview()->cancel(); // resets and dismisses
    EXPECT_FALSE(hook.escapeGrabbed); // at once, not after the fade
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
    EXPECT_FALSE(hud->currentView());
    EXPECT_TRUE(hud->viewModel().state().is(Kind::idle));
    EXPECT_EQ(hud->panel()->size(), QSize(432, 212)); // hidden at its last size

    EXPECT_TRUE(waitUntil([&] { return firstView.isNull(); })) << "the dropped view is deleted";

    startDictation();
    EXPECT_TRUE(hud->currentView());
    EXPECT_EQ(hud->panel()->size(), QSize(352, 76));
    EXPECT_EQ(hud->panel()->geometry().center().x(), available().center().x());
}

TEST_F(DictationHUDWindowTest, AShowDuringTheFadeOutSurvivesIt)
{
    startDictation();
    hud->viewModel().cancelDictation();
    // What the cancel's dismissal does 0.3 s later: the fade begins.
    hud->viewModel().onDismiss();
    settle();
    ASSERT_TRUE(hud->panel()->isVisible());
    // A new dictation comes before the fade ends.
    hud->viewModel().reset();
    startDictation();
    settle();
    waitUntil([] { return false; }, std::chrono::milliseconds(DictationHUDWindow::hideMs * 2));
    EXPECT_TRUE(hud->panel()->isVisible());
    EXPECT_TRUE(hud->viewModel().state().is(Kind::listening));
    EXPECT_TRUE(hud->currentView());
    EXPECT_TRUE(hook.escapeGrabbed);
}

TEST_F(DictationHUDWindowTest, EscapeCancelsWhileShownOnly)
{
    startDictation();
    ASSERT_TRUE(hook.pressEscape());
    // Queued: not inside the key report.
    EXPECT_TRUE(hud->viewModel().state().is(Kind::listening));
    settle();
    EXPECT_TRUE(hud->viewModel().state().is(Kind::cancelled));

    hud->hide();
    EXPECT_FALSE(hook.pressEscape());

    // Another program holds Escape: the HUD works on without it.
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
    hook.escapeHeldElsewhere = true;
    startDictation();
    EXPECT_FALSE(hud->isEscapeGrabbed());
    EXPECT_TRUE(hud->panel()->isVisible());
}

TEST_F(DictationHUDWindowTest, OnlyTheCardTakesClicksAndWithoutACompositorOnlyItShows)
{
    startDictation();
    ASSERT_FALSE(shape.inputRegions.isEmpty());
    const qreal ratio = hud->panel()->devicePixelRatioF();
    const QRect card(QPoint(16, 16) * ratio, QSize(320, 52) * ratio);
    EXPECT_EQ(shape.inputRegions.last(), QRegion(card));
    EXPECT_TRUE(shape.boundingRegions.last().isEmpty());

    hud->viewModel().reset();
    hud->hide();
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
    shape.compositing = false;
    startDictation();
    const QRegion clip = shape.boundingRegions.last();
    EXPECT_EQ(clip.boundingRect(), card);
    EXPECT_TRUE(clip.contains(card.center()));
    EXPECT_FALSE(clip.contains(card.topLeft())); // the rounded corner is cut
}

// Without a compositor the window is clipped to the card: an error's taller card is clipped anew
// (else its second line shows black), and the closing card is gone at once, never showing the
// reset's "Ready" on a card of another height.
TEST_F(DictationHUDWindowTest, WithoutACompositorTheClipFollowsTheCardAndACloseIsImmediate)
{
    shape.compositing = false;
    startDictation();
    const qreal ratio = hud->panel()->devicePixelRatioF();
    const int listeningHeight = shape.boundingRegions.last().boundingRect().height();
    hud->viewModel().setState(DictationState::failed(DictationError::transcriptionFailed()));
    const QRect card = hud->currentView()->card()->geometry();
    EXPECT_GT(card.height(), 52);
    EXPECT_EQ(shape.boundingRegions.last().boundingRect().height(), int(card.height() * ratio));
    EXPECT_GT(shape.boundingRegions.last().boundingRect().height(), listeningHeight);

    HudButton *close = hud->currentView()->findChild<HudButton *>(QStringLiteral("close"));
    ASSERT_TRUE(close);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(hud->panel()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !hud->currentView(); }, 3s));
    EXPECT_TRUE(hud->viewModel().state().is(Kind::idle));
    // The next dictation shows afresh.
    startDictation();
    EXPECT_TRUE(hud->panel()->isVisible());
    EXPECT_EQ(hud->currentView()->statusText(), QStringLiteral("Listening"));
}

} // namespace
