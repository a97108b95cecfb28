// Insertion against real X clients: another process's clipboard, held modifiers, keyboard
// layouts, BackSpaces, a hung clipboard owner, streamed bursts, a terminal, and a password
// manager's secret.
#include "X11DesktopFixture.h"

#include "desktop/ClipboardMonitor.h"
#include "desktop/ContextCollector.h"
#include "desktop/HotkeyManager.h"
#include "desktop/StreamingTextOutputManager.h"
#include "platform/AccessibilityClient.h"

#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdio>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString plain = QStringLiteral("text/plain");
const QString html = QStringLiteral("text/html");

// The test's own stand-in for the user's hands on the keyboard.
class Hands
{
public:
    Hands() { m_display = XOpenDisplay(nullptr); }
    ~Hands()
    {
        for (KeySym sym : {XK_Control_L, XK_Shift_L})
            release(sym);
        XCloseDisplay(m_display);
    }
    void press(KeySym sym) { fake(sym, true); }
    void release(KeySym sym) { fake(sym, false); }
    bool someKeyGives(KeySym sym) { return XKeysymToKeycode(m_display, sym) != 0; }
    bool isDown(KeySym sym)
    {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        const KeyCode code = XKeysymToKeycode(m_display, sym);
        return keys[code / 8] & (1 << (code % 8));
    }

private:
    void fake(KeySym sym, bool down)
    {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, sym), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    Display *m_display = nullptr;
};

class X11InsertionTest : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(receiver.start());
        focus(receiver);
        target = workspace.describe(receiver.window());
    }
    void TearDown() override { x11Display().setKeyboardLayout(QStringLiteral("us")); }

    bool insert(const QString &text) { return runTask(manager.insertText(text, target)); }

    unsigned long selectionOwner(const char *selection)
    {
        return XGetSelectionOwner(connection.display(), connection.atom(selection));
    }
    // A fresh session's clipboard: nobody owns it (earlier tests' owners have quit; ours lets go).
    bool clipboardWithoutOwner()
    {
        if (QGuiApplication::clipboard()->ownsClipboard())
            QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        return waitUntil([&] { return selectionOwner("CLIPBOARD") == 0; });
    }

    LineEditReceiver receiver;
    RunningApplication target;
};

TEST_F(X11InsertionTest, AnotherProgramsClipboardComesBackAfterAPaste)
{
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    ASSERT_TRUE(owner.copy({{plain, "owner's text"}, {html, "<b>owner's</b> text"}}));
    focus(receiver);

    EXPECT_TRUE(insert(QStringLiteral("dictated words")));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());

    // Read back by another process, from us, the clipboard's owner now (once the restore, which
    // follows the paste, has come; a busy machine may take a moment to hand it over, and the
    // reader's toolkit keeps the types it listed until an event tells it of the new owner).
    QMap<QString, QByteArray> back;
    waitUntil(
        [&] {
            back = owner.clipboard();
            return back.value(plain) == "owner's text" && back.value(html) == "<b>owner's</b> text";
        },
        60s);
    EXPECT_EQ(back.value(plain), "owner's text");
    EXPECT_EQ(back.value(html), "<b>owner's</b> text");
    EXPECT_EQ(pasteboard.lastOwnWriteKind(), Pasteboard::WriteKind::restore);
}

TEST_F(X11InsertionTest, AnImageOnAnotherProgramsClipboardComesBack)
{
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    const QString imagePng = QStringLiteral("image/png");
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    ASSERT_TRUE(owner.copy({{imagePng, png}}));
    focus(receiver);

    EXPECT_TRUE(insert(QStringLiteral("dictated words")));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    QMap<QString, QByteArray> back;
    waitUntil([&] {
        back = owner.clipboard();
        return back.value(imagePng) == png;
    });
    EXPECT_EQ(back.value(imagePng), png);
    EXPECT_FALSE(back.contains(plain)) << "our text was left on the clipboard";
    EXPECT_EQ(pasteboard.lastOwnWriteKind(), Pasteboard::WriteKind::restore);
}

