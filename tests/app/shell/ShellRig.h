// Everything the shell works with, over fakes: the stores, the sign-in, the shortcuts, the
// desktop, the model manager and the real HUD view model. Shared by the shell's tests.
#pragma once

#include "app/AppDelegate.h"
#include "app/shell/MenuBarController.h"
#include "desktop/ClipboardMonitor.h"
#include "desktop/HotkeyManager.h"
#include "desktop/TextOutputManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationTestSupport.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "settings/HistoryStore.h"
#include "speech/WhisperModelManager.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeSecretStore.h"
#include "support/FakeToastPresenter.h"
#include "support/FakeWebService.h"
#include "support/FakeWhisperEngine.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

namespace quill::test {

inline const QByteArray storedKey = QByteArray("qb_") + QByteArray(40, 'k');

// Everything the shell works with, over fakes. The view model is the real one.
struct ShellRig : ViewModelRig
{
    explicit ShellRig(bool signedIn, bool openAIKey = false)
    {
        if (signedIn)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 storedKey);
        if (openAIKey)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                                 QByteArray("sk-") + QByteArray(40, 'o'));
        runTask(auth.loadStoredKeys());
    }

    // What the test started ends before the rig goes: the HUD's next-turn steps, and the menu's
    // loads from the fake service, which must still be there to answer them.
    ~ShellRig()
    {
        settle();
        EXPECT_TRUE(waitUntil([this] { return *loadsInFlight == 0; }, std::chrono::seconds(60)))
            << "a load of the menu's never ended";
        settle();
    }

    MenuBarController::Services controllerServices()
    {
        MenuBarController::Services services;
        services.auth = &auth;
        services.hotkeys = &hotkeys;
        services.config = &config;
        services.latencyTracker = &latency;
        services.activation = &activation;
        services.trayGracePeriod = std::chrono::milliseconds(20);
        services.models = &models;
        services.history = &history;
        services.workspace = &workspace;
        services.pasteboard = &pasteboard;
        services.textOutput = &textOutput;
        services.permissions = &permissions;
        services.toasts = &toastPresenter;
        // The real client over the fake service, its loads counted: the rig ends only after them.
        services.makeAPIClient = [this] {
            return std::make_shared<CountedAPIClient>(std::make_shared<QuillbendAPIClient>(auth), loadsInFlight);
        };
        return services;
    }

    std::unique_ptr<MenuBarController> makeController()
    {
        MenuBarController::Hud hud;
        hud.viewModel = &viewModel;
        hud.show = [this](const std::optional<RunningApplication> &app) { shownFor.append(app); };
        return std::make_unique<MenuBarController>(controllerServices(), std::move(hud));
    }

    AppDelegate::Services delegateServices()
    {
        AppDelegate::Services services;
        services.auth = &auth;
        services.hotkeys = &hotkeys;
        services.clipboardMonitor = &clipboardMonitor;
        services.config = &config;
        services.defaults = &defaults;
        services.models = &models;
        services.permissions = &permissions;
        services.activation = &activation;
        services.makeMenuBarController = [this] { return makeController(); };
        services.prewarmOnDeviceModel = [this](WhisperKitModel model) { prewarmed.append(model); };
        services.showToast = [this](const QString &message, std::function<void()> onTap, double seconds) {
            toasts.append(message);
            toastSeconds = seconds;
            toastTap = std::move(onTap);
        };
        services.workspace = &workspace;
        services.toasts = &toastPresenter;
        return services;
    }

    // Every web-service client made during a test talks to this one.
    FakeWebService web;
    std::shared_ptr<int> loadsInFlight = std::make_shared<int>(0);
    ScopedEnvironment backend {"BACKEND_HOST", web.baseAddress().toUtf8()};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    FakeKeyboardHook hook;
    HotkeyManager hotkeys {defaults, hook, latency};
    FakePasteboard pasteboard;
    ClipboardMonitor clipboardMonitor {pasteboard, hotkeys};
    FakePermissions permissions;
    TemporaryDataFolder data;
    FakeWhisperEngine engine;
    WhisperModelManager models {engine, data.path(), {}};
    ActivationPolicy activation;
    DictationHUDViewModel viewModel {dependencies()};
    HistoryStore history {data.path(), clock};
    FakeWorkspace workspace;
    FakeKeySender keys;
    TextOutputManager textOutput {pasteboard, keys, permissions, workspace};
    FakeToastPresenter toastPresenter;

    QList<std::optional<RunningApplication>> shownFor;
    QList<WhisperKitModel> prewarmed;
    QStringList toasts;
    double toastSeconds = 0;
    std::function<void()> toastTap;
};

// The launch's checks end with the onboarding's window when it is due (after a wait of their own),
// else within a few turns of the event loop: a test of the launch ends after them.
inline void waitForLaunchChecks(AppDelegate &delegate)
{
    if (delegate.shouldShowOnboarding()) {
        EXPECT_TRUE(waitUntil([&] {
            return delegate.menuBarController() && delegate.menuBarController()->onboardingWindow();
        })) << "the onboarding never showed";
    }
    settle();
}

} // namespace quill::test
