// Whole dictations into a line edit on an X server of the benchmark's own: from the user's stop
// to the transcript in the line edit (one-request transcription answering at once; the
// insertion's own waits are 150 ms), and from the first piece of a streamed rewrite to that
// piece in the line edit by the paste path (its own waits are 35 ms). Wall time.
#include "X11TestSupport.h"

#include "desktop/StreamingTextOutputManager.h"
#include "desktop/TextOutputManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/UrlOpener.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "platform/AccessibilityClient.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Permissions.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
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
#include "support/FakeStreamingTranscriptionService.h"
#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quill::test {
namespace {

// Sorts the samples and takes the element at size/2 as the median, which is the upper middle for
// even counts. For 15 samples that is index 7; for 10 it is index 5, the sixth smallest. With no
// samples, as when the first round was skipped, no counters are set.
void report(benchmark::State &state, const char *what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
        return;
    const double median = samples[samples.size() / 2];
    const double max = samples.back();
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = max;
    std::printf("%s: %zu measured, median %.2f ms, max %.2f ms\n", what, samples.size(), median, max);
}

// Gives the view models a URL opener that ignores every URL.
class NoOpener final : public UrlOpener
{
public:
    void open(const QUrl &) override { }
};

// The desktop of the benchmark's Xvfb, a line edit to dictate into, and a dictation's services
// over a scripted microphone and transcription.
struct Bench
{
    // folder is declared first because the desktop entry index and the stores take its path.
    // connection is declared before everything that is built over it.
    QTemporaryDir folder;
    X11Connection connection;
    ClipboardPasteboard pasteboard {&connection};
    XTestKeySender keys {connection};
    InMemoryKeyValueStore permissionStore;
    // Asked only whether there is a microphone; the recorder has the bench's own.
    FakeAudioInput permissionsMicrophone;
    X11Permissions permissions {connection, permissionStore, permissionsMicrophone};
    // Indexes desktop entries only from an "applications" folder inside the temporary folder.
    DesktopEntryIndex entries {{folder.filePath(QStringLiteral("applications"))}};
    X11Workspace workspace {connection, entries};
    TextOutputManager textOutput {pasteboard, keys, permissions, workspace};
    NullAccessibilityClient accessibility;
    LineEditReceiver receiver;
    RunningApplication target;

    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    ManualClock clock;
    DictationLatencyTracker latency {clock};
    NoOpener opener;
    FakeAudioInput microphone;
    FakeSoundPlayer cues;
    SoundManager sounds {cues};
    AudioRecorder recorder {microphone, sounds};
    SnippetStore snippets {folder.path(), clock};
    STTLearnedHintStore learnedHints {folder.path(), clock};
    HistoryStore history {folder.path(), clock};
    std::shared_ptr<FakeStreamingTranscriptionService> service
        = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
    // By default every call throws APIError::noAPIKey. The first-answer benchmark replaces it with
    // a real client before making its view model.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> apiClient
        = []() -> std::shared_ptr<QuillbendAPIClientProtocol> { throw APIError::noAPIKey(); };
    // The real streaming output factory. The services call it through this Bench at call time, so
    // a replacement assigned later is the one used.
    StreamingTextOutputFactory makeStreamingOutput
        = StreamingTextOutputManager::factory(textOutput, accessibility, workspace);

    // Starts the receiver window, describes it as the target application, activates it and waits
    // for keyboard focus. It returns false if any step fails.
    bool start()
    {
        if (!receiver.start())
            return false;
        target = workspace.describe(receiver.window());
        return runTask(workspace.activate(target)) && receiver.waitForFocus();
    }

    std::unique_ptr<DictationHUDViewModel> makeViewModel()
    {
        return std::make_unique<DictationHUDViewModel>(dependencies());
    }

