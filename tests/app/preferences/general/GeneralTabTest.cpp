// The General tab over fakes: the shortcut badges and captions, the behaviour switch stored
// with the shortcuts, the recorder's states (one window at a time, the copy it was opened with,
// Clear, the close button), launch at login with a login item that refuses, and the update
// channel and check through an update manager over a fake updater.
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/general/GeneralPreferencesView.h"
#include "app/preferences/general/HotkeyRecorderWindow.h"
#include "app/updates/UpdateManager.h"
#include "desktop/HotkeyManager.h"
#include "support/FakeGlobalShortcutsHook.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeKeyboardLayout.h"
#include "support/FakeLoginItem.h"
#include "support/FakeUpdater.h"
#include "support/FakeUrlOpener.h"
#include "support/TaskRunner.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace quill {
namespace {

using test::waitUntil;
using Badge = GeneralPreferencesViewModel::Badge;

constexpr quint32 scanP = 33;
// Update settings handed to the rig's UpdateManager; the beta check later in this file expects the
// fake updater to receive betaFeed, whose host is the second of these names, and the third field
// is left empty.
const UpdateSettings feeds {QStringLiteral("releases.quillbend.example"), QStringLiteral("beta.quillbend.example"), {}};
const QUrl betaFeed(QStringLiteral("https://beta.quillbend.example/parlex/beta/appcast.xml"));
// Captions the view model and the view's label are expected to show for each channel; both the
// view-model and the widget tests compare against these same strings.
const QString stableCaption = QStringLiteral("Stable channel includes production releases.");
const QString betaCaption = QStringLiteral("Beta channel includes early releases for testing new features.");

// Wires a view model to the real HotkeyManager and UpdateManager over in-memory and fake services.
// Members are built in declaration order, so store and hook exist before hotkeys takes them, and
// store, updater and opener exist before updates takes their addresses. The view model only gets
// pointers into the rig, so the rig must outlive every view model and view made from it.
struct GeneralTabRig
{
    GeneralTabRig()
    {
        // Lets a press with scan code scanP record the key "p", which recordSuperShiftP relies on
        // to produce the "Shift+Super+P" badge.
        layout.names = {{scanP, "p"}};
        // Starting the manager here means every test begins with its shortcuts already in effect,
        // the state the recorder suspends and later restores.
        hotkeys.start();
    }

    // Returns a fresh Services value on each call, so a test can change a copy (drop updates, set
    // an executable) without affecting the rig. Beep is a no-op, so rejected keys make no sound.
    // Executable is left unset here; only the command-line tests fill it in.
    GeneralPreferencesViewModel::Services services()
    {
        GeneralPreferencesViewModel::Services result;
        result.hotkeys = &hotkeys;
        result.loginItem = &loginItem;
        result.updates = &updates;
        result.keyboardLayout = &layout;
        result.beep = [] {};
        return result;
    }

    // Reads back what HotkeyManager persisted. If nothing was stored, value_or gives an empty byte
    // array, fromJson yields a null document, and object() is empty, so every lookup on the result
    // returns an undefined QJsonValue rather than failing.
    QJsonObject storedShortcuts() const
    {
        return QJsonDocument::fromJson(store.value(HotkeyConfig::storeKey).value_or(QByteArray())).object();
    }

