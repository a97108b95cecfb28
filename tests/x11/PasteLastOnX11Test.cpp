// The paste-last shortcut on a real X server: pressed with XTest and held as a person holds it,
// it pastes the newest history text into a Qt line edit and gives the user's clipboard back, or
// only copies, as the output mode says.
#include "X11DesktopFixture.h"

#include "app/ActivationPolicy.h"
#include "app/shell/MenuBarController.h"
#include "desktop/HotkeyManager.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "support/FakeSecretStore.h"
#include "support/FakeToastPresenter.h"
#include "support/TemporaryDataFolder.h"

#include <X11/keysym.h>

#include "SyntheticKeyboard.h"

namespace quill::test {
namespace {

const QString plain = QStringLiteral("text/plain");

class PasteLastOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_") + QByteArray(40, 'k'));
        runTask(auth.loadStoredKeys());
        // While the shortcut is held its grab would swallow our paste chord.
        keys.setBeforeChord([this] { hook.releaseKeyboard(); });
        hotkeys.onPasteLast = [this] { controller->pasteLastTranscription(); };

        MenuBarController::Services services;
        services.auth = &auth;
        services.hotkeys = &hotkeys;
        services.config = &config;
        services.activation = &activation;
        // No tray here, and no notice about it either.
        services.trayGracePeriod = std::chrono::hours(1);
        services.history = &history;
        services.workspace = &workspace;
        services.pasteboard = &pasteboard;
        services.textOutput = &manager;
        services.permissions = &permissions;
        services.toasts = &toasts;
        controller = std::make_unique<MenuBarController>(services, MenuBarController::Hud {});
        ASSERT_TRUE(hotkeys.start());

        history.add(QStringLiteral("older words"));
        history.add(QStringLiteral("newest words"));
        ASSERT_TRUE(owner.start(QStringLiteral("QuillOwner")));
        ASSERT_TRUE(owner.copy({{plain, "the user's clipboard"}}));
        ASSERT_TRUE(receiver.start());
        focus(receiver);
    }
    void TearDown() override
    {
        hotkeys.stop();
        controller.reset();
    }

    // Shift+Super+V (the default) pressed and held, V tapped `times`; releaseModifiers() lets go.
    void pressPasteLast(int times = 1)
    {
        keyboard.down(XK_Super_L);
        keyboard.down(XK_Shift_L);
        for (int i = 0; i < times; ++i) {
            keyboard.down(XK_v);
            keyboard.up(XK_v);
        }
    }
    void releaseModifiers()
    {
        keyboard.up(XK_Shift_L);
        keyboard.up(XK_Super_L);
    }

    // What another program reads from the clipboard once the restore is through; a busy machine
    // may take a moment to hand the clipboard over.
    QByteArray clipboardOnceSettled()
    {
        QByteArray text;
        waitUntil([&] {
            text = owner.clipboard().value(plain);
            return text == "the user's clipboard";
        });
        return text;
    }

    void setGlobalOutputMode(OutputMode mode)
    {
        GlobalDefaults defaults = config.globalDefaults();
        defaults.defaultOutputMode = mode;
        config.setGlobalDefaults(defaults);
    }

    SyntheticKeyboard keyboard;
    X11KeyboardHook hook {x11Display().displayName()};
    DictationLatencyTracker tracker;
    HotkeyManager hotkeys {store, hook, tracker};
    AppConfigStore config {store};
    TemporaryDataFolder data;
    HistoryStore history {data.path(), Clock::system()};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    ActivationPolicy activation;
    FakeToastPresenter toasts;
    std::unique_ptr<MenuBarController> controller;
    LineEditReceiver owner;
    LineEditReceiver receiver;
};

TEST_F(PasteLastOnX11Test, AutoPastePastesTheNewestTextAndTheClipboardComesBack)
{
    pressPasteLast();
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("newest words"))) << qPrintable(receiver.text());
    releaseModifiers();
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(clipboardOnceSettled(), "the user's clipboard");
    EXPECT_TRUE(toasts.shown.isEmpty());
}

TEST_F(PasteLastOnX11Test, TwoQuickPressesPasteTwiceAndEndWithTheUsersClipboard)
{
    pressPasteLast(2);
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("newest wordsnewest words"))) << qPrintable(receiver.text());
    releaseModifiers();
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(clipboardOnceSettled(), "the user's clipboard");
}

TEST_F(PasteLastOnX11Test, CopyOnlyLeavesTheTextOnTheClipboard)
{
    setGlobalOutputMode(OutputMode::copyOnly);
    pressPasteLast();
    ASSERT_TRUE(waitUntil([&] { return !toasts.shown.isEmpty(); }));
    releaseModifiers();
    EXPECT_EQ(toasts.shown.first().message, QStringLiteral("Copied to clipboard"));
    QByteArray copied;
    waitUntil([&] {
        copied = receiver.clipboard().value(plain);
        return copied == "newest words";
    });
    EXPECT_EQ(copied, "newest words");
    EXPECT_FALSE(pasteboard.lastChangeIsOurs()) << "the user's own copy";
    EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
}

// Pressed while a stream holds the clipboard's turn, Paste Last waits for it, and then goes only
// into the window that was in front at the press: the user who turned to another window meanwhile
// gets nothing pasted there, and is told.
TEST_F(PasteLastOnX11Test, DuringAStreamItPastesOnlyWhereTheUserPressedIt)
{
    ASSERT_TRUE(owner.clear());
    auto stream = runTask(manager.backupClipboard());
    ASSERT_TRUE(stream.isValid());
    pressPasteLast();
    releaseModifiers();
    ASSERT_TRUE(waitUntil([&] { return manager.waitingTurns() == 1; }));
    focus(owner);
    runTask(manager.restoreClipboardAfterDelay(std::move(stream)));
    ASSERT_TRUE(waitUntil([&] { return !toasts.shown.isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(toasts.shown.first().message, QStringLiteral("Couldn't paste: the window changed"));
    EXPECT_FALSE(owner.waitForText(QStringLiteral("newest words"), std::chrono::milliseconds(500)))
        << qPrintable(owner.text());
    EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(clipboardOnceSettled(), "the user's clipboard");
}

} // namespace
} // namespace quill::test
