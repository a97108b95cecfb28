// Memory pressure from the kernel's pressure-stall information (/proc/pressure/memory), read
// periodically. Without that file (an older kernel, PSI turned off) nothing is ever reported.
#pragma once

#include "platform/MemoryPressureMonitor.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <chrono>

namespace quill {

class PressureStallMemoryMonitor final : public MemoryPressureMonitor
{
public:
    explicit PressureStallMemoryMonitor(QString path = QStringLiteral("/proc/pressure/memory"),
                                        std::chrono::milliseconds interval = std::chrono::seconds(5));
    ~PressureStallMemoryMonitor() override;

    void start(Handler handler) override;
    void stop() override;

    // The level a reading of the file shows: critical when every task stalled on memory for
    // at least stallPercent of the last ten seconds, warning when some task did.
    static Level levelFromReading(const QByteArray &reading);
    static constexpr double stallPercent = 10.0;

private:
    void poll();

    QString m_path;
    QTimer m_timer;
    Handler m_handler;
    Level m_lastLevel = Level::normal;
};

} // namespace quill
