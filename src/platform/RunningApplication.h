// The application in front when the dictation shortcut was pressed: the window that will take
// the text, and what the desktop says about the program behind it.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quill {

struct RunningApplication
{
    // The top-level X window; 0 when none is known, as for a native Wayland window.
    quint64 window = 0;
    // The process behind the window, when the window says (many Xt and Xlib windows don't).
    std::optional<qint64> processId;
    // The desktop-entry id ("org.gnome.TextEditor"), or "" when no entry matches.
    QString identifier;
    // What the user calls it: the desktop entry's Name, else the window's class.
    QString displayName;

    bool operator==(const RunningApplication &) const = default;
};

} // namespace quill
