#include "hud/FloatingWindow.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace quill {

namespace {

// The xcb platform's window types, read from this dynamic property whenever the window's flags
// are applied (Qt 6.4 has no public call for them).
constexpr char windowTypeProperty[] = "_q_xcb_wm_window_type";
constexpr int dropDownMenuType = 0x100;
constexpr int notificationType = 0x800;

} // namespace

void prepareFloatingWindow(QWidget *window, FloatingWindowRole role)
{
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    // A window that never becomes active shows tooltips only when it asks for them.
    window->setAttribute(Qt::WA_AlwaysShowToolTips);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setFocusPolicy(Qt::NoFocus);
    window->winId();
    QWindow *handle = window->windowHandle();
    if (!handle || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    handle->setProperty(windowTypeProperty,
                        role == FloatingWindowRole::notification ? notificationType : dropDownMenuType);
    // The property is read when flags change: apply them again, through a different value.
    const Qt::WindowFlags flags = handle->flags();
    handle->setFlags(flags | Qt::WindowContextHelpButtonHint);
    handle->setFlags(flags);
}

} // namespace quill
