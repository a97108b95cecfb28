// An insertion's turn at the clipboard against real owners on the X server, each a program of its
// own (a slow or silent one, a selection made elsewhere, a clipboard manager serving our text a
// little changed), real receiving windows, and keys held and pressed as a hand does: the end of
// the turn gives back only what is still ours, and keys go only where, and when, the turn still
// wants them.
#include "SyntheticKeyboard.h"
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/AccessibilityClient.h"

#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <poll.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// helpers/TurnOwner.cpp: owns a selection with a text, slowly, silently, or as a clipboard
// manager that takes every new owner's text over.
class TurnOwner : public X11Client
{
public:
    struct Options
    {
        QString text;
        QString selection = QStringLiteral("CLIPBOARD");
        int targetsDelay = 0;
        int dataDelay = 0;
        bool silent = false;
        // A manager's way of changing what it takes over (empty: not a manager).
        QString manager = {};
        int takeoverDelay = 0;
    };
    bool start(const Options &options)
    {
        QStringList arguments {QStringLiteral("--text"),           options.text,
                               QStringLiteral("--selection"),      options.selection,
                               QStringLiteral("--targets-delay"),  QString::number(options.targetsDelay),
                               QStringLiteral("--data-delay"),     QString::number(options.dataDelay),
                               QStringLiteral("--takeover-delay"), QString::number(options.takeoverDelay)};
        if (options.silent)
            arguments << QStringLiteral("--silent");
        if (!options.manager.isEmpty())
            arguments << QStringLiteral("--manager") << options.manager;
        return X11Client::start(QStringLiteral(QUILL_X11_TURN_OWNER), arguments);
    }
    int asked(const QByteArray &target)
    {
        drain();
        return int(m_asked.count(target));
    }
    int lost()
    {
        drain();
        return m_lost;
    }
    // The texts it took over, in order.
    QList<QByteArray> taken()
    {
        drain();
        return m_taken;
    }

protected:
    void onLine(const QByteArray &line) override
    {
        X11Client::onLine(line);
        if (line.startsWith("asked "))
            m_asked.append(line.mid(6));
        else if (line == "lost")
            ++m_lost;
        else if (line.startsWith("took "))
            m_taken.append(QByteArray::fromBase64(line.mid(5)));
    }

private:
    QList<QByteArray> m_asked;
    QList<QByteArray> m_taken;
    int m_lost = 0;
};

// Another program reading a selection: one target's data, on a connection of its own.
std::optional<QByteArray> readSelection(const std::string &selection, const std::string &target)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "QUILL_TURN_READ", False);
    XConvertSelection(display, XInternAtom(display, selection.c_str(), False),
                      XInternAtom(display, target.c_str(), False), property, window, CurrentTime);
    XFlush(display);
    std::optional<QByteArray> result;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd fd {ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify)
            continue;
        answered = true;
        if (event.xselection.property == None)
            break;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        if (data && format == 8)
            result = QByteArray(reinterpret_cast<const char *>(data), qsizetype(items));
        if (data)
            XFree(data);
    }
    XCloseDisplay(display);
    return result;
}

// The same while our main thread goes on serving what we own.
QByteArray selectionText(const std::string &selection = "CLIPBOARD", const std::string &target = "UTF8_STRING")
{
    auto reading = std::async(std::launch::async, [=] { return readSelection(selection, target); });
    if (!waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 30s))
        return "(no answer)";
    return reading.get().value_or("(nothing)");
}

unsigned long selectionOwner(const char *selection)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    const unsigned long owner = XGetSelectionOwner(display, XInternAtom(display, selection, False));
    XCloseDisplay(display);
    return owner;
}

class InsertionTurnOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        // A key held by the test must not repeat while it waits on a loaded machine.
        keyboard.setAutoRepeat(std::chrono::minutes(1), 40ms);
    }
    void TearDown() override { keyboard.setAutoRepeat(660ms, 40ms); }

    // An empty Qt line edit in front.
    void startReceiver()
    {
        ASSERT_TRUE(receiver.start());
        focus(receiver);
        target = workspace.describe(receiver.window());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }));
    }

    SyntheticKeyboard keyboard;
    LineEditReceiver receiver;
    RunningApplication target;
    NullAccessibilityClient accessibility;
};

