/*
 * Drives and watches the test X server through connections of its own: each SyntheticKeyboard and
 * KeyWitness opens a Display on the test display's name and closes it in its destructor, while the
 * free functions open a short-lived connection for each call. Keys, clicks and grabs go through
 * XTest or Xlib, and each is followed by XSync, so the server has handled them before the call
 * returns. pressByHand paces a hand's keys with a nested event loop, so the code under test keeps
 * running between them. KeyWitness maps an override-redirect window and reads the key events sent
 * to it.
 */
#include "SyntheticKeyboard.h"

#include "X11TestSupport.h"
#include "support/TaskRunner.h"

#include <QEventLoop>
#include <QTimer>

#include <cstring>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace quill::test {

namespace {

using namespace std::chrono_literals;

// Between two keys of a chord a hand takes tens of milliseconds; a held chord stays down a little
// longer.
constexpr std::chrono::milliseconds handInterval = 80ms;
// Used by pressByHand when its `hold` is zero or less; a hold of 0 ms means the key stays down for
// 120 ms.
constexpr std::chrono::milliseconds handHold = 120ms;

// The pace of a hand, not a wait for some outcome: the event loop runs meanwhile.
void handPause(std::chrono::milliseconds pause)
{
    // The loop quits on the timer alone, so the full pause always passes while queued Qt events
    // are dispatched.
    QEventLoop loop;
    QTimer::singleShot(pause, &loop, &QEventLoop::quit);
    loop.exec();
}

Display *openTestDisplay() { return XOpenDisplay(x11Display().displayName().toLocal8Bit().constData()); }

// Shared with countError and reset by grabElsewhere before each grab; Xlib's error handler is a
// plain function with no user data, so the count has to live here.
int s_grabErrors = 0;
int countError(Display *, XErrorEvent *)
{
    // Returning here instead of reaching Xlib's default handler keeps a refused grab from ending
    // the test process.
    ++s_grabErrors;
    return 0;
}

} // namespace

SyntheticKeyboard::SyntheticKeyboard()
    : m_display(openTestDisplay())
{
}

SyntheticKeyboard::~SyntheticKeyboard()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void SyntheticKeyboard::reopen()
{
    if (m_display)
        XCloseDisplay(m_display);
    m_display = openTestDisplay();
}

// Xlib gives keycode 0 for a keysym that the mapping of this connection lacks.
unsigned SyntheticKeyboard::keycode(unsigned long keysym) const { return XKeysymToKeycode(m_display, keysym); }

void SyntheticKeyboard::downCode(unsigned keycode)
{
    XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
    // Waits until the server has processed the fake event, so the next key cannot overtake it.
    XSync(m_display, False);
}

void SyntheticKeyboard::upCode(unsigned keycode)
{
    XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
    XSync(m_display, False);
}

void SyntheticKeyboard::down(unsigned long keysym) { downCode(keycode(keysym)); }

void SyntheticKeyboard::up(unsigned long keysym) { upCode(keycode(keysym)); }

void SyntheticKeyboard::tap(const QList<unsigned long> &modifiers, unsigned long key)
{
    for (unsigned long modifier : modifiers)
        down(modifier);
    down(key);
    up(key);
    // Modifiers go up in reverse order: Control then Shift down means Shift then Control up.
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        up(*it);
}

void SyntheticKeyboard::pressByHand(const QList<unsigned long> &modifiers, unsigned long key, ReleaseOrder order,
                                    const std::function<void()> &whileHeld, std::chrono::milliseconds hold)
{
    for (unsigned long modifier : modifiers) {
        down(modifier);
        handPause(handInterval);
    }
    // whileHeld() runs with the key and every modifier down, before the hold starts.
    down(key);
    if (whileHeld)
        whileHeld();
    handPause(hold.count() > 0 ? hold : handHold);
    // keyFirst: the key goes up and each modifier follows a pause later. modifiersFirst: the
    // modifiers go up and the key goes up last, with no pause after it.
    if (order == ReleaseOrder::keyFirst) {
        up(key);
        handPause(handInterval);
    }
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it) {
        up(*it);
        handPause(handInterval);
    }
    if (order == ReleaseOrder::modifiersFirst)
        up(key);
}

void SyntheticKeyboard::setAutoRepeat(std::chrono::milliseconds delay, std::chrono::milliseconds interval)
{
    // Both values are milliseconds, the unit XkbSetAutoRepeatRate takes.
    XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, unsigned(delay.count()), unsigned(interval.count()));
    XSync(m_display, False);
}

