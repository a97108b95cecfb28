#pragma once

#include "platform/SystemLog.h"

namespace quill {

// Writes to syslog(3); journald picks the entries up. The subsystem and category lead
// the message as "[subsystem:category]" so they stay searchable.
class SyslogSystemLog final : public SystemLog
{
public:
    SyslogSystemLog();
    void write(Level level, const QString &subsystem, const QString &category, const QString &message) override;
};

} // namespace quill
