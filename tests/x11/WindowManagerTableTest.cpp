// The desktops' own window managers, one row each (kwin_x11, xfwm4, metacity, marco, mutter --x11,
// openbox), started with their defaults: the window in front is named and activated as they
// report it; and, with and without the preferences window open, through a whole dictation into a
// Tk or GTK field the HUD is shown and stays above the window in front, which keeps the focus, the
// text arrives exactly once, the error card's Copy and × work and a toast is shown. Screenshots go
// to test-artifacts/window-managers/.
#include "RealWindowManager.h"
#include "SyntheticKeyboard.h"
#include "X11DesktopFixture.h"

#include "app/ActivationPolicy.h"
#include "app/preferences/PreferencesView.h"
#include "app/shell/ShellWindow.h"
#include "desktop/StreamingTextOutputManager.h"
#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/HudButton.h"
#include "hud/ToastManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "platform/linux/x11/X11KeyboardHook.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;
using Kind = DictationState::Kind;

// A window manager starting, placing or restacking on a loaded machine can take its time.
constexpr auto patience = 60s;

void settleFor(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

QString artifacts()
{
    const QString folder = QStringLiteral(QUILL_TEST_ARTIFACTS "/window-managers");
    QDir().mkpath(folder);
    return folder;
}

// helpers/WindowManagerTkField.tcl under wish. It names its top level's own window; the manager
// manages (and names active) the wrapper Tk puts around it, its parent.
class TkField : public LineEditReceiver
{
public:
    bool start(X11Connection &connection)
    {
        // The source's path as the compiler saw it: relative to the build folder of this
        // executable, or absolute.
        const QString source = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(__FILE__));
        const QString script = QFileInfo(source).dir().filePath(QStringLiteral("helpers/WindowManagerTkField.tcl"));
        if (!X11Client::start(QStringLiteral("wish"), {script}))
            return false;
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(connection.display(), m_window, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        m_window = parent;
        return parent != 0 && parent != root;
    }
};

// helpers/GtkTextField.cpp: a GTK 3 entry.
class GtkField : public LineEditReceiver
{
public:
    bool start() { return X11Client::start(QStringLiteral(QUILL_X11_GTK_TEXT_FIELD), {}); }
};

class WindowManagerTableTest : public X11DesktopTest, public ::testing::WithParamInterface<WindowManagerKind>
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        if (HasFatalFailure())
            return;
        windowManager = std::make_unique<RealWindowManager>(GetParam());
        if (!windowManager->isInstalled()) {
            // Everything must run under CI; a developer's machine may lack a desktop.
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                FAIL() << GetParam().name << " is not installed";
            GTEST_SKIP() << GetParam().name << " is not installed";
        }
        ASSERT_TRUE(windowManager->start()) << qPrintable(windowManager->failureReason());
        rig.adjustServices = [this](DictationSessionServices &services) {
            services.useDesktop(workspace, manager);
            services.makeStreamingOutput = StreamingTextOutputManager::factory(manager, accessibility, workspace);
            services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
        };
    }

    void TearDown() override
    {
        if (hud) {
            // The dictation's last steps end before the desktop goes: one cut short, the inserted
            // card's wait.
            if (!hud->viewModel().state().is(Kind::idle) && !hud->viewModel().state().is(Kind::inserted))
                hud->viewModel().cancelDictation();
            rig.sleeper.endAll();
            waitUntil([&] { return hud->viewModel().state().is(Kind::idle) && !manager.isBackupHeld(); }, patience);
        }
        hud.reset();
        preferences.reset();
        hook.stop();
        tk.stop();
        gtk.stop();
        if (windowManager) {
            if (HasFailure())
                std::fprintf(stderr, "%s said:\n%s\n", GetParam().name,
                             windowManager->output().right(4000).constData());
            windowManager->stop();
        }
    }

    // Whether the window and every window it sits in is mapped.
    bool isViewable(unsigned long window)
    {
        XWindowAttributes attributes {};
        XSync(connection.display(), False);
        const unsigned long before = connection.errorCount();
        const bool found = XGetWindowAttributes(connection.display(), window, &attributes);
        XSync(connection.display(), False);
        return found && connection.errorCount() == before && attributes.map_state == IsViewable;
    }

    // The child of the root that holds the window (its manager's frame, or itself) and its place in
    // the stacking order from the bottom; -1 when it is gone.
    int stackingIndex(unsigned long window)
    {
        Display *display = connection.display();
        const Window rootWindow = connection.rootWindow();
        Window top = window;
        for (;;) {
            Window root = 0;
            Window parent = 0;
            Window *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, top, &root, &parent, &children, &count))
                return -1;
            if (children)
                XFree(children);
            if (parent == rootWindow || parent == 0)
                break;
            top = parent;
        }
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        int index = -1;
        if (XQueryTree(display, rootWindow, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                if (children[i] == top)
                    index = int(i);
            }
            if (children)
                XFree(children);
        }
        return index;
    }

    bool isAbove(unsigned long upper, unsigned long lower)
    {
        const int upperIndex = stackingIndex(upper);
        return upperIndex >= 0 && upperIndex > stackingIndex(lower);
    }

    unsigned long hudWindow() const { return hud->panel()->winId(); }

    // Which window that is, for a failure's message.
    QString nameOf(unsigned long window) const
    {
        if (hud && window == hudWindow())
            return QStringLiteral("the HUD");
        if (preferences && window == preferences->winId())
            return QStringLiteral("the preferences window");
        return QStringLiteral("window ") + QString::number(window);
    }

    void makeHud()
    {
        ASSERT_TRUE(hook.start());
        DictationHUDWindowServices services;
        services.viewModel = rig.controllerDependencies();
        services.viewModel.toasts = &toasts;
        services.actions.pasteboard = &pasteboard;
        services.keyboardHook = &hook;
        services.inputRegion = &shape;
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    // The preferences window as the tray's item opens it, on the right of the screen: in front,
    // until the user clicks into the field.
    void openPreferences()
    {
        preferences
            = std::make_unique<ShellWindow>(QStringLiteral("Quillbend Parlex Preferences"), QSize(700, 500), true);
        auto *layout = new QVBoxLayout(preferences.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new PreferencesView(PreferenceTab::general, {}, preferences.get()));
        preferences->move(560, 260);
        activation.activate(preferences.get());
        ASSERT_TRUE(waitUntil([&] { return activeWindow() == preferences->winId(); }, patience))
            << "the preferences window never came to the front: active " << activeWindow();
    }

    // A click into the field, as the user brings it to the front: both fields' entry (the GTK
    // one's first) lies along the window's top left, clear of the preferences window.
    void clickInto(X11Client &field)
    {
        const QRect area = workspace.windowGeometry(workspace.describe(field.window()));
        ASSERT_FALSE(area.isEmpty());
        const QPoint spot = area.topLeft() + QPoint(24, 16);
        if (preferences) {
            ASSERT_FALSE(preferences->frameGeometry().contains(spot)) << "the preferences window covers the field";
        }
        keyboard.click(spot.x(), spot.y());
    }

    void screenshot(const QString &name)
    {
        // A compositing manager paints a moment later.
        settleFor(500ms);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        EXPECT_TRUE(shot.save(artifacts() + QLatin1Char('/') + QString::fromLatin1(GetParam().name) + QLatin1Char('-')
                              + name + QStringLiteral(".png")));
    }

    QPoint centreOf(const char *button) const
    {
        const auto *widget = hud->currentView()->findChild<HudButton *>(QString::fromLatin1(button));
        return widget && widget->isVisible() ? widget->mapToGlobal(widget->rect().center()) : QPoint(-1, -1);
    }

    // A whole dictation into the field, the HUD checked at every change of its state, then the
    // error card and a toast over the same field.
    void dictateInto(LineEditReceiver &field, const QString &variant);

    ControllerRig rig;
    NullAccessibilityClient accessibility;
    X11KeyboardHook hook {x11Display().displayName()};
    X11InputRegion shape {x11Display().displayName()};
    ToastManager toasts {{&shape, nullptr}};
    ActivationPolicy activation;
    SyntheticKeyboard keyboard;
    TkField tk;
    GtkField gtk;
    std::unique_ptr<RealWindowManager> windowManager;
    std::unique_ptr<ShellWindow> preferences;
    std::unique_ptr<DictationHUDWindow> hud;
};

