#include "platform/linux/x11/X11WindowListHints.h"

#include <QByteArray>
#include <QWindow>

#include <algorithm>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quill {

X11WindowListHints::X11WindowListHints(const QString &displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
}

X11WindowListHints::~X11WindowListHints()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void X11WindowListHints::skipTaskbarAndPager(QWindow *window)
{
    if (!m_display || !window)
        return;
    const Window id = Window(window->winId());
    const Atom state = XInternAtom(m_display, "_NET_WM_STATE", False);
    const Atom skipTaskbar = XInternAtom(m_display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    const Atom skipPager = XInternAtom(m_display, "_NET_WM_STATE_SKIP_PAGER", False);

    if (window->isVisible()) {
        // A mapped window's state belongs to the window manager: ask it. Qt's stay-on-top state
        // too, which a late withdrawal drops along with ours.
        const auto add = [&](Atom first, Atom second) {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = id;
            event.xclient.message_type = state;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
            event.xclient.data.l[1] = long(first);
            event.xclient.data.l[2] = long(second);
            event.xclient.data.l[3] = 1; // from an application
            XSendEvent(m_display, DefaultRootWindow(m_display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &event);
        };
        add(skipTaskbar, skipPager);
        if (window->flags() & Qt::WindowStaysOnTopHint)
            add(XInternAtom(m_display, "_NET_WM_STATE_ABOVE", False), None);
        XSync(m_display, False);
        return;
    }

    // A withdrawn window carries its initial state itself; Qt adds its own to what is there
    // when it maps the window.
    std::vector<Atom> atoms;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(m_display, id, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (type == XA_ATOM && format == 32) {
            const auto *existing = reinterpret_cast<const Atom *>(data);
            atoms.assign(existing, existing + count);
        }
        XFree(data);
    }
    for (const Atom wanted : {skipTaskbar, skipPager}) {
        if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end())
            atoms.push_back(wanted);
    }
    XChangeProperty(m_display, id, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(atoms.data()), int(atoms.size()));
    // Before Qt, on its own connection, reads the property to map the window.
    XSync(m_display, False);
}

} // namespace quill
