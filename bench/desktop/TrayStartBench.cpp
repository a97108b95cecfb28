// From starting the application executable to its icon embedded in a tray (trayer, under openbox
// on the benchmark's own Xvfb).
#include "TrayQueries.h"
#include "X11TestSupport.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quill::test {
namespace {

void BM_StartToTrayIcon(benchmark::State &state)
{
    // Starts a window manager only when none is running.
    if (!x11Display().hasWindowManager() && !x11Display().startWindowManager()) {
        state.SkipWithError("no window manager");
        return;
    }
    QProcess *tray = x11Display().startClient(
        QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                                   QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24")});
    // Gives trayer time to come up before the first timed start. This wait is not measured.
    QThread::msleep(300);
    std::vector<double> millis;
    for (auto _ : state) {
        // A fresh empty home per iteration, so every start sees no state left by the previous one.
        QTemporaryDir home;
        ApplicationProcess app(home);
        QElapsedTimer timer;
        timer.start();
        app.start();
        bool embedded = false;
        // Polls for up to 10 s, pumping events between the checks of trayIconEmbedded.
        while (!embedded && timer.elapsed() < 10000) {
            QCoreApplication::processEvents();
            embedded = trayIconEmbedded();
        }
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (!embedded) {
            state.SkipWithError("the icon never embedded");
            break;
        }
        millis.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
        // Waits up to 5 s for the exit so the next start does not see this instance's icon.
        app.process().terminate();
        app.process().waitForFinished(5000);
    }
    x11Display().stopClient(tray);
    if (millis.empty())
        return;
    std::sort(millis.begin(), millis.end());
    // With 7 starts this is millis[3], the exact middle.
    const double median = millis[millis.size() / 2];
    state.counters["median_ms"] = median;
    std::printf("Start to tray icon embedded: median %.0f ms over %zu starts (target under 400 ms; includes the "
                "polling of xwininfo, ~10 ms a round)\n",
                median, millis.size());
}
BENCHMARK(BM_StartToTrayIcon)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quill::test
