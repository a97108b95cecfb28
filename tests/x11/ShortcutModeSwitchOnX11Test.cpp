// The mode shortcuts pressed by hand under a window manager: the keyboard stays the shortcut's
// until it is let go, and the application in front is still the one whose settings change, with
// the toasts on screen as the application shows them.
#include "X11DesktopFixture.h"

#include "app/AppDelegate.h"
#include "desktop/HotkeyManager.h"
#include "dictation/ToastPresenter.h"
#include "hud/ScreenChoice.h"
#include "hud/ToastManager.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"

#include "SyntheticKeyboard.h"

#include <QDir>
#include <QFile>

#include <memory>

#include <X11/keysym.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString receiverId = QStringLiteral("org.quill.Receiver");
const QString receiverName = QStringLiteral("Quill Receiver App");

// The application's toasts, each message noted as it goes on screen.
class NotedToasts : public ToastPresenter
{
public:
    explicit NotedToasts(Workspace &workspace)
        : m_toasts({&m_inputRegion, frontmostScreenChooser(workspace)})
    {
    }
    void show(const QString &message, std::function<void()> onTap, double duration) override
    {
        messages.append(message);
        m_toasts.show(message, std::move(onTap), duration);
    }
    QStringList messages;

private:
    X11InputRegion m_inputRegion {x11Display().displayName()};
    ToastManager m_toasts;
};

class ShortcutModeSwitchOnX11Test : public X11DesktopTest, public ::testing::WithParamInterface<ReleaseOrder>
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        QFile entry(QDir(applications.path()).filePath(receiverId + QStringLiteral(".desktop")));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Quill Receiver App\nStartupWMClass=QuillReceiver\n");
        entry.close();

        // A key held while the test waits for the toast can outlast the server's repeat delay on a
        // loaded machine, and a repeat switches again; a hand's short hold repeats nothing.
        keyboard.setAutoRepeat(std::chrono::minutes(1), std::chrono::milliseconds(40));
        store.setValue(HotkeyConfig::storeKey, HotkeyConfig().toJson());
        hotkeys = std::make_unique<HotkeyManager>(store, hook, tracker);
        AppDelegate::Services services;
        services.config = &config;
        services.workspace = &workspace;
        services.toasts = &toasts;
        delegate = std::make_unique<AppDelegate>(services);
        hotkeys->onModeSwitch = [this](DictationRewriteMode mode) { delegate->switchDictationMode(mode); };
        ASSERT_TRUE(hotkeys->start());
    }
    void TearDown() override
    {
        hotkeys.reset();
        x11Display().stopWindowManager();
    }

    void bringToFront(X11Client &client)
    {
        const RunningApplication app = workspace.describe(client.window());
        ASSERT_TRUE(client.takeFocus());
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(app); }, 20s));
    }

    // Ctrl+Alt+<digit> by hand; the toast it brings, once it is there.
    QString switchMode(unsigned long digit)
    {
        const qsizetype before = toasts.messages.size();
        keyboard.pressByHand({XK_Control_L, XK_Alt_L}, digit, GetParam(),
                             [&] { EXPECT_TRUE(waitUntil([&] { return toasts.messages.size() > before; }, 10s)); });
        return toasts.messages.value(before);
    }

    SyntheticKeyboard keyboard;
    X11KeyboardHook hook {x11Display().displayName()};
    DictationLatencyTracker tracker;
    AppConfigStore config {store};
    NotedToasts toasts {workspace};
    std::unique_ptr<HotkeyManager> hotkeys;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_P(ShortcutModeSwitchOnX11Test, TheApplicationInFrontKeepsItsOwnModeElseTheDefaultChanges)
{
    config.updateConfig(config.config(receiverId, receiverName));
    // Each in front once before the next appears: a window the manager maps late would take the
    // focus from the one the test brought to front.
    // openbox can hold back the first window that appears after it started: this one is there
    // before it.
    LineEditReceiver other;
    ASSERT_TRUE(other.start(QStringLiteral("OtherReceiver")));
    if (!x11Display().hasWindowManager()) {
        ASSERT_TRUE(x11Display().startWindowManager()) << qPrintable(x11Display().failureReason());
    }
    bringToFront(other);
    LineEditReceiver receiver;
    ASSERT_TRUE(receiver.start(QStringLiteral("QuillReceiver")));
    const DictationRewriteMode defaultMode = config.globalDefaults().rewriteMode;
    ASSERT_NE(defaultMode, DictationRewriteMode::cleanup);

    // Two in a row, the first one's toast still on screen at the second.
    bringToFront(receiver);
    const std::optional<RunningApplication> front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    ASSERT_EQ(front->identifier, receiverId);
    EXPECT_EQ(switchMode(XK_2), QStringLiteral("Cleanup for ") + receiverName);
    EXPECT_EQ(config.perAppConfigs().value(receiverId).rewriteMode, DictationRewriteMode::cleanup);
    EXPECT_EQ(switchMode(XK_4), QStringLiteral("Polish for ") + receiverName);
    EXPECT_EQ(config.perAppConfigs().value(receiverId).rewriteMode, DictationRewriteMode::polish);
    EXPECT_EQ(config.globalDefaults().rewriteMode, defaultMode);

    // An application without settings of its own changes the default.
    bringToFront(other);
    EXPECT_EQ(switchMode(XK_1), QStringLiteral("Dictation: Transcription Only"));
    EXPECT_EQ(config.globalDefaults().rewriteMode, DictationRewriteMode::transcriptionOnly);
    EXPECT_EQ(config.perAppConfigs().value(receiverId).rewriteMode, DictationRewriteMode::polish);
    // The shortcut's keys reached neither window.
    EXPECT_TRUE(receiver.text().isEmpty()) << qPrintable(receiver.text());
    EXPECT_TRUE(other.text().isEmpty()) << qPrintable(other.text());
}

INSTANTIATE_TEST_SUITE_P(ReleaseOrders, ShortcutModeSwitchOnX11Test,
                         ::testing::Values(ReleaseOrder::keyFirst, ReleaseOrder::modifiersFirst),
                         [](const ::testing::TestParamInfo<ReleaseOrder> &param) {
                             return std::string(param.param == ReleaseOrder::keyFirst ? "KeyFirst" : "ModifiersFirst");
                         });

} // namespace
} // namespace quill::test
