// The harness itself: the private server, the window manager and both receivers.
#include "X11TestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

namespace quill::test {

// Checks that Qt in this process uses the xcb platform on the private display, and that both
// receivers start with a nonzero window id.
TEST(X11Harness, QtRunsOnThePrivateServerAndTheReceiversMapWindows)
{
    ASSERT_TRUE(x11Display().isRunning());
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_EQ(qgetenv("DISPLAY"), x11Display().displayName().toLocal8Bit());

    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start());
    EXPECT_NE(receiver.window(), 0u);
    PlainXlibWindow plain;
    ASSERT_TRUE(plain.start(QStringLiteral("plainy"), QStringLiteral("Plainy"), QStringLiteral("Plain title")));
    EXPECT_NE(plain.window(), 0u);
}

TEST(X11Harness, WindowManagerStartsAndStops)
{
    // If the start fails, the display's failure reason is printed with the assertion.
    ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
    EXPECT_TRUE(x11Display().hasWindowManager());
    // Stopping is checked at once, with no wait before hasWindowManager.
    x11Display().stopWindowManager();
    EXPECT_FALSE(x11Display().hasWindowManager());
}

} // namespace quill::test