// The user holds a key as the text is due (a paste waits for the chord's own key, a typing for
// any), turns to another window at about 1.5 s and lets go at about 2 s: that window gets
// nothing, pasted or typed (the clipboard's owner never answers: the text is typed), and the
// problem says nothing went in.
TEST_F(InsertionTurnOnX11Test, AWindowTurnedToWhileAKeyWasHeldGetsNothing)
{
    startReceiver();
    LineEditReceiver other;
    ASSERT_TRUE(other.start(QStringLiteral("QuillOther")));
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed: the clipboard's owner never answers" : "pasted");
        TurnOwner owner;
        ASSERT_TRUE(owner.start({QStringLiteral("user's copy"), QStringLiteral("CLIPBOARD"), 0, 0, typed}));
        focus(receiver);
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }));
        TextOutputManager::Timings timings;
        timings.backupBound = typed ? 500ms : 10s;
        TextOutputManager output(pasteboard, keys, permissions, workspace, timings);
        // The key of a shortcut of another program, held: it types nothing anywhere.
        ASSERT_TRUE(keyboard.grabElsewhere(XK_v, 0));
        keyboard.down(XK_v);
        QObject hand;
        bool letGo = false;
        QTimer::singleShot(1500ms, &hand, [&] { focusWindow(other.window()); });
        QTimer::singleShot(2000ms, &hand, [&] {
            keyboard.up(XK_v);
            letGo = true;
        });
        EXPECT_FALSE(runTask(output.insertText(QStringLiteral("dictated words"), target), 60s));
        ASSERT_TRUE(waitUntil([&] { return letGo; }));
        keyboard.releaseElsewhere(XK_v, 0);
        EXPECT_TRUE(output.problem().contains(QStringLiteral("nothing went in"))) << qPrintable(output.problem());
        EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));
        // A late chord or key would still show.
        EXPECT_FALSE(other.waitForText(QStringLiteral("never this"), 1s));
        EXPECT_TRUE(other.text().isEmpty()) << qPrintable(other.text());
        EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
        if (typed) {
            EXPECT_EQ(owner.lost(), 0) << "the clipboard was taken";
        } else {
            EXPECT_TRUE(waitUntil([&] { return selectionText() == "user's copy"; }, 15s))
                << selectionText().constData();
        }
    }
}

// A clipboard manager that takes our text over and serves it a little changed (trimmed, a line
// end added, in Unicode's other form, or offered only as Latin-1 STRING) is a manager, not a
// guard: the field gets the text pasted from it (as the manager serves it, never typed), and the
// user's copy goes back over it.
TEST_F(InsertionTurnOnX11Test, AManagerServingOurTextChangedIsStillAManager)
{
    startReceiver();
    struct Case
    {
        const char *mode;
        QString words;
        // What the field shows once it pasted the manager's copy (typed, it would show `words`).
        QString pasted;
    };
    const QString decomposed = QStringLiteral("cafe") + QChar(0x0301) + QStringLiteral(" bar");
    const Case cases[] = {
        {"trims", QStringLiteral(" café bar "), QStringLiteral("café bar")},
        {"line-end", QStringLiteral("café bar"), QStringLiteral("café bar\n")},
        {"decomposed", QStringLiteral("café bar"), decomposed},
        {"latin1", QStringLiteral("café → bar"), QStringLiteral("café ? bar")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        TurnOwner clipboardManager;
        ASSERT_TRUE(clipboardManager.start(
            {QStringLiteral("user's copy"), QStringLiteral("CLIPBOARD"), 0, 0, false, QString::fromLatin1(c.mode)}));
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(receiver.waitForText(QString()));
        TextOutputManager output(pasteboard, keys, permissions, workspace);
        EXPECT_TRUE(runTask(output.insertText(c.words, target), 60s));
        EXPECT_TRUE(receiver.waitForText(c.pasted)) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));
        EXPECT_TRUE(clipboardManager.taken().contains(c.words.toUtf8())) << "the manager never took our text over";
        EXPECT_TRUE(waitUntil([&] { return selectionText("CLIPBOARD", "STRING").trimmed() == "user's copy"; }, 15s))
            << selectionText("CLIPBOARD", "STRING").constData();
    }
}

