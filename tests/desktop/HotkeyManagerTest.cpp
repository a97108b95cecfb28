// The shortcut logic over a fake keyboard hook: what fires, in which order, and when.
#include "desktop/HotkeyManager.h"

#include "support/FakeKeyboardHook.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

using namespace quill;
using namespace quill::test;
using Transition = KeyboardHook::Transition;

namespace {

using M = KeyModifier;
// Tests HotkeyManager against a fake keyboard hook, checking which callbacks fire, in what order,
// and when. The fixture builds the manager over a shared store, hook and latency tracker, and
// records each callback as a string in events. The sequence helper sends each transition through
// the hook, checks that nothing fired during the report, and then runs the event queue. The tests
// cover grabbing, exact matching, priority among shortcuts, toggle and hold modes, the captured
// target application, configuration updates, combinations held by other programs, counted
// suspensions and the dictation command. The combinations below are the default configuration's
// shortcuts as the manager grabs them.
const KeyModifiers controlShift = M::control | M::shift;
const KeyModifiers controlAlt = M::control | M::alt;
const KeyCombination dictation {"space", controlShift};
const KeyCombination pasteLast {"v", M::shift | M::super};
const KeyCombination mode1 {"1", controlAlt};
const KeyCombination mode4 {"4", controlAlt};

// storeConfig and makeManager replace the manager, so each configuration is tested on a fresh one.
class HotkeyManagerTest : public ::testing::Test
{
protected:
    // Each test starts with a manager over an empty store, and so with the default configuration.
    void SetUp() override { makeManager(); }

    // Assigning a new manager destroys the previous one, which drops its callbacks and anything it
    // still had queued.
    void makeManager()
    {
        manager = std::make_unique<HotkeyManager>(store, hook, tracker);
        // The provider returns frontmost as it is when called, so a test can change the target
        // after creating the manager.
        manager->setFrontmostApplicationProvider([this] { return frontmost; });
        manager->onDictationStart = [this](const std::optional<RunningApplication> &application) {
            events.append(QStringLiteral("start:") + (application ? application->identifier : QStringLiteral("none")));
            // Records the tracker's session as seen inside the start callback. This shows whether
            // the latency session was opened before the callback ran.
            sessionAtStart = tracker.currentSessionId();
        };
        manager->onDictationEnd = [this] { events.append(QStringLiteral("end")); };
        manager->onPasteLast = [this] { events.append(QStringLiteral("pasteLast")); };
        manager->onCopyOrCut = [this] { events.append(QStringLiteral("copyOrCut")); };
        manager->onModeSwitch
            = [this](DictationRewriteMode mode) { events.append(QStringLiteral("mode:") + toRaw(mode)); };
    }

    // The configuration is written to the store and a new manager is built, because a new manager
    // reads its configuration from the store.
    void storeConfig(const HotkeyConfig &config)
    {
        store.setValue(HotkeyConfig::storeKey, config.toJson());
        makeManager();
    }

    // Sends the transitions, then lets the queued reactions run; returns what fired.
    QStringList sequence(const QList<std::pair<KeyCombination, Transition>> &transitions)
    {
        events.clear();
        for (const auto &[combination, transition] : transitions) {
            // Counts events before the send, so the check below can show that nothing fired during
            // the report.
            const qsizetype before = events.size();
            // send returns false when the hook does not deliver the combination to the manager, as
            // with a shortcut that isn't grabbed.
            EXPECT_TRUE(hook.send(combination, transition)) << combination.keyName.toStdString();
            // Reactions never run inside the report.
            EXPECT_EQ(events.size(), before);
            // Runs queued reactions after each transition, keeping their order tied to the order
            // of the transitions.
            QCoreApplication::processEvents();
        }
        return events;
    }

