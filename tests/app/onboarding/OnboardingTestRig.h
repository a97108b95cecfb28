// The onboarding's world over fakes, shared by its view-model tests and its screenshots: the
// fake service accepts every key but those that say they are rejected.
#pragma once

#include "app/AppState.h"
#include "app/onboarding/OnboardingViewModel.h"
#include "desktop/HotkeyManager.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperModelManager.h"
#include "support/FakeBrowserSignIn.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeSecretStore.h"
#include "support/FakeUrlOpener.h"
#include "support/FakeWebService.h"
#include "support/FakeWhisperEngine.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QTcpServer>

#include <memory>

namespace quill::test {

// The rig wires an OnboardingViewModel to fakes and records what the view model asks of its
// callbacks, so tests can assert on counts and lists afterwards. Tests set answers such as
// confirmsAccount or relaunchStarts, then call make(). validKey is "qb_" followed by 40 'k'
// characters; it contains no "rejected", so the fake /user handler accepts it.
inline const QString validKey = QStringLiteral("qb_") + QString(40, QLatin1Char('k'));

inline QString unreachableAddress()
{
    // The system picks a free localhost port, which is read and then released, so the URL names a
    // port with no listener at the moment of return.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// Everything the onboarding works with, over fakes; the service accepts every key but those
// that say they are rejected.
struct OnboardingRig
{
    OnboardingRig()
    {
        service.setHandler("GET", "/user", [](const RecordedRequest &request) {
            // A request with no Authorization header is treated as an empty one and therefore
            // answered with 200.
            const bool rejected = request.header("Authorization").value_or(QByteArray()).contains("rejected");
            return FakeResponse::json(rejected ? 401 : 200, QByteArray("{}"));
        });
        auth.setBrowserSignIn(&browser);
        setDownloadState(AutoDownloadState::pending);
    }

    void signInThroughStoredKey()
    {
        // The key is stored under the same service and account pair the manager reads, then
        // loadStoredKeys is run through runTask.
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             validKey.toUtf8());
        runTask(auth.loadStoredKeys());
    }

    void setDownloadState(AutoDownloadState state)
    {
        // Read-modify-write keeps every other STT setting and changes only the download state.
        STTConfig stt = config.sttConfig();
        stt.autoDownloadState = state;
        config.setSttConfig(stt);
    }

    OnboardingViewModel::Services services()
    {
        OnboardingViewModel::Services result;
        result.appState = &appState;
        result.config = &config;
        result.defaults = &defaults;
        result.models = &models;
        result.hotkeys = &hotkeys;
        result.permissions = &permissions;
        result.urlOpener = &opener;
        // These callbacks capture this, so the rig must outlive any view model built from these
        // services.
        result.prewarmOnDeviceModel = [this](WhisperKitModel model) { prewarmed.append(model); };
        result.bringWindowForward = [this] { ++broughtForward; };
        result.relaunch = [this] {
            ++relaunches;
            return relaunchStarts;
        };
        result.confirmAccount = [this](QString account) -> QCoro::Task<bool> {
            askedAccounts.append(account);
            co_return confirmsAccount;
        };
        result.accessibilityProblem = QStringLiteral("They need the XTest and XInput extensions.");
        // A 20 ms poll lets tests that wait on polling finish quickly.
        result.pollInterval = std::chrono::milliseconds(20);
        return result;
    }

    OnboardingViewModel &make()
    {
        // Assigning destroys any view model made earlier before the new one is kept.
        viewModel = std::make_unique<OnboardingViewModel>(services());
        return *viewModel;
    }

    FakeWebService service;
    // Members are built in declaration order, so service exists before its address is read here.
    ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    ScopedEnvironment frontend {"FRONTEND_HOST", QByteArray("https://front.example")};
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    FakeBrowserSignIn browser;
    AppState appState {auth, config};
    FakeKeyboardHook hook;
    HotkeyManager hotkeys {defaults, hook};
    FakePermissions permissions;
    FakeUrlOpener opener;
    TemporaryDataFolder data;
    FakeWhisperEngine engine;
    WhisperModelManager models {engine, data.path(), {}};

    QList<WhisperKitModel> prewarmed;
    // The accounts of callbacks without their state put to the user, and the user's answer.
    QStringList askedAccounts;
    bool confirmsAccount = false;
    int broughtForward = 0;
    int relaunches = 0;
    bool relaunchStarts = false;
    // Declared last, so it is destroyed first, before the fields its callbacks use.
    std::unique_ptr<OnboardingViewModel> viewModel;
};

} // namespace quill::test
