// The process and the machine as /proc, /sys and glibc describe them.
#pragma once

#include "platform/ProcessInspector.h"

namespace quill {

class ProcFsProcessInspector final : public ProcessInspector
{
public:
    // Reads the application's identifier and version now: make it on the main thread once the
    // application object has them.
    ProcFsProcessInspector();

    QList<quintptr> captureStack() const override;
    quint32 currentThreadId() const override;
    QStringList symbolizedStack(const QList<quintptr> &frames) const override;
    Identity identity() const override;
    std::optional<StartTime> startTime(const QDateTime &now) const override;
    Machine machine() const override;
    std::optional<MemoryUse> memoryUse() const override;
    ThreadList threads() const override;

    // Turns one line of glibc's backtrace_symbols() into what the report shows: the module's file
    // name without its folder, the function's name demangled.
    static QString symbolizedFrame(const char *line);

private:
    Identity m_identity;
};

} // namespace quill
