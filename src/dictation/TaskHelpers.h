// Small tools for the dictation's asynchronous steps: a turn of the event loop, a task nobody
// awaits that still reports what it throws, and a value computed once and awaited by many.
#pragma once

#include "settings/DebugLog.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace quill {

// Thrown into a coroutine still waiting for its turn of the event loop when the application
// quits: no turn comes after that, and a coroutine left waiting would never end.
class ApplicationQuit : public std::exception
{
public:
    const char *what() const noexcept override { return "the application quit"; }
};

namespace detail {

// One coroutine's wait for its turn; whoever comes first (the turn or the quit) resumes it.
struct TurnWait
{
    std::coroutine_handle<> handle;
    bool resumed = false;
    bool quit = false;
};

// The waits of the application's thread, in the order they began.
inline std::vector<std::shared_ptr<TurnWait>> &waitingTurns()
{
    static std::vector<std::shared_ptr<TurnWait>> turns;
    return turns;
}

// A coroutine ended here may leave others waiting for what it was to give, and they may begin a
// wait of their own as they end: the rounds go on until none waits (a bound stops a coroutine
// that keeps on waiting after it was told of the quit).
inline void endWaitingTurns()
{
    for (int round = 0; round < 64 && !waitingTurns().empty(); ++round) {
        for (const std::shared_ptr<TurnWait> &turn : std::exchange(waitingTurns(), {})) {
            if (std::exchange(turn->resumed, true))
                continue;
            turn->quit = true;
            turn->handle.resume();
        }
    }
}

// Resumes the handle from the event loop.
inline void resumeOnNextTurn(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// Registers a wait of the application's thread that the quit ends if nothing resumed it before.
inline std::shared_ptr<TurnWait> waitUntilResumedOrQuit(std::coroutine_handle<> handle)
{
    QCoreApplication *app = QCoreApplication::instance();
    // Once for each application object (tests make several, one after another).
    static QPointer<QCoreApplication> watched;
    if (watched != app) {
        watched = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, &endWaitingTurns);
    }
    auto wait = std::make_shared<TurnWait>(TurnWait {handle});
    waitingTurns().push_back(wait);
    return wait;
}

// Resumes a registered wait from the event loop, unless the quit ended it first.
inline void resumeRegisteredOnNextTurn(std::shared_ptr<TurnWait> wait)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [waiting = std::move(wait)] {
            if (std::exchange(waiting->resumed, true))
                return;
            std::erase(waitingTurns(), waiting);
            waiting->handle.resume();
        },
        Qt::QueuedConnection);
}

} // namespace detail

// Continues the awaiting coroutine from the event loop, after what is running now has returned.
// When the application quits first, the coroutine resumes at the quit with ApplicationQuit thrown
// from the co_await, and ends.
struct NextEventLoopTurn
{
    // Plain: GCC 12 can destroy a co_awaited temporary twice. Whoever resumes the coroutine holds
    // the wait until await_resume() has read it.
    detail::TurnWait *turn = nullptr;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (QThread::currentThread() != app->thread()) {
            detail::resumeOnNextTurn(handle);
            return;
        }
        std::shared_ptr<detail::TurnWait> wait = detail::waitUntilResumedOrQuit(handle);
        turn = wait.get();
        detail::resumeRegisteredOnNextTurn(std::move(wait));
    }
    void await_resume() const
    {
        if (turn && turn->quit)
            throw ApplicationQuit();
    }
};

// What a caught failure says, for debug lines.
inline QString describeError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return QString::fromUtf8(exception.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

namespace detail {
inline QCoro::Task<> runDetached(QCoro::Task<> task, [[maybe_unused]] const char *what)
{
    try {
        co_await std::move(task);
    } catch ([[maybe_unused]] const std::exception &error) {
        debugLog("⚠️", what, "failed:", error.what());
    } catch (...) {
        debugLog("⚠️", what, "failed");
    }
}
} // namespace detail

// Runs task to its end without anyone awaiting it; what it throws is logged, never lost silently.
inline void detachTask(QCoro::Task<> task, const char *what)
{
    [[maybe_unused]] auto running = detail::runDetached(std::move(task), what);
}

// A value that completes once and can be awaited any number of times, before or after it
// completes. Copies share the value. Awaiters resume from the event loop, never inside complete().
// Awaiters on the application's thread still waiting when the application quits (the coroutine
// that was to complete the value may have ended at the quit) resume there with ApplicationQuit
// thrown from their co_await, and end.
template<typename T> class SharedResult
{
public:
    SharedResult()
        : m_state(std::make_shared<State>())
    {
    }

    bool isComplete() const { return m_state->value.has_value(); }
    const std::optional<T> &current() const { return m_state->value; }

    // The first call decides; later ones are ignored.
    void complete(T value)
    {
        if (m_state->value)
            return;
        m_state->value.emplace(std::move(value));
        for (Waiting &waiter : std::exchange(m_state->waiters, {})) {
            if (waiter.registered)
                detail::resumeRegisteredOnNextTurn(std::move(waiter.registered));
            else
                detail::resumeOnNextTurn(waiter.handle);
        }
    }

    QCoro::Task<T> value() const
    {
        const std::shared_ptr<State> state = m_state;
        if (!state->value)
            co_await Waiter {state.get()};
        // QCoro 0.8 moves from an lvalue named in co_return: every reader gets a copy of its own.
        T copy = *state->value;
        co_return copy;
    }

private:
    struct Waiting
    {
        std::coroutine_handle<> handle;
        // On the application's thread: the wait the quit ends.
        std::shared_ptr<detail::TurnWait> registered;
    };
    struct State
    {
        std::optional<T> value;
        std::vector<Waiting> waiters;
    };
    // Holds plain pointers: GCC 12 can destroy a co_awaited temporary twice, which a
    // reference-counted member would not survive. The wait stays alive in the registry, or with
    // whoever resumes it, until await_resume() has read it.
    struct Waiter
    {
        State *state;
        detail::TurnWait *turn = nullptr;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle)
        {
            QCoreApplication *app = QCoreApplication::instance();
            if (!app || QThread::currentThread() != app->thread()) {
                state->waiters.push_back({handle, nullptr});
                return;
            }
            std::shared_ptr<detail::TurnWait> wait = detail::waitUntilResumedOrQuit(handle);
            turn = wait.get();
            state->waiters.push_back({handle, std::move(wait)});
        }
        void await_resume() const
        {
            if (turn && turn->quit)
                throw ApplicationQuit();
        }
    };

    std::shared_ptr<State> m_state;
};

} // namespace quill
