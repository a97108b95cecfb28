// Text into native windows of a headless GNOME session through its own portal: the desktop wiring
// the application uses on Wayland (our clipboard on XWayland, the paste chord through
// xdg-desktop-portal-gnome's RemoteDesktop after its consent dialog, the accessibility bus for
// the field in front), against GTK 3 fields on the compositor.
#include "GnomeField.h"
#include "GnomePortal.h"
#include "HeadlessMutter.h"

#include "desktop/StreamingTextOutputManager.h"
#include "desktop/TextOutputManager.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/linux/portal/WaylandSessionDesktop.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include <functional>
#include <memory>
#include <poll.h>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

// The desktop's keys, but the first chord is taken and never sent: a chord the portal's new
// keyboard lost.
class FirstChordLost final : public KeySender
{
public:
    explicit FirstChordLost(KeySender &keys)
        : m_keys(keys)
    {
    }

    bool sendPaste(PasteChord chord = PasteChord::controlV) override { return m_keys.sendPaste(chord); }
    bool sendBackspaces(int count) override { return m_keys.sendBackspaces(count); }
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord,
                                        Check check) override
    {
        ++chords;
        if (chords == 1)
            co_return ChordOutcome::posted;
        const ChordOutcome outcome = co_await m_keys.pasteInto(std::move(target), chord, std::move(check));
        co_return outcome;
    }
    bool backspacesInto(const std::optional<RunningApplication> &target, int count) override
    {
        return m_keys.backspacesInto(target, count);
    }
    void beginInsertion() override { m_keys.beginInsertion(); }
    bool canLoseChords(const std::optional<RunningApplication> &target) const override
    {
        return m_keys.canLoseChords(target);
    }
    bool pastesOurClipboard(const std::optional<RunningApplication> &target) const override
    {
        return m_keys.pastesOurClipboard(target);
    }

    int chords = 0;

private:
    KeySender &m_keys;
};

// An X clipboard manager under XWayland (helpers/ClipboardManagerStandIn.cpp): fetches every new
// write at once and again `late` after it.
class ClipboardManagerStandIn
{
public:
    bool start(std::chrono::milliseconds late)
    {
        m_process.setProcessEnvironment(compositor().environment());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line == "ready")
                    m_ready = true;
                else if (line.startsWith("fetched "))
                    ++m_fetches;
            }
        });
        m_process.start(QStringLiteral(QUILL_CLIPBOARD_MANAGER_STAND_IN), {QString::number(late.count())});
        return m_process.waitForStarted(10000) && QTest::qWaitFor([this] { return m_ready; }, 30000);
    }
    ~ClipboardManagerStandIn()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    int fetches() const { return m_fetches; }

private:
    QProcess m_process;
    bool m_ready = false;
    int m_fetches = 0;
};

