// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd), with an
// optional window manager (openbox) and helper clients, all stopped with it. Never the user's
// display: start() points this process's DISPLAY at the new server, and the destructor puts the
// old value back. Needs no test framework: the benchmarks use it as well.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <vector>

namespace quill::test {

class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Starts Xvfb and sets DISPLAY; false with a reason when it could not. Call before anything in
    // the process connects to X (a QApplication on xcb among them). serverArguments follow ours,
    // so they may undo them ("-extension XTEST").
    bool start(const QString &screen = QStringLiteral("1280x800x24"), const QStringList &serverArguments = {});
    void stop();
    bool isRunning() const;
    QString failureReason() const { return m_failure; }
    // ":N"
    QString displayName() const { return m_display; }
    // The system environment with DISPLAY at this server and no way to the user's session.
    QProcessEnvironment environment() const;

    // openbox, without its configuration folders of the user (a private HOME); returns once it
    // has taken the screen (_NET_SUPPORTING_WM_CHECK set on the root window). openbox was seen to
    // hold back the map of a plain Xlib window that is the first window to appear after it
    // started: map such windows before starting it, or after a Qt window.
    bool startWindowManager();
    void stopWindowManager();
    bool hasWindowManager() const;

    // A client of this display, stopped (SIGTERM, then SIGKILL) with the display or by the caller.
    // Its standard output stays readable; its standard error goes to ours.
    QProcess *startClient(const QString &program, const QStringList &arguments = {});
    // Stops one client started above and forgets it.
    void stopClient(QProcess *client);

    // Runs a short tool against this display (xprop, setxkbmap...) and waits for it; its output.
    // False when it could not run or exited non-zero.
    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
             std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // setxkbmap: e.g. ("ru") or ("us", "dvorak").
    bool setKeyboardLayout(const QString &layout, const QString &variant = {}) const;
    // openbox's process, 0 when it is not running.
    qint64 windowManagerProcessId() const { return m_windowManager ? m_windowManager->processId() : 0; }

private:
    bool fail(const QString &reason);
    static void stopProcess(QProcess &process);

    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_windowManager;
    std::vector<std::unique_ptr<QProcess>> m_clients;
    QString m_display;
    QString m_failure;
    QByteArray m_previousDisplay;
    bool m_displayWasSet = false;
};

} // namespace quill::test