// At quit, between the chord and the restore, a clipboard manager that took our text over after
// the chord (one that looks at the clipboard only now and then) serves it: the user's copy goes
// back over it there and then.
TEST_F(InsertionTurnOnX11Test, AQuitWhileAManagerServesOurTextGivesTheUsersCopyBack)
{
    startReceiver();
    TurnOwner clipboardManager;
    ASSERT_TRUE(clipboardManager.start(
        {QStringLiteral("user's copy"), QStringLiteral("CLIPBOARD"), 0, 0, false, QStringLiteral("same"), 600}));
    TextOutputManager::Timings timings;
    // The restore far away: the quit comes first.
    timings.beforeRestore = 60s;
    TextOutputManager output(pasteboard, keys, permissions, workspace, timings);
    const QString words = QStringLiteral("dictated words");
    EXPECT_TRUE(runTask(output.insertText(words, target), 60s));
    EXPECT_TRUE(receiver.waitForText(words)) << qPrintable(receiver.text());
    ASSERT_TRUE(waitUntil([&] { return clipboardManager.taken().contains(words.toUtf8()); }, 20s))
        << "the manager never took our text over";
    ASSERT_TRUE(output.isBackupHeld());
    output.restorePendingNow();
    EXPECT_FALSE(output.isBackupHeld());
    EXPECT_TRUE(waitUntil([&] { return selectionText() == "user's copy"; }, 15s)) << selectionText().constData();
}

// The user selects the dictated words in the field and copies them with Ctrl+C before the
// restore: their copy stays, and the older clipboard is not written over it. A real Qt and GTK
// field; the restore comes once the copy is on the server.
TEST_F(InsertionTurnOnX11Test, TheUsersCopyOfTheDictatedWordsInTheFieldStays)
{
    for (const Toolkit toolkit : {Toolkit::qt, Toolkit::gtk}) {
        SCOPED_TRACE(nameOf(toolkit));
        TurnOwner older;
        ASSERT_TRUE(older.start({QStringLiteral("older copy")}));
        TextField field;
        ASSERT_TRUE(field.start(toolkit, FieldSetup::caretAt(QString(), 0)));
        focus(field);
        const RunningApplication app = workspace.describe(field.window());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(app); }));
        const QString words = QStringLiteral("dictated words");
        TextOutputManager::ClipboardBackupToken turn = runTask(manager.backupClipboard(), 60s);
        ASSERT_TRUE(turn.isValid());
        EXPECT_TRUE(runTask(manager.pasteText(turn, words, app), 60s));
        EXPECT_TRUE(runTask(manager.waitForFetch(turn, 20s), 60s));
        EXPECT_TRUE(field.waitForText(words)) << qPrintable(field.text());
        keyboard.pressByHand({XK_Control_L}, XK_a, ReleaseOrder::keyFirst);
        keyboard.pressByHand({XK_Control_L}, XK_c, ReleaseOrder::keyFirst);
        // The field's program holds the clipboard now.
        ASSERT_TRUE(waitUntil(
            [&] {
                const unsigned long owner = selectionOwner("CLIPBOARD");
                return owner != 0 && owner != older.window() && !pasteboard.claim().ours;
            },
            20s))
            << "the copy never reached the server";
        EXPECT_TRUE(runTask(manager.restoreClipboardAfterDelay(std::move(turn)), 60s));
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
        EXPECT_FALSE(pasteboard.claim().ours) << "the older copy was written over the user's";
        EXPECT_EQ(selectionText(), words.toUtf8());
    }
}

// A stream into xterm (whose Shift+Insert pastes the primary selection): a selection the user
// makes in another program between two bursts is not written over by the next burst (typed
// instead), and the older selection doesn't come back over it at the end.
TEST_F(InsertionTurnOnX11Test, ASelectionMadeBetweenTwoBurstsIntoATerminalStays)
{
    TerminalReceiver xterm;
    ASSERT_TRUE(xterm.start(QStringLiteral("xterm"))) << "xterm is needed";
    const RunningApplication terminal = workspace.describe(xterm.window());
    ASSERT_NE(terminal.window, 0U);
    TurnOwner copy;
    ASSERT_TRUE(copy.start({QStringLiteral("user's copy")}));
    TurnOwner before;
    ASSERT_TRUE(before.start({QStringLiteral("selected before"), QStringLiteral("PRIMARY")}));
    ASSERT_TRUE(runTask(workspace.activate(terminal)));
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(terminal); }));
    auto stream
        = std::make_shared<StreamingTextOutputManager>(terminal, std::nullopt, manager, accessibility, workspace);
    stream->start();
    stream->append(QStringLiteral("echo one"));
    ASSERT_TRUE(waitUntil([&] { return stream->totalInsertedText() == QStringLiteral("echo one"); }, 30s));
    ASSERT_TRUE(xterm.waitForTyped("echo one")) << xterm.typed().constData();
    TurnOwner between;
    ASSERT_TRUE(between.start({QStringLiteral("selected between"), QStringLiteral("PRIMARY")}));
    stream->append(QStringLiteral(" two"));
    ASSERT_TRUE(waitUntil(
        [&] { return stream->totalInsertedText() == QStringLiteral("echo one two") || !stream->allTextInserted(); },
        30s));
    runTask(stream->finish(), 30s);
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    // A late paste would still show.
    EXPECT_FALSE(xterm.waitForTyped("echo one two never this", 1s));
    EXPECT_EQ(xterm.typed(), QByteArray("echo one two"));
    EXPECT_EQ(between.lost(), 0) << "the selection was written over";
    EXPECT_EQ(selectionText("PRIMARY"), QByteArray("selected between"));
    EXPECT_EQ(selectionText(), QByteArray("user's copy"));
}

