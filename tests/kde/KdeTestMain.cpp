// main() of the KDE test executable: a private home as in every test executable, then kwin
// headless on a private session bus before the Qt application, which runs on xcb on its
// XWayland. Where kwin can't run, every case skips with the reason.
#include "HeadlessKwin.h"
#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {
quill::test::HeadlessKwin *theCompositor = nullptr;
}

namespace quill::test {
HeadlessKwin &kwin() { return *theCompositor; }
} // namespace quill::test

int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;

    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    quill::test::HeadlessKwin compositor;
    theCompositor = &compositor;
    if (listing || !compositor.start()) {
        if (!listing)
            std::fprintf(stderr, "no headless kwin: %s\n", qPrintable(compositor.failureReason()));
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }

    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    compositor.stop();
    return result;
}
