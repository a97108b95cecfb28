// What the text output needs of the desktop, for the session we run in: on a Wayland session the
// workspace that also sees native windows (through the accessibility bus) and the keys that reach
// them (through the RemoteDesktop portal), XWayland windows still through X; on X11 the X ones
// as they are.
#pragma once

#include "platform/KeySender.h"
#include "platform/Workspace.h"

#include <QDBusConnection>

#include <memory>

namespace quill {

class ContextHelperProcess;
class DesktopEntryIndex;
class KeyValueStore;
class RemoteDesktopKeySender;
class WaylandKeyRouter;
class WaylandWorkspace;

class WaylandSessionDesktop
{
public:
    // A Wayland session: WAYLAND_DISPLAY is set (we still run on XWayland).
    static bool isWaylandSession();

    WaylandSessionDesktop(Workspace &x11Workspace, KeySender &x11Keys, ContextHelperProcess &accessibility,
                          DesktopEntryIndex &entries, KeyValueStore &settings, bool waylandSession = isWaylandSession(),
                          QDBusConnection bus = QDBusConnection::sessionBus());
    ~WaylandSessionDesktop();

    Workspace &workspace();
    KeySender &keySender();
    // The portal's keys; absent on X11. Its refused() is the one report of a refusal.
    RemoteDesktopKeySender *remoteDesktopKeys() { return m_portalKeys.get(); }

private:
    Workspace &m_x11Workspace;
    std::unique_ptr<RemoteDesktopKeySender> m_portalKeys;
    std::unique_ptr<WaylandKeyRouter> m_keys;
    std::unique_ptr<WaylandWorkspace> m_workspace;
};

} // namespace quill
