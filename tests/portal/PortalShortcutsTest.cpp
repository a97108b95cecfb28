// The shortcuts of a Wayland session through Debian's real xdg-desktop-portal, on a private
// session bus, with our fake desktop behind it: binding, presses and releases through the hotkey
// manager, a later start, a desktop that registers only what the session is made with (and one
// that binds nothing), the user's refusal, a portal or backend without the interface and one too
// slow.
#include "desktop/HotkeyManager.h"
#include "platform/linux/portal/GlobalShortcutsPortal.h"
#include "platform/linux/portal/PortalKeyboardHook.h"
#include "speech/AudioRecorder.h"
#include "speech/SoundManager.h"

#include "support/FakeAudioInput.h"
#include "support/FakeGlobalShortcutsPortal.h"
#include "support/FakeSoundPlayer.h"
#include "support/PrivateSessionBus.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

const QString shortcutsBackend = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

// A component that cannot start: a skip on a developer's machine, a failure under CI.
#define QUILL_PORTAL_SKIP_OR_FAIL(reason)                                                                              \
    do {                                                                                                               \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                       \
            FAIL() << (reason);                                                                                        \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (false)

class PortalShortcutsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_bus.start())
            QUILL_PORTAL_SKIP_OR_FAIL(m_bus.failureReason().toStdString());
        fake = std::make_unique<FakeGlobalShortcutsPortal>(m_bus.connect(QStringLiteral("quill-test-desktop")));
        ASSERT_TRUE(fake->isRegistered());
        startFrontend({shortcutsBackend});
    }

    void startFrontend(const QStringList &interfaces)
    {
        m_frontend = std::make_unique<PortalFrontend>();
        if (!m_frontend->start(m_bus.address(), FakeGlobalShortcutsPortal::busName, interfaces))
            QUILL_PORTAL_SKIP_OR_FAIL(m_frontend->failureReason().toStdString());
    }

    // One application start: its own connection to the bus, hook and hotkey manager.
    struct Start
    {
        std::unique_ptr<PortalKeyboardHook> hook;
        std::unique_ptr<HotkeyManager> manager;
        QStringList events;
    };

    std::unique_ptr<Start> launch(PortalKeyboardHook::Options options = {})
    {
        auto start = std::make_unique<Start>();
        const QString name = QStringLiteral("quill-test-app-%1").arg(++m_starts);
        start->hook = std::make_unique<PortalKeyboardHook>(m_bus.connect(name), options);
        start->manager = std::make_unique<HotkeyManager>(store, *start->hook, tracker);
        Start *raw = start.get();
        start->manager->onDictationStart
            = [raw](const std::optional<RunningApplication> &) { raw->events << QStringLiteral("start"); };
        start->manager->onDictationEnd = [raw] { raw->events << QStringLiteral("end"); };
        start->manager->onPasteLast = [raw] { raw->events << QStringLiteral("pasteLast"); };
        start->manager->onModeSwitch
            = [raw](DictationRewriteMode mode) { raw->events << QStringLiteral("mode:") + toRaw(mode); };
        return start;
    }

    bool bound(Start &start)
    {
        return waitUntil([&] { return !start.manager->assignedTrigger(HotkeyManager::dictationShortcutId).isEmpty(); },
                         20s);
    }

    // What the last call of the method asked for (BindShortcuts, or CreateSession's option).
    QList<FakePortalShortcut> lastAsked(const QString &method) const
    {
        QList<FakePortalShortcut> asked;
        for (const auto &call : fake->calls()) {
            if (call.method == method)
                asked = call.shortcuts;
        }
        return asked;
    }

    // The six shortcuts, described, the configured ones preferred.
    static void expectEveryShortcutAsked(const QList<FakePortalShortcut> &asked)
    {
        const QList<std::tuple<QString, QString, QString>> expected = {
            {"dictation", "Dictation", "CTRL+SHIFT+space"},
            {"paste-last", "Paste Last", "SHIFT+LOGO+v"},
            {"mode-transcription_only", "Transcription Only Mode", "CTRL+ALT+1"},
            {"mode-cleanup", "Cleanup Mode", "CTRL+ALT+2"},
            {"mode-clarify", "Clarify Mode", "CTRL+ALT+3"},
            {"mode-polish", "Polish Mode", "CTRL+ALT+4"},
        };
        ASSERT_EQ(asked.size(), expected.size());
        for (qsizetype i = 0; i < asked.size(); ++i) {
            const auto &[id, description, trigger] = expected.at(i);
            EXPECT_EQ(asked.at(i).id, id);
            EXPECT_EQ(asked.at(i).properties.value("description").toString(), description);
            EXPECT_EQ(asked.at(i).properties.value("preferred_trigger").toString(), trigger);
        }
    }

    void setToggleMode(bool toggle)
    {
        HotkeyConfig config;
        config.dictationToggleMode = toggle;
        store.setValue(HotkeyConfig::storeKey, config.toJson());
    }

    PrivateSessionBus m_bus;
    std::unique_ptr<FakeGlobalShortcutsPortal> fake;
    std::unique_ptr<PortalFrontend> m_frontend;
    InMemoryKeyValueStore store;
    DictationLatencyTracker tracker;
    int m_starts = 0;
};