    InMemoryKeyValueStore store;
    test::FakeKeyboardHook hook;
    HotkeyManager hotkeys {store, hook};
    test::FakeLoginItem loginItem;
    test::FakeKeyboardLayout layout;
    test::FakeUpdater updater;
    test::FakeUrlOpener opener;
    // The update manager reads and writes its channel in the same store as the shortcuts, which
    // lets the channel tests inspect UpdateManager::channelKey directly.
    UpdateManager updates {{&store, &updater, &opener, nullptr, feeds, {}}};
};

// Records Super+Shift+P in the open recorder and saves it.
void recordSuperShiftP(GeneralPreferencesViewModel &vm)
{
    // ASSERT inside a void helper returns only from this helper; the calling test then goes on and
    // fails at its own later checks.
    ASSERT_TRUE(vm.recorder());
    // MetaModifier is what the badges render as "Super", so this press yields "Shift+Super+P" on
    // whichever shortcut the open recorder edits.
    vm.recorder()->keyPressed(Qt::Key_P, scanP, Qt::MetaModifier | Qt::ShiftModifier);
    vm.recorder()->save();
}

// A rig with nothing stored shows the default HotkeyConfig's six shortcuts, all marked as
// configured.
TEST(GeneralTab, AFreshConfigurationShowsTheBuiltInShortcutsInWords)
{
    GeneralTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    const std::pair<HotkeyType, QString> rows[] = {
        {HotkeyType::dictation, "Ctrl+Shift+Space"},   {HotkeyType::pasteLast, "Shift+Super+V"},
        {HotkeyType::modeTranscription, "Ctrl+Alt+1"}, {HotkeyType::modeCleanup, "Ctrl+Alt+2"},
        {HotkeyType::modeClarify, "Ctrl+Alt+3"},       {HotkeyType::modePolish, "Ctrl+Alt+4"},
    };
    // The streamed text names the failing row, because the loop would otherwise report every
    // failure at the same place.
    for (const auto &[type, text] : rows)
        EXPECT_EQ(vm.badge(type), (Badge {text, true})) << text.toStdString();
    // The default configuration starts in toggle mode, and its caption is the press-once wording;
    // switching it off changes the caption, as the next test shows.
    EXPECT_TRUE(vm.dictationToggleMode());
    EXPECT_EQ(vm.dictationCaption(), QStringLiteral("Press once to start, press again to stop"));

    // Only the key decides.
    EXPECT_EQ(GeneralPreferencesViewModel::badge(Shortcut {QString(), {QStringLiteral("control")}}),
              (Badge {QStringLiteral("Not configured"), false}));
    // The static badge capitalises the stored key name: "f5" with no modifiers reads "F5" and
    // counts as configured.
    EXPECT_EQ(GeneralPreferencesViewModel::badge(Shortcut {QStringLiteral("f5"), {}}), (Badge {"F5", true}));
}

// The view model snapshots the manager's configuration in its constructor and keeps that copy
// afterwards.
TEST(GeneralTab, TheConfigurationIsCopiedOnceWhenTheTabIsMade)
{
    GeneralTabRig rig;
    HotkeyConfig changed;
    changed.pasteLastKey = QStringLiteral("b");
    // Applied before construction, so the snapshot already has "b".
    rig.hotkeys.updateConfig(changed);
    GeneralPreferencesViewModel vm(rig.services());
    EXPECT_EQ(vm.badge(HotkeyType::pasteLast).text, QStringLiteral("Shift+Super+B"));
    changed.pasteLastKey = QStringLiteral("c");
    // Changed after construction: the badge below still reads B, because the view model does not
    // follow later updates made directly on the manager.
    rig.hotkeys.updateConfig(changed);
    EXPECT_EQ(vm.badge(HotkeyType::pasteLast).text, QStringLiteral("Shift+Super+B"));
}

// Flipping the behaviour switch sends the whole configuration to the manager, which also persists
// it.
TEST(GeneralTab, TheBehaviourSwitchHandsTheWholeConfigurationOverAndIsStored)
{
    GeneralTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    vm.setDictationToggleMode(false);
    EXPECT_EQ(vm.dictationCaption(), QStringLiteral("Hold to record, speaks naturally and writes in your voice"));
    EXPECT_FALSE(rig.hotkeys.config().dictationToggleMode);
    // The stored JSON keeps the toggle flag under "rewriteToggleMode".
    EXPECT_EQ(rig.storedShortcuts().value(QStringLiteral("rewriteToggleMode")), QJsonValue(false));
    // "rewriteKey" holding the default "space" shows the whole configuration was written out, not
    // only the flag that changed.
    EXPECT_EQ(rig.storedShortcuts().value(QStringLiteral("rewriteKey")), QJsonValue(QStringLiteral("space")));
}

TEST(GeneralTab, OneRecorderAtATimeEditsTheShortcutItWasOpenedFor)
{
    GeneralTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    // Counts how many recorders actually open, as distinct from how many times "Change..." is
    // pressed.
    QSignalSpy opened(&vm, &GeneralPreferencesViewModel::recorderOpened);
    EXPECT_FALSE(vm.showingHotkeyRecorder());

    vm.editHotkey(HotkeyType::pasteLast);
    EXPECT_TRUE(vm.showingHotkeyRecorder());
    EXPECT_EQ(vm.editingHotkey(), HotkeyType::pasteLast);
    ASSERT_EQ(opened.size(), 1);
    // A QPointer becomes null when the recorder object is deleted; the check after the save uses
    // this to see that the first recorder is eventually destroyed.
    QPointer<HotkeyRecorder> first = vm.recorder();
    EXPECT_EQ(first->hotkeyType(), HotkeyType::pasteLast);

    // Another row's "Change..." meanwhile opens nothing.
    vm.editHotkey(HotkeyType::modePolish);
    // editingHotkey follows the latest request even though no second recorder opens, yet the open
    // recorder still edits pasteLast.
    EXPECT_EQ(vm.editingHotkey(), HotkeyType::modePolish);
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(vm.recorder(), first);

    // The keys go to the recorder opened for pasteLast, so pasteLast changes and modePolish keeps
    // Ctrl+Alt+4, even though editingHotkey names modePolish.
    recordSuperShiftP(vm);
    // The recorder reports its end through a delayed callback, so the tab closes it only after the
    // event loop has run.
    ASSERT_TRUE(waitUntil([&] { return !vm.showingHotkeyRecorder(); }));
    EXPECT_EQ(vm.badge(HotkeyType::pasteLast).text, QStringLiteral("Shift+Super+P"));
    EXPECT_EQ(vm.badge(HotkeyType::modePolish).text, QStringLiteral("Ctrl+Alt+4"));
    EXPECT_EQ(rig.hotkeys.config().pasteLastKey, QStringLiteral("p"));
    // Closing the recorder does not reset editingHotkey; it keeps the last requested row.
    EXPECT_EQ(vm.editingHotkey(), HotkeyType::modePolish);
    // The tab drops its recorder once it has ended; deletion follows a moment later, so the check
    // after this one waits for the QPointer to clear.
    EXPECT_FALSE(vm.recorder());
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));

    // Clear: the row reads "Not configured".
    vm.editHotkey(HotkeyType::pasteLast);
    // Two opens so far: the pasteLast recorder that saved, and this one.
    ASSERT_EQ(opened.size(), 2);
    vm.recorder()->clear();
    ASSERT_TRUE(waitUntil([&] { return !vm.showingHotkeyRecorder(); }));
    // Clearing empties both key and modifiers, and a shortcut with no key reads "Not configured"
    // and counts as unconfigured.
    EXPECT_EQ(vm.badge(HotkeyType::pasteLast), (Badge {QStringLiteral("Not configured"), false}));
    EXPECT_TRUE(rig.hotkeys.config().pasteLastKey.isEmpty());

    // Cancel changes nothing and lets the next "Change..." open a recorder.
    vm.editHotkey(HotkeyType::dictation);
    vm.recorder()->cancel();
    ASSERT_TRUE(waitUntil([&] { return !vm.showingHotkeyRecorder(); }));
    EXPECT_EQ(vm.badge(HotkeyType::dictation).text, QStringLiteral("Ctrl+Shift+Space"));
    vm.editHotkey(HotkeyType::modeClarify);
    // Four opens in all: pasteLast (saved), pasteLast (cleared), dictation (cancelled) and
    // modeClarify. The last one succeeds only because the cancelled recorder had already been
    // released.
    EXPECT_EQ(opened.size(), 4);
}

