// Shared main() of every test executable: headless Qt, and a private home so that no test
// can reach the user's real configuration, data or keyring files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/quill-test-home-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_STATE_HOME", root + "/state");
    // The runtime folder too: the desktop's sockets (the sound server's among them) live there.
    // It must exist and be private, or Qt and the sound-server client refuse it.
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return 2;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // Nor the user's sound server, and no sound server started on the test's behalf: a test that
    // needs one starts its own (PulseAudioDaemon), which points PULSE_SERVER at it.
    qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + runtime + QStringLiteral("/no-sound-server")));
    // Likewise no session bus, so no test can reach the user's keyring; PrivateKeyring starts its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QFile::encodeName(QStringLiteral("unix:path=") + runtime + QStringLiteral("/no-session-bus")));

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
