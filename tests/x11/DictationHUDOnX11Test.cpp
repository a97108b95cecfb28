// The dictation HUD on a real X server with openbox: it never takes the focus from the target,
// swallows Escape only while shown, and looks right in every state (screenshots in
// test-artifacts/hud/, taken with xcompmgr running so that translucency shows).
#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/HudButton.h"
#include "hud/ToastManager.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "platform/linux/x11/X11KeyboardHook.h"

#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QScopeGuard>
#include <QScreen>
#include <QWidget>

#include <memory>

#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;
using Kind = DictationState::Kind;

namespace {

// The predicate is never true, so waitUntil just turns the event loop for the whole duration.
void settleFor(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

// Where a window's origin is on the root, as the X server has it now.
QPoint rootPosition(Display *display, unsigned long window)
{
    // Maps the window's (0, 0) onto the root window. It returns (-1, -1) when the server can't
    // translate, for example when the window is on another screen.
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return QPoint(-1, -1);
    return QPoint(x, y);
}

// The keyboard hook starts in SetUp. In TearDown the HUD is destroyed before the hook stops, so
// the HUD never outlives a running hook.
class DictationHUDOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
        ASSERT_TRUE(hook.start());
        ASSERT_TRUE(shape.isValid());
    }

    void TearDown() override
    {
        hud.reset();
        hook.stop();
        x11Display().stopWindowManager();
    }

    // toasts may be null; only the test that checks card positions passes a ToastManager.
    void makeHud(ToastManager *toasts = nullptr)
    {
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.keyboardHook = &hook;
        services.inputRegion = &shape;
        services.toasts = toasts;
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    bool showFor(const RunningApplication &target)
    {
        // The target is set before dictation starts, so the view model knows the target
        // application from the start.
        hud->viewModel().setTarget(target);
        hud->viewModel().startDictation();
        hud->showFor(target);
        const bool shown
            = waitUntil([&] { return hud->panel()->isVisible() && hud->panel()->windowOpacity() == 1.0; }, 5s);
        // After the fade-in, a short settle lets the server and the window manager finish the
        // mapping before anything clicks or grabs. The wait's result is returned either way.
        settleFor(150ms);
        return shown;
    }

    QPoint centreOf(const char *button) const
    {
        auto *widget = hud->currentView()->findChild<HudButton *>(QString::fromLatin1(button));
        // A missing button gives (-1, -1); a click there lands off the panel, and the state wait
        // that follows fails.
        return widget ? widget->mapToGlobal(widget->rect().center()) : QPoint(-1, -1);
    }

    ViewModelRig rig;
    // The hook and the input region each open their own connection to the test display by name.
    X11KeyboardHook hook {x11Display().displayName()};
    X11InputRegion shape {x11Display().displayName()};
    SyntheticKeyboard keyboard;
    std::unique_ptr<DictationHUDWindow> hud;
};

TEST_F(DictationHUDOnX11Test, ClicksOnTheHudLeaveTheFocusOnTheTarget)
{
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.takeFocus());
    makeHud();
    const RunningApplication target {receiver.window(), receiver.processId(), QString(), QStringLiteral("Receiver")};
    ASSERT_TRUE(showFor(target));

    // Two clicks on the chevron expand the card and collapse it again. Done then moves to
    // processing, and processing's cancel moves to cancelled.
    keyboard.click(centreOf("chevron").x(), centreOf("chevron").y());
    ASSERT_TRUE(waitUntil([&] { return hud->viewModel().isExpanded(); }, 3s));
    keyboard.click(centreOf("chevron").x(), centreOf("chevron").y());
    ASSERT_TRUE(waitUntil([&] { return !hud->viewModel().isExpanded(); }, 3s));
    keyboard.click(centreOf("done").x(), centreOf("done").y());
    ASSERT_TRUE(waitUntil([&] { return hud->viewModel().state().is(Kind::processing); }, 3s));
    keyboard.click(centreOf("processingCancel").x(), centreOf("processingCancel").y());
    ASSERT_TRUE(waitUntil([&] { return hud->viewModel().state().is(Kind::cancelled); }, 3s));

