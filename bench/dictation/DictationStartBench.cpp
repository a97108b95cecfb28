// From the HUD view model's startDictation() to the recorder's report that recording has begun
// (the moment the start cue plays), on a pre-warmed recorder whose microphone is the virtual one
// of a PulseAudio daemon of the benchmark's own. The controller runs its whole start: context
// task, streaming set-up against a scripted on-device service, live typing into a recording
// stand-in. The aim is under 100 ms. Wall time, measured by hand.
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/UrlOpener.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "platform/SoundPlayer.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"

#include "support/FakeStreamingTextOutput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/FakeWholeTextInsertion.h"
#include "support/PulseAudioDaemon.h"
#include "support/TaskRunner.h"

#include <QCoroTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using SteadyClock = std::chrono::steady_clock;

// A sound player that reports every sound as ready and stamps the moment the start sound plays.
// That stamp is the end of each measured interval.
class TimedCues final : public quill::SoundPlayer
{
public:
    std::optional<SteadyClock::time_point> startCue;
    // Always ready, so no sound preparation is counted in the start time.
    Preparation prepare(const QString &, QString *) override { return Preparation::ready; }
    void play(const QString &name) override
    {
        if (name == quill::SoundManager::startSoundName)
            startCue = SteadyClock::now();
    }
    void playSystemSound(const QString &) override { }
};

class NoOpener final : public quill::UrlOpener
{
public:
    void open(const QUrl &) override { }
};

// The PulseAudio daemon must be running before the AudioSourceInput and recorder exist, so they
// can find its virtual microphone. If it cannot start, the benchmark is skipped with the daemon's
// reason.
void startDictationToRecording(benchmark::State &state)
{
    quill::test::PulseAudioDaemon daemon;
    if (!daemon.start()) {
        state.SkipWithError(("no PulseAudio daemon: " + daemon.failureReason()).toStdString().c_str());
        return;
    }
    QTemporaryDir folder;
    quill::InMemoryKeyValueStore defaults;
    quill::AppConfigStore config(defaults);
    quill::GlobalDefaults global = config.globalDefaults();
    global.rewriteMode = quill::DictationRewriteMode::transcriptionOnly;
    config.setGlobalDefaults(global);
    quill::ManualClock clock;
    quill::DictationLatencyTracker latency(clock);
    NoOpener opener;
    quill::AudioSourceInput microphone;
    TimedCues cues;
    quill::SoundManager sounds(cues);
    quill::AudioRecorder recorder(microphone, sounds);
    quill::SnippetStore snippets(folder.path(), clock);
    quill::STTLearnedHintStore learnedHints(folder.path(), clock);
    auto service = std::make_shared<quill::test::FakeStreamingTranscriptionService>();
    quill::test::FakeStreamingTextOutputFactory outputs;
    // The recorder is prewarmed once, before any timing, so no iteration pays for that setup.
    quill::test::runTask(recorder.prewarm());

    quill::DictationSessionServices services;
    services.recorder = &recorder;
    services.sounds = &sounds;
    services.config = &config;
    services.snippets = &snippets;
    services.learnedHints = &learnedHints;
    // Captures the shared fake service by reference, and so do the other reference lambdas here.
    // All the captured locals are declared before viewModel, so they outlive it.
    services.resolveService = [&](const quill::STTConfig &) -> quill::ServiceResolutionResult {
        return quill::ServiceResolution {quill::TranscriptionServiceHandle(service), false, std::nullopt, std::nullopt};
    };
    services.makeStreamingOutput = outputs.factory();
    quill::HistoryStore history(folder.path(), clock);
    quill::test::FakeWholeTextInsertion desktop;
    services.history = &history;
    services.isTerminated = desktop.isTerminated();
    services.activate = desktop.activate();
    services.insertWholeText = desktop.insertText();
    // No backend API client exists in this setup; the lambda returns nullptr on every call.
    services.apiClient = []() -> std::shared_ptr<quill::QuillbendAPIClientProtocol> { return nullptr; };
    services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };

    quill::DictationHUDViewModelDependencies dependencies;
    dependencies.config = &config;
    dependencies.latencyTracker = &latency;
    dependencies.urlOpener = &opener;
    dependencies.clock = &clock;
    dependencies.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
    // Each dictation start gets a new controller, built over the same services.
    dependencies.controllerFactory
        = [&](quill::DictationHUDViewModel &vm) -> std::shared_ptr<quill::DictationSessionController> {
        return quill::DictationSessionControllerImpl::make(vm, services);
    };
    quill::DictationHUDViewModel viewModel(dependencies);
    const quill::RunningApplication editor {1, 1, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};

    double worst = 0;
    // Each round clears the previous stamp, then stamps the time just before startDictation. It
    // waits up to 5 s for the start cue.
    for (auto _ : state) {
        cues.startCue.reset();
        viewModel.setTarget(editor);
        const auto started = SteadyClock::now();
        viewModel.startDictation();
        if (!quill::test::waitUntil([&] { return cues.startCue.has_value(); }, std::chrono::seconds(5))) {
            state.SkipWithError("recording did not start within 5 s");
            break;
        }
        // Example: a cue 0.072 s after the stamp gives an iteration time of 0.072 s. It raises
        // worst to 72 ms if it is the largest so far.
        const double elapsed = std::chrono::duration<double>(*cues.startCue - started).count();
        worst = std::max(worst, elapsed);
        state.SetIterationTime(elapsed);
        // Cancelling and resetting return the view model to its idle state. The 50 ms spin lets
        // the cancelled session's queued work run before the next start.
        viewModel.cancelDictation();
        viewModel.reset();
        quill::test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

} // namespace

// Exactly 20 starts, timed by hand through SetIterationTime.
BENCHMARK(startDictationToRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
