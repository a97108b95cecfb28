// The hotkey key names and the X keysyms of their keys: what the keyboard hook grabs for a
// name, and the name of a recorded key event's keysym.
#pragma once

#include <QString>

#include <optional>

namespace quill {

// The keysym of a key name ("space", "a", "5", "numpad3", "f12", "delete" = BackSpace...),
// case-insensitively; none for a name outside the table.
std::optional<quint32> keysymForKeyName(const QString &keyName);
// The key name of a keysym; keypad keys also answer to their Num-Lock-off keysyms.
std::optional<QString> keyNameForKeysym(quint32 keysym);

} // namespace quill
