// main() of the GNOME test executable: a private home, then mutter headless on a private session
// bus before the Qt application (on xcb on its XWayland), and a keyboard on its seat, as a GNOME
// session has one. Where mutter can't run, every case skips with the reason.
#include "GnomePortal.h"
#include "HeadlessMutter.h"
#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace {
quill::test::HeadlessMutter *theCompositor = nullptr;
}

namespace quill::test {
HeadlessMutter &compositor() { return *theCompositor; }
} // namespace quill::test

int main(int argc, char **argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;

    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    quill::test::HeadlessMutter mutter;
    theCompositor = &mutter;
    const bool running = !listing && mutter.start();
    if (!listing && !running)
        std::fprintf(stderr, "no headless compositor: %s\n", qPrintable(mutter.failureReason()));
    qputenv("QT_QPA_PLATFORM", running ? "xcb" : "offscreen");

    int result = 0;
    {
        QApplication app(argc, argv);
        QString why;
        if (running && !quill::test::giveTheSeatAKeyboard(why)) {
            std::fprintf(stderr, "the compositor's seat got no keyboard: %s\n", qPrintable(why));
            return 1;
        }
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    mutter.stop();
    return result;
}