TEST_F(X11InsertionTest, ACopyInAnotherProgramWhileTheRestoreWaitsIsKept)
{
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    ASSERT_TRUE(owner.copy({{plain, "before"}}));
    focus(receiver);

    auto inserting = manager.insertText(QStringLiteral("pasted"), target);
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("pasted")));
    ASSERT_TRUE(owner.copy({{plain, "copied meanwhile"}}));
    EXPECT_TRUE(runTask(std::move(inserting)));
    // The restore follows the insertion on its own: it must find the new copy and leave it.
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));

    EXPECT_EQ(owner.clipboard().value(plain), "copied meanwhile");
    EXPECT_FALSE(pasteboard.lastChangeIsOurs());
}

TEST_F(X11InsertionTest, TheClipboardCountsChangesAndOffersNoProtocolTargets)
{
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    const qint64 before = pasteboard.changeCount();
    ASSERT_TRUE(owner.copy({{plain, "x"}, {html, "<i>x</i>"}}));
    EXPECT_TRUE(waitUntil([&] { return pasteboard.changeCount() > before; }));
    EXPECT_FALSE(pasteboard.lastChangeIsOurs());

    const QStringList types = pasteboard.types();
    EXPECT_TRUE(types.contains(plain)) << qPrintable(types.join(QLatin1Char(' ')));
    EXPECT_TRUE(types.contains(html));
    for (const char *protocol : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS"})
        EXPECT_FALSE(types.contains(QString::fromLatin1(protocol))) << protocol;
    EXPECT_EQ(pasteboard.data(html), "<i>x</i>");

    const qint64 afterCopy = pasteboard.changeCount();
    pasteboard.write({{plain, "ours"}}, Pasteboard::WriteKind::own);
    EXPECT_GT(pasteboard.changeCount(), afterCopy);
    EXPECT_TRUE(pasteboard.lastChangeIsOurs());
    EXPECT_TRUE(pasteboard.holds({{plain, "ours"}}));
    EXPECT_EQ(owner.clipboard().value(plain), "ours");
}

TEST_F(X11InsertionTest, ACopyElsewhereIsRecentWhileOurPasteAndItsRestoreAreNot)
{
    InMemoryKeyValueStore hotkeyStore;
    FakeKeyboardHook hook;
    DictationLatencyTracker tracker;
    HotkeyManager hotkeys {hotkeyStore, hook, tracker};
    ClipboardMonitor monitor(pasteboard, hotkeys);
    monitor.startMonitoring();
    int reactions = 0;
    const auto reaction = hotkeys.onCopyOrCut;
    hotkeys.onCopyOrCut = [&] {
        ++reactions;
        reaction();
    };

    ASSERT_TRUE(receiver.copy({{plain, "copied by the user"}}));
    EXPECT_TRUE(waitUntil([&] { return monitor.lastChangeTime().has_value(); }));
    EXPECT_GE(reactions, 1);
    EXPECT_TRUE(monitor.isClipboardRecent());

    // A monitor that has seen nothing yet, then our paste and the restore that follows it.
    ClipboardMonitor later(pasteboard, hotkeys);
    later.startMonitoring();
    EXPECT_TRUE(insert(QStringLiteral("dictated words")));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return pasteboard.lastOwnWriteKind() == Pasteboard::WriteKind::restore; }));
    EXPECT_TRUE(pasteboard.lastChangeIsOurs());
    // Anything the restore set off has had its turn.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(later.lastChangeCount(), pasteboard.changeCount());
    EXPECT_FALSE(later.lastChangeTime().has_value());
    EXPECT_FALSE(later.isClipboardRecent());
}

TEST_F(X11InsertionTest, PermissionsOfAnXvfbSession)
{
    EXPECT_TRUE(permissions.canPostSyntheticInput());
    EXPECT_TRUE(permissions.isAccessibilityTrusted());
    EXPECT_FALSE(permissions.isAccessibilityBusEnabled());
    EXPECT_FALSE(permissions.hasScreenTextConsent());
    permissions.recordScreenTextConsent(true);
    EXPECT_TRUE(permissions.hasScreenTextConsent());
}

TEST_F(X11InsertionTest, PastesWhileTheUserHoldsModifiersAndPressesThemAgain)
{
    Hands hands;
    hands.press(XK_Control_L);
    hands.press(XK_Shift_L);
    EXPECT_TRUE(insert(QStringLiteral("held")));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("held"))) << qPrintable(receiver.text());
    EXPECT_TRUE(hands.isDown(XK_Control_L));
    EXPECT_TRUE(hands.isDown(XK_Shift_L));

    // Shift let go before the next paste: only Control is pressed again.
    hands.release(XK_Shift_L);
    EXPECT_TRUE(insert(QStringLiteral(" more")));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("held more"))) << qPrintable(receiver.text());
    EXPECT_TRUE(hands.isDown(XK_Control_L));
    EXPECT_FALSE(hands.isDown(XK_Shift_L));
}

