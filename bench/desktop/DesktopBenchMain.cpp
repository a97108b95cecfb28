// main() of the desktop benchmarks: a private home and an X server of their own (Xvfb) before
// the Qt application, which runs on xcb against it.
#include "X11TestSupport.h"
#include "support/PrivateHome.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

namespace {
quill::test::XvfbDisplay *theDisplay = nullptr;
}

namespace quill::test {
XvfbDisplay &x11Display() { return *theDisplay; }
} // namespace quill::test

int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-bench-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;

    quill::test::XvfbDisplay display;
    theDisplay = &display;
    if (!display.start()) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(display.failureReason()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    {
        QApplication app(argc, argv);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    display.stop();
    return 0;
}
