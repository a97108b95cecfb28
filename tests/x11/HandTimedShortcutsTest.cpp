// The shortcuts pressed as a hand presses them (key by key, tens of milliseconds apart, let go in
// either order) in the windows people dictate into: terminals and GTK and Qt fields. Only the
// inserted text arrives, whether it is pasted while the shortcut is still held or after, and the
// user's own keys then arrive as typed. rxvt-unicode is the hard case: what it sees of a Ctrl+Shift
// chord starts its ISO 14755 symbol entry, which takes a hex digit typed next for a code point, or
// turns the next key released (a paste's Insert) into its keycap symbol.
#include "X11DesktopFixture.h"

#include "desktop/HotkeyManager.h"
#include "desktop/StreamingTextOutputManager.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "settings/DictationLatencyTracker.h"

#include "SyntheticKeyboard.h"
#include "TextFieldClient.h"
#include "TypingReceivers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QList<unsigned long> controlShift = {XK_Control_L, XK_Shift_L};

class HandTimedShortcutsTest : public X11DesktopTest,
                               public ::testing::WithParamInterface<std::tuple<Receiver, ReleaseOrder>>
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        // A key held while the test waits for what it brought can outlast the server's repeat
        // delay on a loaded machine; a hand's short hold repeats nothing.
        keyboard.setAutoRepeat(std::chrono::minutes(1), std::chrono::milliseconds(40));
        // As the application wires it: a chord of ours first takes the keyboard back from a held
        // shortcut.
        keys.setBeforeChord([this] { hook.releaseKeyboard(); });
        // The defaults: dictation on Ctrl+Shift+Space (toggle), paste-last on Shift+Super+V, the
        // modes on Ctrl+Alt+1 to 4.
        store.setValue(HotkeyConfig::storeKey, HotkeyConfig().toJson());
        hotkeys = std::make_unique<HotkeyManager>(store, hook, tracker);
        hotkeys->onDictationStart = [this](const std::optional<RunningApplication> &) { events.append("start"); };
        hotkeys->onDictationEnd = [this] { events.append("end"); };
        hotkeys->onPasteLast = [this] { events.append("pasteLast"); };
        hotkeys->onModeSwitch = [this](DictationRewriteMode mode) { events.append("mode:" + toRaw(mode)); };
        ASSERT_TRUE(hotkeys->start());
        QObject::connect(&hook, &KeyboardHook::escapePressed, &hook, [this] { events.append("escape"); });
    }
    void TearDown() override { hotkeys.reset(); }

    ReleaseOrder order() const { return std::get<ReleaseOrder>(GetParam()); }

    // The next event of the hotkeys, once it has come.
    void expectEvent(const QString &event)
    {
        const qsizetype index = seen++;
        EXPECT_TRUE(waitUntil([&] { return events.size() > index; }, 10s)) << "no " << event.toStdString();
        EXPECT_EQ(events.value(index), event);
    }

    // A shortcut pressed by hand; `event` is what it fires, `whileHeld` runs after that.
    void press(const QList<unsigned long> &modifiers, unsigned long key, const QString &event,
               const std::function<void()> &whileHeld = {})
    {
        keyboard.pressByHand(modifiers, key, order(), [&] {
            expectEvent(event);
            if (whileHeld)
                whileHeld();
        });
    }

    // As a dictation puts its text in: into the application it began in.
    void insert(const QString &text)
    {
        EXPECT_TRUE(runTask(manager.insertText(text, target))) << "nothing fetched " << text.toStdString();
    }

    SyntheticKeyboard keyboard;
    X11KeyboardHook hook {x11Display().displayName()};
    DictationLatencyTracker tracker;
    std::unique_ptr<HotkeyManager> hotkeys;
    RunningApplication target;
    QStringList events;
    qsizetype seen = 0;
};

