// The HUD, its lists and its toasts under the window managers of the desktops people run, each
// with its default settings and a window of ours open beside the application in front (kwin hides
// the utility windows of an inactive application): the panel stays on screen above the window in
// front through a whole dictation, nothing of ours takes the focus, the card's buttons and lists
// take clicks, and a toast keeps clear of the card. Screenshots per window manager, light and dark
// (test-artifacts/hud/wm/).
#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ExpandedControlsView.h"
#include "hud/HudButton.h"
#include "hud/ToastManager.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11InputRegion.h"

#include "RealWindowManager.h"
#include "SyntheticKeyboard.h"
#include "TrayQueries.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include <iostream>
#include <memory>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// Window managers start slowly on a loaded machine, and composite in software.
constexpr auto patience = 30s;

// One connection for the questions the test asks the X server itself.
class XQuery
{
public:
    XQuery()
        : m_display(XOpenDisplay(x11Display().displayName().toLocal8Bit().constData()))
    {
    }
    ~XQuery()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XQuery(const XQuery &) = delete;
    XQuery &operator=(const XQuery &) = delete;

    bool isViewable(unsigned long window)
    {
        XWindowAttributes attributes;
        XSync(m_display, False);
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
    }

    bool isOverrideRedirect(unsigned long window)
    {
        XWindowAttributes attributes;
        return XGetWindowAttributes(m_display, window, &attributes) && attributes.override_redirect;
    }

    // The root's child that holds the window (its frame, for a managed one).
    unsigned long topLevelOf(unsigned long window)
    {
        Window current = window;
        for (int depth = 0; depth < 16; ++depth) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(m_display, current, &root, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root)
                return current;
            current = parent;
        }
        return 0;
    }

    // Whether `upper` is stacked above `lower` among the root's children.
    bool isAbove(unsigned long upper, unsigned long lower)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
            return false;
        int upperIndex = -1, lowerIndex = -1;
        for (unsigned int i = 0; i < count; ++i) {
            if (children[i] == upper)
                upperIndex = int(i);
            if (children[i] == lower)
                lowerIndex = int(i);
        }
        if (children)
            XFree(children);
        return upperIndex >= 0 && lowerIndex >= 0 && upperIndex > lowerIndex;
    }

    // A window property as atom names, empty when unset.
    QByteArrayList atoms(unsigned long window, const char *property)
    {
        QByteArrayList names;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, property, False), 0, 64, False,
                               AnyPropertyType, &type, &format, &count, &after, &data)
                == Success
            && data && format == 32) {
            for (unsigned long i = 0; i < count; ++i) {
                char *name = XGetAtomName(m_display, reinterpret_cast<unsigned long *>(data)[i]);
                names.append(name ? QByteArray(name) : QByteArray());
                if (name)
                    XFree(name);
            }
        }
        if (data)
            XFree(data);
        return names;
    }

    bool hasProperty(unsigned long window, const char *property)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        const bool found = XGetWindowProperty(m_display, window, XInternAtom(m_display, property, False), 0, 1, False,
                                              AnyPropertyType, &type, &format, &count, &after, &data)
                == Success
            && type != 0;
        if (data)
            XFree(data);
        return found;
    }

    // The window manager that announces itself now, by the name on its check window; empty when none.
    QByteArray windowManagerName()
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        Window check = 0;
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display),
                               XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data)
                == Success
            && data && count == 1)
            check = reinterpret_cast<unsigned long *>(data)[0];
        if (data)
            XFree(data);
        if (!check)
            return {};
        // The property outlives the manager: the window it names must still be there.
        XWindowAttributes attributes;
        const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        const bool exists = XGetWindowAttributes(m_display, check, &attributes);
        XSync(m_display, False);
        XSetErrorHandler(previous);
        if (!exists)
            return {};
        QByteArray name;
        if (XGetWindowProperty(m_display, check, XInternAtom(m_display, "_NET_WM_NAME", False), 0, 64, False,
                               AnyPropertyType, &type, &format, &count, &after, &data)
                == Success
            && data)
            name = QByteArray(reinterpret_cast<const char *>(data), int(count));
        if (data)
            XFree(data);
        return name.isEmpty() ? QByteArray("unnamed") : name;
    }

private:
    Display *m_display;
};

