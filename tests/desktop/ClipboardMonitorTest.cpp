// Clipboard recency on a manual monotonic clock: which changes count, when they are noticed, and
// that our own pastes and restores never make the clipboard recent.
#include "desktop/ClipboardMonitor.h"

#include "desktop/HotkeyManager.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"
#include "support/TaskRunner.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

const QString plain = QStringLiteral("text/plain");

class ClipboardMonitorTest : public ::testing::Test
{
protected:
    // The pasteboard holds content before the monitor is made, so that content is the baseline.
    // The clock lambda reads the member now, which lets tests move time by hand, and the 1 ms copy
    // check keeps the delayed check short.
    ClipboardMonitorTest()
    {
        pasteboard.userCopies({{plain, "there at start"}});
        options.now = [this] { return now; };
        options.copyCheckDelay = 1ms;
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
    }

    void userCopies(const QByteArray &text) { pasteboard.userCopies({{plain, text}}); }
    // Lets the reported copy reach the monitor and its delayed check run.
    void settle()
    {
        // Done when the monitor's recorded change count has caught up with the fake's count,
        // waiting up to 5 seconds.
        EXPECT_TRUE(waitUntil([&] { return monitor->lastChangeCount() == pasteboard.changeCount(); }, 5s));
    }

    FakePasteboard pasteboard;
    InMemoryKeyValueStore store;
    FakeKeyboardHook hook;
    DictationLatencyTracker tracker;
    HotkeyManager hotkeys {store, hook, tracker};
    ClipboardMonitor::TimePoint now {std::chrono::hours(1)};
    ClipboardMonitor::Options options;
    std::unique_ptr<ClipboardMonitor> monitor;
};

TEST_F(ClipboardMonitorTest, WhatIsThereAtStartIsNeverRecent)
{
    monitor->startMonitoring();
    EXPECT_FALSE(monitor->isClipboardRecent());
    now += 1h;
    EXPECT_FALSE(monitor->isClipboardRecent());
}

TEST_F(ClipboardMonitorTest, ACopyIsRecentForTenSecondsInclusive)
{
    struct Case
    {
        std::chrono::milliseconds age;
        bool recent;
    };
    // The cases bracket the ten-second limit: 10000 ms is still recent and 10100 ms is not, so the
    // limit is inclusive. The clock keeps its value from case to case, and each copy is stamped at
    // the current now.
    for (const Case &c :
         {Case {0ms, true}, Case {9000ms, true}, Case {10000ms, true}, Case {10100ms, false}, Case {11000ms, false}}) {
        // A fresh monitor for each case, so the previous case's copy cannot decide this one.
        auto fresh = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
        monitor = std::move(fresh);
        monitor->startMonitoring();
        userCopies("copied");
        settle();
        ASSERT_TRUE(monitor->lastChangeTime().has_value());
        EXPECT_EQ(*monitor->lastChangeTime(), now);
        now += c.age;
        EXPECT_EQ(monitor->isClipboardRecent(), c.recent) << c.age.count() << " ms";
    }
}

TEST_F(ClipboardMonitorTest, TheCopyReportReachesTheHotkeyManagersReaction)
{
    monitor->startMonitoring();
    ASSERT_TRUE(hotkeys.onCopyOrCut);
    int reactions = 0;
    auto installed = hotkeys.onCopyOrCut;
    // Wraps the installed reaction to count the calls while keeping its effect on the monitor.
    hotkeys.onCopyOrCut = [&] {
        ++reactions;
        installed();
    };
    userCopies("one");
    EXPECT_TRUE(waitUntil([&] { return reactions == 1; }, 5s));
    settle();
    const auto firstTime = monitor->lastChangeTime();
    ASSERT_TRUE(firstTime.has_value());

    // The same text again is another change, noticed at its own time.
    now += 3s;
    userCopies("one");
    EXPECT_TRUE(waitUntil([&] { return reactions == 2; }, 5s));
    settle();
    EXPECT_EQ(monitor->lastChangeTime(), *firstTime + 3s);
}