    InMemoryKeyValueStore store;
    FakeKeyboardHook hook;
    DictationLatencyTracker tracker;
    // Declared after the store, hook and tracker, so the manager is destroyed before the objects
    // it was given.
    std::unique_ptr<HotkeyManager> manager;
    // The identifier is what the start events report.
    std::optional<RunningApplication> frontmost
        = RunningApplication {42, 7, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
    QStringList events;
    std::optional<QString> sessionAtStart;
};

// Start grabs dictation, paste-last and modes 1 to 4, in that order. A second start while running
// returns true without starting the hook again. Stopping twice is harmless, and the next start
// starts the hook anew.
TEST_F(HotkeyManagerTest, StartGrabsEachConfiguredShortcutOnce)
{
    EXPECT_FALSE(manager->isRunning());
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(hook.grabbed(),
              (QList<KeyCombination> {dictation, pasteLast, mode1, {"2", controlAlt}, {"3", controlAlt}, mode4}));
    EXPECT_TRUE(manager->start());
    EXPECT_EQ(hook.startCalls, 1);

    manager->stop();
    EXPECT_FALSE(manager->isRunning());
    manager->stop();
    EXPECT_TRUE(manager->start());
    EXPECT_EQ(hook.startCalls, 2);
}

// When the hook can't start, start reports failure and the manager stays stopped.
TEST_F(HotkeyManagerTest, StartFailsWithoutTheDesktopsKeyboard)
{
    hook.startResult = false;
    EXPECT_FALSE(manager->start());
    EXPECT_FALSE(manager->isRunning());
}

// Key and modifier names are matched in any case. An empty key, or one missing from the table
// ("unknown", "f13"), is not grabbed, and unknown modifiers like "hyper" are dropped. An empty
// modifier list grabs the bare key.
TEST_F(HotkeyManagerTest, ShortcutsWithoutAKnownKeyAreNeverGrabbed)
{
    HotkeyConfig config;
    config.dictationKey = QStringLiteral("Space"); // any case
    config.pasteLastKey = QString();
    config.modeTranscriptionKey = QStringLiteral("unknown");
    config.modeCleanupKey = QStringLiteral("f13");
    config.modeClarifyKey = QStringLiteral("F5");
    config.modeClarifyModifiers = {QStringLiteral("Cmd"), QStringLiteral("ALT"), QStringLiteral("hyper")};
    config.modePolishModifiers = {};
    storeConfig(config);
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(hook.grabbed(), (QList<KeyCombination> {dictation, {"f5", M::super | M::alt}, {"4", KeyModifiers()}}));
    EXPECT_EQ(sequence({{{"f5", M::super | M::alt}, Transition::press}}), QStringList {"mode:clarify"});
    EXPECT_EQ(sequence({{{"4", {}}, Transition::press}}), QStringList {"mode:polish"});
}

// The key name matches in any case, but the modifiers must be exactly equal. A missing or an extra
// modifier fails, and so does another shortcut's combination.
TEST_F(HotkeyManagerTest, MatchingWantsExactlyTheShortcutsModifiers)
{
    struct Case
    {
        KeyCombination event;
        bool matches;
    };
    const QList<Case> cases = {
        {dictation, true},
        {{"SPACE", controlShift}, true},
        {{"space", M::control}, false},
        {{"space", controlShift | M::alt}, false},
        {{"space", controlShift | M::super}, false},
        {{"space", {}}, false},
        {{"v", controlShift}, false},
        {pasteLast, false},
    };
    for (const Case &row : cases)
        EXPECT_EQ(manager->isDictationHotkey(row.event), row.matches)
            << row.event.keyName.toStdString() << " " << row.event.modifiers.toInt();
}

// When shortcuts collide, only one fires. Paste-last comes first, then the modes in the enum's
// order, then dictation. None of these cases leaves a dictation running.
TEST_F(HotkeyManagerTest, PasteLastComesFirstThenModesInOrderThenDictation)
{
    struct Case
    {
        const char *name;
        std::function<void(HotkeyConfig &)> configure;
        KeyCombination pressed;
        QStringList fired;
    };
    const QList<Case> cases = {
        {"paste-last over a mode",
         [](HotkeyConfig &c) {
             c.modeCleanupKey = "v";
             c.modeCleanupModifiers = c.pasteLastModifiers;
         },
         pasteLast,
         {"pasteLast"}},
        {"paste-last over dictation",
         [](HotkeyConfig &c) {
             c.dictationKey = "v";
             c.dictationModifiers = c.pasteLastModifiers;
         },
         pasteLast,
         {"pasteLast"}},
        {"the earlier of two modes", [](HotkeyConfig &c) { c.modeClarifyKey = "4"; }, mode4, {"mode:clarify"}},
        {"a mode over dictation",
         [](HotkeyConfig &c) {
             c.dictationKey = "1";
             c.dictationModifiers = c.modeTranscriptionModifiers;
         },
         mode1,
         {"mode:transcription_only"}},
        {"each mode", [](HotkeyConfig &) {}, mode4, {"mode:polish"}},
    };
    // Each row stores its configuration, which builds a new manager, and stops it at the end so
    // the next manager can grab the same combinations.
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        HotkeyConfig config;
        row.configure(config);
        storeConfig(config);
        ASSERT_TRUE(manager->start());
        // The release must fire nothing for paste-last or a mode.
        EXPECT_EQ(sequence({{row.pressed, Transition::press}, {row.pressed, Transition::release}}), row.fired);
        EXPECT_FALSE(manager->isDictationActive());
        manager->stop();
    }
}

// Paste-last and the modes fire on a press and on each repeat. A release fires nothing.
TEST_F(HotkeyManagerTest, PasteLastAndModesFireOnEveryKeyDown)
{
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(sequence({{pasteLast, Transition::press},
                        {pasteLast, Transition::repeat},
                        {pasteLast, Transition::release},
                        {mode1, Transition::press},
                        {mode1, Transition::release}}),
              (QStringList {"pasteLast", "pasteLast", "mode:transcription_only"}));
}

// The server repeats a held key, and on a busy machine even a short press: in either mode a
// held dictation shortcut is one press, whatever comes between its press and its release.
TEST_F(HotkeyManagerTest, AHeldDictationShortcutIsOnePress)
{
    // Builds a press, the given number of repeats, and a release of the dictation shortcut.
    const auto held = [](int repeats) {
        QList<std::pair<KeyCombination, Transition>> transitions {{dictation, Transition::press}};
        for (int i = 0; i < repeats; ++i)
            transitions.append({dictation, Transition::repeat});
        transitions.append({dictation, Transition::release});
        return transitions;
    };
    struct Case
    {
        const char *name;
        bool toggleMode;
        // What the first held press and the second fire, and whether a dictation runs after each.
        QStringList first, second;
        bool activeAfterFirst;
    };
    // In toggle mode the first hold starts and the second ends, and both releases are ignored. In
    // hold mode each hold starts on the press and ends on the release. The repeats do nothing in
    // either mode.
    const QList<Case> cases = {
        {"toggle", true, {"start:org.example.Editor"}, {"end"}, true},
        {"hold", false, {"start:org.example.Editor", "end"}, {"start:org.example.Editor", "end"}, false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        HotkeyConfig config;
        config.dictationToggleMode = row.toggleMode;
        storeConfig(config);
        ASSERT_TRUE(manager->start());
        EXPECT_EQ(sequence(held(20)), row.first);
        EXPECT_EQ(manager->isDictationActive(), row.activeAfterFirst);
        EXPECT_EQ(sequence(held(20)), row.second);
        EXPECT_FALSE(manager->isDictationActive());
        // Repeats without their press (the press went to a dictation the shell has cleared
        // since, or to the recorder) start nothing.
        EXPECT_EQ(sequence({{dictation, Transition::repeat}, {dictation, Transition::repeat}}), QStringList());
        EXPECT_FALSE(manager->isDictationActive());
        manager->stop();
    }
}

// In hold mode the dictation runs from the press to the release. Repeats in between start nothing
// new.
TEST_F(HotkeyManagerTest, HoldModeRunsWhileTheKeyIsDown)
{
    HotkeyConfig config;
    config.dictationToggleMode = false;
    storeConfig(config);
    ASSERT_TRUE(manager->start());

    EXPECT_EQ(
        sequence({{dictation, Transition::press}, {dictation, Transition::repeat}, {dictation, Transition::repeat}}),
        QStringList {"start:org.example.Editor"});
    EXPECT_TRUE(manager->isDictationActive());
    EXPECT_EQ(sequence({{dictation, Transition::release}}), QStringList {"end"});
    EXPECT_FALSE(manager->isDictationActive());
    EXPECT_EQ(sequence({{dictation, Transition::press}, {dictation, Transition::release}}),
              (QStringList {"start:org.example.Editor", "end"}));
}

// Once the shell clears the flag, the repeat and release of the key still held end nothing. The
// next press starts a new dictation.
TEST_F(HotkeyManagerTest, HoldModeAfterTheShellClearedTheFlag)
{
    HotkeyConfig config;
    config.dictationToggleMode = false;
    storeConfig(config);
    ASSERT_TRUE(manager->start());

    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:org.example.Editor"});
    // The later release finds no running dictation, so no end is reported.
    manager->setDictationActive(false); // the panel was dismissed while the key is held
    EXPECT_EQ(sequence({{dictation, Transition::repeat}, {dictation, Transition::release}}), QStringList());
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:org.example.Editor"});
}

// In toggle mode a press normally ends the running dictation. After the flag is cleared, the next
// press starts one instead.
TEST_F(HotkeyManagerTest, ToggleModeAfterTheShellClearedTheFlagStartsAgain)
{
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(sequence({{dictation, Transition::press}, {dictation, Transition::release}}),
              QStringList {"start:org.example.Editor"});
    manager->setDictationActive(false);
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:org.example.Editor"});
}

// The target application is read when the key is reported, so changing frontmost before the queue
// runs doesn't change it. The latency session opens after the report but before the start callback
// runs.
TEST_F(HotkeyManagerTest, TheTargetIsReadAtTheKeyPressAndALatencySessionOpensFirst)
{
    ASSERT_TRUE(manager->start());
    events.clear();
    ASSERT_TRUE(hook.press(dictation));
    frontmost = RunningApplication {43, std::nullopt, QStringLiteral("org.example.Other"), QStringLiteral("Other")};
    EXPECT_FALSE(tracker.currentSessionId());
    QCoreApplication::processEvents();
    EXPECT_EQ(events, QStringList {"start:org.example.Editor"});
    ASSERT_TRUE(sessionAtStart);
    // The session identifier has eight characters.
    EXPECT_EQ(sessionAtStart->size(), 8);

    frontmost.reset();
    // In toggle mode the release ends nothing, so the flag is cleared by hand before the next
    // press.
    hook.release(dictation);
    manager->setDictationActive(false);
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:none"});
}

// A null callback only silences the report. The dictation still becomes active and its latency
// session still opens. A reaction queued by a manager that is destroyed before the queue runs
// delivers nothing.
TEST_F(HotkeyManagerTest, AbsentCallbacksAndAGoneManagerDeliverNothing)
{
    ASSERT_TRUE(manager->start());
    manager->onDictationStart = nullptr;
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList());
    EXPECT_TRUE(manager->isDictationActive());
    EXPECT_TRUE(tracker.currentSessionId()); // the session opens even so

    hook.press(pasteLast);
    manager.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.isEmpty());
}