// The service's answers the HUD's controls ask for: the personas, and no cards.
class PersonasOnlyClient final : public QuillbendAPIClientProtocol
{
public:
    explicit PersonasOnlyClient(QList<PersonaResponse> personas)
        : m_personas(std::move(personas))
    {
    }
    QCoro::Task<UserInfoResponse> fetchUserInfo() const override { throw APIError::noAPIKey(); }
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override
    {
        QList<PersonaResponse> personas = m_personas;
        co_return personas;
    }
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString) const override
    {
        co_return QList<KnowledgeCardResponse> {};
    }
    QCoro::Task<> streamQuery(WritingSessionQueryRequest, RewriteQueryCallbacks, StreamCancellation) const override
    {
        throw APIError::noAPIKey();
    }
    QCoro::Task<> processDictation(DictationUploadForm, CombinedDictationCallbacks, StreamCancellation) const override
    {
        throw APIError::noAPIKey();
    }

private:
    QList<PersonaResponse> m_personas;
};

QString artifactsFolder()
{
    const QString folder = QStringLiteral(QUILL_TEST_ARTIFACTS) + QStringLiteral("/hud/wm");
    QDir().mkpath(folder);
    return folder;
}

QImage grabScreen(const QRect &area)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

QPalette darkHudPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Base, QColor(36, 36, 38));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Highlight, QColor(62, 150, 220));
    return dark;
}

class HudWindowManagersOnX11Test : public ::testing::TestWithParam<WindowManagerKind>
{
protected:
    void SetUp() override
    {
        // Whatever ran before goes: each manager takes a screen of its own.
        x11Display().stopWindowManager();
        ASSERT_TRUE(waitUntil([&] { return query.windowManagerName().isEmpty(); }, patience));
        windowManager = std::make_unique<RealWindowManager>(GetParam());
        if (!windowManager->isInstalled()) {
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                FAIL() << GetParam().name << " is not installed";
            GTEST_SKIP() << GetParam().name << " is not installed";
        }
        // openbox can hold back the first window that appears after it started: the receiver is
        // there before it, and every manager takes it over as it starts.
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(windowManager->start()) << qPrintable(windowManager->failureReason());
        ASSERT_TRUE(shape.isValid());
        ASSERT_TRUE(receiver.takeFocus());

        // A window of ours beside the one in front, as Preferences would be.
        preferences.setWindowTitle(QStringLiteral("Preferences"));
        preferences.setGeometry(700, 420, 360, 240);
        preferences.show();
        ASSERT_TRUE(waitUntil([&] { return query.isViewable(preferences.winId()); }, patience));
        // Back to the window in front as a user would: through the window manager, which may
        // otherwise hand the focus back to the window it thinks is active.
        ASSERT_TRUE(waitUntil(
            [&] {
                runX11Tool(QStringLiteral("xdotool"),
                           {QStringLiteral("windowactivate"), QString::number(receiver.window())});
                return receiver.waitForFocus(3s) && activeWindow() == receiver.window();
            },
            patience))
            << "active " << activeWindow() << ", focus " << focusedWindow();

        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.inputRegion = &shape;
        services.toasts = &toasts;
        hud = std::make_unique<DictationHUDWindow>(services);
    }

    void TearDown() override
    {
        hud.reset();
        preferences.hide();
        if (windowManager) {
            windowManager->stop();
            if (HasFailure())
                std::cerr << windowManager->output().toStdString();
        }
    }

    bool focusStaysOnTarget() { return receiver.hasFocus() && focusedWindow() == receiver.window(); }