TEST_P(HandTimedShortcutsTest, OnlyTheInsertedTextAndTheUsersKeysArrive)
{
    AnyReceiver receiver;
    ASSERT_NO_FATAL_FAILURE(startInFront(receiver, std::get<Receiver>(GetParam()), workspace, target));

    // A dictation begun and cancelled with Escape while the panel holds it; then the user types,
    // a hex digit first.
    press(controlShift, XK_space, "start");
    ASSERT_TRUE(hook.grabEscape());
    press({}, XK_Escape, "escape");
    hook.ungrabEscape();
    hotkeys->setDictationActive(false);
    keyboard.tap({}, XK_a);
    keyboard.tap({}, XK_x);
    EXPECT_TRUE(receiver.waitFor("ax")) << receiver.text().toHex(' ').toStdString();

    // One begun, its first words put in once the keys are up, the rest while the shortcut that
    // ends it is still held.
    press(controlShift, XK_space, "start");
    insert(QStringLiteral(" one"));
    EXPECT_TRUE(receiver.waitFor("ax one")) << receiver.text().toHex(' ').toStdString();
    press(controlShift, XK_space, "end", [&] { insert(QStringLiteral(" two")); });
    EXPECT_TRUE(receiver.waitFor("ax one two")) << receiver.text().toHex(' ').toStdString();

    // The last text pasted again, and a mode switched. (Pasted while V is still held, Ctrl+V
    // would press V a second time on the test's one XTest keyboard, which GTK, Qt and VTE fields
    // don't take for a paste.)
    press({XK_Shift_L, XK_Super_L}, XK_v, "pasteLast");
    insert(QStringLiteral(" two"));
    EXPECT_TRUE(receiver.waitFor("ax one two two")) << receiver.text().toHex(' ').toStdString();
    press({XK_Control_L, XK_Alt_L}, XK_2, "mode:cleanup");

    // The user's own keys again.
    keyboard.tap({}, XK_b);
    keyboard.tap({}, XK_y);
    EXPECT_TRUE(receiver.waitFor("ax one two twoby")) << receiver.text().toHex(' ').toStdString();
    EXPECT_EQ(events, QStringList({"start", "escape", "start", "end", "pasteLast", "mode:cleanup"}));
}

INSTANTIATE_TEST_SUITE_P(ReceiversAndReleaseOrders, HandTimedShortcutsTest,
                         ::testing::Combine(::testing::Values(Receiver::urxvt, Receiver::xterm, Receiver::lxterminal,
                                                              Receiver::alacritty, Receiver::gtkField,
                                                              Receiver::qtField),
                                            ::testing::Values(ReleaseOrder::keyFirst, ReleaseOrder::modifiersFirst)),
                         [](const ::testing::TestParamInfo<std::tuple<Receiver, ReleaseOrder>> &param) {
                             return std::string(nameOf(std::get<Receiver>(param.param)))
                                 + (std::get<ReleaseOrder>(param.param) == ReleaseOrder::keyFirst ? "KeyFirst"
                                                                                                  : "ModifiersFirst");
                         });

// Into the window in front as a dictation puts its text: whole, then streamed in four pieces.
// Each arrives exactly once and counts as inserted, whichever of its program's X connections
// fetched it.
class ReceiverTest : public X11DesktopTest, public ::testing::WithParamInterface<Receiver>
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        // Terminals type and read UTF-8 only in a UTF-8 locale.
        qputenv("LC_ALL", "C.UTF-8");
        startInFront(receiver, GetParam(), workspace, target);
    }
    void TearDown() override { qunsetenv("LC_ALL"); }

    AnyReceiver receiver;
    RunningApplication target;
};

using PasteProofTest = ReceiverTest;

TEST_P(PasteProofTest, WholeAndStreamedTextArriveOnceAndCountAsInserted)
{
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("Whole text."), target), 60s)) << "not counted as in";
    EXPECT_TRUE(receiver.waitFor("Whole text.")) << receiver.text().toStdString();

    NullAccessibilityClient accessibility;
    auto stream = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, manager, accessibility, workspace);
    stream->start();
    const QStringList pieces {QStringLiteral(" Streamed"), QStringLiteral(" text"), QStringLiteral(" arrives"),
                              QStringLiteral(" whole.")};
    QString handed;
    for (const QString &piece : pieces) {
        handed += piece;
        stream->append(piece);
        ASSERT_TRUE(
            waitUntil([&] { return stream->totalInsertedText() == handed || !stream->allTextInserted(); }, 20s));
    }
    runTask(stream->finish(), 60s);
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_EQ(stream->totalInsertedText(), pieces.join(QString()));
    EXPECT_TRUE(receiver.waitFor("Whole text. Streamed text arrives whole.")) << receiver.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Terminals, PasteProofTest, ::testing::Values(Receiver::alacritty, Receiver::xterm),
                         [](const ::testing::TestParamInfo<Receiver> &param) { return nameOf(param.param); });

