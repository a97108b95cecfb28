// Toasts offscreen: placement, the window's shape with and without a compositor, the timer, the
// one-time tap, and a new toast replacing the old while the old fades out.
#include "hud/ToastManager.h"

#include "support/FakeInputRegion.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

class ToastManagerTest : public ::testing::Test
{
protected:
    FakeInputRegion shape;
    ToastManager manager {{&shape, nullptr}};
};

} // namespace

TEST_F(ToastManagerTest, ShapeFollowsTheTapActionAndTheCompositor)
{
    struct Case
    {
        const char *name;
        bool tappable;
        bool compositing;
    };
    for (const Case &c : {Case {"plain, compositing", false, true}, Case {"tappable, compositing", true, true},
                          Case {"plain, no compositor", false, false}, Case {"tappable, no compositor", true, false}}) {
        SCOPED_TRACE(c.name);
        shape.compositing = c.compositing;
        shape.inputRegions.clear();
        shape.boundingRegions.clear();
        manager.show(QStringLiteral("Copied to clipboard"), c.tappable ? std::function<void()>([] {}) : nullptr, 2.0);
        ToastWindow *toast = manager.currentToast();
        ASSERT_TRUE(toast);
        EXPECT_EQ(toast->size(), ToastWindow::panelSize);
        EXPECT_EQ(toast->isClickable(), c.tappable);
        EXPECT_TRUE(toast->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        // Clicks pass through a toast without an action; one with an action takes them on its pill.
        EXPECT_EQ(toast->windowFlags().testFlag(Qt::WindowTransparentForInput), !c.tappable);
        EXPECT_TRUE(toast->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
        const QRect pill = toast->pillRect();
        EXPECT_TRUE(QRect(QPoint(0, 0), ToastWindow::panelSize).contains(pill));
        // Set before mapping and again after, as mapping may reset it: the last one counts.
        ASSERT_FALSE(shape.inputRegions.isEmpty());
        if (c.tappable) {
            EXPECT_EQ(shape.inputRegions.last().boundingRect().size(), pill.size() * toast->devicePixelRatioF());
            EXPECT_EQ(toast->cursor().shape(), Qt::PointingHandCursor);
        } else {
            EXPECT_TRUE(shape.inputRegions.last().isEmpty());
        }
        ASSERT_FALSE(shape.boundingRegions.isEmpty());
        // Without a compositor: the pill alone, at once, no shadow.
        EXPECT_EQ(shape.boundingRegions.last().isEmpty(), c.compositing);
        EXPECT_EQ(toast->hasShadow(), c.compositing);
        if (!c.compositing)
            EXPECT_EQ(toast->windowOpacity(), 1.0);
        else
            EXPECT_TRUE(waitUntil([&] { return toast->windowOpacity() == 1.0; }, 5s));
    }
}

TEST_F(ToastManagerTest, ItSitsCentredBelowTheTopOfTheAvailableArea)
{
    manager.show(QStringLiteral("Signed in"), nullptr, 2.0);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = manager.currentToast()->geometry();
    EXPECT_EQ(frame.top(), available.top() + 56);
    EXPECT_EQ(frame.center().x(), available.center().x());
    // The pill is centred in the panel and fits its text.
    const QRect pill = manager.currentToast()->pillRect();
    EXPECT_EQ(pill.center(), QRect(QPoint(0, 0), ToastWindow::panelSize).center());
    manager.show(QStringLiteral("A much longer notice about a model that failed to download"), nullptr, 2.0);
    EXPECT_GT(manager.currentToast()->pillRect().width(), pill.width());
}

// What a dictation says through a toast is read whole, not cut off by the panel's edge.
TEST_F(ToastManagerTest, TheDictationsNoticesFitThePanel)
{
    for (const QString &notice :
         {QStringLiteral("Typing stopped: text is in History"), QStringLiteral("Typed text kept — see the preview"),
          QStringLiteral("Window changed: text is in History")}) {
        manager.show(notice, nullptr, 2.0);
        EXPECT_LT(manager.currentToast()->pillRect().width(), ToastWindow::panelSize.width()) << notice.toStdString();
    }
}

// A notice longer than the panel is wide wraps onto more lines, all of them inside the pill.
TEST_F(ToastManagerTest, ALongNoticeWrapsWholeInsideThePill)
{
    const QString notice = QStringLiteral("Pasting needs an X11 session with the XTest and XInput extensions");
    for (const bool tappable : {false, true}) {
        SCOPED_TRACE(tappable ? "tappable" : "plain");
        manager.show(QStringLiteral("Copied"), nullptr, 2.0);
        const int oneLine = manager.currentToast()->pillRect().height();
        manager.show(notice, tappable ? std::function<void()>([] {}) : nullptr, 2.0);
        ToastWindow *toast = manager.currentToast();
        const QRect pill = toast->pillRect();
        EXPECT_GT(pill.height(), oneLine);
        EXPECT_TRUE(toast->rect().contains(pill));
        EXPECT_EQ(toast->width(), ToastWindow::panelSize.width());
        // The text's own box at the width it is given: 16 each side, and the chevron's room.
        QFont font = toast->font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        const int textWidth = pill.width() - 32 - (tappable ? 16 : 0);
        const QRect text = QFontMetrics(font).boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap, notice);
        EXPECT_LE(text.width(), textWidth);
        EXPECT_LE(text.height(), pill.height() - 20);
    }
}

// A toast that would cover the HUD's card goes below it, and back where it was once the card goes.
TEST_F(ToastManagerTest, AToastKeepsClearOfTheCard)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QRect card(available.center().x() - 160, available.top() + 12, 320, 96);
    manager.keepClearOf([&card] { return card; });
    manager.show(QStringLiteral("Rewrite mode: Transcription only"), nullptr, 2.0);
    ToastWindow *toast = manager.currentToast();
    EXPECT_EQ(toast->pillRect().translated(toast->pos()).top(), card.bottom() + 1 + 8);
    // The card grows: the toast moves with it once told.
    card.setHeight(140);
    manager.placeToasts();
    EXPECT_EQ(toast->pillRect().translated(toast->pos()).top(), card.bottom() + 1 + 8);
    // Gone, or somewhere the pill isn't: the toast's own place.
    for (const QRect &elsewhere : {QRect(), QRect(available.left(), available.top(), 40, 300)}) {
        card = elsewhere;
        manager.placeToasts();
        EXPECT_EQ(toast->y(), available.top() + ToastWindow::topOffset);
    }
    manager.keepClearOf({});
}

