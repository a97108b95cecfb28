// A process inspector with scripted answers; any source can be made to fail.
#pragma once

#include "platform/ProcessInspector.h"

#include <QThread>

#include <atomic>

namespace quill::test {

class FakeProcessInspector final : public ProcessInspector
{
public:
    // Captured addresses, and the frames any capture symbolizes to.
    QList<quintptr> frames {0x1000};
    QStringList stack {QStringLiteral("test(quill::exportHere()+0x10) [0x1000]")};
    quint32 threadId = 100;
    Identity identityValue {QStringLiteral("com.quillbend.parlex"), QStringLiteral("0.1.0"), QStringLiteral("42"), 4242};
    std::optional<StartTime> start {StartTime {QDateTime::fromSecsSinceEpoch(1'796'000'000, Qt::UTC), 125.5}};
    Machine machineValue {QStringLiteral("Debian GNU/Linux 12"), QStringLiteral("6.1.0-18-amd64"),
                          QStringLiteral("Test Machine"), 8, 4, 16ull << 30};
    std::optional<MemoryUse> memory {MemoryUse {100ull << 20, 2ull << 30, 120ull << 20}};
    ThreadList threadList {QList<Thread> {
        {100, ThreadTimes {ThreadState::running, 'R', 0x400040, 12.5, 1.25, 0.5}, QStringLiteral("quillbend")},
        {101, ThreadTimes {ThreadState::waiting, 'S', 0x400040, 0.0, 0.0, 0.0}, QStringLiteral("QDBusConnection")},
    }};
    // How often the threads were listed, and from which thread (to see the work leave the main one).
    mutable std::atomic<int> threadListings {0};
    mutable std::atomic<Qt::HANDLE> listedOn {nullptr};

    QList<quintptr> captureStack() const override { return frames; }
    quint32 currentThreadId() const override { return threadId; }
    QStringList symbolizedStack(const QList<quintptr> &captured) const override
    {
        return captured.isEmpty() ? QStringList() : stack;
    }
    Identity identity() const override { return identityValue; }
    std::optional<StartTime> startTime(const QDateTime &) const override { return start; }
    Machine machine() const override { return machineValue; }
    std::optional<MemoryUse> memoryUse() const override { return memory; }
    ThreadList threads() const override
    {
        ++threadListings;
        listedOn = QThread::currentThreadId();
        return threadList;
    }
};

} // namespace quill::test
