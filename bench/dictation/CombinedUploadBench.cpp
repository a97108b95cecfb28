// How soon a backend dictation's recording reaches the web service as the upload, measured at
// the fake web service on 127.0.0.1 (real transport, upload client, controller and view model;
// a scripted microphone of one second):
// - from the end of the recording, when the WebSocket never became ready and the context was
//   collected while the user spoke (aim: under 50 ms);
// - from a WebSocket error after the recording, when live typing had typed the first words:
//   the target's activation settle and the pause after the Backspaces (100 ms each), plus the
//   rest (aim: the rest under 50 ms).
// Wall time, measured by hand.
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/UrlOpener.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "service/StreamingDictationTransport.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSecretStore.h"
#include "support/FakeSoundPlayer.h"
#include "support/FakeStreamingTextOutput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/FakeWebService.h"
#include "support/FakeWholeTextInsertion.h"
#include "support/TaskRunner.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace quill;
using namespace quill::test;

// Gives the view model a URL opener that ignores every URL it is handed, so nothing outside the
// process is opened during a run.
class NoOpener final : public UrlOpener
{
public:
    void open(const QUrl &) override { }
};

// Wraps the synchronous StreamingDictationTransport::makeFor in a coroutine, so the makeTransport
// service can hand back a task that already holds a transport built over the given authentication
// manager.
QCoro::Task<std::unique_ptr<StreamingDictationTransport>> transportFor(AuthenticationManager *auth)
{
    co_return StreamingDictationTransport::makeFor(*auth);
}

// Builds the reply the fake /dictation/process endpoint streams back. It holds four compact JSON
// lines (a partial, the final text with a 1.0 s duration, a not-done content piece and a latency
// figure), framed by eventStreamBody.
QByteArray uploadAnswer()
{
    QList<QByteArray> lines;
    for (const QJsonObject &object :
         {QJsonObject {{"partial", "Hello world"}}, QJsonObject {{"text", "Hello world"}, {"duration_seconds", 1.0}},
          QJsonObject {{"done", false}, {"content", "Hello world"}}, QJsonObject {{"latency_ms", 5}}})
        lines.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return eventStreamBody(lines);
}

// One dictation's world; the socket fails after the end of the audio when socketFails is set,
// and is never ready otherwise.
struct World
{
    // Members are built before this body runs. The body then points the backend at the fake web
    // service, stores a key in the fake keyring and only then loads it. Last, it sets
    // transcription-only rewriting with backend-routed Whisper, so the recording goes up as the
    // upload.
    explicit World(bool socketFails)
    {
        qputenv("BACKEND_HOST", web.baseAddress().toUtf8());
        keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_bench01"));
        // runTask waits for the key to be loaded, so the API clients and transport made later find
        // it in the authentication manager.
        runTask(auth.loadAPIKeyFromKeychain());
        GlobalDefaults global = config.globalDefaults();
        global.rewriteMode = DictationRewriteMode::transcriptionOnly;
        config.setGlobalDefaults(global);
        STTConfig stt = config.sttConfig();
        stt.selectedService = STTServiceType::openAIWhisper;
        stt.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
        config.setSttConfig(stt);

        // Binary audio frames are ignored. When socketFails is false, every message is ignored, so
        // the socket never reports ready. Otherwise session_start is answered with session_ready
        // and a "Hello" partial for live typing to type. audio_end stamps failedAt before sending
        // a SERVER_ERROR, so the stamp is taken just before the error leaves.
        FakeWebSocketScript script;
        script.onMessage = [this, socketFails](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
            if (message.isBinary || !socketFails)
                return;
            const QString type
                = QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString();
            if (type == u"session_start") {
                session.sendEvent({{"event", "session_ready"}});
                session.sendEvent({{"event", "transcription_progress"}, {"partial", "Hello"}});
            } else if (type == u"audio_end") {
                failedAt = SteadyClock::now();
                session.sendEvent({{"event", "error"}, {"code", "SERVER_ERROR"}, {"message", "x"}});
            }
        };
        web.setWebSocketScript(script);
        // Stamps uploadedAt when the upload request reaches the fake service, before the answer is
        // built. The measured interval therefore ends at receipt, not at the reply.
        web.setHandler("POST", "/dictation/process", [this](const RecordedRequest &) {
            uploadedAt = SteadyClock::now();
            return FakeResponse::eventStream(uploadAnswer());
        });

        services.recorder = &recorder;
        services.sounds = &sounds;
        services.config = &config;
        services.snippets = &snippets;
        services.learnedHints = &learnedHints;
        // Every resolution yields the scripted streaming service, with the bool false and both
        // optionals empty, whatever STT config is passed.
        services.resolveService = [this](const STTConfig &) -> ServiceResolutionResult {
            return ServiceResolution {TranscriptionServiceHandle(service), false, std::nullopt, std::nullopt};
        };
        services.makeStreamingOutput = outputs.factory();
        services.history = &history;
        services.isTerminated = desktop.isTerminated();
        services.activate = desktop.activate();
        services.insertWholeText = desktop.insertText();
        // Each call makes a new API client over the World's single authentication manager.
        services.apiClient = [this] { return std::make_shared<QuillbendAPIClient>(auth); };
        services.makeTransport = [this] { return transportFor(&auth); };
        services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };

        dependencies.config = &config;
        dependencies.latencyTracker = &latency;
        dependencies.urlOpener = &opener;
        dependencies.clock = &clock;
        dependencies.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
        // The World keeps only a weak_ptr to the controller, so it can reach the controller
        // without extending its life past the view model's.
        dependencies.controllerFactory = [this](DictationHUDViewModel &vm) -> std::shared_ptr<DictationSessionController> {
            auto made = DictationSessionControllerImpl::make(vm, services);
            controller = made;
            return made;
        };
        viewModel = std::make_unique<DictationHUDViewModel>(dependencies);
    }
    // Removes BACKEND_HOST, so a later World, which sets it again to its own web service's
    // address, does not find a stale address left over from this one.
    ~World() { qunsetenv("BACKEND_HOST"); }

    // Declaration order is construction order. The keyring precedes auth, defaults precede config,
    // and the clock and folder precede the stores built on them. viewModel comes after services
    // and dependencies, so it is destroyed before the objects its controller points into.
    FakeWebService web;
    FakeSecretStore keyring;
    AuthenticationManager auth {keyring};
    QTemporaryDir folder;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    ManualClock clock;
    DictationLatencyTracker latency {clock};
    NoOpener opener;
    FakeAudioInput microphone;
    FakeSoundPlayer player;
    SoundManager sounds {player};
    AudioRecorder recorder {microphone, sounds};
    SnippetStore snippets {folder.path(), clock};
    STTLearnedHintStore learnedHints {folder.path(), clock};
    HistoryStore history {folder.path(), clock};
    std::shared_ptr<FakeStreamingTranscriptionService> service
        = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    FakeStreamingTextOutputFactory outputs;
    FakeWholeTextInsertion desktop;
    DictationSessionServices services;
    DictationHUDViewModelDependencies dependencies;
    std::unique_ptr<DictationHUDViewModel> viewModel;
    std::weak_ptr<DictationSessionControllerImpl> controller;
    // Both stay empty until the script (failedAt, only when socketFails is set) or the upload
    // handler fills them; a new World starts them empty again.
    std::optional<SteadyClock::time_point> failedAt;
    std::optional<SteadyClock::time_point> uploadedAt;
};

// Each iteration builds a fresh World, so no socket, controller or stamp carries over from the
// last one. The time from the stop (or the socket error) to the upload's arrival is reported as
// manual time, and the largest value is kept as worst.
void recordingEndToUpload(benchmark::State &state, bool socketFails)
{
    const RunningApplication editor {1, 1, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
    double worst = 0;
    for (auto _ : state) {
        World world(socketFails);
        world.viewModel->setTarget(editor);
        world.viewModel->startDictation();
        // Recording has begun and the first WebSocket session has received a message. That message
        // is the session start, which the controller sends only after the context task.
        if (!waitUntil([&] { return world.recorder.isRecording() && !world.web.webSocketSessions().isEmpty()
                                    && !world.web.webSocketSessions().first()->received().isEmpty(); },
                       std::chrono::seconds(5))) {
            state.SkipWithError("the dictation did not start");
            break;
        }
        // The context task has finished by now: the session start waited for it.
        world.microphone.deliver(FakeAudioInput::capture(QList<float>(16000, 0.1f)));
        // With a failing socket, waits until live typing's latest output has appended text. The
        // "Hello" partial is then typed, so the later error has typed words to remove.
        if (socketFails
            && !waitUntil([&] { return world.outputs.last() && !world.outputs.last()->appended.isEmpty(); })) {
            state.SkipWithError("live typing typed nothing");
            break;
        }
        const auto stopped = SteadyClock::now();
        world.viewModel->stopDictation();
        if (!waitUntil([&] { return world.uploadedAt.has_value(); }, std::chrono::seconds(5))) {
            state.SkipWithError("no upload within 5 s");
            break;
        }
        // Example: if the error goes out 3 ms after the stop and the upload arrives 260 ms after
        // the stop, elapsed is 0.257 s. That includes the two 100 ms waits. If failedAt was never
        // set, the stop is used.
        const auto from = socketFails ? world.failedAt.value_or(stopped) : stopped;
        const double elapsed = std::chrono::duration<double>(*world.uploadedAt - from).count();
        worst = std::max(worst, elapsed);
        // Manual time is given in seconds, so elapsed goes in unscaled.
        state.SetIterationTime(elapsed);
        // Cancels the dictation, then spins the event loop for 20 ms (the predicate is never
        // true), so the cancellation's queued work runs before the World is destroyed.
        world.viewModel->cancelDictation();
        waitUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    // worst is kept in seconds; multiplying by 1000 reports it in milliseconds.
    state.counters["worst_ms"] = worst * 1000.0;
}

void recordingEndToUploadWithoutSocket(benchmark::State &state) { recordingEndToUpload(state, false); }
void socketErrorToUpload(benchmark::State &state) { recordingEndToUpload(state, true); }

} // namespace

// Each case runs exactly 20 dictations, each reported through SetIterationTime.
BENCHMARK(recordingEndToUploadWithoutSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(socketErrorToUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