// A recorder saves the configuration it was given at open time, with only its own shortcut
// changed. Edits made elsewhere while it is open are therefore overwritten.
TEST(GeneralTab, TheRecorderHandsBackTheCopyItWasOpenedWith)
{
    GeneralTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    vm.editHotkey(HotkeyType::modePolish);
    // Turned while the recorder is open: its save brings the old behaviour back.
    vm.setDictationToggleMode(false);
    // The switch takes effect in the manager immediately, while the recorder's copy still holds
    // true.
    EXPECT_FALSE(rig.hotkeys.config().dictationToggleMode);
    recordSuperShiftP(vm);
    ASSERT_TRUE(waitUntil([&] { return !vm.showingHotkeyRecorder(); }));
    // Saving the copy restores toggle mode in both the manager and the tab, which takes up
    // whatever the recorder handed back.
    EXPECT_TRUE(vm.dictationToggleMode());
    EXPECT_TRUE(rig.hotkeys.config().dictationToggleMode);
    EXPECT_EQ(vm.badge(HotkeyType::modePolish).text, QStringLiteral("Shift+Super+P"));
}

TEST(GeneralTab, LaunchAtLoginFollowsTheLoginItemAndTurnsBackWhenRefused)
{
    // Runs in both directions: the tab reads the login item's current state, and one flip performs
    // exactly one write.
    for (const bool enabled : {false, true}) {
        GeneralTabRig rig;
        rig.loginItem.enabled = enabled;
        GeneralPreferencesViewModel vm(rig.services());
        EXPECT_EQ(vm.launchAtLogin(), enabled);
        vm.setLaunchAtLogin(!enabled);
        EXPECT_EQ(vm.launchAtLogin(), !enabled);
        EXPECT_EQ(rig.loginItem.enabled, !enabled);
        EXPECT_EQ(rig.loginItem.writes, 1);
    }

    GeneralTabRig rig;
    // Every write is refused.
    rig.loginItem.failWrites = true;
    GeneralPreferencesViewModel vm(rig.services());
    QSignalSpy changed(&vm, &GeneralPreferencesViewModel::changed);
    vm.setLaunchAtLogin(true);
    EXPECT_FALSE(vm.launchAtLogin());
    // One change notification when the switch turns back; the refused attempt still counts as the
    // one write checked next.
    EXPECT_EQ(changed.size(), 1);
    // Turning back asks nothing of the login item.
    EXPECT_EQ(rig.loginItem.writes, 1);
    // The switch already reads off, so asking for off makes no call to the login item.
    vm.setLaunchAtLogin(false);
    EXPECT_EQ(rig.loginItem.writes, 1);
}

