// The tray menu where the desktop assigns the shortcuts: "Start Dictation" carries the trigger
// the desktop gave the dictation, in its words, and nothing while it gave none.
#include "app/shell/StatusMenuModel.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

QString startDictationShortcut(const StatusMenuState &state)
{
    for (const StatusMenuItem &item : StatusMenuModel::build(state)) {
        if (item.action == StatusMenuAction::startDictation)
            return item.shortcut;
    }
    return QStringLiteral("(no item)");
}

TEST(PortalTriggerInMenu, StartDictationShowsTheTriggerTheDesktopAssigned)
{
    StatusMenuState signedIn;
    signedIn.isAuthenticated = true;
    EXPECT_EQ(startDictationShortcut(signedIn), QString());

    signedIn.dictationShortcut = QStringLiteral("Ctrl+Alt+D");
    EXPECT_EQ(startDictationShortcut(signedIn), QStringLiteral("Ctrl+Alt+D"));
    // Signed out there is no item to carry it.
    StatusMenuState signedOut;
    signedOut.dictationShortcut = QStringLiteral("Ctrl+Alt+D");
    EXPECT_EQ(startDictationShortcut(signedOut), QStringLiteral("(no item)"));
}

} // namespace
} // namespace quill
