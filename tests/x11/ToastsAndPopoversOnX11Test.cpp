// Toasts and the expanded HUD's lists on a real X server with openbox and a target window, with
// and without a compositor: they never take the focus, clicks reach what they should, a press
// elsewhere closes a list, and screenshots of each (test-artifacts/hud/, light and dark).
#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ExpandedControlsView.h"
#include "hud/ToastManager.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "platform/linux/x11/X11PointerWatch.h"

#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"
#include "support/FakeToastPresenter.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include <memory>
#include <utility>

#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

// What the HUD and toasts do runs on timers and animations: on a loaded machine it comes late.
constexpr auto patience = 20s;

namespace {

// Its predicate never holds, so waitUntil runs for the whole `duration` and then gives up; callers
// use it to let pending timers and animations finish, for example 300 ms after a toast reaches
// full opacity.
void settleFor(std::chrono::milliseconds duration)
{
    waitUntil([] { return false; }, duration);
}

// A window's frame on the root, from the X server itself.
QRect rootGeometry(unsigned long window)
{
    // Opens a display connection of its own by the test display's name; if that fails, the empty
    // rect makes the caller's isEmpty assertion fail rather than crash.
    Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
    if (!display)
        return {};
    // The guard closes the connection on each return below, the early failure return included.
    const auto close = qScopeGuard([display] { XCloseDisplay(display); });
    XWindowAttributes attributes;
    // A window that no longer exists makes this call fail, and the result is again an empty rect.
    if (!XGetWindowAttributes(display, window, &attributes))
        return {};
    int x = 0, y = 0;
    Window child = 0;
    // Maps the window's own origin (0,0) into root coordinates; with the size from the attributes,
    // a 300x200 window whose origin sits at root (100,50) yields QRect(100,50,300,200).
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

QImage grabScreen(const QRect &area)
{
    // Window id 0 asks Qt for the whole desktop, so `area` is in screen coordinates and the shot
    // shows whatever is on top there, toasts and the backdrop alike.
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

QString artifactsFolder()
{
    // mkpath also creates missing parents and succeeds when the folder already exists, so every
    // caller can save into it straight away.
    const QString folder = QStringLiteral(QUILL_TEST_ARTIFACTS) + QStringLiteral("/hud");
    QDir().mkpath(folder);
    return folder;
}

// White text ink on the toast's dark pill, seen on the screen.
bool isInk(const QColor &color) { return color.red() > 235 && color.green() > 235 && color.blue() > 235; }

// The leftmost and rightmost ink columns within `area`; an empty rect when there is no ink.
QRect inkIn(const QImage &image, const QRect &area)
{
    // Starts as a null rect; uniting a null rect with another gives the other, so the first ink
    // pixel seeds the box and each later one widens it. Ink only in columns 12 and 40 gives width
    // 29.
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // valid() skips points outside the image, so bands that reach past the screenshot's
            // edge are read only where pixels exist.
            if (image.valid(x, y) && isInk(image.pixelColor(x, y)))
                ink = ink.united(QRect(x, y, 1, 1));
        }
    }
    return ink;
}

// The ink width of a text drawn alone in the toast's font, white on the pill's black.
int inkWidthAlone(const QString &text, const QFont &font)
{
    // One line fits: the baseline sits at y 40, the text starts at x 10, and anything past x 799
    // is cut off.
    QImage image(QSize(800, 60), QImage::Format_RGB32);
    // Black under white text means only the brightest antialiased pixels pass isInk, the same test
    // applied to the screenshot, so both widths are measured alike.
    image.fill(QColor(0, 0, 0));
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QPointF(10, 40), text);
    }
    // This is the width of the ink's bounding box, not the font's advance width, matching what
    // inkIn reports for the screen.
    return inkIn(image, image.rect()).width();
}

