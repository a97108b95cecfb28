// The Account tab's world over fakes, shared by its view-model tests and its screenshots: a
// fake service whose "/user" accepts every key but those that say they are rejected and answers
// the account the test sets, an in-memory keyring, a browser the test answers for, and a clock
// that stands still.
#pragma once

#include "app/AppState.h"
#include "app/preferences/account/AuthViewModel.h"
#include "service/AuthenticationManager.h"
#include "service/ISO8601Date.h"
#include "service/QuillbendAPIClient.h"
#include "settings/AppConfigStore.h"
#include "support/FakeBrowserSignIn.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quill::test {

struct AccountTabRig
{
    static inline const QString goodKey = QStringLiteral("qb_") + QString(40, QLatin1Char('k'));

    AccountTabRig()
    {
        service.setHandler("GET", FakeRoutes::user, [this](const RecordedRequest &request) {
            ++userRequests;
            const bool rejected = request.header("Authorization").value_or(QByteArray()).contains("rejected");
            if (rejected)
                return FakeResponse::json(401, QByteArray("{}"));
            FakeResponse response = FakeResponse::json(userStatus, QJsonDocument(user).toJson(QJsonDocument::Compact));
            response.pauseBeforeHead = userDelay;
            return response;
        });
        auth.setBrowserSignIn(&browser);
    }

    // A trial that ends this many days (and hours) from the clock's now.
    void setTrial(double days)
    {
        user.insert(QStringLiteral("planStatus"), QStringLiteral("trial"));
        user.insert(QStringLiteral("trialEnd"), formatISO8601Date(clock.now().addSecs(qint64(days * 86400))));
    }

    // Signed in as at start-up: a stored key the service accepted.
    void signInThroughStoredKey()
    {
        secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             goodKey.toUtf8());
        runTask(auth.loadStoredKeys());
        waitUntil([this] { return appState.isAuthenticated(); });
    }

    std::optional<QByteArray> storedServiceKey() const
    {
        const auto it
            = secrets.items.constFind({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount});
        return it == secrets.items.cend() ? std::nullopt : std::optional<QByteArray>(*it);
    }

    AuthViewModel::Services services()
    {
        AuthViewModel::Services result;
        result.appState = &appState;
        result.makeClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            return std::make_shared<QuillbendAPIClient>(auth);
        };
        result.confirmAccount = [this](QString account) -> QCoro::Task<bool> {
            askedAccounts.append(account);
            co_return confirmsAccount;
        };
        result.clock = &clock;
        result.timeZone = QTimeZone::utc();
        return result;
    }

    FakeWebService service;
    ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    ScopedEnvironment frontend {"FRONTEND_HOST", QByteArray("https://front.example")};
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    FakeBrowserSignIn browser;
    AppState appState {auth, config};
    ManualClock clock {QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC)};

    QJsonObject user {{QStringLiteral("userId"), QStringLiteral("u-1")},
                      {QStringLiteral("email"), QStringLiteral("ada@example.com")},
                      {QStringLiteral("plan"), QStringLiteral("pro")},
                      {QStringLiteral("planStatus"), QStringLiteral("active")}};
    int userStatus = 200;
    std::chrono::milliseconds userDelay {0};
    int userRequests = 0;
    // The accounts of callbacks without their state put to the user, and the user's answer.
    QStringList askedAccounts;
    bool confirmsAccount = false;
};

} // namespace quill::test
