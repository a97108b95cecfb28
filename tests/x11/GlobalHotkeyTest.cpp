// Global shortcuts against a real X server: keys pressed with XTest reach the hook's grabs, the
// shortcuts are swallowed, and every other key reaches the application in front.
#include "desktop/HotkeyManager.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "platform/linux/x11/XTestKeySender.h"

#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>

#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// Core modifier masks.
constexpr unsigned shiftMask = 1, lockMask = 2, controlMask = 4, mod1Mask = 8;
const QList<unsigned long> controlShift = {XK_Control_L, XK_Shift_L};
// Every shortcut on Ctrl+Shift, as a user may record them ("shift" before "control", as the
// recorder writes it): what the hook does with a grab is the same for any of them.
HotkeyConfig controlShiftConfig()
{
    HotkeyConfig config;
    const QStringList recorded {"shift", "control"};
    config.pasteLastModifiers = recorded;
    config.modeTranscriptionModifiers = recorded;
    config.modeCleanupModifiers = recorded;
    config.modeClarifyModifiers = recorded;
    config.modePolishModifiers = recorded;
    return config;
}
// A key no test configures: tapped after the keys under test, its arrival at the witness says
// that everything before it has arrived too.
constexpr unsigned long markerKey = XK_F11;

class GlobalHotkeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyboard.isOpen());
        hook = std::make_unique<X11KeyboardHook>(x11Display().displayName());
    }

    void TearDown() override
    {
        manager.reset();
        hook.reset();
    }

    void startManager(const HotkeyConfig &config = {})
    {
        store.setValue(HotkeyConfig::storeKey, config.toJson());
        manager = std::make_unique<HotkeyManager>(store, *hook, tracker);
        manager->onDictationStart = [this](const std::optional<RunningApplication> &) { events.append("start"); };
        manager->onDictationEnd = [this] { events.append("end"); };
        manager->onPasteLast = [this] { events.append("pasteLast"); };
        manager->onModeSwitch = [this](DictationRewriteMode mode) { events.append("mode:" + toRaw(mode)); };
        ASSERT_TRUE(manager->start());
    }

    bool waitForEvents(const QStringList &expected)
    {
        const bool arrived = waitUntil([&] { return events == expected; }, 5s);
        if (!arrived)
            ADD_FAILURE() << "fired: " << events.join(", ").toStdString() << "; expected "
                          << expected.join(", ").toStdString();
        return arrived;
    }

    // The keys that reached the witness since the last call.
    QList<unsigned> witnessedPresses(KeyWitness &witness, QList<unsigned> *releases = nullptr)
    {
        keyboard.tap({}, markerKey);
        QList<unsigned> presses;
        EXPECT_TRUE(witness.collectUntil(keyboard.keycode(markerKey), &presses, releases));
        return presses;
    }

    SyntheticKeyboard keyboard;
    InMemoryKeyValueStore store;
    DictationLatencyTracker tracker;
    std::unique_ptr<X11KeyboardHook> hook;
    std::unique_ptr<HotkeyManager> manager;
    QStringList events;
};

