#include "desktop/PreciseSleep.h"

#include <QCoroTimer>
#include <QTimer>

namespace quill {

QCoro::Task<> preciseSleep(std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(delay);
    co_await qCoro(timer).waitForTimeout();
}

} // namespace quill
