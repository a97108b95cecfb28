/*
 * Provides wall-clock time and conversions between QDateTime and seconds relative to a fixed
 * reference epoch. SystemClock reads the current UTC time. ManualClock holds a time that tests set
 * or advance under a mutex.
 */
#include "platform/Clock.h"

#include <cmath>

namespace quill {

namespace {
constexpr qint64 referenceEpochMs = 978307200000LL; // 2001-01-01T00:00:00Z in Unix milliseconds
}

double Clock::absoluteNow() const
{
    return toAbsoluteTime(now());
}

Clock &Clock::system()
{
    // A function-local static is created once, and its initialisation is thread-safe.
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

ManualClock::ManualClock(QDateTime start)
    : m_now(std::move(start))
{
}

QDateTime ManualClock::now() const
{
    const std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::setNow(QDateTime now)
{
    const std::lock_guard lock(m_mutex);
    m_now = std::move(now);
}

void ManualClock::advance(double seconds)
{
    const std::lock_guard lock(m_mutex);
    // The time is rounded to whole milliseconds, so advance(1.5) adds 1500 ms and advance(0.0004)
    // adds nothing.
    m_now = m_now.addMSecs(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

double toAbsoluteTime(const QDateTime &dateTime)
{
    // A date exactly at the reference epoch yields 0.0, and one 1500 ms later yields 1.5.
    return static_cast<double>(dateTime.toMSecsSinceEpoch() - referenceEpochMs) / 1000.0;
}

QDateTime fromAbsoluteTime(double seconds)
{
    // Beyond this the conversion to milliseconds would overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14)
        return {};
    // The result is returned in UTC, matching the clocks' now().
    return QDateTime::fromMSecsSinceEpoch(referenceEpochMs + static_cast<qint64>(std::llround(seconds * 1000.0)),
                                          Qt::UTC);
}

} // namespace quill
