// Awaiting one emission of a signal, or the end of a time-out, whichever comes first.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quill {

// Settles once, on the first emission of the signal or at the end of the time-out, and resumes
// the coroutine that awaits it exactly once, from the event loop. (QCoro 0.8's signal awaiter
// with a time-out is resumed a second time, through freed memory, when the signal's queued
// delivery and the time-out land in the same pass of the event loop.)
//
// Make it before starting what emits the signal, on the thread that awaits it, and await it
// once. onTimeout runs inside the time-out itself, before anything else can happen: the place
// to take over from the waiter, e.g. to connect what handles a late emission.
class SignalOrTimeout
{
    struct State;

public:
    template<typename Sender, typename Signal>
    SignalOrTimeout(const Sender *sender, Signal signal, std::chrono::milliseconds timeout,
                    std::function<void()> onTimeout = {})
        : m_state(std::make_shared<State>())
        , m_context(new QObject)
    {
        m_state->onTimeout = std::move(onTimeout);
        m_state->context = m_context;
        const std::weak_ptr<State> weak = m_state;
        m_state->signalConnection
            = QObject::connect(sender, signal, m_context, [weak] { settle(weak, true); });
        m_state->timer = new QTimer(m_context);
        m_state->timer->setSingleShot(true);
        QObject::connect(m_state->timer, &QTimer::timeout, m_context, [weak] { settle(weak, false); });
        m_state->timer->start(timeout);
    }

    ~SignalOrTimeout()
    {
        QObject::disconnect(m_state->signalConnection);
        m_state->timer->stop();
        // Possibly from inside one of its own queued calls: never deleted on the spot.
        m_context->deleteLater();
    }

    SignalOrTimeout(const SignalOrTimeout &) = delete;
    SignalOrTimeout &operator=(const SignalOrTimeout &) = delete;

    // Trivially destructible, as GCC 12 needs of what a co_await expression creates.
    struct Awaiter
    {
        State *state;
        bool await_ready() const noexcept { return state->signalled.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { state->waiter = waiter; }
        // True when the signal came first.
        bool await_resume() const noexcept { return *state->signalled; }
    };
    Awaiter operator co_await() { return Awaiter {m_state.get()}; }

private:
    struct State
    {
        std::optional<bool> signalled;
        std::coroutine_handle<> waiter;
        std::function<void()> onTimeout;
        QObject *context = nullptr;
        QTimer *timer = nullptr;
        QMetaObject::Connection signalConnection;
    };

    static void settle(const std::weak_ptr<State> &weak, bool signalled)
    {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->signalled)
            return;
        state->signalled = signalled;
        QObject::disconnect(state->signalConnection);
        state->timer->stop();
        if (!signalled && state->onTimeout)
            state->onTimeout();
        QMetaObject::invokeMethod(
            state->context,
            [weak] {
                if (const std::shared_ptr<State> held = weak.lock()) {
                    if (const std::coroutine_handle<> waiter = std::exchange(held->waiter, {}))
                        waiter.resume();
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<State> m_state;
    QObject *m_context;
};

} // namespace quill
