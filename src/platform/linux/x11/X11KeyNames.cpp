/*
 * Builds a two-way table between lower-case key names and X keysyms once, and answers lookups in
 * either direction from it.
 */
#include "platform/linux/x11/X11KeyNames.h"

#include <QHash>

#include <X11/keysym.h>

namespace quill {

namespace {

struct Names
{
    QHash<QString, quint32> keysyms;
    QHash<quint32, QString> names;
};

const Names &names()
{
    // As a static local, the table is built on first use, thread-safely, and shared by both
    // lookups.
    static const Names table = [] {
        Names result;
        // Fills both maps at once; a later add for the same name or keysym replaces the earlier
        // mapping.
        const auto add = [&](const QString &name, quint32 keysym) {
            result.keysyms.insert(name, keysym);
            result.names.insert(keysym, name);
        };
        add(QStringLiteral("space"), XK_space);
        for (char letter = 'a'; letter <= 'z'; ++letter)
            add(QString(QLatin1Char(letter)), XK_a + quint32(letter - 'a'));
        for (int digit = 0; digit <= 9; ++digit) {
            add(QString::number(digit), XK_0 + quint32(digit));
            add(QStringLiteral("numpad%1").arg(digit), XK_KP_0 + quint32(digit));
        }
        for (int f = 1; f <= 12; ++f)
            add(QStringLiteral("f%1").arg(f), XK_F1 + quint32(f - 1));
        add(QStringLiteral("return"), XK_Return);
        add(QStringLiteral("tab"), XK_Tab);
        // The key that deletes backwards, whatever its label says.
        add(QStringLiteral("delete"), XK_BackSpace);
        add(QStringLiteral("escape"), XK_Escape);
        add(QStringLiteral("left"), XK_Left);
        add(QStringLiteral("right"), XK_Right);
        add(QStringLiteral("down"), XK_Down);
        add(QStringLiteral("up"), XK_Up);

        // With Num Lock off the keypad's keys send these.
        const quint32 numLockOff[] = {XK_KP_Insert, XK_KP_End,   XK_KP_Down, XK_KP_Next, XK_KP_Left,
                                      XK_KP_Begin,  XK_KP_Right, XK_KP_Home, XK_KP_Up,   XK_KP_Prior};
        // Only the reverse map gets these, so XK_KP_End also reads as numpad1, while the name
        // numpad1 still maps to XK_KP_1.
        for (int digit = 0; digit <= 9; ++digit)
            result.names.insert(numLockOff[digit], QStringLiteral("numpad%1").arg(digit));
        return result;
    }();
    return table;
}

} // namespace

std::optional<quint32> keysymForKeyName(const QString &keyName)
{
    // Lower-casing the name lets "F12" find "f12".
    const auto it = names().keysyms.constFind(keyName.toLower());
    if (it == names().keysyms.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> keyNameForKeysym(quint32 keysym)
{
    // Keysyms are not case-folded, so an upper-case letter keysym such as XK_A finds no name.
    const auto it = names().names.constFind(keysym);
    if (it == names().names.cend())
        return std::nullopt;
    return *it;
}

} // namespace quill