void SyntheticKeyboard::click(int x, int y)
{
    // Screen -1 moves the pointer on the current screen; button 1 is then pressed and released at
    // that point.
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

unsigned SyntheticKeyboard::lockedModifiers() const
{
    XkbStateRec state {};
    XkbGetState(m_display, XkbUseCoreKbd, &state);
    // A bitmask of the locked modifiers, e.g. 2 when only Caps Lock (Lock) is locked.
    return state.locked_mods;
}

bool SyntheticKeyboard::grabElsewhere(unsigned long keysym, unsigned modifiers)
{
    s_grabErrors = 0;
    // The counting handler must stay installed until XSync has brought back any error from the
    // grab, such as the BadAccess that follows when another client already holds the key.
    XErrorHandler previous = XSetErrorHandler(&countError);
    XGrabKey(m_display, int(keycode(keysym)), modifiers, DefaultRootWindow(m_display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(m_display, False);
    XSetErrorHandler(previous);
    return s_grabErrors == 0;
}

void SyntheticKeyboard::releaseElsewhere(unsigned long keysym, unsigned modifiers)
{
    XUngrabKey(m_display, int(keycode(keysym)), modifiers, DefaultRootWindow(m_display));
    XSync(m_display, False);
}

KeyWitness::KeyWitness()
    : m_display(openTestDisplay())
{
    if (!m_display)
        return;
    XSetWindowAttributes attributes {};
    attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    // An override-redirect window is mapped by the server without the window manager stepping in,
    // so its MapNotify comes at once.
    attributes.override_redirect = True;
    const Window window = XCreateWindow(m_display, DefaultRootWindow(m_display), 700, 500, 200, 100, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XMapRaised(m_display, window);
    XSync(m_display, False);
    const bool mapped = waitUntil([&] {
        XEvent event;
        while (XCheckTypedWindowEvent(m_display, window, MapNotify, &event))
            return true;
        return false;
    });
    // When no MapNotify arrives in time m_window stays 0 and isReady() is false.
    if (mapped)
        m_window = window;
}

KeyWitness::~KeyWitness()
{
    if (m_display)
        XCloseDisplay(m_display);
}

void KeyWitness::focus()
{
    // With RevertToPointerRoot the focus goes back to the pointer's root if this window is
    // unmapped.
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
}

bool KeyWitness::collectUntil(unsigned markerKeycode, QList<unsigned> *presses, QList<unsigned> *releases,
                              std::chrono::milliseconds deadline)
{
    bool marked = false;
    waitUntil(
        [&] {
            // Reading stops at the marker's press, so events queued after it stay for the next
            // call; releases of the marker key are never recorded.
            while (!marked && XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == KeyPress && event.xkey.keycode == markerKeycode)
                    marked = true;
                else if (event.type == KeyPress && presses)
                    presses->append(event.xkey.keycode);
                else if (event.type == KeyRelease && event.xkey.keycode != markerKeycode && releases)
                    releases->append(event.xkey.keycode);
            }
            return marked;
        },
        deadline);
    return marked;
}

void focusWindow(unsigned long window)
{
    Display *display = openTestDisplay();
    // A window just shown is mapped by the window manager some time later, and only a viewable
    // one can take the focus.
    waitUntil(
        [&] {
            XWindowAttributes attributes;
            // XGetWindowAttributes returns 0 for a window that no longer exists, and polling goes
            // on; after 20 seconds the focus is set anyway.
            return XGetWindowAttributes(display, Window(window), &attributes) != 0
                && attributes.map_state == IsViewable;
        },
        std::chrono::seconds(20));
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

namespace {
Window findViewableOfClass(Display *display, Window window, const char *windowClass)
{
    XClassHint hint {nullptr, nullptr};
    if (XGetClassHint(display, window, &hint)) {
        const bool match = hint.res_class && std::strcmp(hint.res_class, windowClass) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes;
        // Only a viewable window of a matching class is returned; a hidden match still has its
        // children searched below.
        if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            return window;
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    // Depth first, stopping at the first match in a child; a failed XQueryTree gives 0 for this
    // branch.
    for (unsigned i = 0; i < count && found == 0; ++i)
        found = findViewableOfClass(display, children[i], windowClass);
    if (children)
        XFree(children);
    return found;
}
} // namespace

unsigned long viewableWindowOfClass(const char *windowClass)
{
    Display *display = openTestDisplay();
    const Window found = findViewableOfClass(display, DefaultRootWindow(display), windowClass);
    XCloseDisplay(display);
    return found;
}

} // namespace quill::test

namespace quill::test {

unsigned long activeWindow()
{
    Display *display = openTestDisplay();
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    unsigned long window = 0;
    // Reads one item of type WINDOW; Xlib hands format-32 data back as longs, hence the cast to
    // unsigned long. Anything else leaves the result 0.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &remaining, &data)
            == Success
        && data && count == 1 && format == 32)
        window = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return window;
}

unsigned long focusedWindow()
{
    Display *display = openTestDisplay();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XCloseDisplay(display);
    return focus;
}

} // namespace quill::test
