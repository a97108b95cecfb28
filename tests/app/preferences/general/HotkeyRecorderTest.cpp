// The shortcut recorder over a fake layout and keyboard hook: which keys and modifiers it
// records and which only beep, Save, Clear and Cancel with their late callbacks, the shortcuts'
// suspension, and its window offscreen: every key is the recorder's, the close button cancels.
#include "app/preferences/general/HotkeyRecorder.h"
#include "app/preferences/general/HotkeyRecorderWindow.h"
#include "desktop/HotkeyManager.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeKeyboardLayout.h"
#include "support/TaskRunner.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace quill {
namespace {

using test::waitUntil;

// X keycodes of a US keyboard.
constexpr quint32 scanA = 38, scanB = 56, scan1 = 10, scanSpace = 65, scanEscape = 9, scanTab = 23, scanKeypad1 = 87,
                  scanW = 25, scanP = 33;

// Returns once a callback the recorder might have scheduled by now would have run: timers of one
// interval fire in the order they were started.
void afterAnyCallback()
{
    // The recorder schedules its callbacks after HotkeyRecorder::callbackDelay. A timer started
    // now with the same interval fires after any of those already started, so once it has fired, a
    // missing callback will not arrive later. ASSERT here only leaves this helper.
    bool passed = false;
    QTimer::singleShot(HotkeyRecorder::callbackDelay, qApp, [&passed] { passed = true; });
    ASSERT_TRUE(waitUntil([&] { return passed; }));
}

// Gives each recorder a running manager over a fake hook, a fake layout, and counters for beeps,
// hand-backs and cancels.
struct RecorderRig
{
    RecorderRig()
    {
        // Names for the scan codes the tests press. A code missing from this map is recorded as
        // "unknown", as the F13 case shows.
        layout.names = {{scanA, "a"},
                        {scanB, "b"},
                        {scan1, "1"},
                        {scanSpace, "space"},
                        {scanEscape, "escape"},
                        {scanTab, "tab"},
                        {scanKeypad1, "numpad1"},
                        {scanW, "w"},
                        {scanP, "p"}};
        // Started so the hook holds the default shortcuts; the suspension tests compare against
        // that grabbed list.
        hotkeys.start();
    }

    // Each call builds a recorder with its own copy of config (default when omitted). The saved
    // callback appends every configuration handed back, and the cancel callback counts calls, so a
    // test can see both whether and how often each one fired.
    std::unique_ptr<HotkeyRecorder> make(HotkeyType type, HotkeyConfig config = {})
    {
        HotkeyRecorder::Services services;
        services.hotkeys = &hotkeys;
        services.layout = &layout;
        services.beep = [this] { ++beeps; };
        return std::make_unique<HotkeyRecorder>(
            type, std::move(config), std::move(services), [this](const HotkeyConfig &handed) { saved.append(handed); },
            [this] { ++cancels; });
    }

    // Reloads from the store, checking what was persisted rather than what the manager holds in
    // memory.
    HotkeyConfig stored() const { return HotkeyConfig::load(store); }