    // Builds a fresh set of services on each call; the controller factory copies them by value.
    // Their lambdas and pointers still refer to this Bench, so the Bench must outlive every view
    // model and HUD made from them.
    DictationHUDViewModelDependencies dependencies()
    {
        DictationSessionServices services;
        services.recorder = &recorder;
        services.sounds = &sounds;
        services.config = &config;
        services.snippets = &snippets;
        services.learnedHints = &learnedHints;
        services.history = &history;
        services.resolveService = [this](const STTConfig &) -> ServiceResolutionResult {
            return ServiceResolution {TranscriptionServiceHandle(service), false, std::nullopt, std::nullopt};
        };
        services.makeStreamingOutput
            = [this](const RunningApplication &app, const std::optional<AccessibilityElement> &element) {
                  return makeStreamingOutput(app, element);
              };
        // useDesktop connects the services to the X11 workspace and the text output manager.
        services.useDesktop(workspace, textOutput);
        services.apiClient = [this] { return apiClient(); };
        services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };

        DictationHUDViewModelDependencies dependencies;
        dependencies.config = &config;
        dependencies.latencyTracker = &latency;
        dependencies.urlOpener = &opener;
        dependencies.clock = &clock;
        dependencies.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
        dependencies.controllerFactory
            = [services](DictationHUDViewModel &vm) -> std::shared_ptr<DictationSessionController> {
            return DictationSessionControllerImpl::make(vm, services);
        };
        return dependencies;
    }

    // Reads the global defaults, lets the caller change the copy, then writes the whole copy back.
    void changeDefaults(const std::function<void(GlobalDefaults &)> &change)
    {
        GlobalDefaults global = config.globalDefaults();
        change(global);
        config.setGlobalDefaults(global);
    }

    // Starts a dictation and waits until it records.
    bool startDictation(DictationHUDViewModel &viewModel)
    {
        // Returns the view model to its initial state and sets the target before each start, so
        // the previous round's final state does not carry over.
        viewModel.reset();
        viewModel.setTarget(target);
        viewModel.startDictation();
        if (!waitUntil([&] { return recorder.isRecording(); }, std::chrono::seconds(5)))
            return false;
        // Delivered once the recorder is confirmed to be recording, so these 1600 samples of 0.1
        // belong to this dictation.
        microphone.deliver(FakeAudioInput::capture(QList<float>(1600, 0.1f)));
        return true;
    }

