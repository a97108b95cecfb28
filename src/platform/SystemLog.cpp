#include "platform/SystemLog.h"

#include <atomic>

namespace quill {

namespace {

std::atomic<SystemLog *> installedLog {nullptr};

// Forwards to whatever is installed at the time of each entry, so a logger made before the
// application installed its log still reaches it.
class ForwardingSystemLog final : public SystemLog
{
public:
    void write(Level level, const QString &subsystem, const QString &category, const QString &message) override
    {
        if (SystemLog *log = installedLog.load())
            log->write(level, subsystem, category, message);
    }
};

} // namespace

SystemLog &SystemLog::system()
{
    static ForwardingSystemLog forwarding;
    return forwarding;
}

void SystemLog::setSystem(SystemLog *log) { installedLog.store(log); }

} // namespace quill