TEST_F(ToastManagerTest, ANewToastReplacesTheOldWhichFadesOut)
{
    manager.show(QStringLiteral("First"), nullptr, 2.0);
    QPointer<ToastWindow> first = manager.currentToast();
    ASSERT_TRUE(waitUntil([&] { return first->windowOpacity() == 1.0; }, 5s));
    manager.show(QStringLiteral("Second"), nullptr, 2.0);
    QPointer<ToastWindow> second = manager.currentToast();
    EXPECT_NE(first, second);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isDismissing());
    EXPECT_TRUE(first->isVisible()) << "kept while it fades";
    EXPECT_TRUE(waitUntil([&] { return !first; }, 5s));
    EXPECT_TRUE(second->isVisible());
    EXPECT_FALSE(second->isDismissing());
}

TEST_F(ToastManagerTest, TheDurationEndsTheToast)
{
    manager.show(QStringLiteral("Brief"), nullptr, 0.3);
    QPointer<ToastWindow> toast = manager.currentToast();
    EXPECT_TRUE(toast->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !toast; }, 10s));
}

TEST_F(ToastManagerTest, ATapRunsTheActionOnceAndDismisses)
{
    for (bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositor");
        shape.compositing = compositing;
        int taps = 0;
        manager.show(
            QStringLiteral("Saved for Editor"), [&taps] { ++taps; }, 60.0);
        QPointer<ToastWindow> toast = manager.currentToast();
        const QPoint centre = toast->pillRect().center();
        QTest::mouseClick(toast, Qt::LeftButton, {}, centre);
        if (toast)
            QTest::mouseClick(toast, Qt::LeftButton, {}, centre);
        EXPECT_EQ(taps, 1);
        // Gone long before its own 60 s.
        EXPECT_TRUE(waitUntil([&] { return !toast; }, 5s));
        EXPECT_EQ(taps, 1);
    }
}