TEST_F(PortalShortcutsTest, BindsEveryShortcutOnceWithTheConfiguredOnesPreferred)
{
    EXPECT_GE(GlobalShortcutsPortal::version(m_bus.connect(QStringLiteral("quill-version")), 5s), 1u);
    auto app = launch();
    QSignalSpy triggers(app->manager.get(), &HotkeyManager::assignedTriggersChanged);
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(bound(*app)) << m_frontend->output().toStdString();

    EXPECT_EQ(fake->count(QStringLiteral("CreateSession")), 1);
    EXPECT_EQ(fake->count(QStringLiteral("ListShortcuts")), 1);
    ASSERT_EQ(fake->count(QStringLiteral("BindShortcuts")), 1);
    expectEveryShortcutAsked(lastAsked(QStringLiteral("BindShortcuts")));
    // What the desktop assigned, in its words.
    EXPECT_EQ(app->manager->assignedTrigger(HotkeyManager::dictationShortcutId), "Ctrl+Shift+Space");
    EXPECT_EQ(app->manager->assignedTrigger(HotkeyManager::pasteLastShortcutId), "Shift+Meta+V");
    EXPECT_GE(triggers.size(), 1);
    EXPECT_EQ(app->manager->shortcutsProblem(), KeyboardHook::Problem::none);

    // A changed setting binds nothing again: the desktop keeps what it bound.
    HotkeyConfig config = app->manager->config();
    config.dictationToggleMode = !config.dictationToggleMode;
    app->manager->updateConfig(config);
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 1);

    // The desktop's settings change a trigger: the new one shows.
    fake->changeTrigger(QStringLiteral("dictation"), QStringLiteral("Alt+D"));
    EXPECT_TRUE(
        waitUntil([&] { return app->manager->assignedTrigger(HotkeyManager::dictationShortcutId) == u"Alt+D"; }, 10s));
}

TEST_F(PortalShortcutsTest, PressAndReleaseDriveTheDictationInHoldAndToggleMode)
{
    struct Case
    {
        bool toggle;
        QStringList afterPress, afterRelease, afterSecondPress, afterSecondRelease;
    };
    const QList<Case> cases = {
        {true, {"start"}, {"start"}, {"start", "end"}, {"start", "end"}},
        {false, {"start"}, {"start", "end"}, {"start", "end", "start"}, {"start", "end", "start", "end"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.toggle ? "toggle" : "hold");
        setToggleMode(c.toggle);
        fake->forget();
        auto app = launch();
        ASSERT_TRUE(app->manager->start());
        ASSERT_TRUE(bound(*app));
        const auto step = [&](bool press, const QStringList &expected) {
            ASSERT_TRUE(press ? fake->press(QStringLiteral("dictation")) : fake->release(QStringLiteral("dictation")));
            // The events after this one's: a reaction too many would show.
            EXPECT_TRUE(waitUntil([&] { return app->events.size() >= expected.size(); }, 10s));
            waitUntil([] { return false; }, 100ms);
            EXPECT_EQ(app->events, expected);
        };
        step(true, c.afterPress);
        step(false, c.afterRelease);
        step(true, c.afterSecondPress);
        step(false, c.afterSecondRelease);
    }
}

TEST_F(PortalShortcutsTest, PasteLastAndModeShortcutsActOnPressOnly)
{
    auto app = launch();
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(bound(*app));
    ASSERT_TRUE(fake->press(QStringLiteral("paste-last")));
    ASSERT_TRUE(fake->release(QStringLiteral("paste-last")));
    ASSERT_TRUE(fake->press(QStringLiteral("mode-clarify")));
    ASSERT_TRUE(fake->release(QStringLiteral("mode-clarify")));
    EXPECT_TRUE(waitUntil([&] { return app->events.size() >= 2; }, 10s));
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(app->events, QStringList({"pasteLast", "mode:clarify"}));
}

TEST_F(PortalShortcutsTest, ALaterStartFindsItsShortcutsBoundAndAsksNothing)
{
    {
        auto first = launch();
        ASSERT_TRUE(first->manager->start());
        ASSERT_TRUE(bound(*first));
        // Stopped and started again (the preferences closing): the same session goes on.
        first->manager->stop();
        ASSERT_TRUE(fake->press(QStringLiteral("dictation")));
        waitUntil([] { return false; }, 300ms);
        EXPECT_TRUE(first->events.isEmpty()) << "a stopped hook reported a press";
        ASSERT_TRUE(first->manager->start());
        ASSERT_TRUE(fake->release(QStringLiteral("dictation")));
        waitUntil([] { return false; }, 200ms);
        EXPECT_EQ(fake->count(QStringLiteral("CreateSession")), 1);
    }
    // The first process is gone: its connection closed, and the portal its session.
    EXPECT_TRUE(waitUntil([&] { return fake->openSessions().isEmpty(); }, 10s));

    setToggleMode(true);
    auto second = launch();
    ASSERT_TRUE(second->manager->start());
    ASSERT_TRUE(bound(*second));
    EXPECT_EQ(fake->count(QStringLiteral("CreateSession")), 2);
    EXPECT_EQ(fake->count(QStringLiteral("ListShortcuts")), 2);
    EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 1) << "the desktop's dialog came again";
    ASSERT_TRUE(fake->press(QStringLiteral("dictation")));
    EXPECT_TRUE(waitUntil([&] { return second->events == QStringList {"start"}; }, 10s));
}