// An X program holding the clipboard whose first answers for its text are empty, as a busy
// bridge's are, and the text after that; on a thread and a connection of its own.
class EmptyFirstOwner
{
public:
    EmptyFirstOwner(const QString &display, QByteArray text, int emptyAnswers)
        : m_display(display.toLocal8Bit())
        , m_text(std::move(text))
        , m_emptyAnswers(emptyAnswers)
        , m_thread([this] { run(); })
    {
    }
    ~EmptyFirstOwner()
    {
        m_stop = true;
        m_thread.join();
    }
    bool owns() const { return m_owns; }
    // Our reader's requests for the text.
    int textsAsked() const { return m_textsAsked; }

private:
    void run()
    {
        Display *display = XOpenDisplay(m_display.constData());
        if (!display)
            return;
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        m_owns = XGetSelectionOwner(display, clipboard) == window;
        while (!m_stop) {
            if (XPending(display) == 0) {
                pollfd fd {ConnectionNumber(display), POLLIN, 0};
                ::poll(&fd, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent &request = event.xselectionrequest;
            XEvent reply {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = request.property;
            if (request.target == targets) {
                const Atom offered[] = {targets, utf8};
                XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(offered), 2);
            } else if (request.target == utf8) {
                // Only our reads count, each into a property of its own (the compositor copies each
                // new clipboard for its Wayland side in its own time): the first of them gets no bytes.
                char *property = XGetAtomName(display, request.property);
                const bool ours = property && std::string_view(property).starts_with("_QUILL_SELECTION");
                if (property)
                    XFree(property);
                const bool empty = ours && m_textsAsked++ < m_emptyAnswers;
                XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(m_text.constData()),
                                empty ? 0 : int(m_text.size()));
            } else {
                reply.xselection.property = 0;
            }
            XSendEvent(display, request.requestor, False, NoEventMask, &reply);
            XFlush(display);
        }
        XCloseDisplay(display);
    }

    QByteArray m_display;
    QByteArray m_text;
    int m_emptyAnswers;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_owns {false};
    std::atomic<int> m_textsAsked {0};
    std::thread m_thread;
};

class GnomeInsertionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (compositor().x11Display().isEmpty())
            GTEST_SKIP() << "no headless compositor: " << qPrintable(compositor().failureReason());
        ASSERT_TRUE(m_portal.start()) << qPrintable(m_portal.failureReason());
        m_helper = std::make_unique<ContextHelperProcess>(QStringLiteral(QUILL_CONTEXT_HELPER));
        m_helper->start();
        m_accessibility = std::make_unique<AtSpiAccessibilityClient>(*m_helper);
        m_x11 = std::make_unique<X11Connection>();
        m_x11Workspace = std::make_unique<X11Workspace>(*m_x11, m_entries);
        m_xtest = std::make_unique<XTestKeySender>(*m_x11);
        m_desktop = std::make_unique<WaylandSessionDesktop>(*m_x11Workspace, *m_xtest, *m_helper, m_entries, m_settings,
                                                            true, QDBusConnection::sessionBus());
        m_pasteboard = std::make_unique<ClipboardPasteboard>(m_x11.get());
        // Everything here draws in software on a loaded machine: the fetch that ends an insertion
        // may come seconds after the chord, and the bounds are no subject here.
        TextOutputManager::Timings timings;
        timings.restoreBound = 20s;
        timings.backupBound = 5s;
        m_output = std::make_unique<TextOutputManager>(*m_pasteboard, m_desktop->keySender(), m_permissions,
                                                       m_desktop->workspace(), timings);
    }

    void TearDown() override
    {
        m_output.reset();
        m_desktop.reset();
    }

    Workspace &workspace() { return m_desktop->workspace(); }

    // Whatever tells a crashed portal backend from our own fault, for a failure's message.
    std::string diagnosis()
    {
        if (m_portal.crashed())
            return "xdg-desktop-portal-gnome CRASHED (not our fault): " + m_portal.log().toStdString();
        return "portal backend alive (started again after a crash " + std::to_string(m_restarts)
            + " times); dialogs seen " + std::to_string(m_portal.dialogsSeen()) + ", answered "
            + std::to_string(m_portal.dialogsAnswered()) + "; portal log: " + m_portal.log().right(3000).toStdString();
    }

    // An insertion; one whose portal backend crashed is tried once more on a new backend, after
    // `again` (a refused insertion leaves its text on the clipboard, so the user copies again).
    bool insert(
        const QString &text, const std::optional<RunningApplication> &target,
        const std::function<bool()> &again = [] { return true; })
    {
        if (runTask(m_output->insertText(text, target), 90s))
            return true;
        if (!m_portal.crashed() || m_restarts > 0)
            return false;
        std::printf("xdg-desktop-portal-gnome crashed; started again once: %s\n", qPrintable(m_portal.log()));
        ++m_restarts;
        return m_portal.restart() && again() && runTask(m_output->insertText(text, target), 90s);
    }

    std::optional<RunningApplication> waitForFront(qint64 pid)
    {
        std::optional<RunningApplication> front;
        const bool named = QTest::qWaitFor(
            [&] {
                front = workspace().frontmostApplication();
                return front && front->processId == pid;
            },
            30000);
        return named ? front : std::nullopt;
    }

    // What XWayland clients read: UTF8_STRING.
    // The compositor hands a restored clipboard to its Wayland side in its own time: asked again
    // each time the clipboard changes hands, 20 s in all.
    static bool waylandClipboardComes(GnomeField &field, const QString &expected, std::optional<QString> &seen)
    {
        QElapsedTimer clock;
        clock.start();
        const auto left = [&] { return int(std::max<qint64>(1000, 20000 - clock.elapsed())); };
        while (clock.elapsed() < 20000) {
            const int changes = field.ownerChanges();
            seen = field.clipboard(left());
            if (seen == expected)
                return true;
            if (!QTest::qWaitFor([&] { return field.ownerChanges() != changes; }, left()))
                return false;
        }
        return false;
    }

    QString xClipboard()
    {
        return QString::fromUtf8(m_pasteboard->data(QStringLiteral("text/plain;charset=utf-8"), 2000ms));
    }

    GnomePortal m_portal;
    // A new backend asks again.
    int m_restarts = 0;
    DesktopEntryIndex m_entries {QStringList {}};
    InMemoryKeyValueStore m_settings;
    FakePermissions m_permissions;
    std::unique_ptr<ContextHelperProcess> m_helper;
    std::unique_ptr<AtSpiAccessibilityClient> m_accessibility;
    std::unique_ptr<X11Connection> m_x11;
    std::unique_ptr<X11Workspace> m_x11Workspace;
    std::unique_ptr<XTestKeySender> m_xtest;
    std::unique_ptr<WaylandSessionDesktop> m_desktop;
    std::unique_ptr<ClipboardPasteboard> m_pasteboard;
    std::unique_ptr<TextOutputManager> m_output;
};

