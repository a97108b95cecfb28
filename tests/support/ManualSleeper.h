// Stands in for a wait on the clock: each sleep stays pending until the test lets it end, or
// until the sleeper goes, which ends what is still pending as the clock would have.
#pragma once

#include <QCoroTask>
#include <QList>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace quill::test {

class ManualSleeper
{
public:
    ManualSleeper() = default;
    ManualSleeper(const ManualSleeper &) = delete;
    ManualSleeper &operator=(const ManualSleeper &) = delete;
    // A coroutine parked here is freed only when it finishes: it is let go on, and whatever it
    // waited for must check that its objects still live, as after a real timer.
    ~ManualSleeper() { endAll(); }

    struct Pending
    {
        std::chrono::milliseconds delay;
        std::coroutine_handle<> waiter;
        bool ended = false;
    };

    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleeper()
    {
        return [this](std::chrono::milliseconds delay) -> QCoro::Task<> { return sleep(delay); };
    }

    QList<std::chrono::milliseconds> delays() const
    {
        QList<std::chrono::milliseconds> result;
        for (const auto &pending : m_pending)
            result.append(pending->delay);
        return result;
    }
    qsizetype count() const { return m_pending.size(); }
    qsizetype waitingCount() const
    {
        qsizetype waiting = 0;
        for (const auto &pending : m_pending)
            waiting += (pending->waiter && !pending->ended) ? 1 : 0;
        return waiting;
    }

    // Ends the index-th sleep ever asked for; the sleeper goes on at once, inside this call.
    void end(qsizetype index)
    {
        Pending *pending = m_pending.at(index).get();
        if (pending->ended || !pending->waiter)
            return;
        pending->ended = true;
        pending->waiter.resume();
    }

    // Ends every sleep still pending, and those asked for meanwhile, in the order asked for.
    void endAll()
    {
        for (qsizetype index = 0; index < m_pending.size(); ++index)
            end(index);
    }

private:
    // Trivially destructible on purpose: GCC 12 can destroy a co_awaited temporary twice.
    struct Awaiter
    {
        Pending *pending;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { pending->waiter = handle; }
        void await_resume() const noexcept { }
    };

    QCoro::Task<> sleep(std::chrono::milliseconds delay)
    {
        m_pending.append(std::make_shared<Pending>(Pending {delay, {}, false}));
        co_await Awaiter {m_pending.last().get()};
    }

    QList<std::shared_ptr<Pending>> m_pending;
};

} // namespace quill::test
