// What the RemoteDesktop portal's key sender says it can do, before any session: whether the
// session's compositor pastes our clipboard into native windows, and what it can type there.
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/portal/WaylandKeyRouter.h"
#include "support/FakeDesktop.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(RemoteDesktopKeySenderTest, OnlyAPlasmaSessionKeepsOurClipboardFromNativeWindows)
{
    // Each case pairs an XDG_CURRENT_DESKTOP value with whether our clipboard reaches native
    // windows. Any value naming KDE gives false, in any letter case and also as one entry of a
    // colon-separated list. Other desktops give true, and so does std::nullopt, which the trace
    // shows as "unset".
    const QList<std::pair<std::optional<QByteArray>, bool>> cases {
        {QByteArray("KDE"), false},  {QByteArray("kde"), false},         {QByteArray("Plasma:KDE"), false},
        {QByteArray("GNOME"), true}, {QByteArray("ubuntu:GNOME"), true}, {QByteArray("sway"), true},
        {std::nullopt, true},
    };
    InMemoryKeyValueStore settings;
    RunningApplication native;
    native.processId = 42;
    RunningApplication xwayland;
    xwayland.window = 7;
    test::FakeKeySender x11;
    for (const auto &[desktop, pastes] : cases) {
        SCOPED_TRACE(desktop.value_or("unset").constData());
        const test::ScopedEnvironment session("XDG_CURRENT_DESKTOP", desktop);
        // The portal is built after its case's ScopedEnvironment, while that desktop value is in
        // force. The named connection is one the test never opens.
        RemoteDesktopKeySender portal(QDBusConnection(QStringLiteral("none")), settings);
        EXPECT_EQ(portal.pastesOurClipboard(native), pastes);
        // The router asks the route the target's keys take: XWayland windows get our X clipboard.
        const WaylandKeyRouter router(x11, &portal);
        EXPECT_EQ(router.pastesOurClipboard(native), pastes);
        // The XWayland target answers true even under Plasma, where the native target answers
        // false.
        EXPECT_TRUE(router.pastesOurClipboard(xwayland));
    }
}

TEST(RemoteDesktopKeySenderTest, KeysymsOfCharactersAndWhatIsTypedByDefault)
{
    // These are the X keysym rules. Printable Latin-1 characters map to their own code, and
    // newline and tab map to the Return and Tab keysyms. Characters past Latin-1 map to 0x1000000
    // plus the code point, so U+2014 gives 0x1002014. Control characters such as carriage return,
    // DEL, U+0085 and escape have none.
    const QList<std::tuple<char32_t, std::optional<int>>> keysyms {
        {U'a', 0x61},
        {U'Z', 0x5a},
        {U' ', 0x20},
        {U'~', 0x7e},
        {U'\n', 0xff0d},
        {U'\t', 0xff09},
        {U'\u00fc', 0xfc},
        {U'\u00a0', 0xa0},
        {U'\u2014', 0x1002014},
        {U'\U0001f389', 0x101f389},
        {U'\r', std::nullopt},
        {U'\x7f', std::nullopt},
        {U'\x85', std::nullopt},
        {U'\x1b', std::nullopt},
    };
    for (const auto &[character, keysym] : keysyms)
        EXPECT_EQ(RemoteDesktopKeySender::keysymFor(character), keysym) << int(character);

    InMemoryKeyValueStore settings;
    RemoteDesktopKeySender portal(QDBusConnection(QStringLiteral("none")), settings);
    // With no typeable keysyms set, plain ASCII text types, including newline, tab and backslash.
    // An empty string also counts as typeable.
    EXPECT_TRUE(portal.canType({}, QStringLiteral("Hello, World! (it's 9:30)\n\t~`|\\")));
    EXPECT_TRUE(portal.canType({}, QString()));
    // By default, non-ASCII letters, a dash and an emoji are refused. So is a carriage return,
    // which has no keysym at all.
    for (const QString &text : {QStringLiteral("Gr\u00fc\u00dfe"), QStringLiteral("a\u2014b"),
                                QStringLiteral("\U0001f389"), QStringLiteral("a\rb")})
        EXPECT_FALSE(portal.canType({}, text)) << qPrintable(text);
    // A layout that has the key types it.
    portal.setTypeableKeysyms([](int keysym) { return keysym < 0x100; });
    // With keysyms below 0x100 allowed, ü (0xfc) and ß (0xdf) now pass. The dash's 0x1002014 still
    // does not.
    EXPECT_TRUE(portal.canType({}, QStringLiteral("Gr\u00fc\u00dfe")));
    EXPECT_FALSE(portal.canType({}, QStringLiteral("a\u2014b")));
}

} // namespace
} // namespace quill