// Where the clipboard can't be taken the text is typed through XTest: exactly as written whatever
// the keyboard's state, only into the window that had the keyboard as it began, and the keyboard
// map is as it was afterwards, even after a quit in the middle or a crash.
enum class TypingCase {
    plain,
    capsLock,
    shiftLock,
    numLock,
    stickyShift,
    // us + ru, the second active.
    secondLayout,
    // More characters without a key than spares: the user turns to another window, or presses a
    // key, between two runs; or the application quits there, and the next start follows a crash.
    targetLeft,
    userKey,
    quitAndCrash,
};

const char *nameOf(TypingCase typingCase)
{
    static const char *const names[] = {"Plain",        "CapsLock",   "ShiftLock", "NumLock",     "StickyShift",
                                        "SecondLayout", "TargetLeft", "UserKey",   "QuitAndCrash"};
    return names[int(typingCase)];
}

class XTestTypingTest : public TypingFixture, public ::testing::WithParamInterface<std::tuple<Receiver, TypingCase>>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TypingFixture::SetUp());
        startReceiver(std::get<Receiver>(GetParam()));
    }

    TypingCase typingCase() const { return std::get<TypingCase>(GetParam()); }

    // More characters without a key than there are spares: two runs.
    QString textInTwoRuns(int spares) const
    {
        const QString letters = QStringLiteral("αβγδεζηθικλμνξοπρστυφχψωабвгдежзийклмнопрстуфхцчшщ");
        return letters.left(spares + 4);
    }

    SyntheticKeyboard keyboard;
};

QCoro::Task<> typeInBackground(KeySender &keys, RunningApplication target, QString text,
                               std::shared_ptr<std::optional<KeySender::Typing>> result)
{
    *result = co_await keys.typeTextInto(target, text, {});
}