void WindowManagerTableTest::dictateInto(LineEditReceiver &field, const QString &variant)
{
    ASSERT_TRUE(waitUntil([&] { return isViewable(field.window()); }, patience)) << "the field never showed";
    if (variant == QLatin1String("preferences-open")) {
        openPreferences();
        if (HasFatalFailure())
            return;
    }
    // Clicked again while it doesn't take the front, as a hand does: a manager busy settling the
    // windows just mapped and activated can let a first click pass.
    bool inFront = false;
    for (int click = 0; click < 3 && !inFront; ++click) {
        clickInto(field);
        if (HasFatalFailure())
            return;
        inFront = waitUntil([&] { return field.hasFocus() && activeWindow() == field.window(); }, patience / 3);
    }
    if (!inFront) {
        screenshot(variant + QStringLiteral("-click"));
        FAIL() << "the click gave the field no focus: active " << activeWindow() << ", focus " << focusedWindow()
               << ", the field " << field.window();
    }

    // What the shortcut captures: the window in front, as the manager names it.
    const std::optional<RunningApplication> front = workspace.frontmostApplication();
    ASSERT_TRUE(front.has_value()) << "no window named in front";
    ASSERT_EQ(front->window, field.window());

    makeHud();
    if (HasFatalFailure())
        return;
    DictationHUDViewModel &viewModel = hud->viewModel();
    const QString text = QStringLiteral("Dictated under ") + QString::fromLatin1(GetParam().name);
    rig.service->script->finalText = text;

    // Every moment the HUD was hidden or below the field, or the field lost the front.
    QStringList lapses;
    bool watching = false;
    const auto check = [&](const QString &when) {
        if (!isViewable(hudWindow()))
            lapses << when + QStringLiteral(": the HUD is hidden");
        else if (!isAbove(hudWindow(), field.window()))
            lapses << when + QStringLiteral(": the HUD is below the window in front");
        if (activeWindow() != field.window() || !field.hasFocus())
            lapses << when + QStringLiteral(": the field lost the front to ") + nameOf(activeWindow());
    };
    QObject context;
    // Until the text is in: the inserted card goes on its own.
    QObject::connect(&viewModel, &DictationHUDViewModel::stateChanged, &context, [&] {
        if (watching)
            check(describe(viewModel.state()));
        if (viewModel.state().is(Kind::inserted))
            watching = false;
    });

    viewModel.setTarget(front);
    viewModel.startDictation();
    hud->showFor(front);
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording() && isViewable(hudWindow()); }, patience))
        << "the HUD never showed";
    ASSERT_TRUE(waitUntil([&] { return isAbove(hudWindow(), field.window()); }, patience))
        << "the HUD stayed below the window in front";
    watching = true;
    check(QStringLiteral("shown"));
    waitUntil([&] { return hud->panel()->windowOpacity() == 1.0; }, 5s);
    screenshot(variant + QStringLiteral("-recording"));

    rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
    check(QStringLiteral("recording"));
    viewModel.stopDictation();
    ASSERT_TRUE(
        waitUntil([&] { return viewModel.state().is(Kind::inserted) || viewModel.state().is(Kind::error); }, patience))
        << describe(viewModel.state()).toStdString();
    EXPECT_TRUE(viewModel.state().is(Kind::inserted)) << describe(viewModel.state()).toStdString();
    EXPECT_TRUE(field.waitForText(text)) << "the field holds: " << field.text().toStdString();
    // Exactly once: every chord answered and the clipboard given back, the text is there once.
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, patience));
    EXPECT_EQ(field.text(), text);
    watching = false;
    EXPECT_TRUE(lapses.isEmpty()) << lapses.join(QStringLiteral("; ")).toStdString();

    // The card of a paste that didn't arrive: its Copy puts the text on the clipboard and closes
    // it, and the user's own paste brings the text.
    viewModel.setState(DictationState::failed(DictationError::insertionFailed()));
    ASSERT_TRUE(waitUntil([&] { return centreOf("remedy").x() >= 0 && isViewable(hudWindow()); }, patience));
    settleFor(300ms);
    keyboard.click(centreOf("remedy").x(), centreOf("remedy").y());
    EXPECT_TRUE(waitUntil([&] { return !isViewable(hudWindow()); }, patience)) << "Copy left the card open";
    EXPECT_TRUE(field.hasFocus());
    keyboard.tap({XK_Control_L}, XK_v);
    EXPECT_TRUE(field.waitForText(text + text)) << "the field holds: " << field.text().toStdString();

    // Its ×.
    viewModel.setTarget(front);
    hud->showFor(front);
    viewModel.setState(DictationState::failed(DictationError::emptyTranscript()));
    ASSERT_TRUE(waitUntil([&] { return centreOf("close").x() >= 0 && isViewable(hudWindow()); }, patience))
        << "the error card never showed";
    EXPECT_TRUE(isAbove(hudWindow(), field.window()));
    settleFor(300ms);
    screenshot(variant + QStringLiteral("-error"));
    keyboard.click(centreOf("close").x(), centreOf("close").y());
    EXPECT_TRUE(waitUntil([&] { return !isViewable(hudWindow()); }, patience)) << "× left the card open";
    EXPECT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::idle); }, patience));

    // A toast, over the field that keeps the front.
    viewModel.showToast(QStringLiteral("Saved for ") + QString::fromLatin1(GetParam().name));
    ToastWindow *toast = toasts.currentToast();
    ASSERT_TRUE(toast);
    EXPECT_TRUE(
        waitUntil([&] { return isViewable(toast->winId()) && isAbove(toast->winId(), field.window()); }, patience))
        << "the toast never showed above the field";
    settleFor(300ms);
    screenshot(variant + QStringLiteral("-toast"));
    EXPECT_TRUE(field.hasFocus());
    EXPECT_EQ(activeWindow(), field.window());
}