// A light window of ours that counts the presses it gets.
class Backdrop final : public QWidget
{
public:
    // Bypassing the window manager and refusing focus keep the backdrop at the geometry it is
    // given and leave the receiver's focus untouched.
    Backdrop()
        : QWidget(nullptr,
                  Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        QPalette light;
        light.setColor(QPalette::Window, colour);
        setPalette(light);
        setAutoFillBackground(true);
    }
    // The same colour fills the window and serves as the reference lightness in the screenshot
    // checks.
    static inline const QColor colour {200, 205, 210};
    // Tests reset this before each pass, since the backdrop lives as long as the fixture.
    int presses = 0;

protected:
    // Every press counts, whatever the button; a press here means a click passed through the
    // window above.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Members are built in declaration order before SetUp runs, so the input region, pointer watch and
// toast manager connect to the display before the window manager starts.
class ToastsAndPopoversOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each ASSERT here ends the test at once if the display, the input-region helper or the
        // receiver is not ready.
        ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
        ASSERT_TRUE(shape.isValid());
        ASSERT_TRUE(receiver.start());
        // Every focusStaysOnTarget check compares against this starting state: the receiver holds
        // the focus.
        ASSERT_TRUE(receiver.takeFocus());
    }

    void TearDown() override
    {
        // The HUD goes first, then any compositor still running because an assertion left a loop
        // pass early, then the window manager.
        hud.reset();
        if (compositor)
            x11Display().stopClient(compositor);
        x11Display().stopWindowManager();
    }

    void startCompositor()
    {
        // Waits until the input-region helper sees a compositing manager, so the next checks run
        // in the composited case.
        compositor = x11Display().startClient(QStringLiteral("xcompmgr"));
        ASSERT_TRUE(compositor);
        ASSERT_TRUE(waitUntil([&] { return shape.isCompositing(); }, patience));
    }

    void stopCompositor()
    {
        if (compositor)
            x11Display().stopClient(compositor);
        // Cleared so TearDown does not stop the same process a second time.
        compositor = nullptr;
        ASSERT_TRUE(waitUntil([&] { return !shape.isCompositing(); }, patience));
    }

    // Both the receiver's own view and the X server's focused window must agree.
    bool focusStaysOnTarget() { return receiver.hasFocus() && focusedWindow() == receiver.window(); }

    // A backdrop under the top centre, where toasts and the HUD appear; until a compositor shows
    // it, screenshots show the bare root.
    void showBackdrop()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Centred horizontally at the top of the available area: with an available area 1920 wide
        // starting at x 0, the centre x is 959, so the backdrop spans x 639 to 1278.
        backdrop.setGeometry(available.center().x() - 320, available.top(), 640, 420);
        backdrop.show();
        // Lowered so that the toasts and the HUD stay above it in the stacking order.
        backdrop.lower();
        ASSERT_TRUE(waitUntil(
            [&] {
                // A 4x4 probe 10 px inside the top-left corner; its pixel (1,1) must be within 10
                // of the backdrop's lightness before screenshots can rely on it.
                const QImage probe = grabScreen(QRect(backdrop.pos() + QPoint(10, 10), QSize(4, 4)));
                return !probe.isNull()
                    && std::abs(probe.pixelColor(1, 1).lightness() - Backdrop::colour.lightness()) < 10;
            },
            10s));
    }

    ToastWindow *showToast(const QString &message, std::function<void()> onTap)
    {
        toasts.show(message, std::move(onTap), 60.0);
        // Read straight after show() so the pointer refers to the toast this call made.
        ToastWindow *toast = toasts.currentToast();
        // Opacity exactly 1.0 means the fade-in has finished; the extra 300 ms lets the last paint
        // reach the screen.
        const bool shown = waitUntil([&] { return toast->isVisible() && toast->windowOpacity() == 1.0; }, patience);
        settleFor(300ms);
        // Null when the toast never became fully visible in time, so callers can ASSERT on it.
        return shown ? toast : nullptr;
    }

    // `realToasts`: the view model's notices go to the real toasts, which keep clear of the HUD.
    void makeHud(bool realToasts = false)
    {
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        // By default the view model's notices go to the recording fake, so no real toast appears
        // over the HUD.
        services.viewModel.toasts = &recordedToasts;
        if (realToasts) {
            services.viewModel.toasts = &toasts;
            services.toasts = &toasts;
        }
        // The HUD shares the fixture's input region and pointer watch, which lets tests query
        // pointerWatch.isArmed directly.
        services.inputRegion = &shape;
        services.actions.pointerWatch = &pointerWatch;
        // Assigning a new HUD destroys the previous one.
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    void showExpandedHud(bool withCards)
    {
        // The display name "Receiver" is the one that appears in the "Saved for Receiver" notice
        // checked later.
        const RunningApplication target {receiver.window(), receiver.processId(),
                                         QStringLiteral("org.example.Receiver"), QStringLiteral("Receiver")};
        DictationHUDViewModel &vm = hud->viewModel();
        vm.reset();
        hud->showFor(target);
        vm.startDictation();
        PersonaResponse ada;
        ada.personaId = QStringLiteral("p1");
        ada.name = QStringLiteral("Ada Lovelace");
        PersonaResponse bob;
        bob.personaId = QStringLiteral("p2");
        bob.name = QStringLiteral("Bob");
        // Two personas, so the persona control has a list to open.
        vm.setPersonas({ada, bob});
        // Its card load fails without a service and empties the cards: set them after that.
        QSignalSpy cardsCleared(&vm, &DictationHUDViewModel::knowledgeCardsChanged);
        vm.setSelectedPersona(ada);
        // Waits for that first knowledgeCardsChanged signal so the cards set below are not wiped
        // afterwards.
        ASSERT_TRUE(waitUntil([&] { return !cardsCleared.isEmpty(); }, patience));
        if (withCards) {
            QList<KnowledgeCardResponse> cards;
            for (const char *name : {"Glossary", "House style", "Release notes"}) {
                KnowledgeCardResponse card;
                // "House style" becomes "house-style" and "Release notes" becomes "release-notes",
                // the ids the tests find again as object names such as "card:release-notes".
                card.knowledgeCardId = QString::fromLatin1(name).toLower().replace(u' ', u'-');
                card.name = QString::fromLatin1(name);
                cards.append(card);
            }
            vm.setKnowledgeCards(cards);
            // Two of the three are ticked, so "release-notes" starts unticked and "glossary"
            // ticked.
            vm.setSelectedKnowledgeCardIds({QStringLiteral("glossary"), QStringLiteral("house-style")});
        }
        vm.toggleExpanded();
        // The expansion is done once the panel is visible, fully opaque and exactly on the
        // target's frame.
        ASSERT_TRUE(waitUntil(
            [&] {
                return hud->panel()->isVisible() && hud->panel()->windowOpacity() == 1.0
                    && hud->panel()->geometry() == hud->targetFrame();
            },
            patience));
        settleFor(300ms);
    }

    // Fetched anew through the HUD's current view at each call instead of being kept.
    ExpandedControlsView *row() const { return hud->currentView()->expandedControls(); }

    void clickCentreOf(QWidget *widget)
    {
        // The widget's centre in global coordinates; the synthetic click goes by screen position,
        // so it hits whatever is topmost there.
        const QPoint centre = widget->mapToGlobal(widget->rect().center());
        keyboard.click(centre.x(), centre.y());
    }

    ViewModelRig rig;
    FakeToastPresenter recordedToasts;
    // Built from the display's name; ToastManager below takes its address, which is why it is
    // declared first.
    X11InputRegion shape {x11Display().displayName()};
    X11PointerWatch pointerWatch {x11Display().displayName()};
    ToastManager toasts {{&shape, nullptr}};
    SyntheticKeyboard keyboard;
    LineEditReceiver receiver;
    Backdrop backdrop;
    // Null whenever no compositor runs; startCompositor and stopCompositor keep it that way.
    QProcess *compositor = nullptr;
    std::unique_ptr<DictationHUDWindow> hud;
};

} // namespace

