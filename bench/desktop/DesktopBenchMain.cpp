// main() of the desktop benchmarks: a private home and an X server of their own (Xvfb) before
// the Qt application, which runs on xcb against it.
#include "X11TestSupport.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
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
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return 2;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XAUTHORITY");
    qunsetenv("DISPLAY");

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
