// main() of the X11 test executable: a private home as in every test executable, then an X server
// of its own (Xvfb, -displayfd) before the Qt application, which runs on xcb against it. Every
// other test executable stays offscreen.
#include "X11TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {
quill::test::XvfbDisplay *theDisplay = nullptr;
}

namespace quill::test {
XvfbDisplay &x11Display() { return *theDisplay; }
} // namespace quill::test

int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_STATE_HOME", root + "/state");
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return 2;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + runtime + QStringLiteral("/no-sound-server")));
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QFile::encodeName(QStringLiteral("unix:path=") + runtime + QStringLiteral("/no-session-bus")));
    // Only the server started below, never the user's.
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XAUTHORITY");
    qunsetenv("DISPLAY");

    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    quill::test::XvfbDisplay display;
    theDisplay = &display;
    if (listing) {
        // Test discovery needs no server.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        if (!display.start()) {
            std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(display.failureReason()));
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }

    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    display.stop();
    return result;
}
