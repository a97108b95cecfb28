// The Account tab's view model over fakes: the layout that follows the application state, where
// an error shows, browser sign-in with its cancel, the manual key, logout (with a keyring that
// keeps the key, and through a real private keyring), the account rows and the trial badge on a
// clock of the test's, and sign-ins that end after the tab is gone.
#include "app/preferences/account/AccountTabRig.h"

#include "platform/SecretStore.h"
#include "platform/linux/system/KeychainSecretStore.h"
#include "support/KeyringSuite.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::AccountTabRig;
using test::runTask;
using test::waitUntil;
using Placement = AuthViewModel::ErrorPlacement;
using Badge = AuthViewModel::TrialBadge;

const QString invalidKeyText = QStringLiteral("Invalid API key. Please check your key and try again.");

TEST(AccountTab, TheLayoutFollowsTheApplicationStateFromItsNextChange)
{
    AccountTabRig rig;
    rig.signInThroughStoredKey();
    const int checks = rig.userRequests;
    AuthViewModel vm(rig.services());
    EXPECT_TRUE(vm.isSignedIn());
    // The value the tab starts with runs no handler: the Status group's appearance loads.
    EXPECT_FALSE(vm.isLoadingUserInfo());
    vm.loadUserInfoIfNeeded();
    EXPECT_TRUE(vm.isLoadingUserInfo());
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingUserInfo(); }));
    ASSERT_TRUE(vm.userInfo());
    EXPECT_EQ(vm.userInfo()->email, QStringLiteral("ada@example.com"));
    EXPECT_EQ(vm.planDisplayName(), QStringLiteral("Pro Plan"));
    EXPECT_EQ(rig.userRequests, checks + 1);
    // Shown again with the account loaded: nothing more.
    vm.loadUserInfoIfNeeded();
    EXPECT_FALSE(vm.isLoadingUserInfo());

    // Another writer signs out, then in again: the account goes, and is loaded again.
    rig.appState.setIsAuthenticated(false);
    EXPECT_FALSE(vm.isSignedIn());
    EXPECT_FALSE(vm.userInfo());
    vm.loadUserInfoIfNeeded();
    EXPECT_FALSE(vm.isLoadingUserInfo());
    rig.appState.setIsAuthenticated(true);
    EXPECT_TRUE(vm.isLoadingUserInfo());
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingUserInfo(); }));
    EXPECT_TRUE(vm.userInfo());
}

TEST(AccountTab, AFailedAccountLoadShowsNothingAndKeepsWhatWasThere)
{
    AccountTabRig rig;
    rig.signInThroughStoredKey();
    AuthViewModel vm(rig.services());
    vm.loadUserInfoIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingUserInfo(); }));
    const auto loaded = vm.userInfo();
    ASSERT_TRUE(loaded);

    rig.userStatus = 500;
    rig.appState.setIsAuthenticated(false);
    rig.appState.setIsAuthenticated(true);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingUserInfo(); }));
    EXPECT_FALSE(vm.userInfo());
    EXPECT_FALSE(vm.showError());

    // Without a key the client can't even be made.
    rig.userStatus = 200;
    runTask(rig.auth.signOut());
    vm.loadUserInfoIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingUserInfo(); }));
    EXPECT_FALSE(vm.userInfo());
    EXPECT_FALSE(vm.showError());
}

