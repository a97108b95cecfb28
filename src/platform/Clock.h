// Wall-clock time, injectable so tests can set it. Stored dates use "absolute time":
// seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include <QDateTime>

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

// A clock that only moves when told to.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(978307200 + 800000000, Qt::UTC));
    QDateTime now() const override { return m_now; }
    void setNow(QDateTime now) { m_now = std::move(now); }
    void advance(double seconds);

private:
    QDateTime m_now;
};

// 2001-01-01 00:00:00 UTC.
QDateTime absoluteTimeReferenceDate();
double toAbsoluteTime(const QDateTime &dateTime);
QDateTime fromAbsoluteTime(double seconds);

} // namespace quill
