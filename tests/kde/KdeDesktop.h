// What the KDE cases share: the portals of a Plasma session on the executable's kwin, kglobalaccel
// as the desktop's own settings would drive it, and failure messages that tell a desktop component
// that ended (its crash, not ours) from our fault.
#pragma once

#include "HeadlessKwin.h"
#include "KdePortals.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quill::test {

class KdeDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Appended to every failure message: which desktop component ended, if any.
    std::string components();
    // Where the portal backend crashed during the case: restarts it once and says so; false when
    // there is nothing to restart (it runs, kwin itself ended, or it was restarted before).
    bool restartCrashedBackendOnce();
    // Runs a step; where it failed because the portal backend ended, restarts that once and runs
    // the step again.
    bool withOneRestart(const std::function<bool()> &step);

    // The kglobalaccel component that holds an action, found from what the portal registered.
    QString componentHolding(const QString &action);
    QStringList actionsOf(const QString &component);
    // Presses the action's shortcut as the keyboard would; false when kglobalaccel refused.
    bool invokeShortcut(const QString &component, const QString &action);
    // How many calls of a GlobalShortcuts method the portal backend logged.
    int backendCalls(const QString &method);

    QDBusConnection bus() const { return QDBusConnection::sessionBus(); }

    std::unique_ptr<KdePortals> m_portals;
    bool m_restarted = false;
};

} // namespace quill::test