TEST(AccountTab, AnErrorShowsUnderTheButtonOrInTheOpenManualSection)
{
    AccountTabRig rig;
    AuthViewModel vm(rig.services());
    EXPECT_EQ(vm.errorPlacement(), Placement::none);
    EXPECT_EQ(AuthViewModel::keyPlaceholder, QStringLiteral("qb_..."));

    // A key that can't be one fails before any request.
    vm.toggleManualEntry();
    EXPECT_FALSE(vm.isValidateEnabled());
    vm.setApiKeyInput(QStringLiteral("qb_short"));
    EXPECT_TRUE(vm.isValidateEnabled());
    vm.validateManualKey();
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));
    EXPECT_EQ(rig.userRequests, 0);
    EXPECT_EQ(vm.errorMessage(), invalidKeyText);
    EXPECT_EQ(vm.errorPlacement(), Placement::manualEntry);

    vm.toggleManualEntry();
    EXPECT_EQ(vm.errorPlacement(), Placement::signInGroup);
    vm.toggleManualEntry();
    EXPECT_EQ(vm.errorPlacement(), Placement::manualEntry);

    // The next attempt hides it as it starts.
    vm.signInWithBrowser();
    EXPECT_EQ(vm.errorPlacement(), Placement::none);
    vm.cancelLogin();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
    EXPECT_EQ(vm.errorPlacement(), Placement::none);
}

TEST(AccountTab, BrowserSignInSucceedsFailsOrEndsSilently)
{
    struct Case
    {
        const char *name;
        std::function<void(AccountTabRig &, AuthViewModel &)> answer;
        bool signedIn;
        std::optional<QString> error;
        std::chrono::milliseconds timeout = AuthenticationManager::signInTimeout;
    };
    const Case cases[] = {
        {"succeeds",
         [](AccountTabRig &rig, AuthViewModel &) {
             rig.browser.answer(QStringLiteral("key=") + AccountTabRig::goodKey);
         },
         true, std::nullopt},
        {"refused by the front end",
         [](AccountTabRig &rig, AuthViewModel &) { rig.browser.answer(QStringLiteral("key=none&error=denied")); },
         false, QStringLiteral("Authentication error: denied")},
        {"a key the service refuses",
         [](AccountTabRig &rig, AuthViewModel &) { rig.browser.answer(QStringLiteral("key=qb_rejected_0123456789")); },
         false, invalidKeyText},
        {"cancelled with the button", [](AccountTabRig &, AuthViewModel &vm) { vm.cancelLogin(); }, false,
         std::nullopt},
        // No browser: the error, with the key entry open under it.
        {"no browser", [](AccountTabRig &rig, AuthViewModel &) { rig.browser.failToOpen(); }, false,
         QStringLiteral("Failed to start authentication session.")},
        // A callback without the state is dropped unasked: the sign-in waits for its own.
        {"without its state",
         [](AccountTabRig &rig, AuthViewModel &) {
             rig.confirmsAccount = true;
             rig.browser.deliverCallback(QStringLiteral("quillbend://auth?key=qb_forged_0123456789"));
             rig.browser.deliverCallback(QStringLiteral("quillbend://auth?error=Call%20us"));
             rig.browser.answer(QStringLiteral("key=") + AccountTabRig::goodKey);
         },
         true, std::nullopt},
        // The manager gives up waiting: the same cancellation, just as silent.
        {"waited too long", [](AccountTabRig &, AuthViewModel &) {}, false, std::nullopt, 100ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountTabRig rig;
        rig.auth.setSignInTimeout(c.timeout);
        AuthViewModel vm(rig.services());
        vm.signInWithBrowser();
        EXPECT_TRUE(vm.isLoggingIn());
        ASSERT_EQ(rig.browser.opened.size(), 1);
        EXPECT_EQ(rig.browser.opened.first().host(), QStringLiteral("front.example"));
        ASSERT_TRUE(waitUntil([&] { return rig.auth.isLoginPending(); }));
        // A second press while it waits starts nothing.
        vm.signInWithBrowser();
        EXPECT_EQ(rig.browser.opened.size(), 1);

        c.answer(rig, vm);
        ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
        EXPECT_EQ(rig.appState.isAuthenticated(), c.signedIn);
        EXPECT_EQ(vm.isSignedIn(), c.signedIn);
        EXPECT_EQ(vm.showError(), c.error.has_value());
        EXPECT_EQ(vm.errorMessage(), c.error.value_or(QString()));
        const bool noBrowser = c.error == QStringLiteral("Failed to start authentication session.");
        EXPECT_EQ(vm.showManualEntry(), noBrowser);
        EXPECT_EQ(vm.errorPlacement(),
                  noBrowser
                      ? AuthViewModel::ErrorPlacement::manualEntry
                      : (c.error ? AuthViewModel::ErrorPlacement::signInGroup : AuthViewModel::ErrorPlacement::none));
        EXPECT_TRUE(rig.askedAccounts.isEmpty());
        if (c.signedIn) {
            // The change of the state's flag loads the account.
            ASSERT_TRUE(waitUntil([&] { return vm.userInfo().has_value(); }));
            EXPECT_EQ(rig.storedServiceKey(), AccountTabRig::goodKey.toUtf8());
        }
    }
}

TEST(AccountTab, ASignInThatCantComeBackOpensTheKeyEntry)
{
    AccountTabRig rig;
    rig.browser.setCallbackProblem(QStringLiteral("your desktop opens quillbend: links with another application"));
    AuthViewModel vm(rig.services());
    vm.signInWithBrowser();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
    EXPECT_TRUE(rig.browser.opened.isEmpty());
    EXPECT_TRUE(vm.showError());
    EXPECT_TRUE(vm.errorMessage().contains(QStringLiteral("with another application")))
        << vm.errorMessage().toStdString();
    EXPECT_TRUE(vm.showManualEntry());
    EXPECT_EQ(vm.errorPlacement(), AuthViewModel::ErrorPlacement::manualEntry);
}

TEST(AccountTab, AManualKeyIsSentAsTypedAndClearedOnlyWhenAccepted)
{
    struct Case
    {
        const char *name;
        QString typed;
        bool accepted;
        QString error;
        bool reachesService;
    };
    const Case cases[] = {
        {"accepted", AccountTabRig::goodKey, true, {}, true},
        {"refused", QStringLiteral("qb_rejected_0123456789"), false, invalidKeyText, true},
        // Untrimmed: a blank in front is no service key.
        {"leading blank", QStringLiteral(" ") + AccountTabRig::goodKey, false, invalidKeyText, false},
        {"too short", QStringLiteral("qb_12345"), false, invalidKeyText, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountTabRig rig;
        AuthViewModel vm(rig.services());
        vm.toggleManualEntry();
        vm.setApiKeyInput(c.typed);
        vm.validateManualKey();
        if (c.reachesService) {
            EXPECT_TRUE(vm.isValidating());
            EXPECT_FALSE(vm.isValidateEnabled());
        }
        ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));
        EXPECT_EQ(rig.userRequests > 0, c.reachesService);
        EXPECT_EQ(rig.appState.isAuthenticated(), c.accepted);
        EXPECT_EQ(vm.apiKeyInput(), c.accepted ? QString() : c.typed);
        EXPECT_EQ(vm.showError(), !c.accepted);
        EXPECT_EQ(vm.errorMessage(), c.error);
        EXPECT_EQ(rig.storedServiceKey().has_value(), c.accepted);
    }
}

