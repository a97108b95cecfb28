// Typed text in every toolkit people type into, under every lock state and with a second layout
// loaded: what arrives is exactly the text, read by the toolkit itself (each applies Caps Lock and
// Shift Lock to a key's symbols by its own rules, which the server's view doesn't show), and the
// keyboard map and its locks are as they were afterwards.
#include "SyntheticKeyboard.h"
#include "TypingReceivers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quill::test {
namespace {

enum class LockState {
    plain,
    capsLock,
    shiftLock,
    numLock,
    // us + ru loaded, the first or the second active; and Caps Lock with the first.
    usRuFirst,
    usRuSecond,
    capsLockUsRu,
};

const char *nameOf(LockState state)
{
    static const char *const names[]
        = {"Plain", "CapsLock", "ShiftLock", "NumLock", "UsRuFirst", "UsRuSecond", "CapsLockUsRu"};
    return names[int(state)];
}

// Latin accents, ß, Greek in both cases, digits and an emoji: more characters without a key than
// the server has spare keycodes, so the text goes in two runs or more.
const QString text
    = QStringLiteral("Grüße aus der Straße: café, naïve, déjà vu — Øresund 12.5 Καλημέρα, πηδά σκύλο 🎉 ok");

class ToolkitTypingTest : public TypingFixture, public ::testing::WithParamInterface<std::tuple<Receiver, LockState>>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TypingFixture::SetUp());
        // A second layout is the user's from the start, before the receiver's.
        if (state() >= LockState::usRuFirst) {
            ASSERT_TRUE(runTool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us,ru")}));
        }
        startReceiver(std::get<Receiver>(GetParam()));
    }

    LockState state() const { return std::get<LockState>(GetParam()); }
};

TEST_P(ToolkitTypingTest, TheFieldHoldsExactlyTheTextAndTheKeyboardIsAsItWas)
{
    Display *display = connection.display();
    switch (state()) {
    case LockState::plain:
    case LockState::usRuFirst:
        break;
    case LockState::capsLock:
    case LockState::capsLockUsRu:
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        break;
    case LockState::shiftLock:
        XkbLockModifiers(display, XkbUseCoreKbd, ShiftMask, ShiftMask);
        break;
    case LockState::numLock:
        XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, Mod2Mask);
        break;
    case LockState::usRuSecond:
        XkbLockGroup(display, XkbUseCoreKbd, 1);
        break;
    }
    XSync(display, False);
    const QByteArray before = keyboardMapText();
    ASSERT_FALSE(before.isEmpty());
    XkbStateRec locksBefore {};
    XkbGetState(display, XkbUseCoreKbd, &locksBefore);

    ASSERT_TRUE(keys.canType(target, text));
    const KeySender::Typing typing = runTask(keys.typeTextInto(target, text, {}), 120s);
    EXPECT_EQ(typing.outcome, KeySender::ChordOutcome::posted);
    EXPECT_EQ(typing.typed, text.size());
    EXPECT_TRUE(receiver.waitFor(text.toUtf8())) << receiver.text().toStdString();
    // The spares come back once read: for xterm, which answers no ping, a while after that.
    EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
    XkbStateRec locksAfter {};
    XkbGetState(display, XkbUseCoreKbd, &locksAfter);
    EXPECT_EQ(locksAfter.locked_mods, locksBefore.locked_mods);
    EXPECT_EQ(locksAfter.locked_group, locksBefore.locked_group);
}

INSTANTIATE_TEST_SUITE_P(
    ToolkitsAndLocks, ToolkitTypingTest,
    ::testing::Combine(::testing::Values(Receiver::xterm, Receiver::urxvt, Receiver::alacritty, Receiver::gtkField,
                                         Receiver::gtk4Field, Receiver::qt5Field, Receiver::qtField, Receiver::tkField),
                       ::testing::Values(LockState::plain, LockState::capsLock, LockState::shiftLock,
                                         LockState::numLock, LockState::usRuFirst, LockState::usRuSecond,
                                         LockState::capsLockUsRu)),
    [](const ::testing::TestParamInfo<std::tuple<Receiver, LockState>> &param) {
        return std::string(nameOf(std::get<Receiver>(param.param))) + nameOf(std::get<LockState>(param.param));
    });

} // namespace
} // namespace quill::test
