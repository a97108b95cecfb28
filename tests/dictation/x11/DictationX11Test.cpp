// Whole dictations against a real X client (built into the X11 test executable): speech from a
// private PulseAudio daemon recognised by PocketSphinx, reached through service resolution's
// fall-back, typed into a line edit; and a rewrite streamed from the fake web service into it,
// or held in the HUD's preview.
#include "x11/X11DesktopFixture.h"

#include "../DictationTestSupport.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "service/StreamingDictationTransport.h"
#include "speech/TranscriptionServiceFactory.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/FakeWhisperEngine.h"
#include "support/PulseAudioDaemon.h"
#include "support/ScopedEnvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

namespace quill::test {
namespace {

struct PulseMicrophone
{
    AudioSourceInput microphone;
};

// Each test starts with a line-edit X client running and focused, and its window described as the
// dictation target.
class DictationX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        // Without this client there is no window to type into.
        ASSERT_TRUE(receiver.start());
        focus(receiver);
        // The target is taken after focusing, so it describes the window that has the focus.
        target = workspace.describe(receiver.window());
    }

    // The rig's services with the real desktop in place of its stand-ins.
    DictationSessionServices onTheDesktop(SessionRig &rig)
    {
        // Starts from the rig's services and replaces only the desktop, the text output and sleep.
        // Typing goes through the real workspace and manager, and delays become real timers.
        DictationSessionServices services = rig.services();
        services.useDesktop(workspace, manager);
        services.makeStreamingOutput = StreamingTextOutputManager::factory(manager, accessibility, workspace);
        services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
        return services;
    }

    DictationHUDViewModelDependencies dependencies(SessionRig &rig, DictationSessionServices services)
    {
        DictationHUDViewModelDependencies result = rig.dependencies();
        // Every controller the HUD makes is recorded as a weak reference in rig.made, so finish
        // can wait until each one is released. rig is captured by reference and must outlive the
        // HUD.
        result.controllerFactory
            = [&rig, services](DictationHUDViewModel &vm) -> std::shared_ptr<DictationSessionController> {
            auto controller = DictationSessionControllerImpl::make(vm, services);
            rig.made.append(controller);
            return controller;
        };
        return result;
    }

    // The client the dictation's loads go through, counted so that none outlives the test.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> countedClient(AuthenticationManager &auth)
    {
        // The lambda holds a copy of the shared counter, so every client it makes later counts
        // into the fixture's loadsRunning, which finish expects to be 0.
        return [&auth, running = loadsRunning] {
            return std::make_shared<CountedAPIClient>(std::make_shared<QuillbendAPIClient>(auth), running);
        };
    }

    // The dictation ends before the test does: a preview still shown is dismissed, the HUD closes,
    // the text output gives the clipboard back, every load is answered and every step of the
    // controllers is over (nothing holds them but their own steps once the HUD has let go).
    void finish(DictationHUDViewModel &viewModel, SessionRig &rig)
    {
        // A preview is cancelled first so the HUD can reach idle.
        if (viewModel.state().is(DictationState::Kind::previewing))
            viewModel.cancelDictation();
        // Ends any sleeps the rig's manual sleeper still holds, so a session waiting on one moves
        // on.
        rig.sleeper.endAll();
        EXPECT_TRUE(waitUntil(
            [&] {
                // All four conditions must hold at once: the HUD is idle, the clipboard backup has
                // been returned, no load is running and every controller is released. The wait
                // lasts up to 30 s.
                return viewModel.state().is(DictationState::Kind::idle) && !manager.isBackupHeld() && *loadsRunning == 0
                    && std::all_of(
                           rig.made.cbegin(), rig.made.cend(),
                           [](const std::weak_ptr<DictationSessionControllerImpl> &made) { return made.expired(); });
            },
            std::chrono::seconds(30)))
            << "the dictation never ended: " << describe(viewModel.state()).toStdString();
    }

    LineEditReceiver receiver;
    NullAccessibilityClient accessibility;
    RunningApplication target;
    // This is shared so that every counted client reports into the same int.
    std::shared_ptr<int> loadsRunning = std::make_shared<int>(0);
};

