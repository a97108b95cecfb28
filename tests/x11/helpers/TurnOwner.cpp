// A clipboard owner in a program of its own, for the insertion-turn tests: the user's copy held by
// a slow or silent program, a selection made in another program, or a clipboard manager that
// takes every new owner's text over and serves it a little changed.
// Usage: x11_turn_owner [--selection CLIPBOARD|PRIMARY] [--text <utf-8>] [--targets-delay <ms>]
//        [--data-delay <ms>] [--silent] [--manager same|trims|line-end|decomposed|latin1]
//        [--takeover-delay <ms>]
// Offers its text as UTF8_STRING, text/plain;charset=utf-8 and STRING (Latin-1, "?" for the
// rest); a "latin1" manager offers STRING alone. A manager, on losing the selection, waits its
// take-over delay, reads the new owner's UTF8_STRING and, unless it is empty, owns the selection
// again with that text changed its way.
// Out: "window <id>" once it owns the selection, "asked <target>" as each request comes (before
// any delay), "lost" when another client takes the selection, "took <base64 utf-8>" with each
// text it took over. Runs until terminated.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using namespace std::chrono_literals;

void say(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += digits[(bits >> count) & 63];
        }
    }
    if (count > 0)
        out += digits[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

// Latin-1 as a program without Unicode offers it: a character beyond it becomes "?".
std::string latin1(const std::string &utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = utf8[i];
        unsigned code = lead;
        std::size_t length = 1;
        if (lead >= 0xf0) {
            code = lead & 0x07;
            length = 4;
        } else if (lead >= 0xe0) {
            code = lead & 0x0f;
            length = 3;
        } else if (lead >= 0xc0) {
            code = lead & 0x1f;
            length = 2;
        }
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        out += code <= 0xff ? char(code) : '?';
        i += length;
    }
    return out;
}

// What a manager makes of a text it takes over.
std::string changed(const std::string &mode, std::string text)
{
    if (mode == "trims") {
        const std::size_t first = text.find_first_not_of(" \t\n");
        const std::size_t last = text.find_last_not_of(" \t\n");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    if (mode == "line-end")
        return !text.empty() && text.back() == '\n' ? text : text + '\n';
    if (mode == "decomposed") {
        // "é" as "e" and a combining acute accent: the same text in Unicode's other form.
        for (std::size_t at = text.find("\xc3\xa9"); at != std::string::npos; at = text.find("\xc3\xa9", at))
            text.replace(at, 2, "e\xcc\x81");
    }
    return text;
}

void waitForInput(Display *display, std::chrono::milliseconds bound)
{
    if (XPending(display) > 0)
        return;
    pollfd fd {ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, int(bound.count()));
}

// The selection's UTF8_STRING as its owner serves it now; empty when it sends none in time.
std::string readOwnersText(Display *display, Window window, Atom selection)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "QUILL_TURN_OWNER_READ", False);
    XConvertSelection(display, selection, utf8, property, window, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        waitForInput(display, 100ms);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionNotify || event.xselection.selection != selection)
                continue;
            if (event.xselection.property == None)
                return {};
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char *data = nullptr;
            XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &after, &data);
            std::string text;
            if (data && format == 8)
                text.assign(reinterpret_cast<const char *>(data), items);
            if (data)
                XFree(data);
            return text;
        }
    }
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    std::string selectionName = "CLIPBOARD";
    std::string text;
    std::string manager;
    auto targetsDelay = 0ms;
    auto dataDelay = 0ms;
    auto takeoverDelay = 0ms;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--selection" && hasValue)
            selectionName = argv[++i];
        else if (arg == "--text" && hasValue)
            text = argv[++i];
        else if (arg == "--targets-delay" && hasValue)
            targetsDelay = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (arg == "--data-delay" && hasValue)
            dataDelay = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (arg == "--takeover-delay" && hasValue)
            takeoverDelay = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (arg == "--manager" && hasValue)
            manager = argv[++i];
        else if (arg == "--silent")
            silent = true;
        else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], arg.c_str());
            return 2;
        }
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, selectionName.c_str(), False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom utf8Plain = XInternAtom(display, "text/plain;charset=utf-8", False);
    const bool latin1Only = manager == "latin1";
    std::vector<Atom> offered {targets, XA_STRING};
    if (!latin1Only) {
        offered.push_back(utf8);
        offered.push_back(utf8Plain);
    }
    XSetSelectionOwner(display, selection, window, CurrentTime);
    if (XGetSelectionOwner(display, selection) != window)
        return 1;
    say("window " + std::to_string(window));

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) {
            say("lost");
            if (manager.empty())
                continue;
            std::this_thread::sleep_for(takeoverDelay);
            const std::string taken = readOwnersText(display, window, selection);
            if (taken.empty())
                continue;
            text = changed(manager, taken);
            XSetSelectionOwner(display, selection, window, CurrentTime);
            XFlush(display);
            say("took " + base64(taken));
            continue;
        }
        if (event.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent &request = event.xselectionrequest;
        char *name = XGetAtomName(display, request.target);
        say(std::string("asked ") + (name ? name : "?"));
        if (name)
            XFree(name);
        if (silent)
            continue;
        std::this_thread::sleep_for(request.target == targets ? targetsDelay : dataDelay);
        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = request.property;
        const bool asUtf8 = !latin1Only && (request.target == utf8 || request.target == utf8Plain);
        if (request.target == targets) {
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(offered.data()), int(offered.size()));
        } else if (asUtf8 || request.target == XA_STRING) {
            const std::string bytes = asUtf8 ? text : latin1(text);
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
        } else {
            reply.xselection.property = None;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
    }
}