TEST_F(X11InsertionTest, PastesUnderOtherKeyboardLayouts)
{
    // Cyrillic only: no key gives "v", so Shift+Insert. Dvorak: "v" sits on another key.
    struct Case
    {
        const char *layout;
        const char *variant;
        const char *text;
    };
    QString expected;
    for (const Case c : {Case {"ru", "", "cyrillic"}, Case {"us", "dvorak", " dvorak"}}) {
        ASSERT_TRUE(x11Display().setKeyboardLayout(QString::fromLatin1(c.layout), QString::fromLatin1(c.variant)))
            << c.layout;
        Hands hands;
        EXPECT_EQ(hands.someKeyGives(XK_v), QByteArray(c.layout) != "ru") << c.layout;
        expected += QString::fromLatin1(c.text);
        EXPECT_TRUE(insert(QString::fromLatin1(c.text))) << c.layout;
        EXPECT_TRUE(receiver.waitForText(expected)) << c.layout << ": " << qPrintable(receiver.text());
    }
}

TEST_F(X11InsertionTest, BackSpacesTakeTextBack)
{
    EXPECT_TRUE(insert(QStringLiteral("keep this, drop that")));
    ASSERT_TRUE(receiver.waitForText(QStringLiteral("keep this, drop that")));
    EXPECT_TRUE(manager.deleteBackward(11, target));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("keep this"))) << qPrintable(receiver.text());
    EXPECT_FALSE(manager.deleteBackward(0, target));
}

TEST_F(X11InsertionTest, AStoppedOwnerGivesAnIncompleteBackupWithoutQtsLongRead)
{
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    ASSERT_TRUE(owner.copy({{plain, "frozen"}}));
    ASSERT_EQ(::kill(pid_t(owner.processId()), SIGSTOP), 0);

    ClipboardPasteboard productPasteboard(&connection);
    TextOutputManager productManager(productPasteboard, keys, permissions, workspace);
    QElapsedTimer timer;
    timer.start();
    const auto token = runTask(productManager.backupClipboard());
    const qint64 elapsed = timer.elapsed();
    ::kill(pid_t(owner.processId()), SIGCONT);

    std::printf("backup of a stopped owner's clipboard took %lld ms\n", static_cast<long long>(elapsed));
    // Not an empty clipboard: one whose owner didn't answer, which is not to be taken.
    EXPECT_FALSE(token.hasBackup());
    const ClipboardBackup &backup = productManager.heldBackup();
    EXPECT_EQ(backup.state, ClipboardBackup::State::incomplete);
    EXPECT_EQ(backup.shortfall, ClipboardBackup::Shortfall::noAnswer);
    EXPECT_FALSE(backup.owner.isEmpty());
}

TEST_F(X11InsertionTest, StreamedBurstsArriveInOrder)
{
    NullAccessibilityClient accessibility;
    auto stream = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, manager, accessibility, workspace);
    stream->start();
    const QStringList pieces {QStringLiteral("Streamed"), QStringLiteral(" text"), QStringLiteral(" arrives"),
                              QStringLiteral(" in order.")};
    QString handed;
    for (const QString &piece : pieces) {
        handed += piece;
        stream->append(piece);
        // A burst each: the next piece comes once this one is in.
        ASSERT_TRUE(waitUntil([&] { return stream->totalInsertedText() == handed || !stream->allTextInserted(); },
                              std::chrono::seconds(10)));
    }
    runTask(stream->finish());
    EXPECT_TRUE(receiver.waitForText(pieces.join(QString()))) << qPrintable(receiver.text());
    EXPECT_EQ(stream->totalInsertedText(), pieces.join(QString()));
    EXPECT_TRUE(stream->allTextInserted());
}