TEST_F(ToastsAndPopoversOnX11Test, ToastsTakeNoFocusAndOnlyTappableOnesTakeClicks)
{
    // The composited pass comes first and stops its compositor at the end, so the second pass runs
    // without one on the same display.
    for (bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with xcompmgr" : "without a compositor");
        if (compositing)
            startCompositor();
        showBackdrop();
        // Counted from zero in each pass, so the expected 1 and 2 hold in both.
        backdrop.presses = 0;

        ToastWindow *plain = showToast(QStringLiteral("Copied to clipboard"), nullptr);
        ASSERT_TRUE(plain);
        EXPECT_TRUE(focusStaysOnTarget());
        // A toast without a tap action must let the click through to the backdrop beneath.
        clickCentreOf(plain);
        EXPECT_TRUE(waitUntil([&] { return backdrop.presses == 1; }, patience))
            << "the click reached the window beneath";
        EXPECT_TRUE(focusStaysOnTarget());

        int taps = 0;
        // QPointer turns null when the toast is deleted, which is how the test sees it go after
        // the tap.
        QPointer<ToastWindow> tappable = showToast(QStringLiteral("Saved for Receiver"), [&taps] { ++taps; });
        ASSERT_TRUE(tappable);
        // Aims at the pill's centre, the part that takes taps, rather than the toast window's
        // centre.
        const QPoint pill = tappable->mapToGlobal(tappable->pillRect().center());
        keyboard.click(pill.x(), pill.y());
        EXPECT_TRUE(waitUntil([&] { return taps == 1; }, patience));
        EXPECT_TRUE(waitUntil([&] { return !tappable; }, patience));
        // The pill is gone: a second click at the same place reaches the backdrop.
        keyboard.click(pill.x(), pill.y());
        EXPECT_TRUE(waitUntil([&] { return backdrop.presses == 2; }, patience));
        EXPECT_EQ(taps, 1);
        EXPECT_TRUE(focusStaysOnTarget());
        keyboard.tap({}, XK_a);
        // The receiver keeps its text across passes: one "a" typed per pass gives "a" after the
        // first and "aa" after the second.
        EXPECT_TRUE(receiver.waitForText(compositing ? "a" : "aa"));
        if (compositing)
            stopCompositor();
    }
}

