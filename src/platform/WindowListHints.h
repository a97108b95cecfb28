// Keeps a top-level window out of the desktop's lists of windows: taskbars, pagers and the
// switchers that follow them. For panels that come and go with a task and never take the focus.
#pragma once

class QWindow;

namespace quill {

class WindowListHints
{
public:
    virtual ~WindowListHints() = default;

    // Call before each show, and again once the window is on screen: a window manager drops the
    // hints of a hidden window, and one that sees the hide only after the next show drops the
    // hints that show set. Once shown, a window's stay-on-top state is asked for again too.
    virtual void skipTaskbarAndPager(QWindow *window) = 0;
};

} // namespace quill
