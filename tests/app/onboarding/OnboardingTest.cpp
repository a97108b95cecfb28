// The onboarding over fakes: the first step from the live state, each move on, the permission
// poll, sign-in against the fake service and browser, the model download that outlives the
// window, the screen-text question, the completion as the shell handles it, and the shortcut
// text.
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/onboarding/OnboardingTestRig.h"
#include "app/onboarding/OnboardingView.h"
#include "app/preferences/ScreenTextConsentDialog.h"
#include "app/shell/MenuBarController.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationNotifier.h"
#include "dictation/TaskHelpers.h"
#include "service/AuthenticationManager.h"
#include "service/NetworkSession.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperModelManager.h"
#include "support/FakeGlobalShortcutsHook.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::OnboardingRig;
using test::runTask;
using test::unreachableAddress;
using test::validKey;
using test::waitUntil;
using Step = OnboardingStep;
using S = AutoDownloadState;

// Waits out a few poll intervals in which nothing is meant to happen.
void letSomeTicksPass()
{
    // The predicate never holds, so this always spends the full 150 ms inside waitUntil; the tests
    // call it to show that the poll ticks in that time changed nothing.
    waitUntil([] { return false; }, 150ms);
}

// Each row sets the live state before the view model exists, and contentShown() then picks the
// first open step. The rows show the order of checks. Signed out leads to login before anything
// else. A pending download with the small model not on disk leads to modelDownload, while any
// other download state, or the model already on disk, passes it. Untrusted input with no running
// shortcuts leads to accessibility. Missing consent leads to screenRecording. A missing microphone
// is passed over and marked skipped; it is never a step of its own.
TEST(OnboardingFlowTest, FirstStepFromTheLiveState)
{
    // Being signed in is tried two ways, through the app state's flag or through the manager's
    // stored key, and both count the same.
    enum class SignedIn { no, appState, manager };
    struct Case
    {
        const char *name;
        SignedIn signedIn;
        S download;
        bool smallOnDisk;
        bool trusted;
        bool hookRunning;
        bool microphone;
        bool consent;
        Step expected;
        bool skippedMicrophone;
        // Only the starts caused by working out the step are counted, not the one the row makes
        // itself before the view model exists.
        int hookStarts; // by the decision
    };
    const Case cases[] = {
        {"signed out", SignedIn::no, S::pending, false, true, true, true, true, Step::login, false, 0},
        {"app state signed in, model pending", SignedIn::appState, S::pending, false, true, true, true, true,
         Step::modelDownload, false, 0},
        {"manager signed in, model pending", SignedIn::manager, S::pending, false, true, true, true, true,
         Step::modelDownload, false, 0},
        {"pending but on disk", SignedIn::appState, S::pending, true, true, true, true, true, Step::complete, false, 0},
        {"in progress", SignedIn::appState, S::inProgress, false, true, true, true, true, Step::complete, false, 0},
        {"completed", SignedIn::appState, S::completed, false, true, true, true, true, Step::complete, false, 0},
        {"skipped", SignedIn::appState, S::skipped, false, true, true, true, true, Step::complete, false, 0},
        {"opted out", SignedIn::appState, S::optedOut, false, true, true, true, true, Step::complete, false, 0},
        {"failed", SignedIn::appState, S::failed, false, true, true, true, true, Step::complete, false, 0},
        {"no synthetic input", SignedIn::appState, S::skipped, false, false, false, true, true, Step::accessibility,
         false, 0},
        {"trusted, shortcuts not running: restarted", SignedIn::appState, S::skipped, false, true, false, true, true,
         Step::complete, false, 1},
        {"no microphone: passed over", SignedIn::appState, S::skipped, false, true, true, false, true, Step::complete,
         true, 0},
        {"no consent", SignedIn::appState, S::skipped, false, true, true, true, false, Step::screenRecording, false, 0},
        {"no microphone, no consent", SignedIn::appState, S::skipped, false, true, true, false, false,
         Step::screenRecording, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        if (c.signedIn == SignedIn::manager)
            rig.signInThroughStoredKey();
        if (c.signedIn == SignedIn::appState)
            rig.appState.setIsAuthenticated(true);
        if (c.smallOnDisk)
            runTask(rig.models.downloadModel(WhisperKitModel::smallEn));
        rig.setDownloadState(c.download);
        rig.permissions.syntheticInput = c.trusted;
        rig.permissions.microphone = c.microphone;
        rig.permissions.screenTextConsent = c.consent;
        // The shortcuts are started before startsBefore is read, so this start is left out of
        // hookStarts.
        if (c.hookRunning)
            rig.hotkeys.start();
        const int startsBefore = rig.hook.startCalls;
        OnboardingViewModel &vm = rig.make();
        QSignalSpy changes(&vm, &OnboardingViewModel::currentStepChanged);

        vm.contentShown();

        EXPECT_EQ(vm.currentStep(), c.expected);
        EXPECT_EQ(vm.skippedMicrophone(), c.skippedMicrophone);
        EXPECT_EQ(rig.hook.startCalls - startsBefore, c.hookStarts);
        // Every step change emitted while the first step is worked out must carry false in its
        // first argument.
        for (const QList<QVariant> &change : changes)
            EXPECT_FALSE(change.at(0).toBool()) << "worked out on show: no animation";
    }
}

TEST(OnboardingFlowTest, EachMoveOnTestsOnlyWhatFollows)
{
    struct Case
    {
        const char *name;
        // The rows hold member function pointers; std::function calls each one with the view model
        // as its object.
        std::function<void(OnboardingViewModel &)> move;
        S download;
        bool microphone;
        bool consent;
        Step expected;
        bool skippedMicrophone;
    };
    // Accessibility is missing throughout: only the moves that begin before it look at it.
    const Case cases[] = {
        {"after sign-in, model offered", &OnboardingViewModel::advanceAfterLogin, S::pending, true, false,
         Step::modelDownload, false},
        {"after sign-in, model not offered", &OnboardingViewModel::advanceAfterLogin, S::skipped, true, false,
         Step::accessibility, false},
        {"after the model: the whole sequence", &OnboardingViewModel::advanceAfterModelDownload, S::pending, true,
         false, Step::accessibility, false},
        {"after accessibility", &OnboardingViewModel::advanceAfterAccessibility, S::pending, true, false,
         Step::screenRecording, false},
        {"after accessibility, no microphone", &OnboardingViewModel::advanceAfterAccessibility, S::pending, false, true,
         Step::complete, true},
        {"after the microphone: not tested again", &OnboardingViewModel::advanceAfterMicrophone, S::pending, false,
         true, Step::complete, false},
    };
    // advanceAfterAccessibility reaches screenRecording although synthetic input is still refused,
    // so it does not look at accessibility again. advanceAfterMicrophone, with no microphone
    // present, leaves skippedMicrophone false because the microphone is not checked again either.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        rig.permissions.syntheticInput = false;
        rig.permissions.microphone = c.microphone;
        rig.permissions.screenTextConsent = c.consent;
        rig.setDownloadState(c.download);
        OnboardingViewModel &vm = rig.make();
        QSignalSpy changes(&vm, &OnboardingViewModel::currentStepChanged);
        c.move(vm);
        EXPECT_EQ(vm.currentStep(), c.expected);
        // Synthetic input is refused in every row, so no move may start the shortcuts.
        EXPECT_EQ(rig.hook.startCalls, 0) << "no shortcut restart without accessibility";
        EXPECT_EQ(vm.skippedMicrophone(), c.skippedMicrophone);
        // Each move emits exactly one step change, even when it passes over several steps on the
        // way.
        ASSERT_EQ(changes.size(), 1);
        EXPECT_TRUE(changes.at(0).at(0).toBool()) << "moves by the user or a poll are animated";
    }
}

