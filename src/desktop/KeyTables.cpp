/*
 * Builds each hotkey key table on its first call into a function-local static, then hands out
 * references to that same read-only object, and turns a stored shortcut into display text.
 * keyNameToKeyCode is derived from keyCodeNames, so the two tables can't disagree. formatHotkey
 * reads modifierSymbols and keySymbols, which are keyed by lower-case names, so it lower-cases
 * each name before looking it up.
 */
#include "desktop/KeyTables.h"

namespace quill {

const QMap<quint16, QString> &keyCodeNames()
{
    // The lambda runs once, at the first call, and C++ makes that initialisation thread-safe;
    // every later call returns the same map.
    static const QMap<quint16, QString> table = [] {
        struct Row
        {
            quint16 code;
            const char *name;
        };
        // clang-format off
        static constexpr Row rows[] = {
            {49, "space"},
            // letters
            {0, "a"}, {11, "b"}, {8, "c"}, {2, "d"}, {14, "e"}, {3, "f"}, {5, "g"}, {4, "h"}, {34, "i"},
            {38, "j"}, {40, "k"}, {37, "l"}, {46, "m"}, {45, "n"}, {31, "o"}, {35, "p"}, {12, "q"},
            {15, "r"}, {1, "s"}, {17, "t"}, {32, "u"}, {9, "v"}, {13, "w"}, {7, "x"}, {16, "y"}, {6, "z"},
            // digits
            {29, "0"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"},
            {28, "8"}, {25, "9"},
            // numeric keypad (90 has no row)
            {82, "numpad0"}, {83, "numpad1"}, {84, "numpad2"}, {85, "numpad3"}, {86, "numpad4"},
            {87, "numpad5"}, {88, "numpad6"}, {89, "numpad7"}, {91, "numpad8"}, {92, "numpad9"},
            // function keys
            {122, "f1"}, {120, "f2"}, {99, "f3"}, {118, "f4"}, {96, "f5"}, {97, "f6"}, {98, "f7"},
            {100, "f8"}, {101, "f9"}, {109, "f10"}, {103, "f11"}, {111, "f12"},
            // the rest
            {36, "return"}, {48, "tab"}, {51, "delete"}, {53, "escape"}, {123, "left"}, {124, "right"},
            {125, "down"}, {126, "up"},
        };
        // clang-format on
        QMap<quint16, QString> result;
        // QMap::insert replaces the entry for an equal code, so a code listed twice would keep its
        // later row.
        for (const Row &row : rows)
            result.insert(row.code, QString::fromLatin1(row.name));
        return result;
    }();
    return table;
}

const QHash<QString, quint16> &keyNameToKeyCode()
{
    static const QHash<QString, quint16> table = [] {
        QHash<QString, quint16> result;
        // The codes come in ascending order, so if two codes shared a name, that name would map to
        // the higher code.
        const auto &names = keyCodeNames();
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            result.insert(it.value(), it.key());
        return result;
    }();
    return table;
}

// The keys are lower-case, so a caller must lower-case a stored name before the lookup, as
// formatHotkey does.
const QHash<QString, QString> &modifierSymbols()
{
    // The words Linux desktops write shortcuts with: the other platform's symbols name no key here.
    static const QHash<QString, QString> table {
        {QStringLiteral("command"), QStringLiteral("Super")}, {QStringLiteral("cmd"), QStringLiteral("Super")},
        {QStringLiteral("shift"), QStringLiteral("Shift")},   {QStringLiteral("option"), QStringLiteral("Alt")},
        {QStringLiteral("alt"), QStringLiteral("Alt")},       {QStringLiteral("control"), QStringLiteral("Ctrl")},
        {QStringLiteral("ctrl"), QStringLiteral("Ctrl")},
    };
    return table;
}

const QHash<QString, QString> &keySymbols()
{
    static const QHash<QString, QString> table {
        {QStringLiteral("space"), QStringLiteral("Space")}, {QStringLiteral("return"), QStringLiteral("Return")},
        {QStringLiteral("tab"), QStringLiteral("Tab")},     {QStringLiteral("delete"), QStringLiteral("Delete")},
        {QStringLiteral("escape"), QStringLiteral("Esc")},  {QStringLiteral("left"), QStringLiteral("←")},
        {QStringLiteral("right"), QStringLiteral("→")},     {QStringLiteral("up"), QStringLiteral("↑")},
        {QStringLiteral("down"), QStringLiteral("↓")},
    };
    return table;
}

QString formatHotkey(const QString &key, const QStringList &modifiers)
{
    // One order wherever a shortcut is shown, whatever order the modifiers were stored in.
    static const QStringList order {QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Shift"),
                                    QStringLiteral("Super")};
    // Unknown names are dropped here. A modifier given twice, or as both "cmd" and "command",
    // appears twice in held but only once in parts, because parts is built by walking order.
    QStringList held;
    for (const QString &modifier : modifiers) {
        const auto word = modifierSymbols().constFind(modifier.toLower());
        if (word != modifierSymbols().cend())
            held << *word;
    }
    QStringList parts;
    // For example, modifiers {"shift", "Cmd", "CTRL"} with key "space" give held = Shift, Super,
    // Ctrl; walking order yields Ctrl, Shift, Super, and the key adds "Space":
    // "Ctrl+Shift+Super+Space".
    for (const QString &word : order) {
        if (held.contains(word))
            parts << word;
    }
    if (!key.isEmpty()) {
        const auto symbol = keySymbols().constFind(key.toLower());
        // A key without a display word is upper-cased ("f5" gives "F5"). With no known modifier
        // and an empty key, the result is an empty string.
        parts << (symbol != keySymbols().cend() ? *symbol : key.toUpper());
    }
    return parts.join(QLatin1Char('+'));
}

} // namespace quill
