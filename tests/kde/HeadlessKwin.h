// KDE Plasma's compositor headless for the test: kwin_wayland on a virtual output with XWayland,
// on a private session bus and a runtime folder of its own; kwin hosts the global-shortcut
// daemon (kglobalaccel) itself. start() points this process at it (the bus, XDG_RUNTIME_DIR,
// DISPLAY) so the Qt application made afterwards runs on xcb on its XWayland, as ours does on a
// Plasma session. Never the user's session.
#pragma once

#include "support/PrivateSessionBus.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quill::test {

class HeadlessKwin
{
public:
    HeadlessKwin();
    ~HeadlessKwin();

    // False with a reason when kwin could not run here.
    bool start();
    void stop();
    QString failureReason() const { return m_failure; }

    QString busAddress() const { return m_bus.address(); }
    QString waylandDisplay() const { return m_waylandDisplay; }
    QString x11Display() const { return m_x11Display; }
    // A folder first on the PATH of the desktop's programs, with stand-ins of the programs the
    // test watches (xdg-open).
    QString programFolder() const { return m_runtime.filePath(QStringLiteral("bin")); }
    // For clients: the bus, the runtime folder, XWayland and the Wayland display, the stand-ins.
    QProcessEnvironment environment() const;
    // What the desktop handed to xdg-open, one call a line.
    QStringList openedUrls() const;

    bool isRunning() const { return m_kwin && m_kwin->state() == QProcess::Running; }
    // Empty while kwin runs; else how it ended and its last words, for a failing case's report.
    QString crashReport();
    QString log();

private:
    bool fail(const QString &reason);

    QTemporaryDir m_runtime;
    PrivateSessionBus m_bus;
    std::unique_ptr<QProcess> m_kwin;
    QString m_waylandDisplay;
    QString m_x11Display;
    QByteArray m_log;
    QString m_failure;
};

// The running compositor of the test executable.
HeadlessKwin &kwin();

} // namespace quill::test