// The sound server answers when it can (a hung one after its deadline): the flow never waits for
// it, asks it once however often it looks, and a late "none" marks the step skipped, on the screen
// too; an answer for a flow that is gone is dropped.
TEST(OnboardingFlowTest, TheMicrophoneAnswerComesWhenTheSoundServerGivesIt)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(S::skipped);
    // While answers are held, the fake sound server replies only when answerMicrophoneQuestions is
    // called, which lets the test act before the reply comes.
    rig.permissions.holdMicrophoneAnswers = true;
    rig.permissions.microphone = false;
    OnboardingViewModel &vm = rig.make();
    QSignalSpy changes(&vm, &OnboardingViewModel::stateChanged);

    vm.contentShown();
    // The step is worked out without the microphone answer: skippedMicrophone stays false while
    // the answer is pending.
    EXPECT_EQ(vm.currentStep(), Step::screenRecording);
    EXPECT_FALSE(vm.skippedMicrophone());
    // Hiding, showing again and moving on by hand all happen while one question is outstanding,
    // and none of them asks a second one.
    vm.contentHidden();
    vm.contentShown();
    vm.advanceAfterAccessibility();
    EXPECT_EQ(rig.permissions.microphoneQuestions, 1) << "one question waits for the server";
    ASSERT_EQ(rig.permissions.heldMicrophoneQuestions(), 1);

    // Cleared so that only the emissions caused by the answer are counted.
    changes.clear();
    rig.permissions.answerMicrophoneQuestions();
    ASSERT_TRUE(waitUntil([&] { return vm.skippedMicrophone(); }));
    EXPECT_FALSE(changes.isEmpty()) << "the screen hears of it";
    EXPECT_EQ(vm.currentStep(), Step::screenRecording) << "the answer doesn't move the flow";

    // Answered: the next look asks again; a microphone that appeared doesn't undo the skip.
    rig.permissions.microphone = true;
    vm.contentShown();
    // The first question has been answered, so this show asks a new one.
    EXPECT_EQ(rig.permissions.microphoneQuestions, 2);
    rig.permissions.answerMicrophoneQuestions();
    // The test waits on the number of answers heard rather than on skippedMicrophone, which is
    // already true and so could not show that the second answer arrived.
    ASSERT_TRUE(waitUntil([&] { return rig.permissions.microphoneAnswersHeard() == 2; }));
    EXPECT_TRUE(vm.skippedMicrophone());

    // The flow goes before the server answers.
    vm.contentShown();
    ASSERT_EQ(rig.permissions.heldMicrophoneQuestions(), 1);
    // The view model is destroyed while its question is still held; the late answer must reach the
    // fake, counted as the third, without touching the flow that is gone.
    rig.viewModel.reset();
    rig.permissions.microphone = false;
    rig.permissions.answerMicrophoneQuestions();
    EXPECT_TRUE(waitUntil([&] { return rig.permissions.microphoneAnswersHeard() == 3; }));
}