// While running, updateConfig saves the new configuration to the store as toJson's bytes, where a
// new manager reads it back. It releases the old dictation combination, grabs the new one, and
// leaves the running dictation alone.
TEST_F(HotkeyManagerTest, UpdateConfigRegrabsSavesAndKeepsTheDictationRunning)
{
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:org.example.Editor"});

    HotkeyConfig config;
    config.dictationKey = QStringLiteral("f5");
    config.dictationModifiers = {QStringLiteral("alt")};
    manager->updateConfig(config);
    EXPECT_EQ(manager->config(), config);
    EXPECT_EQ(store.value(HotkeyConfig::storeKey), config.toJson());
    EXPECT_EQ(HotkeyManager(store, hook, tracker).config(), config);
    EXPECT_TRUE(manager->isDictationActive());

    const KeyCombination f5 {"f5", M::alt};
    EXPECT_FALSE(hook.grabbed().contains(dictation));
    EXPECT_TRUE(hook.grabbed().contains(f5));
    // In toggle mode the new shortcut ends the dictation started under the old one.
    EXPECT_EQ(sequence({{f5, Transition::press}}), QStringList {"end"});

    // Stopped, the new shortcuts are grabbed when it starts.
    manager->stop();
    config.pasteLastKey = QStringLiteral("p");
    manager->updateConfig(config);
    ASSERT_TRUE(manager->start());
    EXPECT_TRUE(hook.grabbed().contains((KeyCombination {"p", pasteLast.modifiers})));
    EXPECT_FALSE(hook.grabbed().contains(pasteLast));
}

