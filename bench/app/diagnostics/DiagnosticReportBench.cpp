// The diagnostic report with 40 threads in the process: the gathering and render off the main
// thread, and the main thread's share (stack and thread id at the menu choice, the four state
// values once the gathering is back).
#include "app/diagnostics/DiagnosticExporter.h"
#include "desktop/HotkeyManager.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/process/ProcFsProcessInspector.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "speech/AudioRecorder.h"
#include "speech/SoundManager.h"
#include "support/FakeAudioInput.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeSecretStore.h"
#include "support/FakeSoundPlayer.h"

#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace quill;

namespace {

// Blocked threads until the process has count of them, released at the end.
class IdleThreads
{
public:
    // Counts the entries under /proc/self/task, one per thread of the process on Linux, then
    // starts one blocked thread per missing slot: with 3 threads already running and a count of
    // 40, the loop starts 37. If the process already has count or more, none are started.
    explicit IdleThreads(int count)
    {
        const auto current = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
        // The pool's worker counts too: started first.
        QtConcurrent::run([] { }).waitForFinished();
        // The directory is read once; running is then advanced by hand for each started thread, so
        // threads that something else starts meanwhile are not taken off the count.
        for (qsizetype running = current(); running < count; ++running) {
            m_threads.emplace_back([this] {
                std::unique_lock lock(m_mutex);
                // The predicate form checks m_stop under the lock before waiting, so a stop set
                // before this thread reaches the wait is still seen, and spurious wake-ups go back
                // to waiting.
                m_wake.wait(lock, [this] { return m_stop; });
            });
        }
    }
    // m_stop is set under the same mutex the waiters check it with, so no thread can test it and
    // then miss the notify. Each thread is joined before the vector is destroyed, since destroying
    // a joinable std::thread calls std::terminate.
    ~IdleThreads()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// The stack and thread id are taken once on the main thread before the loop, so each iteration
// times only the gathering and render on a pool thread. text.result() blocks until the worker
// returns, so the hop to the pool is counted as well.
void BM_GatherAndRenderOffTheMainThread(benchmark::State &state)
{
    IdleThreads threads(40);
    ProcFsProcessInspector inspector;
    const QList<quintptr> stack = inspector.captureStack();
    const quint32 id = inspector.currentThreadId();
    qsizetype listed = 0;
    for (auto _ : state) {
        QFuture<QByteArray> text = QtConcurrent::run([&] {
            DiagnosticReport report = gatherDiagnosticReport(inspector, QDateTime::currentDateTimeUtc(), stack, id);
            // Written on the pool thread and read after the loop; waiting on result() orders the
            // write before that read.
            listed = report.threads.size();
            return report.render().toUtf8();
        });
        benchmark::DoNotOptimize(text.result());
    }
    // Reports how many threads the last report listed; it stays 0 if the loop never ran.
    state.counters["threads"] = static_cast<double>(listed);
}
BENCHMARK(BM_GatherAndRenderOffTheMainThread)->Unit(benchmark::kMillisecond);

void BM_MainThreadShare(benchmark::State &state)
{
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    test::FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    test::FakeKeyboardHook hook;
    HotkeyManager hotkeys {defaults, hook};
    test::FakeAudioInput input;
    test::FakeSoundPlayer player;
    SoundManager sounds {player};
    AudioRecorder recorder {input, sounds};
    ProcFsProcessInspector inspector;
    DiagnosticExporter::Services services;
    services.inspector = &inspector;
    services.auth = &auth;
    services.hotkeys = &hotkeys;
    services.recorder = &recorder;
    services.config = &config;
    services.clock = &Clock::system();
    // Services holds pointers to the locals above, which are declared earlier and therefore
    // outlive the exporter.
    const DiagnosticExporter exporter(std::move(services));
    for (auto _ : state) {
        // Each of the three calls is wrapped separately so none of their results can be dropped.
        benchmark::DoNotOptimize(inspector.captureStack());
        benchmark::DoNotOptimize(inspector.currentThreadId());
        benchmark::DoNotOptimize(exporter.readAppState());
    }
}
BENCHMARK(BM_MainThreadShare)->Unit(benchmark::kMicrosecond);

// What the capture leaves to the worker: glibc's symbol look-up and the demangling.
void BM_StackSymbolization(benchmark::State &state)
{
    // Captured once, so every iteration symbolizes the same addresses.
    ProcFsProcessInspector inspector;
    const QList<quintptr> stack = inspector.captureStack();
    for (auto _ : state)
        benchmark::DoNotOptimize(inspector.symbolizedStack(stack));
}
BENCHMARK(BM_StackSymbolization)->Unit(benchmark::kMicrosecond);

} // namespace