// PulseMicrophone is listed first, and bases are initialised in list order, so the microphone
// exists before SessionRig is built from it.
class SpokenRig : public PulseMicrophone, public SessionRig
{
public:
    SpokenRig()
        : SessionRig(microphone)
    {
    }
};

} // namespace

TEST_F(DictationX11Test, SpeechRecognisedByTheFallBackIsTypedAndRecorded)
{
    // The test is skipped, not failed, when the recogniser model, espeak-ng or a private
    // PulseAudio daemon is missing.
    if (!QFile::exists(PocketSphinxRecognizer::defaultModelFolder()))
        GTEST_SKIP() << "the PocketSphinx English model is not installed";
    const QString speaker = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (speaker.isEmpty())
        GTEST_SKIP() << "espeak-ng is not installed";
    PulseAudioDaemon daemon;
    if (!daemon.start())
        GTEST_SKIP() << "no PulseAudio daemon of our own: " << daemon.failureReason().toStdString();

    SpokenRig rig;
    const QString wave = rig.folder.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    // -s 140 sets the speaking rate in words per minute, and -w writes a WAV file instead of
    // playing the speech.
    espeak.start(speaker,
                 {QStringLiteral("-s"), QStringLiteral("140"), QStringLiteral("-w"), wave,
                  QStringLiteral("Please send the report today.")});
    ASSERT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0);
    QString error;
    // The samples come in the daemon's microphone format. An empty result means loading failed,
    // and error says why.
    QList<float> speech = daemon.loadWithSox(wave, &error);
    ASSERT_FALSE(speech.isEmpty()) << error.toStdString();
    // A moment of silence after the last word, as a speaker pauses before the key is released.
    speech.append(
        QList<float>(daemon.microphoneFormat().sampleRate * daemon.microphoneFormat().channelCount / 2, 0.0f));

    // The default on-device service has no model, the tiny one neither, and no service key is
    // held: resolution falls back to the system recognizer.
    FakeWhisperEngine engine;
    WhisperModelManager models(engine, rig.folder.filePath(QStringLiteral("models")), {});
    WhisperKitService onDevice(WhisperKitModel::smallEn, models, engine, nullptr);
    FakeSecretStore secrets;
    // This secret store is empty, so no service key is held.
    AuthenticationManager auth(secrets);
    // The last member builds the system recogniser for a locale, and resolution falls back to it
    // here.
    const TranscriptionServiceDependencies transcription {
        onDevice, models, auth, QLocale(QLocale::English, QLocale::UnitedStates),
        [](const QLocale &locale) { return std::make_shared<PocketSphinxRecognizer>(locale); }};
    DictationSessionServices services = onTheDesktop(rig);
    // Resolution goes through the real factory with this test's dependencies. They are captured by
    // reference, so transcription must outlive the dictation.
    services.resolveService = [&transcription](const STTConfig &config) {
        return TranscriptionServiceFactory::resolveService(config.selectedService, config.whisperKitModel,
                                                           config.openAIWhisperMode, config.userSelectedService,
                                                           transcription);
    };
    DictationHUDViewModel viewModel(dependencies(rig, services));

    viewModel.setTarget(target);
    viewModel.startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }, std::chrono::seconds(10)));
    // The fall-back is announced as a notice once recording has begun, and the session names the
    // service used.
    ASSERT_TRUE(waitUntil([&] { return viewModel.fallbackNotice().has_value(); }));
    EXPECT_EQ(rig.controller()->session().fallbackServiceName, QStringLiteral("System Speech Recognition"));
    daemon.feed(speech);
    // Allows up to 60 s for the daemon to play every sample into the microphone.
    ASSERT_TRUE(waitUntil([&] { return daemon.isFed(); }, std::chrono::seconds(60)));
    // A predicate that never holds turns waitUntil into a plain 300 ms wait with events running,
    // so the last audio reaches the recorder before the stop.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    viewModel.stopDictation();

    // Recognition is not exact, so the line edit is compared with whatever History recorded rather
    // than with the spoken sentence.
    ASSERT_TRUE(
        waitUntil([&] { return viewModel.state().is(DictationState::Kind::inserted); }, std::chrono::seconds(60)))
        << describe(viewModel.state()).toStdString();
    ASSERT_EQ(rig.history.items().size(), 1);
    const QString recorded = rig.history.items().first().text;
    EXPECT_FALSE(recorded.trimmed().isEmpty());
    EXPECT_TRUE(receiver.waitForText(recorded))
        << "line edit: " << receiver.text().toStdString() << ", history: " << recorded.toStdString();
    // No bundle id is recorded for the X client's window.
    EXPECT_EQ(rig.history.items().first().sourceAppBundleId, std::optional<QString>());
    EXPECT_EQ(rig.history.items().first().rewriteMode, QStringLiteral("transcription_only"));
    finish(viewModel, rig);
}

