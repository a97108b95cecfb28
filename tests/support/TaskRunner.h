// Runs a QCoro task to completion on the current thread's event loop, with a deadline.
// QCoro's own waitFor() never returns when the task throws; this rethrows instead.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quill::test {

class TaskTimeout : public std::runtime_error
{
public:
    TaskTimeout()
        : std::runtime_error("task did not finish before its deadline")
    {
    }
};

namespace detail {
template<typename T>
struct TaskState
{
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    QEventLoop *loop = nullptr;
};

template<typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}
} // namespace detail

template<typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = detail::drive<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw TaskTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// Spins the event loop until predicate() holds or the deadline passes. True once it held: it is
// not asked again then, so a predicate that compares with its last look (two grabs that agree)
// or a moment that passes counts when seen.
template<typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    if (predicate())
        return true;
    QEventLoop loop;
    QTimer poll;
    bool held = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!held && predicate()) {
            held = true;
            loop.quit();
        }
    });
    poll.start(5);
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    loop.exec();
    return held || predicate();
}

} // namespace quill::test