TEST_F(GnomeInsertionTest, TextGoesIntoTheNativeFieldOnceAndTheUsersClipboardStays)
{
    GnomeField field;
    ASSERT_TRUE(field.start(QStringLiteral("org.quillbend.GnomeField"))) << "the field never showed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.focused(); }, 30000)) << "the field never took the focus";
    const QString users = QStringLiteral("OLD USER CLIP");
    // The compositor has it on both sides once XWayland's clipboard shows it. The user's copy is
    // older than the dictation: it is also waited for until our side of XWayland has seen its new
    // owner (a loaded machine can leave that event unread for a while).
    const auto copy = [&] {
        return field.copy(users) && QTest::qWaitFor([&] { return xClipboard() == users; }, 30000)
            && QTest::qWaitFor([&] { return m_pasteboard->types().contains(QStringLiteral("text/plain")); }, 30000);
    };
    ASSERT_TRUE(copy()) << qPrintable(xClipboard());
    const std::optional<RunningApplication> target = waitForFront(field.processId());
    ASSERT_TRUE(target) << "the accessibility bus never named the field in front";

    {
        const bool inserted = insert(QStringLiteral("hello world"), target, copy);
        // The desktop's own backend crashing again after its one restart is no fault of ours.
        if (!inserted && m_portal.crashed())
            GTEST_SKIP() << diagnosis();
        ASSERT_TRUE(inserted) << diagnosis();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.text() == QLatin1String("hello world"); }, 30000))
        << qPrintable(field.history().join(QLatin1Char('|'))) << diagnosis();
    const qint64 answerToText = m_portal.sinceAnswer().isValid() ? m_portal.sinceAnswer().elapsed() : -1;
    EXPECT_EQ(m_portal.dialogsSeen(), 1 + m_restarts) << diagnosis();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 30000));
    // On a loaded machine mutter can answer the backup's read of a Wayland client's clipboard with
    // no bytes: the clipboard is then not taken, and the text is typed instead.
    EXPECT_EQ(xClipboard(), users) << "the user's clipboard was not given back";
    std::optional<QString> seen;
    EXPECT_TRUE(waylandClipboardComes(field, users, seen))
        << "the Wayland side holds " << qPrintable(seen.value_or(QStringLiteral("nothing")));

    // The session stays: a sentence goes in without another dialog.
    const QString sentence = QStringLiteral(" The quick brown fox jumps over the lazy dog, twice.");
    QElapsedTimer clock;
    clock.start();
    {
        const bool inserted = insert(sentence, target);
        // The desktop's own backend crashing again after its one restart is no fault of ours.
        if (!inserted && m_portal.crashed())
            GTEST_SKIP() << diagnosis();
        ASSERT_TRUE(inserted) << diagnosis();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.text() == QStringLiteral("hello world") + sentence; }, 30000))
        << qPrintable(field.history().join(QLatin1Char('|'))) << diagnosis();
    const qint64 sentenceMs = clock.elapsed();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 30000));
    EXPECT_EQ(m_portal.dialogsSeen(), 1 + m_restarts);
    EXPECT_TRUE(waylandClipboardComes(field, users, seen))
        << "the Wayland side holds " << qPrintable(seen.value_or(QStringLiteral("nothing")));
    // Each text came once and nothing else ever stood in the field: pasted, each whole; typed (the
    // clipboard couldn't be read for its backup), key by key.
    const QStringList history = field.history();
    ASSERT_FALSE(history.isEmpty());
    EXPECT_EQ(history.last(), QStringLiteral("hello world") + sentence) << qPrintable(history.join(QLatin1Char('|')));
    EXPECT_TRUE(history.contains(QStringLiteral("hello world"))) << qPrintable(history.join(QLatin1Char('|')));
    for (qsizetype i = 1; i < history.size(); ++i)
        EXPECT_TRUE(history.at(i).startsWith(history.at(i - 1)) && history.at(i) != history.at(i - 1))
            << qPrintable(history.join(QLatin1Char('|')));
    std::printf("GNOME 43: consent dialog shown to answered %lld ms; answer to the first text in the field %lld ms; "
                "a sentence inserted in %lld ms\n",
                static_cast<long long>(m_portal.lastAnswerMs()), static_cast<long long>(answerToText),
                static_cast<long long>(sentenceMs));
}