TEST(OnboardingPollTest, AccessibilityPollMovesOnOrAsksForARestart)
{
    for (const bool hookStarts : {true, false}) {
        SCOPED_TRACE(hookStarts ? "shortcuts start" : "shortcuts still fail");
        OnboardingRig rig;
        rig.appState.setIsAuthenticated(true);
        rig.setDownloadState(S::skipped);
        rig.permissions.syntheticInput = false;
        rig.permissions.screenTextConsent = true;
        OnboardingViewModel &vm = rig.make();
        vm.contentShown();
        ASSERT_EQ(vm.currentStep(), Step::accessibility);

        // Asking again starts the poll, which sets both the permission-polling flag and the
        // running-timer flag.
        vm.checkAccessibilityAgain();
        EXPECT_TRUE(vm.isPollingPermission());
        EXPECT_TRUE(vm.isPolling());
        letSomeTicksPass();
        EXPECT_EQ(vm.currentStep(), Step::accessibility) << "untrusted: the ticks do nothing";
        EXPECT_TRUE(vm.isPolling());

        // startResult is set before the grant, because the poll's restart of the shortcuts is what
        // consumes it.
        rig.hook.startResult = hookStarts;
        const int startsBefore = rig.hook.startCalls;
        rig.permissions.syntheticInput = true;
        // The poll ends once input is trusted, whether or not the shortcuts start after that.
        ASSERT_TRUE(waitUntil([&] { return !vm.isPollingPermission(); }));
        EXPECT_FALSE(vm.isPolling());
        // The grant leads to exactly one more start, the restart of the shortcuts.
        EXPECT_EQ(rig.hook.startCalls, startsBefore + 1) << "stopped and started again";
        EXPECT_EQ(vm.currentStep(), hookStarts ? Step::complete : Step::accessibility);
        // If the shortcuts still fail after the grant, the step stays on accessibility and asks
        // for a restart instead of moving on.
        EXPECT_EQ(vm.needsRestart(), !hookStarts);

        // Nothing clears the prompt; it hands the restart to the shell.
        vm.contentHidden();
        vm.contentShown();
        EXPECT_EQ(vm.needsRestart(), !hookStarts);
        // The rig counts the relaunch; in the test the process goes on running, so any restart
        // prompt stays up.
        vm.relaunchApplication();
        EXPECT_EQ(rig.relaunches, 1);
        EXPECT_EQ(vm.needsRestart(), !hookStarts) << "a restart that couldn't start leaves the prompt";
    }
}

TEST(OnboardingPollTest, OneTimerStoppedByHideAndSkipRestartedOnShow)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(S::skipped);
    rig.permissions.syntheticInput = false;
    GlobalDefaults defaults = rig.config.globalDefaults();
    // The screen-text option is turned off here so that the final check can show that a consent
    // given after the skip did not turn it on.
    defaults.screenshotOCRContextEnabled = false;
    rig.config.setGlobalDefaults(defaults);
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    ASSERT_EQ(vm.currentStep(), Step::accessibility);

    // A second start replaces the first timer.
    vm.startAccessibilityPolling();
    // The second start must replace the first timer; the count below looks at the active QTimer
    // children of the view model.
    vm.startAccessibilityPolling();
    const auto runningTimers = [&] {
        int running = 0;
        for (const QTimer *timer : vm.findChildren<QTimer *>())
            running += timer->isActive() ? 1 : 0;
        return running;
    };
    EXPECT_EQ(runningTimers(), 1);

    // Hidden: the timer stops, the flag stays, and a grant no longer moves the flow.
    vm.contentHidden();
    EXPECT_FALSE(vm.isPolling());
    EXPECT_TRUE(vm.isPollingPermission());
    EXPECT_EQ(runningTimers(), 0);
    // A grant while the view is hidden must neither move the flow nor restart the shortcuts.
    rig.permissions.syntheticInput = true;
    letSomeTicksPass();
    EXPECT_EQ(vm.currentStep(), Step::accessibility);
    EXPECT_EQ(rig.hook.startCalls, 0);

    // Shown again on a step that is still open, with the flag set: the poll runs again.
    rig.permissions.syntheticInput = false;
    vm.contentShown();
    EXPECT_TRUE(vm.isPolling());
    rig.permissions.syntheticInput = true;
    ASSERT_TRUE(waitUntil([&] { return vm.currentStep() == Step::screenRecording; }));

    // The screen's poll, ended by its skip: a consent given afterwards changes nothing.
    vm.startScreenRecordingPolling();
    EXPECT_EQ(runningTimers(), 1);
    vm.skipScreenRecording();
    EXPECT_EQ(vm.currentStep(), Step::complete);
    EXPECT_TRUE(vm.skippedScreenRecording());
    EXPECT_FALSE(vm.isPollingPermission());
    EXPECT_EQ(runningTimers(), 0);
    rig.permissions.screenTextConsent = true;
    letSomeTicksPass();
    // The late consent left the option off, so the skipped poll no longer acts.
    EXPECT_FALSE(rig.config.globalDefaults().screenshotOCRContextEnabled);
}

TEST(OnboardingPollTest, ScreenTextTurnedOnOnlyInAFirstOnboarding)
{
    for (const bool completedBefore : {false, true}) {
        SCOPED_TRACE(completedBefore ? "run again" : "first onboarding");
        OnboardingRig rig;
        rig.appState.setIsAuthenticated(true);
        rig.setDownloadState(S::skipped);
        // The completion flag stored under onboardingCompletedKey marks whether this run is a
        // repeat of an onboarding finished before.
        rig.defaults.setBool(AppDelegate::onboardingCompletedKey, completedBefore);
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.screenshotOCRContextEnabled = false;
        rig.config.setGlobalDefaults(defaults);
        // Saved, so that a store read fresh from the same defaults starts with the option off.
        rig.config.save();
        OnboardingViewModel &vm = rig.make();
        vm.contentShown();
        ASSERT_EQ(vm.currentStep(), Step::screenRecording);

        vm.startScreenRecordingPolling();
        rig.permissions.screenTextConsent = true;
        // The poll sees the consent and finishes the flow on its own.
        ASSERT_TRUE(waitUntil([&] { return vm.currentStep() == Step::complete; }));
        EXPECT_FALSE(vm.isPollingPermission());
        EXPECT_EQ(rig.config.globalDefaults().screenshotOCRContextEnabled, !completedBefore);
        // Saved, not only set.
        AppConfigStore reloaded(rig.defaults);
        EXPECT_EQ(reloaded.globalDefaults().screenshotOCRContextEnabled, !completedBefore);
    }
}

TEST(OnboardingPollTest, ARefusedQuestionBringsTheButtonBack)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(S::skipped);
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    vm.startScreenRecordingPolling();
    // A refused question ends the poll but keeps the flow on the screen step, so the step's button
    // is offered again.
    vm.screenTextRefused();
    EXPECT_FALSE(vm.isPollingPermission());
    EXPECT_FALSE(vm.isPolling());
    EXPECT_EQ(vm.currentStep(), Step::screenRecording);
}

