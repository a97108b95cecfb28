// Termination signals reach the event loop instead of killing the process.
#include "platform/linux/system/TerminationSignals.h"

#include "support/TaskRunner.h"

#include <QList>

#include <gtest/gtest.h>

#include <signal.h>

namespace quill {
namespace {

TEST(TerminationSignalsTest, EachSignalArrivesOnTheEventLoop)
{
    TerminationSignals watcher;
    QList<int> received;
    QObject::connect(&watcher, &TerminationSignals::received, &watcher, [&](int n) { received.append(n); });
    for (const int n : {SIGTERM, SIGINT, SIGHUP})
        ASSERT_EQ(::raise(n), 0);
    EXPECT_TRUE(test::waitUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (QList<int> {SIGTERM, SIGINT, SIGHUP}));
}

} // namespace
} // namespace quill