TEST_F(X11InsertionTest, ATargetThatFetchesLateGetsEachTextOnceAndNeverTheUsersClipboard)
{
    using namespace std::chrono_literals;
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    struct Case
    {
        const char *delay; // from each paste chord to the reader's request
        bool wholeTextLands;
        int burstsIn;
    };
    // A burst waits 1 s for its fetch, the restore 2 s in all.
    const Case cases[] = {
        {"0", true, 4},
        {"300", true, 4},
        // The first burst comes too late for the stream, which stops, but before the restore,
        // which waits for it: it counts.
        {"1500", true, 1},
        {"never", false, 0},
    };
    const QString whole = QStringLiteral("Whole text. ");
    const QStringList pieces {QStringLiteral("Streamed"), QStringLiteral(" text"), QStringLiteral(" arrives"),
                              QStringLiteral(" in order.")};
    NullAccessibilityClient accessibility;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay);
        ASSERT_TRUE(owner.copy({{plain, "user's secret"}}));
        DelayedPasteReader reader;
        ASSERT_TRUE(reader.startWithDelay(QString::fromLatin1(c.delay)));
        focus(reader);
        const RunningApplication app = workspace.describe(reader.window());

        EXPECT_EQ(runTask(manager.insertText(whole, app)), c.wholeTextLands);
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 10s));
        EXPECT_EQ(owner.clipboard().value(plain), "user's secret") << "given back once the insertion ends";

        auto stream
            = std::make_shared<StreamingTextOutputManager>(app, std::nullopt, manager, accessibility, workspace);
        stream->start();
        QString handed;
        for (const QString &piece : pieces) {
            handed += piece;
            stream->append(piece);
            // A burst each: the next piece comes once this one is in or given up.
            ASSERT_TRUE(
                waitUntil([&] { return stream->totalInsertedText() == handed || !stream->allTextInserted(); }, 10s));
            if (!stream->allTextInserted())
                break;
        }
        runTask(stream->finish());
        const QString streamedIn = pieces.mid(0, c.burstsIn).join(QString());
        EXPECT_EQ(stream->totalInsertedText(), streamedIn);
        EXPECT_EQ(stream->allTextInserted(), c.burstsIn == pieces.size());

        const QString expected = (c.wholeTextLands ? whole : QString()) + streamedIn;
        EXPECT_TRUE(reader.waitForText(expected, 10s)) << qPrintable(reader.text());
        EXPECT_FALSE(reader.text().contains(QStringLiteral("secret"))) << qPrintable(reader.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 10s));
        EXPECT_EQ(owner.clipboard().value(plain), "user's secret");
    }
}

// A bridge to a virtual machine's clipboard lists types it never sends: what it lists can't all be
// kept, so the clipboard is not taken; the text is typed instead and the owner keeps its clipboard.
TEST_F(X11InsertionTest, TypesAnOwnerListsButNeverSendsAreReadOnOurConnectionAndTheOwnerKeepsItsClipboard)
{
    TargetsOnlyOwner owner;
    ASSERT_TRUE(owner.start(QStringLiteral("bridged text")));
    ClipboardPasteboard productPasteboard(&connection);
    TextOutputManager productManager(productPasteboard, keys, permissions, workspace);

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(runTask(productManager.insertText(QStringLiteral("dictated"), target), 60s));
    std::printf("insertion beside an owner that never sends two of its types took %lld ms\n",
                static_cast<long long>(timer.elapsed()));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !productManager.isBackupHeld(); }));
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(productPasteboard.data(plain), "bridged text");

    // Every request for a type the owner never sends came from our own connection, which gives up
    // after its deadline, never from Qt's read, which waits 5 s.
    int unanswered = 0;
    for (const auto &[type, property] : owner.requests()) {
        if (type == "text/html" || type == "text/rtf") {
            ++unanswered;
            EXPECT_TRUE(property.startsWith("_QUILL_SELECTION_"))
                << type.constData() << " into " << property.constData();
        }
    }
    EXPECT_GT(unanswered, 0);
}

TEST_F(X11InsertionTest, WithNoOwnerBeforeTheClipboardIsLeftWithoutOneAfterEachInsertion)
{
    NullAccessibilityClient accessibility;
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(clipboardWithoutOwner());
        const QString text = QStringLiteral("what you can do for your country");
        if (streamed) {
            auto stream
                = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, manager, accessibility, workspace);
            stream->start();
            stream->append(QStringLiteral("what you can do"));
            ASSERT_TRUE(waitUntil([&] { return !stream->totalInsertedText().isEmpty() || !stream->allTextInserted(); },
                                  std::chrono::seconds(10)));
            stream->append(QStringLiteral(" for your country"));
            runTask(stream->finish());
            EXPECT_EQ(stream->totalInsertedText(), text);
        } else {
            EXPECT_TRUE(insert(text));
        }
        EXPECT_TRUE(receiver.waitForText(text)) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));
        // Given back as it was: no owner, so no fragment of the dictation for the next paste.
        EXPECT_EQ(selectionOwner("CLIPBOARD"), 0UL);
        EXPECT_TRUE(receiver.clipboard().value(plain).isEmpty());
        EXPECT_TRUE(pasteboard.lastChangeIsOurs()) << "not a change of the user's";
    }
}