TEST(OnboardingSignInTest, KeysAgainstTheService)
{
    struct Case
    {
        const char *name;
        QString key;
        bool unreachable;
        bool accepted;
        // How many requests reached the fake service's "/user" path.
        qsizetype checks; // requests to "/user"
    };
    // The key with a leading space makes no request at all, yet the field keeps it exactly as
    // typed. With the backend pointed at an address that can't be reached, the fake service sees
    // no request.
    const Case cases[] = {
        {"accepted", validKey, false, true, 1},
        {"rejected", QStringLiteral("qb_rejected") + QString(30, QLatin1Char('r')), false, false, 1},
        {"with white space, sent as typed and refused", QStringLiteral(" ") + validKey, false, false, 0},
        {"service unreachable", validKey, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        // Held in an optional so the variable is set only in the unreachable row and restored when
        // the iteration ends.
        std::optional<test::ScopedEnvironment> unreachable;
        if (c.unreachable)
            unreachable.emplace("BACKEND_HOST", unreachableAddress().toUtf8());
        OnboardingViewModel &vm = rig.make();
        vm.contentShown();
        vm.toggleManualEntry();
        vm.setApiKeyInput(c.key);
        vm.connectWithAPIKey();
        // Each check below waits until validation has ended, whichever way it ended.
        ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));

        EXPECT_EQ(rig.service.requestsTo("/user").size(), c.checks);
        EXPECT_EQ(rig.appState.isAuthenticated(), c.accepted);
        EXPECT_EQ(vm.showError(), !c.accepted);
        EXPECT_EQ(vm.errorMessage().isEmpty(), c.accepted);
        // Emptied only on success.
        EXPECT_EQ(vm.apiKeyInput(), c.accepted ? QString() : c.key);
        EXPECT_EQ(vm.currentStep(), c.accepted ? Step::modelDownload : Step::login);

        // The next attempt clears the shown error as it starts.
        if (!c.accepted) {
            vm.setApiKeyInput(validKey);
            // Starting a new attempt clears the shown error at once, before its result is known.
            vm.connectWithAPIKey();
            EXPECT_FALSE(vm.showError());
            // The test waits for this attempt to end so that no validation is still running when
            // the rig is destroyed.
            ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));
        }
    }
}

TEST(OnboardingSignInTest, BrowserSignInAndItsCancel)
{
    struct Case
    {
        const char *name;
        std::function<void(OnboardingRig &, OnboardingViewModel &)> answer;
        bool signedIn;
        bool error;
        // Rows that leave out the last two fields use the manager's usual timeout and offer no key
        // entry.
        std::chrono::milliseconds timeout = AuthenticationManager::signInTimeout;
        bool offersKeyEntry = false;
    };
    // The usual timeout written out, so that the no-browser row can reach offersKeyEntry, the
    // field after it.
    constexpr std::chrono::milliseconds waitsLong = AuthenticationManager::signInTimeout;
    const Case cases[] = {
        {"succeeds",
         [](OnboardingRig &rig, OnboardingViewModel &) { rig.browser.answer(QStringLiteral("key=") + validKey); }, true,
         false},
        // No browser: the error, and the key entry offered with it.
        {"no browser", [](OnboardingRig &rig, OnboardingViewModel &) { rig.browser.failToOpen(); }, false, true,
         waitsLong, true},
        // Anyone may hand over a callback without the state: it is dropped unasked, and the
        // sign-in waits for its own.
        {"without its state",
         [](OnboardingRig &rig, OnboardingViewModel &) {
             // The account would be confirmed if asked, yet askedAccounts stays empty below, so
             // the callbacks without the sign-in's state never get that far.
             rig.confirmsAccount = true;
             rig.browser.deliverCallback(QStringLiteral("quillbend://auth?key=qb_forged_0123456789"));
             rig.browser.deliverCallback(QStringLiteral("quillbend://auth?error=Call%20us"));
             rig.browser.answer(QStringLiteral("key=") + validKey);
         },
         true, false},
        {"fails", [](OnboardingRig &rig, OnboardingViewModel &) { rig.browser.answer(QStringLiteral("error=denied")); },
         false, true},
        // The manager gives up waiting: the same cancellation, shown as nothing.
        {"cancelled", [](OnboardingRig &, OnboardingViewModel &) {}, false, false, 100ms},
        {"cancelled by the button", [](OnboardingRig &, OnboardingViewModel &vm) { vm.cancelLogin(); }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        rig.setDownloadState(S::skipped);
        // The timeout is set per row, before the sign-in starts.
        rig.auth.setSignInTimeout(c.timeout);
        OnboardingViewModel &vm = rig.make();
        vm.contentShown();
        vm.startOAuthLogin();
        EXPECT_TRUE(vm.isLoggingIn());
        // The test waits until the manager is really waiting, so the answer reaches a sign-in that
        // is in progress.
        ASSERT_TRUE(waitUntil([&] { return rig.auth.isLoginPending(); }));
        c.answer(rig, vm);
        ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));

        EXPECT_EQ(rig.appState.isAuthenticated(), c.signedIn);
        EXPECT_EQ(rig.broughtForward, c.signedIn ? 1 : 0) << "the window comes back from the browser";
        EXPECT_EQ(vm.showError(), c.error);
        EXPECT_EQ(vm.errorMessage().isEmpty(), !c.error);
        // After a successful sign-in, the skipped download and the rig's default permissions leave
        // screenRecording as the next open step.
        EXPECT_EQ(vm.currentStep(), c.signedIn ? Step::screenRecording : Step::login);
        EXPECT_EQ(vm.showManualEntry(), c.offersKeyEntry);
        if (c.offersKeyEntry) {
            EXPECT_EQ(vm.errorMessage(), QStringLiteral("Failed to start authentication session."));
        }
        EXPECT_TRUE(rig.askedAccounts.isEmpty());
    }
}

