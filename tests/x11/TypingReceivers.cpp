/*
 * Helpers for the typing tests. parentWindow and spareKeycodeCount query the X server directly
 * through Xlib, and startInFront starts a receiver and waits until its window is active.
 * TypingFixture saves the server's keymap with xkbcomp before each test and puts it back after,
 * with locks and latches cleared first.
 */
#include "TypingReceivers.h"

#include <algorithm>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quill::test {

quint64 parentWindow(quint64 window)
{
    // Each call opens and closes its own connection; 0 when the display cannot be opened.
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
    // 0 when the query fails or the window's parent is the root.
    return queried && parent != root ? parent : 0;
}

int spareKeycodeCount(Display *display)
{
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    int spares = 0;
    // A keycode counts as spare when all perKeycode columns are NoSymbol; with keycodes 8 to 255
    // that checks 248 rows.
    for (int code = 0; code <= maximum - minimum; ++code)
        spares += std::all_of(keysyms + code * perKeycode, keysyms + (code + 1) * perKeycode,
                              [](KeySym sym) { return sym == NoSymbol; });
    XFree(keysyms);
    return spares;
}

void startInFront(AnyReceiver &receiver, Receiver kind, X11Workspace &workspace, RunningApplication &target)
{
    ASSERT_TRUE(receiver.start(kind)) << nameOf(kind) << " is needed";
    target = workspace.describe(receiver.window());
    ASSERT_NE(target.window, 0U);
    // Once it is shown: a window just started may not be mapped yet.
    focusWindow(receiver.window());
    ASSERT_TRUE(waitUntil([&] { return workspace.isActive(target); }, 20s));
}

void TypingFixture::SetUp()
{
    X11DesktopTest::SetUp();
    qputenv("LC_ALL", "C.UTF-8");
    ASSERT_TRUE(saved.isValid());
    ASSERT_TRUE(
        runTool(QStringLiteral("xkbcomp"), {x11Display().displayName(), saved.filePath(QStringLiteral("keymap.xkb"))}));
}

void TypingFixture::TearDown()
{
    Display *display = connection.display();
    // All eight modifiers (0xff) are unlatched and unlocked and the first group is restored, and
    // XSync sends these before xkbcomp replaces the map.
    XkbLatchModifiers(display, XkbUseCoreKbd, 0xff, 0);
    XkbLockModifiers(display, XkbUseCoreKbd, 0xff, 0);
    XkbLockGroup(display, XkbUseCoreKbd, 0);
    XSync(display, False);
    runTool(QStringLiteral("xkbcomp"), {saved.filePath(QStringLiteral("keymap.xkb")), x11Display().displayName()});
    qunsetenv("LC_ALL");
}

} // namespace quill::test
