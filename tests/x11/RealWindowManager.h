// A window manager of a Linux desktop, as Debian ships it, on the test's display: started with its
// own defaults in a home of its own (nothing of the user's), on a private session bus where it
// wants one, and ready once it has taken the screen: the root's _NET_SUPPORTING_WM_CHECK names a
// live window of it, seen as the property's change on the root, never after a fixed pause.
#pragma once

#include "support/PrivateSessionBus.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <ostream>

namespace quill::test {

struct WindowManagerKind
{
    // The row's name: letters, digits and underscores.
    const char *name;
    const char *program;
    QStringList arguments;
    // Its settings (xfconf, GSettings through dconf) or its own services live on the session bus.
    bool wantsSessionBus;
};

// The desktops' window managers the X11 tests run under.
const QList<WindowManagerKind> &realWindowManagers();

void PrintTo(const WindowManagerKind &kind, std::ostream *out);

class RealWindowManager
{
public:
    explicit RealWindowManager(WindowManagerKind kind);
    ~RealWindowManager();
    RealWindowManager(const RealWindowManager &) = delete;
    RealWindowManager &operator=(const RealWindowManager &) = delete;

    bool isInstalled() const;
    // Starts it on x11Display() and returns once it announces itself; false with a reason when it
    // could not start, ended, or took longer than the deadline (kwin loads for seconds on a busy
    // machine).
    bool start(std::chrono::milliseconds deadline = std::chrono::seconds(120));
    // SIGTERM, then SIGKILL; returns once its check window is gone.
    void stop();
    bool isRunning() const;
    QString failureReason() const { return m_failure; }
    // What it printed: for a failure's message.
    QByteArray output();
    const WindowManagerKind &kind() const { return m_kind; }

private:
    bool fail(const QString &reason);

    WindowManagerKind m_kind;
    QTemporaryDir m_home;
    std::unique_ptr<PrivateSessionBus> m_bus;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QString m_failure;
};

} // namespace quill::test