TEST(OnboardingSignInTest, KeyringThatKeepsTheKeySaysWhy)
{
    OnboardingRig rig;
    // A locked keyring: the returning user's key is there but can't be read.
    rig.secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             validKey.toUtf8());
    // Reads fail while the key is still stored, which is the returning user with a locked keyring.
    rig.secrets.failReadsWith = 4;
    // The keys are loaded before the view model exists, so the error is there on the very first
    // show.
    runTask(rig.auth.loadStoredKeys());
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    EXPECT_EQ(vm.currentStep(), Step::login);
    EXPECT_TRUE(vm.showError());
    EXPECT_TRUE(vm.errorMessage().startsWith(QStringLiteral("Your keyring is locked.")))
        << vm.errorMessage().toStdString();

    // Once the keyring answers, there is nothing to say.
    rig.secrets.failReadsWith.reset();
    // Reads now succeed, and loading again finds the key.
    runTask(rig.auth.loadStoredKeys());
    // The key read at last is checked with the service (once per change it saw): answered before
    // the test ends.
    EXPECT_TRUE(waitUntil([&] { return rig.appState.isAuthenticated(); }));
    // The test waits until the shared network session has no QNetworkReply children left, so no
    // check is still running when the test ends.
    EXPECT_TRUE(waitUntil([] { return networkSession().findChildren<QNetworkReply *>().isEmpty(); }));
    // A fresh rig has an empty keyring; a key that is simply absent is not a keyring problem, so
    // no error is shown.
    OnboardingRig fresh;
    runTask(fresh.auth.loadStoredKeys());
    OnboardingViewModel &newUser = fresh.make();
    newUser.contentShown();
    EXPECT_FALSE(newUser.showError());
    // The successful reload also cleared the original rig's keyring problem.
    EXPECT_FALSE(rig.auth.keyringProblem().has_value());
}

TEST(OnboardingSignInTest, BothSignInsMayRunAtOnce)
{
    OnboardingRig rig;
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    vm.startOAuthLogin();
    vm.setApiKeyInput(validKey);
    // The key is validated while the browser sign-in is still pending.
    vm.connectWithAPIKey();
    EXPECT_TRUE(vm.isLoggingIn());
    EXPECT_TRUE(vm.isValidating());
    ASSERT_TRUE(waitUntil([&] { return !vm.isValidating(); }));
    EXPECT_TRUE(rig.appState.isAuthenticated());
    // Cancelling the browser sign-in after the key was accepted shows no error.
    vm.cancelLogin();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
    EXPECT_FALSE(vm.showError());
}

TEST(OnboardingSignInTest, SignUpOpensTheFrontEndPageOnly)
{
    struct Case
    {
        const char *name;
        QByteArray frontend;
        QString opened; // empty: nothing
    };
    // Only http and https hosts are used, each with "/writing-canvas?mode=signup" appended.
    // Another scheme, or a host that is not a valid address, opens nothing.
    const Case cases[] = {
        {"the front end set", "https://front.example",
         QStringLiteral("https://front.example/writing-canvas?mode=signup")},
        {"plain http", "http://127.0.0.1:8080", QStringLiteral("http://127.0.0.1:8080/writing-canvas?mode=signup")},
        {"another scheme", "file:///etc", QString()},
        {"not an address", "https://exa mple.com", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        // The front-end host is set for this iteration only and restored when it ends.
        const test::ScopedEnvironment frontend("FRONTEND_HOST", c.frontend);
        OnboardingViewModel &vm = rig.make();
        vm.openSignUpPage();
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(rig.opener.opened.isEmpty());
        } else {
            ASSERT_EQ(rig.opener.opened.size(), 1);
            EXPECT_EQ(rig.opener.opened.first().toString(), c.opened);
        }
    }
}

TEST(OnboardingModelTest, BackgroundDownloadOutlivesTheWindow)
{
    struct Case
    {
        const char *name;
        bool fails;
        bool closeFirst; // the onboarding is gone before the download ends
    };
    for (const Case c : {Case {"completes", false, false}, Case {"fails", true, false},
                         Case {"completes after the window closed", false, true},
                         Case {"fails after the window closed", true, true}}) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig;
        rig.appState.setIsAuthenticated(true);
        STTConfig stt = rig.config.sttConfig();
        // The user's chosen model is tinyEn, while the download started from this step is smallEn;
        // the checks below show that the download does not change the choice.
        stt.whisperKitModel = WhisperKitModel::tinyEn;
        rig.config.setSttConfig(stt);
        if (c.fails)
            rig.engine.downloadFailure = QStringLiteral("no network");
        // The gate holds the fake download open, so its in-progress state can be seen before it
        // ends.
        rig.engine.downloadGate.hold();
        OnboardingViewModel &vm = rig.make();
        vm.contentShown();
        ASSERT_EQ(vm.currentStep(), Step::modelDownload);

        vm.startModelDownload();
        // The state becomes inProgress as the download starts and is already saved; the second
        // check reads it through a new store built from the same defaults.
        EXPECT_EQ(rig.config.sttConfig().autoDownloadState, S::inProgress) << "at once";
        EXPECT_EQ(AppConfigStore(rig.defaults).sttConfig().autoDownloadState, S::inProgress) << "and saved";
        // The step shows the download while it runs; "Continue" leaves it running.
        EXPECT_EQ(vm.currentStep(), Step::modelDownload);
        EXPECT_TRUE(vm.isDownloadingRecommendedModel());
        if (c.closeFirst) {
            vm.continueAfterModelDownload();
            EXPECT_NE(vm.currentStep(), Step::modelDownload);
            // The view model is destroyed while the download is still running.
            rig.viewModel.reset();
        }

        rig.engine.downloadGate.release();
        // The test waits on the config rather than on the view model, which may no longer exist.
        ASSERT_TRUE(waitUntil([&] { return rig.config.sttConfig().autoDownloadState != S::inProgress; }));
        if (!c.closeFirst) {
            // Done: the flow moves on by itself; failed: the step says why and offers it again.
            ASSERT_TRUE(waitUntil([&] { return vm.currentStep() != Step::modelDownload || vm.showsModelFailure(); }));
            EXPECT_EQ(vm.currentStep() == Step::modelDownload, c.fails);
            EXPECT_EQ(vm.modelDownloadError().contains(QStringLiteral("no network")), c.fails);
        }
        const STTConfig after = rig.config.sttConfig();
        EXPECT_EQ(after.autoDownloadState, c.fails ? S::failed : S::completed);
        // smallEn is recorded as downloaded only when the download succeeded.
        EXPECT_EQ(after.whisperKitDownloadedModels.count(WhisperKitModel::smallEn), c.fails ? 0 : 1);
        EXPECT_EQ(after.whisperKitModel, WhisperKitModel::tinyEn) << "the chosen model is the user's";
        // Only a successful download is prewarmed.
        EXPECT_EQ(rig.prewarmed,
                  c.fails ? QList<WhisperKitModel> {} : QList<WhisperKitModel> {WhisperKitModel::smallEn});
        // The final state is saved as well as set.
        EXPECT_EQ(AppConfigStore(rig.defaults).sttConfig().autoDownloadState, after.autoDownloadState);
    }
}

