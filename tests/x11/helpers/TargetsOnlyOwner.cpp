// A clipboard owner that lists its types but sends only some of them, as some virtual-machine and
// remote-desktop clipboard bridges do. Usage: x11_targets_only_owner <text>. Owns CLIPBOARD,
// offers UTF8_STRING (the text), text/html and text/rtf, sends the text and never answers a
// request for anything else. Prints "owner <window>" once it owns the clipboard, then
// "request <target> <property>" (atom names) for each request; runs until terminated.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <text>\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom offered[] = {targets, utf8, XInternAtom(display, "text/html", False),
                            XInternAtom(display, "text/rtf", False)};
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window)
        return 1;
    std::printf("owner %lu\n", static_cast<unsigned long>(window));
    std::fflush(stdout);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent &request = event.xselectionrequest;
        char *target = XGetAtomName(display, request.target);
        char *property = request.property != None ? XGetAtomName(display, request.property) : nullptr;
        std::printf("request %s %s\n", target ? target : "?", property ? property : "None");
        std::fflush(stdout);
        XFree(target);
        if (property)
            XFree(property);

        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = request.property;
        if (request.target == targets) {
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(offered), 4);
        } else if (request.target == utf8) {
            XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(argv[1]), int(std::strlen(argv[1])));
        } else {
            continue; // listed, never sent
        }
        XSendEvent(display, request.requestor, False, 0, &reply);
        XFlush(display);
    }
}
