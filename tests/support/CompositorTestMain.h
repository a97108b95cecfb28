// main() of a test executable whose cases run under a headless compositor of its own: a private
// home as in every test executable, then the compositor on a private session bus before the Qt
// application, which runs on xcb on its XWayland. Where the compositor can't run, the application
// runs offscreen and every case skips with the reason.
#pragma once

#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>

namespace quill::test {

// installed: where the cases find the compositor while it runs. ready: what a session of that
// desktop has beside a running compositor, set up once the application exists; false with why
// ends the executable.
template<typename Compositor>
int runUnderCompositor(int argc, char **argv, Compositor *&installed,
                       const std::function<bool(QString &why)> &ready = {})
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!usePrivateHome(home))
        return 2;

    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    Compositor compositor;
    installed = &compositor;
    const bool running = !listing && compositor.start();
    if (!listing && !running)
        std::fprintf(stderr, "no headless compositor: %s\n", qPrintable(compositor.failureReason()));
    qputenv("QT_QPA_PLATFORM", running ? "xcb" : "offscreen");

    int result = 0;
    {
        QApplication app(argc, argv);
        QString why;
        if (running && ready && !ready(why)) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            result = 1;
        } else {
            ::testing::InitGoogleTest(&argc, argv);
            result = RUN_ALL_TESTS();
        }
    }
    compositor.stop();
    installed = nullptr;
    return result;
}

} // namespace quill::test
