// The desktop's keyboard as the shortcut recorder reads it: which hotkey key name a physical key
// has, so that what is recorded is what the keyboard hook grabs, on any layout.
#pragma once

#include <QString>

#include <optional>

namespace quill {

class KeyboardLayout
{
public:
    virtual ~KeyboardLayout() = default;

    // The key name ("1", "a", "numpad3"...) of the key with this native scan code (an X keycode,
    // as a Qt key event's nativeScanCode() gives it): the first of the key's symbols, over every
    // group and level, that has a name. None for a key without one.
    virtual std::optional<QString> keyName(quint32 nativeScanCode) const = 0;
};

} // namespace quill
