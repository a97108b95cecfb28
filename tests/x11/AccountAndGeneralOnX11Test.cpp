// The Account and General tabs and the shortcut recorder on a real X server. Screenshots, light
// and dark, go to test-artifacts/preferences/: the Account tab signed out with an error under the
// button and in the manual section, waiting for the browser with its Cancel, signed in with the
// trial badge, and with a key that a locked keyring holds back (the tray's menu too); the General
// tab; the recorder before and after a key. Then the recorder with the real keyboard hook: keys
// typed with XTest, the dictation shortcut among them, reach the recorder on a US and a French
// layout, and after Cancel the shortcut is the hook's again.
#include "SyntheticKeyboard.h"
#include "X11TestSupport.h"

#include "app/ActivationPolicy.h"
#include "app/preferences/PreferencesView.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/account/AccountTabRig.h"
#include "app/preferences/account/AuthView.h"
#include "app/preferences/general/GeneralPreferencesView.h"
#include "app/preferences/general/HotkeyRecorderWindow.h"
#include "app/shell/MenuBarController.h"
#include "app/shell/ShellWindow.h"
#include "app/updates/UpdateManager.h"
#include "desktop/HotkeyManager.h"
#include "platform/SecretStore.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "platform/linux/x11/X11KeyboardLayout.h"
#include "support/FakeGlobalShortcutsHook.h"
#include "support/FakeLoginItem.h"
#include "support/FakeUpdater.h"
#include "support/FakeUrlOpener.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <memory>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");

class AccountAndGeneralOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().isRunning());
        ASSERT_TRUE(QDir().mkpath(artifacts));
        m_original = QGuiApplication::palette();
    }

    void TearDown() override
    {
        window.reset();
        QApplication::setPalette(m_original);
    }

    static QList<std::pair<QString, QPalette>> appearances(const QPalette &light)
    {
        return {{QStringLiteral("light"), light}, {QStringLiteral("dark"), darkPalette()}};
    }

    // The preferences window on one tab, as the tray opens it.
    void showWindow(PreferenceTab tab, PreferencesView::TabFactory factory)
    {
        window.reset();
        window = std::make_unique<ShellWindow>(QStringLiteral("Quillbend Parlex Preferences"), QSize(700, 500), true);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        PreferencesView::TabFactories factories;
        factories[tab] = std::move(factory);
        preferences = new PreferencesView(tab, factories, window.get());
        layout->addWidget(preferences);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // A change of state shows and hides rows: their layouts run at the next turn of the loop,
    // which a loaded machine may not have reached yet.
    static void settleLayouts()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }

    // The window once its layouts have settled, and the whole page for what lies below the fold.
    void shoot(const QString &name)
    {
        settleLayouts();
        const QImage shot = window->grab().toImage();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png"))) << qPrintable(name);
        preferences->page()->grab().save(artifacts + QLatin1Char('/') + name + QStringLiteral("-full.png"));
    }

    // Every label and button shown has the room its text needs.
    void expectTextsFit(QWidget *page)
    {
        settleLayouts();
        for (QLabel *label : page->findChildren<QLabel *>()) {
            if (!label->isVisibleTo(page) || label->wordWrap() || label->text().isEmpty())
                continue;
            const int needed = label->fontMetrics().horizontalAdvance(label->text().split(QLatin1Char('\n')).first());
            EXPECT_GE(label->contentsRect().width(), needed) << label->text().toStdString();
        }
        for (QPushButton *button : page->findChildren<QPushButton *>()) {
            if (!button->isVisibleTo(page))
                continue;
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        }
    }

    QPalette m_original;
    std::unique_ptr<ShellWindow> window;
    PreferencesView *preferences = nullptr;
};

