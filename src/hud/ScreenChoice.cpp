/*
 * Finds the screen under the centre of an application's window, and wraps this in two choosers,
 * one for a given target and one asking the workspace for the frontmost application at each call.
 */
#include "hud/ScreenChoice.h"

#include "platform/Workspace.h"

#include <QGuiApplication>
#include <QScreen>

namespace quill {

QScreen *screenOfApplication(Workspace &workspace, const std::optional<RunningApplication> &application)
{
    if (!application)
        return nullptr;
    const QRect window = workspace.windowGeometry(*application);
    return window.isEmpty() ? nullptr : QGuiApplication::screenAt(window.center());
}

std::function<QScreen *(const std::optional<RunningApplication> &)> targetScreenChooser(Workspace &workspace)
{
    // Captures the workspace by reference, so it must outlive the chooser.
    return [&workspace](const std::optional<RunningApplication> &target) {
        return screenOfApplication(workspace, target);
    };
}

std::function<QScreen *()> frontmostScreenChooser(Workspace &workspace)
{
    return [&workspace] { return screenOfApplication(workspace, workspace.frontmostApplication()); };
}

} // namespace quill
