// The application in a Wayland session (WAYLAND_DISPLAY set, its windows on the test's X server):
// the dictation shortcut through Debian's xdg-desktop-portal and our fake desktop behind it, in
// toggle and hold mode and across a second start; a desktop that registers shortcuts only from
// the session's creation (Plasma 5.27), never asked to bind; the user declining the shortcuts;
// a portal without them, or with a backend that lacks them, where the command bound in the
// desktop's settings starts and stops a dictation and closes an error; and SIGTERM with no tray,
// whose notice is open.
#include "E2ESupport.h"

#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "support/FakeGlobalShortcutsPortal.h"
#include "support/TaskRunner.h"

#include <QDBusConnection>
#include <QFile>

namespace quill::test {
namespace {

const QString desktopConnection = QStringLiteral("quill-e2e-desktop");
const QString alertTitle = QStringLiteral("Keyboard Shortcuts Unavailable");
const QString spoken = QStringLiteral("please call me tomorrow morning");

class DesktopPortalRoadTest : public E2ETest
{
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
            QUILL_SKIP_OR_FAIL("the PocketSphinx English model is not installed");
        // The keyring's private bus is the application's session bus.
        m_busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        m_desktop = std::make_unique<FakeGlobalShortcutsPortal>(
            QDBusConnection::connectToBus(m_busAddress, desktopConnection));
        ASSERT_TRUE(m_desktop->isRegistered());
    }

    void TearDown() override
    {
        E2ETest::TearDown();
        m_frontend.reset();
        m_desktop.reset();
        QDBusConnection::disconnectFromBus(desktopConnection);
    }

    void startPortal(const QStringList &interfaces)
    {
        m_frontend = std::make_unique<PortalFrontend>();
        if (!m_frontend->start(m_busAddress, FakeGlobalShortcutsPortal::busName, interfaces))
            QUILL_SKIP_OR_FAIL(m_frontend->failureReason().toStdString());
    }

    void startOnWayland(const RoadSettings &settings)
    {
        presetSettings(settings);
        m_app = std::make_unique<ApplicationProcess>(m_home);
        m_app->setEnvironment(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-quill-test"));
        startApplication(*m_app);
        ASSERT_TRUE(
            waitUntil([this] { return m_app->output().contains("Hotkey manager started"); }, std::chrono::seconds(60)))
            << m_app->output().toStdString();
    }

    bool portalBound()
    {
        return waitUntil([this] { return m_desktop->bound().size() == 6; }, std::chrono::seconds(30));
    }

    // The shortcut's press (and, in hold mode, its release) through the portal around the speech.
    bool dictateThroughPortal(bool hold)
    {
        waitUntilIdle();
        focus();
        if (!m_desktop->press(QStringLiteral("dictation")))
            return false;
        if (!waitUntil([this] { return recording(); }, std::chrono::seconds(10))) {
            ADD_FAILURE() << "the microphone was never opened\n" << m_app->output().toStdString();
            return false;
        }
        m_sound.feed(speech(spoken));
        waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
        if (hold) {
            // The press alone goes on recording: only the release ends it.
            if (!recording())
                ADD_FAILURE() << "a held dictation ended before its release";
            return m_desktop->release(QStringLiteral("dictation"));
        }
        return m_desktop->press(QStringLiteral("dictation")) && m_desktop->release(QStringLiteral("dictation"));
    }

    // The command a user binds in the desktop's settings, in the application's environment; its
    // process hands over and ends at once.
    int runCommand(const QString &command)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUILL_APPLICATION), {command});
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitCode();
    }

    bool typedSomething()
    {
        return waitUntil([this] { return !m_receiver.text().trimmed().isEmpty(); }, std::chrono::seconds(60));
    }

    QString m_busAddress;
    std::unique_ptr<FakeGlobalShortcutsPortal> m_desktop;
    std::unique_ptr<PortalFrontend> m_frontend;
};