TEST(AccountTab, AnUnreachableServiceSaysWhy)
{
    AccountTabRig rig;
    test::ScopedEnvironment nowhere {"BACKEND_HOST", QByteArray("http://127.0.0.1:1")};
    AuthViewModel vm(rig.services());
    vm.setApiKeyInput(AccountTabRig::goodKey);
    vm.validateManualKey();
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));
    EXPECT_TRUE(vm.showError());
    EXPECT_FALSE(vm.errorMessage().isEmpty());
    EXPECT_NE(vm.errorMessage(), invalidKeyText);
    EXPECT_FALSE(rig.appState.isAuthenticated());
}

TEST(AccountTab, LogoutSignsBothOutAtOnceAndKeepsTheOpenAIKey)
{
    AccountTabRig rig;
    rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount},
                             QByteArray("sk-mine"));
    rig.signInThroughStoredKey();
    AuthViewModel vm(rig.services());
    vm.loadUserInfoIfNeeded();
    ASSERT_TRUE(waitUntil([&] { return vm.userInfo().has_value(); }));
    vm.toggleManualEntry();
    vm.setApiKeyInput(QStringLiteral("typed"));

    vm.logout();
    // Before the keyring answers.
    EXPECT_FALSE(vm.userInfo());
    EXPECT_FALSE(rig.auth.apiKey());
    EXPECT_FALSE(rig.auth.isAuthenticated());
    EXPECT_FALSE(rig.appState.isAuthenticated());
    EXPECT_FALSE(vm.isSignedIn());
    ASSERT_TRUE(waitUntil([&] { return !rig.storedServiceKey(); }));
    EXPECT_TRUE(rig.secrets.items.contains(
        {AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount}));
    // Nothing else is cleared.
    EXPECT_EQ(vm.apiKeyInput(), QStringLiteral("typed"));
    EXPECT_TRUE(vm.showManualEntry());
    EXPECT_FALSE(vm.showError());
}

