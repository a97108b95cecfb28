// The shape of a translucent top-level window: which part takes the pointer (clicks elsewhere
// reach the window beneath), what is shown when the desktop can't blend translucent windows, and
// whether it can.
#pragma once

#include <QRegion>
#include <QtGlobal>

class QWindow;

namespace quill {

class InputRegion
{
public:
    virtual ~InputRegion() = default;

    // `region` is in the window's device pixels.
    virtual void setInputRegion(QWindow *window, const QRegion &region) = 0;
    // Clips the window to `region`; an empty region clips nothing.
    virtual void setBoundingRegion(QWindow *window, const QRegion &region) = 0;
    // Whether a compositing manager blends translucent windows now.
    virtual bool isCompositing() = 0;
    // Until the window is drawn again after a resize, its old content stays centred across the
    // top edge (not at the left): a window that widens around its centre never shows a frame of
    // its content shifted left.
    virtual void keepContentCentredOnResize(QWindow *window) { Q_UNUSED(window); }
};

} // namespace quill
