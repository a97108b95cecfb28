// The shell over fakes: what a press of the dictation shortcut does in each state of the HUD and
// during a retry from History, the menu's dictation item, the signed-in handler with its one
// alert, the screen-text default, the onboarding decision and the automatic download of the
// recommended model.
#include "app/shell/ShellRig.h"

#include "app/AppDelegate.h"
#include "app/shell/MenuBarController.h"
#include "app/shell/StatusItem.h"
#include "desktop/ClipboardMonitor.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationNotifier.h"
#include "dictation/DictationTestSupport.h"
#include "dictation/TaskHelpers.h"
#include "platform/SecretStore.h"
#include "service/AuthenticationManager.h"
#include "service/WavEncoder.h"
#include "speech/WhisperModelManager.h"
#include "support/FakeDesktop.h"
#include "support/FakeGlobalShortcutsHook.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::runTask;
using test::waitUntil;
using Kind = DictationState::Kind;
using test::ShellRig;

// Each case starts one dictation from the editor, forces the HUD into a state, then presses again;
// the row gives what that second press must leave behind. For "listening", the first controller's
// calls read start, stop, only one controller exists, the HUD moves to processing and the
// dictation still counts as active.
TEST(MenuBarControllerTest, ShortcutPressInEachStateOfTheHud)
{
    struct Case
    {
        const char *name;
        DictationState state;
        Kind after;
        // True only where the second press starts a fresh dictation; then both the controller list
        // and the list of HUD shows grow to two.
        bool newController;
        // Exactly what the first controller was told, in order; a press that is ignored leaves it
        // at the single start.
        QStringList oldControllerCalls; // of the dictation that was running
        // What isDictationActive must report after the second press: false exactly in the three
        // rows that cancel.
        bool active;
    };
    // In the cancelled and idle rows the old controller is cancelled as the fresh one starts, so
    // its calls read start, cancel even though the HUD ends up listening.
    const Case cases[] = {
        {"listening: the press ends the recording",
         DictationState::listening(),
         Kind::processing,
         false,
         {"start", "stop"},
         true},
        // Nothing recorded yet: uploading what comes after the press would insert unsaid words.
        {"waiting for the microphone: cancels",
         DictationState::waitingForMicrophone(),
         Kind::cancelled,
         false,
         {"start", "cancel"},
         false},
        {"processing: cancels", DictationState::processing(), Kind::cancelled, false, {"start", "cancel"}, false},
        {"inserting: cancels", DictationState::inserting(), Kind::cancelled, false, {"start", "cancel"}, false},
        {"inserted: ignored", DictationState::inserted(), Kind::inserted, false, {"start"}, true},
        {"previewing: ignored",
         DictationState::previewing(QStringLiteral("text")),
         Kind::previewing,
         false,
         {"start"},
         true},
        {"error: ignored",
         DictationState::failed(DictationError::transcriptionFailed()),
         Kind::error,
         false,
         {"start"},
         true},
        {"cancelled, not yet dismissed: starts afresh",
         DictationState::cancelled(),
         Kind::listening,
         true,
         {"start", "cancel"},
         true},
        {"idle: starts afresh", DictationState::idle(), Kind::listening, true, {"start", "cancel"}, true},
    };
    // Each case builds its own rig and controller, so nothing one case leaves behind reaches the
    // next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rig built with true is the signed-in one; the signed-out test further down builds it
        // with false and sees nothing shown.
        ShellRig rig(true);
        auto controller = rig.makeController();
        controller->startDictation(test::editor);
        // If the first press didn't reach listening, the rest of the case would measure nothing,
        // so it stops here.
        ASSERT_EQ(rig.viewModel.state().kind, Kind::listening);
        test::RecordingController *first = rig.lastController();
        // The state is set directly on the view model, not through the recording controller, so
        // the controller's calls show only what the second press did to it.
        rig.viewModel.setState(c.state);

        controller->startDictation(test::editor);
        EXPECT_EQ(rig.viewModel.state().kind, c.after);
        EXPECT_EQ(rig.controllers.size(), c.newController ? 2 : 1);
        EXPECT_EQ(first->calls, c.oldControllerCalls);
        EXPECT_EQ(controller->isDictationActive(), c.active);
        // The HUD is shown once for the first press and again only when a new dictation starts; a
        // cancel or an ignored press never shows it again.
        EXPECT_EQ(rig.shownFor.size(), c.newController ? 2 : 1);
    }
}

// The shortcut's end (a toggle's second press, a hold's release) before the microphone captured:
// nothing was recorded, so nothing goes up and nothing is inserted.
TEST(MenuBarControllerTest, TheShortcutsEndWhileWaitingForTheMicrophoneCancels)
{
    ShellRig rig(true);
    auto controller = rig.makeController();
    // Stands for the hotkey manager having seen the shortcut begin, so the test can check that the
    // cancel clears its record too.
    rig.hotkeys.setDictationActive(true);
    controller->startDictation(test::editor);
    test::RecordingController *first = rig.lastController();
    rig.viewModel.setState(DictationState::waitingForMicrophone());

    controller->stopDictation();
    EXPECT_EQ(rig.viewModel.state().kind, Kind::cancelled);
    EXPECT_EQ(first->calls, (QStringList {"start", "cancel"}));
    EXPECT_FALSE(controller->isDictationActive());
    // Cleared as well, or a toggle's next press would be read as the end of a dictation that is
    // already gone.
    EXPECT_FALSE(rig.hotkeys.isDictationActive());

    // The press after the cancel gets a second controller and the HUD back to listening.
    controller->startDictation(test::editor);
    EXPECT_EQ(rig.viewModel.state().kind, Kind::listening);
    EXPECT_EQ(rig.controllers.size(), 2);
}

TEST(MenuBarControllerTest, PressRightAfterAShortcutCancelStartsInBothModes)
{
    for (const bool toggleMode : {true, false}) {
        SCOPED_TRACE(toggleMode ? "toggle" : "hold");
        ShellRig rig(true);
        auto controller = rig.makeController();
        // Set so the check after the cancel can show it was cleared by the cancel itself.
        rig.hotkeys.setDictationActive(true); // the manager's own record of the running dictation
        controller->startDictation(test::editor);
        rig.viewModel.setState(DictationState::processing());

        // The shortcut cancels; the HUD shows the cancel for 0.3 s before it is dismissed.
        controller->startDictation(test::editor);
        // A press while processing cancels, as in the first test's processing row; without that
        // the next steps would test something else.
        ASSERT_EQ(rig.viewModel.state().kind, Kind::cancelled);
        EXPECT_FALSE(rig.hotkeys.isDictationActive()) << "else toggle mode takes the next press as an end";

        // The third press comes before any dismissal has run, straight after the cancel, and must
        // still start a second dictation.
        controller->startDictation(test::editor);
        EXPECT_EQ(rig.viewModel.state().kind, Kind::listening);
        EXPECT_EQ(rig.controllers.size(), 2);
        EXPECT_TRUE(controller->isDictationActive());
    }
}