TEST(GeneralTab, TheChannelGoesToTheUpdateManagerAtOnceWithoutACheck)
{
    GeneralTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    QSignalSpy changes(&vm, &GeneralPreferencesViewModel::changed);
    EXPECT_TRUE(vm.hasUpdateChannel());
    EXPECT_EQ(vm.updateChannel(), UpdateChannel::stable);
    EXPECT_EQ(vm.updateChannelCaption(), stableCaption);
    // Nothing stored yet, so the stable default comes from the manager rather than from the store.
    EXPECT_FALSE(rig.store.value(UpdateManager::channelKey));

    vm.setUpdateChannel(UpdateChannel::beta);
    // The channel is written to the store as soon as it is chosen, as the text "beta", with no
    // check started (userChecks stays 0).
    EXPECT_EQ(rig.store.value(UpdateManager::channelKey), QByteArray("beta"));
    EXPECT_EQ(vm.updateChannelCaption(), betaCaption);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(rig.updater.userChecks, 0);

    // A channel chosen elsewhere shows at once.
    rig.updates.setCurrentChannel(UpdateChannel::stable);
    EXPECT_EQ(vm.updateChannelCaption(), stableCaption);
    EXPECT_EQ(changes.count(), 2);

    // The user's check reads the feed of the channel chosen last.
    vm.setUpdateChannel(UpdateChannel::beta);
    // A check done right after choosing beta reads betaFeed, the beta channel's feed address, and
    // nothing else.
    vm.checkForUpdates();
    EXPECT_EQ(rig.updater.feedAddresses, QList<QUrl> {betaFeed});

    GeneralPreferencesViewModel::Services bare = rig.services();
    // Without an update manager, the tab offers no channel, reads stable, and ignores both setting
    // the channel and checking.
    bare.updates = nullptr;
    GeneralPreferencesViewModel unwired(std::move(bare));
    EXPECT_FALSE(unwired.hasUpdateChannel());
    EXPECT_EQ(unwired.updateChannel(), UpdateChannel::stable);
    unwired.setUpdateChannel(UpdateChannel::stable);
    unwired.checkForUpdates();
    // Still "beta" from before, so the unwired tab did not write stable to the store.
    EXPECT_EQ(rig.store.value(UpdateManager::channelKey), QByteArray("beta"));
    // The single check is the one made through the wired tab just above; the unwired tab's check
    // added none.
    EXPECT_EQ(rig.updater.userChecks, 1);
}

