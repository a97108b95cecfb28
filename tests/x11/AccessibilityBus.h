// A private D-Bus session for one test with at-spi2-core's accessibility bus on it, pointed at
// the test's X display. Clients started afterwards inherit the session (the environment is
// changed for the test process while it lives).
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace quill::test {

class AccessibilityBus
{
public:
    AccessibilityBus() = default;
    ~AccessibilityBus();

    // False with a reason when a part could not be started. `enabled`: applications are asked
    // to join (org.a11y.Status IsEnabled).
    bool start(bool enabled);
    QString failureReason() const { return m_failure; }
    // at-spi-bus-launcher's, 0 before it started.
    qint64 launcherProcessId() const { return m_launcher ? m_launcher->processId() : 0; }

private:
    bool fail(const QString &reason);
    bool call(const QStringList &arguments);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_launcher;
    std::optional<QByteArray> m_previousAddress;
    QString m_failure;
};

} // namespace quill::test
