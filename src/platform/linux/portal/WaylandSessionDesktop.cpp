/*
 * Builds the workspace and key sender that fit the session. On a Wayland session it adds a portal
 * key sender and a Wayland workspace layered over the X ones. Otherwise it keeps the X workspace,
 * and the router sends every key through the X sender. Callers reach both through workspace() and
 * keySender().
 */
#include "platform/linux/portal/WaylandSessionDesktop.h"

#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/linux/portal/WaylandKeyRouter.h"
#include "platform/linux/portal/WaylandWorkspace.h"

namespace quill {

bool WaylandSessionDesktop::isWaylandSession() { return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"); }

WaylandSessionDesktop::WaylandSessionDesktop(Workspace &x11Workspace, KeySender &x11Keys,
                                             ContextHelperProcess &accessibility, DesktopEntryIndex &entries,
                                             KeyValueStore &settings, bool waylandSession, QDBusConnection bus)
    : m_x11Workspace(x11Workspace)
{
    if (waylandSession) {
        m_portalKeys = std::make_unique<RemoteDesktopKeySender>(std::move(bus), settings);
        // XWayland's keyboard is the compositor's: what has a key there, the portal's keys type.
        m_portalKeys->setTypeableKeysyms([&x11Keys](int keysym) { return x11Keys.hasKeyFor(keysym); });
        m_workspace = std::make_unique<WaylandWorkspace>(x11Workspace, accessibility, entries);
    }
    // On X11 m_portalKeys is null here, which makes the router send everything through x11Keys.
    m_keys = std::make_unique<WaylandKeyRouter>(x11Keys, m_portalKeys.get());
}

WaylandSessionDesktop::~WaylandSessionDesktop() = default;

Workspace &WaylandSessionDesktop::workspace()
{
    if (m_workspace)
        return *m_workspace;
    return m_x11Workspace;
}

KeySender &WaylandSessionDesktop::keySender() { return *m_keys; }

} // namespace quill
