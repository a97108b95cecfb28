#include "platform/linux/system/PressureStallMemoryMonitor.h"

#include <QFile>
#include <QList>

namespace quill {

PressureStallMemoryMonitor::PressureStallMemoryMonitor(QString path, std::chrono::milliseconds interval)
    : m_path(std::move(path))
{
    m_timer.setInterval(interval);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { poll(); });
}

PressureStallMemoryMonitor::~PressureStallMemoryMonitor() = default;

void PressureStallMemoryMonitor::start(Handler handler)
{
    m_handler = std::move(handler);
    m_lastLevel = Level::normal;
    if (!QFile::exists(m_path))
        return;
    m_timer.start();
}

void PressureStallMemoryMonitor::stop()
{
    m_timer.stop();
    m_handler = nullptr;
}

MemoryPressureMonitor::Level PressureStallMemoryMonitor::levelFromReading(const QByteArray &reading)
{
    // Lines like "some avg10=1.23 avg60=0.50 avg300=0.10 total=12345".
    auto average10 = [&reading](QByteArrayView kind) -> double {
        for (const QByteArray &line : reading.split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.isEmpty() || fields.first() != kind)
                continue;
            for (const QByteArray &field : fields) {
                if (field.startsWith("avg10=")) {
                    bool ok = false;
                    const double value = field.mid(6).toDouble(&ok);
                    return ok ? value : 0.0;
                }
            }
        }
        return 0.0;
    };
    if (average10("full") >= stallPercent)
        return Level::critical;
    if (average10("some") >= stallPercent)
        return Level::warning;
    return Level::normal;
}

void PressureStallMemoryMonitor::poll()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const Level level = levelFromReading(file.readAll());
    const bool rose = level > m_lastLevel;
    m_lastLevel = level;
    // Only a rise is news: a sustained pressure would otherwise repeat itself every poll.
    if (rose && m_handler)
        m_handler(level);
}

} // namespace quill
