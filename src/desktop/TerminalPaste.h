// Terminals take Ctrl+V as a literal ^V: the window class of the application in front says which
// paste chord it understands.
#pragma once

#include "platform/KeySender.h"

#include <QString>

namespace quill {

// Ctrl+Shift+V for the common terminals, Shift+Insert for xterm and rxvt (whose Ctrl+Shift+V does
// nothing), Ctrl+V for every other class. Compared case-insensitively.
PasteChord pasteChordForWindowClass(const QString &windowClass);

} // namespace quill