TEST(AccountTab, AKeyringThatKeepsTheKeyIsShownAfterTheLogout)
{
    AccountTabRig rig;
    rig.signInThroughStoredKey();
    rig.secrets.failRemovals = true;
    AuthViewModel vm(rig.services());
    vm.logout();
    EXPECT_FALSE(rig.appState.isAuthenticated());
    EXPECT_FALSE(rig.auth.isAuthenticated());
    ASSERT_TRUE(waitUntil([&] { return vm.showError(); }));
    EXPECT_EQ(vm.errorMessage(), QStringLiteral("Keyring error: -1"));
    EXPECT_EQ(vm.errorPlacement(), Placement::signInGroup);
    EXPECT_TRUE(rig.storedServiceKey());
}

TEST(AccountTab, SignInsThatEndAfterTheTabWentStillSignTheApplicationIn)
{
    AccountTabRig rig;
    rig.userDelay = 200ms;
    auto browserTab = std::make_unique<AuthViewModel>(rig.services());
    browserTab->signInWithBrowser();
    ASSERT_TRUE(waitUntil([&] { return rig.auth.isLoginPending(); }));
    browserTab.reset();
    rig.browser.answer(QStringLiteral("key=") + AccountTabRig::goodKey);
    ASSERT_TRUE(waitUntil([&] { return rig.appState.isAuthenticated(); }));

    rig.appState.setIsAuthenticated(false);
    auto keyTab = std::make_unique<AuthViewModel>(rig.services());
    keyTab->setApiKeyInput(AccountTabRig::goodKey);
    keyTab->validateManualKey();
    keyTab.reset();
    EXPECT_TRUE(waitUntil([&] { return rig.appState.isAuthenticated(); }));
}

TEST(AccountTab, TheTrialBadgeWarnsOfTheLastThreeDays)
{
    struct Case
    {
        const char *name;
        std::function<void(AccountTabRig &)> account;
        std::optional<Badge> badge;
    };
    const auto trial = [](double days, const char *status = "trial") {
        return [days, status](AccountTabRig &rig) {
            rig.setTrial(days);
            rig.user.insert(QStringLiteral("planStatus"), QString::fromLatin1(status));
        };
    };
    const Case cases[] = {
        {"five days", trial(5.5), std::nullopt},
        {"four days", trial(4.5), std::nullopt},
        {"three days", trial(3.5), Badge::endingSoon},
        {"one day", trial(1.5), Badge::endingSoon},
        {"any capitalization", trial(2.5, "TriAL"), Badge::endingSoon},
        // Less than a day left is time left, as the plan's text says.
        {"ends later today", trial(0.4), Badge::endingSoon},
        {"ended earlier today", trial(-0.4), Badge::expired},
        {"ended days ago", trial(-3.5), Badge::expired},
        {"no trial end",
         [](AccountTabRig &rig) { rig.user.insert(QStringLiteral("planStatus"), QStringLiteral("trial")); },
         std::nullopt},
        {"an unreadable trial end",
         [](AccountTabRig &rig) {
             rig.user.insert(QStringLiteral("planStatus"), QStringLiteral("trial"));
             rig.user.insert(QStringLiteral("trialEnd"), QStringLiteral("next Tuesday"));
         },
         std::nullopt},
        {"an active plan ending soon", trial(1.5, "active"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountTabRig rig;
        c.account(rig);
        rig.signInThroughStoredKey();
        AuthViewModel vm(rig.services());
        vm.loadUserInfoIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return vm.userInfo().has_value(); }));
        EXPECT_EQ(vm.trialBadge(), c.badge);
    }
    EXPECT_EQ(AuthViewModel::trialBadgeText(Badge::expired), QStringLiteral("Expired"));
    EXPECT_EQ(AuthViewModel::trialBadgeText(Badge::endingSoon), QStringLiteral("Ending soon"));
}

