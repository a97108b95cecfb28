/*
 * Both waits use Qt::PreciseTimer, so neither fires early. PreciseWait's end() acts once, whether
 * the timeout or a caller triggers it, and resumes a suspended waiter directly.
 */
#include "desktop/PreciseSleep.h"

#include <QCoroTimer>

#include <utility>

namespace quill {

QCoro::Task<> preciseSleep(std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(delay);
    co_await qCoro(timer).waitForTimeout();
}

PreciseWait::PreciseWait(std::chrono::milliseconds delay)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { end(); });
    m_timer.start(delay);
}

void PreciseWait::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_timer.stop();
    // The handle is cleared before it is resumed, so it resumes only once.
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

} // namespace quill