    EXPECT_TRUE(receiver.hasFocus());
    EXPECT_EQ(focusedWindow(), receiver.window());
    EXPECT_EQ(activeWindow(), receiver.window());
    // A typed "a" arriving in the receiver shows that the keyboard focus, not only the active
    // window, stayed with it.
    keyboard.tap({}, XK_a);
    EXPECT_TRUE(receiver.waitForText("a"));
}

// A dictation no road could transcribe, state after state as the service's answers make them (the
// preview's resize still running when the error comes, a toast appearing below the card): every
// card stays where it was first drawn, on the screen as the X server has it, and the error's Retry
// with it. Only a card's height may change.
TEST_F(DictationHUDOnX11Test, EachCardStaysWhereItWasFirstDrawn)
{
    ToastManager toasts {{&shape, nullptr}};
    makeHud(&toasts);
    // The HUD leaves the toasts before they go.
    const auto dropHud = qScopeGuard([&] { hud.reset(); });
    // A separate Xlib connection reads positions straight from the server rather than from Qt's
    // idea of the geometry.
    Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
    ASSERT_TRUE(display);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });

    // One frame's record: the state's description, the card's rectangle in root coordinates, and
    // the Retry button's centre, or (-1, -1) when it isn't shown.
    struct Sample
    {
        QString state;
        QRect card;
        QPoint retry;
    };
    QList<Sample> samples;
    const auto sample = [&] {
        const DictationHUDView *view = hud->currentView();
        if (!view || !hud->panel()->isVisible())
            return;
        // XSync waits until the server has handled every request so far, so the translation sees
        // the panel where it is now.
        XSync(display, False);
        const QPoint panel = rootPosition(display, hud->panel()->winId());
        const QWidget *card = view->card();
        const auto *remedy = view->findChild<HudButton *>(QStringLiteral("remedy"));
        // Retry's position is the panel's root origin plus the button's centre mapped into the
        // panel, the same frame of reference the card uses.
        const QPoint retry = remedy && remedy->isVisible()
            ? panel + remedy->mapTo(hud->panel(), remedy->rect().center())
            : QPoint(-1, -1);
        samples.append({describe(hud->viewModel().state()), QRect(panel + card->pos(), card->size()), retry});
    };
    // Samples on every poll, so frames in the middle of a resize are recorded too.
    const auto sampleUntil = [&](const std::function<bool()> &done) {
        return waitUntil(
            [&] {
                sample();
                return done();
            },
            10s);
    };

    ASSERT_TRUE(showFor(RunningApplication {}));
    sample();
    hud->viewModel().setState(DictationState::processing());
    ASSERT_TRUE(sampleUntil([&] { return !hud->isResizing(); }));
    // The upload's answer streams into the preview; the panel grows for it.
    hud->viewModel().startStreamingPreview();
    hud->viewModel().appendStreamingPreview(QStringLiteral("Please send"));
    sample();
    // The preview has started a resize; the next steps break in before it ends.
    ASSERT_TRUE(hud->isResizing());
    // The stream breaks before the preview's resize is done; the fall-back fails too.
    hud->viewModel().resetStreamingPreview();
    hud->viewModel().setState(DictationState::processing());
    sample();
    toasts.show(QStringLiteral("Typed text kept — see the preview"), {}, 5.0);
    hud->viewModel().handleError(DictationError::transcriptionFailed());
    // Waits until the resize is over and the toast has fully faded in, so the settled layout is
    // recorded.
    ASSERT_TRUE(sampleUntil(
        [&] { return !hud->isResizing() && toasts.currentToast() && toasts.currentToast()->windowOpacity() == 1.0; }));
    // A few more of the error's frames, the toast settled below it.
    const qsizetype settled = samples.size();
    ASSERT_TRUE(sampleUntil([&] { return samples.size() >= settled + 20; }));

    // The first sample of each state is its reference. Every later sample of that state must keep
    // its top-left corner, its width and Retry's position; only the height may differ.
    QMap<QString, Sample> first;
    QStringList seen;
    for (const Sample &each : samples) {
        if (!first.contains(each.state)) {
            first.insert(each.state, each);
            seen.append(each.state);
            continue;
        }
        const Sample &drawn = first.value(each.state);
        EXPECT_EQ(each.card.topLeft(), drawn.card.topLeft()) << qPrintable(each.state);
        EXPECT_EQ(each.card.width(), drawn.card.width()) << qPrintable(each.state);
        EXPECT_EQ(each.retry, drawn.retry) << qPrintable(each.state);
    }
    ASSERT_TRUE(seen.last().startsWith(QStringLiteral("error"))) << qPrintable(seen.join(u' '));
    EXPECT_NE(first.value(seen.last()).retry, QPoint(-1, -1)) << "Retry is shown";
    // Centred on the screen, where the user saw the listening card.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QString &state : seen) {
        const QRect card = first.value(state).card;
        // Comparing doubled values avoids rounding from a division. For example, with the
        // available area at left 0 and width 1920, a 400 px card must start at 760, since 2 × 760
        // + 400 = 1920.
        EXPECT_EQ(2 * card.left() + card.width(), 2 * available.left() + available.width()) << qPrintable(state);
    }
}

