// Which screen a HUD window or a toast goes on: that of the target's window, judged by the
// window's centre, else the primary screen.
#pragma once

#include "platform/RunningApplication.h"

#include <functional>
#include <optional>

class QScreen;

namespace quill {

class Workspace;

// The screen under the centre of the application's window; null when the window has no geometry
// or its centre lies on no screen.
QScreen *screenOfApplication(Workspace &workspace, const std::optional<RunningApplication> &application);

// For the HUD window: the screen of the dictation's target.
std::function<QScreen *(const std::optional<RunningApplication> &)> targetScreenChooser(Workspace &workspace);
// For toasts: the screen of the window in front now.
std::function<QScreen *()> frontmostScreenChooser(Workspace &workspace);

} // namespace quill
