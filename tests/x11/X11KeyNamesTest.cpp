// The key names of the stored shortcuts and the X keysyms of their keys.
#include "platform/linux/x11/X11KeyNames.h"
#include "desktop/KeyTables.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

using namespace quill;

namespace {

TEST(X11KeyNamesTest, EveryKeyNameHasAKeysymThatNamesItBack)
{
    for (const QString &name : keyCodeNames()) {
        const auto keysym = keysymForKeyName(name);
        ASSERT_TRUE(keysym) << name.toStdString();
        EXPECT_EQ(keyNameForKeysym(*keysym), name);
        EXPECT_EQ(keysymForKeyName(name.toUpper()), keysym);
    }
    for (const char *unknown : {"", "unknown", "f13", "shift", "comma"})
        EXPECT_FALSE(keysymForKeyName(QString::fromLatin1(unknown))) << unknown;
}

TEST(X11KeyNamesTest, KeysMapToTheirKeysyms)
{
    const QList<std::pair<QString, quint32>> cases = {
        {"space", XK_space},   {"a", XK_a},           {"z", XK_z},          {"0", XK_0},
        {"9", XK_9},           {"numpad0", XK_KP_0},  {"numpad9", XK_KP_9}, {"f1", XK_F1},
        {"f12", XK_F12},       {"return", XK_Return}, {"tab", XK_Tab},      {"delete", XK_BackSpace},
        {"escape", XK_Escape}, {"left", XK_Left},     {"right", XK_Right},  {"down", XK_Down},
        {"up", XK_Up},
    };
    for (const auto &[name, keysym] : cases)
        EXPECT_EQ(keysymForKeyName(name), keysym) << name.toStdString();
}

TEST(X11KeyNamesTest, KeypadKeysAnswerToTheirNumLockOffKeysyms)
{
    const QList<std::pair<quint32, QString>> cases = {
        {XK_KP_Insert, "numpad0"}, {XK_KP_End, "numpad1"},   {XK_KP_Down, "numpad2"},  {XK_KP_Next, "numpad3"},
        {XK_KP_Left, "numpad4"},   {XK_KP_Begin, "numpad5"}, {XK_KP_Right, "numpad6"}, {XK_KP_Home, "numpad7"},
        {XK_KP_Up, "numpad8"},     {XK_KP_Prior, "numpad9"},
    };
    for (const auto &[keysym, name] : cases)
        EXPECT_EQ(keyNameForKeysym(keysym), name) << keysym;
    EXPECT_FALSE(keyNameForKeysym(XK_Delete));
    EXPECT_FALSE(keyNameForKeysym(XK_Shift_L));
}

} // namespace
