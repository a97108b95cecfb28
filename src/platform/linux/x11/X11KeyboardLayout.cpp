#include "platform/linux/x11/X11KeyboardLayout.h"

#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyNames.h"

#include <X11/Xlib.h>

namespace quill {

X11KeyboardLayout::X11KeyboardLayout(X11Connection &connection)
    : m_connection(connection)
{
}

std::optional<QString> X11KeyboardLayout::keyName(quint32 nativeScanCode) const
{
    Display *display = m_connection.display();
    if (!display)
        return std::nullopt;
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    if (nativeScanCode < quint32(minimum) || nativeScanCode > quint32(maximum))
        return std::nullopt;
    // Every group and level, first levels first, as the hook's keysym-to-keycode lookup reads
    // them: Shift+1 is "1" also where the key's first symbol is "&".
    int perKeycode = 0;
    KeySym *keysyms = XGetKeyboardMapping(display, KeyCode(nativeScanCode), 1, &perKeycode);
    if (!keysyms)
        return std::nullopt;
    std::optional<QString> name;
    for (int i = 0; i < perKeycode && !name; ++i) {
        if (keysyms[i] != NoSymbol)
            name = keyNameForKeysym(quint32(keysyms[i]));
    }
    XFree(keysyms);
    return name;
}

} // namespace quill