TEST_F(DictationX11Test, ARewriteStreamsIntoTheLineEditOrWaitsInThePreview)
{
    FakeWebService web;
    ScopedEnvironment backend("BACKEND_HOST", web.baseAddress().toUtf8());
    FakeSecretStore keyring;
    keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                         QByteArray("qb_dictation01"));
    AuthenticationManager auth(keyring);
    runTask(auth.loadAPIKeyFromKeychain());
    QList<QByteArray> events;
    for (const QString &piece :
         {QStringLiteral("Dear team,"), QStringLiteral(" the report"), QStringLiteral(" is ready.")})
        events.append(QJsonDocument(QJsonObject {{"done", false}, {"content", piece}}).toJson(QJsonDocument::Compact));
    // The last event is done with empty content, so the joined content pieces equal expected.
    events.append(QJsonDocument(QJsonObject {{"done", true}, {"content", ""}}).toJson(QJsonDocument::Compact));
    const FakeResponse answer
        = FakeResponse::eventStream(eventStreamBody(events), {40, 90}, std::chrono::milliseconds(30));
    // Each mode's request receives the same answer.
    web.setHandler("POST", "/query", [answer](const RecordedRequest &) { return answer; });
    const QString expected = QStringLiteral("Dear team, the report is ready.");

    // The receiver is cleared and refocused on each pass, so text from the first pass cannot
    // satisfy the second.
    for (const DictationOutputMode mode : {DictationOutputMode::autoInsert, DictationOutputMode::previewBeforeInsert}) {
        SCOPED_TRACE(toRaw(mode).toStdString());
        ASSERT_TRUE(receiver.clear());
        focus(receiver);
        ControllerRig rig;
        rig.setRewriteMode(DictationRewriteMode::polish);
        rig.setOutputMode(mode);
        // This service hands over the whole transcript at stop, and the polish rewrite is then
        // requested from /query.
        rig.service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        rig.service->transcribeText = QStringLiteral("dear team the report is ready");
        rig.apiClient = countedClient(auth);
        DictationHUDViewModel viewModel(dependencies(rig, onTheDesktop(rig)));
        viewModel.setTarget(target);
        viewModel.startDictation();
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
        settle();
        rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
        viewModel.stopDictation();

        if (mode == DictationOutputMode::autoInsert) {
            // The line edit must show the whole rewrite within 10 s; after that the HUD reports
            // inserted and History holds one entry.
            EXPECT_TRUE(receiver.waitForText(expected, std::chrono::seconds(10))) << receiver.text().toStdString();
            ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(DictationState::Kind::inserted); }));
            ASSERT_EQ(rig.history.items().size(), 1);
            EXPECT_EQ(rig.history.items().first().text, expected);
        } else {
            // Waits until the preview holds the whole text and its streaming is over.
            ASSERT_TRUE(waitUntil([&] {
                return viewModel.state() == DictationState::previewing(expected) && !viewModel.isStreamingPreview();
            }));
            // Waits 300 ms more, so any late typing would show in the line edit.
            waitUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_EQ(receiver.text(), QString()) << "nothing is typed before the user accepts";
            EXPECT_TRUE(rig.history.items().isEmpty());
        }
        // rig and viewModel belong to one pass, so each pass must end its own dictation.
        finish(viewModel, rig);
    }
}

