// GNOME 43's portal has no global shortcuts: the shortcut hook the application uses on Wayland
// finds none, also where KDE Plasma's portal backend is installed beside GNOME's and the frontend
// takes it for them, so the application takes the command route.
#include "GnomePortal.h"
#include "HeadlessMutter.h"

#include "platform/linux/portal/PortalKeyboardHook.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

namespace quill::test {
namespace {

TEST(GnomeShortcutRouteTest, NoShortcutsAreOfferedSoTheCommandRouteIsTaken)
{
    if (compositor().x11Display().isEmpty())
        GTEST_SKIP() << "no headless compositor: " << qPrintable(compositor().failureReason());
    const struct
    {
        const char *name;
        GnomePortal::Backends backends;
    } cases[] = {
        {"GNOME's backend alone", GnomePortal::Backends::gnomeOnly},
        {"KDE Plasma's installed beside it", GnomePortal::Backends::kdeBeside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GnomePortal portal;
        ASSERT_TRUE(portal.start(GnomePortal::Answer::share, c.backends)) << qPrintable(portal.failureReason());
        PortalKeyboardHook hook(QDBusConnection::sessionBus());
        ASSERT_TRUE(hook.start());
        hook.setNamedShortcuts({{QStringLiteral("dictation"), QStringLiteral("Dictation"), std::nullopt}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return hook.problem() != KeyboardHook::Problem::none; }, 30000))
            << qPrintable(portal.log());
        EXPECT_EQ(hook.problem(), KeyboardHook::Problem::unavailable) << qPrintable(portal.log());
        EXPECT_FALSE(hook.canConfigureShortcuts());
        hook.stop();
    }
}

} // namespace
} // namespace quill::test