TEST(OnboardingModelTest, FailedDownloadIsRetriedOnTheStep)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.engine.downloadFailure = QStringLiteral("no network");
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    ASSERT_EQ(vm.currentStep(), Step::modelDownload);
    vm.startModelDownload();
    // The failure is shown on the step and stored as failed.
    ASSERT_TRUE(waitUntil([&] { return vm.showsModelFailure(); }));
    EXPECT_EQ(rig.config.sttConfig().autoDownloadState, S::failed);

    // Retry: the error goes as the download starts again, and this time it succeeds.
    rig.engine.downloadFailure.reset();
    rig.engine.downloadGate.hold();
    // A retry hides the error and stores inProgress at once, before the new download ends.
    vm.startModelDownload();
    EXPECT_FALSE(vm.showsModelFailure());
    EXPECT_EQ(rig.config.sttConfig().autoDownloadState, S::inProgress);
    rig.engine.downloadGate.release();
    // This time the download succeeds, and the flow moves past the step by itself.
    ASSERT_TRUE(waitUntil([&] { return vm.currentStep() != Step::modelDownload; }));
    EXPECT_EQ(rig.config.sttConfig().autoDownloadState, S::completed);
}

TEST(OnboardingModelTest, SkipIsStoredAndTheStepNotOfferedAgain)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    OnboardingViewModel &vm = rig.make();
    vm.contentShown();
    ASSERT_EQ(vm.currentStep(), Step::modelDownload);
    vm.skipModelDownload();
    // The skip is saved, as a store read fresh from the defaults shows.
    EXPECT_EQ(AppConfigStore(rig.defaults).sttConfig().autoDownloadState, S::skipped);
    EXPECT_NE(vm.currentStep(), Step::modelDownload);
    // Skipping never starts a download.
    EXPECT_EQ(rig.engine.downloadCount, 0);
    vm.contentHidden();
    vm.contentShown();
    // After hiding and showing again, the saved skip keeps the step from being offered.
    EXPECT_NE(vm.currentStep(), Step::modelDownload);
}