TEST_F(ToastsAndPopoversOnX11Test, TwoQuickToastsLeaveOnlyTheSecond)
{
    startCompositor();
    // Two toasts shown with no wait in between: the first must go away and the second must still
    // fade in fully.
    toasts.show(QStringLiteral("First"), nullptr, 60.0);
    // QPointer becomes null once the first toast is deleted.
    QPointer<ToastWindow> first = toasts.currentToast();
    toasts.show(QStringLiteral("Second"), nullptr, 60.0);
    QPointer<ToastWindow> second = toasts.currentToast();
    EXPECT_TRUE(waitUntil([&] { return !first; }, patience));
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitUntil([&] { return second->isVisible() && second->windowOpacity() == 1.0; }, patience));
    EXPECT_TRUE(focusStaysOnTarget());
}

TEST_F(ToastsAndPopoversOnX11Test, APressInTheTargetClosesAListAndACardKeepsItOpen)
{
    for (bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with xcompmgr" : "without a compositor");
        if (compositing)
            startCompositor();
        makeHud();
        showExpandedHud(true);
        // Opening the knowledge-card list arms the pointer watch, which later notices the press
        // outside.
        clickCentreOf(row()->knowledgeCardsControl());
        ASSERT_TRUE(waitUntil([&] { return row()->popover() && row()->popover()->isVisible(); }, patience));
        settleFor(300ms);
        EXPECT_TRUE(focusStaysOnTarget());
        EXPECT_TRUE(pointerWatch.isArmed());

        // The object name is "card:" followed by the card id built in showExpandedHud.
        QAbstractButton *cardRow = row()->popover()->findChild<QAbstractButton *>(QStringLiteral("card:release-notes"));
        ASSERT_TRUE(cardRow);
        clickCentreOf(cardRow);
        ASSERT_TRUE(waitUntil(
            [&] { return hud->viewModel().selectedKnowledgeCardIds().contains(QStringLiteral("release-notes")); },
            patience));
        settleFor(300ms);
        // Ticking a row changes the selection but keeps the same list open.
        EXPECT_EQ(row()->openPopover(), ExpandedControlsView::Popover::knowledgeCards);
        EXPECT_TRUE(focusStaysOnTarget());

        // The receiver's frame comes from the X server, and the click target must lie outside the
        // list so the press really falls outside it.
        const QRect target = rootGeometry(receiver.window());
        ASSERT_FALSE(target.isEmpty());
        ASSERT_FALSE(target.intersects(row()->popover()->frameGeometry()));
        keyboard.click(target.center().x(), target.center().y());
        EXPECT_TRUE(waitUntil([&] { return row()->openPopover() == ExpandedControlsView::Popover::none; }, patience));
        // Closing the list also disarms the watch.
        EXPECT_FALSE(pointerWatch.isArmed());
        EXPECT_TRUE(focusStaysOnTarget());
        keyboard.tap({}, XK_b);
        // As with "a" above, one "b" per pass gives "b" and then "bb".
        EXPECT_TRUE(receiver.waitForText(compositing ? "b" : "bb"));
        // Destroyed at the end of each pass so the next pass builds a fresh HUD under the new
        // compositor state.
        hud.reset();
        if (compositing)
            stopCompositor();
    }
}

