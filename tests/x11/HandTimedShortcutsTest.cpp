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

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

enum class Receiver { urxvt, xterm, lxterminal, alacritty, gtkField, qtField };

const char *nameOf(Receiver receiver)
{
    switch (receiver) {
    case Receiver::urxvt:
        return "Urxvt";
    case Receiver::xterm:
        return "Xterm";
    case Receiver::lxterminal:
        return "LXTerminal";
    case Receiver::alacritty:
        return "Alacritty";
    case Receiver::gtkField:
        return "GtkField";
    case Receiver::qtField:
        return "QtField";
    }
    return "";
}

// LXTerminal (VTE) says nothing of its window to the shell: it is found by its class.
class LxTerminal
{
public:
    ~LxTerminal()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start()
    {
        const QString executable = QStandardPaths::findExecutable(QStringLiteral("lxterminal"));
        if (executable.isEmpty() || !m_folder.isValid())
            return false;
        const QString script = QStringLiteral("sh -c 'stty raw -echo; exec cat > %1.tmp'").arg(typedPath());
        m_process.setProcessEnvironment(x11Display().environment());
        m_process.start(executable, {QStringLiteral("--geometry=60x5"), QStringLiteral("--command=") + script});
        if (!m_process.waitForStarted(10000))
            return false;
        return waitUntil(
            [&] {
                m_window = viewableWindowOfClass("Lxterminal");
                return m_window != 0 && QFile::exists(typedPath() + QStringLiteral(".tmp"));
            },
            20s);
    }
    quint64 window() const { return m_window; }
    QByteArray typed() const
    {
        QFile file(typedPath() + QStringLiteral(".tmp"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString typedPath() const { return m_folder.filePath(QStringLiteral("typed")); }

    QTemporaryDir m_folder;
    QProcess m_process;
    quint64 m_window = 0;
};

// alacritty reads the clipboard on X connections of its own besides its window's; it takes no
// -geometry, so it is started here. It renders with OpenGL, in software under Xvfb.
class Alacritty
{
public:
    ~Alacritty()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool start()
    {
        const QString executable = QStandardPaths::findExecutable(QStringLiteral("alacritty"));
        if (executable.isEmpty() || !m_folder.isValid())
            return false;
        const QString script = QStringLiteral("echo $WINDOWID > '%1.tmp' && mv '%1.tmp' '%1'; stty raw -echo; "
                                              "exec cat > '%2'")
                                   .arg(path("window"), path("typed"));
        QProcessEnvironment environment = x11Display().environment();
        environment.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.start(executable,
                        {QStringLiteral("--config-file"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                         QStringLiteral("sh"), QStringLiteral("-c"), script});
        if (!m_process.waitForStarted(10000))
            return false;
        return waitUntil([&] { return QFile::exists(path("window")) && QFile::exists(path("typed")); }, 20s)
            && waitUntil([&] { return viewableWindowOfClass("Alacritty") != 0; }, 20s);
    }
    quint64 window() const
    {
        QFile file(path("window"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
    }
    QByteArray typed() const
    {
        QFile file(path("typed"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString path(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_folder;
    QProcess m_process;
};

// One receiver of any kind: its window and the text that reached it, as UTF-8.
class AnyReceiver
{
public:
    bool start(Receiver receiver)
    {
        m_kind = receiver;
        switch (receiver) {
        case Receiver::urxvt:
            // Its symbol entry pinned on, whatever its defaults.
            return m_terminal.start(QStringLiteral("urxvt"),
                                    {QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755: true"),
                                     QStringLiteral("-xrm"), QStringLiteral("URxvt.iso14755_52: true")});
        case Receiver::xterm:
            return m_terminal.start(QStringLiteral("xterm"));
        case Receiver::lxterminal:
            return m_lxterminal.start();
        case Receiver::alacritty:
            return m_alacritty.start();
        case Receiver::gtkField:
            return m_field.start(Toolkit::gtk, {});
        case Receiver::qtField:
            return m_field.start(Toolkit::qt, {});
        }
        return false;
    }
    quint64 window()
    {
        switch (m_kind) {
        case Receiver::urxvt:
        case Receiver::xterm:
            return m_terminal.window();
        case Receiver::lxterminal:
            return m_lxterminal.window();
        case Receiver::alacritty:
            return m_alacritty.window();
        case Receiver::gtkField:
        case Receiver::qtField:
            return m_field.window();
        }
        return 0;
    }
    QByteArray text()
    {
        switch (m_kind) {
        case Receiver::urxvt:
        case Receiver::xterm:
            return m_terminal.typed();
        case Receiver::lxterminal:
            return m_lxterminal.typed();
        case Receiver::alacritty:
            return m_alacritty.typed();
        case Receiver::gtkField:
        case Receiver::qtField:
            m_field.drain();
            return m_field.text().toUtf8();
        }
        return {};
    }
    // Waits until exactly this has arrived; false on time-out, the text then says what did.
    bool waitFor(const QByteArray &expected)
    {
        return waitUntil([&] { return text() == expected; }, 20s);
    }

private:
    Receiver m_kind = Receiver::xterm;
    TerminalReceiver m_terminal;
    LxTerminal m_lxterminal;
    Alacritty m_alacritty;
    TextField m_field;
};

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
    ASSERT_TRUE(receiver.start(std::get<Receiver>(GetParam())))
        << nameOf(std::get<Receiver>(GetParam())) << " is needed";
    target = workspace.describe(receiver.window());
    ASSERT_NE(target.window, 0U);
    // Once it is shown: a window just started may not be mapped yet.
    focusWindow(receiver.window());
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));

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
        ASSERT_TRUE(receiver.start(GetParam())) << nameOf(GetParam()) << " is needed";
        target = workspace.describe(receiver.window());
        ASSERT_NE(target.window, 0U);
        focusWindow(receiver.window());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));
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

// Where the clipboard can't be taken the text is typed through XTest: characters no key of the
// layout gives go through a spare keycode, and the keyboard map is as it was afterwards.
using XTestTypingTest = ReceiverTest;

std::vector<KeySym> keyboardMap(Display *display)
{
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    std::vector<KeySym> map(keysyms, keysyms + qsizetype(maximum - minimum + 1) * perKeycode);
    XFree(keysyms);
    return map;
}

TEST_P(XTestTypingTest, CharactersWithoutAKeyArriveAndTheKeyboardMapIsAsBefore)
{
    const std::vector<KeySym> before = keyboardMap(connection.display());
    const QString text = QStringLiteral("Café — naïve 🎉 déjà vu, ok");
    for (const char32_t character : {U'é', U'—', U'🎉'})
        ASSERT_FALSE(keys.hasKeyFor(int(0x1000000 + character)) || keys.hasKeyFor(int(character)));
    ASSERT_TRUE(keys.canType(target, text));
    EXPECT_EQ(runTask(keys.typeInto(target, text), 60s), KeySender::ChordOutcome::posted);
    EXPECT_TRUE(receiver.waitFor(text.toUtf8())) << receiver.text().toStdString();
    // The spares are emptied once their keys have surely been read.
    EXPECT_TRUE(waitUntil([&] { return keyboardMap(connection.display()) == before; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Receivers, XTestTypingTest,
                         ::testing::Values(Receiver::xterm, Receiver::urxvt, Receiver::alacritty, Receiver::gtkField,
                                           Receiver::qtField),
                         [](const ::testing::TestParamInfo<Receiver> &param) { return nameOf(param.param); });

} // namespace
} // namespace quill::test
