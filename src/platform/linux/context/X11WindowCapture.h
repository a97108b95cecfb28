// Windows of an application on X11 and their images. The windows come from the window manager's
// stacking list, front first, matched by process; an image is read through shared memory (XShm).
// Without a compositing manager a window's image is what the screen shows there: the parts that
// other windows cover are blanked instead of read.
#pragma once

#include "platform/WindowCapture.h"

namespace quill {

class X11Connection;

class X11WindowCapture final : public WindowCapture
{
public:
    explicit X11WindowCapture(X11Connection &connection);

    QList<Window> windows(const RunningApplication &app) override;
    QCoro::Task<std::optional<QImage>> capture(Window window) override;

    // The image now, without waiting.
    std::optional<QImage> captureNow(const Window &window);

private:
    X11Connection &m_connection;
};

} // namespace quill
