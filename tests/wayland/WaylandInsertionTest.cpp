// Text into a native Wayland GTK field through the desktop's RemoteDesktop portal: our clipboard on
// XWayland, the paste chord through Debian's xdg-desktop-portal and a fake desktop backend that
// hands the keys to mutter.
#include "HeadlessMutter.h"
#include "NativeTextField.h"
#include "desktop/StreamingTextOutputManager.h"
#include "desktop/TextOutputManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/linux/portal/WaylandKeyRouter.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "support/FakeDesktop.h"
#include "support/FakeRemoteDesktopPortal.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

// The frontend is started from this fixed path; SetUp skips every test when it is absent.
const QString portalFrontend = QStringLiteral("/usr/libexec/xdg-desktop-portal");

class WaylandInsertionTest : public ::testing::Test
{
protected:
    // Order matters: the fake backend is registered on its own bus connection before the frontend
    // starts, the frontend must own its name before the key sender uses it, and the output manager
    // is built last from the pieces before it.
    void SetUp() override
    {
        if (compositor().x11Display().isEmpty())
            GTEST_SKIP() << "no headless compositor: " << qPrintable(compositor().failureReason());
        if (!QFile::exists(portalFrontend))
            GTEST_SKIP() << "xdg-desktop-portal is not installed";
        // A separate named connection to the compositor's bus, so the fake backend's objects live
        // apart from the session-bus connection the client uses.
        m_backendBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(compositor().busAddress(), QStringLiteral("quill-fake-portal")));
        m_fake = std::make_unique<FakeRemoteDesktopPortal>(*m_backendBus, true);
        ASSERT_TRUE(m_fake->start()) << qPrintable(m_fake->failureReason());
        // The frontend reads the backend's device types as it starts: the backend is there first.
        QProcessEnvironment env = compositor().environment();
        // The portal description is written into the fixture's own temporary folder;
        // XDG_DESKTOP_PORTAL_DIR and XDG_CURRENT_DESKTOP make the frontend pick the fake backend.
        ASSERT_TRUE(FakeRemoteDesktopPortal::writePortalFile(m_portals.path()));
        env.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), m_portals.path());
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), FakeRemoteDesktopPortal::desktopName);
        m_frontend.setProcessEnvironment(env);
        m_frontend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // --replace lets this frontend take the portal name even if another one already holds it.
        m_frontend.start(portalFrontend, {QStringLiteral("--replace")});
        ASSERT_TRUE(m_frontend.waitForStarted(10000));
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")); },
            30000))
            << "the portal frontend never took its name";

        ASSERT_TRUE(m_field.start()) << "the native field never showed";
        m_x11 = std::make_unique<X11Connection>();
        m_pasteboard = std::make_unique<ClipboardPasteboard>(m_x11.get());
        m_xtest = std::make_unique<XTestKeySender>(*m_x11);
        // The key sender talks to the frontend over the session bus; its settings live only in
        // memory, so each test starts with none stored.
        m_portal = std::make_unique<RemoteDesktopKeySender>(bus, m_settings);
        // mutter, as on GNOME.
        m_portal->setChordsCanBeLost(true);
        // The router holds both senders: XTest for XWayland windows and the portal for native
        // ones.
        m_router = std::make_unique<WaylandKeyRouter>(*m_xtest, m_portal.get());
        // Window 0 with the field's pid, as the focus test shows a native Wayland window is
        // reported.
        m_target = RunningApplication {0, m_field.processId(), QStringLiteral("org.quillbend.WaylandField"),
                                       QStringLiteral("Wayland Field")};
        // The fake workspace reports this target as frontmost for every insertion until a test
        // changes it.
        m_workspace.front = m_target;
        // The compositor, its X server and the field share a loaded machine: the fetch that ends
        // an insertion may come seconds after the chord, and the bound is no subject here.
        TextOutputManager::Timings timings;
        timings.restoreBound = 20s;
        timings.backupBound = 5s;
        m_output = std::make_unique<TextOutputManager>(*m_pasteboard, *m_router, m_permissions, m_workspace, timings);
    }

    // Objects are dropped users first: the output manager before the router, the router before the
    // portal sender. The frontend is asked to stop, killed after 5 s, and the fake backend goes
    // before its bus connection.
    void TearDown() override
    {
        m_output.reset();
        m_router.reset();
        m_portal.reset();
        if (m_frontend.state() != QProcess::NotRunning) {
            m_frontend.terminate();
            if (!m_frontend.waitForFinished(5000)) {
                m_frontend.kill();
                m_frontend.waitForFinished(3000);
            }
        }
        m_fake.reset();
        // SetUp may have skipped before the connection was made, so it is disconnected only if it
        // exists.
        if (m_backendBus)
            QDBusConnection::disconnectFromBus(QStringLiteral("quill-fake-portal"));
    }

    // Reads the plain-text clipboard through the pasteboard, waiting at most one second.
    QString clipboardText() { return QString::fromUtf8(m_pasteboard->data(QStringLiteral("text/plain"), 1000ms)); }

    void copyAsTheUser(const QString &text)
    {
        // Written as a user's copy, so it is the content an insertion must back up and restore.
        m_pasteboard->write({{QStringLiteral("text/plain"), text.toUtf8()}}, Pasteboard::WriteKind::userCopy);
    }

    std::unique_ptr<QDBusConnection> m_backendBus;
    std::unique_ptr<FakeRemoteDesktopPortal> m_fake;
    QTemporaryDir m_portals;
    QProcess m_frontend;
    NativeTextField m_field;
    InMemoryKeyValueStore m_settings;
    std::unique_ptr<X11Connection> m_x11;
    std::unique_ptr<ClipboardPasteboard> m_pasteboard;
    std::unique_ptr<XTestKeySender> m_xtest;
    std::unique_ptr<RemoteDesktopKeySender> m_portal;
    std::unique_ptr<WaylandKeyRouter> m_router;
    FakeWorkspace m_workspace;
    FakePermissions m_permissions;
    RunningApplication m_target;
    std::unique_ptr<TextOutputManager> m_output;
};