    // Shown, viewable and above the window in front, the target keeping the focus: sampled over
    // `during`, every sample must hold.
    void expectOnTopThroughout(std::chrono::milliseconds during, const char *when)
    {
        SCOPED_TRACE(when);
        const unsigned long panel = hud->panel()->winId();
        const unsigned long front = query.topLevelOf(receiver.window());
        int samples = 0;
        int hidden = 0;
        int below = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < during.count()) {
            ++samples;
            if (!query.isViewable(panel))
                ++hidden;
            else if (!query.isAbove(query.topLevelOf(panel), front))
                ++below;
            waitUntil([] { return false; }, 50ms);
        }
        EXPECT_EQ(hidden, 0) << "of " << samples << " samples";
        EXPECT_EQ(below, 0) << "of " << samples << " samples";
        EXPECT_TRUE(focusStaysOnTarget())
            << "focus on " << focusedWindow() << ", active " << activeWindow() << "; target " << receiver.window()
            << ", ours " << preferences.winId() << ", panel " << panel;
    }

    void clickCentreOf(QWidget *widget)
    {
        const QPoint centre = widget->mapToGlobal(widget->rect().center());
        keyboard.click(centre.x(), centre.y());
    }

    QString shotName(const QString &appearance, const char *what) const
    {
        return artifactsFolder() + QStringLiteral("/") + QString::fromLatin1(GetParam().name) + QStringLiteral("-")
            + appearance + QStringLiteral("-") + QString::fromLatin1(what) + QStringLiteral(".png");
    }

    // The HUD made anew, its view model showing its notices as toasts of ours: with a pasteboard
    // its Copy reaches the clipboard, with personas the service answers with them.
    DictationHUDViewModel &rebuildHud(ClipboardPasteboard *pasteboard = nullptr,
                                      const QList<PersonaResponse> &personas = {})
    {
        hud.reset();
        DictationHUDWindowServices services;
        services.viewModel = rig.dependencies();
        services.viewModel.toasts = &toasts;
        if (!personas.isEmpty()) {
            services.viewModel.apiClient = [personas]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
                return std::make_shared<PersonasOnlyClient>(personas);
            };
        }
        services.actions.pasteboard = pasteboard;
        services.inputRegion = &shape;
        services.toasts = &toasts;
        hud = std::make_unique<DictationHUDWindow>(services);
        return hud->viewModel();
    }

    // Shown in full, where the target's frame puts it.
    bool hudSettled()
    {
        return query.isViewable(hud->panel()->winId()) && hud->panel()->windowOpacity() == 1.0
            && hud->panel()->geometry() == hud->targetFrame();
    }

    // A dictation for the target whose answer has begun to stream into the preview with `first`.
    void showStreamingPreview(const RunningApplication &target, const QString &first)
    {
        DictationHUDViewModel &vm = hud->viewModel();
        vm.reset();
        vm.setTarget(target);
        vm.startDictation();
        hud->showFor(target);
        ASSERT_TRUE(waitUntil([&] { return hudSettled(); }, patience));
        vm.setState(DictationState::processing());
        vm.startStreamingPreview();
        vm.appendStreamingPreview(first);
        ASSERT_TRUE(waitUntil([&] { return hudSettled(); }, patience));
    }

    XQuery query;
    std::unique_ptr<RealWindowManager> windowManager;
    ViewModelRig rig;
    X11InputRegion shape {x11Display().displayName()};
    ToastManager toasts {{&shape, nullptr}};
    SyntheticKeyboard keyboard;
    LineEditReceiver receiver;
    QWidget preferences;
    std::unique_ptr<DictationHUDWindow> hud;
};

} // namespace