// Plasma 5.27 registers only what the session is made with, and answers a bind with success
// and nothing bound (running its settings page each time): it is never asked to bind.
TEST_F(PortalShortcutsTest, ADesktopThatRegistersFromTheSessionIsNeverAskedToBind)
{
    fake->binding = FakeGlobalShortcutsPortal::Binding::onCreateSession;
    {
        auto first = launch();
        ASSERT_TRUE(first->manager->start());
        ASSERT_TRUE(bound(*first)) << m_frontend->output().toStdString();
        expectEveryShortcutAsked(lastAsked(QStringLiteral("CreateSession")));
        EXPECT_EQ(first->manager->assignedTrigger(HotkeyManager::pasteLastShortcutId), "Shift+Meta+V");
        EXPECT_EQ(first->manager->shortcutsProblem(), KeyboardHook::Problem::none);
        EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 0);
        ASSERT_TRUE(fake->press(QStringLiteral("dictation")));
        EXPECT_TRUE(waitUntil([&] { return first->events == QStringList {"start"}; }, 10s));
    }
    ASSERT_TRUE(waitUntil([&] { return fake->openSessions().isEmpty(); }, 10s));

    auto second = launch();
    ASSERT_TRUE(second->manager->start());
    ASSERT_TRUE(bound(*second));
    ASSERT_TRUE(waitUntil([&] { return fake->count(QStringLiteral("ListShortcuts")) == 2; }, 10s));
    EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 0) << "the desktop's settings opened again";
}

// A bind answered with success counts only for what the answer lists.
TEST_F(PortalShortcutsTest, ASuccessThatBindsNothingLeavesTheShortcutsUnbound)
{
    fake->binding = FakeGlobalShortcutsPortal::Binding::never;
    auto app = launch();
    QSignalSpy problems(app->manager.get(), &HotkeyManager::shortcutsProblemChanged);
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(waitUntil([&] { return app->manager->shortcutsProblem() == KeyboardHook::Problem::unbound; }, 20s))
        << m_frontend->output().toStdString();
    EXPECT_GE(problems.size(), 1);
    EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 1);
    EXPECT_TRUE(app->manager->assignedTrigger(HotkeyManager::dictationShortcutId).isEmpty());
}