namespace {

// The services' makeTransport is given a task, so makeFor is wrapped in one. The manager is passed
// by pointer and must outlive the transport.
QCoro::Task<std::unique_ptr<StreamingDictationTransport>> transportFor(AuthenticationManager *auth)
{
    co_return StreamingDictationTransport::makeFor(*auth);
}

// Adds the event name to the fields; for example, socketEvent("session_ready") gives
// {"event":"session_ready"}.
QJsonObject socketEvent(const char *name, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("event"), QString::fromLatin1(name));
    return fields;
}

} // namespace

TEST_F(DictationX11Test, ASocketLostAfterTheSpeechLeavesTextNoFieldVouchesForAndPreviewsTheUpload)
{
    // Live typing over the WebSocket puts the first words into the line edit while the user
    // speaks; the socket drops after the end of the audio. Without a field to check the caret in,
    // BackSpaces could hit the user's own text: the words stay, and the upload's whole transcript
    // waits in the preview instead of being typed behind them.
    FakeWebService web;
    ScopedEnvironment backend("BACKEND_HOST", web.baseAddress().toUtf8());
    FakeSecretStore keyring;
    keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                         QByteArray("qb_dictation02"));
    AuthenticationManager auth(keyring);
    runTask(auth.loadAPIKeyFromKeychain());
    const QString transcript = QStringLiteral("Please send the report today.");

    FakeWebSocketScript script;
    // Only text messages are answered. On session_start the server reports ready and sends the
    // first partial; on audio_end it sends one more partial and then drops, so the live path never
    // receives a final transcript.
    script.onMessage = [](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
        if (message.isBinary)
            return;
        const QString type = QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString();
        if (type == u"session_start") {
            session.sendEvent(socketEvent("session_ready"));
            session.sendEvent(socketEvent("transcription_progress", {{"partial", "Please send"}}));
        } else if (type == u"audio_end") {
            session.sendEvent(socketEvent("transcription_progress", {{"partial", "Please send the report"}}));
            session.drop();
        }
    };
    web.setWebSocketScript(script);
    QList<QByteArray> events;
    // The upload's stream carries two partials, the transcript with its duration, the rewrite
    // content and a latency figure.
    for (const QJsonObject &object :
         {QJsonObject {{"partial", "Please send the"}}, QJsonObject {{"partial", transcript}},
          QJsonObject {{"text", transcript}, {"duration_seconds", 1.0}},
          QJsonObject {{"done", false}, {"content", transcript}}, QJsonObject {{"latency_ms", 9}}})
        events.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    const FakeResponse answer = FakeResponse::eventStream(eventStreamBody(events), {30}, std::chrono::milliseconds(30));
    web.setHandler("POST", "/dictation/process", [answer](const RecordedRequest &) { return answer; });

    ASSERT_TRUE(receiver.clear());
    focus(receiver);
    ControllerRig rig;
    STTConfig stt = rig.config.sttConfig();
    stt.selectedService = STTServiceType::openAIWhisper;
    // Backend-routed OpenAI Whisper is chosen so that live typing runs over the WebSocket and the
    // upload goes to /dictation/process.
    stt.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
    rig.config.setSttConfig(stt);
    rig.apiClient = countedClient(auth);
    DictationSessionServices services = onTheDesktop(rig);
    services.makeTransport = [&auth] { return transportFor(&auth); };
    DictationHUDViewModel viewModel(dependencies(rig, services));
    viewModel.setTarget(target);
    viewModel.startDictation();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.isRecording(); }));
    rig.microphone.deliver(FakeAudioInput::capture(constant(0.1f, 1600)));
    // The first partial must be typed during recording, before the stop.
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("Please send"), std::chrono::seconds(10)))
        << receiver.text().toStdString();
    viewModel.stopDictation();

    // Allows up to 30 s for the upload's transcript to appear as the preview.
    ASSERT_TRUE(waitUntil([&] { return viewModel.state() == DictationState::previewing(transcript); },
                          std::chrono::seconds(30)))
        << describe(viewModel.state()).toStdString();
    EXPECT_EQ(receiver.text(), QStringLiteral("Please send"));
    // Exactly one upload is made after the drop.
    EXPECT_EQ(web.requestsTo("/dictation/process").size(), 1);
    finish(viewModel, rig);
    EXPECT_EQ(receiver.text(), QStringLiteral("Please send")) << "nothing typed once the preview closed";
}

} // namespace quill::test
