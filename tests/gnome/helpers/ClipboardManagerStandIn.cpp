// A clipboard manager as X clipboard managers under XWayland behave: a client of its own that
// fetches the text of every new owner of the clipboard at once, and again a while later. Prints
// "ready" once it watches, then "fetched <bytes>" for each fetch answered. Ends when its standard
// input closes.
//
// Usage: clipboard_manager_stand_in <late fetch after, ms>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Asks the CLIPBOARD owner to convert its data to UTF8_STRING into this window's STAND_IN_FETCH
// property; the reply arrives as a SelectionNotify event. The flush sends the request now instead
// of when the loop next blocks.
void request(Display *display, Window window)
{
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "UTF8_STRING", False),
                      XInternAtom(display, "STAND_IN_FETCH", False), window, CurrentTime);
    XFlush(display);
}

} // namespace

int main(int argc, char **argv)
{
    // A non-numeric argument gives 0 from atoi, so the late fetch follows right after the first
    // one.
    const auto late = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 1000);
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    int fixesEvent = 0;
    int fixesError = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &fixesError))
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // XFixes reports each change of CLIPBOARD's owner to this window.
    XFixesSelectSelectionInput(display, window, XInternAtom(display, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XFlush(display);
    std::printf("ready\n");
    std::fflush(stdout);

    // Each entry is now plus the same delay, so the deque stays in time order and its front is
    // always the next one due.
    std::deque<Clock::time_point> lateFetches;
    for (;;) {
        // With nothing pending, -1 waits without limit; otherwise it waits until the front is due,
        // clamped to 0 when overdue. For example, a fetch due in 250 ms gives 250.
        int timeout = -1;
        if (!lateFetches.empty())
            timeout = int(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(lateFetches.front() - Clock::now()).count()));
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Events that Xlib has already queued would not wake poll on the socket, so poll is
        // skipped; revents then stay 0.
        if (XPending(display) == 0)
            ::poll(fds, 2, timeout);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char byte;
            // Input bytes themselves are ignored; end of input (0) or a read error ends the loop.
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
        while (!lateFetches.empty() && lateFetches.front() <= Clock::now()) {
            lateFetches.pop_front();
            request(display, window);
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == fixesEvent + XFixesSelectionNotify) {
                const auto *notify = reinterpret_cast<XFixesSelectionNotifyEvent *>(&event);
                // A None owner means the clipboard was emptied, so there is nothing to fetch.
                if (notify->owner == None)
                    continue;
                request(display, window);
                lateFetches.push_back(Clock::now() + late);
            } else if (event.type == SelectionNotify && event.xselection.property != None) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char *data = nullptr;
                // The property is deleted as it is read. For 8-bit text, items counts bytes.
                XGetWindowProperty(display, window, event.xselection.property, 0, 1 << 20, True, AnyPropertyType, &type,
                                   &format, &items, &after, &data);
                std::printf("fetched %lu\n", items);
                std::fflush(stdout);
                if (data)
                    XFree(data);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