TEST_F(GnomeInsertionTest, AFieldOffTheBusInFrontGetsTheTextAndTheOneBehindNothing)
{
    GnomeField behind;
    ASSERT_TRUE(behind.start(QStringLiteral("org.quillbend.GnomeFieldOnTheBus"))) << "the field never showed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return behind.focused(); }, 30000)) << "the field never took the focus";
    const std::optional<RunningApplication> first = waitForFront(behind.processId());
    ASSERT_TRUE(first) << "the accessibility bus never named the field in front";
    const qint64 focusToBus = behind.sinceFocusIn().elapsed();

    // In front, the field on the bus takes streamed text through it.
    std::optional<AccessibilityElement> behindElement;
    {
        const std::optional<AccessibilityClient::FieldSnapshot> field
            = runTask(m_accessibility->focusedField(*first, {}), 30s);
        ASSERT_TRUE(field && field->element) << "no focused field of the window in front";
        behindElement = field->element;
        auto streaming = std::make_shared<StreamingTextOutputManager>(*first, field->element, *m_output,
                                                                      *m_accessibility, workspace());
        streaming->start();
        streaming->append(QStringLiteral("behind"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return behind.text() == QLatin1String("behind"); }, 30000))
            << qPrintable(behind.history().join(QLatin1Char('|')));
        runTask(streaming->finish(), 30s);
        EXPECT_TRUE(streaming->usesAccessibilityInsert());
    }

    // A window of an application with accessibility off comes to the front: it never says so on the bus.
    auto frontField = std::make_unique<GnomeField>();
    GnomeField &front = *frontField;
    ASSERT_TRUE(front.start(QStringLiteral("org.quillbend.GnomeFieldOffTheBus"), GnomeField::Bus::off));
    ASSERT_TRUE(QTest::qWaitFor([&] { return front.focused() && !behind.focused(); }, 30000))
        << "the new window never took the focus";
    // Told on the bus no later than the new window says it has the focus: then the elapsed time
    // is 0.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::optional<RunningApplication> now = workspace().frontmostApplication();
            return now && !now->processId;
        },
        30000))
        << "the window behind is still taken for the one in front";
    const qint64 activationToBus = front.sinceFocusIn().elapsed();
    EXPECT_FALSE(workspace().isActive(*first));
    const std::optional<AccessibilityClient::FieldSnapshot> behindField
        = runTask(m_accessibility->focusedField(*first, {}), 30s);
    EXPECT_FALSE(behindField && behindField->element) << "the window behind still offers its field";
    // Nor does its field, taken while it was in front, take text any more.
    EXPECT_EQ(runTask(m_accessibility->replaceSelection(*behindElement, QStringLiteral("stray"), false), 30s).result,
              AccessibilityClient::Replacement::Result::windowBehind);

    // A dictation as the application starts one: its target and focused element where it is now.
    const RunningApplication target = workspace().frontmostApplication().value_or(RunningApplication {});
    std::optional<AccessibilityElement> element;
    if (const std::optional<AccessibilityClient::FieldSnapshot> field
        = runTask(m_accessibility->focusedField(target, {}), 30s))
        element = field->element;
    StreamingTextOutputManager::Timings timings;
    timings.fetchBound = 20s;
    auto streaming = std::make_shared<StreamingTextOutputManager>(target, element, *m_output, *m_accessibility,
                                                                  workspace(), timings);
    streaming->start();
    streaming->append(QStringLiteral("for the front"));
    const bool arrived = QTest::qWaitFor([&] { return front.text() == QLatin1String("for the front"); }, 60000);
    runTask(streaming->finish(), 60s);
    EXPECT_TRUE(arrived) << qPrintable(front.history().join(QLatin1Char('|')))
                         << " behind: " << qPrintable(behind.history().join(QLatin1Char('|'))) << diagnosis();
    EXPECT_EQ(behind.history(), QStringList {QStringLiteral("behind")});

    // That window closed, the one on the bus is in front again, and its field takes text through it.
    frontField.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return behind.focused(); }, 30000)) << "the window behind never came back";
    const std::optional<RunningApplication> again = waitForFront(behind.processId());
    ASSERT_TRUE(again) << "the accessibility bus never named the window back in front";
    const std::optional<AccessibilityClient::FieldSnapshot> field
        = runTask(m_accessibility->focusedField(*again, {}), 30s);
    ASSERT_TRUE(field && field->element);
    EXPECT_EQ(runTask(m_accessibility->replaceSelection(*field->element, QStringLiteral(" again"), false), 30s).result,
              AccessibilityClient::Replacement::Result::replaced);
    EXPECT_TRUE(QTest::qWaitFor([&] { return behind.text() == QLatin1String("behind again"); }, 30000))
        << qPrintable(behind.history().join(QLatin1Char('|')));
    std::printf("GNOME 43: a field's focus-in to its focus on the accessibility bus %lld ms; a window off the bus "
                "taking the focus to the one behind no longer taken for the front %lld ms\n",
                static_cast<long long>(focusToBus), static_cast<long long>(activationToBus));
}

