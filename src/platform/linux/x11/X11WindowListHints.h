// Window-list hints through _NET_WM_STATE (skip taskbar, skip pager), on an Xlib connection of
// our own.
#pragma once

#include "platform/WindowListHints.h"

#include <QString>

struct _XDisplay;

namespace quill {

class X11WindowListHints final : public WindowListHints
{
public:
    // An empty display name means $DISPLAY.
    explicit X11WindowListHints(const QString &displayName = {});
    ~X11WindowListHints() override;
    X11WindowListHints(const X11WindowListHints &) = delete;
    X11WindowListHints &operator=(const X11WindowListHints &) = delete;

    bool isValid() const { return m_display != nullptr; }
    void skipTaskbarAndPager(QWindow *window) override;

private:
    _XDisplay *m_display = nullptr;
};

} // namespace quill