// The shortcuts on a route of a Wayland session: the portal's (its desktop the test's) or the
// commands bound in the desktop's settings.
struct WaylandShortcuts
{
    // The manager is built on the rig's defaults and latency but on this struct's own fake hook;
    // the route is set before any controller sees the manager.
    explicit WaylandShortcuts(ShellRig &rig, ShortcutRoute route)
        : hotkeys(rig.defaults, hook, rig.latency)
    {
        hotkeys.setRoute(route);
    }

    // A controller of the rig, on these shortcuts, wired to them as the delegate wires it.
    std::unique_ptr<MenuBarController> controller(ShellRig &rig)
    {
        // Starts from the rig's services and swaps in this manager, so the controller reads this
        // route's dictation state rather than the rig's own.
        MenuBarController::Services services = rig.controllerServices();
        services.hotkeys = &hotkeys;
        MenuBarController::Hud hud;
        hud.viewModel = &rig.viewModel;
        // Captures the rig by reference: the rig must outlive the controller this returns.
        hud.show = [&rig](const std::optional<RunningApplication> &app) { rig.shownFor.append(app); };
        auto made = std::make_unique<MenuBarController>(services, std::move(hud));
        // The callbacks hold the raw controller pointer, so no shortcut event may reach the
        // manager after the returned controller is destroyed.
        hotkeys.onDictationStart
            = [raw = made.get()](const std::optional<RunningApplication> &app) { raw->startDictation(app); };
        hotkeys.onDictationEnd = [raw = made.get()] { raw->stopDictation(); };
        return made;
    }

    // Declared before the manager, so it is constructed first and is alive when the manager's
    // initializer takes it; swapping the two declarations would hand the manager an unbuilt hook.
    test::FakeGlobalShortcutsHook hook;
    HotkeyManager hotkeys;
};

// Escape reaches us only from X11 windows: where the toggle command or the portal's shortcut is
// the keyboard's way in, a press closes a shown error and starts the next dictation, and the
// shortcut goes on working as before (a toggle's next press, a hold's release, stops it).
TEST(MenuBarControllerTest, WhereEscapeCantReachUsThePressClosesAnErrorAndStartsAfresh)
{
    const struct
    {
        const char *name;
        // Only two routes occur: the command route, whose presses are calls to toggleDictation,
        // and the portal route, whose presses and releases come as the hook's named shortcut
        // events.
        ShortcutRoute route;
        // When set, toggle mode is switched off in the config, so a release, not a second press,
        // ends the recording.
        bool hold;
        // When set, the error arrives while still listening, with no stop before it.
        bool errorWhileRecording;
    } cases[] = {
        {"the toggle command, an error after the stop", ShortcutRoute::desktopCommand, false, false},
        {"the toggle command, an error while recording", ShortcutRoute::desktopCommand, false, true},
        {"the portal's shortcut in toggle mode", ShortcutRoute::desktopPortal, false, false},
        {"the portal's shortcut held", ShortcutRoute::desktopPortal, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(true);
        WaylandShortcuts shortcuts(rig, c.route);
        // The config is read, changed and written back whole, so other settings keep their values.
        HotkeyConfig config = shortcuts.hotkeys.config();
        config.dictationToggleMode = !c.hold;
        shortcuts.hotkeys.updateConfig(config);
        auto controller = shortcuts.controller(rig);
        // A press on the command route calls toggleDictation, since that route sends no key
        // events; on the portal route the hook emits a press of the dictation shortcut id. The
        // settle lets the queued reaction run before the test looks at the HUD.
        const auto press = [&] {
            if (c.route == ShortcutRoute::desktopCommand)
                shortcuts.hotkeys.toggleDictation();
            else
                Q_EMIT shortcuts.hook.namedShortcutEvent(HotkeyManager::dictationShortcutId,
                                                         KeyboardHook::Transition::press);
            test::settle();
        };
        // Only the portal sends releases; on the command route a release is just a settle, since a
        // toggle needs no release.
        const auto release = [&] {
            if (c.route == ShortcutRoute::desktopPortal)
                Q_EMIT shortcuts.hook.namedShortcutEvent(HotkeyManager::dictationShortcutId,
                                                         KeyboardHook::Transition::release);
            test::settle();
        };
        // Recording, then the error.
        press();
        ASSERT_EQ(rig.viewModel.state().kind, Kind::listening);
        if (!c.errorWhileRecording) {
            // A hold ends with its release, a toggle with its second press.
            c.hold ? release() : press();
            ASSERT_EQ(rig.viewModel.state().kind, Kind::processing);
        }
        // Puts the HUD into the error state directly, as a failed transcription would.
        rig.viewModel.handleError(DictationError::emptyTranscript());

        // Unlike the first test's error row, where a second startDictation leaves the error shown,
        // a press on these routes must close it and start a new dictation.
        press();
        EXPECT_EQ(rig.viewModel.state().kind, Kind::listening) << "the error stayed";
        EXPECT_EQ(rig.controllers.size(), 2);
        EXPECT_TRUE(controller->isDictationActive());
        c.hold ? release() : press();
        EXPECT_EQ(rig.viewModel.state().kind, Kind::processing) << "the new dictation didn't stop";
        // Still two controllers: the end stops the new dictation rather than starting a third.
        EXPECT_EQ(rig.controllers.size(), 2);
    }
}

TEST(MenuBarControllerTest, SignedOutPressShowsNothingAndDropsTheMeasurement)
{
    // Signed out: the rig is built with false.
    ShellRig rig(false);
    auto controller = rig.makeController();
    // A latency measurement is under way before the press, so the test can see the press drop it.
    rig.latency.startSession();
    controller->startDictation(test::editor);
    // Nothing starts: the HUD stays idle and is never shown.
    EXPECT_EQ(rig.viewModel.state().kind, Kind::idle);
    EXPECT_TRUE(rig.shownFor.isEmpty());
    EXPECT_FALSE(rig.latency.isSessionActive());
}

TEST(MenuBarControllerTest, DismissalClearsBothFlags)
{
    ShellRig rig(true);
    int hudHidden = 0;
    // The hook is set before the controller is made; the count of one after dismissal shows the
    // controller still calls it.
    rig.viewModel.onDismiss = [&] { ++hudHidden; };
    auto controller = rig.makeController();
    rig.hotkeys.setDictationActive(true);
    controller->startDictation(test::editor);
    // Calling the hook directly acts as the HUD closing.
    rig.viewModel.onDismiss();
    EXPECT_EQ(hudHidden, 1) << "the HUD's own hook runs first";
    EXPECT_FALSE(controller->isDictationActive());
    EXPECT_FALSE(rig.hotkeys.isDictationActive());
}

TEST(MenuBarControllerTest, TheMenusStartDictationWritesIntoTheWindowInFront)
{
    // The menu's item names no target: the text goes to the window that has the focus once it is
    // inserted (the one the closing menu handed it back to), and the history names it.
    ShellRig shell(true);
    // A second rig with its own fake recorder, microphone, desktop and history; the shell rig only
    // supplies the controller's services.
    test::ControllerRig session;
    // The text the session's scripted transcription returns.
    session.service->script->finalText = QStringLiteral("Hello there");
    // Built on the session's dependencies, so this dictation runs through the session's fakes
    // rather than the shell rig's view model.
    DictationHUDViewModel viewModel(session.controllerDependencies());
    MenuBarController::Hud hud;
    hud.viewModel = &viewModel;
    // Showing the HUD does nothing here; only the insert is checked.
    hud.show = [](const std::optional<RunningApplication> &) {};
    MenuBarController controller(shell.controllerServices(), hud);

    controller.perform(StatusMenuAction::startDictation);
    ASSERT_TRUE(waitUntil([&] { return session.recorder.isRecording(); }));
    // The menu's item starts with no target, unlike a shortcut press, which names the window.
    EXPECT_FALSE(viewModel.target().has_value());
    test::settle();
    // 1600 samples at 0.1, so there is audio to transcribe.
    session.microphone.deliver(test::FakeAudioInput::capture(test::constant(0.1f, 1600)));
    // The window in front at insertion time; the paste and the history entry must name it.
    session.front = test::notepad;
    // The shortcut ends it.
    controller.startDictation(test::notepad);
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::inserted); }))
        << describe(viewModel.state()).toStdString();
    EXPECT_EQ(session.desktop.pastedInto, QList<RunningApplication> {test::notepad});
    EXPECT_EQ(session.desktop.pasted, QStringList {QStringLiteral("Hello there")});
    ASSERT_EQ(session.history.items().size(), 1);
    // The history takes its app name from the window the text went into.
    EXPECT_EQ(session.history.items().first().sourceAppName, QStringLiteral("Notepad"));
}