// Where the desktop binds the shortcuts (its portal): the tab shows what it assigned.
struct PortalTabRig
{
    // The route is set before start, so the manager comes up with the desktop portal binding the
    // shortcuts through the fake global-shortcuts hook.
    PortalTabRig()
    {
        hotkeys.setRoute(ShortcutRoute::desktopPortal);
        hotkeys.start();
    }

    // No update manager or keyboard layout is wired in. The executable is set so the tab can build
    // command lines when the desktop leaves the shortcuts unbound.
    GeneralPreferencesViewModel::Services services()
    {
        GeneralPreferencesViewModel::Services result;
        result.hotkeys = &hotkeys;
        result.loginItem = &loginItem;
        result.beep = [] {};
        result.executable = QStringLiteral("/usr/bin/quillbend");
        return result;
    }

    // Declaration order again lets hotkeys take store and hook by reference, since both are built
    // first.
    InMemoryKeyValueStore store;
    test::FakeGlobalShortcutsHook hook;
    HotkeyManager hotkeys {store, hook};
    test::FakeLoginItem loginItem;
};

TEST(GeneralTabOnThePortal, TheBadgesShowTheTriggersTheDesktopAssigned)
{
    PortalTabRig rig;
    // Right after start, the shortcuts have been requested but not assigned, so the badge reads
    // "Not configured".
    GeneralPreferencesViewModel vm(rig.services());
    // Asked for, not bound yet.
    EXPECT_EQ(vm.badge(HotkeyType::dictation), (Badge {"Not configured", false}));
    QSignalSpy changed(&vm, &GeneralPreferencesViewModel::changed);
    // The trigger text comes from the desktop and is shown exactly as given, e.g. "Meta+V" rather
    // than the tab's own "Super" wording.
    rig.hook.assign({{"dictation", "Ctrl+Alt+D"}, {"paste-last", "Meta+V"}, {"mode-polish", ""}});
    // At least one notification: a single assignment may produce more than one.
    EXPECT_GE(changed.size(), 1);
    EXPECT_EQ(vm.badge(HotkeyType::dictation), (Badge {"Ctrl+Alt+D", true}));
    EXPECT_EQ(vm.badge(HotkeyType::pasteLast), (Badge {"Meta+V", true}));
    // Bound without keys, or not bound at all.
    EXPECT_EQ(vm.badge(HotkeyType::modePolish), (Badge {"Not configured", false}));
    EXPECT_EQ(vm.badge(HotkeyType::modeCleanup), (Badge {"Not configured", false}));
    // With every request answered and no problem reported, no commands are offered.
    EXPECT_TRUE(vm.commands().isEmpty());
}