TEST_F(X11InsertionTest, ATerminalGetsItsOwnPasteAndTheUsersClipboardBack)
{
    TerminalReceiver xterm;
    ASSERT_TRUE(xterm.start(QStringLiteral("xterm"))) << "xterm is needed";
    const RunningApplication terminal = workspace.describe(xterm.window());
    ASSERT_NE(terminal.window, 0U);
    EXPECT_EQ(workspace.windowClass(terminal), QStringLiteral("XTerm"));
    ASSERT_TRUE(runTask(workspace.activate(terminal)));
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(terminal); }));

    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
    ASSERT_TRUE(owner.copy({{plain, "the user's clipboard"}}));
    ASSERT_TRUE(runTask(workspace.activate(terminal)));

    // Ctrl+V would type a literal ^V and nothing would fetch the text.
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("ls -l"), terminal)));
    QByteArray typed;
    waitUntil([&] {
        typed = xterm.typed();
        return typed == "ls -l";
    });
    EXPECT_EQ(typed, "ls -l");
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));
    QByteArray back;
    waitUntil([&] {
        back = owner.clipboard().value(plain);
        return back == "the user's clipboard";
    });
    EXPECT_EQ(back, "the user's clipboard");
    // The primary selection it pasted from is not left holding the text either.
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());

    // Streamed bursts go the same way.
    NullAccessibilityClient accessibility;
    auto stream
        = std::make_shared<StreamingTextOutputManager>(terminal, std::nullopt, manager, accessibility, workspace);
    stream->start();
    stream->append(QStringLiteral(" /tmp"));
    runTask(stream->finish());
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral(" /tmp"));
    waitUntil([&] {
        typed = xterm.typed();
        return typed == "ls -l /tmp";
    });
    EXPECT_EQ(typed, "ls -l /tmp");
}

TEST_F(X11InsertionTest, APasswordManagersSecretNeverGoesIntoTheContext)
{
    // KeePassXC and KDE's password tools (KWalletManager, Plasma Pass) both offer their secrets
    // with the type x-kde-passwordManagerHint holding "secret", from a Qt clipboard owner.
    const QString hint = QStringLiteral("x-kde-passwordManagerHint");
    struct Case
    {
        const char *name;
        QMap<QString, QByteArray> offered;
        std::optional<QString> context;
    };
    const Case cases[] = {
        {"KeePassXC's password", {{plain, "hunter2"}, {hint, "secret"}}, std::nullopt},
        {"a KDE wallet's password",
         {{plain, "s3cr3t"}, {QStringLiteral("text/plain;charset=utf-8"), "s3cr3t"}, {hint, "secret"}},
         std::nullopt},
        {"other text", {{plain, "plain words"}}, QStringLiteral("plain words")},
    };
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillPasswordManager")));
    NullAccessibilityClient accessibility;
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    ContextCollector::Dependencies dependencies;
    dependencies.accessibility = &accessibility;
    dependencies.workspace = &workspace;
    dependencies.permissions = &permissions;
    dependencies.pasteboard = &pasteboard;
    dependencies.windowCapture = &capture;
    dependencies.textRecognizer = &recognizer;
    ContextCollector collector(dependencies);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(owner.copy(c.offered));
        ASSERT_TRUE(waitUntil([&] { return pasteboard.types().contains(plain); }));
        EXPECT_EQ(pasteboard.types().contains(hint), c.offered.contains(hint));
        EXPECT_EQ(collector.getClipboardText(), c.context);
        EXPECT_EQ(runTask(collector.readClipboardText()), c.context);
    }
}

// The longest time the main thread's event loop went without a turn while it ran.
class MainLoopGaps
{
public:
    MainLoopGaps()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_sinceTurn.restart()); });
        m_sinceTurn.start();
        m_tick.start(2);
    }
    qint64 longest()
    {
        // The turn that ends the stall counts too.
        m_longest = std::max(m_longest, m_sinceTurn.elapsed());
        return m_longest;
    }

