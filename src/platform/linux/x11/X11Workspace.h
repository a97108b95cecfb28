// The desktop's windows through EWMH: the active window (_NET_ACTIVE_WINDOW, or without a window
// manager the focus window's top-level), its class, title and desktop entry, and activation.
#pragma once

#include "platform/Workspace.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"

#include <chrono>

namespace quill {

class X11Workspace final : public Workspace
{
public:
    explicit X11Workspace(X11Connection &connection, DesktopEntryIndex &entries,
                          std::chrono::milliseconds activationDeadline = std::chrono::milliseconds(200));

    std::optional<RunningApplication> frontmostApplication() override;
    QString windowTitle(const RunningApplication &application) override;
    bool isActive(const RunningApplication &application) override;
    QCoro::Task<bool> activate(RunningApplication application) override;
    bool isTerminated(const RunningApplication &application) override;
    QRect windowGeometry(const RunningApplication &application) override;
    QString windowClass(const RunningApplication &application) override;

    // The application behind a top-level window.
    RunningApplication describe(unsigned long window);
    bool hasWindowManager();

private:
    unsigned long activeWindow();
    unsigned long serverTime();

    X11Connection &m_connection;
    DesktopEntryIndex &m_entries;
    std::chrono::milliseconds m_activationDeadline;
    unsigned long m_timeWindow = 0;
};

} // namespace quill
