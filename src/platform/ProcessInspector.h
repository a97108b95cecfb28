// What a snapshot of the running process asks of the system: its identity and start, the
// machine, its memory use, its threads and the calling thread's stack. Each source can fail on
// its own; the caller decides what stands in for it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

class ProcessInspector
{
public:
    struct Identity
    {
        std::optional<QString> identifier;
        std::optional<QString> version;
        std::optional<QString> build;
        qint32 processId = 0;
    };

    struct StartTime
    {
        QDateTime launchTime;
        double uptime = 0; // seconds, never negative
    };

    struct Machine
    {
        std::optional<QString> osVersion;
        std::optional<QString> osBuild;
        std::optional<QString> hardwareModel;
        qint64 logicalCores = 0;
        std::optional<qint64> physicalCores;
        quint64 totalMemory = 0; // bytes
    };

    struct MemoryUse
    {
        quint64 residentSize = 0;
        quint64 virtualSize = 0;
        quint64 residentSizePeak = 0;
    };

    enum class ThreadState { running, stopped, waiting, uninterruptible, halted, unknown };

    // What the scheduler says of one thread.
    struct ThreadTimes
    {
        ThreadState state = ThreadState::unknown;
        qint32 runState = 0;
        qint32 flags = 0;
        std::optional<double> cpuUsage; // percent of one processor; none when too young to tell
        double userTime = 0; // seconds
        double systemTime = 0;
    };

    struct Thread
    {
        quint32 threadId = 0;
        std::optional<ThreadTimes> times; // none: unreadable (gone meanwhile)
        std::optional<QString> name; // never empty
    };

    struct ThreadList
    {
        std::optional<QList<Thread>> threads; // none: could not be listed
        int error = 0; // the system's error number when not listed
    };

    virtual ~ProcessInspector() = default;

    // The calling thread's stack as return addresses, innermost first, and its id: quick, for
    // the main thread.
    virtual QList<quintptr> captureStack() const = 0;
    virtual quint32 currentThreadId() const = 0;
    // One symbolized frame per address of a captured stack; any thread, slower.
    virtual QStringList symbolizedStack(const QList<quintptr> &frames) const = 0;

    // Safe on any thread.
    virtual Identity identity() const = 0;
    virtual std::optional<StartTime> startTime(const QDateTime &now) const = 0;
    virtual Machine machine() const = 0;
    virtual std::optional<MemoryUse> memoryUse() const = 0;
    virtual ThreadList threads() const = 0;
};

} // namespace quill
