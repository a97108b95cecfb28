// Window shapes through the X Shape extension, on an Xlib connection of our own; a compositing
// manager is one that owns the screen's _NET_WM_CM_S<n> selection.
#pragma once

#include "platform/InputRegion.h"

#include <QString>

struct _XDisplay;

namespace quill {

class X11InputRegion final : public InputRegion
{
public:
    // An empty display name means $DISPLAY.
    explicit X11InputRegion(const QString &displayName = {});
    ~X11InputRegion() override;
    X11InputRegion(const X11InputRegion &) = delete;
    X11InputRegion &operator=(const X11InputRegion &) = delete;

    bool isValid() const { return m_display != nullptr; }
    void setInputRegion(QWindow *window, const QRegion &region) override;
    void setBoundingRegion(QWindow *window, const QRegion &region) override;
    bool isCompositing() override;
    void keepContentCentredOnResize(QWindow *window) override;

private:
    void apply(QWindow *window, int kind, const QRegion &region);

    _XDisplay *m_display = nullptr;
    bool m_hasShape = false;
};

} // namespace quill
