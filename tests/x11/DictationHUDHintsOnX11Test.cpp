// The dictation HUD's manners towards the desktop, on a real X server with openbox: its tooltips
// show on hover although its window is never active, and it never joins the window manager's
// lists of windows (taskbars and pagers read those).
#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/HudButton.h"
#include "platform/linux/x11/X11InputRegion.h"

#include "SyntheticKeyboard.h"
#include "TrayQueries.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QToolTip>
#include <QWidget>

#include <memory>

#include <signal.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;
using Kind = DictationState::Kind;

namespace {

// Each test starts a window manager and stops it in TearDown. The HUD is built from the rig's
// view-model dependencies and an input-region helper connected to the test display.
class DictationHUDHintsOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
        // The input region needs its own connection to the display; the HUD is built only once
        // that connection works.
        ASSERT_TRUE(shape.isValid());
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.inputRegion = &shape;
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    void TearDown() override
    {
        // Order matters: a tooltip still showing would carry into the next test, so it is hidden
        // first. The HUD goes next, and the window manager last.
        QToolTip::hideText();
        hud.reset();
        x11Display().stopWindowManager();
    }

    // Shows the HUD for an empty target. It counts as shown only once the panel is visible and
    // fully opaque, that is once its fade-in has ended. It returns false after 10 s.
    bool show()
    {
        hud->viewModel().setTarget(RunningApplication {});
        hud->viewModel().startDictation();
        hud->showFor(RunningApplication {});
        return waitUntil([&] { return hud->panel()->isVisible() && hud->panel()->windowOpacity() == 1.0; }, 10s);
    }

    bool hide()
    {
        hud->hide();
        return waitUntil([&] { return !hud->panel()->isVisible(); }, 10s);
    }

    // Returns nullptr when there is no current view, or when the view has no HudButton with that
    // object name.
    HudButton *button(const char *name) const
    {
        return hud->currentView() ? hud->currentView()->findChild<HudButton *>(QString::fromLatin1(name)) : nullptr;
    }

    // xdotool moves the real pointer on the X server, so Qt gets the same hover events a hand
    // would cause.
    static void movePointer(const QPoint &to)
    {
        runX11Tool(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
    }

    // xwininfo's account of the panel.
    QByteArray panelState() const
    {
        // The output is empty while the server doesn't know the window id, so an empty result also
        // means the window isn't there yet.
        return runX11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(hud->panel()->winId())});
    }

    ViewModelRig rig;
    X11InputRegion shape {x11Display().displayName()};
    std::unique_ptr<DictationHUDWindow> hud;
};

TEST_F(DictationHUDHintsOnX11Test, EachButtonsTooltipShowsOnHoverWhileTheTargetKeepsTheFocus)
{
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.takeFocus());
    ASSERT_TRUE(show());
    const QString folder = QStringLiteral(QUILL_TEST_ARTIFACTS "/hud");
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case
    {
        const char *name;
        DictationState state;
        const char *tooltip;
    };
    const Case cases[] = {
        {"cancel", DictationState::listening(), "Cancel (Esc)"},
        {"done", DictationState::listening(), "Done - Process recording"},
        {"processingCancel", DictationState::processing(), "Cancel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hud->viewModel().setState(c.state);
        // Off the panel first, so that each hover starts afresh.
        QToolTip::hideText();
        movePointer(QPoint(5, 700));
        // A state change can rebuild the view, so the button is looked up again each time rather
        // than kept.
        ASSERT_TRUE(waitUntil([&] { return button(c.name) && button(c.name)->isVisible(); }, 5s));
        HudButton *target = button(c.name);
        const auto shown = [&] { return QToolTip::isVisible() && QToolTip::text() == QString::fromUtf8(c.tooltip); };
        // A hand comes to rest in a few small moves; each one restarts Qt's tooltip wait.
        bool rested = false;
        // Up to five moves, alternating between the centre and one pixel right of it, each waiting
        // up to 3 s for the right tooltip.
        for (int step = 0; step < 5 && !rested; ++step) {
            movePointer(target->mapToGlobal(target->rect().center() + QPoint(step % 2, 0)));
            rested = waitUntil(shown, 3s);
        }
        EXPECT_TRUE(rested) << "shown: " << QToolTip::isVisible() << " \"" << QToolTip::text().toStdString() << "\"";
        // For the eye: the tooltip beside its button.
        const QRect panel = hud->panel()->geometry();
        // The grab reaches 120 px right of and 60 px below the panel, so that a tooltip beside or
        // under a button is in the picture.
        QGuiApplication::primaryScreen()
            ->grabWindow(0, panel.x(), panel.y(), panel.width() + 120, panel.height() + 60)
            .save(folder + QStringLiteral("/tooltip-") + QString::fromLatin1(c.name) + QStringLiteral(".png"));
    }
    EXPECT_TRUE(receiver.hasFocus());
    EXPECT_EQ(activeWindow(), receiver.window());
}

TEST_F(DictationHUDHintsOnX11Test, ThePanelNeverJoinsTheWindowManagersListsOfWindows)
{
    // Taskbars and pagers list what the window manager manages; the panel is none of it, also when
    // the window manager sees a hide only after the next show.
    const auto expectUnlisted = [&] {
        // Waits until the server knows the panel window before its state is read.
        EXPECT_TRUE(waitUntil([&] { return !panelState().isEmpty(); }, 10s));
        const QByteArray clients
            = runX11Tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
        // xprop prints _NET_CLIENT_LIST as hexadecimal ids, so the panel's id is searched for in
        // base 16.
        EXPECT_FALSE(clients.contains(QByteArray::number(qulonglong(hud->panel()->winId()), 16)))
            << clients.toStdString();
        // A window with override-redirect set is one the window manager never manages, so it can't
        // enter the list on any show.
        EXPECT_TRUE(panelState().contains("Override Redirect State: yes")) << panelState().toStdString();
    };
    const qint64 windowManager = x11Display().windowManagerProcessId();
    ASSERT_GT(windowManager, 0);
    ASSERT_TRUE(show());
    expectUnlisted();
    for (const bool lateWindowManager : {false, true}) {
        SCOPED_TRACE(lateWindowManager ? "window manager late" : "window manager in time");
        if (lateWindowManager) {
            // SIGSTOP freezes the window manager, so it sees the hide and the next show only after
            // SIGCONT.
            ASSERT_EQ(::kill(pid_t(windowManager), SIGSTOP), 0);
        }
        const bool hidden = hide();
        const bool shown = hidden && show();
        // The window manager is resumed before the assertions, so a failing one doesn't leave it
        // stopped for later tests.
        if (lateWindowManager)
            ::kill(pid_t(windowManager), SIGCONT);
        ASSERT_TRUE(hidden);
        ASSERT_TRUE(shown);
        expectUnlisted();
    }
    ASSERT_TRUE(hide());
}

} // namespace
