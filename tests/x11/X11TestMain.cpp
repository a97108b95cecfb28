// main() of the X11 test executable: a private home as in every test executable, then an X server
// of its own (Xvfb, -displayfd) before the Qt application, which runs on xcb against it. Every
// other test executable stays offscreen.
#include "X11TestSupport.h"
#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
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
    if (!quill::test::usePrivateHome(home))
        return 2;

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
