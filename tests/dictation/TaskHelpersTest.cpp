// The shared value that the dictation's paths await: every reader gets the whole value, however
// many read it and whether they wait for it or come after it.
#include "dictation/TaskHelpers.h"

#include "support/TaskRunner.h"

#include <QStringList>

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