TEST_F(PortalShortcutsTest, OnlyWhatTheDesktopLacksIsBound)
{
    {
        auto first = launch();
        ASSERT_TRUE(first->manager->start());
        ASSERT_TRUE(bound(*first));
    }
    ASSERT_TRUE(waitUntil([&] { return fake->openSessions().isEmpty(); }, 10s));
    // The user took one away in the desktop's settings.
    fake->unbind(QStringLiteral("paste-last"));

    auto second = launch();
    ASSERT_TRUE(second->manager->start());
    ASSERT_TRUE(waitUntil([&] { return fake->count(QStringLiteral("BindShortcuts")) == 2; }, 20s));
    const QList<FakePortalShortcut> asked = lastAsked(QStringLiteral("BindShortcuts"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().id, "paste-last");
    EXPECT_TRUE(waitUntil(
        [&] { return second->manager->assignedTrigger(HotkeyManager::pasteLastShortcutId) == u"Shift+Meta+V"; }, 10s));
    EXPECT_EQ(second->manager->assignedTrigger(HotkeyManager::dictationShortcutId), "Ctrl+Shift+Space");
    EXPECT_EQ(second->manager->shortcutsProblem(), KeyboardHook::Problem::none);
}

TEST_F(PortalShortcutsTest, TheUsersRefusalIsReportedAndNothingFires)
{
    fake->bindAnswer = FakeGlobalShortcutsPortal::Answer::refuse;
    auto app = launch();
    QSignalSpy problems(app->manager.get(), &HotkeyManager::shortcutsProblemChanged);
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(waitUntil([&] { return app->manager->shortcutsProblem() == KeyboardHook::Problem::refused; }, 20s));
    EXPECT_GE(problems.size(), 1);
    EXPECT_TRUE(app->manager->assignedTrigger(HotkeyManager::dictationShortcutId).isEmpty());
    EXPECT_FALSE(fake->press(QStringLiteral("dictation")));
}

TEST_F(PortalShortcutsTest, APortalTooSlowToAnswerTimesOutAndClosesItsRequest)
{
    fake->bindAnswer = FakeGlobalShortcutsPortal::Answer::never;
    PortalKeyboardHook::Options options;
    options.bindTimeout = 500ms;
    auto app = launch(options);
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(waitUntil([&] { return app->manager->shortcutsProblem() == KeyboardHook::Problem::unanswered; }, 20s));
    // The desktop's dialog is taken down rather than left waiting for the user.
    EXPECT_TRUE(waitUntil([&] { return fake->count(QStringLiteral("CloseRequest")) == 1; }, 10s));
}

TEST_F(PortalShortcutsTest, APortalWithoutTheInterfaceSaysSo)
{
    m_frontend.reset();
    // A portal with some other backend only, as GNOME 43's.
    startFrontend({QStringLiteral("org.freedesktop.impl.portal.Inhibit")});
    EXPECT_EQ(GlobalShortcutsPortal::version(m_bus.connect(QStringLiteral("quill-version")), 5s), 0u);
    auto app = launch();
    app->manager->start();
    EXPECT_TRUE(waitUntil([&] { return app->manager->shortcutsProblem() == KeyboardHook::Problem::unavailable; }, 20s));
    EXPECT_EQ(fake->count(QStringLiteral("CreateSession")), 0);
}

// Another desktop's backend behind a portal that advertises the interface (Plasma's on GNOME):
// the session's creation fails, which is no portal, not a refusal worth asking again.
TEST_F(PortalShortcutsTest, ABackendWithoutTheInterfaceCountsAsNoPortal)
{
    fake->createAnswer = FakeGlobalShortcutsPortal::Answer::noInterface;
    auto app = launch();
    app->manager->start();
    EXPECT_TRUE(waitUntil([&] { return app->manager->shortcutsProblem() == KeyboardHook::Problem::unavailable; }, 20s))
        << m_frontend->output().toStdString();
    EXPECT_EQ(fake->count(QStringLiteral("CreateSession")), 1);
    EXPECT_EQ(fake->count(QStringLiteral("BindShortcuts")), 0);
}

// The recorder's start as the shell begins it from the shortcut's callback; the time it
// started is written when it has.
QCoro::Task<> startRecorder(AudioRecorder *recorder, std::chrono::steady_clock::time_point *started)
{
    co_await recorder->startRecording();
    if (recorder->isRecording())
        *started = std::chrono::steady_clock::now();
}

// The figure of the route: the desktop's Activated to the recorder started (a microphone of the
// test's own), through the portal, the hotkey manager and the main thread's queue.
TEST_F(PortalShortcutsTest, MeasuresActivatedToRecorderStarted)
{
    setToggleMode(false);
    auto app = launch();
    FakeAudioInput microphone;
    FakeSoundPlayer cues;
    SoundManager sounds(cues);
    AudioRecorder recorder(microphone, sounds);
    std::chrono::steady_clock::time_point started;
    std::optional<QCoro::Task<>> starting;
    app->manager->onDictationStart
        = [&](const std::optional<RunningApplication> &) { starting.emplace(startRecorder(&recorder, &started)); };
    bool ended = false;
    app->manager->onDictationEnd = [&] {
        recorder.cancelRecording();
        ended = true;
    };
    ASSERT_TRUE(app->manager->start());
    ASSERT_TRUE(bound(*app));
    std::vector<double> figures;
    for (int i = 0; i < 50; ++i) {
        started = {};
        ended = false;
        ASSERT_TRUE(fake->press(QStringLiteral("dictation")));
        ASSERT_TRUE(waitUntil([&] { return started != std::chrono::steady_clock::time_point(); }, 10s));
        figures.push_back(std::chrono::duration<double, std::milli>(started - fake->lastEmission()).count());
        ASSERT_TRUE(fake->release(QStringLiteral("dictation")));
        ASSERT_TRUE(waitUntil([&] { return ended && !recorder.isRecording(); }, 10s));
    }
    std::sort(figures.begin(), figures.end());
    std::printf("Portal Activated to recorder started: median %.3f ms, worst %.3f ms over %zu presses\n",
                figures.at(figures.size() / 2), figures.back(), figures.size());
}

} // namespace