// An X clipboard manager fetches each of our writes, at once and later, and the first chord never
// arrives: its fetches are no proof, the chord goes again, and the text goes in once.
TEST_F(GnomeInsertionTest, AnotherReadersFetchIsNoProofOfALostChord)
{
    GnomeField field;
    ASSERT_TRUE(field.start(QStringLiteral("org.quillbend.GnomeFieldLostChord"))) << "the field never showed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.focused(); }, 30000)) << "the field never took the focus";
    const std::optional<RunningApplication> target = waitForFront(field.processId());
    ASSERT_TRUE(target) << "the accessibility bus never named the field in front";
    ClipboardManagerStandIn manager;
    ASSERT_TRUE(manager.start(2s)) << "the clipboard manager stand-in never started";

    // As in a GNOME session, whose XDG_CURRENT_DESKTOP names it (this process runs outside one).
    ASSERT_TRUE(m_desktop->remoteDesktopKeys());
    m_desktop->remoteDesktopKeys()->setChordsCanBeLost(true);
    FirstChordLost keys(m_desktop->keySender());
    TextOutputManager::Timings timings = m_output->timings();
    // Sent again long after the manager's late fetch, so that this fetch falls in the wait.
    timings.chordRepeatAfter = 6s;
    TextOutputManager output(*m_pasteboard, keys, m_permissions, workspace(), timings);
    // Who fetched each write, as the fetches came.
    QList<QList<quint64>> readers;
    QObject::connect(m_pasteboard.get(), &Pasteboard::ownWriteFetched, m_pasteboard.get(),
                     [&] { readers.append(m_pasteboard->ownWriteReaders()); });
    const std::optional<Pasteboard::Reader> compositorReader = m_pasteboard->readerOf(*target);
    ASSERT_TRUE(compositorReader && compositorReader->isCompositor);

    const bool inserted = runTask(output.insertText(QStringLiteral("lost once"), target), 120s);
    if (!inserted && m_portal.crashed())
        GTEST_SKIP() << diagnosis();
    EXPECT_TRUE(inserted) << diagnosis();
    EXPECT_EQ(keys.chords, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return field.text() == QLatin1String("lost once"); }, 30000))
        << qPrintable(field.history().join(QLatin1Char('|'))) << diagnosis();
    EXPECT_GE(manager.fetches(), 2) << "the stand-in never fetched our text";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !output.isBackupHeld(); }, 30000));
    EXPECT_EQ(field.history(), QStringList {QStringLiteral("lost once")});
    QStringList seen;
    for (const QList<quint64> &write : readers) {
        QStringList clients;
        for (const quint64 client : write)
            clients.append(client == compositorReader->client ? QStringLiteral("compositor")
                                                              : QString::number(client, 16));
        seen.append(clients.join(QLatin1Char(',')));
    }
    std::printf("GNOME 43: readers of our writes as they fetched (the compositor is client %llx): %s\n",
                static_cast<unsigned long long>(compositorReader->client),
                qPrintable(seen.join(QStringLiteral(" | "))));
}