TEST_F(WaylandInsertionTest, TheTextArrivesOnceAndTheUsersClipboardComesBack)
{
    // The user's clipboard is set first so the restore can be checked after the insertion.
    copyAsTheUser(QStringLiteral("the user's own"));
    EXPECT_TRUE(runTask(m_output->insertText(QStringLiteral("hello world"), m_target), 60s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_field.text() == QLatin1String("hello world"); }, 20000))
        << qPrintable(m_field.history().join(QLatin1Char('|')));
    // The clipboard is checked only once the manager has let go of its backup, that is after the
    // restore.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 20000));
    EXPECT_EQ(clipboardText(), QStringLiteral("the user's own"));
    // Nothing came twice, and nothing but the paste came (no stray key of the session's start).
    EXPECT_EQ(m_field.history(), QStringList {QStringLiteral("hello world")});
    // One permission dialog for the first insertion, which started the session.
    EXPECT_EQ(m_fake->dialogsShown(), 1);

    // The session stays: the next insertion asks nobody.
    EXPECT_TRUE(runTask(m_output->insertText(QStringLiteral(" again"), m_target), 60s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_field.text() == QLatin1String("hello world again"); }, 20000))
        << qPrintable(m_field.history().join(QLatin1Char('|')));
    EXPECT_EQ(m_fake->dialogsShown(), 1);
    EXPECT_EQ(m_fake->sessionsStarted(), 1);
}

TEST_F(WaylandInsertionTest, ANewSessionWarmsUpAndHeldModifiersGoFirst)
{
    constexpr int shiftL = 0xffe1;
    constexpr int controlL = 0xffe3;
    constexpr int superL = 0xffeb;
    constexpr int v = 0x76;
    // The sender is told Super is held, so the chord must release it before pressing Control.
    m_portal->setHeldModifiers([] { return QList<int> {superL}; });
    EXPECT_TRUE(runTask(m_output->insertText(QStringLiteral("hello"), m_target), 60s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_field.text() == QLatin1String("hello"); }, 20000))
        << qPrintable(m_field.history().join(QLatin1Char('|')));
    using Key = FakeRemoteDesktopPortal::KeyEvent;
    // A new session first presses and releases Shift before the first chord.
    const QList<Key> warmUp {{shiftL, true}, {shiftL, false}};
    const QList<Key> chord {{superL, false}, {controlL, true}, {v, true}, {v, false}, {controlL, false}};
    // The chord's last release may still be on its way when the text is there.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_fake->keyEvents().size() >= warmUp.size() + chord.size(); }, 10000));
    // A new keyboard can still drop a chord on a loaded machine: then the same chord goes again,
    // whole, and the text still comes once.
    const QList<Key> events = m_fake->keyEvents();
    EXPECT_EQ(events.mid(0, warmUp.size()), warmUp);
    const QList<Key> chords = events.mid(warmUp.size());
    // After the warm-up, only whole chords may follow; a dropped chord is repeated in full, and
    // each repeat must match the chord exactly.
    EXPECT_EQ(chords.size() % chord.size(), 0) << chords.size();
    for (qsizetype at = 0; at + chord.size() <= chords.size(); at += chord.size())
        EXPECT_EQ(chords.mid(at, chord.size()), chord) << "chord " << at / chord.size();
    // However many chords went, the field received the text once.
    EXPECT_EQ(m_field.history(), QStringList {QStringLiteral("hello")});
}