TEST_P(XTestTypingTest, TheTextArrivesAsWrittenWhereChosenAndTheKeyboardMapComesBack)
{
    Display *display = connection.display();
    QString text = QStringLiteral("Hello World, café — naïve 🎉 déjà vu, ok");
    switch (typingCase()) {
    case TypingCase::plain:
        break;
    case TypingCase::capsLock:
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
        break;
    case TypingCase::shiftLock:
        XkbLockModifiers(display, XkbUseCoreKbd, ShiftMask, ShiftMask);
        break;
    case TypingCase::numLock:
        // The keypad's keys type other symbols than these (KP_Add...): only the main ones do.
        text = QStringLiteral("12.5 * 3 + 4 - 1 / 2 = 7,5 café");
        XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, Mod2Mask);
        break;
    case TypingCase::stickyShift:
        text = QStringLiteral("hello, café");
        XkbLatchModifiers(display, XkbUseCoreKbd, ShiftMask, ShiftMask);
        break;
    case TypingCase::secondLayout:
        text = QStringLiteral("Привет, world! Café ёж");
        ASSERT_TRUE(runTool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us,ru")}));
        XkbLockGroup(display, XkbUseCoreKbd, 1);
        break;
    case TypingCase::targetLeft:
    case TypingCase::userKey:
    case TypingCase::quitAndCrash:
        text = textInTwoRuns(spareKeycodeCount(display));
        break;
    }
    XSync(display, False);
    const QByteArray before = keyboardMapText();
    ASSERT_FALSE(before.isEmpty());

    const bool twoRuns = typingCase() >= TypingCase::targetLeft;
    if (!twoRuns) {
        ASSERT_TRUE(keys.canType(target, text));
        const KeySender::Typing typing = runTask(keys.typeTextInto(target, text, {}), 60s);
        EXPECT_EQ(typing.outcome, KeySender::ChordOutcome::posted);
        EXPECT_EQ(typing.typed, text.size());
        EXPECT_TRUE(receiver.waitFor(text.toUtf8())) << receiver.text().toStdString();
        EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
        return;
    }

    // The runs far enough apart for the test to act between them, whatever the load.
    const qsizetype firstRun = text.size() - 4;
    QTemporaryDir records;
    const QString record = records.filePath(QStringLiteral("spare-keys"));
    auto quitting = std::make_unique<XTestKeySender>(connection);
    XTestKeySender &sender = typingCase() == TypingCase::quitAndCrash ? *quitting : keys;
    sender.keepMapRecord(record);
    sender.setRemapPause(8s);
    TextField other;
    ASSERT_TRUE(other.start(Toolkit::qt, {}));
    focusWindow(receiver.window());
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));

    auto result = std::make_shared<std::optional<KeySender::Typing>>();
    QCoro::Task<> typing = typeInBackground(sender, target, text, result);
    ASSERT_TRUE(receiver.waitFor(text.left(firstRun).toUtf8())) << receiver.text().toStdString();
    switch (typingCase()) {
    case TypingCase::targetLeft:
        focusWindow(other.window());
        break;
    case TypingCase::userKey:
        keyboard.tap({}, XK_x);
        ASSERT_TRUE(receiver.waitFor(text.left(firstRun).toUtf8() + "x")) << receiver.text().toStdString();
        break;
    default: {
        // A crash here would leave the map as it is now, and the record.
        const QByteArray recorded = [&] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        ASSERT_FALSE(recorded.isEmpty());
        const QByteArray midRun = keyboardMapText();
        ASSERT_NE(midRun, before);
        // The quit: the map comes back at once.
        quitting.reset();
        EXPECT_EQ(keyboardMapText(), before);
        EXPECT_FALSE(QFile::exists(record));
        // The crash, then a mapping of the user's on one of the spares meanwhile.
        QTemporaryDir crashed;
        QFile mapFile(crashed.filePath(QStringLiteral("map")));
        ASSERT_TRUE(mapFile.open(QIODevice::WriteOnly));
        const QList<QByteArray> beforeLines = before.split('\n');
        const QList<QByteArray> midRunLines = midRun.split('\n');
        ASSERT_EQ(midRunLines.size(), beforeLines.size());
        for (qsizetype line = 0; line < midRunLines.size(); ++line)
            if (midRunLines.at(line) != beforeLines.at(line))
                mapFile.write(midRunLines.at(line) + '\n');
        mapFile.close();
        ASSERT_TRUE(runTool(QStringLiteral("xmodmap"), {mapFile.fileName()}));
        QFile recordFile(record);
        ASSERT_TRUE(recordFile.open(QIODevice::WriteOnly));
        recordFile.write(recorded);
        recordFile.close();
        const unsigned userSlot = recorded.left(recorded.indexOf(' ')).toUInt(nullptr, 16);
        ASSERT_TRUE(runTool(QStringLiteral("xmodmap"),
                            {QStringLiteral("-e"), QStringLiteral("keycode %1 = EuroSign").arg(userSlot)}));
        // The next start: every spare comes back empty but the user's.
        XTestKeySender next(connection);
        next.keepMapRecord(record);
        EXPECT_FALSE(QFile::exists(record));
        const QByteArray userSlotLine
            = QByteArray("keycode ") + QByteArray::number(userSlot).rightJustified(3, ' ') + " =";
        const QList<QByteArray> afterLines = keyboardMapText().split('\n');
        ASSERT_EQ(afterLines.size(), beforeLines.size());
        for (qsizetype line = 0; line < afterLines.size(); ++line) {
            if (afterLines.at(line).startsWith(userSlotLine))
                EXPECT_TRUE(afterLines.at(line).startsWith(userSlotLine + " EuroSign")) << afterLines.at(line).data();
            else
                EXPECT_EQ(afterLines.at(line), beforeLines.at(line));
        }
        ASSERT_TRUE(
            runTool(QStringLiteral("xmodmap"), {QStringLiteral("-e"), QStringLiteral("keycode %1 =").arg(userSlot)}));
        EXPECT_EQ(keyboardMapText(), before);
        EXPECT_EQ(receiver.text(), text.left(firstRun).toUtf8());
        return;
    }
    }
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 60s));
    EXPECT_EQ((*result)->outcome, KeySender::ChordOutcome::failed);
    EXPECT_EQ((*result)->typed, firstRun);
    EXPECT_EQ((*result)->stop,
              typingCase() == TypingCase::targetLeft ? KeySender::Typing::Stop::targetLeft
                                                     : KeySender::Typing::Stop::userKey);
    const QByteArray expected = text.left(firstRun).toUtf8() + (typingCase() == TypingCase::userKey ? "x" : "");
    EXPECT_EQ(receiver.text(), expected);
    other.drain();
    EXPECT_EQ(other.text(), QString());
    EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
    EXPECT_FALSE(QFile::exists(record));
}