TEST_F(ClipboardMonitorTest, OurPastesAndRestoresAreNeverRecent)
{
    monitor->startMonitoring();
    int reactions = 0;
    auto installed = hotkeys.onCopyOrCut;
    hotkeys.onCopyOrCut = [&] {
        ++reactions;
        installed();
    };
    // Our own write and the restore raise the change count, yet there is no reaction and no time.
    // The monitor's count still matches, so a later question does not mistake them for a user
    // change.
    pasteboard.write({{plain, "dictated"}}, Pasteboard::WriteKind::own);
    pasteboard.write({{plain, "there at start"}}, Pasteboard::WriteKind::restore);
    QCoreApplication::processEvents();
    EXPECT_EQ(reactions, 0);
    EXPECT_EQ(monitor->lastChangeCount(), pasteboard.changeCount());
    EXPECT_FALSE(monitor->lastChangeTime().has_value());
    EXPECT_FALSE(monitor->isClipboardRecent());
}

TEST_F(ClipboardMonitorTest, AUserCopyFollowedAtOnceByOurWriteStillCounts)
{
    monitor->startMonitoring();
    // The copy's report is still queued when our paste writes.
    userCopies("the user's");
    // Our write comes before the event loop has run, and the user's copy is already stamped at
    // now, so the pending user change was recorded when our write arrived.
    pasteboard.write({{plain, "dictated"}}, Pasteboard::WriteKind::own);
    EXPECT_EQ(monitor->lastChangeTime(), now);
    now += 2s;
    pasteboard.write({{plain, "the user's"}}, Pasteboard::WriteKind::restore);
    settle();
    // The restore 2 s later keeps the user's copy time, and 2 s is within ten seconds, so the
    // clipboard is still recent.
    EXPECT_EQ(monitor->lastChangeTime(), now - 2s);
    EXPECT_TRUE(monitor->isClipboardRecent());
}

TEST_F(ClipboardMonitorTest, AChangeNoPollSawYetIsRecentWhenAsked)
{
    // Not started: nothing reports the change, so asking notices it now.
    userCopies("from a menu");
    now += 30s;
    EXPECT_TRUE(monitor->isClipboardRecent());
    EXPECT_EQ(monitor->lastChangeTime(), now);
}

TEST_F(ClipboardMonitorTest, ThePollNoticesChangesAndStartingTwiceMakesOneTimer)
{
    // A short poll interval so the poll below finds the change quickly; the monitor is rebuilt so
    // that it takes the new options.
    options.pollInterval = 20ms;
    monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
    monitor->startMonitoring();
    QTimer *timer = monitor->fallbackTimer();
    ASSERT_NE(timer, nullptr);
    // Starting again reuses the same timer, and the monitor has exactly one QTimer child.
    monitor->startMonitoring();
    EXPECT_EQ(monitor->fallbackTimer(), timer);
    EXPECT_EQ(monitor->findChildren<QTimer *>().size(), 1);
    EXPECT_TRUE(timer->isActive());

    // Someone copies while nothing reports it: the poll finds it.
    pasteboard.setChangeListener({});
    hotkeys.onCopyOrCut = nullptr;
    userCopies("unreported");
    EXPECT_TRUE(waitUntil([&] { return monitor->lastChangeTime().has_value(); }, 5s));
}

// X reports every new owner: a poll there would only wake the idle application.
TEST_F(ClipboardMonitorTest, NoPollWhereEveryChangeIsReported)
{
    // A pasteboard that reports every change gets no fallback timer, and changes still arrive
    // through reports.
    pasteboard.reportsChanges = true;
    monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
    monitor->startMonitoring();
    EXPECT_EQ(monitor->fallbackTimer(), nullptr);
    EXPECT_TRUE(monitor->findChildren<QTimer *>().isEmpty());
    userCopies("reported");
    EXPECT_TRUE(waitUntil([&] { return monitor->lastChangeTime().has_value(); }, 5s));
}

TEST_F(ClipboardMonitorTest, TheProductPollRunsEveryFiveSeconds)
{
    // Made with default options: the poll repeats every 5000 ms.
    ClipboardMonitor product(pasteboard, hotkeys);
    product.startMonitoring();
    ASSERT_NE(product.fallbackTimer(), nullptr);
    EXPECT_EQ(product.fallbackTimer()->interval(), 5000);
    EXPECT_FALSE(product.fallbackTimer()->isSingleShot());
}

} // namespace