TEST_F(AccountAndGeneralOnX11Test, TheAccountTabInEachOfItsStates)
{
    for (const auto &[appearance, palette] : appearances(m_original)) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);

        // Signed out, a sign-in refused: the error under the button, then in the open section.
        {
            AccountTabRig rig;
            AuthView *view = nullptr;
            showWindow(PreferenceTab::auth, [&](QWidget *parent) -> QWidget * {
                view = new AuthView(rig.services(), parent);
                return view;
            });
            ASSERT_TRUE(view);
            EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Not authenticated"));
            EXPECT_FALSE(view->logoutButton()->isVisible());

            QTest::mouseClick(view->signInButton(), Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return rig.auth.isLoginPending(); }));
            EXPECT_FALSE(view->signInButton()->isEnabled());
            EXPECT_TRUE(view->cancelSignInButton()->isVisible());
            expectTextsFit(view);
            shoot(QStringLiteral("account-waiting-") + appearance);

            rig.browser.answer(QStringLiteral("key=none&error=access%20denied"));
            ASSERT_TRUE(waitUntil([&] { return view->signInButton()->isEnabled(); }));
            EXPECT_FALSE(view->cancelSignInButton()->isVisible());
            EXPECT_TRUE(view->signInErrorRow()->isVisible());
            EXPECT_FALSE(view->manualErrorRow()->isVisibleTo(view));
            EXPECT_EQ(view->signInErrorText()->text(), QStringLiteral("Authentication error: access denied"));
            expectTextsFit(view);
            shoot(QStringLiteral("account-signed-out-error-") + appearance);

            QTest::mouseClick(view->manualEntryToggle(), Qt::LeftButton);
            ASSERT_TRUE(view->manualEntry()->isVisible());
            EXPECT_FALSE(view->signInErrorRow()->isVisible());
            EXPECT_TRUE(view->manualErrorRow()->isVisible());
            QTest::keyClicks(view->keyField(), QStringLiteral("qb_rejected_0123456789"));
            EXPECT_TRUE(view->validateButton()->isEnabled());
            EXPECT_EQ(view->keyField()->echoMode(), QLineEdit::Password);
            auto *scroll = preferences->scrollArea();
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            shoot(QStringLiteral("account-manual-error-") + appearance);
        }

        // A desktop that sends our links elsewhere: no browser page, the key entry with why.
        {
            AccountTabRig rig;
            rig.browser.setCallbackProblem(
                QStringLiteral("your desktop opens quillbend: links with another application"));
            AuthView *view = nullptr;
            showWindow(PreferenceTab::auth, [&](QWidget *parent) -> QWidget * {
                view = new AuthView(rig.services(), parent);
                return view;
            });
            ASSERT_TRUE(view);
            QTest::mouseClick(view->signInButton(), Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] { return view->manualErrorRow()->isVisible(); }));
            EXPECT_TRUE(rig.browser.opened.isEmpty());
            EXPECT_TRUE(view->manualEntry()->isVisible());
            expectTextsFit(view);
            auto *scroll = preferences->scrollArea();
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            shoot(QStringLiteral("account-callback-elsewhere-") + appearance);
        }

        // Signed in, a trial in its last days.
        {
            AccountTabRig rig;
            rig.setTrial(2.5);
            rig.signInThroughStoredKey();
            AuthView *view = nullptr;
            showWindow(PreferenceTab::auth, [&](QWidget *parent) -> QWidget * {
                view = new AuthView(rig.services(), parent);
                return view;
            });
            ASSERT_TRUE(view);
            ASSERT_TRUE(waitUntil([&] { return view->accountInfo()->isVisible(); }));
            EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Authenticated"));
            EXPECT_TRUE(view->logoutButton()->isVisible());
            EXPECT_FALSE(view->signInGroup()->isVisible());
            EXPECT_EQ(view->emailLabel()->text(), QStringLiteral("ada@example.com"));
            EXPECT_EQ(view->planLabel()->text(), QStringLiteral("Trial (2 days left)"));
            EXPECT_TRUE(view->trialBadge()->isVisible());
            EXPECT_EQ(view->trialBadge()->text(), QStringLiteral("Ending soon"));
            expectTextsFit(view);
            shoot(QStringLiteral("account-signed-in-") + appearance);

            // Logout shows the signed-out layout at once.
            QTest::mouseClick(view->logoutButton(), Qt::LeftButton);
            EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Not authenticated"));
            EXPECT_TRUE(view->signInGroup()->isVisible());
        }
    }
}

// The General tab's world: a fake login item, an update manager over a fake updater, a real hook.
struct GeneralRig
{
    GeneralPreferencesViewModel::Services services()
    {
        GeneralPreferencesViewModel::Services result;
        result.hotkeys = &hotkeys;
        result.loginItem = &loginItem;
        result.updates = &updates;
        result.keyboardLayout = &layout;
        result.beep = [this] { ++beeps; };
        return result;
    }

    InMemoryKeyValueStore store;
    X11KeyboardHook hook {x11Display().displayName()};
    HotkeyManager hotkeys {store, hook};
    X11Connection connection {x11Display().displayName()};
    X11KeyboardLayout layout {connection};
    FakeLoginItem loginItem;
    FakeUpdater updater;
    FakeUrlOpener opener;
    UpdateManager updates {{&store, &updater, &opener, nullptr, {}, {}}};
    int beeps = 0;
};

