// mutter as a headless Wayland compositor of the test's own (one virtual monitor, XWayland on a
// display it picks), on a private session bus, with a runtime folder of its own. start() points
// this process at it: the session bus, XDG_RUNTIME_DIR, DISPLAY and XAUTHORITY (XWayland), so
// the Qt application made afterwards runs on xcb there. Never the user's session.
#pragma once

#include "support/PrivateSessionBus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quill::test {

class HeadlessMutter
{
public:
    HeadlessMutter();
    ~HeadlessMutter();

    // False with a reason when mutter could not run here.
    bool start();
    void stop();
    QString failureReason() const { return m_failure; }

    QString busAddress() const { return m_bus.address(); }
    QString waylandDisplay() const { return m_waylandDisplay; }
    QString x11Display() const { return m_x11Display; }
    // For clients: the session bus, the runtime folder, XWayland, and no other display.
    QProcessEnvironment environment() const;
    // The compositor's log so far (for a failing test's report).
    QString log();

private:
    bool fail(const QString &reason);

    QTemporaryDir m_runtime;
    PrivateSessionBus m_bus;
    std::unique_ptr<QProcess> m_mutter;
    QString m_waylandDisplay;
    QString m_x11Display;
    QString m_xauthority;
    QByteArray m_log;
    QString m_failure;
};

// The running compositor of the test executable.
HeadlessMutter &compositor();

} // namespace quill::test