INSTANTIATE_TEST_SUITE_P(
    ReceiversAndKeyboards, XTestTypingTest,
    ::testing::Combine(::testing::Values(Receiver::xterm, Receiver::urxvt, Receiver::alacritty, Receiver::gtkField,
                                         Receiver::qtField),
                       ::testing::Values(TypingCase::plain, TypingCase::capsLock, TypingCase::shiftLock,
                                         TypingCase::numLock, TypingCase::stickyShift, TypingCase::secondLayout,
                                         TypingCase::targetLeft, TypingCase::userKey, TypingCase::quitAndCrash)),
    [](const ::testing::TestParamInfo<std::tuple<Receiver, TypingCase>> &param) {
        return std::string(nameOf(std::get<Receiver>(param.param))) + nameOf(std::get<TypingCase>(param.param));
    });

// A second typing while the first waits between its runs: the first keeps its watch on the user's
// keys (a key pressed after the second ended still stops it) and its spares.
using SecondTypingTest = XTestTypingTest;

TEST_P(SecondTypingTest, LeavesTheFirstItsWatchOnTheUsersKeys)
{
    const QString text = textInTwoRuns(spareKeycodeCount(connection.display()));
    const qsizetype firstRun = text.size() - 4;
    const QByteArray before = keyboardMapText();
    keys.setRemapPause(8s);
    auto first = std::make_shared<std::optional<KeySender::Typing>>();
    QCoro::Task<> typing = typeInBackground(keys, target, text, first);
    ASSERT_TRUE(receiver.waitFor(text.left(firstRun).toUtf8())) << receiver.text().toStdString();
    const KeySender::Typing second = runTask(keys.typeTextInto(target, QStringLiteral(" plus"), {}), 60s);
    EXPECT_EQ(second.outcome, KeySender::ChordOutcome::posted);
    ASSERT_TRUE(receiver.waitFor(text.left(firstRun).toUtf8() + " plus")) << receiver.text().toStdString();
    keyboard.tap({}, XK_x);
    ASSERT_TRUE(receiver.waitFor(text.left(firstRun).toUtf8() + " plusx")) << receiver.text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return first->has_value(); }, 60s));
    EXPECT_EQ((*first)->outcome, KeySender::ChordOutcome::failed);
    EXPECT_EQ((*first)->stop, KeySender::Typing::Stop::userKey);
    EXPECT_EQ((*first)->typed, firstRun);
    EXPECT_EQ(receiver.text(), text.left(firstRun).toUtf8() + " plusx");
    EXPECT_TRUE(waitUntil([&] { return keyboardMapText() == before; }, 120s));
}

INSTANTIATE_TEST_SUITE_P(Receivers, SecondTypingTest,
                         ::testing::Values(std::tuple(Receiver::xterm, TypingCase::userKey),
                                           std::tuple(Receiver::qtField, TypingCase::userKey)),
                         [](const ::testing::TestParamInfo<std::tuple<Receiver, TypingCase>> &param) {
                             return std::string(nameOf(std::get<Receiver>(param.param)));
                         });

// The shortcut that ends a dictation still held (toggle mode) as its text is typed: the user's
// Space is down while ours would go, for a second and a half. Every character arrives.
using HeldShortcutTypingTest = HandTimedShortcutsTest;

TEST_P(HeldShortcutTypingTest, TextTypedWhileTheShortcutIsHeldArrivesWhole)
{
    AnyReceiver receiver;
    ASSERT_NO_FATAL_FAILURE(startInFront(receiver, std::get<Receiver>(GetParam()), workspace, target));

    press(controlShift, XK_space, "start");
    const QString text = QStringLiteral("Please send the report today.");
    auto result = std::make_shared<std::optional<KeySender::Typing>>();
    std::optional<QCoro::Task<>> typing;
    keyboard.pressByHand(
        controlShift, XK_space, order(),
        [&] {
            expectEvent("end");
            typing.emplace(typeInBackground(keys, target, text, result));
        },
        1500ms);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 30s));
    EXPECT_EQ((*result)->outcome, KeySender::ChordOutcome::posted);
    EXPECT_TRUE(receiver.waitFor(text.toUtf8())) << receiver.text().toStdString();
    EXPECT_EQ(events, QStringList({"start", "end"}));
}