TEST_P(WindowManagerTableTest, NamesTheWindowInFrontAndActivatesIt)
{
    // Each new window takes the front as the manager maps it: that is over before the next.
    ASSERT_TRUE(tk.start(connection));
    ASSERT_TRUE(tk.waitForFocus(patience));
    ASSERT_TRUE(gtk.start());
    ASSERT_TRUE(gtk.waitForFocus(patience));
    // Back and forth: each activation takes the front from the other window.
    for (X11Client *field :
         {static_cast<X11Client *>(&tk), static_cast<X11Client *>(&gtk), static_cast<X11Client *>(&tk)}) {
        const RunningApplication application = workspace.describe(field->window());
        EXPECT_TRUE(runTask(workspace.activate(application))) << "active " << activeWindow();
        bool focused = field->waitForFocus(patience);
        const X11Client *other = field == &tk ? static_cast<X11Client *>(&gtk) : static_cast<X11Client *>(&tk);
        if (!focused && activeWindow() == other->window()) {
            // Under load the other window can answer the manager's earlier offer of the focus late,
            // and take the front back once after our activation; the next activation stands.
            std::printf("%s: the other window took the front back late; activating again\n", GetParam().name);
            EXPECT_TRUE(runTask(workspace.activate(application))) << "active " << activeWindow();
            focused = field->waitForFocus(patience);
        }
        EXPECT_TRUE(focused);
        const std::optional<RunningApplication> front = workspace.frontmostApplication();
        ASSERT_TRUE(front.has_value()) << "no window named in front";
        EXPECT_EQ(front->window, field->window());
        EXPECT_TRUE(workspace.isActive(application));
        EXPECT_EQ(workspace.windowClass(*front), workspace.windowClass(application));
    }
}

TEST_P(WindowManagerTableTest, ADictationIntoTkAlone)
{
    ASSERT_TRUE(tk.start(connection));
    dictateInto(tk, QStringLiteral("alone"));
}

TEST_P(WindowManagerTableTest, ADictationIntoGtkWithThePreferencesOpen)
{
    ASSERT_TRUE(gtk.start());
    dictateInto(gtk, QStringLiteral("preferences-open"));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowManagerTableTest, ::testing::ValuesIn(realWindowManagers()),
                         [](const ::testing::TestParamInfo<WindowManagerKind> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
} // namespace quill::test