TEST(OnboardingShortcutTextTest, WrittenAsTheDesktopWritesThem)
{
    struct Case
    {
        QStringList modifiers;
        QString key;
        QString expected;
    };
    // Modifier names are matched without regard to case and mapped to Alt, Super, Ctrl and Shift,
    // then written in the fixed order Ctrl, Alt, Shift, Super, whatever order they came in; fn and
    // hyper are dropped. Only the lower-case key "space" becomes "Space". Every other key is
    // upper-cased, so "Space" becomes "SPACE" and "f5" becomes "F5".
    const Case cases[] = {
        {{"option", "cmd"}, "d", "Alt+Super+D"},
        {{}, "space", "Space"},
        {{}, "Space", "SPACE"},
        {{"control", "shift"}, "space", "Ctrl+Shift+Space"},
        {{"SHIFT", "Ctrl", "Alt", "Command"}, "v", "Ctrl+Alt+Shift+Super+V"},
        {{"shift", "control"}, "space", "Ctrl+Shift+Space"},
        {{"fn", "hyper", "shift"}, "f5", "Shift+F5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(OnboardingViewModel::hotkeyDisplayString(c.modifiers, c.key), c.expected);
    }
    // Raw step values run from 0 to 5, with 5 mapping to complete; -1 and 6 give no step.
    EXPECT_FALSE(onboardingStepFromRaw(-1));
    EXPECT_EQ(onboardingStepFromRaw(5), Step::complete);
    EXPECT_FALSE(onboardingStepFromRaw(6));
}

// Where the desktop binds the shortcuts, the completion screen shows the keys it assigned, as it
// changes them; elsewhere the configured keys.
TEST(OnboardingShortcutTextTest, TheDesktopsKeysWhereItBindsThem)
{
    OnboardingRig rig;
    // Without the desktop route, the configured shortcut is shown.
    EXPECT_EQ(rig.make().dictationShortcut(), QStringLiteral("Ctrl+Shift+Space"));

    test::FakeGlobalShortcutsHook portal;
    HotkeyManager portalHotkeys {rig.defaults, portal};
    // The shortcuts go through the desktop portal, which assigns the keys itself.
    portalHotkeys.setRoute(ShortcutRoute::desktopPortal);
    portalHotkeys.start();
    // A copy of the rig's services with only the hotkeys swapped for the portal-routed manager.
    OnboardingViewModel::Services services = rig.services();
    services.hotkeys = &portalHotkeys;
    OnboardingViewModel vm(services);
    // The shortcuts have been asked for but not assigned yet, so no keys are shown.
    EXPECT_EQ(vm.dictationShortcut(), QString()) << "asked for, not assigned yet";
    EXPECT_EQ(vm.pasteLastShortcut(), QString());
    QSignalSpy changed(&vm, &OnboardingViewModel::stateChanged);
    // Only the dictation shortcut is assigned, so the paste shortcut stays empty after it.
    portal.assign({{HotkeyManager::dictationShortcutId, QStringLiteral("Ctrl+Alt+D")}});
    // A single assignment causes exactly one state change.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(vm.dictationShortcut(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(vm.pasteLastShortcut(), QString());
}

// The completion through the shell: the window made by the controller holds the onboarding.
TEST(OnboardingShellTest, CompletionClosesTheWindowAndShortcutsOpenPreferences)
{
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(S::skipped);
    rig.permissions.screenTextConsent = true;
    ActivationPolicy activation;
    DictationLatencyTracker latency;
    MenuBarController::Services services;
    services.auth = &rig.auth;
    services.hotkeys = &rig.hotkeys;
    services.config = &rig.config;
    services.latencyTracker = &latency;
    services.activation = &activation;
    // A short tray grace period keeps the controller's waits short in the test.
    services.trayGracePeriod = 20ms;
    // The controller calls this to fill the onboarding window it creates, here with a view over
    // the rig's services.
    services.fillOnboardingWindow = [&](ShellWindow *window) { OnboardingView::install(window, rig.services()); };
    MenuBarController controller(std::move(services), {});

    // Before the window exists nobody listens.
    DictationNotifier::shared().postOpenPreferencesHotkeys();
    EXPECT_FALSE(controller.preferencesWindow());

    controller.showOnboardingWindow();
    ShellWindow *window = controller.onboardingWindow();
    ASSERT_TRUE(window);
    auto *view = window->findChild<OnboardingView *>();
    ASSERT_TRUE(view);
    // Signed in, download skipped, consent given and the rig's other defaults leave no step open,
    // so the window opens on completion.
    EXPECT_EQ(view->viewModel()->currentStep(), Step::complete);

    // Customizing the shortcuts opens preferences and leaves the onboarding window open.
    window->findChild<QAbstractButton *>(QStringLiteral("customizeShortcuts"))->click();
    ASSERT_TRUE(controller.preferencesWindow());
    EXPECT_TRUE(window->isVisible()) << "the onboarding stays";
    controller.preferencesWindow()->close();

    // Starting dictation saves the completion, hides the window and puts activation back into
    // accessory mode.
    window->findChild<QAbstractButton *>(QStringLiteral("startDictating"))->click();
    EXPECT_TRUE(rig.defaults.boolValue(AppDelegate::onboardingCompletedKey).value_or(false));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(activation.mode(), ActivationPolicy::Mode::accessory);
}

// The widgets over the view model, offscreen.
struct ViewRig : OnboardingRig
{
    ViewRig()
    {
        // make() creates the view model before the view that is built over it.
        make();
        view = std::make_unique<OnboardingView>(viewModel.get());
        view->resize(500, 600);
    }
    // The view is destroyed first, while the view model it was built over still exists.
    ~ViewRig() { view.reset(); }

    template<typename T = QWidget> T *find(const char *name) const
    {
        // Widgets are found by object name; the type defaults to QWidget.
        return view->findChild<T *>(QString::fromLatin1(name));
    }
    bool shows(const char *name) const
    {
        QWidget *widget = find(name);
        // isVisibleTo asks whether the widget would show as part of the view, which tests that
        // widget's own state.
        return widget && widget->isVisibleTo(view.get());
    }

    std::unique_ptr<OnboardingView> view;
};

TEST(OnboardingViewTest, OneErrorInOnePlaceMovingWithTheKeyEntry)
{
    ViewRig rig;
    rig.view->show();
    OnboardingViewModel &vm = *rig.viewModel;
    ASSERT_EQ(vm.currentStep(), Step::login);
    EXPECT_FALSE(rig.shows("cancelSignIn"));

    // While the browser is out the button waits and the sign-in can be given up.
    rig.find<QAbstractButton>("signInButton")->click();
    // While the browser is out, the sign-in button is disabled and the cancel button is shown.
    EXPECT_FALSE(rig.find("signInButton")->isEnabled());
    EXPECT_TRUE(rig.shows("cancelSignIn"));
    rig.find<QAbstractButton>("cancelSignIn")->click();
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
    EXPECT_TRUE(rig.find("signInButton")->isEnabled());
    EXPECT_FALSE(rig.shows("cancelSignIn"));
    // A cancelled sign-in leaves no error on the screen.
    EXPECT_FALSE(rig.shows("buttonError")) << "a cancel shows nothing";

    rig.find<QAbstractButton>("signInButton")->click();
    rig.browser.answer(QStringLiteral("error=denied"));
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoggingIn(); }));
    const QString message = vm.errorMessage();
    ASSERT_FALSE(message.isEmpty());
    EXPECT_TRUE(rig.shows("buttonError"));
    EXPECT_FALSE(rig.shows("fieldError"));
    // A denied sign-in shows its error under the button only, with the view model's exact message.
    EXPECT_EQ(rig.find<QLabel>("buttonErrorText")->text(), message);

    // Opening the key entry moves it under the field, closing it moves it back: never cleared.
    rig.find<QAbstractButton>("keyToggle")->click();
    EXPECT_FALSE(rig.shows("buttonError"));
    EXPECT_TRUE(rig.shows("fieldError"));
    EXPECT_EQ(rig.find<QLabel>("fieldErrorText")->text(), message);
    rig.find<QAbstractButton>("keyToggle")->click();
    EXPECT_TRUE(rig.shows("buttonError"));
    EXPECT_FALSE(rig.shows("fieldError"));
}