TEST_F(GlobalHotkeyTest, EachDefaultShortcutFiresAndIsSwallowed)
{
    startManager();
    KeyWitness witness;
    ASSERT_TRUE(witness.isReady());
    witness.focus();

    const QList<unsigned long> controlAlt = {XK_Control_L, XK_Alt_L};
    const QList<unsigned long> shiftSuper = {XK_Shift_L, XK_Super_L};
    struct Row
    {
        QList<unsigned long> modifiers;
        unsigned long key;
        QString fired;
    };
    const QList<Row> rows = {
        {controlShift, XK_space, "start"},
        {shiftSuper, XK_v, "pasteLast"},
        {controlAlt, XK_1, "mode:transcription_only"},
        {controlAlt, XK_2, "mode:cleanup"},
        {controlAlt, XK_3, "mode:clarify"},
        {controlAlt, XK_4, "mode:polish"},
        {controlShift, XK_space, "end"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fired.toStdString());
        events.clear();
        // A person holds a key far longer than the hook takes to hand the keyboard back.
        for (unsigned long modifier : row.modifiers)
            keyboard.down(modifier);
        keyboard.down(row.key);
        waitForEvents({row.fired});
        keyboard.up(row.key);
        for (unsigned long modifier : row.modifiers)
            keyboard.up(modifier);
        QList<unsigned> releases;
        const QList<unsigned> presses = witnessedPresses(witness, &releases);
        EXPECT_FALSE(presses.contains(keyboard.keycode(row.key)));
        // The modifiers went down before any grab: the application has their presses, but no
        // release of the shortcut's keys.
        EXPECT_TRUE(presses.contains(keyboard.keycode(row.modifiers.first())));
        EXPECT_FALSE(releases.contains(keyboard.keycode(row.key)));
        for (unsigned long modifier : row.modifiers)
            EXPECT_FALSE(releases.contains(keyboard.keycode(modifier))) << modifier;
    }

    // Without the modifiers, or with one more, the keys are the application's.
    events.clear();
    keyboard.tap({}, XK_space);
    keyboard.tap({XK_Control_L}, XK_v);
    // Every terminal's paste is the application's.
    keyboard.tap(controlShift, XK_v);
    keyboard.tap({XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_1);
    const QList<unsigned> presses = witnessedPresses(witness);
    EXPECT_TRUE(presses.contains(keyboard.keycode(XK_space)));
    EXPECT_TRUE(presses.contains(keyboard.keycode(XK_v)));
    EXPECT_TRUE(presses.contains(keyboard.keycode(XK_1)));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(GlobalHotkeyTest, OtherKeysReachTheLineEdit)
{
    startManager(controlShiftConfig());
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.takeFocus());

    keyboard.tap({}, XK_a);
    keyboard.tap(controlShift, XK_space);
    keyboard.tap({}, XK_b);
    keyboard.tap(controlShift, XK_v);
    keyboard.tap({XK_Shift_L}, XK_c);
    EXPECT_TRUE(receiver.waitForText("abC"));
    waitForEvents({"start", "pasteLast"});
}

TEST_F(GlobalHotkeyTest, ShortcutsFireWithCapsLockAndNumLockOn)
{
    HotkeyConfig config = controlShiftConfig();
    config.modePolishKey = "numpad5";
    config.modePolishModifiers = {"control"};
    startManager(config);
    KeyWitness witness;
    ASSERT_TRUE(witness.isReady());
    witness.focus();

    keyboard.tap({}, XK_Caps_Lock);
    keyboard.tap({}, XK_Num_Lock);
    ASSERT_TRUE(
        waitUntil([&] { return (keyboard.lockedModifiers() & lockMask) && keyboard.lockedModifiers() != lockMask; }));

    keyboard.tap(controlShift, XK_space);
    keyboard.tap({XK_Control_L}, XK_KP_5);
    keyboard.tap(controlShift, XK_v);
    waitForEvents({"start", "mode:polish", "pasteLast"});
    const QList<unsigned> presses = witnessedPresses(witness);
    for (unsigned long key : {XK_space, XK_KP_5, XK_v})
        EXPECT_FALSE(presses.contains(keyboard.keycode(key))) << key;

    keyboard.tap({}, XK_Caps_Lock);
    keyboard.tap({}, XK_Num_Lock);
}

TEST_F(GlobalHotkeyTest, AShortcutAnotherClientHoldsIsReportedTheRestWork)
{
    SyntheticKeyboard other;
    ASSERT_TRUE(other.grabElsewhere(XK_v, controlMask | shiftMask));
    startManager(controlShiftConfig());
    const KeyCombination pasteLast {"v", KeyModifier::control | KeyModifier::shift};
    EXPECT_EQ(manager->refusedCombinations(), QList<KeyCombination> {pasteLast});

    keyboard.tap(controlShift, XK_v);
    keyboard.tap(controlShift, XK_space);
    keyboard.tap(controlShift, XK_3);
    waitForEvents({"start", "mode:clarify"});

    // Once the other client lets go, saving the shortcuts again takes it.
    other.releaseElsewhere(XK_v, controlMask | shiftMask);
    manager->updateConfig(manager->config());
    EXPECT_TRUE(manager->refusedCombinations().isEmpty());
    events.clear();
    keyboard.tap(controlShift, XK_v);
    waitForEvents({"pasteLast"});
}

TEST_F(GlobalHotkeyTest, AShortcutAnotherClientLetsGoIsTakenByTheNextRetry)
{
    SyntheticKeyboard other;
    ASSERT_TRUE(other.grabElsewhere(XK_v, controlMask | shiftMask));
    startManager(controlShiftConfig());
    const KeyCombination pasteLast {"v", KeyModifier::control | KeyModifier::shift};
    ASSERT_EQ(manager->refusedCombinations(), QList<KeyCombination> {pasteLast});
    int changes = 0;
    QObject::connect(manager.get(), &HotkeyManager::refusedCombinationsChanged, manager.get(), [&] { ++changes; });

    // Tried again every 5 s while the hook runs, without a new configuration: taken once free,
    // and reported free once.
    other.releaseElsewhere(XK_v, controlMask | shiftMask);
    EXPECT_TRUE(waitUntil([&] { return manager->refusedCombinations().isEmpty(); }, 30s));
    EXPECT_EQ(changes, 1);
    keyboard.tap(controlShift, XK_v);
    waitForEvents({"pasteLast"});
}

TEST_F(GlobalHotkeyTest, HoldModePastTheRepeatDelay)
{
    keyboard.setAutoRepeat(150ms, 30ms);
    HotkeyConfig config;
    config.dictationToggleMode = false;
    startManager(config);
    int repeats = 0;
    QObject::connect(hook.get(), &KeyboardHook::combinationEvent, hook.get(),
                     [&](const KeyCombination &, KeyboardHook::Transition transition) {
                         repeats += transition == KeyboardHook::Transition::repeat;
                     });
    KeyWitness witness;
    ASSERT_TRUE(witness.isReady());
    witness.focus();

    keyboard.down(XK_Control_L);
    keyboard.down(XK_Shift_L);
    keyboard.down(XK_space);
    EXPECT_TRUE(waitUntil([&] { return repeats > 0; }, 10s));
    EXPECT_EQ(events, QStringList {"start"});
    // The hold ends with the key, though a modifier went up first. (Repeats that come in
    // between carry other modifiers, but the keyboard is ours until the shortcut's keys are up.)
    keyboard.up(XK_Shift_L);
    keyboard.up(XK_space);
    keyboard.up(XK_Control_L);
    waitForEvents({"start", "end"});
    // No repeat of the held shortcut reached the application.
    EXPECT_FALSE(witnessedPresses(witness).contains(keyboard.keycode(XK_space)));

    // The keyboard is the application's again.
    keyboard.tap({}, XK_a);
    EXPECT_TRUE(witnessedPresses(witness).contains(keyboard.keycode(XK_a)));

    events.clear();
    keyboard.tap(controlShift, XK_space);
    waitForEvents({"start", "end"});
    keyboard.setAutoRepeat(660ms, 40ms);
}

TEST_F(GlobalHotkeyTest, APasteWhileTheHoldModeShortcutIsHeldReachesTheLineEdit)
{
    keyboard.setAutoRepeat(200ms, 40ms);
    HotkeyConfig config;
    config.dictationToggleMode = false;
    startManager(config);
    int repeats = 0;
    QObject::connect(hook.get(), &KeyboardHook::combinationEvent, hook.get(),
                     [&](const KeyCombination &, KeyboardHook::Transition transition) {
                         repeats += transition == KeyboardHook::Transition::repeat;
                     });
    X11Connection connection(x11Display().displayName());
    XTestKeySender sender(connection);
    ASSERT_TRUE(sender.isAvailable());
    sender.setBeforeChord([this] { hook->releaseKeyboard(); });

    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.takeFocus());
    ASSERT_TRUE(receiver.copy({{"text/plain", "dictated"}}));

    keyboard.down(XK_Control_L);
    keyboard.down(XK_Shift_L);
    keyboard.down(XK_space);
    ASSERT_TRUE(waitForEvents({"start"}));
    // Once a repeat has taken the grab again, and then three times more. (The chord's own key
    // ends the server's repeat of the space.)
    ASSERT_TRUE(waitUntil([&] { return repeats > 0; }, 10s));
    ASSERT_TRUE(sender.sendPaste());
    EXPECT_TRUE(receiver.waitForText("dictated"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(sender.sendPaste());
        EXPECT_TRUE(receiver.waitForText("dictated")) << i;
    }
    keyboard.up(XK_space);
    keyboard.up(XK_Shift_L);
    keyboard.up(XK_Control_L);
    waitForEvents({"start", "end"});
    keyboard.setAutoRepeat(660ms, 40ms);
}

TEST_F(GlobalHotkeyTest, AShortcutOnZStillFiresAfterALayoutSwitch)
{
    HotkeyConfig config;
    config.dictationKey = "z";
    startManager(config);
    const unsigned usZ = keyboard.keycode(XK_z);

    ASSERT_TRUE(x11Display().setKeyboardLayout("de"));
    keyboard.reopen();
    ASSERT_NE(keyboard.keycode(XK_z), usZ);
    // The hook hears of the new layout on its own connection, a moment later: until then the
    // key is the application's.
    for (int attempt = 0; attempt < 100 && events.isEmpty(); ++attempt) {
        keyboard.tap(controlShift, XK_z);
        waitUntil([&] { return !events.isEmpty(); }, 100ms);
    }
    EXPECT_EQ(events, QStringList {"start"});
    // The old key is "y" now: not a shortcut. The shortcut after it comes next.
    keyboard.tap(controlShift, XK_y);
    keyboard.tap(controlShift, XK_z);
    waitForEvents({"start", "end"});

    EXPECT_TRUE(x11Display().setKeyboardLayout("us"));
}

TEST_F(GlobalHotkeyTest, EscapeIsSwallowedOnlyWhileGrabbed)
{
    ASSERT_TRUE(hook->start());
    int escapes = 0;
    QObject::connect(hook.get(), &KeyboardHook::escapePressed, hook.get(), [&] { ++escapes; });
    KeyWitness witness;
    ASSERT_TRUE(witness.isReady());
    witness.focus();
    const unsigned escape = keyboard.keycode(XK_Escape);

    keyboard.tap({}, XK_Escape);
    EXPECT_TRUE(witnessedPresses(witness).contains(escape));

    // As window managers do: Alt-Escape is taken, the other combinations still work.
    SyntheticKeyboard windowManager;
    ASSERT_TRUE(windowManager.grabElsewhere(XK_Escape, mod1Mask));
    ASSERT_TRUE(hook->grabEscape());
    keyboard.tap({}, XK_Escape);
    keyboard.tap({XK_Shift_L}, XK_Escape);
    keyboard.tap({XK_Control_L, XK_Super_L}, XK_Escape);
    keyboard.tap({}, XK_Caps_Lock);
    keyboard.tap({}, XK_Escape);
    keyboard.tap({}, XK_Caps_Lock);
    EXPECT_TRUE(waitUntil([&] { return escapes == 4; }));
    EXPECT_FALSE(witnessedPresses(witness).contains(escape));

    hook->ungrabEscape();
    keyboard.tap({}, XK_Escape);
    EXPECT_TRUE(witnessedPresses(witness).contains(escape));
    EXPECT_EQ(escapes, 4);
}

TEST_F(GlobalHotkeyTest, StartNeedsADisplay)
{
    X11KeyboardHook nowhere(QStringLiteral(":999"));
    EXPECT_FALSE(nowhere.start());
    EXPECT_FALSE(nowhere.isRunning());
    EXPECT_FALSE(nowhere.grabEscape());
}

} // namespace
