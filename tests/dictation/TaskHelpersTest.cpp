// The shared value that the dictation's paths await: every reader gets the whole value, however
// many read it and whether they wait for it or come after it.
#include "dictation/TaskHelpers.h"

#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace quill;
using namespace quill::test;

namespace {

struct Context
{
    QString title;
    QStringList lines;

    bool operator==(const Context &) const = default;
};

QCoro::Task<Context> readTwice(SharedResult<Context> result, std::optional<Context> *first)
{
    *first = co_await result.value();
    const Context second = co_await result.value();
    co_return second;
}

} // namespace

TEST(SharedResultTest, EveryReaderGetsTheWholeValue)
{
    const Context context {QStringLiteral("Draft — Editor"),
                           {QStringLiteral("selected words"), QStringLiteral("Dear Ann")}};

    // Two readers waiting before the value comes, and two reading after it came.
    SharedResult<Context> result;
    std::optional<Context> firstWaiting;
    QCoro::Task<Context> waiting = readTwice(result, &firstWaiting);
    std::optional<Context> otherWaiting;
    QCoro::Task<Context> other = readTwice(result, &otherWaiting);
    EXPECT_FALSE(result.isComplete());
    result.complete(context);
    EXPECT_EQ(runTask(std::move(waiting)), context);
    EXPECT_EQ(firstWaiting, context);
    EXPECT_EQ(runTask(std::move(other)), context);
    EXPECT_EQ(otherWaiting, context);

    std::optional<Context> firstLate;
    EXPECT_EQ(runTask(readTwice(result, &firstLate)), context);
    EXPECT_EQ(firstLate, context);
    EXPECT_EQ(result.current(), context) << "reading leaves the value in place";

    result.complete(Context {QStringLiteral("later"), {}});
    EXPECT_EQ(runTask(result.value()), context) << "the first completion decides";
}

// A task nobody awaits that waits for its turn of the event loop when the application quits gets
// no turn after that: it ends at the quit (ApplicationQuit from its co_await) instead of staying
// behind, its frame never freed; a turn that came first resumes it once, as always.
TEST(NextEventLoopTurnTest, ATaskStillWaitingForItsTurnEndsWhenTheApplicationQuits)
{
    struct Progress
    {
        bool resumed = false;
        bool endedByQuit = false;
        bool finished = false;
    };
    const auto waitForTurn = [](Progress *progress) -> QCoro::Task<> {
        try {
            co_await NextEventLoopTurn {};
            progress->resumed = true;
        } catch (const ApplicationQuit &) {
            progress->endedByQuit = true;
        }
        progress->finished = true;
    };

    Progress early;
    detachTask(waitForTurn(&early), "Waiting for a turn");
    ASSERT_TRUE(waitUntil([&] { return early.finished; }));
    EXPECT_TRUE(early.resumed);
    EXPECT_FALSE(early.endedByQuit);

    // Started in the event loop's last pass, right before the quit.
    Progress late;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        detachTask(waitForTurn(&late), "Waiting for a turn");
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_TRUE(late.finished) << "still waiting after the quit";
    EXPECT_TRUE(late.endedByQuit);
    EXPECT_FALSE(late.resumed);
    // The turn it no longer waits for resumes nothing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(late.resumed);
}

// The coroutine that was to complete a shared value ends at the quit before it did (its turn
// never came): those awaiting the value end there too, with ApplicationQuit, instead of staying
// suspended for good; a value completed before the quit still reaches its readers as always.
TEST(SharedResultTest, ReadersStillWaitingEndWhenTheApplicationQuits)
{
    struct Reader
    {
        std::optional<int> value;
        bool endedByQuit = false;
        bool finished = false;
    };
    const auto read = [](SharedResult<int> result, Reader *reader) -> QCoro::Task<> {
        try {
            reader->value = co_await result.value();
        } catch (const ApplicationQuit &) {
            reader->endedByQuit = true;
        }
        reader->finished = true;
    };
    // Completes its value on its next turn, which never comes after the quit.
    const auto produce = [](SharedResult<int> result, bool *endedByQuit) -> QCoro::Task<> {
        try {
            co_await NextEventLoopTurn {};
        } catch (const ApplicationQuit &) {
            *endedByQuit = true;
            throw;
        }
        result.complete(7);
    };

    SharedResult<int> answered;
    Reader early;
    detachTask(read(answered, &early), "Reading a value");
    answered.complete(3);
    ASSERT_TRUE(waitUntil([&] { return early.finished; }));
    EXPECT_EQ(early.value, 3);
    EXPECT_FALSE(early.endedByQuit);

    SharedResult<int> result;
    Reader first;
    Reader second;
    bool producerEndedByQuit = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        detachTask(read(result, &first), "Reading a value");
        detachTask(produce(result, &producerEndedByQuit), "Producing a value");
        detachTask(read(result, &second), "Reading a value");
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_TRUE(producerEndedByQuit);
    EXPECT_FALSE(result.isComplete());
    for (const Reader *reader : {&first, &second}) {
        EXPECT_TRUE(reader->finished) << "still waiting after the quit";
        EXPECT_TRUE(reader->endedByQuit);
        EXPECT_FALSE(reader->value.has_value());
    }
    // A completion after the quit resumes none of them again.
    result.complete(9);
    QCoreApplication::processEvents();
    EXPECT_FALSE(first.value.has_value());
    EXPECT_FALSE(second.value.has_value());
}
