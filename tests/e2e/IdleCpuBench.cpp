// The application's processor time while it waits, run by hand: signed in, its shortcuts held,
// the tray icon shown, nothing asked of it. Once its start-up work is over (a 5 s window below
// 1 %), its utime + stime from /proc over 60 s of wall time, the main thread's share, and how
// often the main thread woke. An idle application sleeps: at most 0.1 %.
//
//   build/tests/e2e/test_e2e --gtest_also_run_disabled_tests --gtest_filter='*IdleCpuBench*'
//
// An optimised build (-DCMAKE_BUILD_TYPE=Release) gives the figures that count.
#include "E2ESupport.h"

#include "support/TaskRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <optional>

#include <unistd.h>

namespace quill::test {
namespace {

constexpr std::chrono::seconds measured {60};
constexpr double idleCeilingPercent = 0.1;

struct Sample
{
    qint64 ticks = 0; // utime + stime
    qint64 switches = 0; // voluntary and involuntary context switches: wake-ups
};

// "pid (name) state ..." of /proc/<pid>[/task/<tid>]/stat: utime and stime are fields 14 and 15.
std::optional<Sample> sample(const QString &folder)
{
    QFile stat(folder + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    Sample result;
    result.ticks = fields[11].toLongLong() + fields[12].toLongLong();
    QFile status(folder + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &row : status.readAll().split('\n')) {
            if (row.startsWith("voluntary_ctxt_switches:") || row.startsWith("nonvoluntary_ctxt_switches:"))
                result.switches += row.mid(row.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return result;
}

double percent(qint64 ticks, qint64 elapsedMs)
{
    return elapsedMs > 0 ? 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / (double(elapsedMs) / 1000.0) : 0;
}

class IdleCpuBench : public E2ETest
{
};

TEST_F(IdleCpuBench, DISABLED_SixtySecondsWithNothingToDo)
{
    RoadSettings settings;
    startSignedIn(settings);
    if (HasFatalFailure())
        return;
    const qint64 pid = app().process().processId();
    const QString process = QStringLiteral("/proc/%1").arg(pid);
    const QString mainThread = QStringLiteral("/proc/%1/task/%1").arg(pid);

    // The start-up's loads and warm-ups end on their own; the figure is of the wait after them.
    std::optional<Sample> before = sample(process);
    ASSERT_TRUE(before);
    QElapsedTimer window;
    window.start();
    bool settled = false;
    waitUntil(
        [&] {
            if (settled || window.elapsed() < 5000)
                return settled;
            const std::optional<Sample> now = sample(process);
            settled = now && percent(now->ticks - before->ticks, window.elapsed()) < 1.0;
            before = now;
            window.restart();
            return settled;
        },
        std::chrono::seconds(180));
    ASSERT_TRUE(settled) << "the application never came to rest";

    const std::optional<Sample> startAll = sample(process);
    const std::optional<Sample> startMain = sample(mainThread);
    ASSERT_TRUE(startAll && startMain);
    QElapsedTimer wall;
    wall.start();
    // Nothing to wait for but time itself: the event loop runs for the application's X clients.
    waitUntil([] { return false; }, measured);
    const qint64 elapsed = wall.elapsed();
    const std::optional<Sample> endAll = sample(process);
    const std::optional<Sample> endMain = sample(mainThread);
    ASSERT_TRUE(endAll && endMain) << "the application ended";

    const double all = percent(endAll->ticks - startAll->ticks, elapsed);
    const double main = percent(endMain->ticks - startMain->ticks, elapsed);
    const double wakeups = double(endMain->switches - startMain->switches) / (double(elapsed) / 1000.0);
    std::printf("idle for %.1f s: %.3f %% of a core (main thread %.3f %%), main thread woke %.1f times a second\n",
                double(elapsed) / 1000.0, all, main, wakeups);
    EXPECT_LE(all, idleCeilingPercent);
}

} // namespace
} // namespace quill::test