// Combinations another program holds are listed as refused, and the signal fires once for each
// change of that list. The refused shortcut is not delivered, while the others still work. A
// keyboard change grabs again and refreshes the list.
TEST_F(HotkeyManagerTest, ShortcutsAnotherProgramHoldsAreReportedTheRestWork)
{
    hook.heldElsewhere = {pasteLast};
    QSignalSpy changed(manager.get(), &HotkeyManager::refusedCombinationsChanged);
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(manager->refusedCombinations(), QList<KeyCombination> {pasteLast});
    EXPECT_EQ(changed.size(), 1);
    EXPECT_FALSE(hook.press(pasteLast));
    EXPECT_EQ(sequence({{mode1, Transition::press}, {dictation, Transition::press}}),
              (QStringList {"mode:transcription_only", "start:org.example.Editor"}));

    // After a keyboard change another shortcut is taken and the first one given back.
    hook.heldElsewhere = {mode4};
    hook.keyboardChanged();
    EXPECT_EQ(manager->refusedCombinations(), QList<KeyCombination> {mode4});
    EXPECT_EQ(changed.size(), 2);
}

// Suspensions are counted: every shortcut is released until each suspend has been resumed.
// Meanwhile the refused list is kept, even across a keyboard change. updateConfig, stop and start
// grab nothing until the last resume grabs the current configuration.
TEST_F(HotkeyManagerTest, SuspensionsLetEveryShortcutGoUntilTheLastIsResumed)
{
    hook.heldElsewhere = {pasteLast};
    ASSERT_TRUE(manager->start());
    const QList<KeyCombination> all = hook.grabbed();
    QSignalSpy refusedChanged(manager.get(), &HotkeyManager::refusedCombinationsChanged);

    manager->suspend();
    manager->suspend();
    EXPECT_TRUE(hook.grabbed().isEmpty());
    EXPECT_FALSE(hook.press(dictation));
    // What another program holds is still known, and a keyboard change can't hide it.
    hook.keyboardChanged();
    EXPECT_EQ(manager->refusedCombinations(), QList<KeyCombination> {pasteLast});

    // A new configuration, and the shell's stop and start, grab nothing meanwhile.
    HotkeyConfig config;
    config.modePolishKey = QStringLiteral("p");
    manager->updateConfig(config);
    manager->stop();
    EXPECT_TRUE(manager->start());
    EXPECT_TRUE(hook.grabbed().isEmpty());

    manager->resume();
    EXPECT_TRUE(manager->isSuspended());
    EXPECT_TRUE(hook.grabbed().isEmpty());
    manager->resume();
    EXPECT_FALSE(manager->isSuspended());
    QList<KeyCombination> expected = all;
    // Polish keeps its default Ctrl+Alt and takes the new key "p" in the same position.
    expected.replace(expected.indexOf(mode4), KeyCombination {"p", controlAlt});
    EXPECT_EQ(hook.grabbed(), expected);
    EXPECT_EQ(manager->refusedCombinations(), QList<KeyCombination> {pasteLast});
    // The refused list never changed through the suspension, so the signal never fired.
    EXPECT_EQ(refusedChanged.size(), 0);
    EXPECT_EQ(sequence({{dictation, Transition::press}}), QStringList {"start:org.example.Editor"});

    // One resume too many takes nothing from the next suspension.
    manager->resume();
    // The extra resume was ignored, so this single suspend still releases everything.
    manager->suspend();
    EXPECT_TRUE(hook.grabbed().isEmpty());
    manager->resume();
    EXPECT_EQ(hook.grabbed(), expected);
}