    InMemoryKeyValueStore store;
    test::FakeKeyboardHook hook;
    HotkeyManager hotkeys {store, hook};
    test::FakeKeyboardLayout layout;
    int beeps = 0;
    QList<HotkeyConfig> saved;
    int cancels = 0;
};

TEST(HotkeyRecorder, RecordsAKeyByItsLayoutNameWithTheModifiersInTheirOrder)
{
    using Q = Qt::KeyboardModifier;
    struct Case
    {
        const char *name;
        int key;
        quint32 scan;
        Qt::KeyboardModifiers modifiers;
        // The last three fields matter only when something is recorded.
        QString recorded; // empty: nothing recorded
        QStringList recordedModifiers;
        QString shown;
        bool beeps;
    };
    // Modifiers are stored in the recorder's order (command, shift, option, control) but shown in
    // one fixed order (Ctrl, Alt, Shift, Super). So Control+Shift+Space is stored as shift then
    // control, yet shown as "Ctrl+Shift+Space". A non-modifier key needs at least one real
    // modifier, or it beeps.
    const Case cases[] = {
        {"Super+Shift+A",
         Qt::Key_A,
         scanA,
         Q::MetaModifier | Q::ShiftModifier,
         "a",
         {"command", "shift"},
         "Shift+Super+A",
         false},
        {"Control+Shift+Space: stored in the recorder's order, shown in the one order",
         Qt::Key_Space,
         scanSpace,
         Q::ControlModifier | Q::ShiftModifier,
         "space",
         {"shift", "control"},
         "Ctrl+Shift+Space",
         false},
        {"every modifier",
         Qt::Key_A,
         scanA,
         Q::ControlModifier | Q::AltModifier | Q::ShiftModifier | Q::MetaModifier,
         "a",
         {"command", "shift", "option", "control"},
         "Ctrl+Alt+Shift+Super+A",
         false},
        {"Alt+Escape", Qt::Key_Escape, scanEscape, Q::AltModifier, "escape", {"option"}, "Alt+Esc", false},
        // The key's name, not the character Shift makes of it.
        {"Shift+1", Qt::Key_Exclam, scan1, Q::ShiftModifier, "1", {"shift"}, "Shift+1", false},
        {"Shift+Tab", Qt::Key_Backtab, scanTab, Q::ShiftModifier, "tab", {"shift"}, "Shift+Tab", false},
        {"the keypad flag is no modifier",
         Qt::Key_1,
         scanKeypad1,
         Q::KeypadModifier | Q::ControlModifier,
         "numpad1",
         {"control"},
         "Ctrl+NUMPAD1",
         false},
        {"a key without a name", Qt::Key_F13, 191, Q::ControlModifier, "unknown", {"control"}, "Ctrl+UNKNOWN", false},
        {"A alone", Qt::Key_A, scanA, Q::NoModifier, {}, {}, {}, true},
        {"Escape alone", Qt::Key_Escape, scanEscape, Q::NoModifier, {}, {}, {}, true},
        {"keypad 1 alone", Qt::Key_1, scanKeypad1, Q::KeypadModifier, {}, {}, {}, true},
        {"the group switch is no modifier", Qt::Key_A, scanA, Q::GroupSwitchModifier, {}, {}, {}, true},
        // Modifier keys on their own change nothing, silently.
        {"Shift alone", Qt::Key_Shift, 50, Q::ShiftModifier, {}, {}, {}, false},
        {"Super alone", Qt::Key_Super_L, 133, Q::MetaModifier, {}, {}, {}, false},
        {"Caps Lock", Qt::Key_CapsLock, 66, Q::NoModifier, {}, {}, {}, false},
    };
    // A fresh rig per case, so the beep count starts at zero for each one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecorderRig rig;
        auto recorder = rig.make(HotkeyType::dictation);
        QSignalSpy changed(recorder.get(), &HotkeyRecorder::changed);
        recorder->keyPressed(c.key, c.scan, c.modifiers);
        EXPECT_EQ(rig.beeps, c.beeps ? 1 : 0);
        // A rejected or ignored key leaves the prompt text, keeps Save disabled and emits no
        // change.
        if (c.recorded.isEmpty()) {
            EXPECT_FALSE(recorder->recordedKey());
            EXPECT_EQ(recorder->displayText(), HotkeyRecorder::promptText);
            EXPECT_FALSE(recorder->isSaveEnabled());
            EXPECT_EQ(changed.size(), 0);
        } else {
            EXPECT_EQ(recorder->recordedKey(), c.recorded);
            EXPECT_EQ(recorder->recordedModifiers(), c.recordedModifiers);
            EXPECT_EQ(recorder->displayText(), c.shown);
            EXPECT_TRUE(recorder->isSaveEnabled());
        }
    }
}