    // Spins until the line edit shows text, woken by its output.
    bool waitForLineEdit(const QString &text, const QElapsedTimer &timer)
    {
        // WaitForMoreEvents blocks until some event comes. The callers' 50 ms wake timer makes
        // sure one does, so the 5000 ms limit is re-checked at least that often.
        while (receiver.text() != text && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return receiver.text() == text;
    }
};

// Measures from stopDictation to the whole transcript showing in the line edit, with
// transcription-only rewriting.
void BM_StopToTextInTheLineEdit(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no receiver with the focus");
        return;
    }
    bench.changeDefaults([](GlobalDefaults &global) { global.rewriteMode = DictationRewriteMode::transcriptionOnly; });
    const auto viewModel = bench.makeViewModel();
    QTimer wake; // bounds each wait for events
    wake.start(50);
    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        // Each round dictates a different text, so a previous round's text still shown in the line
        // edit cannot end this round's wait.
        const QString text = QStringLiteral("Dictation number %1 is here.").arg(++round);
        bench.service->transcribeText = text;
        bench.receiver.clear();
        if (!bench.startDictation(*viewModel)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        viewModel->stopDictation();
        const bool arrived = bench.waitForLineEdit(text, timer);
        // nsecsElapsed gives nanoseconds: dividing by 1e6 gives milliseconds for the samples, and
        // by a further 1000 gives the seconds SetIterationTime expects.
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (!arrived) {
            state.SkipWithError("the text never arrived");
            return;
        }
        samples.push_back(ms);
        // Waits up to 2 s for the text output to stop holding its backup, so the next round starts
        // after that backup is restored.
        waitUntil([&] { return !bench.textOutput.isBackupHeld(); }, std::chrono::seconds(2));
    }
    report(state, "stopDictation() -> whole text in the line edit", samples);
}
BENCHMARK(BM_StopToTextInTheLineEdit)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// Uses a real API client against a fake web service, with polish rewriting streamed into the line
// edit. It measures from the first answer piece reaching the streamed insertion to that piece
// showing in the line edit.
void BM_FirstAnswerPieceToTheLineEdit(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no receiver with the focus");
        return;
    }
    FakeWebService web;
    qputenv("BACKEND_HOST", web.baseAddress().toUtf8());
    FakeSecretStore keyring;
    keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                         QByteArray("qb_benchmark01"));
    AuthenticationManager auth(keyring);
    runTask(auth.loadAPIKeyFromKeychain());
    bench.apiClient = [&auth] { return std::make_shared<QuillbendAPIClient>(auth); };
    bench.changeDefaults([](GlobalDefaults &global) {
        global.rewriteMode = DictationRewriteMode::polish;
        global.streamingInsertion = true;
        global.dictationOutputMode = DictationOutputMode::autoInsert;
    });
    const QString first = QStringLiteral("Dear team,");
    // The answer is two not-done content pieces followed by a done event with empty content.
    QList<QByteArray> events;
    for (const QString &piece : {first, QStringLiteral(" the report is ready.")})
        events.append(QJsonDocument(QJsonObject {{"done", false}, {"content", piece}}).toJson(QJsonDocument::Compact));
    events.append(QJsonDocument(QJsonObject {{"done", true}, {"content", ""}}).toJson(QJsonDocument::Compact));
    const QByteArray body = eventStreamBody(events);
    // The second piece comes well after the first, so the first is measured alone.
    const FakeResponse answer
        = FakeResponse::eventStream(body, {body.indexOf("data:", 10)}, std::chrono::milliseconds(800));
    web.setHandler("POST", "/query", [answer](const RecordedRequest &) { return answer; });

    // The moment the first piece reaches the streamed insertion.
    std::optional<QElapsedTimer> handed;
    const StreamingTextOutputFactory real = bench.makeStreamingOutput;
    // Forwards every call to the real streaming output. Only append adds work: on its first call
    // it starts the shared timer, so the measurement begins when the first piece is handed over.
    struct Timed final : StreamingTextOutput
    {
        std::shared_ptr<StreamingTextOutput> inner;
        std::optional<QElapsedTimer> *handed;
        void start() override { inner->start(); }
        void append(const QString &text) override
        {
            if (!*handed) {
                handed->emplace();
                (*handed)->start();
            }
            inner->append(text);
        }
        QCoro::Task<> finish() override { return inner->finish(); }
        void cancel() override { inner->cancel(); }
        QString totalInsertedText() const override { return inner->totalInsertedText(); }
        QString handedText() const override { return inner->handedText(); }
        bool allTextInserted() const override { return inner->allTextInserted(); }
        bool targetLeft() const override { return inner->targetLeft(); }
        QCoro::Task<> waitForPendingInsertion() override { return inner->waitForPendingInsertion(); }
        QCoro::Task<TakeBack> takeBack(qsizetype keep) override { return inner->takeBack(keep); }
    };
    // Captures handed and real by reference. Both are declared before the view model, so they
    // outlive it.
    bench.makeStreamingOutput = [&](const RunningApplication &app, const std::optional<AccessibilityElement> &element) {
        auto timed = std::make_shared<Timed>();
        timed->inner = real(app, element);
        timed->handed = &handed;
        return std::shared_ptr<StreamingTextOutput>(timed);
    };
    bench.service->transcribeText = QStringLiteral("dear team the report is ready");
    const auto viewModel = bench.makeViewModel();
    QTimer wake;
    wake.start(50);
    std::vector<double> samples;
    for (auto _ : state) {
        // Cleared each round, so the first append of this dictation starts a new timer.
        handed.reset();
        bench.receiver.clear();
        if (!bench.startDictation(*viewModel)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        viewModel->stopDictation();
        if (!waitUntil([&] { return handed.has_value(); }, std::chrono::seconds(5))) {
            state.SkipWithError("no answer piece");
            return;
        }
        // The 5000 ms limit is counted on the handed timer, from the moment the first piece was
        // handed over.
        const bool arrived = bench.waitForLineEdit(first, *handed);
        const double ms = double(handed->nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (!arrived) {
            state.SkipWithError("the first piece never arrived");
            return;
        }
        samples.push_back(ms);
        // Waits for the inserted state and for the backup to be released, so the next round starts
        // from a finished dictation.
        waitUntil([&] { return viewModel->state().is(DictationState::Kind::inserted); }, std::chrono::seconds(5));
        waitUntil([&] { return !bench.textOutput.isBackupHeld(); }, std::chrono::seconds(2));
    }
    report(state, "first answer piece -> line edit (paste path)", samples);
}
BENCHMARK(BM_FirstAnswerPieceToTheLineEdit)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// When the HUD's status text is painted saying a given text.
class StatusPaintWatch final : public QObject
{
public:
    // The status label being watched; while it is null the filter records nothing.
    QLabel *label = nullptr;
    QString wanted;
    const QElapsedTimer *clock = nullptr;
    std::optional<qint64> paintedAt; // ns on the clock
    // Each distinct text painted, with consecutive repeats dropped, e.g. "Inserting..." then
    // "Inserted".
    QStringList painted;

    // Installs the filter only when the label changes, so the same label never gets the filter
    // twice.
    void watch(QLabel *status)
    {
        if (label == status)
            return;
        label = status;
        status->installEventFilter(this);
    }

protected:
    // Returns false, so the paint still happens. Only the first paint showing the wanted text is
    // stamped, in nanoseconds on the shared timer.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && label) {
            if (painted.isEmpty() || painted.last() != label->text())
                painted.append(label->text());
            if (!paintedAt && label->text() == wanted)
                paintedAt = clock->nsecsElapsed();
        }
        return false;
    }
};

