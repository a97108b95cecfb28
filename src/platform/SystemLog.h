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

    // Writes to the log the application installed with setSystem() (journald/syslog); while
    // none is installed (tests, tools) entries are dropped.
    static SystemLog &system();
    static void setSystem(SystemLog *log);
};

} // namespace quill
