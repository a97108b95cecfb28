// The hotkey key tables: the virtual key codes of the stored shortcuts and their key names,
// and the words and symbols the preferences window shows. Built once, on first use, then only read.
// The codes are data of the stored form only; the desktop's own key codes come from
// the keyboard hook.
#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

namespace quill {

// Code to key name, 67 rows ("space" 49, "a" 0 ... "up" 126).
const QMap<quint16, QString> &keyCodeNames();
// Key name to code: the reverse of keyCodeNames().
const QHash<QString, quint16> &keyNameToKeyCode();
// "command" → "Super", "shift" → "Shift", "option" → "Alt", "control" → "Ctrl" and the short names.
const QHash<QString, QString> &modifierSymbols();
// Display text of the keys whose name isn't shown upper-cased ("escape" → "Esc", "left" → "←").
const QHash<QString, QString> &keySymbols();

// The shortcut as every view shows it, modifiers always in the order Ctrl, Alt, Shift, Super
// ("Ctrl+Shift+Space", "Alt+Super+F5"), each once. Unknown modifier names are left out; an empty
// key adds nothing.
QString formatHotkey(const QString &key, const QStringList &modifiers);

} // namespace quill
