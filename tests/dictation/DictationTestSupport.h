// Shared pieces of the dictation tests: a controller that records what the view model asks of
// it, and a view model wired to fakes.
#pragma once

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionController.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "service/APIError.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/AppConfigStore.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSoundPlayer.h"
#include "support/FakeStreamingTextOutput.h"
#include "support/FakeStreamingTranscriptionService.h"
#include "support/FakeUrlOpener.h"
#include "support/FakeWholeTextInsertion.h"
#include "support/ManualSleeper.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>
#include <QStringList>

#include <memory>

namespace quill::test {

class RecordingController final : public DictationSessionController
{
public:
    // "start", "stop", "cancel", "process:<text>", "insert:<text>", "retry:<entry>:<sample count>".
    QStringList calls;
    bool insertSucceeds = true;
    // Why a failed insertion left its text out, when the desktop said.
    std::optional<QString> problem;
    std::optional<QString> generated;
    std::function<void()> onStart;
    // The view model that made it: told at once that the microphone captures, unless a test
    // keeps it waiting.
    QPointer<DictationHUDViewModel> viewModel;
    bool microphoneStartsAtOnce = true;
    // A failed transcription whose recording is kept.
    bool keepsRecording = false;
    // The dictation's text is saved in History.
    bool inHistory = false;

    std::optional<QString> lastGeneratedText() const override { return generated; }
    void startDictation() override
    {
        calls.append(QStringLiteral("start"));
        if (onStart)
            onStart();
        if (microphoneStartsAtOnce && viewModel)
            viewModel->handleRecordingStarted();
    }
    bool canRetryTranscription() const override { return keepsRecording; }
    void stopDictation() override { calls.append(QStringLiteral("stop")); }
    void cancel() override { calls.append(QStringLiteral("cancel")); }
    void recordCopiedText(const QString &text) override { calls.append(QStringLiteral("copied:") + text); }
    void processTranscription(const QString &transcript) override
    {
        calls.append(QStringLiteral("process:") + transcript);
    }
    QCoro::Task<bool> insertText(QString text) override
    {
        calls.append(QStringLiteral("insert:") + text);
        co_return insertSucceeds;
    }
    std::optional<QString> insertionProblem() const override { return problem; }
    bool textIsInHistory() const override { return inHistory; }
    void retryRecording(QList<float> samples, QUuid historyEntry) override
    {
        calls.append(QStringLiteral("retry:%1:%2").arg(historyEntry.toString()).arg(samples.size()));
    }
};

// Another client's loads, counted while they run: a test waits for none to remain, so that no
// load outlives it or the service that answers it.
class CountedAPIClient final : public QuillbendAPIClientProtocol
{
public:
    CountedAPIClient(std::shared_ptr<QuillbendAPIClientProtocol> client, std::shared_ptr<int> running)
        : m_client(std::move(client))
        , m_running(std::move(running))
    {
    }

    QCoro::Task<UserInfoResponse> fetchUserInfo() const override { return counted(m_client->fetchUserInfo()); }
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override { return counted(m_client->fetchPersonas()); }
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString personaId) const override
    {
        return counted(m_client->fetchKnowledgeCards(std::move(personaId)));
    }
    QCoro::Task<> streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                              StreamCancellation cancellation) const override
    {
        return counted(m_client->streamQuery(std::move(query), std::move(callbacks), std::move(cancellation)));
    }
    QCoro::Task<> processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                   StreamCancellation cancellation) const override
    {
        return counted(m_client->processDictation(std::move(form), std::move(callbacks), std::move(cancellation)));
    }

private:
    struct Running
    {
        explicit Running(std::shared_ptr<int> loads)
            : count(std::move(loads))
        {
            ++*count;
        }
        ~Running() { --*count; }
        std::shared_ptr<int> count;
    };

    template<typename T> QCoro::Task<T> counted(QCoro::Task<T> request) const
    {
        return run(std::move(request), m_client, m_running);
    }

    // Counted down before whoever awaits the load goes on, which it then does without a pause.
    // Holds the client as long as the load runs.
    template<typename T>
    static QCoro::Task<T> run(QCoro::Task<T> request, std::shared_ptr<QuillbendAPIClientProtocol> client,
                              std::shared_ptr<int> running)
    {
        const Running counting(std::move(running));
        [[maybe_unused]] const auto held = std::move(client);
        co_return co_await std::move(request);
    }

    std::shared_ptr<QuillbendAPIClientProtocol> m_client;
    std::shared_ptr<int> m_running;
};

struct ViewModelRig
{
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    ManualClock clock;
    DictationLatencyTracker latency {clock};
    FakeUrlOpener opener;
    ManualSleeper sleeper;
    QList<std::shared_ptr<RecordingController>> controllers;
    // Whether the controllers made from now on report the microphone as capturing at once.
    bool microphoneStartsAtOnce = true;

    DictationHUDViewModelDependencies dependencies()
    {
        DictationHUDViewModelDependencies result;
        result.config = &config;
        result.latencyTracker = &latency;
        result.urlOpener = &opener;
        result.clock = &clock;
        result.sleep = sleeper.sleeper();
        result.controllerFactory
            = [this](DictationHUDViewModel &viewModel) -> std::shared_ptr<DictationSessionController> {
            auto controller = std::make_shared<RecordingController>();
            controller->viewModel = &viewModel;
            controller->microphoneStartsAtOnce = microphoneStartsAtOnce;
            controllers.append(controller);
            return controller;
        };
        return result;
    }

