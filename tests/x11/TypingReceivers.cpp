#include "TypingReceivers.h"

#include <algorithm>

#include <X11/Xlib.h>

namespace quill::test {

quint64 parentWindow(quint64 window)
{
    Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
    if (!display)
        return 0;
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    const bool queried = XQueryTree(display, Window(window), &root, &parent, &children, &count);
    if (children)
        XFree(children);
    XCloseDisplay(display);
    return queried && parent != root ? parent : 0;
}

int spareKeycodeCount(Display *display)
{
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    int spares = 0;
    for (int code = 0; code <= maximum - minimum; ++code)
        spares += std::all_of(keysyms + code * perKeycode, keysyms + (code + 1) * perKeycode,
                              [](KeySym sym) { return sym == NoSymbol; });
    XFree(keysyms);
    return spares;
}

} // namespace quill::test
