// main() of the end-to-end tests: a network namespace of the process's own first, so that nothing
// the application or its helpers do can leave 127.0.0.1, then a private home and an X server of
// its own (Xvfb) before the Qt application, which runs on xcb against it. Each test runs in a
// process of its own (ctest), so cases may run side by side.
#include "E2ESupport.h"
#include "X11TestSupport.h"
#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
quill::test::XvfbDisplay *theDisplay = nullptr;
QString isolationFailure;

// The loopback device of a new namespace is down: up, it serves 127.0.0.1 and nothing else.
QString enterNetworkNamespace()
{
    if (::geteuid() != 0)
        return QStringLiteral("a network namespace of its own needs root");
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) refused: ") + QString::fromLocal8Bit(std::strerror(errno));
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return QStringLiteral("no socket in the new namespace: ") + QString::fromLocal8Bit(std::strerror(errno));
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    const QString failure
        = up ? QString() : QStringLiteral("cannot bring lo up: ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(control);
    return failure;
}

// Every case skips (or, under CI, fails) when the process could not be isolated.
class IsolatedNetwork : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (isolationFailure.isEmpty())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << isolationFailure.toStdString();
        QUILL_SKIP_OR_FAIL(isolationFailure.toStdString());
    }
};
} // namespace

namespace quill::test {
XvfbDisplay &x11Display() { return *theDisplay; }
} // namespace quill::test

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    // Before any thread or socket exists: unshare() applies to this thread and what it starts.
    if (!listing)
        isolationFailure = enterNetworkNamespace();

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-e2e-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;

    quill::test::XvfbDisplay display;
    theDisplay = &display;
    if (listing || !isolationFailure.isEmpty()) {
        // Test discovery, and the skipped cases, need no server.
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
        ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);
        result = RUN_ALL_TESTS();
    }
    display.stop();
    return result;
}