// reportCopyOrCut only queues the callback; it runs when the event queue is processed.
TEST_F(HotkeyManagerTest, CopyOrCutIsReportedOnTheQueue)
{
    manager->reportCopyOrCut();
    EXPECT_TRUE(events.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(events, QStringList {"copyOrCut"});
}

// The command bound in a desktop's settings: the desktop sends no release, so it toggles in
// either mode, and it meets the shortcut's own state.
TEST_F(HotkeyManagerTest, TheDictationCommandTogglesInEitherMode)
{
    // toggleDictation queues its reaction and toggles in either mode. It shares state with the
    // shortcut, so a dictation started by the command ends on the next shortcut press, and that
    // press's release fires nothing.
    for (const bool toggleMode : {true, false}) {
        SCOPED_TRACE(toggleMode ? "toggle" : "hold");
        HotkeyConfig config;
        config.dictationToggleMode = toggleMode;
        storeConfig(config);
        ASSERT_TRUE(manager->start());
        events.clear();
        manager->toggleDictation();
        EXPECT_TRUE(events.isEmpty()) << "the reaction ran inside the command";
        QCoreApplication::processEvents();
        manager->toggleDictation();
        QCoreApplication::processEvents();
        EXPECT_EQ(events, QStringList({"start:org.example.Editor", "end"}));
        // Started by the command, ended by the shortcut.
        events.clear();
        manager->toggleDictation();
        QCoreApplication::processEvents();
        EXPECT_EQ(sequence({{dictation, Transition::press}, {dictation, Transition::release}}), QStringList {"end"});
        manager->stop();
    }
}

} // namespace
