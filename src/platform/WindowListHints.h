// Keeps a top-level window out of the desktop's lists of windows: taskbars, pagers and the
// switchers that follow them. For panels that come and go with a task and never take the focus.
#pragma once

class QWindow;

namespace quill {

class WindowListHints
{
public:
    virtual ~WindowListHints() = default;

    // Call before each show: a window manager may drop the hints of a hidden window.
    virtual void skipTaskbarAndPager(QWindow *window) = 0;
};

} // namespace quill