TEST(GeneralTabOnThePortal, ChangeOpensTheDesktopsDialogOrSaysWhereItIs)
{
    for (const bool canConfigure : {false, true}) {
        SCOPED_TRACE(canConfigure ? "with a dialog" : "without");
        PortalTabRig rig;
        rig.hook.canConfigure = canConfigure;
        GeneralPreferencesViewModel vm(rig.services());
        // Whether the tab can open the desktop's dialog follows the hook's canConfigure, and the
        // note wording depends on it.
        EXPECT_EQ(vm.canChangeShortcuts(), canConfigure);
        EXPECT_EQ(vm.desktopNote(),
                  canConfigure
                      ? QStringLiteral("Your desktop assigns these shortcuts: Change... opens its settings for "
                                       "them.")
                      : QStringLiteral("Your desktop assigns these shortcuts. Change them in its keyboard "
                                       "settings, where they are listed under Quillbend Parlex (on KDE "
                                       "Plasma: System Settings → Keyboard → Shortcuts)."));
        vm.editHotkey(HotkeyType::pasteLast);
        // "Change..." goes to the hook in both cases, one configure call each, whether or not a
        // dialog exists.
        EXPECT_EQ(rig.hook.configureCalls, 1);
        // Never our recorder: its keys would mean nothing to the desktop.
        EXPECT_FALSE(vm.recorder());
        EXPECT_FALSE(vm.showingHotkeyRecorder());
        // With no recorder opened, the shortcuts are never suspended.
        EXPECT_FALSE(rig.hotkeys.isSuspended());
    }
}

