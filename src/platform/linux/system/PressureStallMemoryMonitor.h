// Memory pressure from the kernel's pressure-stall information (/proc/pressure/memory). The
// kernel's own trigger wakes us when tasks start to stall; the file is read periodically only
// while the pressure lasts, or always where no trigger can be set (another file, an older
// kernel). Without that file (PSI turned off) nothing is ever reported.
#pragma once

#include "platform/MemoryPressureMonitor.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QSocketNotifier;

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

    // Whether the file is read on a timer now (no trigger, or pressure that lasts).
    bool isPolling() const { return m_timer.isActive(); }

private:
    void poll();
    bool armTrigger();
    void disarmTrigger();

    QString m_path;
    QTimer m_timer;
    Handler m_handler;
    Level m_lastLevel = Level::normal;
    int m_triggerFd = -1;
    std::unique_ptr<QSocketNotifier> m_trigger;
};

} // namespace quill