// Drives a real HUD window and measures from the transcript showing in the line edit to the HUD's
// status label painting "Inserted".
void BM_TextInTheLineEditToInsertedPainted(benchmark::State &state)
{
    Bench bench;
    if (!bench.start()) {
        state.SkipWithError("no receiver with the focus");
        return;
    }
    bench.changeDefaults([](GlobalDefaults &global) {
        global.rewriteMode = DictationRewriteMode::transcriptionOnly;
        global.dictationOutputMode = DictationOutputMode::autoInsert;
    });
    DictationHUDWindowServices services;
    services.viewModel = bench.dependencies();
    DictationHUDWindow hud(services);
    DictationHUDViewModel &viewModel = hud.viewModel();
    QTimer wake;
    wake.start(50);
    std::vector<double> samples;
    int sawInserting = 0;
    int round = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("Shown as inserted number %1.").arg(++round);
        bench.service->transcribeText = text;
        bench.receiver.clear();
        if (!bench.startDictation(viewModel)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        // The HUD is shown after recording has begun. A fresh watch is made each round, so
        // paintedAt and painted start empty.
        hud.showFor(bench.target);
        QElapsedTimer timer;
        timer.start();
        StatusPaintWatch watch;
        watch.clock = &timer;
        watch.wanted = QStringLiteral("Inserted");
        watch.watch(hud.currentView()->findChild<QLabel *>(QStringLiteral("statusText")));
        viewModel.stopDictation();
        if (!bench.waitForLineEdit(text, timer)) {
            state.SkipWithError("the text never arrived");
            return;
        }
        // This stamp marks when this process saw the text. The paint time is measured against it.
        const qint64 arrivedAt = timer.nsecsElapsed();
        while (!watch.paintedAt && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!watch.paintedAt) {
            state.SkipWithError("\"Inserted\" was never painted");
            return;
        }
        // Negative: painted before the line edit's report of its text reached us.
        const double ms = double(*watch.paintedAt - arrivedAt) / 1e6;
        // Only the iteration time is clamped at zero; the sample keeps its sign. Example: a paint
        // 1.2 ms before the arrival gives a sample of -1.2 ms and an iteration time of 0.
        state.SetIterationTime(std::max(ms, 0.0) / 1000.0);
        samples.push_back(ms);
        // Counts the rounds in which "Inserting..." was painted before "Inserted".
        sawInserting += watch.painted.contains(QStringLiteral("Inserting...")) ? 1 : 0;
        // Dismissed 0.9 s after "Inserted"; the restore 0.5 s after the paste.
        waitUntil([&] { return !hud.panel()->isVisible(); }, std::chrono::seconds(5));
        waitUntil([&] { return !bench.textOutput.isBackupHeld(); }, std::chrono::seconds(2));
    }
    // Prints how many of the measured dictations showed "Inserting...", out of the number of
    // samples taken.
    std::printf("\"Inserting...\" painted in %d of %zu dictations\n", sawInserting, samples.size());
    report(state, "text in the line edit -> HUD painted \"Inserted\"", samples);
}
BENCHMARK(BM_TextInTheLineEditToInsertedPainted)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quill::test