// Transcribes only when the test lets it: a retry from History that is still at work.
class HeldTranscription final : public TranscriptionService
{
public:
    // The transcription waits on this until the test completes it.
    SharedResult<bool> release;
    // Counts calls to transcribe, so the test can wait until the retry is inside it.
    int started = 0;

    STTServiceType serviceType() const override { return STTServiceType::whisperKitLocal; }
    QString displayName() const override { return QStringLiteral("Held"); }
    bool requiresNetwork() const override { return false; }
    // Nothing to prepare; it returns at once.
    QCoro::Task<> prepare() override { co_return; }
    using TranscriptionService::transcribe;
    QCoro::Task<TranscriptionResult> transcribe(QList<float>, std::optional<STTHints>) override
    {
        ++started;
        // Suspends here until release is completed, which holds the retry at work for as long as
        // the test wants.
        co_await release.value();
        // Only the text is given; both optional fields are empty.
        co_return TranscriptionResult {QStringLiteral("Old words from History"), std::nullopt, std::nullopt};
    }
};

// History's Retry has no window: a shortcut press meanwhile starts the user's own dictation into
// the window in front, and the old words never go there. A retry still at work gives way (its
// recording stays in History, and the user is told); one that is done is in History already.
TEST(MenuBarControllerTest, APressDuringARetryFromHistoryStartsTheUsersDictation)
{
    for (const bool retryDone : {false, true}) {
        SCOPED_TRACE(retryDone ? "the retry is done" : "the retry is at work");
        ShellRig shell(true);
        test::ControllerRig session;
        session.service->script->finalText = QStringLiteral("New words");
        // Shared, so the retry can keep using it after the session's resolution is reset.
        const auto held = std::make_shared<HeldTranscription>();
        // Routes the session's next transcription to the held service, which is what the retry
        // will use.
        session.resolution = ServiceResolution {TranscriptionServiceHandle(held), false, std::nullopt, std::nullopt};
        DictationHUDViewModel viewModel(session.controllerDependencies());
        MenuBarController::Hud hud;
        hud.viewModel = &viewModel;
        QList<std::optional<RunningApplication>> shownFor;
        hud.show = [&](const std::optional<RunningApplication> &app) { shownFor.append(app); };
        MenuBarController controller(shell.controllerServices(), hud);

        // The recording History keeps for the failed entry: 1600 samples at 0.3, stored as WAV.
        const QList<float> kept = test::constant(0.3f, 1600);
        HistoryItem details;
        details.sourceAppName = QStringLiteral("Kate");
        // Receives the id of the failed entry that addFailedTranscription creates.
        QUuid failed;
        ASSERT_TRUE(session.history.addFailedTranscription(details, *makeWAVData(kept), &failed));
        // Starts the retry from History's entry; it has no window to insert into.
        ASSERT_TRUE(viewModel.retryRecording(kept, *session.history.item(failed)));
        // Waits until the retry is inside transcribe, so it is really at work when the press
        // comes.
        ASSERT_TRUE(waitUntil([&] { return held->started == 1; }));
        // When the retry is to be done first, it is released and the test waits for its
        // transcribed state.
        if (retryDone) {
            held->release.complete(true);
            ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::transcribed); }))
                << describe(viewModel.state()).toStdString();
        }
        // While the retry is at work the menu offers cancel, and once it is done it offers start.
        EXPECT_EQ(controller.menuState().dictation,
                  retryDone ? DictationMenuChoice::start : DictationMenuChoice::cancel);
        // Kept so the test can show that the press replaces the retry's controller.
        const auto retryController = viewModel.sessionController();

        // The user in the editor presses the shortcut.
        session.resolution.reset();
        session.front = test::notepad;
        controller.startDictation(test::notepad);
        EXPECT_NE(viewModel.sessionController(), retryController);
        EXPECT_FALSE(viewModel.isHistoryRetry());
        ASSERT_TRUE(viewModel.target());
        EXPECT_EQ(viewModel.target()->app, test::notepad);
        EXPECT_TRUE(controller.isDictationActive());
        // The HUD was shown once, for the press into the editor; the retry never showed it.
        EXPECT_EQ(shownFor, (QList<std::optional<RunningApplication>> {test::notepad}));
        QStringList toasts;
        for (const test::FakeToastPresenter::Toast &toast : shell.toastPresenter.shown)
            toasts.append(toast.message);
        // The notice is shown only when a retry at work was stopped; a finished one needs no word.
        EXPECT_EQ(toasts, retryDone ? QStringList {} : QStringList {MenuBarController::retryStoppedNotice});
        ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::listening); }))
            << describe(viewModel.state()).toStdString();
        // The old transcription comes back only now: it reaches nothing.
        held->release.complete(true);
        test::settle();
        session.microphone.deliver(test::FakeAudioInput::capture(test::constant(0.1f, 1600)));
        // Ends the new recording, as the shortcut's end would.
        controller.stopDictation();
        // Waits for two history entries, the new dictation's and the retry's.
        ASSERT_TRUE(waitUntil([&] { return session.history.items().size() == 2; }))
            << describe(viewModel.state()).toStdString();
        // Typed live into the window in front: only the new words, only there.
        EXPECT_TRUE(session.desktop.pasted.isEmpty());
        ASSERT_EQ(session.outputs.made.size(), 1);
        EXPECT_EQ(session.outputs.last()->target, test::notepad);
        EXPECT_EQ(session.outputs.last()->handedText(), QStringLiteral("New words"));
        // History has both: the retried text (or the failed entry with its recording, to retry
        // again) beside the new dictation.
        QStringList texts;
        for (const HistoryItem &item : session.history.items())
            texts.append(item.text);
        if (retryDone) {
            EXPECT_EQ(texts, (QStringList {QStringLiteral("New words"), QStringLiteral("Old words from History")}));
            EXPECT_EQ(session.history.items().last().sourceAppName, QStringLiteral("Kate"));
        } else {
            // The interrupted retry leaves its failed entry as it was, with empty text.
            EXPECT_EQ(texts, (QStringList {QStringLiteral("New words"), QString()}));
            // The recording is still there, so the entry can be retried again.
            EXPECT_TRUE(session.history.recording(failed));
        }
        // Lets the queued work of this round run while its rigs still exist.
        test::settle();
    }
}