// An owner whose first answer for its text is empty (a busy bridge) is asked again: the text the
// user copied comes back after the insertion, and the field gets the dictation once.
TEST_F(GnomeInsertionTest, AnEmptyFirstAnswerIsAskedAgainAndTheUsersTextComesBack)
{
    GnomeField field;
    ASSERT_TRUE(field.start(QStringLiteral("org.quillbend.GnomeFieldEmptyFirst"))) << "the field never showed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.focused(); }, 30000)) << "the field never took the focus";
    const std::optional<RunningApplication> target = waitForFront(field.processId());
    ASSERT_TRUE(target) << "the accessibility bus never named the field in front";
    EmptyFirstOwner owner(compositor().x11Display(), QByteArray("USER TEXT"), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.owns(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_pasteboard->types().contains(QStringLiteral("text/plain")); }, 30000));
    const int askedBefore = owner.textsAsked();

    const bool inserted = insert(QStringLiteral("hello"), target);
    if (!inserted && m_portal.crashed())
        GTEST_SKIP() << diagnosis();
    ASSERT_TRUE(inserted) << diagnosis();
    EXPECT_TRUE(QTest::qWaitFor([&] { return field.text() == QLatin1String("hello"); }, 30000))
        << qPrintable(field.history().join(QLatin1Char('|'))) << diagnosis();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 30000));
    EXPECT_GE(owner.textsAsked() - askedBefore, 2) << "the empty answer was not asked again";
    EXPECT_EQ(xClipboard(), QStringLiteral("USER TEXT")) << "the user's text was not given back";
    EXPECT_EQ(field.history().last(), QStringLiteral("hello")) << qPrintable(field.history().join(QLatin1Char('|')));
}

// An image copied in a native Wayland program (its PNG offered as it was made) comes back byte for
// byte after a dictation, on both sides of XWayland.
TEST_F(GnomeInsertionTest, AnImageCopiedInANativeProgramComesBackAfterADictation)
{
    // Noise, so that the PNG stays about as large as its pixels: over 100 KiB, more than one
    // piece between the compositor and XWayland.
    QImage image(200, 200, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    ASSERT_GT(png.size(), 100 * 1024);

    GnomeField field;
    ASSERT_TRUE(field.start(QStringLiteral("org.quillbend.GnomeFieldImage"))) << "the field never showed";
    ASSERT_TRUE(QTest::qWaitFor([&] { return field.focused(); }, 30000)) << "the field never took the focus";
    const auto copy = [&] {
        return field.copyPng(png)
            && QTest::qWaitFor(
                   [&] {
                       return m_pasteboard->types().contains(QStringLiteral("image/png"))
                           && m_pasteboard->data(QStringLiteral("image/png"), 5000ms) == png;
                   },
                   30000);
    };
    ASSERT_TRUE(copy()) << "the image never reached XWayland's clipboard";
    const std::optional<RunningApplication> target = waitForFront(field.processId());
    ASSERT_TRUE(target) << "the accessibility bus never named the field in front";

    const bool inserted = insert(QStringLiteral("hello"), target, copy);
    if (!inserted && m_portal.crashed())
        GTEST_SKIP() << diagnosis();
    ASSERT_TRUE(inserted) << diagnosis();
    EXPECT_TRUE(QTest::qWaitFor([&] { return field.text() == QLatin1String("hello"); }, 30000))
        << qPrintable(field.history().join(QLatin1Char('|'))) << diagnosis();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 30000));
    EXPECT_EQ(m_pasteboard->data(QStringLiteral("image/png"), 5000ms), png)
        << "the image was not given back on XWayland's side";
    // The compositor hands the restored clipboard to its Wayland side in its own time.
    std::optional<QByteArray> seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        const int changes = field.ownerChanges();
        seen = field.clipboardPng(int(std::max<qint64>(1000, 20000 - clock.elapsed())));
        if (seen == png)
            break;
        if (!QTest::qWaitFor([&] { return field.ownerChanges() != changes; },
                             int(std::max<qint64>(1000, 20000 - clock.elapsed()))))
            break;
    }
    EXPECT_TRUE(seen == png) << "the Wayland side holds " << (seen ? seen->size() : -1) << " bytes of " << png.size();
    EXPECT_EQ(field.history().last(), QStringLiteral("hello")) << qPrintable(field.history().join(QLatin1Char('|')));
}

} // namespace
} // namespace quill::test