TEST_F(WaylandInsertionTest, StreamedBurstsArriveInOrder)
{
    NullAccessibilityClient accessibility;
    // As for whole insertions: the fetch may come seconds after the chord here.
    StreamingTextOutputManager::Timings timings;
    timings.fetchBound = 20s;
    // The streaming manager pastes through the fixture's output manager into the same target.
    auto streaming = std::make_shared<StreamingTextOutputManager>(m_target, std::nullopt, *m_output, accessibility,
                                                                  m_workspace, timings);
    streaming->start();
    const QStringList bursts {QStringLiteral("one"), QStringLiteral(" two"), QStringLiteral(" three")};
    // Each burst must appear in the field before the next is appended; before is taken from the
    // field's text just ahead of the append.
    for (const QString &burst : bursts) {
        const QString before = m_field.text();
        streaming->append(burst);
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text() == before + burst; }, 30000))
            << qPrintable(m_field.history().join(QLatin1Char('|')));
    }
    // The result of finish is not checked; only the final text is.
    runTask(streaming->finish(), 30s);
    EXPECT_EQ(m_field.text(), QStringLiteral("one two three"));
}

TEST_F(WaylandInsertionTest, ADialogThatEndsOtherwiseIsNoRefusal)
{
    // A dialog that fails rather than being refused makes the insertion return false without the
    // refused signal.
    m_fake->setAnswer(FakeRemoteDesktopPortal::Answer::fail);
    QSignalSpy refused(m_portal.get(), &RemoteDesktopKeySender::refused);
    EXPECT_FALSE(runTask(m_output->insertText(QStringLiteral("hello world"), m_target), 60s));
    EXPECT_EQ(refused.count(), 0) << "the user said no to nothing";
    EXPECT_TRUE(m_field.text().isEmpty());
}

TEST_F(WaylandInsertionTest, ARefusalIsReportedOnceAndLeavesTheTextOnTheClipboard)
{
    // With a refusal the insertion fails, the refused signal fires once, and the clipboard keeps
    // the inserted text instead of the user's.
    m_fake->setAnswer(FakeRemoteDesktopPortal::Answer::refuse);
    copyAsTheUser(QStringLiteral("the user's own"));
    QSignalSpy refused(m_portal.get(), &RemoteDesktopKeySender::refused);
    EXPECT_FALSE(runTask(m_output->insertText(QStringLiteral("hello world"), m_target), 60s));
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(m_fake->dialogsShown(), 1);
    EXPECT_EQ(clipboardText(), QStringLiteral("hello world"));

    // The same insertion's later bursts don't ask again, nor report again.
    auto turn = runTask(m_output->backupClipboard(), 60s);
    EXPECT_FALSE(runTask(m_output->pasteText(turn, QStringLiteral(" more"), m_target), 60s));
    runTask(m_output->restoreClipboardAfterDelay(std::move(turn)), 60s);
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(m_fake->dialogsShown(), 1);
    EXPECT_TRUE(m_field.text().isEmpty());
    // Restoring through the moved turn leaves no backup held.
    EXPECT_FALSE(m_output->isBackupHeld());

    // A new insertion asks again; allowed this time, it goes in.
    m_fake->setAnswer(FakeRemoteDesktopPortal::Answer::allow);
    // Only a new insertion asks again, so the dialog count reaches 2 and this time the text
    // arrives.
    EXPECT_TRUE(runTask(m_output->insertText(QStringLiteral("hello"), m_target), 60s));
    EXPECT_EQ(m_fake->dialogsShown(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_field.text() == QLatin1String("hello"); }, 20000));
}

