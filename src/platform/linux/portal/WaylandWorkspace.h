// The desktop's applications on a Wayland session. XWayland windows are known through X as on
// X11; a native Wayland window has no X window and no protocol says which one is in front, so
// the focused application is the one whose element last took the focus on the accessibility bus
// while its window is still the active one (its process, then its desktop entry through /proc).
// Where neither tells (a window off the bus is in front), the application in front is unknown
// rather than one behind: said once in the log, and the global defaults apply.
#pragma once

#include "platform/Workspace.h"

#include <QObject>

namespace quill {

class ContextHelperProcess;
class DesktopEntryIndex;

class WaylandWorkspace final : public QObject, public Workspace
{
    Q_OBJECT
public:
    WaylandWorkspace(Workspace &x11, ContextHelperProcess &accessibility, DesktopEntryIndex &entries,
                     QObject *parent = nullptr);

    std::optional<RunningApplication> frontmostApplication() override;
    QString windowTitle(const RunningApplication &application) override;
    bool isActive(const RunningApplication &application) override;
    // A native window can't be brought to the front: true only when it is there.
    QCoro::Task<bool> activate(RunningApplication application) override;
    bool isTerminated(const RunningApplication &application) override;
    QRect windowGeometry(const RunningApplication &application) override;
    QString windowClass(const RunningApplication &application) override;

private:
    std::optional<RunningApplication> focusedNativeApplication();

    Workspace &m_x11;
    ContextHelperProcess &m_accessibility;
    DesktopEntryIndex &m_entries;
    bool m_toldUnknown = false;
};

} // namespace quill
