// Which focus on the accessibility bus still stands, from the bus's events in order: a window off
// the bus coming to the front shows only as the deactivation of the window that had the focus,
// or as another window's activation.
#include "platform/linux/context/helper/FocusTracker.h"

#include <gtest/gtest.h>

#include <QList>

#include <optional>

using quill::helper::FocusTracker;

namespace {

// One bus event as the test replays it. Its kind picks which tracker method gets called.
struct Event
{
    enum Kind { focus, activate, deactivate } kind;
    // Only focus events pass the pid on to the tracker. Activate and deactivate pass just the
    // window.
    qint64 pid;
    // Windows are compared by name across events, so "a" and "a2" are two different windows of
    // process 10.
    const char *window;
};

struct Case
{
    const char *name;
    QList<Event> events;
    // The process expected to hold the focus after the last event, or nullopt when no focus still
    // stands.
    std::optional<qint64> front;
};

TEST(FocusTrackerTest, AFocusStandsOnlyWhileItsWindowIsInFront)
{
    using enum Event::Kind;
    const QList<Case> cases {
        {"nothing told", {}, std::nullopt},
        {"a focus", {{focus, 10, "a"}}, 10},
        {"its window went behind a window off the bus", {{focus, 10, "a"}, {deactivate, 10, "a"}}, std::nullopt},
        {"another window came to the front, its focus not yet told",
         {{focus, 10, "a"}, {activate, 20, "b"}},
         std::nullopt},
        {"its own window's activation told after the focus", {{focus, 10, "a"}, {activate, 10, "a"}}, 10},
        {"another window of the same process went behind", {{focus, 10, "a"}, {deactivate, 10, "a2"}}, 10},
        {"the next focus after a window off the bus", {{focus, 10, "a"}, {deactivate, 10, "a"}, {focus, 20, "b"}}, 20},
        {"the window behind told its deactivation last",
         {{focus, 10, "a"}, {activate, 20, "b"}, {focus, 20, "b"}, {deactivate, 10, "a"}},
         20},
        {"back to the first window",
         {{focus, 10, "a"},
          {activate, 20, "b"},
          {focus, 20, "b"},
          {deactivate, 20, "b"},
          {activate, 10, "a"},
          {focus, 10, "a"}},
         10},
        {"a second window of the same process in front", {{focus, 10, "a"}, {activate, 10, "a2"}}, std::nullopt},
    };
    // Each case gets a fresh tracker, so no focus carries over from one case into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FocusTracker tracker;
        for (const Event &event : c.events) {
            const QString window = QString::fromLatin1(event.window);
            switch (event.kind) {
            case focus:
                tracker.focused(event.pid, window);
                break;
            case activate:
                tracker.activated(window);
                break;
            case deactivate:
                tracker.deactivated(window);
                break;
            }
        }
        // current() must match the expected front, including nullopt when every focus was undone.
        EXPECT_EQ(tracker.current(), c.front);
        // Both pids used by the cases are checked. In "the window behind told its deactivation
        // last", front is 20, so isCurrent(20) is true and isCurrent(10) is false: the late
        // deactivation of "a" leaves b's focus standing.
        for (const qint64 pid : {10, 20})
            EXPECT_EQ(tracker.isCurrent(pid), c.front == pid) << pid;
    }
}

} // namespace