TEST_P(HudWindowManagersOnX11Test, TheHudStaysOnTopUnfocusedAndClickableThroughADictation)
{
    const RunningApplication target {receiver.window(), receiver.processId(), QStringLiteral("org.example.Receiver"),
                                     QStringLiteral("Receiver")};
    DictationHUDViewModel &vm = hud->viewModel();
    vm.setTarget(target);
    vm.startDictation();
    hud->showFor(target);
    const unsigned long panel = hud->panel()->winId();
    ASSERT_TRUE(waitUntil([&] { return query.isViewable(panel); }, patience)) << "the panel never showed";
    // Nothing a window manager could hide, focus or stack under a raised window; and no
    // transient-for that names Qt's hidden leader window.
    EXPECT_TRUE(query.isOverrideRedirect(panel));
    EXPECT_FALSE(query.hasProperty(panel, "WM_TRANSIENT_FOR"));
    EXPECT_TRUE(query.atoms(panel, "_NET_WM_WINDOW_TYPE").startsWith("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    expectOnTopThroughout(1500ms, "listening");

    // The persona list opens on a click and takes one, the target keeping the focus.
    PersonaResponse ada;
    ada.personaId = QStringLiteral("p1");
    ada.name = QStringLiteral("Ada Lovelace");
    vm.setPersonas({ada});
    vm.toggleExpanded();
    ASSERT_TRUE(waitUntil([&] { return hud->currentView()->expandedControls() != nullptr; }, patience));
    ASSERT_TRUE(waitUntil([&] { return hud->panel()->geometry() == hud->targetFrame(); }, patience));
    ExpandedControlsView *row = hud->currentView()->expandedControls();
    clickCentreOf(row->personaControl());
    ASSERT_TRUE(waitUntil([&] { return row->popover() && query.isViewable(row->popover()->winId()); }, patience));
    EXPECT_TRUE(query.isOverrideRedirect(row->popover()->winId()));
    EXPECT_FALSE(query.hasProperty(row->popover()->winId(), "WM_TRANSIENT_FOR"));
    EXPECT_TRUE(focusStaysOnTarget());
    QAbstractButton *adaRow = row->popover()->findChild<QAbstractButton *>(QStringLiteral("persona:p1"));
    ASSERT_TRUE(adaRow);
    clickCentreOf(adaRow);
    EXPECT_TRUE(waitUntil([&] { return vm.selectedPersona() && vm.selectedPersona()->personaId == "p1"; }, patience));
    EXPECT_TRUE(focusStaysOnTarget());
    vm.toggleExpanded();
    ASSERT_TRUE(waitUntil([&] { return hud->currentView()->expandedControls() == nullptr; }, patience));

    vm.setState(DictationState::processing());
    expectOnTopThroughout(1000ms, "processing");
    vm.setState(DictationState::failed(DictationError::transcriptionFailed()));
    expectOnTopThroughout(1000ms, "error");

    // A toast over an error card goes below it, wholly on screen and above the window in front.
    toasts.show(QStringLiteral("Pasting needs an X11 session with the XTest and XInput extensions"), nullptr, 60.0);
    ToastWindow *toast = toasts.currentToast();
    ASSERT_TRUE(waitUntil([&] { return query.isViewable(toast->winId()); }, patience)) << "the toast never showed";
    EXPECT_TRUE(query.isOverrideRedirect(toast->winId()));
    EXPECT_FALSE(query.hasProperty(toast->winId(), "WM_TRANSIENT_FOR"));
    const QRect card(hud->panel()->mapToGlobal(hud->currentView()->card()->geometry().topLeft()),
                     hud->currentView()->card()->size());
    const QRect pill = toast->pillRect().translated(toast->pos());
    EXPECT_FALSE(pill.intersects(card)) << "pill " << pill.y() << "+" << pill.height() << ", card " << card.y() << "+"
                                        << card.height();
    EXPECT_TRUE(query.isAbove(query.topLevelOf(toast->winId()), query.topLevelOf(receiver.window())));
    EXPECT_TRUE(focusStaysOnTarget());

    // The card's close button takes the click and hides the HUD; the target keeps the focus.
    HudButton *close = hud->currentView()->findChild<HudButton *>(QStringLiteral("close"));
    ASSERT_TRUE(close);
    clickCentreOf(close);
    EXPECT_TRUE(waitUntil([&] { return !query.isViewable(panel); }, patience));
    EXPECT_TRUE(focusStaysOnTarget());
    keyboard.tap({}, XK_a);
    EXPECT_TRUE(receiver.waitForText("a"));
}

TEST_P(HudWindowManagersOnX11Test, ScreenshotsInLightAndDark)
{
    const QPalette original = QGuiApplication::palette();
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const RunningApplication target {receiver.window(), receiver.processId(), QStringLiteral("org.example.Receiver"),
                                     QStringLiteral("Receiver")};
    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", original}, {"dark", darkHudPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        DictationHUDViewModel &vm = hud->viewModel();
        vm.reset();
        vm.setTarget(target);
        vm.startDictation();
        hud->showFor(target);
        ASSERT_TRUE(waitUntil(
            [&] { return query.isViewable(hud->panel()->winId()) && hud->panel()->windowOpacity() == 1.0; }, patience));
        waitUntil([] { return false; }, 500ms);
        const QRect panel = hud->panel()->geometry();
        EXPECT_TRUE(grabScreen(panel.adjusted(-20, -4, 20, 20)).save(shotName(appearance, "listening")));

        vm.setState(DictationState::failed(DictationError::transcriptionFailed()));
        toasts.show(QStringLiteral("Rewrite mode: Transcription only"), nullptr, 60.0);
        ToastWindow *toast = toasts.currentToast();
        ASSERT_TRUE(
            waitUntil([&] { return query.isViewable(toast->winId()) && toast->windowOpacity() == 1.0; }, patience));
        waitUntil([] { return false; }, 500ms);
        const QRect both = hud->panel()->geometry().united(toast->geometry()).adjusted(-20, -4, 20, 20);
        EXPECT_TRUE(grabScreen(both).save(shotName(appearance, "error-and-toast")));
        toast->dismiss();

        toasts.show(
            QStringLiteral("Pasting needs an X11 session with the XTest and XInput extensions"), [] {}, 60.0);
        toast = toasts.currentToast();
        ASSERT_TRUE(
            waitUntil([&] { return query.isViewable(toast->winId()) && toast->windowOpacity() == 1.0; }, patience));
        waitUntil([] { return false; }, 500ms);
        EXPECT_TRUE(grabScreen(hud->panel()->geometry().united(toast->geometry()).adjusted(-20, -4, 20, 20))
                        .save(shotName(appearance, "error-and-long-toast")));
        toast->dismiss();

        vm.setState(DictationState::listening());
        PersonaResponse ada;
        ada.personaId = QStringLiteral("p1");
        ada.name = QStringLiteral("Ada Lovelace");
        vm.setPersonas({ada});
        vm.toggleExpanded();
        ASSERT_TRUE(waitUntil([&] { return hud->currentView()->expandedControls() != nullptr; }, patience));
        ASSERT_TRUE(waitUntil([&] { return hud->panel()->geometry() == hud->targetFrame(); }, patience));
        ExpandedControlsView *row = hud->currentView()->expandedControls();
        clickCentreOf(row->personaControl());
        ASSERT_TRUE(waitUntil([&] { return row->popover() && query.isViewable(row->popover()->winId()); }, patience));
        waitUntil([] { return false; }, 500ms);
        EXPECT_TRUE(grabScreen(hud->panel()->geometry().united(row->popover()->geometry()).adjusted(-20, -4, 20, 20))
                        .save(shotName(appearance, "persona-list")));
        row->closePopover();
        vm.toggleExpanded();
        hud->hide();
        ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, patience));
    }
}

