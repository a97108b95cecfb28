// Debian's xdg-desktop-portal on a private bus, finding only the backends the test names: a
// backend of the test's own (its portal file written here), or a desktop's real one.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quill::test {

class PortalFrontend
{
public:
    PortalFrontend() = default;
    ~PortalFrontend();

    // Starts the portal on the bus at `address` with a portal file naming `backend` for
    // `interfaces`, and waits (spinning the event loop, so an in-process backend answers) until
    // it owns org.freedesktop.portal.Desktop. False with a reason otherwise.
    bool start(const QString &address, const QString &backend, const QStringList &interfaces);
    // The same for a desktop's own backends: the portal files in `portalFolder` that are used in
    // `desktop` (XDG_CURRENT_DESKTOP), with `environment` as the frontend's (its bus among it).
    bool start(QProcessEnvironment environment, const QString &portalFolder, const QString &desktop);
    void stop();
    QString failureReason() const { return m_failure; }
    // What it wrote to its standard error.
    QString output() const;
    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
    // How it ended, for a report: "exit code N" or "crashed".
    QString howItEnded() const;

private:
    QTemporaryDir m_portals;
    std::unique_ptr<QProcess> m_process;
    QString m_failure;
};

} // namespace quill::test
