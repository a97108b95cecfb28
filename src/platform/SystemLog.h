// The system's log, for entries that release builds keep (subsystem and category per entry).
#pragma once

#include <QString>

namespace quill {

class SystemLog
{
public:
    enum class Level { Debug, Info, Notice, Error, Fault };

    virtual ~SystemLog() = default;
    virtual void write(Level level, const QString &subsystem, const QString &category, const QString &message) = 0;

    // The journald/syslog-backed log of this process.
    static SystemLog &system();
};

} // namespace quill
