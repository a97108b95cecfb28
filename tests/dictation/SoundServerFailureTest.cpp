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

} // namespace
} // namespace quill::test