// A returning user's key held back by a locked keyring: the Account tab says why with its
// Try Again, and so does the tray's menu; once unlocked, the tab is signed in.
TEST_F(AccountAndGeneralOnX11Test, TheAccountTabAndTheMenuWithAKeyHeldBackByTheKeyring)
{
    for (const auto &[appearance, palette] : appearances(m_original)) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        AccountTabRig rig;
        rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 AccountTabRig::goodKey.toUtf8());
        rig.secrets.failReadsWith = SecretStoreStatus::locked;
        runTask(rig.auth.loadStoredKeys());

        AuthView *view = nullptr;
        showWindow(PreferenceTab::auth, [&](QWidget *parent) -> QWidget * {
            view = new AuthView(rig.services(), parent);
            return view;
        });
        ASSERT_TRUE(view);
        EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Key can't be read yet"));
        EXPECT_TRUE(view->retryKeyringButton()->isVisible());
        EXPECT_TRUE(view->retryKeyringButton()->isEnabled());
        EXPECT_FALSE(view->logoutButton()->isVisible());
        EXPECT_TRUE(view->keyringProblemLabel()->isVisible());
        EXPECT_TRUE(view->keyringProblemLabel()->text().startsWith(QStringLiteral("Your keyring is locked.")));
        // No check beside "Status" over a key that can't be read.
        const auto *groupSymbol = view->findChild<SymbolView *>(QStringLiteral("statusGroupSymbol"));
        ASSERT_TRUE(groupSymbol);
        EXPECT_EQ(groupSymbol->symbol(), QStringLiteral("key.fill"));
        expectTextsFit(view);
        shoot(QStringLiteral("account-keyring-locked-") + appearance);

        // The tray's menu, as it opens below the panel.
        ActivationPolicy activation;
        MenuBarController::Services services;
        services.auth = &rig.auth;
        services.config = &rig.config;
        services.activation = &activation;
        services.trayGracePeriod = std::chrono::hours(1);
        MenuBarController controller(services, {});
        ASSERT_TRUE(waitUntil([&] { return controller.rebuildCount() > 0; }));
        QMenu *menu = controller.menu();
        menu->popup(QPoint(40, 40));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QList<QAction *> actions = menu->actions();
        ASSERT_GE(actions.size(), 3);
        EXPECT_EQ(actions[0]->text(), QStringLiteral("Keyring locked — your key can't be read yet"));
        EXPECT_FALSE(actions[0]->isEnabled());
        EXPECT_EQ(actions[1]->text(), QStringLiteral("Try Again"));
        EXPECT_TRUE(actions[1]->isEnabled());
        EXPECT_GE(menu->width(), menu->sizeHint().width());
        settleLayouts();
        EXPECT_TRUE(menu->grab().save(artifacts + QStringLiteral("/menu-keyring-locked-") + appearance
                                      + QStringLiteral(".png")));
        menu->hide();

        // Unlocked: the key is read, checked, and the tab is signed in.
        rig.secrets.unlock();
        ASSERT_TRUE(waitUntil([&] { return view->accountInfo()->isVisible(); }));
        EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Authenticated"));
        EXPECT_EQ(groupSymbol->symbol(), QStringLiteral("checkmark.circle.fill"));
        EXPECT_FALSE(view->retryKeyringButton()->isVisible());
        EXPECT_FALSE(view->keyringProblemLabel()->isVisible());
        ASSERT_TRUE(
            waitUntil([&] { return controller.menuModel().first().title == QStringLiteral("Start Dictation"); }));
    }
}