INSTANTIATE_TEST_SUITE_P(ReceiversAndReleaseOrders, HeldShortcutTypingTest,
                         ::testing::Combine(::testing::Values(Receiver::xterm, Receiver::gtkField, Receiver::qtField),
                                            ::testing::Values(ReleaseOrder::keyFirst, ReleaseOrder::modifiersFirst)),
                         [](const ::testing::TestParamInfo<std::tuple<Receiver, ReleaseOrder>> &param) {
                             return std::string(nameOf(std::get<Receiver>(param.param)))
                                 + (std::get<ReleaseOrder>(param.param) == ReleaseOrder::keyFirst ? "KeyFirst"
                                                                                                  : "ModifiersFirst");
                         });

// Figures, not checks (run with --gtest_also_run_disabled_tests): how long a typing takes from
// the first change of the field to the last, and for which pause between two runs each receiver
// still reads every run's keys with that run's map.
class XTestTypingFigures : public XTestTypingTest
{
protected:
    // The field's text once it is exactly the text (the seconds from its first change to the last),
    // or what it was when it stopped changing.
    std::optional<double> typingTime(XTestKeySender &sender, const QString &text)
    {
        const QByteArray start = receiver.text();
        auto result = std::make_shared<std::optional<KeySender::Typing>>();
        QCoro::Task<> typing = typeInBackground(sender, target, text, result);
        QElapsedTimer clock;
        clock.start();
        qint64 first = -1, last = -1;
        QByteArray seen = start;
        const QByteArray expected = start + text.toUtf8();
        while (clock.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const QByteArray now = receiver.text();
            if (now != seen) {
                seen = now;
                last = clock.nsecsElapsed() / 1000;
                if (first < 0)
                    first = last;
            }
            if (seen == expected || (result->has_value() && last >= 0 && clock.nsecsElapsed() / 1000 - last > 5000000))
                break;
        }
        waitUntil([&] { return result->has_value(); }, 60s);
        if (seen != expected)
            return std::nullopt;
        return double(last - first) / 1e6;
    }
    static QString load()
    {
        QFile file(QStringLiteral("/proc/loadavg"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString();
    }
};

TEST_P(XTestTypingFigures, DISABLED_TypingTimeAndRemapPause)
{
    const QString english = QStringLiteral(
        "The quick brown fox jumps over the lazy dog while the committee reviews the quarterly budget. "
        "Please send the final report to Anna before Friday, and remember to include the figures from "
        "last week's meeting. We should also book a room for the workshop next month; thirty people, "
        "maybe ten more or so.");
    const QString greek = QStringLiteral("Καλημέρα σας, αγαπητοί φίλοι και συνάδελφοι της ομάδας μας σήμερα");
    const QString mixed = english.left(240) + greek.left(60);
    ASSERT_EQ(english.size(), 300);
    for (const auto &[name, text] : {std::pair {"English", english}, std::pair {"60 Greek", mixed}}) {
        keys.setRemapPause(XTestKeySender::remapRead);
        const std::optional<double> seconds = typingTime(keys, text);
        std::printf("FIGURE %s %s %lld chars: %s s (load %s)\n", nameOf(std::get<Receiver>(GetParam())), name,
                    qlonglong(text.size()), seconds ? QByteArray::number(*seconds, 'f', 3).constData() : "WRONG",
                    qPrintable(load()));
    }
    keys.giveBackSpares();
    const QString runs = textInTwoRuns(spareKeycodeCount(connection.display()) * 2);
    std::printf("PAUSE text of %lld characters, %d spares\n", qlonglong(runs.size()),
                spareKeycodeCount(connection.display()));
    for (const int pause : {0, 10, 25, 50, 100, 200, 400, 800}) {
        keys.setRemapPause(std::chrono::milliseconds(pause));
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::optional<double> seconds = typingTime(keys, runs);
            std::printf("PAUSE %s %d ms attempt %d: %s (load %s)\n", nameOf(std::get<Receiver>(GetParam())), pause,
                        attempt, seconds ? "exact" : "WRONG", qPrintable(load()));
            std::fflush(stdout);
            if (!seconds)
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, XTestTypingFigures,
                         ::testing::Combine(::testing::Values(Receiver::xterm, Receiver::urxvt, Receiver::alacritty,
                                                              Receiver::gtkField, Receiver::qtField),
                                            ::testing::Values(TypingCase::plain)),
                         [](const ::testing::TestParamInfo<std::tuple<Receiver, TypingCase>> &param) {
                             return std::string(nameOf(std::get<Receiver>(param.param)));
                         });

} // namespace
} // namespace quill::test