// The menu's dictation item is the HUD's own button for the dictation under way: Done while
// listening, × while waiting for the microphone or processing; each does what that button does.
TEST(MenuBarControllerTest, TheMenusDictationItemFollowsTheDictationUnderWay)
{
    struct Case
    {
        DictationState state;
        DictationMenuChoice choice;
        // The HUD's kind after the menu's first item is performed.
        Kind afterItem;
        // The first controller's calls after the item, in order.
        QStringList calls;
    };
    const Case cases[] = {
        {DictationState::waitingForMicrophone(), DictationMenuChoice::cancel, Kind::cancelled, {"start", "cancel"}},
        {DictationState::listening(), DictationMenuChoice::stop, Kind::processing, {"start", "stop"}},
        {DictationState::processing(), DictationMenuChoice::cancel, Kind::cancelled, {"start", "cancel"}},
        {DictationState::inserting(), DictationMenuChoice::cancel, Kind::cancelled, {"start", "cancel"}},
        {DictationState::inserted(), DictationMenuChoice::start, Kind::inserted, {"start"}},
        {DictationState::failed(DictationError::transcriptionFailed()),
         DictationMenuChoice::start,
         Kind::error,
         {"start"}},
    };
    // Maps each choice to the action the menu's first item must carry; the return after the switch
    // is reached only for a value outside the three choices.
    const auto actionOf = [](DictationMenuChoice choice) {
        switch (choice) {
        case DictationMenuChoice::start:
            return StatusMenuAction::startDictation;
        case DictationMenuChoice::stop:
            return StatusMenuAction::stopDictation;
        case DictationMenuChoice::cancel:
            return StatusMenuAction::cancelDictation;
        }
        return StatusMenuAction::none;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.state).toStdString());
        ShellRig rig(true);
        auto controller = rig.makeController();
        // Marks the manager's own record of the dictation, so the cancel rows can check it is
        // cleared.
        rig.hotkeys.setDictationActive(true);
        controller->startDictation(test::editor);
        test::RecordingController *first = rig.lastController();
        // Lets the rebuild caused by starting run before the count is taken.
        test::settle();
        const int rebuilds = controller->rebuildCount();
        rig.viewModel.setState(c.state);
        test::settle();
        EXPECT_EQ(controller->menuState().dictation, c.choice);
        const QList<StatusMenuItem> items = controller->menuModel();
        ASSERT_FALSE(items.isEmpty());
        EXPECT_EQ(items.first().action, actionOf(c.choice));
        // Drawn anew only when the item changes.
        ASSERT_FALSE(controller->menu()->actions().isEmpty());
        EXPECT_EQ(controller->menu()->actions().first()->text(), items.first().title);
        // Starting leaves the HUD listening, whose item is already stop; every other state changes
        // the item, so the menu must have been rebuilt exactly when the choice is not stop.
        EXPECT_EQ(controller->rebuildCount() > rebuilds, c.choice != DictationMenuChoice::stop);

        // Performs whatever the first item offers, as a click on it would.
        controller->perform(items.first().action);
        EXPECT_EQ(rig.viewModel.state().kind, c.afterItem);
        EXPECT_EQ(first->calls, c.calls);
        // A cancel clears the controller's and the manager's flags alike.
        if (c.choice == DictationMenuChoice::cancel) {
            EXPECT_FALSE(controller->isDictationActive());
            EXPECT_FALSE(rig.hotkeys.isDictationActive()) << "else toggle mode takes the next press as an end";
        }
    }
}