TEST_F(DesktopPortalRoadTest, ThePortalsShortcutDictatesInToggleModeThenInHoldModeAfterARestart)
{
    startPortal({QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")});
    storeServiceKey();
    startOnWayland({});
    ASSERT_TRUE(portalBound()) << m_app->output().toStdString();
    EXPECT_EQ(m_desktop->count(QStringLiteral("BindShortcuts")), 1);
    EXPECT_FALSE(hasTopLevelTitled(alertTitle));

    m_receiver.clear();
    ASSERT_TRUE(dictateThroughPortal(false));
    EXPECT_TRUE(typedSomething()) << m_app->output().toStdString();
    expectCleanExit();

    // A second start finds its shortcuts bound: the desktop asks nothing.
    RoadSettings hold;
    hold.toggleMode = false;
    startOnWayland(hold);
    ASSERT_TRUE(
        waitUntil([this] { return m_desktop->count(QStringLiteral("ListShortcuts")) == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(m_desktop->count(QStringLiteral("BindShortcuts")), 1);
    m_receiver.clear();
    ASSERT_TRUE(dictateThroughPortal(true));
    EXPECT_TRUE(typedSomething()) << m_app->output().toStdString();
    expectCleanExit();
}

// Plasma 5.27 registers only what CreateSession carries, and a bind there shows nothing, binds
// nothing and opens its settings page: bound at the first start without one, and not again.
TEST_F(DesktopPortalRoadTest, ADesktopThatRegistersFromTheSessionIsBoundWithoutABindAtEveryStart)
{
    startPortal({QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")});
    m_desktop->binding = FakeGlobalShortcutsPortal::Binding::onCreateSession;
    storeServiceKey();
    startOnWayland({});
    ASSERT_TRUE(portalBound()) << m_app->output().toStdString();
    ASSERT_TRUE(
        waitUntil([this] { return m_desktop->count(QStringLiteral("ListShortcuts")) == 1; }, std::chrono::seconds(30)));
    m_receiver.clear();
    ASSERT_TRUE(dictateThroughPortal(false));
    EXPECT_TRUE(typedSomething()) << m_app->output().toStdString();
    EXPECT_FALSE(hasTopLevelTitled(alertTitle));
    expectCleanExit();

    startOnWayland({});
    ASSERT_TRUE(
        waitUntil([this] { return m_desktop->count(QStringLiteral("ListShortcuts")) == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(m_desktop->count(QStringLiteral("BindShortcuts")), 0) << "the desktop's settings page opened";
    EXPECT_FALSE(hasTopLevelTitled(alertTitle));
    expectCleanExit();
}

TEST_F(DesktopPortalRoadTest, DecliningTheShortcutsIsReportedInTheAlert)
{
    startPortal({QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")});
    m_desktop->bindAnswer = FakeGlobalShortcutsPortal::Answer::refuse;
    storeServiceKey();
    startOnWayland({});
    EXPECT_TRUE(waitUntil([] { return hasTopLevelTitled(alertTitle); }, std::chrono::seconds(30)))
        << m_app->output().toStdString();
    EXPECT_FALSE(m_desktop->press(QStringLiteral("dictation")));
}

TEST_F(DesktopPortalRoadTest, WithoutThePortalsShortcutsTheBoundCommandTogglesTheDictation)
{
    // A portal with another backend only, as GNOME 43's.
    startPortal({QStringLiteral("org.freedesktop.impl.portal.Inhibit")});
    storeServiceKey();
    startOnWayland({});
    // Told once where to bind the commands.
    EXPECT_TRUE(waitUntil([] { return hasTopLevelTitled(alertTitle); }, std::chrono::seconds(30)))
        << m_app->output().toStdString();
    EXPECT_EQ(m_desktop->count(QStringLiteral("CreateSession")), 0);
    runX11Tool(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--name"), alertTitle, QStringLiteral("windowclose")});

    m_receiver.clear();
    waitUntilIdle();
    focus();
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << m_app->output().toStdString();
    m_sound.feed(speech(spoken));
    waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    EXPECT_TRUE(typedSomething()) << m_app->output().toStdString();
    expectCleanExit();

    // With nothing running, the command says so and ends.
    EXPECT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 1);
}

// Another desktop's backend behind a portal that advertises the interface (Plasma's on GNOME):
// the command route. A dictation that ends in an error is closed by the command, which starts
// the next one: Escape never reaches us from a native window.
TEST_F(DesktopPortalRoadTest, ABackendWithoutTheInterfaceIsTheCommandRouteWhoseCommandClosesAnError)
{
    startPortal({QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts")});
    m_desktop->createAnswer = FakeGlobalShortcutsPortal::Answer::noInterface;
    storeServiceKey();
    startOnWayland({});
    EXPECT_TRUE(waitUntil([] { return hasTopLevelTitled(alertTitle); }, std::chrono::seconds(30)))
        << m_app->output().toStdString();
    EXPECT_EQ(m_desktop->count(QStringLiteral("CreateSession")), 1);
    runX11Tool(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--name"), alertTitle, QStringLiteral("windowclose")});

    // Silence: "No speech detected".
    waitUntilIdle();
    focus();
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10))) << m_app->output().toStdString();
    m_sound.feed(silence(1.5));
    waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    ASSERT_TRUE(waitForState("error")) << m_app->output().toStdString();

    m_receiver.clear();
    focus();
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    ASSERT_TRUE(waitUntil([this] { return recording(); }, std::chrono::seconds(10)))
        << "the error stayed\n" << m_app->output().toStdString();
    m_sound.feed(speech(spoken));
    waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
    ASSERT_EQ(runCommand(QStringLiteral("--toggle-dictation")), 0);
    EXPECT_TRUE(typedSomething()) << m_app->output().toStdString();
    expectCleanExit();
}

// With no panel the no-tray notice comes at every start, beside the commands' alert: a logout's
// SIGTERM still ends the application.
TEST_F(DesktopPortalRoadTest, WithoutATraySigtermEndsTheApplicationWhateverIsOpen)
{
    x11Display().stopClient(m_tray);
    m_tray = nullptr;
    ASSERT_TRUE(waitUntil([] { return !trayIconEmbedded(); }, std::chrono::seconds(5)));
    startPortal({QStringLiteral("org.freedesktop.impl.portal.Inhibit")});
    storeServiceKey();
    startOnWayland({});
    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(QStringLiteral("Quillbend Parlex")); },
                          std::chrono::seconds(30)))
        << "no notice\n" << m_app->output().toStdString();
    ASSERT_TRUE(waitUntil([] { return hasTopLevelTitled(alertTitle); }, std::chrono::seconds(30)));

    QProcess &process = m_app->process();
    process.terminate();
    ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        << "SIGTERM ignored\n" << m_app->output().toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(m_app->output().contains("Global shortcuts stopped at quit")) << m_app->output().toStdString();
}

} // namespace
} // namespace quill::test