TEST_F(AccountAndGeneralOnX11Test, TheGeneralTabAndTheRecorderWindow)
{
    for (const auto &[appearance, palette] : appearances(m_original)) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        GeneralRig rig;
        HotkeyConfig config;
        config.pasteLastKey.clear();
        rig.hotkeys.updateConfig(config);
        rig.loginItem.enabled = true;
        rig.updates.setCurrentChannel(UpdateChannel::beta);
        GeneralPreferencesView *view = nullptr;
        showWindow(PreferenceTab::general, [&](QWidget *parent) -> QWidget * {
            view = new GeneralPreferencesView(rig.services(), parent);
            return view;
        });
        ASSERT_TRUE(view);
        EXPECT_EQ(view->badge(HotkeyType::dictation)->text(), QStringLiteral("Ctrl+Shift+Space"));
        EXPECT_FALSE(view->badge(HotkeyType::pasteLast)->isConfigured());
        EXPECT_TRUE(view->launchAtLoginToggle()->isChecked());
        EXPECT_EQ(view->updateChannelCaption()->text(),
                  QStringLiteral("Beta channel includes early releases for testing new features."));
        expectTextsFit(view);
        shoot(QStringLiteral("general-") + appearance);

        QTest::mouseClick(view->changeButton(HotkeyType::modePolish), Qt::LeftButton);
        HotkeyRecorderWindow *recorder = view->recorderWindow();
        ASSERT_TRUE(recorder);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(recorder));
        EXPECT_GE(recorder->instructionLabel()->width(),
                  recorder->instructionLabel()->fontMetrics().horizontalAdvance(recorder->instructionLabel()->text()));
        recorder->grab().save(artifacts + QStringLiteral("/recorder-prompt-") + appearance + QStringLiteral(".png"));
        recorder->recorder()->keyPressed(Qt::Key_Space, 65, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_TRUE(recorder->saveButton()->isEnabled());
        recorder->grab().save(artifacts + QStringLiteral("/recorder-recorded-") + appearance + QStringLiteral(".png"));
        recorder->recorder()->cancel();
        ASSERT_TRUE(waitUntil([&] { return !view->viewModel().showingHotkeyRecorder(); }));
    }
}

// The General tab where the desktop binds the shortcuts (its portal assigned some, not all, and
// has no dialog of its own), and where it has none for applications (the commands to bind).
TEST_F(AccountAndGeneralOnX11Test, TheGeneralTabOnAWaylandDesktop)
{
    for (const auto &[appearance, palette] : appearances(m_original)) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        {
            InMemoryKeyValueStore store;
            test::FakeGlobalShortcutsHook hook;
            HotkeyManager hotkeys {store, hook};
            hotkeys.setRoute(ShortcutRoute::desktopPortal);
            hotkeys.start();
            hook.assign(
                {{"dictation", "Ctrl+Shift+Space"}, {"paste-last", "Meta+Shift+V"}, {"mode-cleanup", "Ctrl+Alt+2"}});
            GeneralRig rig;
            GeneralPreferencesViewModel::Services services = rig.services();
            services.hotkeys = &hotkeys;
            GeneralPreferencesView *view = nullptr;
            showWindow(PreferenceTab::general, [&](QWidget *parent) -> QWidget * {
                view = new GeneralPreferencesView(services, parent);
                return view;
            });
            ASSERT_TRUE(view);
            EXPECT_EQ(view->badge(HotkeyType::pasteLast)->text(), QStringLiteral("Meta+Shift+V"));
            EXPECT_FALSE(view->badge(HotkeyType::modePolish)->isConfigured());
            EXPECT_FALSE(view->changeButton(HotkeyType::dictation)->isVisible());
            EXPECT_TRUE(view->desktopNote()->isVisible());
            expectTextsFit(view);
            shoot(QStringLiteral("general-portal-") + appearance);
        }
        {
            // The desktop left some unbound (Plasma 5.27's bind): the commands beside what it bound.
            InMemoryKeyValueStore store;
            test::FakeGlobalShortcutsHook hook;
            HotkeyManager hotkeys {store, hook};
            hotkeys.setRoute(ShortcutRoute::desktopPortal);
            hotkeys.start();
            hook.assign({{"dictation", "Ctrl+Shift+Space"}});
            hook.setProblem(KeyboardHook::Problem::unbound);
            GeneralRig rig;
            GeneralPreferencesViewModel::Services services = rig.services();
            services.hotkeys = &hotkeys;
            services.executable = QStringLiteral("/usr/bin/quillbend");
            GeneralPreferencesView *view = nullptr;
            showWindow(PreferenceTab::general, [&](QWidget *parent) -> QWidget * {
                view = new GeneralPreferencesView(services, parent);
                return view;
            });
            ASSERT_TRUE(view);
            EXPECT_TRUE(view->desktopNote()->isVisible());
            EXPECT_TRUE(view->commandFields().first()->isVisible());
            expectTextsFit(view);
            shoot(QStringLiteral("general-portal-unbound-") + appearance);
        }
        {
            GeneralRig rig;
            rig.hotkeys.setRoute(ShortcutRoute::desktopCommand);
            GeneralPreferencesViewModel::Services services = rig.services();
            services.executable = QStringLiteral("/home/ana/build-release/src/app/quillbend");
            GeneralPreferencesView *view = nullptr;
            showWindow(PreferenceTab::general, [&](QWidget *parent) -> QWidget * {
                view = new GeneralPreferencesView(services, parent);
                return view;
            });
            ASSERT_TRUE(view);
            ASSERT_TRUE(view->commandFields().first()->isVisible());
            // The whole command line is in view, not scrolled off its field.
            const QLineEdit *field = view->commandFields().first();
            EXPECT_GE(field->contentsRect().width(), field->fontMetrics().horizontalAdvance(field->text()));
            expectTextsFit(view);
            shoot(QStringLiteral("general-commands-") + appearance);
        }
    }
}

