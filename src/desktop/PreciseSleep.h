// A coroutine wait that never ends early: Qt's default (coarse) timers may fire 5 % before their
// time, and the insertion waits are lower bounds other programs rely on.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>

namespace quill {

QCoro::Task<> preciseSleep(std::chrono::milliseconds delay);

// One precise wait that end() can cut short, resuming its waiter from within end(): usable
// where the event loop no longer runs, as at quit.
class PreciseWait
{
public:
    explicit PreciseWait(std::chrono::milliseconds delay);
    PreciseWait(const PreciseWait &) = delete;
    PreciseWait &operator=(const PreciseWait &) = delete;

    void end();
    QObject *context() { return &m_timer; }

    // Trivially destructible, as GCC 12 needs of what a co_await expression creates.
    struct Awaiter
    {
        PreciseWait *wait;
        bool await_ready() const noexcept { return wait->m_ended; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { wait->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter {this}; }

private:
    QTimer m_timer;
    std::coroutine_handle<> m_waiter;
    bool m_ended = false;
};

// The same wait as preciseSleep(), ended at once when `sender` emits `signal`.
template<typename Sender, typename Signal>
QCoro::Task<> preciseSleep(std::chrono::milliseconds delay, const Sender *sender, Signal signal)
{
    PreciseWait wait(delay);
    const QMetaObject::Connection early = QObject::connect(sender, signal, wait.context(), [&wait] { wait.end(); });
    co_await wait;
    QObject::disconnect(early);
}

} // namespace quill
