/*
 * Sets a Qt window's input or bounding shape over a separate Xlib connection by turning a QRegion
 * into Shape rectangles; it also sets the window's bit gravity and checks for a compositing
 * manager. Every call does nothing without a display. The shape calls also do nothing without the
 * Shape extension, which the constructor checks once.
 */
#include "platform/linux/x11/X11InputRegion.h"

#include <QByteArray>
#include <QWindow>

#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace quill {

X11InputRegion::X11InputRegion(const QString &displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!m_display)
        return;
    int event = 0;
    int error = 0;
    // Without the extension m_hasShape stays false, and apply() returns before sending anything.
    m_hasShape = XShapeQueryExtension(m_display, &event, &error);
}

X11InputRegion::~X11InputRegion()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void X11InputRegion::apply(QWindow *window, int kind, const QRegion &region)
{
    if (!m_display || !m_hasShape || !window)
        return;
    const Window id = Window(window->winId());
    // Only the bounding shape gets this reset. An empty input region falls through to zero
    // rectangles, which leaves the window taking no input at all.
    if (kind == ShapeBounding && region.isEmpty()) {
        // No clip: the window's own rectangle again.
        XShapeCombineMask(m_display, id, ShapeBounding, 0, 0, 0, ShapeSet);
    } else {
        std::vector<XRectangle> rectangles;
        for (const QRect &rect : region) {
            // Coordinates are truncated to 16 bits, the width of the protocol's rectangle fields.
            rectangles.push_back({short(rect.x()), short(rect.y()), static_cast<unsigned short>(rect.width()),
                                  static_cast<unsigned short>(rect.height())});
        }
        XShapeCombineRectangles(m_display, id, kind, 0, 0, rectangles.data(), int(rectangles.size()), ShapeSet,
                                Unsorted);
    }
    // The flush sends the requests without waiting for a reply, so a failure shows up later as an
    // asynchronous error.
    XFlush(m_display);
}

void X11InputRegion::setInputRegion(QWindow *window, const QRegion &region) { apply(window, ShapeInput, region); }

void X11InputRegion::setBoundingRegion(QWindow *window, const QRegion &region) { apply(window, ShapeBounding, region); }

void X11InputRegion::keepContentCentredOnResize(QWindow *window)
{
    if (!m_display || !window)
        return;
    // Qt asks for north-west: the server (or the compositor's copy) keeps the old pixels at the
    // left edge of the resized window until the new ones come.
    XSetWindowAttributes attributes {};
    attributes.bit_gravity = NorthGravity;
    XChangeWindowAttributes(m_display, Window(window->winId()), CWBitGravity, &attributes);
    XFlush(m_display);
}

bool X11InputRegion::isCompositing()
{
    if (!m_display)
        return false;
    // For screen 0 this builds _NET_WM_CM_S0; an owner of 0 means no compositing manager holds it.
    const QByteArray selection = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(m_display));
    const Atom atom = XInternAtom(m_display, selection.constData(), False);
    return XGetSelectionOwner(m_display, atom) != 0;
}

} // namespace quill
