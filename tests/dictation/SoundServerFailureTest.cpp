// A microphone (or its sound server) that stops before anything was said ends the dictation as
// that alone, not as "no speech" beside a notice that what was recorded is being used.
#include "DictationTestSupport.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "support/FakeAudioInput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using Kind = DictationState::Kind;

TEST(SoundServerFailureTest, AMicrophoneThatStopsBeforeAnySpeechSaysOnlyThat)
{
    ControllerRig rig;
    rig.sessionSleep = rig.sleeper.sleeper();
    rig.service->script->finalText = QString(); // silence: nothing heard
    DictationHUDViewModel hud(rig.controllerDependencies());
    hud.setTarget(editor);
    hud.startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
    settle();
    QStringList states;
    QObject::connect(&hud, &DictationHUDViewModel::stateChanged, &hud, [&] { states.append(describe(hud.state())); });

    rig.microphone.deliver(FakeAudioInput::capture(constant(0.0f, 1600)));
    rig.microphone.failCapture(
        AudioInputError(AudioInputError::Kind::noInputDevice, QStringLiteral("Connection terminated")));
    ASSERT_TRUE(waitUntil([&] { return hud.state().is(Kind::error); })) << describe(hud.state()).toStdString();
    settle();
    EXPECT_EQ(hud.state(), DictationState::failed(DictationError::microphoneStopped()))
        << states.join(u' ').toStdString();
    EXPECT_FALSE(hud.fallbackNotice().has_value()) << hud.fallbackNotice().value_or(QString()).toStdString();
    EXPECT_TRUE(rig.history.items().isEmpty());
}

// A hung sound server holds a start for seconds. A press that cancels it, then the next press: that
// dictation waits for the microphone behind the cancelled start, the HUD up all along, instead of
// being refused and closed at once (the press seeming to do nothing until the old start ended).
// Its own start then runs: refused by the server, it says so; with the server back, it listens.
TEST(SoundServerFailureTest, APressWhileACancelledStartStillWaitsForTheServerWaitsItsTurn)
{
    for (const bool serverBack : {false, true}) {
        SCOPED_TRACE(serverBack ? "the server back" : "the server still gone");
        ControllerRig rig;
        rig.sessionSleep = rig.sleeper.sleeper();
        rig.microphone.startLatency = std::chrono::milliseconds(400);
        rig.microphone.startError = AudioInputError(AudioInputError::Kind::serverUnavailable);
        DictationHUDViewModel hud(rig.controllerDependencies());
        QStringList states;
        QObject::connect(&hud, &DictationHUDViewModel::stateChanged, &hud,
                         [&] { states.append(describe(hud.state())); });

        hud.setTarget(editor);
        hud.startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.microphone.startCount == 1; }));
        hud.cancelDictation();
        hud.reset();
        states.clear();
        hud.setTarget(editor);
        hud.startDictation();
        EXPECT_TRUE(hud.state().is(Kind::waitingForMicrophone));
        // The cancelled start ends; this one's begins.
        ASSERT_TRUE(waitUntil([&] { return rig.microphone.startCount == 2; }, std::chrono::seconds(30)))
            << states.join(u' ').toStdString();
        EXPECT_TRUE(hud.state().is(Kind::waitingForMicrophone)) << states.join(u' ').toStdString();
        if (serverBack) {
            rig.microphone.startError.reset();
            ASSERT_TRUE(waitUntil([&] { return hud.state().is(Kind::listening); }))
                << states.join(u' ').toStdString();
            EXPECT_TRUE(rig.recorder.isRecording());
            hud.cancelDictation();
        } else {
            ASSERT_TRUE(waitUntil([&] { return hud.state().is(Kind::error); })) << states.join(u' ').toStdString();
            EXPECT_EQ(hud.state(), DictationState::failed(DictationError::soundServerUnavailable()));
        }
        EXPECT_EQ(states.count(QStringLiteral("cancelled")), serverBack ? 1 : 0) << states.join(u' ').toStdString();
        EXPECT_EQ(states.first(), QStringLiteral("waitingForMicrophone")) << states.join(u' ').toStdString();
        settle();
    }
}

// A press cancelled again while it waits behind the old start starts nothing once the old one ends.
TEST(SoundServerFailureTest, APressCancelledWhileItWaitsItsTurnStartsNothing)
{
    ControllerRig rig;
    rig.sessionSleep = rig.sleeper.sleeper();
    rig.microphone.startLatency = std::chrono::milliseconds(300);
    DictationHUDViewModel hud(rig.controllerDependencies());
    hud.setTarget(editor);
    hud.startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.microphone.startCount == 1; }));
    hud.cancelDictation();
    hud.reset();
    hud.setTarget(editor);
    hud.startDictation();
    hud.cancelDictation();
    ASSERT_TRUE(waitUntil([&] { return !rig.microphone.isCapturing() && rig.microphone.stops.size() == 1; },
                          std::chrono::seconds(30)));
    // The old start's end is told on a later turn: the waiting one hears it there.
    settle();
    EXPECT_EQ(rig.microphone.startCount, 1) << "the second dictation started after its cancel";
    EXPECT_FALSE(rig.recorder.isRecording());
    EXPECT_FALSE(rig.microphone.isCapturing());
}

} // namespace
} // namespace quill::test
