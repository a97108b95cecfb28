/*
 * Maps the window class of the application in front to the key chord that pastes into it, by exact
 * lookup in two fixed sets of lower-cased class names.
 */
#include "desktop/TerminalPaste.h"

#include <QSet>

namespace quill {

// Both sets are built once, on the first call, and shared by every later call.
PasteChord pasteChordForWindowClass(const QString &windowClass)
{
    // WM_CLASS class names, lower-cased.
    static const QSet<QString> primarySelectionTerminals {
        QStringLiteral("xterm"), QStringLiteral("uxterm"),        QStringLiteral("rxvt"),
        QStringLiteral("urxvt"), QStringLiteral("urxvt-unicode"),
    };
    // Holds none of the names in the set above, so the order of the two checks below doesn't
    // change the result.
    static const QSet<QString> controlShiftVTerminals {
        QStringLiteral("gnome-terminal"),
        QStringLiteral("gnome-terminal-server"),
        QStringLiteral("kgx"),
        QStringLiteral("org.gnome.console"),
        QStringLiteral("org.gnome.ptyxis"),
        QStringLiteral("konsole"),
        QStringLiteral("yakuake"),
        QStringLiteral("kitty"),
        QStringLiteral("alacritty"),
        QStringLiteral("xfce4-terminal"),
        QStringLiteral("mate-terminal"),
        QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"),
        QStringLiteral("terminator"),
        QStringLiteral("tilix"),
        QStringLiteral("terminology"),
        QStringLiteral("guake"),
        QStringLiteral("tilda"),
        QStringLiteral("sakura"),
        QStringLiteral("roxterm"),
        QStringLiteral("st"),
        QStringLiteral("st-256color"),
        QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("com.mitchellh.ghostty"),
        QStringLiteral("foot"),
        QStringLiteral("cool-retro-term"),
        QStringLiteral("deepin-terminal"),
        QStringLiteral("hyper"),
        QStringLiteral("tabby"),
        QStringLiteral("contour"),
        QStringLiteral("termite"),
    };
    // Lower-cased to match the sets: "XTerm" becomes "xterm" and yields Shift+Insert.
    const QString name = windowClass.toLower();
    if (primarySelectionTerminals.contains(name))
        return PasteChord::shiftInsert;
    if (controlShiftVTerminals.contains(name))
        return PasteChord::controlShiftV;
    // Any class in neither set gets plain Ctrl+V.
    return PasteChord::controlV;
}

} // namespace quill
