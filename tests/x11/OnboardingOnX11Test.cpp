// The onboarding on a real X server: a display without XTest is reported untrusted and the
// Accessibility screen names what is missing; a sound server that hangs while the flow asks it
// for a microphone never holds up the window; and every screen and face as a user sees it, light
// and dark (screenshots in test-artifacts/onboarding/).
#include "app/AppDelegate.h"
#include "app/onboarding/OnboardingTestRig.h"
#include "app/onboarding/OnboardingView.h"
#include "app/preferences/ScreenTextConsentDialog.h"
#include "app/shell/ShellWindow.h"
#include "dictation/TaskHelpers.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Permissions.h"
#include "support/PulseAudioDaemon.h"

#include "X11TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/onboarding");

QString accessibilityProblem()
{
    // The launch's own words for a display without what the shortcuts need.
    AppDelegate delegate {AppDelegate::Services {}};
    return delegate.hotkeyFailureReason(false);
}

TEST(OnboardingOnX11Test, DisplayWithoutXTestIsUntrustedAndTheScreenSaysWhy)
{
    {
        // The first connection, store and microphone are destroyed at the end of this block,
        // before the bare server starts. Finding the test's own display trusted shows that the
        // untrusted result below comes only from the missing extension.
        X11Connection withXTest(x11Display().displayName());
        InMemoryKeyValueStore store;
        AudioSourceInput microphone;
        X11Permissions permissions(withXTest, store, microphone);
        EXPECT_TRUE(permissions.isAccessibilityTrusted()) << "the test's own display has XTest";
    }
    // A second Xvfb at 640x480 with 24-bit depth; "-extension XTEST" turns that extension off on
    // this server alone. If startup fails, the server's own reason is printed.
    XvfbDisplay bare;
    ASSERT_TRUE(bare.start(QStringLiteral("640x480x24"), {QStringLiteral("-extension"), QStringLiteral("XTEST")}))
        << bare.failureReason().toStdString();
    X11Connection connection(bare.displayName());
    InMemoryKeyValueStore store;
    AudioSourceInput microphone;
    X11Permissions permissions(connection, store, microphone);
    EXPECT_FALSE(permissions.isAccessibilityTrusted());
    EXPECT_FALSE(permissions.canPostSyntheticInput());

    // Signed in and with the download skipped, the rig's fakes leave accessibility as the first
    // open step. The real permissions object replaces the rig's own.
    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(AutoDownloadState::skipped);
    OnboardingViewModel::Services services = rig.services();
    services.permissions = &permissions;
    services.accessibilityProblem = accessibilityProblem();
    ShellWindow window(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
    OnboardingView *view = OnboardingView::install(&window, std::move(services));
    window.show();
    EXPECT_EQ(view->viewModel()->currentStep(), OnboardingStep::accessibility);
    // The missing-piece label is looked up by object name; asserting on it guards the text check
    // from a null pointer.
    const auto *missing = view->findChild<QLabel *>(QStringLiteral("missingPiece"));
    ASSERT_TRUE(missing && missing->isVisible());
    EXPECT_TRUE(missing->text().contains(QStringLiteral("XTest"))) << missing->text().toStdString();
    EXPECT_TRUE(view->findChild<QWidget *>(QStringLiteral("checkAgain"))->isVisible());
}

// The flow asks the sound server whether there is a microphone as it passes that step. Asked while
// the server hangs (stopped), the answer waits for the server's deadline on the capture thread;
// the window's event loop turns all the while, and the late answer marks the step skipped. The
// longest stall of the event loop is printed.
TEST(OnboardingOnX11Test, AHungSoundServerNeverHoldsUpTheWindow)
{
    // Before any hang, the live daemon must report a microphone. A later skipped microphone can
    // then come only from the stopped server.
    PulseAudioDaemon sound;
    ASSERT_TRUE(sound.start()) << sound.failureReason().toStdString();
    X11Connection connection(x11Display().displayName());
    InMemoryKeyValueStore store;
    AudioSourceInput microphone;
    X11Permissions permissions(connection, store, microphone);
    EXPECT_TRUE(runTask(permissions.hasMicrophone())) << "the daemon's microphone, while it answers";

    OnboardingRig rig;
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(AutoDownloadState::skipped);
    OnboardingViewModel::Services services = rig.services();
    services.permissions = &permissions;
    ShellWindow window(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
    OnboardingView *view = OnboardingView::install(&window, std::move(services));
    const OnboardingViewModel &vm = *view->viewModel();

    // The guard resumes the daemon on every exit from the test, failed ASSERTs included, so the
    // server is never left stopped.
    ASSERT_TRUE(sound.pause()) << sound.failureReason().toStdString();
    const auto resume = qScopeGuard([&] { sound.resume(); });
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;
    int ticks = 0;
    // Every 5 ms tick stores the gap since the previous one; restart() returns that gap and starts
    // counting again. If the loop blocked for 800 ms, one tick would record about 800.
    QTimer beat;
    beat.setInterval(5);
    QObject::connect(&beat, &QTimer::timeout, &beat, [&] {
        longestStall = std::max(longestStall, sinceTick.restart());
        ++ticks;
    });
    QElapsedTimer asked;
    asked.start();
    sinceTick.start();
    beat.start();
    window.show(); // the step is worked out now, and the question asked
    const qint64 decidedAfter = asked.elapsed();
    // The step moves on to screen recording at once, while the microphone's answer is still out.
    EXPECT_EQ(vm.currentStep(), OnboardingStep::screenRecording) << "decided without the answer";
    EXPECT_FALSE(vm.skippedMicrophone());

    ASSERT_TRUE(waitUntil([&] { return vm.skippedMicrophone(); }, 60s)) << "a server that never answers has none";
    const qint64 answeredAfter = asked.elapsed();
    beat.stop();
    // The gap after the last tick counts too, in case the loop stalled once the timer had fired
    // for the last time.
    longestStall = std::max(longestStall, sinceTick.elapsed());
    std::printf("Hung sound server: step decided after %lld ms, answer after %lld ms; the event loop turned %d "
                "times, longest stall %lld ms\n",
                static_cast<long long>(decidedAfter), static_cast<long long>(answeredAfter), ticks,
                static_cast<long long>(longestStall));
    // Asked on the main thread, the question stalled the loop for the whole hang (the server's
    // deadline) at once.
    EXPECT_LT(longestStall, answeredAfter / 2);
    // At one tick per 5 ms, more than ten ticks show the loop kept turning during the wait. In the
    // check above, an answer after 5000 ms allows no stall of 2500 ms or more.
    EXPECT_GT(ticks, 10);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
}

// One screen or face: how the rig starts, and what the user did on the window.
struct Shot
{
    // Both callbacks may be empty, and an empty one is skipped. before runs before the services
    // are taken from the rig; after runs once the window is shown.
    const char *name;
    std::function<void(OnboardingRig &)> before;
    std::function<void(OnboardingRig &, OnboardingView &)> after;
};

// Qt's findChild gives null when no button has that object name; the lambdas below call through
// the result directly.
QAbstractButton *button(OnboardingView &view, const char *name)
{
    return view.findChild<QAbstractButton *>(QString::fromLatin1(name));
}

// The download state defaults to skipped, which takes the flow past the model screen.
void signedIn(OnboardingRig &rig, AutoDownloadState state = AutoDownloadState::skipped)
{
    rig.appState.setIsAuthenticated(true);
    rig.setDownloadState(state);
}

TEST(OnboardingOnX11Test, ScreenshotsOfEveryScreenInLightAndDark)
{
    ASSERT_TRUE(QDir().mkpath(artifacts));
    const std::vector<Shot> shots = {
        {"login", {}, {}},
        {"login-waiting", {}, [](OnboardingRig &, OnboardingView &view) { button(view, "signInButton")->click(); }},
        {"login-error-button",
         {},
         [](OnboardingRig &rig, OnboardingView &view) {
             button(view, "signInButton")->click();
             // The fake browser delivers a callback carrying an error, and the shot waits until
             // the view shows it.
             rig.browser.answer(QStringLiteral("key=x&error=denied"));
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->showError(); }));
         }},
        {"login-error-field",
         {},
         [](OnboardingRig &, OnboardingView &view) {
             button(view, "keyToggle")->click();
             view.viewModel()->setApiKeyInput(QStringLiteral("qb_rejected_0000000000000000"));
             button(view, "connectButton")->click();
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->showError(); }));
         }},
        // No browser: the error under the key field, the key entry open.
        {"login-no-browser",
         {},
         [](OnboardingRig &rig, OnboardingView &view) {
             button(view, "signInButton")->click();
             // The browser fails only once a login is pending, so the failure lands on a login
             // already started.
             ASSERT_TRUE(waitUntil([&] { return rig.auth.isLoginPending(); }));
             rig.browser.failToOpen();
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->showError(); }));
         }},
        {"model", [](OnboardingRig &rig) { signedIn(rig, AutoDownloadState::pending); }, {}},
        {"model-failed",
         [](OnboardingRig &rig) {
             signedIn(rig, AutoDownloadState::pending);
             // The failure text is taken from the fake engine once downloadButton is pressed,
             // giving the failed face.
             rig.engine.downloadFailure = QStringLiteral("Could not connect to the server");
         },
         [](OnboardingRig &, OnboardingView &view) {
             button(view, "downloadButton")->click();
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->showsModelFailure(); }));
         }},
        {"model-downloading",
         [](OnboardingRig &rig) {
             signedIn(rig, AutoDownloadState::pending);
             // With the gate held, the detached download stays in progress for the screenshot; the
             // gate is released only after the save.
             rig.engine.downloadGate.hold();
             detachTask(rig.models.downloadModel(WhisperKitModel::smallEn), "Download under the screenshot");
         },
         [](OnboardingRig &, OnboardingView &view) {
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->isDownloadingRecommendedModel(); }));
         }},
        {"accessibility",
         [](OnboardingRig &rig) {
             signedIn(rig);
             // With synthetic input refused, the flow stops on the accessibility screen.
             rig.permissions.syntheticInput = false;
         },
         {}},
        {"accessibility-waiting",
         [](OnboardingRig &rig) {
             signedIn(rig);
             rig.permissions.syntheticInput = false;
         },
         [](OnboardingRig &, OnboardingView &view) { button(view, "checkAgain")->click(); }},
        {"accessibility-relaunch",
         [](OnboardingRig &rig) {
             signedIn(rig);
             rig.permissions.syntheticInput = false;
         },
         [](OnboardingRig &rig, OnboardingView &view) {
             button(view, "checkAgain")->click();
             // The permission now passes but the hook fails to start, so the view model asks for a
             // restart.
             rig.hook.startResult = false;
             rig.permissions.syntheticInput = true;
             ASSERT_TRUE(waitUntil([&] { return view.viewModel()->needsRestart(); }));
         }},
        {"screen-recording", [](OnboardingRig &rig) { signedIn(rig); }, {}},
        {"completion",
         [](OnboardingRig &rig) {
             signedIn(rig);
             // With consent granted and the other steps passed, the flow opens on completion.
             rig.permissions.screenTextConsent = true;
         },
         {}},
        {"completion-skipped",
         [](OnboardingRig &rig) {
             signedIn(rig);
             // The skipped face comes from a missing microphone, a cleared paste-last key and a
             // press on skipScreenRecording.
             rig.permissions.microphone = false;
             HotkeyConfig config = rig.hotkeys.config();
             config.pasteLastKey.clear();
             rig.hotkeys.updateConfig(config);
         },
         [](OnboardingRig &, OnboardingView &view) { button(view, "skipScreenRecording")->click(); }},
    };

    const QPalette original = QApplication::palette();
    // The original palette comes back however the test ends, so later tests see the light
    // appearance.
    const auto restore = qScopeGuard([original] { QApplication::setPalette(original); });
    const QList<std::pair<QString, QPalette>> appearances = {{"light", original}, {"dark", darkPalette()}};
    for (const auto &[appearance, palette] : appearances) {
        QApplication::setPalette(palette);
        // A failing ASSERT in this lambda returns from the lambda only, so the loop goes on to the
        // next shot.
        const auto save = [&](QWidget &widget, OnboardingView *view, const QString &name) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
            if (view) {
                // A grab during an animation would catch a half-drawn frame; without a view, as
                // for the dialog, this wait is skipped.
                ASSERT_TRUE(waitUntil([&] { return !view->isAnimating(); }));
            }
            const QImage image = widget.grab().toImage();
            ASSERT_FALSE(image.isNull());
            // The window's own background in its corner: the appearance took.
            EXPECT_LT(std::abs(image.pixelColor(2, image.height() - 3).lightness()
                               - palette.color(QPalette::Window).lightness()),
                      12)
                << name.toStdString();
            // The file is named after the appearance and the shot, for example "dark-login.png" in
            // the folder from the top of the file.
            EXPECT_TRUE(image.save(artifacts + QLatin1Char('/') + appearance + QLatin1Char('-') + name + ".png"));
        };
        for (const Shot &shot : shots) {
            SCOPED_TRACE(appearance.toStdString() + "-" + shot.name);
            // Each shot gets a fresh rig and window, so nothing one shot did carries into the
            // next.
            OnboardingRig rig;
            if (shot.before)
                shot.before(rig);
            OnboardingViewModel::Services services = rig.services();
            services.accessibilityProblem = accessibilityProblem();
            ShellWindow window(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
            OnboardingView *view = OnboardingView::install(&window, std::move(services));
            window.show();
            if (shot.after)
                shot.after(rig, *view);
            save(window, view, QString::fromLatin1(shot.name));
            // Nothing may be left running on the rig that goes now.
            rig.auth.cancelLogin();
            rig.engine.downloadGate.release();
            EXPECT_TRUE(waitUntil([&] {
                const OnboardingViewModel &vm = *view->viewModel();
                return !vm.isLoggingIn() && !vm.isValidating() && rig.models.downloadingModels().isEmpty();
            }));
            window.close();
        }

        // The screen-text question over its screen, and the waiting face behind it.
        OnboardingRig rig;
        signedIn(rig);
        OnboardingViewModel::Services services = rig.services();
        ShellWindow window(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
        OnboardingView *view = OnboardingView::install(&window, std::move(services));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Pressing enable opens the consent dialog over the screen, and the view keeps a pointer
        // to it.
        button(*view, "enableScreenRecording")->click();
        ScreenTextConsentDialog *dialog = view->consentDialog();
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        save(*dialog, nullptr, QStringLiteral("consent-dialog"));
        // The window behind the open dialog is saved as the screen-recording waiting face.
        save(window, view, QStringLiteral("screen-recording-waiting"));
        // Declining must stop the permission polling and show the enable button again, so the next
        // press asks once more.
        dialog->reject();
        ASSERT_TRUE(waitUntil([&] { return !view->viewModel()->isPollingPermission(); }));
        EXPECT_TRUE(button(*view, "enableScreenRecording")->isVisible()) << "declined: the next press asks again";
        window.close();
    }
}

} // namespace
} // namespace quill::test
