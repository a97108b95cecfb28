/*
 * Sends each message to syslog as one line, with a priority picked from its level and the identity
 * and facility set once in the constructor.
 */
#include "platform/linux/system/SyslogSystemLog.h"

#include <syslog.h>

namespace quill {

SyslogSystemLog::SyslogSystemLog()
{
    openlog("quillbend", LOG_PID, LOG_USER);
}

void SyslogSystemLog::write(Level level, const QString &subsystem, const QString &category, const QString &message)
{
    int priority = LOG_INFO;
    switch (level) {
    case Level::Debug:
        priority = LOG_DEBUG;
        break;
    case Level::Info:
        priority = LOG_INFO;
        break;
    case Level::Notice:
        priority = LOG_NOTICE;
        break;
    case Level::Error:
        priority = LOG_ERR;
        break;
    case Level::Fault:
        priority = LOG_CRIT;
        break;
    }
    const QByteArray line = QStringLiteral("[%1:%2] %3").arg(subsystem, category, message).toUtf8();
    // A fixed "%s" format keeps percent signs in a message from being read as conversions.
    syslog(priority, "%s", line.constData());
}

} // namespace quill
