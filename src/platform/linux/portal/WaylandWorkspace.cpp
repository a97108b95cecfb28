#include "platform/linux/portal/WaylandWorkspace.h"

#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/ProcessDesktopEntry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

namespace quill {

WaylandWorkspace::WaylandWorkspace(Workspace &x11, ContextHelperProcess &accessibility, DesktopEntryIndex &entries,
                                   QObject *parent)
    : QObject(parent)
    , m_x11(x11)
    , m_accessibility(accessibility)
    , m_entries(entries)
{
}

std::optional<RunningApplication> WaylandWorkspace::focusedNativeApplication()
{
    const std::optional<ContextHelperProcess::FocusedProcess> focus = m_accessibility.focusedProcess();
    if (!focus || focus->pid <= 0 || focus->pid == QCoreApplication::applicationPid()
        || !QFileInfo::exists(QStringLiteral("/proc/") + QString::number(focus->pid))) {
        if (!m_toldUnknown) {
            m_toldUnknown = true;
            qWarning("The application in front can't be known on this Wayland session (nothing on the accessibility "
                     "bus has the focus in the active window): the global defaults apply");
        }
        return std::nullopt;
    }
    const ProcessDescription description = describeProcess(focus->pid, focus->application, m_entries);
    RunningApplication application;
    application.processId = focus->pid;
    application.identifier = description.entry ? description.entry->id : QString();
    application.displayName
        = description.entry && !description.entry->name.isEmpty() ? description.entry->name : description.fallbackName;
    return application;
}

std::optional<RunningApplication> WaylandWorkspace::frontmostApplication()
{
    // XWayland's active window is set only while one of its windows has the focus.
    if (std::optional<RunningApplication> x11 = m_x11.frontmostApplication())
        return x11;
    if (std::optional<RunningApplication> native = focusedNativeApplication())
        return native;
    // Not an X window, and nothing better known: still a target, reached through the portal.
    return RunningApplication {};
}

QString WaylandWorkspace::windowTitle(const RunningApplication &application)
{
    return application.window != 0 ? m_x11.windowTitle(application) : QString();
}

bool WaylandWorkspace::isActive(const RunningApplication &application)
{
    if (application.window != 0)
        return m_x11.isActive(application);
    if (m_x11.frontmostApplication())
        return false;
    // Without a process to compare, whatever has the focus is taken to be it. A process is in
    // front only while its focus stands: once its window went behind, a window off the bus may be
    // there.
    if (!application.processId)
        return true;
    const std::optional<ContextHelperProcess::FocusedProcess> focus = m_accessibility.focusedProcess();
    return focus && focus->pid == *application.processId;
}

QCoro::Task<bool> WaylandWorkspace::activate(RunningApplication application)
{
    if (application.window != 0) {
        const bool activated = co_await m_x11.activate(application);
        co_return activated;
    }
    co_return isActive(application);
}

bool WaylandWorkspace::isTerminated(const RunningApplication &application)
{
    if (application.window != 0)
        return m_x11.isTerminated(application);
    return application.processId
        && !QFileInfo::exists(QStringLiteral("/proc/") + QString::number(*application.processId));
}

QRect WaylandWorkspace::windowGeometry(const RunningApplication &application)
{
    return application.window != 0 ? m_x11.windowGeometry(application) : QRect();
}

QString WaylandWorkspace::windowClass(const RunningApplication &application)
{
    return application.window != 0 ? m_x11.windowClass(application) : QString();
}

} // namespace quill