// A card ticked in the open list brings "Saved for Receiver": the toast stands below the list and
// the card, so the next click on a row ticks that row and never taps the toast (which would open
// the preferences). A toast already shown makes way when a list opens.
TEST_F(ToastsAndPopoversOnX11Test, AToastKeepsClearOfAnOpenListAndARowTakesItsClick)
{
    for (bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with xcompmgr" : "without a compositor");
        if (compositing)
            startCompositor();
        // Real toasts here, so ticking a card brings up an on-screen "Saved for Receiver" notice.
        makeHud(true);
        showExpandedHud(true);
        // An empty rect when no toast is current; an empty rect intersects nothing, so the
        // intersection checks pass while no toast is shown.
        const auto pill = [&] {
            ToastWindow *toast = toasts.currentToast();
            return toast ? QRect(toast->mapToGlobal(toast->pillRect().topLeft()), toast->pillRect().size()) : QRect();
        };
        const auto card = [&] {
            QWidget *shown = hud->currentView()->card();
            return QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size());
        };

        // This toast is shown before the list opens; once the list appears it must move off the
        // list's frame.
        toasts.show(QStringLiteral("Copied to clipboard"), nullptr, 60.0);
        ASSERT_TRUE(waitUntil([&] { return toasts.currentToast()->isVisible(); }, patience));
        clickCentreOf(row()->knowledgeCardsControl());
        ASSERT_TRUE(waitUntil([&] { return row()->popover() && row()->popover()->isVisible(); }, patience));
        EXPECT_TRUE(waitUntil([&] { return !pill().intersects(row()->popover()->frameGeometry()); }, patience))
            << "a shown toast stays over the list that opened";

        QAbstractButton *releaseNotes
            = row()->popover()->findChild<QAbstractButton *>(QStringLiteral("card:release-notes"));
        ASSERT_TRUE(releaseNotes);
        clickCentreOf(releaseNotes);
        // Ticking "release-notes" triggers the notice; the wait ends only when that message is the
        // current toast and fully opaque.
        ASSERT_TRUE(waitUntil(
            [&] {
                return toasts.currentToast() && toasts.currentToast()->message() == u"Saved for Receiver"
                    && toasts.currentToast()->isVisible() && toasts.currentToast()->windowOpacity() == 1.0;
            },
            patience));
        ASSERT_TRUE(row()->popover());
        const QRect list = row()->popover()->frameGeometry();
        EXPECT_FALSE(pill().intersects(list)) << "the toast covers the list";
        EXPECT_FALSE(pill().intersects(card())) << "the toast covers the card";
        // One shot of card, list and pill with a 10 px margin, named after the compositing case.
        EXPECT_TRUE(
            grabScreen(card().united(list).united(pill()).adjusted(-10, -10, 10, 10))
                .save(artifactsFolder() + "/toast-below-open-list-" + (compositing ? "composited" : "plain") + ".png"));

        // The next row takes its own click, the toast none.
        for (const char *name : {"card:glossary"}) {
            SCOPED_TRACE(name);
            // The list is filled anew at each choice: its rows are clicked once laid out.
            QAbstractButton *cardRow = nullptr;
            QRect last;
            // Clicks only once the row is visible and its global rect is the same in two polls in
            // a row.
            ASSERT_TRUE(waitUntil(
                [&] {
                    cardRow = row()->popover()->findChild<QAbstractButton *>(QString::fromLatin1(name));
                    if (!cardRow || !cardRow->isVisible())
                        return false;
                    const QRect now(cardRow->mapToGlobal(QPoint(0, 0)), cardRow->size());
                    // exchange stores `now` in `last` and returns the old value, so the first poll
                    // compares against an empty rect and fails, and a later poll passes only when
                    // nothing moved.
                    return std::exchange(last, now) == now;
                },
                patience));
            // Dropping the five characters of "card:" leaves the id, such as "glossary".
            const QString id = QString::fromLatin1(name).mid(5);
            // The state before the click is recorded, since "glossary" starts ticked and the click
            // unticks it; the wait accepts a change in either direction.
            const bool before = hud->viewModel().selectedKnowledgeCardIds().contains(id);
            clickCentreOf(cardRow);
            EXPECT_TRUE(waitUntil([&] { return hud->viewModel().selectedKnowledgeCardIds().contains(id) != before; },
                                  patience));
            EXPECT_TRUE(row()->popover() && row()->popover()->isVisible());
            EXPECT_FALSE(pill().intersects(row()->popover()->frameGeometry()));
        }
        EXPECT_TRUE(focusStaysOnTarget());
        // The leftover toast is dismissed so it does not carry into the next pass.
        if (ToastWindow *toast = toasts.currentToast())
            toast->dismiss();
        hud.reset();
        if (compositing)
            stopCompositor();
    }
}