TEST(MenuBarControllerTest, WindowsAndNotifications)
{
    ShellRig rig(true);
    auto controller = rig.makeController();
    // The tray icon's tooltip is the app's name and its context menu is the controller's menu.
    EXPECT_EQ(controller->statusItem()->icon()->toolTip(), QStringLiteral("Quillbend Parlex"));
    EXPECT_EQ(controller->statusItem()->icon()->contextMenu(), controller->menu());

    // The notifier's request opens Preferences and records which app should be selected in it.
    DictationNotifier::shared().postOpenPreferencesForApp(QStringLiteral("org.example.Editor"));
    ASSERT_TRUE(controller->preferencesWindow());
    EXPECT_EQ(rig.config.pendingAppSelection(), QStringLiteral("org.example.Editor"));
    EXPECT_EQ(controller->preferencesWindow()->windowTitle(), QStringLiteral("Quillbend Parlex Preferences"));
    EXPECT_EQ(controller->preferencesWindow()->size(), QSize(700, 500));
    // Regular activation while the window is up.
    EXPECT_EQ(rig.activation.mode(), ActivationPolicy::Mode::regular);
    ShellWindow *preferences = controller->preferencesWindow();
    DictationNotifier::shared().postOpenPreferencesTranscription();
    // A second request reuses the open window rather than making another.
    EXPECT_EQ(controller->preferencesWindow(), preferences) << "one window, brought forward";

    // Closing it signed in restarts the shortcuts and leaves the regular mode.
    const int startsBefore = rig.hook.startCalls;
    preferences->close();
    EXPECT_FALSE(preferences->isVisible());
    // Back to accessory mode once the window is gone.
    EXPECT_EQ(rig.activation.mode(), ActivationPolicy::Mode::accessory);
    EXPECT_TRUE(waitUntil([&] { return rig.hook.startCalls == startsBefore + 1; }));

    // The onboarding window has its own title and a 500 by 600 size.
    controller->showOnboardingWindow();
    EXPECT_EQ(controller->onboardingWindow()->windowTitle(), QStringLiteral("Welcome to Quillbend Parlex"));
    EXPECT_EQ(controller->onboardingWindow()->size(), QSize(500, 600));
}

TEST(MenuBarControllerTest, WithoutATrayTheUserIsToldOnceButNeverOverTheOnboarding)
{
    // The notice is only for platforms with no tray, so elsewhere the test has nothing to check.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this platform has a tray";
    // Signed out, so the onboarding can come up.
    ShellRig rig(false);
    auto controller = rig.makeController();
    controller->showOnboardingWindow();
    // What was queued has run: the notice comes from queued calls only.
    test::settle();
    EXPECT_FALSE(controller->trayNotice()) << "not over the onboarding";

    // Closing the onboarding lets the queued notice come; the test waits for it to be visible.
    controller->onboardingWindow()->close();
    ASSERT_TRUE(waitUntil([&] { return controller->trayNotice() && controller->trayNotice()->isVisible(); }));
    QMessageBox *notice = controller->trayNotice();
    // Not modal, so it blocks no other window.
    EXPECT_FALSE(notice->isModal());
    QStringList buttons;
    for (QAbstractButton *button : notice->buttons())
        buttons << button->text();
    // Exactly three buttons, checked by their texts below.
    EXPECT_EQ(buttons.size(), 3);
    for (const char *text : {"Open Preferences", "Quit Quillbend Parlex", "OK"})
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(text))) << text;

    // "Open Preferences" does what it says; the notice comes once per launch.
    for (QAbstractButton *button : notice->buttons())
        if (button->text() == QStringLiteral("Open Preferences"))
            button->click();
    EXPECT_TRUE(
        waitUntil([&] { return controller->preferencesWindow() && controller->preferencesWindow()->isVisible(); }));
    const auto noticeShown = [&] { return controller->trayNotice() && controller->trayNotice()->isVisible(); };
    EXPECT_TRUE(waitUntil([&] { return !noticeShown(); }));
    // A second onboarding and its close bring no notice back, so it came only once in this rig's
    // life.
    controller->showOnboardingWindow();
    controller->onboardingWindow()->close();
    test::settle();
    EXPECT_FALSE(noticeShown());
}

// The notice says what reaches the application: the dictation shortcut, or the command to bind.
TEST(MenuBarControllerTest, TheNoTrayNoticeSaysWhatStartsADictationOnTheRouteInEffect)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this platform has a tray";
    // The wording when the application's own key grabs or the portal's bound shortcut reach it.
    const QString shortcutWorks = QStringLiteral("The dictation shortcut works as usual");
    // The wording when the user must bind the command in the desktop's settings.
    const QString bindTheCommand = QStringLiteral("bind the command shown in Preferences → General");
    {
        // The rig's own manager, on its default route: the shortcut works.
        ShellRig rig(true);
        auto controller = rig.makeController();
        ASSERT_TRUE(waitUntil([&] { return controller->trayNotice(); }));
        EXPECT_TRUE(controller->trayNotice()->informativeText().contains(shortcutWorks)) << "own key grabs";
    }
    {
        ShellRig rig(true);
        // The command route: the notice asks for the command to be bound.
        WaylandShortcuts shortcuts(rig, ShortcutRoute::desktopCommand);
        auto controller = shortcuts.controller(rig);
        ASSERT_TRUE(waitUntil([&] { return controller->trayNotice(); }));
        EXPECT_TRUE(controller->trayNotice()->informativeText().contains(bindTheCommand))
            << controller->trayNotice()->informativeText().toStdString();
    }
    {
        // The portal's answer may come while the notice is up, and change it again later.
        ShellRig rig(true);
        WaylandShortcuts shortcuts(rig, ShortcutRoute::desktopPortal);
        // Started so the hook is asked for its shortcuts before the controller exists.
        shortcuts.hotkeys.start();
        auto controller = shortcuts.controller(rig);
        ASSERT_TRUE(waitUntil([&] { return controller->trayNotice(); }));
        QMessageBox *notice = controller->trayNotice();
        // The portal binds the dictation shortcut, and the same notice switches to saying the
        // shortcut works.
        shortcuts.hook.assign({{HotkeyManager::dictationShortcutId, QStringLiteral("Ctrl+Shift+Space")}});
        EXPECT_TRUE(notice->informativeText().contains(shortcutWorks)) << notice->informativeText().toStdString();
        // The binding goes and the hook reports unbound, so the notice goes back to the command
        // wording, still on the same box.
        shortcuts.hook.assign({});
        shortcuts.hook.setProblem(KeyboardHook::Problem::unbound);
        EXPECT_TRUE(notice->informativeText().contains(bindTheCommand)) << notice->informativeText().toStdString();
    }
}

