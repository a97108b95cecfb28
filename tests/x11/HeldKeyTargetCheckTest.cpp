// The caller's look at the moment synthetic keys go. A typing or a chord asked for while the user
// still holds a key waits for the key to come up; a user who turns to another window meanwhile and
// then lets go must get nothing there. The caller's check (is the target still in front?) is asked
// after that wait: keys held as a hand holds them with XTest, a real Qt field on each side.
#include "X11DesktopFixture.h"

#include "SyntheticKeyboard.h"

#include <X11/keysym.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;
using Stop = KeySender::Typing::Stop;

enum class Act { type, paste };
enum class Hand { turnsAway, stays };

struct Outcome
{
    std::optional<KeySender::Typing> typing;
    std::optional<KeySender::ChordOutcome> chord;
    bool ended() const { return typing || chord; }
};

QCoro::Task<> perform(KeySender &keys, Act act, RunningApplication target, QString text, KeySender::Check check,
                      Outcome *outcome)
{
    if (act == Act::type)
        outcome->typing = co_await keys.typeTextInto(target, text, std::move(check));
    else
        outcome->chord = co_await keys.pasteInto(target, PasteChord::controlV, std::move(check));
}

class HeldKeyTargetCheckTest : public X11DesktopTest, public ::testing::WithParamInterface<std::tuple<Act, Hand>>
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        // A held key must not repeat while the test waits on a loaded machine.
        keyboard.setAutoRepeat(std::chrono::minutes(1), std::chrono::milliseconds(40));
        ASSERT_TRUE(other.start(QStringLiteral("QuillOther")));
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(other.copy({{QStringLiteral("text/plain"), QByteArray("from the clipboard")}}));
        focus(receiver);
        target = workspace.describe(receiver.window());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));
    }
    void TearDown() override
    {
        keyboard.up(XK_v);
        keyboard.releaseElsewhere(XK_v, 0);
    }

    // As the insertion asks it: the window it began in must still be in front.
    KeySender::Check targetInFront()
    {
        return [this] {
            ++checks;
            return workspace.isActive(target) ? Stop::none : Stop::targetLeft;
        };
    }

    SyntheticKeyboard keyboard;
    LineEditReceiver receiver;
    LineEditReceiver other;
    RunningApplication target;
    int checks = 0;
};

TEST_P(HeldKeyTargetCheckTest, KeysGoOnlyWhereTheCallerStillWantsThem)
{
    const auto [act, hand] = GetParam();
    const QString text = QStringLiteral("dictated words");
    // The key of a shortcut held (another program's grab takes it, as ours would): the paste
    // chord's own key, which a paste waits for too.
    ASSERT_TRUE(keyboard.grabElsewhere(XK_v, 0));
    keyboard.down(XK_v);

    Outcome outcome;
    QCoro::Task<> running = perform(keys, act, target, text, targetInFront(), &outcome);
    const std::optional<KeySender::Typing> &typing = outcome.typing;
    const std::optional<KeySender::ChordOutcome> &chord = outcome.chord;
    // Still held: nothing has gone, and the caller wasn't asked yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(checks, 0);
    if (hand == Hand::turnsAway) {
        // At once, well within the wait for the held key.
        const RunningApplication turnedTo = workspace.describe(other.window());
        focusWindow(other.window());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(turnedTo); }, 2s)) << "the turn took too long";
    }
    keyboard.up(XK_v);
    ASSERT_TRUE(waitUntil([&] { return outcome.ended(); }, 30s)) << "the act never ended";
    runTask(std::move(running));
    EXPECT_GE(checks, 1);

    const QString arrived = act == Act::type ? text : QStringLiteral("from the clipboard");
    if (hand == Hand::stays) {
        if (typing) {
            EXPECT_EQ(typing->outcome, KeySender::ChordOutcome::posted);
            EXPECT_EQ(typing->typed, text.size());
        } else {
            EXPECT_EQ(*chord, KeySender::ChordOutcome::posted);
        }
        EXPECT_TRUE(receiver.waitForText(arrived)) << qPrintable(receiver.text());
        return;
    }
    if (typing) {
        EXPECT_EQ(typing->outcome, KeySender::ChordOutcome::failed);
        EXPECT_EQ(typing->typed, 0);
        EXPECT_EQ(typing->stop, Stop::targetLeft);
    } else {
        EXPECT_EQ(*chord, KeySender::ChordOutcome::failed);
    }
    // The window the user turned to gets only what the user types next.
    keyboard.tap({}, XK_x);
    EXPECT_TRUE(other.waitForText(QStringLiteral("x"))) << qPrintable(other.text());
    EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
}

INSTANTIATE_TEST_SUITE_P(TypingAndPaste, HeldKeyTargetCheckTest,
                         ::testing::Combine(::testing::Values(Act::type, Act::paste),
                                            ::testing::Values(Hand::turnsAway, Hand::stays)),
                         [](const ::testing::TestParamInfo<std::tuple<Act, Hand>> &param) {
                             return std::string(std::get<Act>(param.param) == Act::type ? "Typing" : "Paste")
                                 + (std::get<Hand>(param.param) == Hand::turnsAway ? "UserTurnsAway" : "UserStays");
                         });

} // namespace
} // namespace quill::test