// A preview whose answer streams in pieces, under each manager, light and dark: it says it is
// still coming, Insert clicked early waits and then takes the whole answer; and a "Saved for"
// toast brought by a card ticked in the open list stands clear of the list, whose next row then
// takes its click.
TEST_P(HudWindowManagersOnX11Test, AStreamingPreviewWaitsForItsAnswerAndToastsKeepClearOfTheLists)
{
    const QPalette original = QGuiApplication::palette();
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const RunningApplication target {receiver.window(), receiver.processId(), QStringLiteral("org.example.Receiver"),
                                     QStringLiteral("Receiver")};
    DictationHUDViewModel &vm = rebuildHud();
    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", original}, {"dark", darkHudPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        ASSERT_NO_FATAL_FAILURE(showStreamingPreview(target, QStringLiteral("Kindly send ")));
        HudButton *insert = hud->currentView()->findChild<HudButton *>(QStringLiteral("previewInsert"));
        ASSERT_TRUE(insert && insert->isVisible());
        EXPECT_EQ(insert->text(), QStringLiteral("Insert when done"));
        EXPECT_EQ(hud->currentView()->statusText(), QStringLiteral("Receiving text..."));
        EXPECT_TRUE(grabScreen(hud->panel()->geometry()).save(shotName(appearance, "preview-streaming")));
        clickCentreOf(insert);
        ASSERT_TRUE(waitUntil([&] { return vm.previewActionWaiting().has_value(); }, patience));
        EXPECT_TRUE(vm.state().is(DictationState::Kind::previewing));
        EXPECT_EQ(hud->currentView()->statusText(), QStringLiteral("Inserting once complete..."));
        vm.appendStreamingPreview(QStringLiteral("the report "));
        waitUntil([] { return false; }, 300ms);
        EXPECT_TRUE(grabScreen(hud->panel()->geometry()).save(shotName(appearance, "preview-insert-waiting")));
        EXPECT_FALSE(rig.lastController()->calls.last().startsWith(QStringLiteral("insert:")));
        vm.appendStreamingPreview(QStringLiteral("today."));
        vm.finishStreamingPreview();
        EXPECT_TRUE(waitUntil(
            [&] {
                return rig.lastController()->calls.last() == QStringLiteral("insert:Kindly send the report today.");
            },
            patience));
        EXPECT_TRUE(focusStaysOnTarget());

        // The cards' list open, a card ticked: its notice goes below the list.
        vm.reset();
        vm.setTarget(target);
        vm.startDictation();
        PersonaResponse ada;
        ada.personaId = QStringLiteral("p1");
        ada.name = QStringLiteral("Ada Lovelace");
        vm.setPersonas({ada});
        QSignalSpy cardsCleared(&vm, &DictationHUDViewModel::knowledgeCardsChanged);
        vm.setSelectedPersona(ada);
        ASSERT_TRUE(waitUntil([&] { return !cardsCleared.isEmpty(); }, patience));
        QList<KnowledgeCardResponse> cards;
        for (const char *name : {"Glossary", "House style", "Release notes"}) {
            KnowledgeCardResponse card;
            card.knowledgeCardId = QString::fromLatin1(name).toLower().replace(u' ', u'-');
            card.name = QString::fromLatin1(name);
            cards.append(card);
        }
        vm.setKnowledgeCards(cards);
        vm.setSelectedKnowledgeCardIds({});
        vm.toggleExpanded();
        ASSERT_TRUE(waitUntil([&] { return hud->currentView()->expandedControls() != nullptr; }, patience));
        ASSERT_TRUE(waitUntil([&] { return hudSettled(); }, patience));
        ExpandedControlsView *row = hud->currentView()->expandedControls();
        clickCentreOf(row->knowledgeCardsControl());
        ASSERT_TRUE(waitUntil([&] { return row->popover() && query.isViewable(row->popover()->winId()); }, patience));
        QAbstractButton *glossary = row->popover()->findChild<QAbstractButton *>(QStringLiteral("card:glossary"));
        ASSERT_TRUE(glossary);
        clickCentreOf(glossary);
        ASSERT_TRUE(waitUntil(
            [&] {
                ToastWindow *toast = toasts.currentToast();
                return toast && query.isViewable(toast->winId()) && toast->windowOpacity() == 1.0;
            },
            patience));
        ToastWindow *toast = toasts.currentToast();
        ASSERT_TRUE(row->popover());
        ASSERT_TRUE(waitUntil([&] { return query.isViewable(row->popover()->winId()); }, patience));
        const QRect list = row->popover()->frameGeometry();
        const QRect pill(toast->mapToGlobal(toast->pillRect().topLeft()), toast->pillRect().size());
        EXPECT_FALSE(pill.intersects(list)) << "pill at " << pill.y() << ", list " << list.y() << "+" << list.height();
        // Once the screen shows it all: two grabs a moment apart agree.
        const QRect area = hud->panel()->geometry().united(list).united(pill).adjusted(-20, -4, 20, 20);
        QImage shot = grabScreen(area);
        waitUntil(
            [&] {
                const QImage next = grabScreen(area);
                return std::exchange(shot, next) == next;
            },
            3s);
        EXPECT_TRUE(shot.save(shotName(appearance, "toast-below-cards-list")));
        // The list is filled anew at each choice: the row is clicked once laid out.
        // waitUntil asks once more after the loop: the answer is kept, not measured again.
        QPointer<QAbstractButton> houseStyle;
        QRect last;
        bool laidOut = false;
        ASSERT_TRUE(waitUntil(
            [&] {
                if (laidOut)
                    return true;
                houseStyle = row->popover()->findChild<QAbstractButton *>(QStringLiteral("card:house-style"));
                if (!houseStyle || !houseStyle->isVisible())
                    return false;
                const QRect now(houseStyle->mapToGlobal(QPoint(0, 0)), houseStyle->size());
                laidOut = std::exchange(last, now) == now;
                return laidOut;
            },
            patience));
        ASSERT_TRUE(houseStyle) << "the list was filled anew once more";
        clickCentreOf(houseStyle);
        EXPECT_TRUE(
            waitUntil([&] { return vm.selectedKnowledgeCardIds().contains(QStringLiteral("house-style")); }, patience));
        EXPECT_TRUE(focusStaysOnTarget());
        // The second choice brought a toast of its own in place of the first.
        if (ToastWindow *shown = toasts.currentToast())
            shown->dismiss();
        row->closePopover();
        vm.toggleExpanded();
        hud->hide();
        ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, patience));
    }
}

