// A private home for a test or benchmark process, so that nothing it runs can reach the user's
// configuration, data, keyring, sound server or display: the XDG folders inside the given folder, a
// private runtime folder, and a sound server and session bus that lead nowhere (a test that needs
// one starts its own: PulseAudioDaemon, PrivateKeyring, XvfbDisplay).
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace quill::test {

// False when the folder can't be used.
inline bool usePrivateHome(const QTemporaryDir &home)
{
    if (!home.isValid())
        return false;
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_STATE_HOME", root + "/state");
    // The desktop's sockets live in the runtime folder; it must exist and be private, or Qt and
    // the sound-server client refuse it.
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + runtime + QStringLiteral("/no-sound-server")));
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QFile::encodeName(QStringLiteral("unix:path=") + runtime + QStringLiteral("/no-session-bus")));
    // Only a display the process starts itself.
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XAUTHORITY");
    qunsetenv("DISPLAY");
    return true;
}

} // namespace quill::test