// The time from the end of a dictation to its text in the field, for a two-word transcript: the
// median of several insertions through the portal into the native field (the first, with the
// session's start, apart), and beside it through XTest into an XWayland field of the same
// compositor.
TEST_F(WaylandInsertionTest, TimesThePortalRouteBesideTheX11Route)
{
    // Takes the samples by value, sorts them and returns the element at size/2, converted from
    // microseconds to milliseconds; with six samples that is the fourth smallest.
    const auto median = [](std::vector<qint64> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2] / 1000.0;
    };
    // Times the span from the start of insertText until the field shows the expected text,
    // returning -1 on a timeout. It then waits, outside the measured span, for the clipboard
    // backup to be released so the next run starts from the same state.
    const auto insertTimed = [&](const RunningApplication &target, const std::function<QString()> &text,
                                 const QString &expected) -> qint64 {
        QElapsedTimer clock;
        clock.start();
        // The text inserted is always the same two words; the caller passes what the field should
        // read afterwards.
        runTask(m_output->insertText(QStringLiteral("hello world "), target), 60s);
        if (!QTest::qWaitFor([&] { return text() == expected; }, 20000))
            return -1;
        // Nanoseconds divided by 1000, so samples are microseconds.
        const qint64 elapsed = clock.nsecsElapsed() / 1000;
        if (!QTest::qWaitFor([&] { return !m_output->isBackupHeld(); }, 20000))
            return -1;
        return elapsed;
    };

    std::vector<qint64> portal;
    qint64 first = 0;
    // Seven runs; the first, which includes starting the session, is kept apart, leaving six for
    // the median.
    for (int i = 0; i < 7; ++i) {
        const qint64 elapsed = insertTimed(
            m_target, [&] { return m_field.text(); }, m_field.text() + QStringLiteral("hello world "));
        ASSERT_GE(elapsed, 0) << qPrintable(m_field.history().join(QLatin1Char('|')));
        if (i == 0)
            first = elapsed;
        else
            portal.push_back(elapsed);
    }

    // An XWayland client: XTest reaches it, as on X11.
    QProcess receiver;
    QProcessEnvironment env = compositor().environment();
    // The xcb platform makes this receiver an X11 client of the compositor's XWayland.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    receiver.setProcessEnvironment(env);
    receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    quint64 window = 0;
    bool focused = false;
    QString text;
    // The receiver reports over stdout: its window id, focus changes and its text as base64 UTF-8;
    // each line updates the matching local variable.
    QObject::connect(&receiver, &QProcess::readyReadStandardOutput, [&] {
        while (receiver.canReadLine()) {
            const QByteArray line = receiver.readLine().trimmed();
            if (line.startsWith("window "))
                window = line.mid(7).toULongLong();
            else if (line == "focus-in")
                focused = true;
            else if (line == "focus-out")
                focused = false;
            else if (line.startsWith("text "))
                text = QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
        }
    });
    receiver.start(QStringLiteral(QUILL_X11_LINE_EDIT_RECEIVER), {});
    // The window id is needed for the X11 target, so the test waits for it before activating the
    // window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window != 0; }, 30000));
    receiver.write("activate\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return focused; }, 30000)) << "the XWayland field never took the focus";
    // An X11 target carries the real window id and no identifier.
    const RunningApplication x11Target {window, receiver.processId(), QString(), QStringLiteral("XWayland field")};
    // The fake workspace now reports the XWayland field as frontmost, so the insertions below go
    // to it.
    m_workspace.front = x11Target;
    std::vector<qint64> x11;
    for (int i = 0; i < 7; ++i) {
        const QString expected = text + QStringLiteral("hello world ");
        const qint64 elapsed = insertTimed(
            x11Target, [&] { return text; }, expected);
        ASSERT_GE(elapsed, 0) << qPrintable(text);
        x11.push_back(elapsed);
    }
    // Closing stdin before terminate gives the receiver its end of input first.
    receiver.closeWriteChannel();
    receiver.terminate();
    receiver.waitForFinished(5000);
    // Prints the two medians and the first portal run in milliseconds.
    std::printf("end of dictation to text in the field, 2 words: portal route (native Wayland) median %.1f ms "
                "(first, with the session's start, %.1f ms); X11 route (XTest, XWayland) median %.1f ms\n",
                median(portal), first / 1000.0, median(x11));
}

} // namespace
} // namespace quill::test
