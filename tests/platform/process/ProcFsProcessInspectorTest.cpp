// The process inspector on this test process: threads it names itself (one spinning, one
// blocked), the main thread's demangled stack, the machine's facts, frames cut to file names,
// and no descriptor left open by repeated gatherings.
#include "platform/linux/process/ProcFsProcessInspector.h"

#include "support/TaskRunner.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace quill::test {

// External linkage: only exported symbols have names in a backtrace.
__attribute__((noinline)) QStringList diagnosticStackProbe(const ProcessInspector &inspector)
{
    QStringList stack = inspector.symbolizedStack(inspector.captureStack());
    asm volatile(""); // keeps the call from becoming a tail call
    return stack;
}

namespace {

std::optional<ProcessInspector::Thread> findThread(const ProcessInspector::ThreadList &list, quint32 id)
{
    for (const ProcessInspector::Thread &thread : list.threads.value_or(QList<ProcessInspector::Thread>())) {
        if (thread.threadId == id)
            return thread;
    }
    return std::nullopt;
}

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
        .size();
}

// A thread of the test's own, named, that spins or blocks until told to end.
class NamedThread
{
public:
    NamedThread(const char *name, bool spin)
        : m_thread([this, name, spin] {
            ::pthread_setname_np(::pthread_self(), name);
            m_id = static_cast<quint32>(::gettid());
            if (spin) {
                while (!m_stop.load(std::memory_order_relaxed)) { }
            } else {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop.load(); });
            }
        })
    {
    }
    ~NamedThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    quint32 id() const { return m_id.load(); }

private:
    std::atomic<bool> m_stop {false};
    std::atomic<quint32> m_id {0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

TEST(ProcFsProcessInspectorTest, ListsTheThreadsWithTheirNamesStatesAndCpu)
{
    ProcFsProcessInspector inspector;
    NamedThread spinning("quill-spinning", true);
    NamedThread blocked("quill-blocked", false);
    ASSERT_TRUE(waitUntil([&] { return spinning.id() != 0 && blocked.id() != 0; }));

    // The spinning thread needs a few ticks of processor time, the blocked one its wait.
    std::optional<ProcessInspector::Thread> spin, block;
    const bool settled = waitUntil(
        [&] {
            const ProcessInspector::ThreadList list = inspector.threads();
            spin = findThread(list, spinning.id());
            block = findThread(list, blocked.id());
            return spin && block && spin->times && block->times && spin->times->cpuUsage && block->times->cpuUsage
                && *spin->times->cpuUsage > *block->times->cpuUsage && spin->times->userTime > 0
                && block->times->state == ProcessInspector::ThreadState::waiting;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(spin && block);
    EXPECT_TRUE(settled);
    EXPECT_EQ(spin->name, u"quill-spinning");
    EXPECT_EQ(block->name, u"quill-blocked");
    // Runnable: running, or waiting for a processor on a busy machine.
    EXPECT_EQ(spin->times->state, ProcessInspector::ThreadState::running);
    EXPECT_EQ(spin->times->runState, 'R');
    EXPECT_EQ(block->times->runState, 'S');

    const ProcessInspector::ThreadList list = inspector.threads();
    ASSERT_TRUE(list.threads);
    // The main thread's id is the process id; it runs this code, so it is named through pthread.
    const std::optional<ProcessInspector::Thread> main = findThread(list, static_cast<quint32>(::getpid()));
    ASSERT_TRUE(main);
    EXPECT_EQ(inspector.currentThreadId(), static_cast<quint32>(::getpid()));
    char ownName[64] = {};
    ::pthread_getname_np(::pthread_self(), ownName, sizeof ownName);
    EXPECT_EQ(main->name, QString::fromUtf8(ownName));
    ASSERT_TRUE(main->times);
    EXPECT_EQ(main->times->state, ProcessInspector::ThreadState::running);
}

TEST(ProcFsProcessInspectorTest, TheStackNamesOurFunctionsWithoutFolders)
{
    ProcFsProcessInspector inspector;
    QStringList stack = diagnosticStackProbe(inspector);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's backtrace() is a frame of its own: the one skipped as the capture's.
    if (!stack.isEmpty() && stack.constFirst().contains(u"ProcFsProcessInspector::captureStack() const+0x"))
        stack.removeFirst();
#endif
    ASSERT_FALSE(stack.isEmpty());
    EXPECT_TRUE(stack.constFirst().contains(u"quill::test::diagnosticStackProbe(quill::ProcessInspector const&)+0x"))
        << stack.join(QLatin1Char('\n')).toStdString();
    for (const QString &frame : stack) {
        EXPECT_FALSE(frame.contains(QLatin1Char('/'))) << frame.toStdString();
        EXPECT_FALSE(frame.contains(u"_ZN")) << "not demangled: " << frame.toStdString();
    }
}

TEST(ProcFsProcessInspectorTest, CutsFramesToFileNamesAndDemangles)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libQt6Core.so.6(_ZN7QObject5eventEP6QEvent+0x1a) [0x7f0000001000]",
         "libQt6Core.so.6(QObject::event(QEvent*)+0x1a) [0x7f0000001000]"},
        {"/home/someone/a (b)/quillbend(+0x1234) [0x5500]", "quillbend(+0x1234) [0x5500]"},
        {"/tmp/x(y/quillbend(_Z3foov-0x8) [0x2]", "quillbend(foo()-0x8) [0x2]"},
        {"./quillbend(main+0x10) [0x1]", "quillbend(main+0x10) [0x1]"},
        {"quillbend(_Znot_a_name+0x4) [0x3]", "quillbend(_Znot_a_name+0x4) [0x3]"},
        {"/lib/ld.so [0x9]", "ld.so [0x9]"},
        {"[0x7f00]", "[0x7f00]"},
    };
    for (const auto &[line, frame] : cases)
        EXPECT_EQ(ProcFsProcessInspector::symbolizedFrame(line).toStdString(), frame) << line;
}