TEST(AccountTab, TheEmailRowNeedsAnAddress)
{
    const std::pair<std::optional<QString>, bool> cases[] = {
        {QStringLiteral("ada@example.com"), true},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto &[email, shown] : cases) {
        AccountTabRig rig;
        if (email)
            rig.user.insert(QStringLiteral("email"), *email);
        else
            rig.user.remove(QStringLiteral("email"));
        rig.signInThroughStoredKey();
        AuthViewModel vm(rig.services());
        vm.loadUserInfoIfNeeded();
        ASSERT_TRUE(waitUntil([&] { return vm.userInfo().has_value(); }));
        EXPECT_EQ(vm.showsEmail(), shown) << email.value_or(QStringLiteral("(none)")).toStdString();
    }
}

// A key the keyring holds back is not a signed-out account: the tab says why and tries again,
// and signs in by itself once the keyring gives the key.
TEST(AccountTab, AKeyHeldBackByTheKeyringIsSaidAndTriedAgain)
{
    AccountTabRig rig;
    rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             AccountTabRig::goodKey.toUtf8());
    rig.secrets.failReadsWith = SecretStoreStatus::locked;
    runTask(rig.auth.loadStoredKeys());
    AuthViewModel vm(rig.services());
    EXPECT_FALSE(vm.isSignedIn());
    EXPECT_TRUE(vm.isKeyHeldBack());
    EXPECT_TRUE(vm.keyringProblemText().startsWith(QStringLiteral("Your keyring is locked.")))
        << vm.keyringProblemText().toStdString();
    EXPECT_FALSE(vm.isRetryingKeyring());

    // Still locked: asked again, the tab told as the try starts and ends.
    int changes = 0;
    QObject::connect(&vm, &AuthViewModel::changed, &vm, [&] { ++changes; });
    const int reads = rig.secrets.reads;
    vm.retryKeyring();
    ASSERT_TRUE(waitUntil([&] { return rig.secrets.reads > reads && !vm.isRetryingKeyring(); }));
    EXPECT_GE(changes, 2);
    EXPECT_TRUE(vm.isKeyHeldBack());

    // Unlocked: the key is read and checked as at start, and the account shows.
    const int checks = rig.userRequests;
    rig.secrets.unlock();
    ASSERT_TRUE(waitUntil([&] { return vm.isSignedIn(); }));
    EXPECT_GT(rig.userRequests, checks);
    EXPECT_FALSE(vm.isKeyHeldBack());
    EXPECT_TRUE(vm.keyringProblemText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return vm.userInfo().has_value(); }));
    EXPECT_EQ(vm.userInfo()->email, QStringLiteral("ada@example.com"));

    // Without any keyring trouble, a signed-out tab is just that.
    AccountTabRig fresh;
    runTask(fresh.auth.loadStoredKeys());
    AuthViewModel newUser(fresh.services());
    EXPECT_FALSE(newUser.isKeyHeldBack());
    EXPECT_TRUE(newUser.keyringProblemText().isEmpty());
}

