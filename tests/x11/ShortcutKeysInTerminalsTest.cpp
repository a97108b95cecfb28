// The keys of the shortcuts we take never reach a terminal in front: rxvt-unicode makes symbols of
// what it sees of a Ctrl+Shift chord (its ISO 14755 keycap mode: Ctrl and Shift going up with no
// key in between, then a key's release), xterm types what reaches it.
#include "desktop/HotkeyManager.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "platform/linux/x11/XTestKeySender.h"

#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <memory>

#include <X11/keysym.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

struct Terminal
{
    const char *program;
    QStringList options;
};

// Whether a person lets go of the key before the modifiers, or of the modifiers first.
enum class Release { keyFirst, modifiersFirst };

class ShortcutKeysInTerminalsTest : public ::testing::TestWithParam<std::tuple<Terminal, Release>>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyboard.isOpen());
        hook = std::make_unique<X11KeyboardHook>(x11Display().displayName());
        ASSERT_TRUE(sender.isAvailable());
        sender.setBeforeChord([this] { hook->releaseKeyboard(); });
        // The defaults: dictation on Ctrl+Shift+Space (toggle), paste-last on Shift+Super+V.
        store.setValue(HotkeyConfig::storeKey, HotkeyConfig().toJson());
        manager = std::make_unique<HotkeyManager>(store, *hook, tracker);
        manager->onDictationStart = [this](const std::optional<RunningApplication> &) { events.append("start"); };
        manager->onDictationEnd = [this] { events.append("end"); };
        // As the application pastes the last text: at once, the shortcut still held.
        manager->onPasteLast = [this] {
            events.append("pasteLast");
            sender.sendPaste(PasteChord::shiftInsert);
        };
        ASSERT_TRUE(manager->start());
        QObject::connect(hook.get(), &KeyboardHook::escapePressed, hook.get(), [this] { events.append("escape"); });
    }

    void TearDown() override
    {
        manager.reset();
        hook.reset();
    }

    // As a person presses a shortcut: the keys down, held until the application has reacted,
    // then up in the case's order.
    void press(const QList<unsigned long> &modifiers, unsigned long key, const QString &fired)
    {
        const qsizetype before = events.size();
        for (unsigned long modifier : modifiers)
            keyboard.down(modifier);
        keyboard.down(key);
        EXPECT_TRUE(waitUntil([&] { return events.size() > before; }, 10s));
        EXPECT_EQ(events.value(before), fired);
        if (std::get<Release>(GetParam()) == Release::keyFirst)
            keyboard.up(key);
        for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
            keyboard.up(*it);
        if (std::get<Release>(GetParam()) == Release::modifiersFirst)
            keyboard.up(key);
    }

    void select(const QString &text)
    {
        QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
        ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->ownsSelection(); }));
    }

    SyntheticKeyboard keyboard;
    X11Connection connection {x11Display().displayName()};
    XTestKeySender sender {connection};
    InMemoryKeyValueStore store;
    DictationLatencyTracker tracker;
    std::unique_ptr<X11KeyboardHook> hook;
    std::unique_ptr<HotkeyManager> manager;
    QStringList events;
};

TEST_P(ShortcutKeysInTerminalsTest, OnlyThePastedTextArrives)
{
    const Terminal &terminal = std::get<Terminal>(GetParam());
    TerminalReceiver receiver;
    ASSERT_TRUE(receiver.start(QString::fromLatin1(terminal.program), terminal.options))
        << terminal.program << " is needed";
    focusWindow(receiver.window());
    ASSERT_TRUE(waitUntil([&] { return focusedWindow() == receiver.window(); }, 20s));
    const QList<unsigned long> controlShift = {XK_Control_L, XK_Shift_L};

    // A dictation begun and cancelled with Escape while the panel holds it.
    press(controlShift, XK_space, "start");
    ASSERT_TRUE(hook->grabEscape());
    press({}, XK_Escape, "escape");
    hook->ungrabEscape();
    manager->setDictationActive(false);
    // One begun and ended, its text pasted once the keys are up.
    press(controlShift, XK_space, "start");
    press(controlShift, XK_space, "end");
    select(QStringLiteral("dictated"));
    ASSERT_TRUE(sender.sendPaste(PasteChord::shiftInsert));
    EXPECT_TRUE(receiver.waitForTyped("dictated")) << receiver.typed().toHex(' ').toStdString();
    // The last text again, pasted while its shortcut is held; then the user's own typing.
    select(QStringLiteral(" again"));
    press({XK_Shift_L, XK_Super_L}, XK_v, "pasteLast");
    EXPECT_TRUE(receiver.waitForTyped("dictated again")) << receiver.typed().toHex(' ').toStdString();
    keyboard.tap({}, XK_x);
    keyboard.tap({}, XK_a);
    EXPECT_TRUE(receiver.waitForTyped("dictated againxa")) << receiver.typed().toHex(' ').toStdString();
    EXPECT_EQ(events, QStringList({"start", "escape", "start", "end", "pasteLast"}));
}

INSTANTIATE_TEST_SUITE_P(
    TerminalsAndReleaseOrders, ShortcutKeysInTerminalsTest,
    ::testing::Combine(
        // rxvt-unicode's symbol entry pinned on, whatever its defaults.
        ::testing::Values(Terminal {"urxvt",
                                    {QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755: true"),
                                     QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755_52: true")}},
                          Terminal {"xterm", {}}),
        ::testing::Values(Release::keyFirst, Release::modifiersFirst)),
    [](const ::testing::TestParamInfo<std::tuple<Terminal, Release>> &param) {
        return std::string(std::get<Terminal>(param.param).program)
            + (std::get<Release>(param.param) == Release::keyFirst ? "KeyFirst" : "ModifiersFirst");
    });

} // namespace