// A stream cancelled while a burst is typed (in runs: characters without a key go on spare keys,
// a run at a time) keeps its turn until the typing stops at its next run: an insertion queued
// behind it goes in after the burst's last key, never between two of its runs.
TEST_F(InsertionTurnOnX11Test, ACancelledStreamKeepsItsTurnUntilItsTypingStops)
{
    startReceiver();
    QString greek;
    for (int i = 0; i < 60; ++i)
        greek += QChar(0x03B1 + i % 24);
    // The clipboard can't be taken: every burst is typed.
    TurnOwner silent;
    ASSERT_TRUE(silent.start({QStringLiteral("user's copy"), QStringLiteral("CLIPBOARD"), 0, 0, true}));
    TextOutputManager::Timings timings;
    timings.backupBound = 500ms;
    TextOutputManager output(pasteboard, keys, permissions, workspace, timings);
    auto stream = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, output, accessibility, workspace);
    stream->start();
    stream->append(greek);
    ASSERT_TRUE(waitUntil([&] { return !receiver.text().isEmpty(); }, 30s));
    stream->cancel();
    EXPECT_TRUE(runTask(output.insertText(QStringLiteral(" next"), target), 60s));
    ASSERT_TRUE(waitUntil([&] { return receiver.text().endsWith(QStringLiteral(" next")); }, 30s))
        << qPrintable(receiver.text());
    // A later run of the burst would still show.
    EXPECT_FALSE(receiver.waitForText(QStringLiteral("never this"), 2s));
    const QString text = receiver.text();
    ASSERT_TRUE(text.endsWith(QStringLiteral(" next"))) << qPrintable(text);
    const QString burst = text.chopped(5);
    EXPECT_TRUE(greek.startsWith(burst)) << qPrintable(text);
    EXPECT_LT(burst.size(), greek.size()) << "the cancelled burst was typed whole";
    EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));
    EXPECT_EQ(silent.lost(), 0);
}

// A Cancel while the backup reads a slow owner (its targets and its text take over a second
// each) writes nothing to the clipboard and pastes nothing.
TEST_F(InsertionTurnOnX11Test, ACancelDuringTheBackupsReadWritesAndPastesNothing)
{
    startReceiver();
    TurnOwner slow;
    ASSERT_TRUE(slow.start({QStringLiteral("user's copy"), QStringLiteral("CLIPBOARD"), 1200, 1200}));
    TextOutputManager::Timings timings;
    // Whatever the load, the read completes: only the Cancel stands in the text's way.
    timings.backupBound = 20s;
    TextOutputManager output(pasteboard, keys, permissions, workspace, timings);
    bool wanted = true;
    QCoro::Task<bool> insertion
        = output.insertText(QStringLiteral("dictated words"), target, [&wanted] { return wanted; });
    // Asked, and answering only after its delay: the Cancel falls within the read.
    ASSERT_TRUE(waitUntil([&] { return slow.asked("TARGETS") > 0; }, 30s));
    wanted = false;
    EXPECT_FALSE(runTask(std::move(insertion), 60s));
    EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));
    EXPECT_TRUE(output.problem().isEmpty()) << qPrintable(output.problem());
    EXPECT_FALSE(receiver.waitForText(QStringLiteral("never this"), 1s));
    EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
    EXPECT_EQ(slow.lost(), 0) << "the clipboard was written";
    EXPECT_EQ(selectionOwner("CLIPBOARD"), slow.window());
}

} // namespace
} // namespace quill::test
