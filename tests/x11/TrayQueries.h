// What the X server says about the running application's tray icon and windows, read with the
// standard X tools against the test display. Shared by the tray tests and the start benchmark.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTemporaryDir;

namespace quill::test {

// The tool's standard output against the test display; empty when it failed.
QByteArray runX11Tool(const QString &program, const QStringList &arguments);
// Our icon's window in trayer's panel ("0x…"); empty when there is none.
QByteArray trayIconWindow();
// Our icon's window sits in trayer's panel, 22×22, with XEmbed's "mapped" flag set.
bool trayIconEmbedded();
bool hasTopLevelTitled(const QString &title);
QByteArray activeWindowName();

// The application executable on the test display, with a home of its own: no keyring, no sound
// server, no session bus. Killed with the object if still running.
class ApplicationProcess
{
public:
    explicit ApplicationProcess(const QTemporaryDir &home);
    ~ApplicationProcess();

    // Before start(): a variable of its environment (a session bus, a sound server, a host).
    void setEnvironment(const QString &name, const QString &value);
    void start(const QStringList &arguments = {});
    QProcess &process() { return m_process; }
    // Everything it printed so far.
    QByteArray output();

private:
    QProcess m_process;
    QByteArray m_log;
};

} // namespace quill::test