TEST(AppDelegateTest, SignedInHandlerStartsShortcutsWithOneAlertAtMost)
{
    struct Case
    {
        const char *name;
        bool signedIn;
        // Sets the rig's synthetic-input permission.
        bool accessibility;
        // What the fake hook's start returns; false stands for a desktop where the keys can't be
        // grabbed, and its row expects an alert naming X11.
        bool hookStarts;
        // Puts the dictation combination among those the fake hook reports as taken by another
        // program.
        bool heldElsewhere;
        // Whether the manager must be running once the launch has settled.
        bool running;
        const char *alertMentions; // empty: no alert
    };
    // Without synthetic input, or signed out, the shortcuts don't run and no alert comes; a
    // shortcut held elsewhere leaves them running but names the combination in the alert.
    const Case cases[] = {
        {"signed in, shortcuts work", true, true, true, false, true, ""},
        {"signed in, not an X11 desktop", true, true, false, false, false, "X11"},
        {"signed in, a shortcut held by another program", true, true, true, true, true, "Ctrl+Shift+Space"},
        {"signed in without synthetic input", true, false, true, false, false, ""},
        {"signed out", false, true, true, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(c.signedIn);
        rig.permissions.syntheticInput = c.accessibility;
        rig.hook.startResult = c.hookStarts;
        if (c.heldElsewhere)
            rig.hook.heldElsewhere = {{QStringLiteral("space"), KeyModifier::control | KeyModifier::shift}};
        AppDelegate delegate(rig.delegateServices());
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(delegate.menuBarController());
        test::settle();
        // The start-up validation assigns the flag again, with the same value.
        Q_EMIT rig.auth.isAuthenticatedChanged();
        test::settle();

        EXPECT_EQ(rig.hotkeys.isRunning(), c.running);
        QList<QMessageBox *> alerts;
        // Gathers every visible box with the alert's title, so a second alert would show up as a
        // count of two.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->isVisible() && box->text() == QStringLiteral("Keyboard Shortcuts Unavailable"))
                alerts.append(box);
        }
        // A row with a non-empty mention expects one alert, with that text in it.
        if (*c.alertMentions) {
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_EQ(alerts.first()->text(), QStringLiteral("Keyboard Shortcuts Unavailable"));
            EXPECT_TRUE(alerts.first()->informativeText().contains(QString::fromUtf8(c.alertMentions)))
                << alerts.first()->informativeText().toStdString();
            // The text doesn't send the user to System Settings.
            EXPECT_FALSE(alerts.first()->informativeText().contains(QStringLiteral("System Settings")));
            QStringList buttons;
            for (QAbstractButton *button : alerts.first()->buttons())
                buttons << button->text();
            EXPECT_TRUE(buttons.contains(QStringLiteral("Open Preferences")));
            EXPECT_TRUE(buttons.contains(QStringLiteral("Later")));
            // The app comes to regular mode while the alert waits for an answer.
            EXPECT_EQ(rig.activation.mode(), ActivationPolicy::Mode::regular) << "in front while it asks";
            // Closes the alert as a button press would.
            alerts.first()->done(0);
            // Back once the alert has gone, which a loaded machine can take longer than a settle for.
            EXPECT_TRUE(test::waitUntil([&] { return rig.activation.mode() == ActivationPolicy::Mode::accessory; }))
                << "back in the tray after the alert";
        } else {
            EXPECT_TRUE(alerts.isEmpty());
        }
        // Lets the launch's checks finish before the delegate terminates.
        test::waitForLaunchChecks(delegate);
        delegate.applicationWillTerminate();
        // Terminating stops the shortcuts.
        EXPECT_FALSE(rig.hotkeys.isRunning());
    }
}

// A portal whose backend lacks the interface, or whose desktop left the shortcuts unbound, is as
// a desktop without it: the commands' alert, told once, never "start again".
TEST(AppDelegateTest, APortalWithoutShortcutsToGiveGetsTheCommandsAlertOnce)
{
    for (const auto problem : {KeyboardHook::Problem::unavailable, KeyboardHook::Problem::unbound}) {
        SCOPED_TRACE(problem == KeyboardHook::Problem::unavailable ? "unavailable" : "unbound");
        ShellRig rig(true);
        WaylandShortcuts shortcuts(rig, ShortcutRoute::desktopPortal);
        AppDelegate::Services services = rig.delegateServices();
        // The delegate uses the portal's manager instead of the rig's.
        services.hotkeys = &shortcuts.hotkeys;
        // The alert quotes this path with --toggle-dictation as the command to bind.
        services.executable = QStringLiteral("/usr/bin/quillbend");
        // Two launches on the same services: the first tells the user and the second doesn't, so
        // what records the telling is held by what the two delegates share.
        for (const bool first : {true, false}) {
            AppDelegate delegate(services);
            delegate.applicationDidFinishLaunching();
            test::settle();
            // Set to none and then back to the problem, so the problem arrives as a change after
            // the launch.
            shortcuts.hook.setProblem(KeyboardHook::Problem::none);
            shortcuts.hook.setProblem(problem);
            test::settle();
            if (first) {
                ASSERT_TRUE(delegate.hotkeyAlert());
                const QString reason = delegate.hotkeyAlert()->informativeText();
                EXPECT_TRUE(reason.contains(QStringLiteral("“/usr/bin/quillbend --toggle-dictation”")))
                    << reason.toStdString();
                // A restart would not help, so the alert never suggests one.
                EXPECT_FALSE(reason.contains(QStringLiteral("start Quillbend Parlex again"))) << reason.toStdString();
                delegate.hotkeyAlert()->done(0);
                test::settle();
            } else {
                EXPECT_FALSE(delegate.hotkeyAlert()) << "told again at a later start";
            }
            test::waitForLaunchChecks(delegate);
            delegate.applicationWillTerminate();
        }
    }
}

TEST(AppDelegateTest, TheShortcutAlertShowsOnceForAShortcutAndOnlyWhileItIsHeld)
{
    ShellRig rig(true);
    const KeyCombination dictation {QStringLiteral("space"), KeyModifier::control | KeyModifier::shift};
    // The dictation combination is taken by another program at launch, so the alert comes.
    rig.hook.heldElsewhere = {dictation};
    AppDelegate delegate(rig.delegateServices());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return delegate.hotkeyAlert() && delegate.hotkeyAlert()->isVisible(); }));

    // The other program lets go and a retry takes the shortcut: the alert has nothing left to say.
    rig.hook.heldElsewhere.clear();
    // Tells the manager the keyboard changed; its retry now takes the shortcut, the alert closes
    // and nothing is refused.
    rig.hook.keyboardChanged();
    EXPECT_TRUE(waitUntil([&] { return !delegate.hotkeyAlert(); }));
    EXPECT_TRUE(rig.hotkeys.refusedCombinations().isEmpty());

    // Held elsewhere again: reported, but the user was told about this one already.
    rig.hook.heldElsewhere = {dictation};
    // Taken again: the manager records the refusal, but no second alert follows, even after a new
    // authentication signal.
    rig.hook.keyboardChanged();
    Q_EMIT rig.auth.isAuthenticatedChanged();
    test::settle();
    EXPECT_EQ(rig.hotkeys.refusedCombinations(), QList<KeyCombination> {dictation});
    EXPECT_FALSE(delegate.hotkeyAlert());
    test::waitForLaunchChecks(delegate);
    delegate.applicationWillTerminate();
}

