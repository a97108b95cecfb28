#include "platform/linux/system/PressureStallMemoryMonitor.h"

#include <QFile>
#include <QList>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quill {

PressureStallMemoryMonitor::PressureStallMemoryMonitor(QString path, std::chrono::milliseconds interval)
    : m_path(std::move(path))
{
    m_timer.setInterval(interval);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { poll(); });
}

PressureStallMemoryMonitor::~PressureStallMemoryMonitor() { disarmTrigger(); }

void PressureStallMemoryMonitor::start(Handler handler)
{
    m_handler = std::move(handler);
    m_lastLevel = Level::normal;
    disarmTrigger();
    if (!QFile::exists(m_path))
        return;
    if (!armTrigger())
        m_timer.start();
}

void PressureStallMemoryMonitor::stop()
{
    m_timer.stop();
    disarmTrigger();
    m_handler = nullptr;
}

bool PressureStallMemoryMonitor::armTrigger()
{
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only the kernel's file takes a trigger; a plain file would just be written over.
    constexpr long procMagic = 0x9fa0;
    struct statfs filesystem = {};
    // Some task stalled for a tenth of a ten-second window: the warning's threshold. A full stall
    // is a some stall too.
    static constexpr char trigger[] = "some 1000000 10000000";
    if (::fstatfs(fd, &filesystem) != 0 || filesystem.f_type != procMagic || ::write(fd, trigger, sizeof trigger) < 0) {
        ::close(fd);
        return false;
    }
    m_triggerFd = fd;
    m_trigger = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Exception);
    QObject::connect(m_trigger.get(), &QSocketNotifier::activated, m_trigger.get(), [this] { poll(); });
    return true;
}

void PressureStallMemoryMonitor::disarmTrigger()
{
    m_trigger.reset();
    if (m_triggerFd >= 0)
        ::close(m_triggerFd);
    m_triggerFd = -1;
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
    // With a trigger, the file is read on a timer only while the pressure lasts: to see it fall,
    // and rise again.
    if (m_triggerFd >= 0) {
        if (level == Level::normal)
            m_timer.stop();
        else if (!m_timer.isActive())
            m_timer.start();
    }
    // Only a rise is news: a sustained pressure would otherwise repeat itself every poll.
    if (rose && m_handler)
        m_handler(level);
}

} // namespace quill
