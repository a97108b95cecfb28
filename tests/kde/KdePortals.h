// The desktop portal of a Plasma session for the test: xdg-desktop-portal-kde (a Wayland client of
// the test's kwin) and Debian's xdg-desktop-portal pointed at it alone, on kwin's private bus.
// A backend that ends while the test runs is the component's crash, not ours: crashReport() says
// which, and restartBackend() starts it again.
#pragma once

#include "support/PortalFrontend.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quill::test {

class KdePortals
{
public:
    KdePortals() = default;
    ~KdePortals();

    // False with a reason when a part could not start.
    bool start();
    // Starts the backend again where it ended; false while it runs, or when it can't start.
    bool restartBackend();
    bool backendEnded() const { return m_backend && m_backend->state() == QProcess::NotRunning; }
    QString failureReason() const { return m_failure; }
    // Empty while every part runs; else which ended, how, and its last words.
    QString crashReport();
    QString backendLog();

private:
    bool startBackend();
    void stopBackend();

    QTemporaryDir m_portals;
    std::unique_ptr<QProcess> m_backend;
    QByteArray m_backendLog;
    QStringList m_earlierCrashes;
    PortalFrontend m_frontend;
    QString m_failure;
};

} // namespace quill::test