TEST(AppDelegateTest, LaunchStartsTheClipboardMonitor)
{
    ShellRig rig(true);
    AppDelegate delegate(rig.delegateServices());
    // Launch, not construction, starts the monitor.
    EXPECT_FALSE(rig.clipboardMonitor.isMonitoring());
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(rig.clipboardMonitor.isMonitoring());
    // A copy elsewhere reaches the monitor through the shortcut manager's reaction.
    rig.pasteboard.userCopies({{QStringLiteral("text/plain"), "copied"}});
    EXPECT_TRUE(waitUntil([&] { return rig.clipboardMonitor.lastChangeTime().has_value(); }));
    test::waitForLaunchChecks(delegate);
    delegate.applicationWillTerminate();
}

TEST(AppDelegateTest, ScreenTextDefaultTurnsOnOnlyUntouchedAndConsented)
{
    struct Case
    {
        const char *name;
        // Whether the user has already set the screen-text preference; that flag is read from the
        // defaults key.
        bool touched;
        bool consent;
        bool enabledBefore;
        bool enabledAfter;
    };
    const Case cases[] = {
        {"untouched, consented, off", false, true, false, true},
        {"untouched, no consent", false, false, false, false},
        {"touched by the user", true, true, false, false},
        {"already on", false, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Signed out; the default is decided regardless of sign-in.
        ShellRig rig(false);
        rig.defaults.setBool(AppDelegate::screenshotPreferenceTouchedKey, c.touched);
        rig.permissions.screenTextConsent = c.consent;
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.screenshotOCRContextEnabled = c.enabledBefore;
        rig.config.setGlobalDefaults(defaults);
        AppDelegate delegate(rig.delegateServices());
        delegate.applicationDidFinishLaunching();
        test::settle();
        // Only an untouched preference with consent is turned on: the first row goes from off to
        // on, the rows without consent or touched by the user stay off, and one already on stays
        // on.
        EXPECT_EQ(rig.config.globalDefaults().screenshotOCRContextEnabled, c.enabledAfter);
        // Turning it on doesn't mark it touched, so the user's own later change is still told
        // apart.
        EXPECT_EQ(rig.defaults.boolValue(AppDelegate::screenshotPreferenceTouchedKey).value_or(false), c.touched);
        test::waitForLaunchChecks(delegate);
    }
}

TEST(AppDelegateTest, OnboardingDecision)
{
    struct Case
    {
        bool signedIn;
        bool accessibility;
        bool completed;
        bool shown;
    };
    const Case cases[] = {
        {false, false, false, true}, {false, true, true, true}, {true, false, true, true},
        {true, true, false, true},   {true, true, true, false},
    };
    for (const Case &c : cases) {
        // The trace prints the three inputs as digits.
        SCOPED_TRACE(testing::Message() << c.signedIn << c.accessibility << c.completed);
        ShellRig rig(c.signedIn);
        rig.permissions.syntheticInput = c.accessibility;
        rig.defaults.setBool(AppDelegate::onboardingCompletedKey, c.completed);
        AppDelegate delegate(rig.delegateServices());
        // The decision is checked before launch, straight from the delegate.
        EXPECT_EQ(delegate.shouldShowOnboarding(), c.shown);
        // The download is marked skipped, so none starts during the launch.
        rig.config.setSttConfig([&] {
            STTConfig config = rig.config.sttConfig();
            config.autoDownloadState = AutoDownloadState::skipped;
            return config;
        }());
        delegate.applicationDidFinishLaunching();
        if (c.shown)
            EXPECT_TRUE(waitUntil([&] { return delegate.menuBarController()->onboardingWindow(); }));
        else
            waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(delegate.menuBarController()->onboardingWindow() != nullptr, c.shown);
    }
}

// A returning user whose keyring is locked at start is no new user: no Welcome, the tray says why
// and tries again, and the key is read as soon as the keyring is unlocked. When the keyring then
// holds no key after all, the onboarding comes as at any start without one.
TEST(AppDelegateTest, AReturningUserWithALockedKeyringStaysOutOfTheOnboarding)
{
    struct Case
    {
        const char *name;
        bool keyStored;
        bool completed;
        bool onboardingAtStart;
        bool onboardingAfterUnlock;
    };
    const Case cases[] = {
        {"returning user", true, true, false, false},
        {"returning user without a key after all", false, true, false, true},
        // Its sign-in screen says why the key is missing.
        {"onboarding never completed", true, false, true, true},
    };
    const QString lockedLine = QStringLiteral("Keyring locked — your key can't be read yet");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(false);
        if (c.keyStored)
            rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                     test::storedKey);
        // Every read fails as locked until the test unlocks the store.
        rig.secrets.failReadsWith = SecretStoreStatus::locked;
        // Loading the keys meets the lock, which the delegate then sees.
        runTask(rig.auth.loadStoredKeys());
        // Synthetic input is granted, so only the key and the completed flag decide the
        // onboarding.
        rig.permissions.syntheticInput = true;
        rig.defaults.setBool(AppDelegate::onboardingCompletedKey, c.completed);
        STTConfig config = rig.config.sttConfig();
        config.autoDownloadState = AutoDownloadState::skipped;
        // Skipped, so no model download runs during the launch.
        rig.config.setSttConfig(config);

        AppDelegate delegate(rig.delegateServices());
        EXPECT_EQ(delegate.shouldShowOnboarding(), c.onboardingAtStart);
        delegate.applicationDidFinishLaunching();
        MenuBarController *controller = delegate.menuBarController();
        if (c.onboardingAtStart) {
            ASSERT_TRUE(waitUntil([&] { return controller->onboardingWindow(); }));
        } else {
            // The launch's checks end with a word of why nothing works.
            ASSERT_TRUE(waitUntil([&] { return !rig.toasts.isEmpty(); }));
            EXPECT_EQ(rig.toasts, QStringList {QStringLiteral("Keyring locked — tap to try again")});
            EXPECT_EQ(rig.toastSeconds, AppDelegate::keyringToastSeconds);
            EXPECT_EQ(controller->onboardingWindow(), nullptr);
        }
        test::settle();
        // The shortcuts stay off while the key is unread.
        EXPECT_FALSE(rig.hotkeys.isRunning());
        QList<StatusMenuItem> menu = controller->menuModel();
        // The menu opens with a disabled line naming the lock, a Try Again item and a separator.
        ASSERT_GE(menu.size(), 3);
        EXPECT_EQ(menu[0].title, lockedLine);
        EXPECT_FALSE(menu[0].enabled);
        EXPECT_EQ(menu[1].title, QStringLiteral("Try Again"));
        EXPECT_EQ(menu[1].action, StatusMenuAction::retryKeyring);
        EXPECT_TRUE(menu[2].isSeparator());
        EXPECT_EQ(controller->statusItem()->icon()->toolTip(),
                  QStringLiteral("Quillbend Parlex — your key can't be read from the keyring yet"));

        // Still locked: the keyring is asked again (its prompt), and nothing else changes.
        int reads = rig.secrets.reads;
        controller->perform(StatusMenuAction::retryKeyring);
        ASSERT_TRUE(waitUntil([&] { return rig.secrets.reads > reads && !rig.auth.isLoadingStoredKeys(); }));
        // The toast's tap is tried as a second retry only when the toast left one.
        if (rig.toastTap) {
            reads = rig.secrets.reads;
            rig.toastTap();
            ASSERT_TRUE(waitUntil([&] { return rig.secrets.reads > reads && !rig.auth.isLoadingStoredKeys(); }));
        }
        test::settle();
        // Still locked after both retries, with the menu and the onboarding as they were.
        EXPECT_TRUE(rig.auth.isKeyringLocked());
        EXPECT_EQ(controller->menuModel().first().title, lockedLine);
        EXPECT_EQ(controller->onboardingWindow() != nullptr, c.onboardingAtStart);

        // The user unlocks it: the key is read without another word.
        rig.secrets.unlock();
        ASSERT_TRUE(waitUntil([&] { return !rig.auth.isLoadingStoredKeys() && !rig.auth.keyringProblem(); }));
        test::settle();
        // Signed in, and the shortcuts running, only when a key was stored.
        EXPECT_EQ(rig.auth.isAuthenticated(), c.keyStored);
        EXPECT_EQ(rig.hotkeys.isRunning(), c.keyStored);
        if (c.onboardingAfterUnlock)
            EXPECT_TRUE(waitUntil([&] { return controller->onboardingWindow(); }));
        else
            EXPECT_EQ(controller->onboardingWindow(), nullptr);
        menu = controller->menuModel();
        ASSERT_FALSE(menu.isEmpty());
        // The lock lines are gone: a signed-in menu begins with Start Dictation, a signed-out one
        // with Transcription Method.
        EXPECT_EQ(menu[0].title,
                  c.keyStored ? QStringLiteral("Start Dictation") : QStringLiteral("Transcription Method"));
        EXPECT_EQ(controller->statusItem()->icon()->toolTip(), QStringLiteral("Quillbend Parlex"));
        if (QWidget *onboarding = controller->onboardingWindow())
            onboarding->close();
        delegate.applicationWillTerminate();
    }
}