TEST_F(ToastsAndPopoversOnX11Test, WithoutACompositorNoBlackAroundThePill)
{
    // No compositor is started, so the toast is drawn without a shadow over the plain backdrop.
    showBackdrop();
    ToastWindow *toast = showToast(QStringLiteral("Copied to clipboard"), [] {});
    ASSERT_TRUE(toast);
    ASSERT_FALSE(toast->hasShadow());
    // The shot covers exactly the toast's geometry, so its pixel coordinates match the toast's
    // own, as pillRect is.
    const QImage shot = grabScreen(toast->geometry());
    ASSERT_FALSE(shot.isNull());
    const QRect pill = toast->pillRect();
    // Outside the pill, corners included: the backdrop. Inside: the dark pill.
    for (const QPoint &outside :
         {QPoint(2, 2), QPoint(pill.left() + 1, pill.top() + 1), QPoint(pill.right() - 1, pill.bottom() - 1),
          QPoint(ToastWindow::panelSize.width() - 3, ToastWindow::panelSize.height() - 3)})
        EXPECT_LT(std::abs(shot.pixelColor(outside).lightness() - Backdrop::colour.lightness()), 20)
            << outside.x() << "," << outside.y();
    // A point one pill height in from the left and 6 px above the centre line must be dark, i.e.
    // inside the pill.
    EXPECT_LT(shot.pixelColor(pill.left() + pill.height(), pill.center().y() - 6).lightness(), 80);
    EXPECT_TRUE(shot.save(artifactsFolder() + "/toast-no-compositor.png"));
}

TEST_F(ToastsAndPopoversOnX11Test, ScreenshotsInLightAndDark)
{
    startCompositor();
    showBackdrop();
    makeHud();
    // The first mapping under a fresh compositor can come late: one show ahead.
    showExpandedHud(false);
    hud->hide();
    ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));

    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Base, QColor(36, 36, 38));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Highlight, QColor(62, 150, 220));
    const QPalette original = QGuiApplication::palette();
    // The guard puts the application palette back on every exit, including an ASSERT that returns
    // early.
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const QString folder = artifactsFolder();
    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", original}, {"dark", dark}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);

        // A plain and a tappable toast in each appearance, each dismissed before the next.
        for (bool tappable : {false, true}) {
            ToastWindow *toast
                = showToast(tappable ? QStringLiteral("Saved for Receiver") : QStringLiteral("Copied to clipboard"),
                            tappable ? std::function<void()>([] {}) : nullptr);
            ASSERT_TRUE(toast);
            EXPECT_TRUE(grabScreen(toast->geometry().adjusted(-20, -10, 20, 20))
                            .save(folder + "/" + appearance + "-toast-" + (tappable ? "tappable" : "plain") + ".png"));
            toast->dismiss();
        }

        for (bool withCards : {false, true}) {
            showExpandedHud(withCards);
            const QRect panel = hud->panel()->geometry();
            EXPECT_TRUE(grabScreen(panel).save(folder + "/" + appearance + "-row-" + (withCards ? "cards" : "no-cards")
                                               + ".png"));
            if (withCards) {
                // Each control is opened, shot together with its list, then clicked again to close
                // it, which the wait confirms by popover() turning null.
                const QList<std::pair<QString, QAbstractButton *>> controls
                    = {{"mode", row()->rewriteModeControl()},
                       {"persona", row()->personaControl()},
                       {"cards", row()->knowledgeCardsControl()}};
                for (const auto &[name, control] : controls) {
                    clickCentreOf(control);
                    ASSERT_TRUE(waitUntil([&] { return row()->popover() && row()->popover()->isVisible(); }, patience));
                    settleFor(300ms);
                    EXPECT_TRUE(focusStaysOnTarget());
                    const QRect area = panel.united(row()->popover()->frameGeometry()).adjusted(0, 0, 20, 20);
                    EXPECT_TRUE(grabScreen(area).save(folder + "/" + appearance + "-popover-" + name + ".png"));
                    clickCentreOf(control);
                    ASSERT_TRUE(waitUntil([&] { return !row()->popover(); }, patience));
                }
            }
            // Hidden between the two variants so each showExpandedHud starts from a closed panel.
            hud->hide();
            ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, 3s));
        }
    }
}