TEST(HotkeyRecorder, OnlyTheLastAcceptedCombinationIsSaved)
{
    RecorderRig rig;
    auto recorder = rig.make(HotkeyType::modePolish);
    // Nothing recorded: Save does nothing even when asked.
    recorder->keyPressed(Qt::Key_A, scanA, Qt::NoModifier);
    recorder->save();
    EXPECT_FALSE(recorder->isEnded());
    EXPECT_EQ(rig.beeps, 1);

    recorder->keyPressed(Qt::Key_A, scanA, Qt::MetaModifier | Qt::ShiftModifier);
    // A beep leaves what was recorded.
    recorder->keyPressed(Qt::Key_B, scanB, Qt::NoModifier);
    EXPECT_EQ(rig.beeps, 2);
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Shift+Super+A"));
    // An accepted combination replaces the previous one outright.
    recorder->keyPressed(Qt::Key_B, scanB, Qt::ControlModifier);
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+B"));
    // A held key repeats the same combination.
    recorder->keyPressed(Qt::Key_B, scanB, Qt::ControlModifier);

    QSignalSpy ended(recorder.get(), &HotkeyRecorder::ended);
    recorder->save();
    // One ended signal, emitted straight away on save.
    EXPECT_EQ(ended.size(), 1);
    HotkeyConfig expected;
    expected.modePolishKey = QStringLiteral("b");
    expected.modePolishModifiers = {QStringLiteral("control")};
    // In effect and stored at once; the caller hears of it a moment later.
    EXPECT_EQ(rig.hotkeys.config(), expected);
    EXPECT_EQ(rig.stored(), expected);
    // The hand-back callback runs later, so it is still empty here and arrives exactly once on the
    // next line's wait.
    EXPECT_TRUE(rig.saved.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !rig.saved.isEmpty(); }));
    EXPECT_EQ(rig.saved, QList<HotkeyConfig> {expected});

    // Ended: nothing more is recorded or handed over.
    recorder->keyPressed(Qt::Key_A, scanA, Qt::ControlModifier);
    recorder->save();
    recorder->clear();
    recorder->cancel();
    // After ending, keys, save, clear and cancel are all ignored; the display keeps "Ctrl+B".
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+B"));
    // Waits long enough for any late callback, so the counts below would show one if it had been
    // scheduled.
    afterAnyCallback();
    EXPECT_EQ(rig.saved.size(), 1);
    EXPECT_EQ(rig.cancels, 0);
}

TEST(HotkeyRecorder, SaveAndClearChangeOnlyTheirShortcutOfTheCopy)
{
    HotkeyConfig opened;
    opened.dictationToggleMode = false;
    opened.pasteLastKey = QStringLiteral("f5");
    // Clear discards any recording and clears only the dictation key and modifiers. The rest of
    // the opened copy (toggle off, pasteLast "f5") is applied and stored as it was.
    for (const bool recordFirst : {false, true}) {
        SCOPED_TRACE(recordFirst ? "after a recording" : "without a recording");
        RecorderRig rig;
        auto recorder = rig.make(HotkeyType::dictation, opened);
        if (recordFirst)
            recorder->keyPressed(Qt::Key_A, scanA, Qt::ControlModifier);
        recorder->clear();
        HotkeyConfig expected = opened;
        expected.dictationKey.clear();
        expected.dictationModifiers.clear();
        EXPECT_EQ(rig.hotkeys.config(), expected);
        EXPECT_EQ(rig.stored(), expected);
        ASSERT_TRUE(waitUntil([&] { return !rig.saved.isEmpty(); }));
        EXPECT_EQ(rig.saved.first(), expected);
    }
}

TEST(HotkeyRecorder, CancelTouchesNothing)
{
    RecorderRig rig;
    auto recorder = rig.make(HotkeyType::pasteLast);
    recorder->keyPressed(Qt::Key_A, scanA, Qt::ControlModifier);
    recorder->cancel();
    // The recorder ends at once, but the cancel callback comes only after the delay.
    EXPECT_TRUE(recorder->isEnded());
    EXPECT_EQ(rig.cancels, 0);
    ASSERT_TRUE(waitUntil([&] { return rig.cancels == 1; }));
    // Cancel never writes the store; the store key stays absent and the manager keeps its default
    // configuration.
    EXPECT_FALSE(rig.store.contains(HotkeyConfig::storeKey));
    EXPECT_EQ(rig.hotkeys.config(), HotkeyConfig {});
    EXPECT_TRUE(rig.saved.isEmpty());
}