TEST(OnboardingViewTest, KeyFieldIsMaskedAndOnlyConnectSendsIt)
{
    ViewRig rig;
    rig.view->show();
    rig.find<QAbstractButton>("keyToggle")->click();
    auto *field = rig.find<QLineEdit>("apiKeyField");
    ASSERT_TRUE(field && field->isVisible());
    // The key is masked, and the placeholder shows the key's prefix.
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("qb_..."));
    auto *connectButton = rig.find<QAbstractButton>("connectButton");
    EXPECT_FALSE(connectButton->isEnabled()) << "nothing typed";

    QTest::keyClicks(field, QStringLiteral("qb_rejected") + QString(30, QLatin1Char('r')));
    EXPECT_TRUE(connectButton->isEnabled());
    // Pressing Return in the field does not start validation; only the connect button does.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(rig.viewModel->isValidating()) << "Return does nothing";
    connectButton->click();
    // During validation both the button and the field are disabled.
    EXPECT_FALSE(connectButton->isEnabled());
    EXPECT_FALSE(field->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !rig.viewModel->isValidating(); }));
    EXPECT_TRUE(rig.shows("fieldError"));
    // A refused key shows its error under the field and stays in it.
    EXPECT_FALSE(field->text().isEmpty()) << "a refused key stays";
}

TEST(OnboardingViewTest, ModelScreenShowsARunningDownload)
{
    ViewRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.view->show();
    rig.viewModel->contentShown();
    ASSERT_EQ(rig.viewModel->currentStep(), Step::modelDownload);
    EXPECT_TRUE(rig.shows("downloadButton"));
    EXPECT_FALSE(rig.shows("downloading"));

    // The launch's own download of the same model.
    rig.engine.downloadGate.hold();
    // The download is started outside the view model, the way a launch would start it, and the
    // step must still notice it.
    detachTask(rig.models.downloadModel(WhisperKitModel::smallEn), "The launch's download");
    // While the model's download runs, the step shows the download in progress in place of the
    // button.
    ASSERT_TRUE(waitUntil([&] { return rig.shows("downloading"); }));
    EXPECT_FALSE(rig.shows("downloadButton"));
    rig.engine.downloadGate.release();
    ASSERT_TRUE(waitUntil([&] { return rig.models.downloadingModels().isEmpty(); }));
    // Once nothing is downloading, the button comes back.
    EXPECT_TRUE(rig.shows("downloadButton"));
}

TEST(OnboardingViewTest, AccessibilityScreenFacesInOrder)
{
    ViewRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(S::skipped);
    rig.permissions.syntheticInput = false;
    rig.view->show();
    ASSERT_EQ(rig.viewModel->currentStep(), Step::accessibility);
    // The text names XTest as the missing piece.
    EXPECT_TRUE(rig.find<QLabel>("missingPiece")->text().contains(QStringLiteral("XTest")));

    // Joins the names of the visible faces, so each expectation below also proves that only one
    // face is shown at a time.
    const auto faces = [&] {
        return QStringList {rig.shows("restartPrompt") ? "restart" : "",
                            rig.shows("accessibilityWaiting") ? "waiting" : "", rig.shows("checkAgain") ? "button" : ""}
            .join(QString());
    };
    EXPECT_EQ(faces(), QStringLiteral("button"));
    rig.find<QAbstractButton>("checkAgain")->click();
    EXPECT_EQ(faces(), QStringLiteral("waiting"));
    // With the shortcuts failing to start after the grant, the screen turns to the restart prompt.
    rig.hook.startResult = false;
    rig.permissions.syntheticInput = true;
    ASSERT_TRUE(waitUntil([&] { return rig.viewModel->needsRestart(); }));
    EXPECT_EQ(faces(), QStringLiteral("restart"));
    rig.find<QAbstractButton>("restartButton")->click();
    EXPECT_EQ(rig.relaunches, 1);
}

TEST(ScreenTextConsentDialogTest, AllowRecordsAndSwitchesTheInterfaceOnOnlyWhenOff)
{
    enum class Answer { allow, dontAllow, close };
    struct Case
    {
        const char *name;
        // Whether the accessibility interface is already on before the dialog answers.
        bool atSpiOn;
        Answer answer;
        bool consent;
        // How many times the dialog is expected to turn the interface on.
        int enableCalls;
    };
    const Case cases[] = {
        {"allow, interface off", false, Answer::allow, true, 1},
        {"allow, interface on", true, Answer::allow, true, 0},
        {"don't allow", false, Answer::dontAllow, false, 0},
        {"closed", false, Answer::close, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePermissions permissions;
        permissions.atSpiEnabled = c.atSpiOn;
        QWidget parent;
        parent.show();
        // Created on the heap with a parent; the QPointer becomes null once the dialog deletes
        // itself.
        auto *dialog = new ScreenTextConsentDialog(permissions, &parent);
        QPointer<ScreenTextConsentDialog> guard(dialog);
        QSignalSpy answered(dialog, &ScreenTextConsentDialog::answered);
        dialog->open();
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        ASSERT_TRUE(buttons);
        QStringList texts;
        for (QAbstractButton *button : buttons->buttons())
            texts << button->text();
        // The dialog offers exactly two buttons.
        EXPECT_EQ(texts.size(), 2);
        for (QAbstractButton *button : buttons->buttons()) {
            if ((c.answer == Answer::allow && button->text() == QStringLiteral("Allow"))
                || (c.answer == Answer::dontAllow && button->text() == QStringLiteral("Don't Allow")))
                button->click();
        }
        // Closing the window without choosing counts as refusing.
        if (c.answer == Answer::close)
            dialog->close();
        // Each way out, closing included, emits exactly one answer.
        ASSERT_EQ(answered.size(), 1);
        EXPECT_EQ(answered.at(0).at(0).toBool(), c.consent);
        EXPECT_EQ(permissions.screenTextConsent, c.consent);
        // The interface is turned on only when the user allows and it was off.
        EXPECT_EQ(permissions.enableAtSpiCalls, c.enableCalls);
        EXPECT_TRUE(waitUntil([&] {
            // Deferred deletes are run by hand here, so a deleteLater on close can take effect and
            // null the guard.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return guard.isNull();
        })) << "deleted once closed";
    }
}

} // namespace
} // namespace quill
