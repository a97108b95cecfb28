// main() of the exported-menu test: a private home, an Xvfb and a private session bus before the
// Qt application (on xcb), then the stand-in watcher on that bus, so that Qt's first tray icon is
// a StatusNotifierItem.
#include "DBusMenuTestSupport.h"

#include "support/PrivateHome.h"
#include "support/SessionBusExitGuard.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {
QProcess *theWatcher = nullptr;
}

namespace quill::test {
QProcess &standInWatcher() { return *theWatcher; }
} // namespace quill::test

namespace {

// The first line of the process's output, within five seconds; empty when none came.
QByteArray firstLine(QProcess &process)
{
    if (!process.waitForStarted(5000))
        return {};
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (!output.contains('\n') && timer.elapsed() < 5000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        output += process.readLine();
    }
    return output.trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    quill::test::XvfbDisplay display;
    QProcess bus;
    QProcess watcher;
    theWatcher = &watcher;
    if (listing) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        if (!display.start()) {
            std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(display.failureReason()));
            return 1;
        }
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        const QByteArray address = firstLine(bus);
        if (address.isEmpty()) {
            std::fprintf(stderr, "cannot start a session bus\n");
            return 1;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        quill::test::keepProcessWhenSessionBusCloses();
        qputenv("QT_QPA_PLATFORM", "xcb");
        // A desktop's own theme would decide the tray for itself.
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("QT_QPA_PLATFORMTHEME");
    }

    int result = 0;
    {
        QApplication app(argc, argv);
        // Once the application exists, so that its output is read as it comes; before the first
        // tray icon, which is when Qt asks for a watcher.
        if (!listing) {
            watcher.start(QStringLiteral(QUILL_STAND_IN_WATCHER), {});
            const QByteArray ready = firstLine(watcher);
            if (ready != "ready") {
                std::fprintf(stderr, "the stand-in watcher did not start: %s\n", ready.constData());
                return 1;
            }
        }
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    watcher.closeWriteChannel();
    if (!watcher.waitForFinished(5000))
        watcher.kill();
    bus.terminate();
    bus.waitForFinished(5000);
    display.stop();
    return result;
}