// The recorder takes keys through the window, not a grab; the hook must let them through.
class RecorderWithTheHookTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().isRunning());
        ASSERT_TRUE(keyboard.isOpen());
        rig.hotkeys.onDictationStart = [this](const std::optional<RunningApplication> &) { ++dictationStarts; };
        ASSERT_TRUE(rig.hotkeys.start());
        view = std::make_unique<GeneralPreferencesView>(rig.services());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    void TearDown() override
    {
        view.reset();
        x11Display().setKeyboardLayout(QStringLiteral("us"));
    }

    HotkeyRecorderWindow *openRecorder()
    {
        view->changeButton(HotkeyType::dictation)->click();
        HotkeyRecorderWindow *window = view->recorderWindow();
        if (!window)
            return nullptr;
        // The shortcuts are let go once the window is active and its recorder has the keyboard;
        // the keys go where the server has the focus, which Qt may learn of before it moved.
        const bool ready = waitUntil([&] {
            return window->isActiveWindow() && window->recorderView()->hasFocus() && rig.hotkeys.isSuspended()
                && focusedWindow() == window->winId();
        });
        return ready ? window : nullptr;
    }

    bool waitForRecorded(HotkeyRecorderWindow *window, const QString &key, const QStringList &modifiers)
    {
        const bool recorded = waitUntil([&] {
            return window->recorder()->recordedKey() == key && window->recorder()->recordedModifiers() == modifiers;
        });
        if (!recorded)
            ADD_FAILURE() << "recorded " << window->recorder()->recordedKey().value_or("nothing").toStdString()
                          << " with " << window->recorder()->recordedModifiers().join('+').toStdString();
        return recorded;
    }

    GeneralRig rig;
    SyntheticKeyboard keyboard;
    std::unique_ptr<GeneralPreferencesView> view;
    int dictationStarts = 0;
};

TEST_F(RecorderWithTheHookTest, TheDictationShortcutAndShiftOneReachTheRecorderOnAnyLayout)
{
    HotkeyRecorderWindow *window = openRecorder();
    ASSERT_TRUE(window);

    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_space);
    ASSERT_TRUE(waitForRecorded(window, "space", {"shift", "control"}));
    EXPECT_EQ(window->recorder()->displayText(), QStringLiteral("Ctrl+Shift+Space"));
    keyboard.tap({XK_Shift_L}, XK_1);
    ASSERT_TRUE(waitForRecorded(window, "1", {"shift"}));
    keyboard.tap({XK_Control_L}, XK_w);
    ASSERT_TRUE(waitForRecorded(window, "w", {"control"}));
    keyboard.tap({XK_Shift_L}, XK_Tab);
    ASSERT_TRUE(waitForRecorded(window, "tab", {"shift"}));

    // On a French keyboard "1" is the shifted "&" key, and "a" sits where "q" was.
    ASSERT_TRUE(x11Display().setKeyboardLayout(QStringLiteral("fr")));
    keyboard.reopen();
    keyboard.tap({XK_Shift_L}, XK_1);
    ASSERT_TRUE(waitForRecorded(window, "1", {"shift"}));
    keyboard.tap({XK_Control_L}, XK_a);
    ASSERT_TRUE(waitForRecorded(window, "a", {"control"}));
    EXPECT_EQ(dictationStarts, 0);
    EXPECT_TRUE(rig.hook.combinations().isEmpty());
}

TEST_F(RecorderWithTheHookTest, AfterCancelTheShortcutIsTheHooksAgain)
{
    HotkeyRecorderWindow *window = openRecorder();
    ASSERT_TRUE(window);
    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_space);
    ASSERT_TRUE(waitForRecorded(window, "space", {"shift", "control"}));
    EXPECT_EQ(dictationStarts, 0);

    QTest::mouseClick(window->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view->viewModel().showingHotkeyRecorder(); }));
    EXPECT_FALSE(rig.hotkeys.isSuspended());
    EXPECT_EQ(rig.hotkeys.config(), HotkeyConfig {});
    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_space);
    EXPECT_TRUE(waitUntil([&] { return dictationStarts == 1; }));
}

} // namespace
} // namespace quill::test
