// Our global shortcuts against Plasma 5.27's own portal backend and the kglobalaccel that kwin
// hosts: bound at the first start without a bind (the desktop registers what the session is made
// with), found bound at the next start, neither start sending the user to the desktop's settings;
// the desktop's press of a shortcut starts a dictation.
#include "KdeDesktop.h"

#include "desktop/HotkeyManager.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/portal/PortalKeyboardHook.h"
#include "settings/DictationLatencyTracker.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

// Gives each simulated application start its own named connection to kwin's bus. Every start
// shares one in-memory store and latency tracker with the others.
class KdeShortcutsTest : public KdeDesktopTest
{
protected:
    // One application start: its own connection to the bus, hook and hotkey manager.
    struct Start
    {
        std::unique_ptr<PortalKeyboardHook> hook;
        std::unique_ptr<HotkeyManager> manager;
        QStringList events;
        // Set when the first event arrives, for the latency that the press test prints.
        std::chrono::steady_clock::time_point firstEvent;
    };

    std::unique_ptr<Start> launch()
    {
        auto start = std::make_unique<Start>();
        // Names run quill-kde-app-1, -2 and so on. TearDown() disconnects exactly these names, so
        // the counter must rise once for every connection made.
        const QString name = QStringLiteral("quill-kde-app-%1").arg(++m_starts);
        start->hook = std::make_unique<PortalKeyboardHook>(QDBusConnection::connectToBus(kwin().busAddress(), name));
        start->manager = std::make_unique<HotkeyManager>(m_store, *start->hook, m_tracker);
        // The callbacks capture the raw pointer because the unique_ptr itself moves out on return.
        // The Start object stays at the same heap address, so the pointer stays valid.
        Start *raw = start.get();
        // Keeps only the first event's time: for start, end, start, firstEvent is the first
        // start's time.
        start->manager->onDictationStart = [raw](const std::optional<RunningApplication> &) {
            if (raw->events.isEmpty())
                raw->firstEvent = std::chrono::steady_clock::now();
            raw->events << QStringLiteral("start");
        };
        start->manager->onDictationEnd = [raw] { raw->events << QStringLiteral("end"); };
        return start;
    }

    bool bound(Start &start)
    {
        // Waits up to 30 s for the dictation shortcut to get a trigger or for the hook to report a
        // problem, so a problem ends the wait early. The final check makes a problem without a
        // trigger count as unbound.
        return waitUntil(
                   [&] {
                       return !start.manager->assignedTrigger(HotkeyManager::dictationShortcutId).isEmpty()
                           || start.hook->problem() != KeyboardHook::Problem::none;
                   },
                   30s)
            && !start.manager->assignedTrigger(HotkeyManager::dictationShortcutId).isEmpty();
    }

    void TearDown() override
    {
        // Disconnects every named connection launch() opened before the base fixture tears down.
        for (int i = 1; i <= m_starts; ++i)
            QDBusConnection::disconnectFromBus(QStringLiteral("quill-kde-app-%1").arg(i));
        KdeDesktopTest::TearDown();
    }

    InMemoryKeyValueStore m_store;
    DictationLatencyTracker m_tracker;
    int m_starts = 0;
};

TEST_F(KdeShortcutsTest, BoundAtTheFirstStartAndFoundBoundAtTheNextWithoutOpeningSettings)
{
    // The dictation, paste and mode shortcuts, each of which must be an action of the same desktop
    // component.
    const QStringList ids {
        QStringLiteral("dictation"),    QStringLiteral("paste-last"),   QStringLiteral("mode-transcription_only"),
        QStringLiteral("mode-cleanup"), QStringLiteral("mode-clarify"), QStringLiteral("mode-polish")};
    QString trigger;
    {
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<Start> first;
        // The lambda relaunches on every run, replacing first, so the failure message reads the
        // last attempt's hook.
        ASSERT_TRUE(withOneRestart([&] {
            first = launch();
            // && skips the wait in bound() when start() fails.
            return first->manager->start() && bound(*first);
        })) << "problem "
            << int(first->hook->problem()) << components();
        // nsecsElapsed() / 1e6 gives milliseconds, e.g. 1 500 000 000 ns prints 1500 ms.
        std::printf("first start: every shortcut bound %.0f ms after the start\n", clock.nsecsElapsed() / 1e6);
        // Kept so it can be compared with the second start's trigger.
        trigger = first->manager->assignedTrigger(HotkeyManager::dictationShortcutId);
        EXPECT_EQ(first->hook->problem(), KeyboardHook::Problem::none);
        // Registered in the desktop under one component, with the key we prefer.
        const QString component = componentHolding(QStringLiteral("dictation"));
        ASSERT_FALSE(component.isEmpty()) << components();
        for (const QString &id : ids) {
            EXPECT_TRUE(actionsOf(component).contains(id)) << qPrintable(id);
            EXPECT_FALSE(first->manager->assignedTrigger(id).isEmpty()) << qPrintable(id);
        }
        EXPECT_EQ(trigger, QStringLiteral("Ctrl+Shift+Space"));
    }
    {
        // A fresh connection, hook and manager over the same store, like the application starting
        // again.
        auto second = launch();
        ASSERT_TRUE(second->manager->start());
        ASSERT_TRUE(bound(*second)) << "problem " << int(second->hook->problem()) << components();
        EXPECT_EQ(second->manager->assignedTrigger(HotkeyManager::dictationShortcutId), trigger);
        EXPECT_EQ(second->hook->problem(), KeyboardHook::Problem::none);
    }
    // Neither start bound anything: Plasma's bind binds nothing and opens its settings instead.
    EXPECT_EQ(backendCalls(QStringLiteral("CreateSession")), 2) << components();
    EXPECT_EQ(backendCalls(QStringLiteral("BindShortcuts")), 0) << components();
    // The compositor opened no URL, so no settings page was shown.
    EXPECT_EQ(kwin().openedUrls(), QStringList()) << components();
}

TEST_F(KdeShortcutsTest, TheDesktopsPressStartsADictation)
{
    std::unique_ptr<Start> app;
    ASSERT_TRUE(withOneRestart([&] {
        app = launch();
        return app->manager->start() && bound(*app);
    })) << components();
    const QString component = componentHolding(QStringLiteral("dictation"));
    ASSERT_FALSE(component.isEmpty()) << components();
    // Taken before the invoke, so the printed time covers the desktop's delivery and the manager's
    // handling.
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(invokeShortcut(component, QStringLiteral("dictation"))) << components();
    // Any event ends the wait; the next line then requires the first one to be a start.
    ASSERT_TRUE(waitUntil([&] { return !app->events.isEmpty(); }, 20s)) << components();
    EXPECT_EQ(app->events.constFirst(), QStringLiteral("start"));
    std::printf("invokeShortcut to the dictation's start: %.1f ms\n",
                std::chrono::duration<double, std::milli>(app->firstEvent - pressed).count());
}

} // namespace
} // namespace quill::test
