// Shared main() of every test executable: headless Qt, and a private home so that no test
// can reach the user's real configuration, data or keyring files.
#include "support/PrivateHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!quill::test::usePrivateHome(home))
        return 2;

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
