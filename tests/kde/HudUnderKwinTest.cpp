// The dictation HUD on a Plasma Wayland session: our windows run on XWayland, and kwin hides the
// utility windows of an application that isn't the active one, which ours never is. The panel, a
// list of its row and a toast stay on screen through a dictation, beside a window of ours, while
// a native window keeps the focus.
#include "HeadlessKwin.h"

#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ExpandedControlsView.h"
#include "hud/ToastManager.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "support/NativeWaylandField.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

#include <memory>

#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

// kwin, XWayland and the field share a loaded machine and draw in software.
constexpr auto patience = 30s;

class HudUnderKwinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kwin().isRunning()) << kwin().crashReport().toStdString();
        m_display = XOpenDisplay(kwin().x11Display().toLocal8Bit().constData());
        ASSERT_TRUE(m_display);
        // A window of ours open beside the one in front, as Preferences would be.
        m_preferences.setWindowTitle(QStringLiteral("Preferences"));
        m_preferences.resize(360, 240);
        m_preferences.show();
        ASSERT_TRUE(waitUntil([&] { return isViewable(m_preferences.winId()); }, patience));
        // Then the native window in front, which takes the focus.
        ASSERT_TRUE(m_field.start(kwin().environment(), QStringLiteral(QUILL_WAYLAND_TEXT_FIELD)))
            << "the native field never showed" << kwin().crashReport().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.hasFocus(); }, 30000)) << "the native field has no focus";

        DictationHUDWindowServices services;
        services.viewModel = m_rig.dependencies();
        services.inputRegion = &m_shape;
        services.toasts = &m_toasts;
        m_hud = std::make_unique<DictationHUDWindow>(services);
    }

    void TearDown() override
    {
        m_hud.reset();
        m_preferences.hide();
        if (m_display)
            XCloseDisplay(m_display);
        if (HasFailure())
            std::cerr << kwin().log().toStdString();
    }

    bool isViewable(unsigned long window)
    {
        XWindowAttributes attributes;
        XSync(m_display, False);
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
    }

    // How many samples over `during` found the window not viewable.
    int hiddenSamples(unsigned long window, std::chrono::milliseconds during)
    {
        int hidden = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < during.count()) {
            if (!isViewable(window))
                ++hidden;
            waitUntil([] { return false; }, 20ms);
        }
        return hidden;
    }

    Display *m_display = nullptr;
    NativeWaylandField m_field;
    ViewModelRig m_rig;
    X11InputRegion m_shape {kwin().x11Display()};
    ToastManager m_toasts {{&m_shape, nullptr}};
    QWidget m_preferences;
    std::unique_ptr<DictationHUDWindow> m_hud;
};

} // namespace

TEST_F(HudUnderKwinTest, ThePanelItsListAndAToastStayOnScreenWhileANativeWindowHasTheFocus)
{
    const RunningApplication target {0, m_field.processId(), QStringLiteral("org.quillbend.WaylandField"),
                                     QStringLiteral("Wayland Field")};
    DictationHUDViewModel &vm = m_hud->viewModel();
    vm.setTarget(target);
    vm.startDictation();
    m_hud->showFor(target);
    const unsigned long panel = m_hud->panel()->winId();
    ASSERT_TRUE(waitUntil([&] { return isViewable(panel); }, patience)) << "the panel never showed";
    EXPECT_EQ(hiddenSamples(panel, 1500ms), 0) << "listening";
    // The user turns to another window: kwin weighs which utility windows to show at each change
    // of the active window.
    NativeWaylandField other;
    ASSERT_TRUE(other.start(kwin().environment(), QStringLiteral(QUILL_WAYLAND_TEXT_FIELD)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.hasFocus(); }, 30000)) << "the second field has no focus";
    EXPECT_EQ(hiddenSamples(panel, 1500ms), 0) << "after the active window changed";
    vm.setState(DictationState::processing());
    EXPECT_EQ(hiddenSamples(panel, 1000ms), 0) << "processing";

    PersonaResponse ada;
    ada.personaId = QStringLiteral("p1");
    ada.name = QStringLiteral("Ada Lovelace");
    vm.setPersonas({ada});
    vm.setState(DictationState::listening());
    vm.toggleExpanded();
    ASSERT_TRUE(waitUntil([&] { return m_hud->currentView()->expandedControls() != nullptr; }, patience));
    ExpandedControlsView *row = m_hud->currentView()->expandedControls();
    row->personaControl()->click();
    ASSERT_TRUE(waitUntil([&] { return row->popover() && isViewable(row->popover()->winId()); }, patience))
        << "the list never showed";
    EXPECT_EQ(hiddenSamples(row->popover()->winId(), 1000ms), 0) << "the list";
    row->closePopover();

    vm.setState(DictationState::failed(DictationError::transcriptionFailed()));
    m_toasts.show(QStringLiteral("Rewrite mode: Transcription only"), nullptr, 60.0);
    ToastWindow *toast = m_toasts.currentToast();
    ASSERT_TRUE(waitUntil([&] { return isViewable(toast->winId()); }, patience)) << "the toast never showed";
    EXPECT_EQ(hiddenSamples(toast->winId(), 1000ms), 0) << "the toast";
    EXPECT_EQ(hiddenSamples(panel, 500ms), 0) << "error";
    EXPECT_TRUE(other.hasFocus());
}

} // namespace quill::test
