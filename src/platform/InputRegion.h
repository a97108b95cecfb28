// The shape of a translucent top-level window: which part takes the pointer (clicks elsewhere
// reach the window beneath), what is shown when the desktop can't blend translucent windows, and
// whether it can.
#pragma once

#include <QRegion>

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
};

} // namespace quill