// The preview's Copy and Insert keep their places and sizes while the answer streams and after it
// ended, so a click never lands on the other button or on nothing: one aimed at "Copy when done"
// just after the answer ended copies, and one at Copy's place while it streams copies the whole
// answer once it is in (the clipboard, History; the field untouched). And opening the controls,
// which fetches the personas again, changes nothing and so says nothing was saved.
TEST_P(HudWindowManagersOnX11Test, PreviewButtonsHoldTheirPlacesAndOpeningTheControlsSavesNothing)
{
    const QPalette original = QGuiApplication::palette();
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const RunningApplication target {receiver.window(), receiver.processId(), QStringLiteral("org.example.Receiver"),
                                     QStringLiteral("Receiver")};
    X11Connection connection;
    ASSERT_TRUE(connection.isValid());
    ClipboardPasteboard pasteboard {&connection, std::chrono::seconds(2)};
    PersonaResponse ada;
    ada.personaId = QStringLiteral("p1");
    ada.name = QStringLiteral("Ada Lovelace");
    rig.config.setGlobalDefaults([&] {
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.defaultPersonaId = ada.personaId;
        return defaults;
    }());
    DictationHUDViewModel &vm = rebuildHud(&pasteboard, {ada});
    const auto globalRect = [](QWidget *widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
    const auto button
        = [&](const char *name) { return hud->currentView()->findChild<HudButton *>(QString::fromLatin1(name)); };
    const auto copiedCalls = [&] {
        return rig.lastController() ? rig.lastController()->calls.filter(QStringLiteral("copied:")) : QStringList();
    };
    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", original}, {"dark", darkHudPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        ASSERT_TRUE(receiver.clear());

        // The answer streams, then ends: both buttons stay where they were, as large.
        ASSERT_NO_FATAL_FAILURE(showStreamingPreview(target, QStringLiteral("Kindly send ")));
        HudButton *copy = button("previewCopy");
        HudButton *insert = button("previewInsert");
        ASSERT_TRUE(copy && insert && copy->isVisible() && insert->isVisible());
        EXPECT_EQ(copy->text(), QStringLiteral("Copy when done"));
        const QRect copyWhileStreaming = globalRect(copy);
        const QRect insertWhileStreaming = globalRect(insert);
        EXPECT_FALSE(copyWhileStreaming.intersects(insertWhileStreaming));
        // What the screen shows once it shows it all: two grabs a moment apart agree, but for the
        // status dot, which pulses for as long as the answer streams.
        const auto stillParts = [&](QImage image) {
            const QWidget *dot = hud->currentView()->findChild<QWidget *>(QStringLiteral("statusDot"));
            if (dot && dot->isVisible()) {
                QPainter painter(&image);
                const QPoint at = dot->mapToGlobal(QPoint(0, 0)) - hud->panel()->geometry().topLeft();
                painter.fillRect(QRect(at, dot->size()).adjusted(-1, -1, 1, 1), Qt::magenta);
            }
            return image;
        };
        // A compositing manager draws a mapped window, and each change to it, a while later: until
        // the screen shows the Copy button as the panel paints it now, two grabs of an empty place
        // or of the last frame agree as well.
        const auto showsThePanel = [&](const QImage &image) {
            HudButton *place = button("previewCopy");
            if (!place)
                return false;
            const QRect area(place->mapTo(hud->panel(), QPoint(0, 0)), place->size());
            const QImage painted = hud->panel()->grab().toImage();
            return image.rect().contains(area) && painted.rect().contains(area)
                && image.copy(area).convertToFormat(QImage::Format_RGB32)
                == painted.copy(area).convertToFormat(QImage::Format_RGB32);
        };
        const auto steadyShot = [&](const QImage &unlike) {
            QImage shot = grabScreen(hud->panel()->geometry());
            QImage still = stillParts(shot);
            EXPECT_TRUE(waitUntil(
                [&] {
                    shot = grabScreen(hud->panel()->geometry());
                    const QImage next = stillParts(shot);
                    return std::exchange(still, next) == next && next != unlike && showsThePanel(shot);
                },
                patience));
            return std::pair {shot, still};
        };
        const auto [streamingShot, streamingStill] = steadyShot(QImage());
        EXPECT_TRUE(streamingShot.save(shotName(appearance, "preview-buttons-streaming")));
        vm.appendStreamingPreview(QStringLiteral("the report today."));
        vm.finishStreamingPreview();
        ASSERT_TRUE(waitUntil([&] { return copy->text() == QStringLiteral("Copy"); }, patience));
        ASSERT_TRUE(waitUntil([&] { return hudSettled(); }, patience));
        EXPECT_EQ(globalRect(copy), copyWhileStreaming);
        EXPECT_EQ(globalRect(insert), insertWhileStreaming);
        EXPECT_TRUE(steadyShot(streamingStill).first.save(shotName(appearance, "preview-buttons-complete")));
        // Aimed at "Copy when done", landing just after the end: it copies.
        keyboard.click(copyWhileStreaming.center().x(), copyWhileStreaming.center().y());
        EXPECT_TRUE(waitUntil([&] { return copiedCalls().size() == 1; }, patience));
        EXPECT_EQ(copiedCalls().value(0), QStringLiteral("copied:Kindly send the report today."));
        EXPECT_TRUE(waitUntil(
            [&] {
                return receiver.clipboard().value(QStringLiteral("text/plain"))
                    == QByteArrayLiteral("Kindly send the report today.");
            },
            patience));
        EXPECT_TRUE(receiver.text().isEmpty()) << receiver.text().toStdString();

        // Clicked where Copy always sits while the answer still streams: the whole answer, once.
        ASSERT_NO_FATAL_FAILURE(showStreamingPreview(target, QStringLiteral("Meet at ")));
        copy = button("previewCopy");
        ASSERT_TRUE(copy && copy->isVisible());
        EXPECT_EQ(globalRect(copy), copyWhileStreaming);
        keyboard.click(copyWhileStreaming.center().x(), copyWhileStreaming.center().y());
        ASSERT_TRUE(waitUntil([&] { return vm.previewActionWaiting().has_value(); }, patience));
        EXPECT_TRUE(copiedCalls().isEmpty());
        vm.appendStreamingPreview(QStringLiteral("noon."));
        vm.finishStreamingPreview();
        EXPECT_TRUE(waitUntil([&] { return copiedCalls().size() == 1; }, patience));
        EXPECT_EQ(copiedCalls().value(0), QStringLiteral("copied:Meet at noon."));
        EXPECT_TRUE(waitUntil(
            [&] {
                return receiver.clipboard().value(QStringLiteral("text/plain")) == QByteArrayLiteral("Meet at noon.");
            },
            patience));
        EXPECT_FALSE(rig.lastController()->calls.join(u' ').contains(QStringLiteral("insert:")));
        EXPECT_TRUE(receiver.text().isEmpty()) << receiver.text().toStdString();
        EXPECT_TRUE(focusStaysOnTarget());

        // The controls opened and closed with nothing changed: no "Saved for".
        vm.reset();
        vm.setTarget(target);
        vm.startDictation();
        hud->showFor(target);
        ASSERT_TRUE(waitUntil([&] { return hudSettled(); }, patience));
        for (int opening = 0; opening < 2; ++opening) {
            vm.toggleExpanded();
            ASSERT_TRUE(waitUntil([&] { return hud->currentView()->expandedControls() != nullptr; }, patience));
            ASSERT_TRUE(waitUntil(
                [&] { return vm.selectedPersona() && vm.selectedPersona()->personaId == ada.personaId; }, patience));
            // The fetch and the card loads it starts have their turns.
            waitUntil([] { return false; }, 500ms);
            vm.toggleExpanded();
        }
        // This manager has shown no toast at all.
        EXPECT_EQ(toasts.currentToast(), nullptr) << toasts.currentToast()->message().toStdString();
        EXPECT_FALSE(rig.config.perAppConfigs().value(target.identifier).personaId.has_value());
        vm.reset();
        hud->hide();
        ASSERT_TRUE(waitUntil([&] { return !hud->panel()->isVisible(); }, patience));
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, HudWindowManagersOnX11Test, ::testing::ValuesIn(realWindowManagers()),
                         [](const ::testing::TestParamInfo<WindowManagerKind> &manager) {
                             return std::string(manager.param.name);
                         });
