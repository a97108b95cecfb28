// A plain Xlib client that pastes as a slow application does: at each paste chord (Ctrl+V or
// Shift+Insert) it asks for the clipboard's text only after a delay it is given, or never.
// Usage: x11_delayed_paste_reader <delay in ms | never> [second-connection]. With
// "second-connection" it asks on an X connection of its own besides its window's, as some
// programs (alacritty, Wine, virtual machines' clipboard services) do. Prints "window <id>" once mapped,
// "focus-in" / "focus-out", "paste" at each chord and "text <base64 utf-8>" with all the text it
// has received so far; runs until terminated.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// Standard padded base64: every three bytes become four digits. For example, "hi" (0x68 0x69)
// gives n = 0x686900, whose digits are 26 'a', 6 'G' and 36 'k', with '=' for the missing byte, so
// the result is "aGk=".
std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The loop stops when fewer than three bytes remain. Writing i + 2 < size avoids the unsigned
    // underflow that size - 2 would give for short input.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n
            = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16;
        out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <delay in ms | never> [second-connection]\n", argv[0]);
        return 2;
    }
    // A third argument other than "second-connection" is ignored, and the reader then runs on one
    // connection.
    const bool secondConnection = argc == 3 && std::strcmp(argv[2], "second-connection") == 0;
    const bool never = std::strcmp(argv[1], "never") == 0;
    // atoi turns a non-number into a delay of 0, so the paste is asked for at once. With "never",
    // chords are reported but nothing is ever scheduled.
    const auto delay = std::chrono::milliseconds(never ? 0 : std::atoi(argv[1]));
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 60, 60, 320, 120, 1,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XClassHint hint;
    char name[] = "delayed-reader";
    char windowClass[] = "QuillDelayedReader";
    hint.res_name = name;
    hint.res_class = windowClass;
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "Delayed Reader");
    XSelectInput(display, window, StructureNotifyMask | FocusChangeMask | KeyPressMask);
    XMapWindow(display, window);
    XFlush(display);

    // Where the paste is asked for and answered: the window's connection, or a second one.
    Display *reader = secondConnection ? XOpenDisplay(nullptr) : display;
    if (!reader)
        return 1;
    // The second connection needs a window of its own to receive the converted property; this 1×1
    // window is never mapped.
    const Window readerWindow
        = secondConnection ? XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0) : window;
    // Atoms are server-wide, so the window's connection can use these too, as the
    // single-connection path below does.
    const Atom clipboard = XInternAtom(reader, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(reader, "UTF8_STRING", False);
    const Atom property = XInternAtom(reader, "_READER_PASTE", False);
    // Every entry is its chord's time plus the same delay, so the front is always the earliest due
    // paste.
    std::deque<Clock::time_point> due; // pastes waiting for their delay
    bool asking = false; // one request at a time: the answers share the property
    std::string text;

    for (;;) {
        // Only one conversion is outstanding at a time. A due paste waits while another is
        // answered, so answers are appended in chord order.
        if (!asking && !due.empty() && Clock::now() >= due.front()) {
            due.pop_front();
            XConvertSelection(reader, clipboard, utf8, property, readerWindow, CurrentTime);
            XFlush(reader);
            asking = true;
        }
        // Answers on the second connection are handled first, one per pass. The continue lets a
        // due request go out before the window's events are read.
        if (secondConnection && XPending(reader) > 0) {
            XEvent answer;
            XNextEvent(reader, &answer);
            if (answer.type == SelectionNotify) {
                asking = false;
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char *data = nullptr;
                // The property is read with delete set to True, which empties it for the next
                // answer; one read takes at most 1 << 20 32-bit units (4 MiB). On this path a
                // refused conversion (property None) still prints the unchanged text.
                if (answer.xselection.property != None
                    && XGetWindowProperty(reader, readerWindow, property, 0, 1 << 20, True, AnyPropertyType, &type,
                                          &format, &items, &after, &data)
                        == Success
                    && data) {
                    text.append(reinterpret_cast<const char *>(data), items);
                    XFree(data);
                }
                std::printf("text %s\n", base64(text).c_str());
                std::fflush(stdout);
            }
            continue;
        }
        // With nothing queued, poll sleeps until a connection has data or the front paste falls
        // due. The timeout is -1, meaning no limit, while nothing is due or a request is
        // outstanding.
        if (XPending(display) == 0) {
            int timeout = -1;
            if (!asking && !due.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front() - Clock::now());
                // The +1 keeps the wake-up from coming before the due time: 299.6 ms left
                // truncates to 299 and waits 300. A paste already due gives 0.
                timeout = left.count() > 0 ? int(left.count()) + 1 : 0;
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {ConnectionNumber(reader), POLLIN, 0}};
            ::poll(fds, secondConnection ? 2 : 1, timeout);
            // poll only reports that the socket is readable. XEventsQueued reads the events into
            // Xlib's queue so that XPending(reader) sees them on the next pass.
            if (secondConnection)
                XEventsQueued(reader, QueuedAfterReading);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            // Printed in decimal, the form X11Client::start parses.
            std::printf("window %lu\n", static_cast<unsigned long>(window));
            break;
        case FocusIn:
            std::printf("focus-in\n");
            break;
        case FocusOut:
            std::printf("focus-out\n");
            break;
        case KeyPress: {
            // Index 0 gives the unshifted keysym, so Shift+Insert still yields XK_Insert. Extra
            // modifiers, such as Ctrl+Shift+V, still count as a paste.
            const KeySym sym = XLookupKeysym(&event.xkey, 0);
            const bool paste = (sym == XK_v && (event.xkey.state & ControlMask))
                || (sym == XK_Insert && (event.xkey.state & ShiftMask));
            if (paste) {
                std::printf("paste\n");
                if (!never)
                    due.push_back(Clock::now() + delay);
            }
            break;
        }
        // On the window's connection a refused conversion prints nothing, unlike the
        // second-connection path.
        case SelectionNotify: {
            asking = false;
            if (event.xselection.property == None)
                break;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                                   &after, &data)
                    == Success
                && data) {
                text.append(reinterpret_cast<const char *>(data), items);
                XFree(data);
            }
            std::printf("text %s\n", base64(text).c_str());
            break;
        }
        default:
            break;
        }
        // The output usually goes to a pipe, where stdout is block-buffered, so flushing after
        // every event lets the test's line reader see each report at once.
        std::fflush(stdout);
    }
}