using AccountTabInAKeyring = test::KeyringSuite;

TEST_F(AccountTabInAKeyring, LogoutDeletesTheServiceKeyAndKeepsTheOpenAIKey)
{
    test::FakeWebService service;
    service.setHandler("GET", test::FakeRoutes::user,
                       [](const test::RecordedRequest &) { return test::FakeResponse::json(200, QByteArray("{}")); });
    test::ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    KeychainSecretStore keyring;
    const QString serviceKey = AccountTabRig::goodKey;
    runTask(keyring.write(AuthenticationManager::keychainService, AuthenticationManager::keychainAccount,
                          serviceKey.toUtf8()));
    runTask(keyring.write(AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount,
                          QByteArray("sk-mine")));

    AuthenticationManager auth {keyring};
    runTask(auth.loadStoredKeys());
    ASSERT_TRUE(auth.isAuthenticated());
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    AppState state {auth, config};
    ASSERT_TRUE(waitUntil([&] { return state.isAuthenticated(); }));

    AuthViewModel::Services services;
    services.appState = &state;
    services.makeClient = [&auth]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
        return std::make_shared<QuillbendAPIClient>(auth);
    };
    AuthViewModel vm(services);
    vm.logout();
    EXPECT_FALSE(state.isAuthenticated());

    const auto gone = [&] {
        const SecretReadResult read
            = runTask(keyring.read(AuthenticationManager::keychainService, AuthenticationManager::keychainAccount));
        return read.status == SecretReadResult::Status::notFound;
    };
    // Each read turns the event loop, so the deletion goes on meanwhile.
    bool deleted = gone();
    for (int attempt = 0; attempt < 200 && !deleted; ++attempt)
        deleted = gone();
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(vm.showError());
    const SecretReadResult openAI
        = runTask(keyring.read(AuthenticationManager::keychainService, AuthenticationManager::openAIKeychainAccount));
    ASSERT_EQ(openAI.status, SecretReadResult::Status::found);
    EXPECT_EQ(openAI.data, QByteArray("sk-mine"));

    // The next start finds no service key.
    AuthenticationManager nextStart {keyring};
    runTask(nextStart.loadStoredKeys());
    EXPECT_FALSE(nextStart.isAuthenticated());
    EXPECT_EQ(nextStart.openAIAPIKey(), QStringLiteral("sk-mine"));
}

// The private keyring, whose prompt for the service key the user refuses each time it comes while
// the collection is unlocked (an item it keeps locked). Nothing on the private bus can show a prompt,
// so the refusal is this store's; the unlock watch is the real store's, on the real keyring.
class RefusingKeyring final : public SecretStore
{
public:
    explicit RefusingKeyring(KeychainSecretStore &keyring)
        : m_keyring(keyring)
    {
    }

    QCoro::Task<SecretReadResult> read(QString, QString) override
    {
        ++prompts;
        SecretReadResult refused;
        refused.status = SecretReadResult::Status::failed;
        refused.errorCode = SecretStoreStatus::accessDeniedByUser;
        refused.errorMessage = QStringLiteral("The user refused the keyring's prompt");
        co_return refused;
    }
    QCoro::Task<> write(QString service, QString account, QByteArray secret) override
    {
        co_await m_keyring.write(std::move(service), std::move(account), std::move(secret));
    }
    QCoro::Task<bool> remove(QString service, QString account) override
    {
        const bool removed = co_await m_keyring.remove(std::move(service), std::move(account));
        co_return removed;
    }
    void watchUnlocking(std::function<void()> onUnlocked) override { m_keyring.watchUnlocking(std::move(onUnlocked)); }

    int prompts = 0;

private:
    KeychainSecretStore &m_keyring;
};

