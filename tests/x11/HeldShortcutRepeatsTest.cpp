// The server's repeats of a shortcut's key held on: they stay ours whatever modifiers the hand has
// let go of, after the keyboard was given back for a chord of ours too, and the key pressed again
// right after the shortcut's release is the user's, for the window in front. In toggle mode a
// held dictation shortcut is one press.
#include "desktop/HotkeyManager.h"
#include "platform/linux/x11/X11KeyboardHook.h"

#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

using Transition = KeyboardHook::Transition;

const KeyCombination dictation {"space", KeyModifier::control | KeyModifier::shift};
// Tapped after the keys under test: its arrival at the witness says that everything before it
// has arrived too.
constexpr unsigned long markerKey = XK_F11;

class HeldShortcutRepeatsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyboard.isOpen());
        ASSERT_TRUE(witness.isReady());
        // Short, so that a hold sees many repeats; restored for the tests after.
        keyboard.setAutoRepeat(200ms, 30ms);
        hook = std::make_unique<X11KeyboardHook>(x11Display().displayName());
        hook->setCombinations({dictation});
        ASSERT_TRUE(hook->start());
        QObject::connect(hook.get(), &KeyboardHook::combinationEvent, hook.get(),
                         [this](const KeyCombination &, Transition transition) { transitions.append(transition); });
        witness.focus();
    }

    void TearDown() override
    {
        hook.reset();
        keyboard.setAutoRepeat(660ms, 40ms);
    }

    qsizetype count(Transition transition) const { return transitions.count(transition); }

    // Waits for `more` repeats beyond those seen so far.
    bool moreRepeats(int more)
    {
        const qsizetype wanted = count(Transition::repeat) + more;
        return waitUntil([&] { return count(Transition::repeat) >= wanted; }, 10s);
    }

    QList<unsigned> witnessedPresses()
    {
        keyboard.tap({}, markerKey);
        QList<unsigned> presses;
        EXPECT_TRUE(witness.collectUntil(keyboard.keycode(markerKey), &presses));
        return presses;
    }

    SyntheticKeyboard keyboard;
    KeyWitness witness;
    std::unique_ptr<X11KeyboardHook> hook;
    QList<Transition> transitions;
};

// The hand lets go of Shift and then of Control before the key: a terminal in front would get a
// NUL for each Ctrl+Space and then spaces, for as long as the key is held.
TEST_F(HeldShortcutRepeatsTest, RepeatsAfterTheKeyboardWasGivenBackReachNoWindow)
{
    keyboard.down(XK_Control_L);
    keyboard.down(XK_Shift_L);
    keyboard.down(XK_space);
    ASSERT_TRUE(waitUntil([&] { return count(Transition::press) == 1; }, 10s));
    // As a chord of ours does, while the shortcut is held.
    hook->releaseKeyboard();
    EXPECT_TRUE(moreRepeats(3)) << "repeats of the whole shortcut";
    keyboard.up(XK_Shift_L);
    EXPECT_TRUE(moreRepeats(3)) << "repeats under Control alone";
    keyboard.up(XK_Control_L);
    EXPECT_TRUE(moreRepeats(3)) << "repeats with no modifier";
    keyboard.up(XK_space);
    ASSERT_TRUE(waitUntil([&] { return count(Transition::release) == 1; }, 10s));
    EXPECT_EQ(count(Transition::press), 1);

    const QList<unsigned> presses = witnessedPresses();
    EXPECT_FALSE(presses.contains(keyboard.keycode(XK_space))) << presses.count(keyboard.keycode(XK_space));
    // The key is the window's again.
    keyboard.tap({}, XK_space);
    EXPECT_EQ(witnessedPresses().count(keyboard.keycode(XK_space)), 1);
}

// The key goes down again before the hook has read its release (it reads nothing meanwhile
// here): the grab that takes the repeats takes that press, and hands it on to the window.
TEST_F(HeldShortcutRepeatsTest, TheKeyPressedRightAfterTheShortcutReachesTheWindow)
{
    for (const bool givenBack : {false, true}) {
        SCOPED_TRACE(givenBack ? "keyboard given back" : "keyboard held");
        const qsizetype releasesBefore = count(Transition::release);
        keyboard.down(XK_Control_L);
        keyboard.down(XK_Shift_L);
        keyboard.down(XK_space);
        ASSERT_TRUE(waitUntil([&] { return count(Transition::press) == releasesBefore + 1; }, 10s));
        if (givenBack)
            hook->releaseKeyboard();
        keyboard.up(XK_space);
        keyboard.up(XK_Shift_L);
        keyboard.up(XK_Control_L);
        keyboard.tap({}, XK_space);
        ASSERT_TRUE(waitUntil([&] { return count(Transition::release) == releasesBefore + 1; }, 10s));
        EXPECT_EQ(witnessedPresses().count(keyboard.keycode(XK_space)), 1);
        transitions.removeAll(Transition::repeat);
    }
}

// The server's repeats, as a hand lingering on the shortcut brings them: the first hold starts,
// the second stops, and none of the keys reach the window.
TEST_F(HeldShortcutRepeatsTest, AHeldToggleShortcutIsOnePress)
{
    InMemoryKeyValueStore store;
    store.setValue(HotkeyConfig::storeKey, HotkeyConfig().toJson());
    DictationLatencyTracker tracker;
    HotkeyManager manager(store, *hook, tracker);
    QStringList events;
    manager.onDictationStart = [&](const std::optional<RunningApplication> &) { events.append("start"); };
    manager.onDictationEnd = [&] { events.append("end"); };
    ASSERT_TRUE(manager.start());

    for (const char *expected : {"start", "end"}) {
        SCOPED_TRACE(expected);
        events.clear();
        keyboard.down(XK_Control_L);
        keyboard.down(XK_Shift_L);
        keyboard.down(XK_space);
        const bool repeated = moreRepeats(10);
        // Up before anything is asserted: keys left down would hold on into the next tests.
        keyboard.up(XK_space);
        keyboard.up(XK_Shift_L);
        keyboard.up(XK_Control_L);
        EXPECT_TRUE(repeated);
        EXPECT_TRUE(waitUntil([&] { return !events.isEmpty(); }, 10s));
        // What the repeats would have fired has had its turn by the release.
        EXPECT_TRUE(waitUntil([&] { return count(Transition::release) == count(Transition::press); }, 10s));
        QCoreApplication::processEvents();
        EXPECT_EQ(events, QStringList {QString::fromLatin1(expected)});
    }
    EXPECT_FALSE(manager.isDictationActive());
    EXPECT_FALSE(witnessedPresses().contains(keyboard.keycode(XK_space)));
}

} // namespace
