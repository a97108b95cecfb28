// The top-level windows of the HUD (the panel, its lists, the toasts) and the window manager: they
// bypass it. Window managers hide the utility windows of an application that isn't active (kwin by
// default, on X11 and under XWayland), focus or place managed windows as they see fit, and stack
// them under a newly raised window; a window they don't manage is shown where and when we say,
// above what was there, and never takes the focus.
#pragma once

#include <Qt>

class QWidget;

namespace quill {

enum class FloatingWindowRole {
    // The panel and the toasts: a notice beside the user's work.
    notification,
    // A list that opens from a control of the panel.
    dropDownMenu,
};

// Not a tool window: Qt points a tool window's WM_TRANSIENT_FOR at its hidden client leader,
// which window managers reject as invalid.
constexpr Qt::WindowFlags floatingWindowFlags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
    | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;

// Creates the native window with its role for compositors (their effects and shadows follow it)
// and the attributes every floating window shares. Call once, before the first show.
void prepareFloatingWindow(QWidget *window, FloatingWindowRole role);

} // namespace quill
