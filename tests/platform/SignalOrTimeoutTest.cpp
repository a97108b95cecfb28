// Waiting for a signal with a time-out resumes the waiter once, whatever the order of the two,
// also when both land in the same pass of the event loop.
#include "platform/SignalOrTimeout.h"

#include "support/TaskRunner.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Records what one awaiting coroutine saw: how often it resumed, the value the await gave, and how
// often the time-out callback ran.
struct Waiting
{
    int resumes = 0;
    std::optional<bool> signalled;
    int timeouts = 0;
};

// QCoro tasks start eagerly, so this runs up to the co_await as soon as it is called. The await
// gives true when the signal won and false when the time-out did.
QCoro::Task<> awaitOnce(SignalOrTimeout *wait, Waiting *waiting)
{
    waiting->signalled = co_await *wait;
    ++waiting->resumes;
}

TEST(SignalOrTimeoutTest, ResumesOnceWithWhicheverCameFirst)
{
    struct Case
    {
        const char *label;
        std::optional<std::chrono::milliseconds> emitAfter; // none: never emitted
        std::chrono::milliseconds timeout;
        // Blocks the thread past both, so that they are handled in the same pass.
        bool samePass;
        bool signalled;
    };
    // In the two same-pass cases, both deadlines have passed by the time the loop runs again, and
    // the one due first still wins. The emission at 10 ms beats the 50 ms time-out, and the 50 ms
    // time-out beats the emission at 90 ms.
    const Case cases[] = {
        {"signal first", 0ms, 10s, false, true},
        {"time-out first", std::nullopt, 20ms, false, false},
        {"signal, then time-out, in one pass", 10ms, 50ms, true, true},
        {"time-out, then signal, in one pass", 90ms, 50ms, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Waiting waiting;
        QObject sender;
        auto wait = std::make_unique<SignalOrTimeout>(&sender, &QObject::objectNameChanged, c.timeout,
                                                      [&waiting] { ++waiting.timeouts; });
        QTimer emitter;
        emitter.setTimerType(Qt::PreciseTimer);
        emitter.setSingleShot(true);
        QObject::connect(&emitter, &QTimer::timeout, &sender,
                         [&sender] { sender.setObjectName(sender.objectName() + QLatin1Char('x')); });
        if (c.emitAfter)
            emitter.start(*c.emitAfter);
        QCoro::Task<> task = awaitOnce(wait.get(), &waiting);
        // Sleeping 200 ms keeps the event loop from running until both deadlines are past.
        if (c.samePass)
            std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(waitUntil([&] { return waiting.resumes > 0; }));
        // Later emissions change nothing.
        sender.setObjectName(QStringLiteral("later"));
        waitUntil([] { return false; }, 200ms);
        // The wait is destroyed before a further emission, to show that nothing reaches the
        // finished coroutine once its wait is gone.
        wait.reset();
        sender.setObjectName(QStringLiteral("after the wait"));
        waitUntil([] { return false; }, 100ms);
        EXPECT_EQ(waiting.resumes, 1);
        EXPECT_EQ(waiting.signalled, c.signalled);
        // The time-out callback runs exactly when the await reports a time-out, and only once.
        EXPECT_EQ(waiting.timeouts, c.signalled ? 0 : 1);
    }
}

TEST(SignalOrTimeoutTest, AnEmissionBeforeTheAwaitCounts)
{
    Waiting waiting;
    QObject sender;
    SignalOrTimeout wait(&sender, &QObject::objectNameChanged, 10s);
    sender.setObjectName(QStringLiteral("at once"));
    QCoro::Task<> task = awaitOnce(&wait, &waiting);
    // The coroutine has already resumed without any event-loop pass: the emission before the
    // co_await was kept, and the await completed at once.
    EXPECT_EQ(waiting.resumes, 1);
    EXPECT_EQ(waiting.signalled, true);
    waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(waiting.resumes, 1);
}

TEST(SignalOrTimeoutTest, AWaitGoneBeforeItSettledResumesNothing)
{
    Waiting waiting;
    QObject sender;
    {
        // The wait is destroyed 20 ms before its time-out. The later emission and the 100 ms wait
        // show that neither a callback nor a resume follows.
        SignalOrTimeout wait(&sender, &QObject::objectNameChanged, 20ms, [&waiting] { ++waiting.timeouts; });
    }
    sender.setObjectName(QStringLiteral("too late"));
    waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(waiting.timeouts, 0);
    EXPECT_EQ(waiting.resumes, 0);
}

} // namespace
} // namespace quill