TEST(HotkeyRecorder, TitlesNameTheShortcut)
{
    const std::tuple<HotkeyType, QString, QString> cases[] = {
        {HotkeyType::dictation, "Record Dictation Hotkey", "Press a key combination for Dictation"},
        {HotkeyType::pasteLast, "Record Paste Last Hotkey", "Press a key combination for Paste Last"},
        {HotkeyType::modeTranscription, "Record Transcription Only Mode Hotkey",
         "Press a key combination for Transcription Only Mode"},
        {HotkeyType::modeCleanup, "Record Cleanup Mode Hotkey", "Press a key combination for Cleanup Mode"},
        {HotkeyType::modeClarify, "Record Clarify Mode Hotkey", "Press a key combination for Clarify Mode"},
        {HotkeyType::modePolish, "Record Polish Mode Hotkey", "Press a key combination for Polish Mode"},
    };
    // One rig serves every case because nothing here ends a recorder.
    RecorderRig rig;
    for (const auto &[type, title, instruction] : cases) {
        auto recorder = rig.make(type);
        EXPECT_EQ(recorder->title(), title);
        EXPECT_EQ(recorder->instruction(), instruction);
        EXPECT_EQ(recorder->displayText(), HotkeyRecorder::promptText);
    }
}

TEST(HotkeyRecorder, TheShortcutsAreLetGoWhileItIsActive)
{
    RecorderRig rig;
    // The shortcuts the started manager grabbed; restoring them means this exact list comes back.
    const QList<KeyCombination> all = rig.hook.grabbed();
    ASSERT_FALSE(all.isEmpty());
    {
        auto recorder = rig.make(HotkeyType::dictation);
        recorder->setShortcutsSuspended(true);
        // Suspending twice is the same as once: a single resume restores everything.
        recorder->setShortcutsSuspended(true);
        EXPECT_TRUE(rig.hook.grabbed().isEmpty());
        recorder->setShortcutsSuspended(false);
        EXPECT_EQ(rig.hook.grabbed(), all);
        // Left suspended: destroying the recorder at the end of the block gives the shortcuts
        // back.
        recorder->setShortcutsSuspended(true);
    }
    // Gone while active.
    EXPECT_EQ(rig.hook.grabbed(), all);

    auto recorder = rig.make(HotkeyType::dictation);
    recorder->setShortcutsSuspended(true);
    recorder->keyPressed(Qt::Key_P, scanP, Qt::AltModifier);
    // Saving while suspended applies the new Alt+P at the moment the recorder ends. After that, an
    // ended recorder's suspend request is ignored, so the manager stays unsuspended.
    recorder->save();
    // The new shortcut is grabbed as the recorder ends, and an ended one takes no more keys.
    EXPECT_TRUE(rig.hook.grabbed().contains((KeyCombination {"p", KeyModifier::alt})));
    recorder->setShortcutsSuspended(true);
    EXPECT_FALSE(rig.hotkeys.isSuspended());
}

// The window, offscreen: laid out as the frames say, every key the recorder's, closing as Cancel.
class HotkeyRecorderWindowTest : public ::testing::Test
{
protected:
    // The window is built on the recorder, and members are destroyed in reverse order, so the
    // window goes before the recorder, and both before the rig.
    void SetUp() override
    {
        recorder = rig.make(HotkeyType::modePolish);
        window = std::make_unique<HotkeyRecorderWindow>(recorder.get());
    }

    // Keys are sent to the focused widget, so the tests wait until the recorder's own view holds
    // the focus. ASSERT here only returns from this helper.
    void showAndFocus()
    {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_TRUE(waitUntil([&] { return window->recorderView()->hasFocus(); }));
    }

    // Keys go where the application's keyboard focus is, as the desktop's would.
    static QWidget *focused() { return QApplication::focusWidget(); }

    RecorderRig rig;
    std::unique_ptr<HotkeyRecorder> recorder;
    std::unique_ptr<HotkeyRecorderWindow> window;
};