TEST(GeneralTabOnThePortal, WhenTheDesktopDidNotBindThemTheCommandsAreOffered)
{
    PortalTabRig rig;
    GeneralPreferencesViewModel vm(rig.services());
    // The spy is never cleared, so across the cases it only grows; hence the at-least-one checks.
    QSignalSpy changed(&vm, &GeneralPreferencesViewModel::changed);
    // Starting again asks once more only where the desktop could answer otherwise.
    const struct
    {
        KeyboardHook::Problem problem;
        const char *noteStart;
        bool askAgain;
    } cases[] = {
        {KeyboardHook::Problem::refused, "Your desktop didn't set up the keyboard shortcuts.", true},
        {KeyboardHook::Problem::unanswered, "Your desktop didn't set up the keyboard shortcuts.", true},
        // Another desktop's backend behind the portal: as on a desktop without it.
        {KeyboardHook::Problem::unavailable, "This desktop doesn't let applications set keyboard shortcuts.", false},
        // Success with some left unbound (Plasma 5.27's bind).
        {KeyboardHook::Problem::unbound, "Your desktop didn't bind the shortcuts marked “Not configured”.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.noteStart);
        // Each problem replaces the previous one on the same rig, and each brings the same two
        // commands built from the rig's executable.
        rig.hook.setProblem(c.problem);
        EXPECT_GE(changed.size(), 1);
        ASSERT_EQ(vm.commands().size(), 2);
        EXPECT_EQ(vm.commands().at(0).commandLine, QStringLiteral("/usr/bin/quillbend --toggle-dictation"));
        EXPECT_TRUE(vm.desktopNote().startsWith(QString::fromUtf8(c.noteStart))) << vm.desktopNote().toStdString();
        // Only refused and unanswered mention trying "again" in the note; unavailable and unbound
        // do not.
        EXPECT_EQ(vm.desktopNote().contains(QStringLiteral("again")), c.askAgain) << vm.desktopNote().toStdString();
    }
    // Once the problem is cleared, the commands disappear again.
    rig.hook.setProblem(KeyboardHook::Problem::none);
    EXPECT_TRUE(vm.commands().isEmpty());
}

// With the command route over an ordinary keyboard hook, the tab shows command lines and still
// keeps its own recorder.
TEST(GeneralTabWithCommands, TheCommandLinesOfTheRunningExecutableAreShown)
{
    GeneralTabRig rig;
    rig.hotkeys.setRoute(ShortcutRoute::desktopCommand);
    GeneralPreferencesViewModel::Services services = rig.services();
    // The space in this path is why the expected command lines wrap it in single quotes.
    services.executable = QStringLiteral("/opt/Quill Bend/quillbend");
    GeneralPreferencesViewModel vm(std::move(services));
    EXPECT_EQ(vm.commands(),
              (QList<GeneralPreferencesViewModel::Command> {
                  {"Start or stop a dictation:", "'/opt/Quill Bend/quillbend' --toggle-dictation"},
                  {"Paste the last dictation again:", "'/opt/Quill Bend/quillbend' --paste-last"},
              }));
    EXPECT_TRUE(
        vm.desktopNote().contains(QStringLiteral("Settings → Keyboard → Keyboard Shortcuts → Custom Shortcuts")));
    // Our own shortcuts still work in X11 windows, and are still ours to change.
    EXPECT_TRUE(vm.canChangeShortcuts());
    EXPECT_EQ(vm.badge(HotkeyType::dictation), (Badge {"Ctrl+Shift+Space", true}));
    vm.editHotkey(HotkeyType::dictation);
    EXPECT_TRUE(vm.recorder());
}

// A path made only of letters, digits, slashes, dots and hyphens stays bare. One containing a
// space, a quote or a $ is wrapped in single quotes. An embedded quote becomes '\'' (close the
// quotes, an escaped quote, reopen), so "it's" turns into 'it'\''s'.
TEST(GeneralTabWithCommands, TheExecutableIsQuotedAsAShellReadsIt)
{
    const std::pair<QString, QString> rows[] = {
        {"/usr/bin/quillbend", "/usr/bin/quillbend"},
        {"/home/ana/build-release/src/app/quillbend", "/home/ana/build-release/src/app/quillbend"},
        {"/home/ana/My Apps/quillbend", "'/home/ana/My Apps/quillbend'"},
        {"/home/ana/it's/quillbend", "'/home/ana/it'\\''s/quillbend'"},
        {"/home/ana/$HOME/quillbend", "'/home/ana/$HOME/quillbend'"},
    };
    for (const auto &[path, quoted] : rows)
        EXPECT_EQ(GeneralPreferencesViewModel::shellQuoted(path), quoted);
}

// The tab's widgets offscreen: the buttons drive the view model, a refused login item turns the
// switch back, and the recorder's window closed with its close button ends the recording.
TEST(GeneralTabView, ClosingTheRecorderWindowEndsTheRecording)
{
    GeneralTabRig rig;
    GeneralPreferencesView view(rig.services());
    // Shown so that isVisible on the recorder window reflects its own state.
    view.show();
    // Clicking the row's button opens a recorder window titled after the row's shortcut.
    view.changeButton(HotkeyType::modeCleanup)->click();
    QPointer<HotkeyRecorderWindow> window = view.recorderWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Record Cleanup Mode Hotkey"));

    view.changeButton(HotkeyType::modeClarify)->click();
    // A second click while one is open reuses the same window, matching the one-recorder rule in
    // the view model.
    EXPECT_EQ(view.recorderWindow(), window);

    // Closing with the window's own close button acts as Cancel. The tab hears of it through the
    // delayed callback, which is why the next line waits.
    window->close();
    ASSERT_TRUE(waitUntil([&] { return !view.viewModel().showingHotkeyRecorder(); }));
    // The window goes with its recorder; the next "Change..." opens a new one.
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    view.changeButton(HotkeyType::modeClarify)->click();
    ASSERT_TRUE(view.recorderWindow());
    EXPECT_EQ(view.recorderWindow()->windowTitle(), QStringLiteral("Record Clarify Mode Hotkey"));
}

TEST(GeneralTabView, TheSwitchesShowWhatTheViewModelKeeps)
{
    GeneralTabRig rig;
    // Every login-item write is refused, so the launch switch below should snap back.
    rig.loginItem.failWrites = true;
    GeneralPreferencesView view(rig.services());
    // The behaviour switch starts checked because the default configuration is in toggle mode.
    EXPECT_TRUE(view.behaviorToggle()->isChecked());
    view.behaviorToggle()->click();
    EXPECT_FALSE(rig.hotkeys.config().dictationToggleMode);
    EXPECT_EQ(view.dictationCaption()->text(),
              QStringLiteral("Hold to record, speaks naturally and writes in your voice"));

    view.launchAtLoginToggle()->click();
    // The refused write leaves the switch unchecked even though the click checked it, and exactly
    // one write was attempted.
    EXPECT_FALSE(view.launchAtLoginToggle()->isChecked());
    EXPECT_EQ(rig.loginItem.writes, 1);
    EXPECT_EQ(view.badge(HotkeyType::dictation)->text(), QStringLiteral("Ctrl+Shift+Space"));
}

TEST(GeneralTabView, ThePickerAndTheButtonGoToTheUpdateManager)
{
    GeneralTabRig rig;
    GeneralPreferencesView view(rig.services());
    // The picker's group holds the buttons by id: 0 is Stable and 1 is Beta.
    QButtonGroup *picker = view.updateChannelPicker()->group();
    ASSERT_EQ(picker->buttons().size(), 2);
    EXPECT_EQ(picker->button(0)->text(), QStringLiteral("Stable"));
    EXPECT_EQ(picker->button(1)->text(), QStringLiteral("Beta"));
    EXPECT_TRUE(view.updateChannelPicker()->isEnabled());
    EXPECT_TRUE(picker->button(0)->isChecked());

    // A click reaches the update manager and the store at once, without starting a check.
    picker->button(1)->click();
    EXPECT_EQ(rig.updates.currentChannel(), UpdateChannel::beta);
    EXPECT_EQ(rig.store.value(UpdateManager::channelKey), QByteArray("beta"));
    EXPECT_EQ(view.updateChannelCaption()->text(), betaCaption);
    EXPECT_EQ(rig.updater.userChecks, 0);

    // A channel set directly on the manager moves the picker's checked button and the caption.
    rig.updates.setCurrentChannel(UpdateChannel::stable);
    EXPECT_TRUE(picker->button(0)->isChecked());
    EXPECT_EQ(view.updateChannelCaption()->text(), stableCaption);

    // Always enabled, even while the tray menu's item is not.
    EXPECT_FALSE(rig.updates.canCheckForUpdates());
    EXPECT_TRUE(view.checkForUpdatesButton()->isEnabled());
    view.checkForUpdatesButton()->click();
    EXPECT_EQ(rig.updater.userChecks, 1);
}

TEST(GeneralTabView, TheCommandsShowWithCopyButtonsOnlyWhereTheyAreNeeded)
{
    {
        GeneralTabRig rig;
        GeneralPreferencesView view(rig.services());
        view.show();
        EXPECT_FALSE(view.desktopNote()->isVisible());
        EXPECT_FALSE(view.commandFields().first()->isVisible());
        EXPECT_TRUE(view.changeButton(HotkeyType::dictation)->isVisible());
    }
    {
        GeneralTabRig rig;
        rig.hotkeys.setRoute(ShortcutRoute::desktopCommand);
        GeneralPreferencesViewModel::Services services = rig.services();
        services.executable = QStringLiteral("/usr/bin/quillbend");
        GeneralPreferencesView view(std::move(services));
        view.show();
        EXPECT_TRUE(view.desktopNote()->isVisible());
        ASSERT_EQ(view.commandFields().size(), 2);
        EXPECT_TRUE(view.commandFields().at(1)->isVisible());
        // The command fields are read-only, and the copy button beside each one puts that field's
        // line on the clipboard.
        EXPECT_TRUE(view.commandFields().at(1)->isReadOnly());
        EXPECT_EQ(view.commandFields().at(1)->text(), QStringLiteral("/usr/bin/quillbend --paste-last"));
        view.copyButtons().at(0)->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("/usr/bin/quillbend --toggle-dictation"));
    }
    {
        PortalTabRig rig;
        GeneralPreferencesView view(rig.services());
        view.show();
        rig.hook.assign({{"dictation", "Ctrl+Alt+D"}});
        EXPECT_EQ(view.badge(HotkeyType::dictation)->text(), QStringLiteral("Ctrl+Alt+D"));
        // On the portal, the tab offers no Change button for the row, and the commands appear only
        // once the hook reports a problem.
        EXPECT_FALSE(view.changeButton(HotkeyType::dictation)->isVisible());
        EXPECT_FALSE(view.commandFields().first()->isVisible());
        rig.hook.setProblem(KeyboardHook::Problem::refused);
        EXPECT_TRUE(view.commandFields().first()->isVisible());
    }
}

} // namespace
} // namespace quill
