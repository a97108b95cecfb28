// A plain Xlib client that reads its keys late, as a busy client of a loaded machine does: it
// sleeps after each key press before it takes the next event, and looks each key up only when it
// gets to it (Xlib then fetches a keyboard map that changed meanwhile, as xterm does).
// Usage: x11_slow_key_reader <milliseconds per key> [--ping]. With --ping its window lists
// _NET_WM_PING and answers each ping when it gets to it, in order with the keys. Prints
// "window <id>" once mapped, "focus-in" / "focus-out", and "text <base64>" (all it has read, as
// UTF-8) after each key; runs until terminated.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void appendUtf8(std::string &text, unsigned long code)
{
    if (code < 0x80) {
        text += char(code);
    } else if (code < 0x800) {
        text += char(0xc0 | (code >> 6));
        text += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        text += char(0xe0 | (code >> 12));
        text += char(0x80 | ((code >> 6) & 0x3f));
        text += char(0x80 | (code & 0x3f));
    } else {
        text += char(0xf0 | (code >> 18));
        text += char(0x80 | ((code >> 12) & 0x3f));
        text += char(0x80 | ((code >> 6) & 0x3f));
        text += char(0x80 | (code & 0x3f));
    }
}

std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned value
            = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += digits[value >> 18];
        out += digits[(value >> 12) & 63];
        out += digits[(value >> 6) & 63];
        out += digits[value & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned value = (unsigned char)bytes[i] << 16;
        out += digits[value >> 18];
        out += digits[(value >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned value = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += digits[value >> 18];
        out += digits[(value >> 12) & 63];
        out += digits[(value >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <milliseconds per key> [--ping]\n", argv[0]);
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
    const bool ping = argc > 2 && std::strcmp(argv[2], "--ping") == 0;
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateSimpleWindow(display, root, 40, 40, 320, 120, 1, BlackPixel(display, screen),
                                              WhitePixel(display, screen));
    char name[] = "slowkeyreader";
    char className[] = "SlowKeyReader";
    XClassHint hint {name, className};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, "Slow key reader");
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom pingAtom = XInternAtom(display, "_NET_WM_PING", False);
    if (ping) {
        Atom listed[] = {pingAtom};
        XSetWMProtocols(display, window, listed, 1);
    }
    XSelectInput(display, window, StructureNotifyMask | FocusChangeMask | KeyPressMask);
    XMapWindow(display, window);
    XFlush(display);

    std::string text;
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
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        case ClientMessage:
            if (ping && event.xclient.message_type == protocols && Atom(event.xclient.data.l[0]) == pingAtom) {
                event.xclient.window = root;
                XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
                XFlush(display);
            }
            break;
        case KeyPress: {
            std::this_thread::sleep_for(delay);
            KeySym keysym = NoSymbol;
            char bytes[16];
            XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
            if (keysym == XK_Return)
                text += '\n';
            else if (keysym == XK_Tab)
                text += '\t';
            else if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
                appendUtf8(text, keysym);
            else if (keysym >= 0x1000100 && keysym <= 0x110ffff)
                appendUtf8(text, keysym - 0x1000000);
            else if (keysym == NoSymbol)
                text += '?';
            else if (!IsModifierKey(keysym))
                text += '#';
            std::printf("text %s\n", base64(text).c_str());
            break;
        }
        default:
            break;
        }
        std::fflush(stdout);
    }
}