TEST(ProcFsProcessInspectorTest, DescribesTheProcessAndTheMachine)
{
    ProcFsProcessInspector inspector;
    EXPECT_EQ(inspector.identity().processId, ::getpid());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<ProcessInspector::StartTime> start = inspector.startTime(now);
    ASSERT_TRUE(start);
    EXPECT_GE(start->uptime, 0.0);
    // This process started before the test and, tests being short, less than a day ago.
    EXPECT_LT(start->uptime, 24 * 3600.0);
    EXPECT_LE(start->launchTime, now);
    EXPECT_NEAR(static_cast<double>(start->launchTime.msecsTo(now)) / 1000.0, start->uptime, 0.01);

    const ProcessInspector::Machine machine = inspector.machine();
    utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(machine.osBuild, QString::fromUtf8(names.release));
    ASSERT_TRUE(machine.osVersion);
    EXPECT_FALSE(machine.osVersion->isEmpty());
    EXPECT_EQ(machine.logicalCores, ::sysconf(_SC_NPROCESSORS_ONLN));
    if (machine.physicalCores) {
        EXPECT_GE(*machine.physicalCores, 1);
        EXPECT_LE(*machine.physicalCores, machine.logicalCores);
    }
    EXPECT_GT(machine.totalMemory, 0u);

    const std::optional<ProcessInspector::MemoryUse> memory = inspector.memoryUse();
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->residentSize, 0u);
    EXPECT_GE(memory->residentSizePeak, memory->residentSize);
    EXPECT_GE(memory->virtualSize, memory->residentSize);
}

TEST(ProcFsProcessInspectorTest, RepeatedGatheringsLeaveNoDescriptorOpen)
{
    ProcFsProcessInspector inspector;
    NamedThread blocked("quill-blocked", false);
    // The first gathering loads what glibc's backtrace needs once.
    inspector.symbolizedStack(inspector.captureStack());
    const qsizetype before = openDescriptors();
    for (int i = 0; i < 50; ++i) {
        inspector.symbolizedStack(inspector.captureStack());
        inspector.identity();
        inspector.startTime(QDateTime::currentDateTimeUtc());
        inspector.machine();
        inspector.memoryUse();
        ASSERT_TRUE(inspector.threads().threads);
    }
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace quill::test