TEST_F(HotkeyRecorderWindowTest, IsLaidOutAsAFixedSmallWindow)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Record Polish Mode Hotkey"));
    // Fixed at 400 by 250, so converting a frame from a bottom-left origin gives top = 250 - y -
    // height; e.g. the buttons, 32 high at top 198, sit 20 from the bottom.
    EXPECT_EQ(window->size(), QSize(400, 250));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(window->instructionLabel()->text(), QStringLiteral("Press a key combination for Polish Mode"));
    // The frames, their origin moved from the bottom left to the top left.
    EXPECT_EQ(window->instructionLabel()->geometry(), QRect(20, 30, 360, 40));
    EXPECT_EQ(window->recorderView()->geometry(), QRect(50, 90, 300, 60));
    EXPECT_EQ(window->saveButton()->geometry(), QRect(290, 198, 80, 32));
    EXPECT_EQ(window->cancelButton()->geometry(), QRect(200, 198, 80, 32));
    EXPECT_EQ(window->clearButton()->geometry(), QRect(30, 198, 80, 32));
    // Save starts disabled because nothing is recorded yet; Clear is available at once.
    EXPECT_FALSE(window->saveButton()->isEnabled());
    EXPECT_TRUE(window->clearButton()->isEnabled());
    EXPECT_TRUE(window->recorderView()->showsFocusBorder());
}

TEST_F(HotkeyRecorderWindowTest, KeysThatWouldMoveTheFocusOrTriggerAShortcutAreRecorded)
{
    int closes = 0;
    // A window action bound to Ctrl+W, used to show that the recorder takes the key before any
    // shortcut can fire.
    auto *closeAction = new QAction(window.get());
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(closeAction, &QAction::triggered, window.get(), [&] { ++closes; });
    window->addAction(closeAction);
    showAndFocus();
    // The name for scan code 0 is set before each click, since that is the code these keys are
    // looked up under.
    rig.layout.names.insert(0, QStringLiteral("w"));

    QTest::keyClick(focused(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+W"));
    EXPECT_TRUE(window->saveButton()->isEnabled());

    rig.layout.names.insert(0, QStringLiteral("tab"));
    // Shift+Tab arrives as Backtab and is recorded as Shift+Tab instead of moving the focus back.
    QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Shift+Tab"));
    // Tab alone moves no focus; it is rejected with a beep, the first one.
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_TRUE(window->recorderView()->hasFocus());
    EXPECT_EQ(rig.beeps, 1);

    // Escape and Return alone only beep; the window stays.
    QTest::keyClick(focused(), Qt::Key_Escape);
    QTest::keyClick(focused(), Qt::Key_Return);
    // Escape and Return alone add two more beeps, giving 3, and neither closes the window.
    EXPECT_EQ(rig.beeps, 3);
    EXPECT_TRUE(window->isVisible());

    // A click on a button leaves the keyboard with the recorder.
    window->saveButton()->click();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !rig.saved.isEmpty(); }));
    EXPECT_EQ(rig.saved.first().modePolishKey, QStringLiteral("tab"));
}

TEST_F(HotkeyRecorderWindowTest, ActiveItSuspendsTheShortcutsOtherwiseTheyAreBack)
{
    const QList<KeyCombination> all = rig.hook.grabbed();
    showAndFocus();
    // Suspension follows activation: shortcuts are let go while this window is active and come
    // back when another window is active or it hides.
    EXPECT_TRUE(rig.hook.grabbed().isEmpty());
    // Another window in front.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(rig.hook.grabbed(), all);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_TRUE(rig.hook.grabbed().isEmpty());
    window->hide();
    EXPECT_EQ(rig.hook.grabbed(), all);

    // Gone while active.
    auto second = rig.make(HotkeyType::dictation);
    auto secondWindow = std::make_unique<HotkeyRecorderWindow>(second.get());
    secondWindow->show();
    secondWindow->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(secondWindow.get()));
    EXPECT_TRUE(rig.hook.grabbed().isEmpty());
    // Destroying the second window while it is active also gives the shortcuts back.
    secondWindow.reset();
    EXPECT_EQ(rig.hook.grabbed(), all);
}

TEST_F(HotkeyRecorderWindowTest, TheCloseButtonCancelsAndTheWindowStays)
{
    showAndFocus();
    // Tracks whether the window object itself survives being closed.
    QPointer<HotkeyRecorderWindow> alive(window.get());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(recorder->isEnded());
    ASSERT_TRUE(waitUntil([&] { return rig.cancels == 1; }));
    // Closing hides the window but does not delete it.
    EXPECT_TRUE(alive);
    // Closing again calls nobody.
    window->show();
    // The recorder has already ended, so a second close triggers no further cancel; the count
    // stays 1 after the wait.
    window->close();
    afterAnyCallback();
    EXPECT_EQ(rig.cancels, 1);
}

} // namespace
} // namespace quill