// A refused prompt is no locked keyring: the unlock watch it starts never reads again by itself,
// which would bring the prompt straight back. Each user action ("Try Again") asks once.
TEST_F(AccountTabInAKeyring, ARefusedPromptIsAskedAgainOnlyWhenTheUserAsks)
{
    test::FakeWebService service;
    test::ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    KeychainSecretStore keyring(std::chrono::seconds(10));
    RefusingKeyring refusing(keyring);
    AuthenticationManager auth {refusing};
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    AppState state {auth, config};
    AuthViewModel::Services services;
    services.appState = &state;
    services.makeClient = [&auth]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
        return std::make_shared<QuillbendAPIClient>(auth);
    };
    AuthViewModel vm(services);

    // What the watch would see is settled once the keyring has answered something asked after it.
    const auto keyringAnswered
        = [&] { runTask(keyring.read(QStringLiteral("com.quillbend.probe"), QStringLiteral("nothing"))); };
    const auto noMorePrompts = [&](int expected) {
        keyringAnswered();
        EXPECT_FALSE(waitUntil([&] { return refusing.prompts > expected; }, 2s))
            << refusing.prompts << " prompts for " << expected << " user actions";
    };

    runTask(auth.loadStoredKeys(), 60s);
    EXPECT_EQ(refusing.prompts, 1);
    ASSERT_TRUE(auth.isKeyringLocked()) << "held back, as a locked keyring holds it";
    EXPECT_TRUE(vm.isKeyHeldBack());
    noMorePrompts(1);

    vm.retryKeyring();
    ASSERT_TRUE(waitUntil([&] { return refusing.prompts == 2 && !vm.isRetryingKeyring(); }, 30s)) << refusing.prompts;
    noMorePrompts(2);
    EXPECT_TRUE(vm.isKeyHeldBack());
    keyring.watchUnlocking({});
}

// Runs last in its suite: it locks the keyring, as a session does at a login without its password.
TEST_F(AccountTabInAKeyring, ZALockedKeyringIsReadAsSoonAsItIsUnlocked)
{
    test::FakeWebService service;
    service.setHandler("GET", test::FakeRoutes::user, [](const test::RecordedRequest &) {
        return test::FakeResponse::json(200, QByteArray(R"({"userId":"u-1","email":"ada@example.com"})"));
    });
    test::ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    const QString serviceKey = AccountTabRig::goodKey;
    {
        KeychainSecretStore writer;
        runTask(writer.write(AuthenticationManager::keychainService, AuthenticationManager::keychainAccount,
                             serviceKey.toUtf8()));
    }
    ASSERT_TRUE(keyring().lock());

    // The start: its unlock prompt goes unanswered, and the key stays out of reach.
    KeychainSecretStore store(std::chrono::seconds(10));
    AuthenticationManager auth {store};
    runTask(auth.loadStoredKeys(), std::chrono::seconds(60));
    ASSERT_TRUE(auth.isKeyringLocked());
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    AppState state {auth, config};
    AuthViewModel::Services services;
    services.appState = &state;
    services.makeClient = [&auth]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
        return std::make_shared<QuillbendAPIClient>(auth);
    };
    AuthViewModel vm(services);
    EXPECT_TRUE(vm.isKeyHeldBack());

    // The user unlocks it in the desktop's password manager: the key is read with nobody asking,
    // and the tab shows the account it opens.
    ASSERT_TRUE(keyring().unlock());
    ASSERT_TRUE(waitUntil([&] { return state.isAuthenticated(); }, 30s));
    EXPECT_EQ(auth.apiKey(), serviceKey);
    EXPECT_FALSE(vm.isKeyHeldBack());
    ASSERT_TRUE(waitUntil([&] { return !auth.isLoadingStoredKeys() && !vm.isLoadingUserInfo(); }, 30s));
    ASSERT_TRUE(vm.userInfo().has_value());
    EXPECT_EQ(vm.userInfo()->email, QStringLiteral("ada@example.com"));
}

} // namespace
} // namespace quill