private:
    QTimer m_tick;
    QElapsedTimer m_sinceTurn;
    qint64 m_longest = 0;
};

// At the press the context's clipboard text is read; an owner that doesn't answer must not stall
// the main thread meanwhile (the HUD and the shortcut's keys are served there).
TEST_F(X11InsertionTest, TheContextsClipboardReadNeverStallsThePress)
{
    LineEditReceiver owner;
    ASSERT_TRUE(owner.start(QStringLiteral("QuillSilentOwner")));
    ASSERT_TRUE(owner.copy({{plain, "silent"}}));
    ASSERT_TRUE(waitUntil([&] { return pasteboard.types().contains(plain); }));
    ASSERT_EQ(::kill(pid_t(owner.processId()), SIGSTOP), 0);
    // As the application makes them: the owner's usual deadline, the context's own.
    ClipboardPasteboard productPasteboard(&connection);
    NullAccessibilityClient accessibility;
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    ContextCollector::Dependencies dependencies;
    dependencies.accessibility = &accessibility;
    dependencies.workspace = &workspace;
    dependencies.permissions = &permissions;
    dependencies.pasteboard = &productPasteboard;
    dependencies.windowCapture = &capture;
    dependencies.textRecognizer = &recognizer;
    ContextCollector collector(dependencies);

    qint64 before = 0;
    {
        MainLoopGaps gaps;
        EXPECT_EQ(collector.getClipboardText(), std::nullopt);
        before = gaps.longest();
    }
    qint64 after = 0;
    QElapsedTimer read;
    read.start();
    {
        MainLoopGaps gaps;
        EXPECT_EQ(runTask(collector.readClipboardText()), std::nullopt);
        after = gaps.longest();
    }
    const qint64 took = read.elapsed();
    ::kill(pid_t(owner.processId()), SIGCONT);
    std::printf("a silent owner at the press: the main loop's longest gap %lld ms on the main thread's read, "
                "%lld ms off it (the read gave up after %lld ms)\n",
                static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(took));
    EXPECT_GE(took, dependencies.clipboardTimeout.count());
    EXPECT_LT(after, dependencies.clipboardTimeout.count() / 2);
}

// A program that reads the paste on an X connection of its own, besides its window's.
class SecondConnectionReader : public LineEditReceiver
{
public:
    bool start(const QString &delay)
    {
        return X11Client::start(QStringLiteral(QUILL_X11_DELAYED_PASTE_READER),
                                {delay, QStringLiteral("second-connection")});
    }
};

// The target's fetch proves a paste, whichever connection of its program made it; another
// program's fetch (a clipboard manager's) proves nothing.
TEST_F(X11InsertionTest, APasteReadOnAnotherConnectionOfTheTargetsProgramCounts)
{
    {
        SecondConnectionReader reader;
        ASSERT_TRUE(reader.start(QStringLiteral("0")));
        focus(reader);
        const RunningApplication app = workspace.describe(reader.window());
        EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("whole"), app), 60s)) << "not counted as in";
        EXPECT_TRUE(reader.waitForText(QStringLiteral("whole"))) << qPrintable(reader.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    }
    {
        SecondConnectionReader reader;
        ASSERT_TRUE(reader.start(QStringLiteral("never")));
        focus(reader);
        const RunningApplication app = workspace.describe(reader.window());
        TextOutputManager::Timings timings;
        timings.restoreBound = std::chrono::milliseconds(1500);
        TextOutputManager bounded(pasteboard, keys, permissions, workspace, timings);
        QCoro::Task<bool> insertion = bounded.insertText(QStringLiteral("unread"), app);
        ASSERT_TRUE(waitUntil(
            [&] {
                return pasteboard.lastChangeIsOurs() && pasteboard.lastOwnWriteKind() == Pasteboard::WriteKind::own;
            },
            30s));
        // Another program reads the write, as a clipboard manager does.
        EXPECT_EQ(receiver.clipboard().value(plain), QByteArray("unread"));
        EXPECT_FALSE(runTask(std::move(insertion), 60s)) << "another program's fetch counted as the paste";
        EXPECT_TRUE(waitUntil([&] { return !bounded.isBackupHeld(); }, 30s));
    }
}

} // namespace
} // namespace quill::test
