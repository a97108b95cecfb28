// A plain Xlib client with a single top-level window that carries only WM_CLASS and WM_NAME: no
// _NET_WM_PID, no _NET_WM_NAME, no WM_HINTS, as old Xt and Xlib programs leave it.
// Usage: x11_plain_window <instance> <class> <title>. Prints "window <id>" once mapped, then
// "focus-in" / "focus-out" as the keyboard focus comes and goes; runs until terminated.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <instance> <class> <title>\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 40, 40, 320, 120, 1,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XClassHint hint;
    hint.res_name = argv[1];
    hint.res_class = argv[2];
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, argv[3]);
    XSelectInput(display, window, StructureNotifyMask | FocusChangeMask | KeyPressMask);
    XMapWindow(display, window);
    XFlush(display);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            std::printf("window %lu\n", static_cast<unsigned long>(window));
            break;
        case FocusIn:
            std::printf("focus-in\n");
            break;
        case FocusOut:
            std::printf("focus-out\n");
            break;
        default:
            break;
        }
        std::fflush(stdout);
    }
}