    RecordingController *lastController() const { return controllers.isEmpty() ? nullptr : controllers.last().get(); }
};

inline void settle(int rounds = 10)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

inline QList<float> constant(float value, qsizetype count) { return QList<float>(count, value); }

inline const RunningApplication editor {11, 4242, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
// Another application, in front when a test says so.
inline const RunningApplication notepad {12, 4343, QStringLiteral("org.example.Notepad"), QStringLiteral("Notepad")};

// Everything a real controller works with, over fakes, on the given microphone.
class SessionRig : public ViewModelRig
{
public:
    explicit SessionRig(AudioInput &input)
        : recorder(input, sounds)
    {
        setRewriteMode(DictationRewriteMode::transcriptionOnly);
    }

    FakeSoundPlayer player;
    SoundManager sounds {player};
    AudioRecorder recorder;
    TemporaryDataFolder folder;
    SnippetStore snippets {folder.path(), clock};
    STTLearnedHintStore learnedHints {folder.path(), clock};
    HistoryStore history {folder.path(), clock};
    std::shared_ptr<FakeStreamingTranscriptionService> service = std::make_shared<FakeStreamingTranscriptionService>();
    std::optional<ServiceResolutionResult> resolution; // the ready fake service when unset
    int resolutions = 0;
    FakeStreamingTextOutputFactory outputs;
    FakeWholeTextInsertion desktop;
    // The application whose window is active; none unless a test says.
    std::optional<RunningApplication> front;
    // No service key unless a test gives a client.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> apiClient
        = []() -> std::shared_ptr<QuillbendAPIClientProtocol> { throw APIError::noAPIKey(); };
    int apiClientRequests = 0;
    // The controller's own waits (activation, dismissal) end at once unless a test says otherwise.
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sessionSleep
        = [](std::chrono::milliseconds) -> QCoro::Task<> { return QCoro::sleepFor(std::chrono::milliseconds(0)); };
    QList<std::weak_ptr<DictationSessionControllerImpl>> made;
    // A test's own seams over the ones above.
    std::function<void(DictationSessionServices &)> adjustServices;

    DictationSessionServices services()
    {
        DictationSessionServices result;
        result.recorder = &recorder;
        result.sounds = &sounds;
        result.config = &config;
        result.snippets = &snippets;
        result.learnedHints = &learnedHints;
        result.resolveService = [this](const STTConfig &) -> ServiceResolutionResult {
            ++resolutions;
            return resolution.value_or(
                ServiceResolution {TranscriptionServiceHandle(service), false, std::nullopt, std::nullopt});
        };
        result.makeStreamingOutput = outputs.factory();
        result.history = &history;
        result.isTerminated = desktop.isTerminated();
        result.activate = desktop.activate();
        result.insertWholeText = desktop.insertText();
        result.frontmostApplication = [this] { return front; };
        result.apiClient = [this] {
            ++apiClientRequests;
            return apiClient();
        };
        result.sleep = [this](std::chrono::milliseconds delay) { return sessionSleep(delay); };
        if (adjustServices)
            adjustServices(result);
        return result;
    }

    DictationHUDViewModelDependencies controllerDependencies()
    {
        DictationHUDViewModelDependencies result = dependencies();
        result.controllerFactory = [this](DictationHUDViewModel &vm) -> std::shared_ptr<DictationSessionController> {
            auto controller = DictationSessionControllerImpl::make(vm, services());
            made.append(controller);
            return controller;
        };
        return result;
    }

    void setRewriteMode(DictationRewriteMode mode)
    {
        GlobalDefaults global = config.globalDefaults();
        global.rewriteMode = mode;
        config.setGlobalDefaults(global);
    }
    void setOutputMode(DictationOutputMode mode)
    {
        GlobalDefaults global = config.globalDefaults();
        global.dictationOutputMode = mode;
        config.setGlobalDefaults(global);
    }
    void changeDefaults(const std::function<void(GlobalDefaults &)> &change)
    {
        GlobalDefaults global = config.globalDefaults();
        change(global);
        config.setGlobalDefaults(global);
    }

    std::shared_ptr<DictationSessionControllerImpl> controller() const
    {
        return made.isEmpty() ? nullptr : made.last().lock();
    }
};

struct FakeMicrophone
{
    FakeAudioInput microphone;
};

// On a scripted microphone.
class ControllerRig : public FakeMicrophone, public SessionRig
{
public:
    ControllerRig()
        : SessionRig(microphone)
    {
    }

    // Whether any consumer is still installed on the recorder: a fresh recording started here
    // must reach nothing but the recorder itself.
    bool consumersRemain()
    {
        const qsizetype samplesBefore = service->feed->sampleCount();
        const int buffersBefore = service->feed->buffers();
        if (!recorder.isRecording())
            runTask(recorder.startRecording());
        microphone.deliver(FakeAudioInput::capture(constant(0.2f, 100)));
        recorder.cancelRecording();
        settle();
        return service->feed->sampleCount() != samplesBefore || service->feed->buffers() != buffersBefore;
    }
};

} // namespace quill::test
