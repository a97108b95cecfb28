// Wall-clock time, injectable so tests can set it. Stored dates use "absolute time":
// seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include <QDateTime>

#include <mutex>

namespace quill {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;

    // Seconds since 2001-01-01 00:00:00 UTC.
    double absoluteNow() const;

    // The process-wide system clock.
    static Clock &system();
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
};

// A clock that only moves when told to. Safe to read from other threads (worker threads of
// the stores read it while a test moves it).
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(978307200 + 800000000, Qt::UTC));
    QDateTime now() const override;
    void setNow(QDateTime now);
    void advance(double seconds);

private:
    mutable std::mutex m_mutex;
    QDateTime m_now;
};

double toAbsoluteTime(const QDateTime &dateTime);
// An invalid QDateTime for a value no date has (not finite, or beyond a few million years).
QDateTime fromAbsoluteTime(double seconds);

} // namespace quill