// The mode switches' and the "Saved for" notices with a receiver's name, light and dark, with and
// without a compositor: each line drawn on the screen is as wide as that text alone, inside the
// pill, and the lines hold every word.
TEST_F(ToastsAndPopoversOnX11Test, NoticesKeepTheirLastWord)
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    const QPalette original = QGuiApplication::palette();
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const QString folder = artifactsFolder();
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with xcompmgr" : "without a compositor");
        if (compositing)
            startCompositor();
        showBackdrop();
        for (const auto &[appearance, palette] :
             QList<std::pair<QString, QPalette>> {{"light", original}, {"dark", dark}}) {
            SCOPED_TRACE(appearance.toStdString());
            QApplication::setPalette(palette);
            for (const QString &message :
                 {QStringLiteral("Cleanup for Notes Receiver"), QStringLiteral("Polish for Notes Receiver"),
                  QStringLiteral("Saved for Notes Receiver"), QStringLiteral("Clarify for Notes Receiver"),
                  QStringLiteral("Transcription Only for Quill Receiver App")}) {
                SCOPED_TRACE(message.toStdString());
                ToastWindow *toast = showToast(message, [] {});
                ASSERT_TRUE(toast);
                const QStringList lines = toast->lines();
                // Joining the laid-out lines with spaces must rebuild the message, so no word is
                // dropped in wrapping.
                EXPECT_EQ(lines.join(QLatin1Char(' ')), message);
                const QImage shot = grabScreen(toast->geometry());
                ASSERT_FALSE(shot.isNull());
                const QRectF text = toast->textRect();
                // The text rect rounded outward plus 1 px on each side; all ink inside the pill
                // must fall within it.
                const QRect textArea = text.toAlignedRect().adjusted(-1, -1, 1, 1);
                const QRect pill = toast->pillRect();
                EXPECT_TRUE(textArea.contains(inkIn(shot, pill))) << "ink outside the text's area";
                // The reference width uses a copy of the toast's font set to 13 px and medium
                // weight.
                QFont font = toast->font();
                font.setPixelSize(13);
                font.setWeight(QFont::Medium);
                // Lines are taken as equal slices of the text rect: a text 36 px high over two
                // lines gives 18 px bands, the second starting 18 px below the top.
                const qreal lineHeight = text.height() / lines.size();
                for (int i = 0; i < lines.size(); ++i) {
                    const QRect band(textArea.left(), int(text.top() + i * lineHeight), textArea.width(),
                                     int(lineHeight));
                    // Each line on screen must be within 1 px of the same words drawn alone.
                    EXPECT_NEAR(inkIn(shot, band).width(), inkWidthAlone(lines.at(i), font), 1) << "line " << i + 1;
                }
                // Screenshots are kept only for the composited pass, named by appearance and the
                // message, hyphenated and lower-cased.
                if (compositing) {
                    QString file = message;
                    file.replace(QLatin1Char(' '), QLatin1Char('-'));
                    EXPECT_TRUE(grabScreen(toast->geometry().adjusted(-20, -10, 20, 20))
                                    .save(folder + "/" + appearance + "-toast-" + file.toLower() + ".png"));
                }
                toast->dismiss();
            }
        }
        if (compositing)
            stopCompositor();
    }
}