TEST_F(DictationHUDOnX11Test, AClickOnTheShadowMarginReachesTheWindowBeneath)
{
    makeHud();
    ASSERT_TRUE(showFor(RunningApplication {}));
    // A window of ours right beneath the panel's top-left margin.
    QWidget beneath(nullptr,
                    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    beneath.setAttribute(Qt::WA_ShowWithoutActivating);
    const QRect panel = hud->panel()->geometry();
    // It is placed 4 px below the panel's top-left corner, 40 × 40 px. The click at (6, 10) from
    // the panel's corner falls on its (6, 6), inside the panel's margin.
    beneath.setGeometry(panel.x(), panel.y() + 4, 40, 40);
    int clicks = 0;
    struct Counter : QObject
    {
        int *count;
        bool eventFilter(QObject *, QEvent *event) override
        {
            *count += event->type() == QEvent::MouseButtonPress;
            // Returning false lets the press go on to the widget; the filter only counts.
            return false;
        }
    } counter;
    counter.count = &clicks;
    beneath.installEventFilter(&counter);
    beneath.show();
    // The panel is raised, so any click that still reached beneath would have to pass through the
    // panel's margin.
    hud->panel()->raise();
    settleFor(300ms);

    keyboard.click(panel.x() + 6, panel.y() + 10);
    EXPECT_TRUE(waitUntil([&] { return clicks == 1; }, 3s));
}

TEST_F(DictationHUDOnX11Test, EscapeIsSwallowedAndCancelsOnlyWhileShown)
{
    KeyWitness witness;
    ASSERT_TRUE(witness.isReady());
    witness.focus();
    // A window manager's own Alt-Escape: the HUD works on without that one.
    SyntheticKeyboard windowManager;
    // (openbox may hold it already, as its configuration binds it.)
    windowManager.grabElsewhere(XK_Escape, 8);
    makeHud();
    ASSERT_TRUE(showFor(RunningApplication {}));
    ASSERT_TRUE(hud->isEscapeGrabbed());

    const unsigned escape = keyboard.keycode(XK_Escape);
    // F11 serves as a marker: the witness collects presses until it sees F11, so every key tapped
    // before it has been delivered by then.
    const unsigned marker = keyboard.keycode(XK_F11);
    keyboard.tap({}, XK_Escape);
    ASSERT_TRUE(waitUntil([&] { return hud->viewModel().state().is(Kind::cancelled); }, 3s));
    keyboard.tap({}, XK_F11);
    QList<unsigned> presses;
    ASSERT_TRUE(witness.collectUntil(marker, &presses));
    // While the HUD is shown, Escape cancels and never reaches the focused window.
    EXPECT_FALSE(presses.contains(escape));

    hud->hide();
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
    keyboard.tap({}, XK_Escape);
    keyboard.tap({}, XK_F11);
    presses.clear();
    ASSERT_TRUE(witness.collectUntil(marker, &presses));
    // Once the HUD is hidden, Escape goes through to the focused window again.
    EXPECT_TRUE(presses.contains(escape));
}

TEST_F(DictationHUDOnX11Test, ScreenshotsOfEveryStateInLightAndDark)
{
    QProcess *compositor = x11Display().startClient(QStringLiteral("xcompmgr"));
    ASSERT_TRUE(compositor);
    // Waits until the input-region helper reports a running compositor, so the screenshots show
    // translucency.
    ASSERT_TRUE(waitUntil([&] { return shape.isCompositing(); }, 5s));
    // The folder is found relative to the test binary's own directory.
    const QString folder = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../../test-artifacts/hud");
    ASSERT_TRUE(QDir().mkpath(folder));

    // A light backdrop under the panel, so that its shadow and corners show.
    QWidget backdrop(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    backdrop.setAttribute(Qt::WA_ShowWithoutActivating);
    QPalette backdropPalette;
    backdropPalette.setColor(QPalette::Window, QColor(200, 205, 210));
    backdrop.setPalette(backdropPalette);
    backdrop.setAutoFillBackground(true);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // A 600 × 300 backdrop, centred horizontally at the top of the available area, where the panel
    // appears.
    backdrop.setGeometry(available.center().x() - 300, available.top(), 600, 300);
    backdrop.show();
    // Lowered, so the panel always stacks above it.
    backdrop.lower();
    // Until the compositor shows the backdrop, screenshots show the bare root window.
    ASSERT_TRUE(waitUntil(
        [&] {
            // A 4 × 4 probe inside the backdrop; its lightness must come within 10 of the backdrop
            // colour.
            const QImage probe
                = QGuiApplication::primaryScreen()->grabWindow(0, backdrop.x() + 10, backdrop.y() + 10, 4, 4).toImage();
            return !probe.isNull()
                && std::abs(probe.pixelColor(1, 1).lightness() - QColor(200, 205, 210).lightness()) < 10;
        },
        10s));
    makeHud();
    // The panel's first mapping under a freshly started compositor can come late: one show ahead.
    ASSERT_TRUE(showFor(RunningApplication {}));
    settleFor(500ms);
    hud->hide();
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));

    QString longText;
    for (int i = 0; i < 12; ++i)
        longText += QStringLiteral("This is a long dictated text that runs past the preview's height. ");
    // Several names share one state; the suffixes -fallback, -microphone and -copy choose the
    // extra setup done inside the loop.
    const QList<std::pair<QString, DictationState>> states = {
        {"listening", DictationState::listening()},
        {"listening-fallback", DictationState::listening()},
        {"processing", DictationState::processing()},
        {"processing-fallback", DictationState::processing()},
        {"processing-microphone", DictationState::processing()},
        {"preview-short", DictationState::previewing("Meet me at noon by the fountain.")},
        {"preview-long", DictationState::previewing(longText)},
        {"inserting", DictationState::inserting()},
        {"inserted", DictationState::inserted()},
        {"cancelled", DictationState::cancelled()},
        {"error-limit", DictationState::failed(DictationError::rateLimitExceeded())},
        {"error-empty", DictationState::failed(DictationError::emptyTranscript())},
        {"error-transcription", DictationState::failed(DictationError::transcriptionFailed())},
        {"error-generation", DictationState::failed(DictationError::generationFailed())},
        {"error-generation-copy", DictationState::failed(DictationError::generationFailed())},
        {"error-limit-copy", DictationState::failed(DictationError::rateLimitExceeded())},
        {"error-insertion", DictationState::failed(DictationError::insertionFailed())},
        {"error-permission", DictationState::failed(DictationError::permissionDenied())},
        {"error-model", DictationState::failed(DictationError::modelNotDownloaded())},
        {"error-downloading", DictationState::failed(DictationError::modelDownloading())},
        {"error-microphone", DictationState::failed(DictationError::microphoneStopped())},
    };
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Base, QColor(36, 36, 38));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Highlight, QColor(62, 150, 220));
    // Light is the palette the application already has; dark is set up above.
    const QList<std::pair<QString, QPalette>> appearances = {{"light", QGuiApplication::palette()}, {"dark", dark}};
    const QPalette original = QGuiApplication::palette();
    // The desktop's theme reaches the application as its palette.
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    for (const auto &[appearance, palette] : appearances) {
        QApplication::setPalette(palette);
        for (const auto &[name, state] : states) {
            SCOPED_TRACE((appearance + "-" + name).toStdString());
            // Each state starts from a reset view model, so notices and text from the previous
            // state don't carry over.
            hud->viewModel().reset();
            ASSERT_TRUE(showFor(RunningApplication {}));
            hud->viewModel().updateAudioLevel(0.6f);
            // A fall-back announced, or a failed rewrite that left its transcript.
            if (name.endsWith(QStringLiteral("-fallback")))
                hud->viewModel().setFallbackNotice(
                    QStringLiteral("Your model isn't downloaded — using System Speech Recognition"));
            // The microphone stopped under a fall-back: both are said.
            if (name.endsWith(QStringLiteral("-microphone")) && state.is(Kind::processing))
                hud->viewModel().setFallbackNotice(
                    QStringLiteral("Microphone stopped — using what was recorded\n"
                                   "Your model isn't downloaded — using System Speech Recognition"));
            if (name.endsWith(QStringLiteral("-copy")))
                rig.lastController()->generated = QStringLiteral("The words the device heard");
            hud->viewModel().setState(state);
            // Reaching the preview look takes this transition as well as the previewing state.
            if (state.is(Kind::previewing))
                hud->transitionToPreview();
            settleFor(300ms);
            const QRect frame = hud->panel()->geometry();
            // Inside the card: its background; in the margin: the backdrop shows through. The
            // compositor may take a frame or two to catch up.
            QImage shot;
            int cardDifference = 0;
            int marginDifference = 0;
            for (int attempt = 0; attempt < 10; ++attempt) {
                shot = QGuiApplication::primaryScreen()
                           ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                           .toImage();
                ASSERT_FALSE(shot.isNull());
                // Lightness is read at fixed points: one inside the card, compared with the
                // palette's Base colour within 30, and one in the margin at (4, 12), compared with
                // the backdrop within 20.
                cardDifference = std::abs(shot.pixelColor(16 + 12, 16 + 5).lightness()
                                          - palette.color(QPalette::Base).lightness());
                // (The panel's top 4 px lie above the screen.)
                marginDifference = std::abs(shot.pixelColor(4, 12).lightness() - QColor(200, 205, 210).lightness());
                if (cardDifference < 30 && marginDifference < 20)
                    break;
                // If either point is off, the backdrop is lowered again and the grab is retried,
                // up to ten attempts 200 ms apart.
                backdrop.lower();
                settleFor(200ms);
            }
            EXPECT_LT(cardDifference, 30);
            EXPECT_LT(marginDifference, 20);
            EXPECT_TRUE(shot.save(folder + "/" + appearance + "-" + name + ".png"));
            // Each state's panel is hidden before the next one, so the next show starts from a
            // hidden panel.
            hud->hide();
            ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
        }
    }
    x11Display().stopClient(compositor);
}

} // namespace
