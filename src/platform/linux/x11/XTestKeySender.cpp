#include "platform/linux/x11/XTestKeySender.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace quill {

namespace {
// Keycodes of the modifiers that are down now, lock keys (Caps, Num, Scroll, Shift Lock) left out:
// their state is a mode, not a held key.
std::vector<unsigned> heldModifiers(Display *display)
{
    std::vector<unsigned> held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return held;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex)
            continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code == 0 || !(keys[code / 8] & (1 << (code % 8))))
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock)
                continue;
            bool known = false;
            for (unsigned seen : held)
                known = known || seen == code;
            if (!known)
                held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}
} // namespace

XTestKeySender::XTestKeySender(X11Connection &connection)
    : m_connection(connection)
{
    if (!connection.isValid())
        return;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    m_available = XTestQueryExtension(connection.display(), &event, &error, &major, &minor);
}

bool XTestKeySender::sendWithModifiersLifted(const std::vector<std::pair<unsigned, bool>> &keys)
{
    Display *display = m_connection.display();
    // Snapshot of what the user holds as the sequence starts; a modifier let go before this is
    // never pressed again. The whole sequence then goes out in one batch.
    const std::vector<unsigned> held = heldModifiers(display);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (const auto &[code, down] : keys)
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    for (unsigned code : held)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    XSync(display, False);
    m_connection.drain();
    return true;
}

bool XTestKeySender::sendPaste(PasteChord chord)
{
    if (!m_available)
        return false;
    beforeChord();
    Display *display = m_connection.display();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    if (chord == PasteChord::controlV && v != 0 && control != 0)
        return sendWithModifiersLifted({{control, true}, {v, true}, {v, false}, {control, false}});
    if (chord == PasteChord::controlShiftV && v != 0 && control != 0 && shift != 0)
        return sendWithModifiersLifted(
            {{control, true}, {shift, true}, {v, true}, {v, false}, {shift, false}, {control, false}});
    // Asked for, or no layout of the keyboard gives "v" (a Cyrillic-only one, say).
    const KeyCode insert = XKeysymToKeycode(display, XK_Insert);
    if (shift == 0 || insert == 0)
        return false;
    return sendWithModifiersLifted({{shift, true}, {insert, true}, {insert, false}, {shift, false}});
}

bool XTestKeySender::sendBackspaces(int count)
{
    if (!m_available || count <= 0)
        return false;
    const KeyCode backspace = XKeysymToKeycode(m_connection.display(), XK_BackSpace);
    if (backspace == 0)
        return false;
    beforeChord();
    std::vector<std::pair<unsigned, bool>> keys;
    keys.reserve(size_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        keys.emplace_back(backspace, true);
        keys.emplace_back(backspace, false);
    }
    return sendWithModifiersLifted(keys);
}

bool XTestKeySender::hasKeyFor(int keysym) const
{
    Display *display = m_connection.display();
    if (!display)
        return false;
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(minimum), maximum - minimum + 1, &perKeycode);
    if (!keysyms)
        return false;
    const qsizetype count = qsizetype(maximum - minimum + 1) * perKeycode;
    const bool found = std::find(keysyms, keysyms + count, KeySym(keysym)) != keysyms + count;
    XFree(keysyms);
    return found;
}

} // namespace quill