TEST(AppDelegateTest, AutomaticDownloadOfTheRecommendedModel)
{
    using S = AutoDownloadState;
    struct Case
    {
        const char *name;
        S state;
        // Whether the recommended model is already on disk before the check runs.
        bool present;
        bool downloadFails;
        bool userSelectedService;
        // How many downloads the check itself must make.
        int downloads;
        S after;
        // Whether the check must switch the chosen model to the recommended one.
        bool modelSet;
    };
    // A model already on disk is marked completed with no download; a recorded completion with no
    // file downloads again; a failure or opt-out with nothing on disk is left alone; and a service
    // the user chose keeps its model even after the download.
    const Case cases[] = {
        {"on disk, failed before", S::failed, true, false, false, 0, S::completed, false},
        {"on disk, opted out", S::optedOut, true, false, false, 0, S::completed, false},
        {"pending", S::pending, false, false, false, 1, S::completed, true},
        {"interrupted by a quit", S::inProgress, false, false, false, 1, S::completed, true},
        {"recorded but missing", S::completed, false, false, false, 1, S::completed, true},
        {"user chose a service before", S::pending, false, false, true, 1, S::completed, false},
        {"download fails", S::pending, false, true, false, 1, S::failed, false},
        {"failed before: no retry", S::failed, false, false, false, 0, S::failed, false},
        {"skipped", S::skipped, false, false, false, 0, S::skipped, false},
        {"opted out", S::optedOut, false, false, false, 0, S::optedOut, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(false);
        if (c.present)
            runTask(rig.models.downloadModel(WhisperKitModel::smallEn));
        const int downloadsBefore = rig.engine.downloadCount;
        if (c.downloadFails)
            rig.engine.downloadFailure = QStringLiteral("no network");
        STTConfig config = rig.config.sttConfig();
        config.autoDownloadState = c.state;
        config.userSelectedService = c.userSelectedService;
        // Starts from the other model, so any switch to the recommended one shows.
        config.whisperKitModel = WhisperKitModel::tinyEn;
        rig.config.setSttConfig(config);
        AppDelegate delegate(rig.delegateServices());

        // The check runs on its own, without a launch.
        runTask(delegate.checkAutoDownload());

        EXPECT_EQ(rig.engine.downloadCount - downloadsBefore, c.downloads);
        EXPECT_EQ(rig.config.sttConfig().autoDownloadState, c.after);
        EXPECT_EQ(rig.config.sttConfig().whisperKitModel == WhisperKitModel::smallEn, c.modelSet);
        // Success means one download that didn't fail; only then is the model recorded as
        // downloaded and prewarmed.
        const bool succeeded = c.downloads == 1 && !c.downloadFails;
        EXPECT_EQ(rig.config.sttConfig().whisperKitDownloadedModels.contains(WhisperKitModel::smallEn), succeeded);
        EXPECT_EQ(rig.prewarmed,
                  succeeded ? QList<WhisperKitModel> {WhisperKitModel::smallEn} : QList<WhisperKitModel> {});
        if (c.downloadFails) {
            // A failure is reported once, with a toast that lasts two seconds.
            ASSERT_EQ(rig.toasts, QStringList {"Model download failed — tap to fix"});
            EXPECT_EQ(rig.toastSeconds, 2.0);
            // Tapping the toast asks the notifier to open the transcription preferences, once.
            QSignalSpy opened(&DictationNotifier::shared(), &DictationNotifier::openPreferencesTranscription);
            rig.toastTap();
            EXPECT_EQ(opened.count(), 1);
        } else {
            EXPECT_TRUE(rig.toasts.isEmpty());
        }
    }
}

} // namespace
} // namespace quill
