#include "dictation/DictationSessionControllerImpl.h"

#include "desktop/ContextCollector.h"
#include "dictation/CombinedStreamHandlers.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/LiveTranscriptionFeed.h"
#include "dictation/RewriteGeneration.h"
#include "dictation/SeparateTranscriptionPath.h"
#include "dictation/WebSocketStreamingPath.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/AudioRecorderError.h"
#include "speech/STTHintGenerator.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"
#include "speech/TranscriptionServiceFactory.h"

#include <QStringList>

namespace quill {

namespace {

// The recorder's start, its failure kept as a value so the start and the streaming set-up can
// run side by side and be awaited one after the other.
struct StartOutcome
{
    std::exception_ptr failure;
};

QCoro::Task<StartOutcome> startRecorder(AudioRecorder *recorder)
{
    StartOutcome outcome;
    try {
        co_await recorder->startRecording();
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

enum class StartFailure { permissionDenied, noMicrophone, soundServerUnavailable, alreadyRecording, other };

StartFailure classify(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioRecorderError &recorderError) {
        switch (recorderError.kind()) {
        case AudioRecorderError::Kind::permissionDenied:
            return StartFailure::permissionDenied;
        case AudioRecorderError::Kind::noInputNode:
            return StartFailure::noMicrophone;
        case AudioRecorderError::Kind::alreadyRecording:
            return StartFailure::alreadyRecording;
        default:
            break;
        }
    } catch (const AudioInputError &inputError) {
        if (inputError.kind() == AudioInputError::Kind::serverUnavailable)
            return StartFailure::soundServerUnavailable;
    } catch (...) {
    }
    return StartFailure::other;
}

bool isInputStopped(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioRecorderError &recorderError) {
        return recorderError.kind() == AudioRecorderError::Kind::inputStopped;
    } catch (...) {
    }
    return false;
}

const QString cancelledRecordingKeptNotice = QStringLiteral("Cancelled — your recording is kept in History to retry");
const QString microphoneStoppedNotice = QStringLiteral("Microphone stopped — using what was recorded");
// What to do when there is nothing to record from; the HUD's title says which is missing.
const QString noMicrophoneNotice
    = QStringLiteral("Connect a microphone or choose an input in your sound settings, then try again");
const QString soundServerNotice = QStringLiteral(
    "The sound server isn't running or doesn't answer — restart PulseAudio or PipeWire, then try again");

// The card's notice line says what to do; its title says what is missing.
void reportNothingToRecord(DictationHUDViewModel *viewModel, const DictationError &error, const QString &remedy)
{
    if (!viewModel)
        return;
    viewModel->setFallbackNotice(remedy);
    viewModel->handleError(error);
}
} // namespace

std::shared_ptr<DictationSessionControllerImpl> DictationSessionControllerImpl::make(DictationHUDViewModel &viewModel,
                                                                                     DictationSessionServices services)
{
    return std::shared_ptr<DictationSessionControllerImpl>(
        new DictationSessionControllerImpl(viewModel, std::move(services)));
}

DictationSessionControllerImpl::DictationSessionControllerImpl(DictationHUDViewModel &viewModel,
                                                               DictationSessionServices services)
    : m_services(std::move(services))
    , m_viewModel(&viewModel)
{
    Q_ASSERT(m_services.recorder && m_services.sounds && m_services.config && m_services.snippets
             && m_services.learnedHints && m_services.resolveService && m_services.makeStreamingOutput
             && m_services.history && m_services.isTerminated && m_services.activate && m_services.insertWholeText
             && m_services.apiClient && m_services.sleep);
}

DictationSessionControllerImpl::~DictationSessionControllerImpl()
{
    // A transport never used (the dictation ended on the upload) is not left open.
    WebSocketStreamingPath::closeTransport(m_session);
}

void DictationSessionControllerImpl::startDictation()
{
    m_session.isCancelled = false;
    m_session.hasAppliedLeadingSpace = false;

    AudioRecorder &recorder = *m_services.recorder;
    if (recorder.isRecording()) {
        debugLog("⚠️ Recording already in progress, ignoring dictation start request");
        if (m_viewModel)
            m_viewModel->cancelDictation();
        return;
    }

    ContextCollection context;
    m_session.contextCollectionTask = context;
    detachTask(runContextTask(weak_from_this(), context), "Collecting the context");

    m_session.streamingTranscriptionSession.reset();
    m_session.streamingTranscriptionService = {};
    m_session.isStreamingTranscriptionDuringRecording = false;
    m_session.liveStreamedRawCharCount = 0;
    m_session.capturedFocusedElement.reset();
    clearRecorderConsumers();

    detachTask(runTransportTask(shared_from_this()), "Setting up the WebSocket transport");
    recorder.setDelegate(this);
    detachTask(runRecordingTask(shared_from_this()), "Starting the recording");
}

QCoro::Task<> DictationSessionControllerImpl::runContextTask(std::weak_ptr<DictationSessionControllerImpl> weak,
                                                             ContextCollection collection)
{
    co_await NextEventLoopTurn {};
    std::optional<AppContext> context;
    AppConfigStore *config = nullptr;
    SnippetStore *snippets = nullptr;
    STTLearnedHintStore *learnedHints = nullptr;
    if (const auto self = weak.lock()) {
        config = self->m_services.config;
        snippets = self->m_services.snippets;
        learnedHints = self->m_services.learnedHints;
        context = co_await self->collectContext();
    }
    if (collection.isCancelled())
        co_return;
    if (!config) {
        collection.result.complete(std::nullopt);
        co_return;
    }

    QList<STTLearnedHint> learned;
    if (config->globalDefaults().learnVocabularyHints) {
        // Made apart from the co_await: GCC 12 destroys a conditional's temporary there twice.
        std::optional<QString> bundleId = context ? std::optional(context->bundleId) : std::nullopt;
        learned = co_await learnedHints->relevantHints(std::move(bundleId));
    }
    if (collection.isCancelled())
        co_return;
    if (const auto self = weak.lock()) {
        self->m_session.resolvedHints = STTHintGenerator::generate(context, snippets->enabledSnippets(), learned,
                                                                   config->sttConfig().selectedService);
    }
    collection.result.complete(context);
}

QCoro::Task<> DictationSessionControllerImpl::runTransportTask(std::shared_ptr<DictationSessionControllerImpl> self)
{
    co_await NextEventLoopTurn {};
    if (!self->m_session.isCancelled)
        co_await self->setupWebSocketTransport();
}

QCoro::Task<> DictationSessionControllerImpl::runRecordingTask(std::shared_ptr<DictationSessionControllerImpl> self)
{
    co_await NextEventLoopTurn {};
    // Cancelled before it began: nothing may start capturing after the cancel.
    if (self->m_session.isCancelled)
        co_return;
    // Side by side: capture may begin, and the start cue play, before the session is there to
    // be fed; the feed holds that audio for it.
    QCoro::Task<> setup = LiveTranscriptionFeed::setupStreamingTranscription(self);
    QCoro::Task<StartOutcome> start = startRecorder(self->m_services.recorder);
    co_await std::move(setup);
    const StartOutcome outcome = co_await std::move(start);
    const std::exception_ptr failure = outcome.failure;

    DictationSession &session = self->m_session;
    // The recorder applies a cancel that came while it started; nothing more is to be done.
    if (session.isCancelled)
        co_return;
    if (!failure) {
        if (session.fallbackServiceName)
            self->showFallbackNotice();
        self->attachWebSocketAudioConsumer();
        co_return;
    }

    switch (classify(failure)) {
    case StartFailure::permissionDenied:
        debugLog("❌ Microphone permission denied:", describeError(failure));
        self->cleanupAfterFailedStart();
        if (self->m_viewModel)
            self->m_viewModel->handleError(DictationError::permissionDenied());
        break;
    case StartFailure::noMicrophone:
        debugLog("❌ No microphone:", describeError(failure));
        self->cleanupAfterFailedStart();
        reportNothingToRecord(self->m_viewModel, DictationError::noMicrophone(), noMicrophoneNotice);
        break;
    case StartFailure::soundServerUnavailable:
        debugLog("❌ No sound server:", describeError(failure));
        self->cleanupAfterFailedStart();
        reportNothingToRecord(self->m_viewModel, DictationError::soundServerUnavailable(), soundServerNotice);
        break;
    case StartFailure::alreadyRecording:
        debugLog("⚠️ Recording already in progress (race condition), cleaning up");
        self->cleanupAfterFailedStart();
        // Another start holds the microphone (one cancelled while it still waits for a hung sound
        // server): this dictation never gets it, and must not wait for it forever.
        if (self->m_viewModel && self->m_viewModel->state().is(DictationState::Kind::waitingForMicrophone))
            self->m_viewModel->cancelDictation();
        break;
    case StartFailure::other:
        debugLog("❌ Failed to start recording:", describeError(failure));
        self->cleanupAfterFailedStart();
        if (self->m_viewModel)
            self->m_viewModel->handleError(DictationError::transcriptionFailed());
        break;
    }
}

void DictationSessionControllerImpl::stopContextAndStreaming()
{
    if (m_session.contextCollectionTask) {
        m_session.contextCollectionTask->cancel();
        m_session.contextCollectionTask.reset();
    }
    if (const auto streaming = std::exchange(m_session.streamingTranscriptionSession, nullptr))
        streaming->cancel();
    m_session.streamingTranscriptionService = {};
}

void DictationSessionControllerImpl::showFallbackNotice()
{
    if (!m_viewModel || m_session.isCancelled)
        return;
    QStringList lines;
    if (m_microphoneStopped)
        lines.append(microphoneStoppedNotice);
    if (m_session.fallbackServiceName || m_session.fallbackReason) {
        ServiceResolution resolution;
        resolution.isFallback = true;
        resolution.fallbackReason = m_session.fallbackReason;
        resolution.fallbackServiceName = m_session.fallbackServiceName;
        if (const std::optional<QString> fallback = TranscriptionServiceFactory::fallbackNotice(resolution))
            lines.append(*fallback);
    }
    m_viewModel->setFallbackNotice(lines.isEmpty() ? std::nullopt : std::optional(lines.join(u'\n')));
}

std::optional<ServiceResolution> DictationSessionControllerImpl::resolveTranscriptionService(FallbackNotice notice)
{
    ServiceResolutionResult resolved = m_services.resolveService(m_services.config->sttConfig());
    if ([[maybe_unused]] const auto *failure = std::get_if<ServiceResolutionError>(&resolved)) {
        debugLog("❌ Service resolution failed:", failure->message);
        return std::nullopt;
    }
    ServiceResolution &resolution = std::get<ServiceResolution>(resolved);
    if (resolution.isFallback) {
        m_session.fallbackServiceName = resolution.fallbackServiceName;
        m_session.fallbackReason = resolution.fallbackReason;
        debugLog("🔄 Using fallback service:", resolution.fallbackServiceName.value_or(QStringLiteral("unknown")));
        if (notice == FallbackNotice::showNow)
            showFallbackNotice();
    }
    return std::move(resolution);
}

void DictationSessionControllerImpl::cleanupAfterFailedStart()
{
    stopContextAndStreaming();
    if (const auto output = std::exchange(m_session.streamingOutputManager, nullptr)) {
        output->cancel();
        m_session.isStreamingTranscriptionDuringRecording = false;
    }
    clearRecorderConsumers();
}

void DictationSessionControllerImpl::stopDictation()
{
    DictationLatencyTracker &latency = DictationLatencyTracker::shared();
    latency.endPhase(DictationPhase::recording);
    latency.beginPhase(DictationPhase::recordingFinalize);
    m_services.recorder->stopRecording();
}

void DictationSessionControllerImpl::cancel()
{
    if (m_session.isCancelled)
        return;
    // The recording is over and its road still at work, or its words came only to a preview
    // held for the user (a fall-back's, after typed text that stayed): nothing of it has reached
    // History, and what was said stays there with Retry, as after a road that failed.
    if (m_viewModel && !m_session.resultInHistory && m_session.lastRecordedSamples) {
        using Kind = DictationState::Kind;
        const DictationState &state = m_viewModel->state();
        const bool atWork = state.is(Kind::processing) || state.is(Kind::inserting)
            || (state.is(Kind::previewing)
                && (m_viewModel->isStreamingPreview() || m_viewModel->holdsResultForPreview()));
        // Unless the held answer is whole and the words that stayed in the field are all of it:
        // then it went in, and History holds it as the result, with nothing to retry.
        const std::optional<QString> rest = state.is(Kind::previewing) && !m_viewModel->isStreamingPreview()
            ? m_viewModel->restAfterTextKeptInField(state.text)
            : std::nullopt;
        if (atWork && rest && rest->trimmed().isEmpty()) {
            const std::optional<DictationTarget> &target = m_viewModel->target();
            DictationOutput::addHistoryEntry(*this, state.text, target ? std::optional(target->app) : std::nullopt);
        } else if (atWork && DictationOutput::keepRecordingInHistory(*this, DictationOutput::Ending::cancelled)) {
            m_viewModel->showToast(cancelledRecordingKeptNotice);
        }
    }
    ++m_cancels;
    m_session.isCancelled = true;
    m_services.recorder->cancelRecording();
    clearRecorderConsumers();
    stopContextAndStreaming();
    // What was already typed stays where it is.
    if (const auto output = std::exchange(m_session.streamingOutputManager, nullptr))
        output->cancel();
    m_session.isStreamingTranscriptionDuringRecording = false;
    m_session.liveStreamedRawCharCount = 0;
    m_session.lastRecordedSamples.reset();
    m_session.receivedTranscription.reset();
    m_session.heardTranscript.reset();
    m_session.resolvedHints.reset();
    m_session.fallbackServiceName.reset();
    m_session.fallbackReason.reset();
    m_session.snippetExpander.reset();
    m_session.snippetStreamExpander.reset();
    m_session.snippetTokenDetokenizer.reset();
    m_session.snippetTokenStreamDetokenizer.reset();
    WebSocketStreamingPath::closeTransport(m_session);
}

void DictationSessionControllerImpl::clearRecorderConsumers()
{
    m_services.recorder->setAudioBufferConsumer(nullptr);
    m_services.recorder->setAudioSamplesConsumer(nullptr);
}

void DictationSessionControllerImpl::audioRecorderDidStartRecording()
{
    DictationLatencyTracker::shared().beginPhase(DictationPhase::recording);
    m_services.sounds->playStartSound();
    debugLog("🎤 Dictation recording started");
    if (!m_session.isCancelled && m_viewModel)
        m_viewModel->handleRecordingStarted();
}

void DictationSessionControllerImpl::audioRecorderDidUpdateLevel(float level)
{
    if (!m_session.isCancelled && m_viewModel)
        m_viewModel->updateAudioLevel(level);
}

void DictationSessionControllerImpl::audioRecorderDidFinishRecording(const QList<float> &samples)
{
    if (m_session.isCancelled)
        return;
    if (m_microphoneStopped && samples.isEmpty()) {
        debugLog("🎤 Microphone stopped before anything was recorded");
        cancel();
        if (m_viewModel)
            m_viewModel->handleError(DictationError::microphoneStopped());
        return;
    }
    DictationLatencyTracker::shared().endPhase(DictationPhase::recordingFinalize);
    debugLog("🎤 Dictation recording finished:", samples.size(), "samples");
    m_session.lastRecordedSamples = samples;
    if (m_viewModel)
        m_viewModel->handleRecordingAutoFinished();
    clearRecorderConsumers();
    if (m_session.isWebSocketStreaming && m_session.wsTransport) {
        WebSocketStreamingPath::sendAudioEnd(*this);
        return;
    }
    detachTask(runProcessing(shared_from_this(), samples), "Processing the recording");
}

void DictationSessionControllerImpl::audioRecorderDidFail(std::exception_ptr error)
{
    if (m_session.isCancelled)
        return;
    debugLog("❌ Audio recording failed:", describeError(error));
    if (isInputStopped(error)) {
        // The recording has ended with what was said until then, which follows as after the
        // user's stop and is transcribed and inserted the same way; the HUD says why it ended.
        debugLog("🎤 Microphone stopped: using what was recorded");
        m_microphoneStopped = true;
        showFallbackNotice();
        return;
    }
    // The microphone must not go on recording behind an error; the empty recording that the
    // cancel brings is then ignored.
    cancel();
    if (m_viewModel)
        m_viewModel->handleError(DictationError::permissionDenied());
}

QCoro::Task<> DictationSessionControllerImpl::runProcessing(std::shared_ptr<DictationSessionControllerImpl> self,
                                                            QList<float> samples)
{
    co_await SeparateTranscriptionPath::processRecording(self, std::move(samples));
    // The microphone stopped before anything was said: that is the whole story, not "no speech"
    // beside a notice that what was recorded is being used.
    DictationHUDViewModel *viewModel = self->m_viewModel;
    if (!self->m_microphoneStopped || self->m_session.isCancelled || !viewModel
        || viewModel->state() != DictationState::failed(DictationError::emptyTranscript()))
        co_return;
    debugLog("🎤 Microphone stopped before any speech");
    viewModel->setFallbackNotice(std::nullopt);
    viewModel->handleError(DictationError::microphoneStopped());
}

void DictationSessionControllerImpl::processTranscription(const QString &transcript)
{
    // What a cancel during the rewrite keeps in History beside the recording.
    if (!transcript.trimmed().isEmpty())
        m_session.heardTranscript = transcript;
    RewriteGeneration::processTranscription(shared_from_this(), transcript);
}

bool DictationSessionControllerImpl::canRetryTranscription() const
{
    return !m_session.isCancelled && m_session.failedHistoryEntry.has_value() && m_session.lastRecordedSamples
        && !m_session.lastRecordedSamples->isEmpty();
}

void DictationSessionControllerImpl::retryTranscription()
{
    if (!canRetryTranscription())
        return;
    debugLog("🔄 Transcribing the kept recording again");
    m_session.lastGeneratedText.reset();
    m_session.fallbackServiceName.reset();
    m_session.fallbackReason.reset();
    const QList<float> samples = *m_session.lastRecordedSamples;
    detachTask(runProcessing(shared_from_this(), samples), "Transcribing the recording again");
}

void DictationSessionControllerImpl::retryRecording(QList<float> samples, QUuid historyEntry)
{
    m_session.lastRecordedSamples = std::move(samples);
    m_session.failedHistoryEntry = historyEntry;
    m_session.isHistoryRetry = true;
    // No window waits for this text, and the one in front is most likely our own preferences:
    // nothing may take the window in front as this text's target.
    m_services.frontmostApplication = nullptr;
    retryTranscription();
}

bool DictationSessionControllerImpl::canRetryRewrite() const
{
    return !m_session.isCancelled && m_session.transcriptOfFailedRewrite.has_value();
}

void DictationSessionControllerImpl::retryRewrite()
{
    if (!canRetryRewrite())
        return;
    debugLog("🔄 Rewriting the kept transcript again");
    const QString transcript = *std::exchange(m_session.transcriptOfFailedRewrite, std::nullopt);
    m_session.lastGeneratedText.reset();
    m_session.hasAppliedLeadingSpace = false;
    processTranscription(transcript);
}

void DictationSessionControllerImpl::recordCopiedText(const QString &text)
{
    if (m_session.isCancelled || !m_viewModel)
        return;
    m_session.lastGeneratedText = text;
    const std::optional<DictationTarget> &target = m_viewModel->target();
    DictationOutput::addHistoryEntry(*this, text, target ? std::optional(target->app) : std::nullopt);
}

QCoro::Task<bool> DictationSessionControllerImpl::insertText(QString text)
{
    return DictationOutput::insertText(shared_from_this(), std::move(text));
}

std::optional<QString> DictationSessionControllerImpl::insertionProblem() const
{
    // The text output's line is about this text only once the text reached it; before that it
    // tells of an earlier insertion.
    const QString problem
        = m_session.insertionReachedOutput && m_services.insertionProblem ? m_services.insertionProblem() : QString();
    if (!problem.isEmpty())
        return problem;
    return m_session.insertionFailure;
}

bool DictationSessionControllerImpl::textIsInHistory() const
{
    // Asked of the store as the card is drawn: a save that failed leaves the text on the card only.
    return m_session.resultInHistory && m_services.history && !m_services.history->saveError();
}

QString DictationSessionControllerImpl::applySmartPaste(const QString &text)
{
    return DictationOutput::applySmartPaste(*this, text);
}

QCoro::Task<std::optional<AppContext>> DictationSessionControllerImpl::collectContext()
{
    // Context text (selection, clipboard, caret, screen) is never logged.
    const QPointer<DictationHUDViewModel> viewModel = m_viewModel;
    ContextCollector *collector = m_services.contextCollector;
    if (!viewModel || !collector)
        co_return std::nullopt;
    // The controller may be dropped while a query is awaited: keep it alive until the end.
    const std::shared_ptr<DictationSessionControllerImpl> self = shared_from_this();

    const bool includeScreenOCR = viewModel->sessionIncludeScreenOCR();
    // Read again at the end, when the view model is still there.
    bool includeSelection = viewModel->sessionIncludeSelection();
    bool includeClipboardOption = viewModel->sessionIncludeClipboard();
    ClipboardContextMode clipboardMode = viewModel->clipboardContextMode();
    const std::optional<RunningApplication> targetApp
        = viewModel->target() ? std::optional(viewModel->target()->app) : std::nullopt;

    if (m_services.config->globalDefaults().smartPasteEnabled) {
        std::optional<QString> before = co_await collector->getTextBeforeCursor(targetApp, 100);
        m_session.textBeforeCursor = before;
        const QString name
            = targetApp && !targetApp->displayName.isEmpty() ? targetApp->displayName : QStringLiteral("unknown");
        if (before)
            debugLog("📍 Smart paste: captured", before->size(), "chars for", name);
        else
            debugLog("⚠️ Smart paste: textBeforeCursor is nil for", name);
    } else {
        m_session.textBeforeCursor.reset();
        debugLog("📍 Smart paste: disabled in settings");
    }

    std::optional<RunningApplication> app = targetApp;
    if (!app && m_services.frontmostApplication)
        app = m_services.frontmostApplication();
    const ContextCollector::AppInfo info = collector->getAppInfo(app);

    // The screen text and the (never asked) address run beside the selection and clipboard reads.
    QCoro::Task<std::optional<QString>> ocrChild = collector->ocrChild(includeScreenOCR, app);
    QCoro::Task<std::optional<QString>> browserURLChild = collector->browserURLChild(false, info.bundleId);

    // Off the main thread with a deadline of its own: a slow owner must not stall the press.
    QCoro::Task<std::optional<QString>> clipboardChild = collector->readClipboardText();
    const std::optional<QString> selection = co_await collector->getSelectedText(app);
    const std::optional<QString> clipboard = co_await std::move(clipboardChild);
    const std::optional<QString> url = co_await std::move(browserURLChild);
    const std::optional<QString> screenText = co_await std::move(ocrChild);

    if (viewModel) {
        includeSelection = viewModel->sessionIncludeSelection();
        includeClipboardOption = viewModel->sessionIncludeClipboard();
        clipboardMode = viewModel->clipboardContextMode();
    }
    bool includeClipboard = false;
    if (includeClipboardOption) {
        switch (clipboardMode) {
        case ClipboardContextMode::off:
            break;
        case ClipboardContextMode::on:
            includeClipboard = true;
            break;
        case ClipboardContextMode::recentOnly:
            includeClipboard = m_services.isClipboardRecent && m_services.isClipboardRecent();
            break;
        }
    }
    AppContext context;
    context.bundleId = info.bundleId;
    context.name = info.name;
    context.windowTitle = info.windowTitle;
    context.selectedText = includeSelection ? selection : std::nullopt;
    context.clipboardText = includeClipboard ? clipboard : std::nullopt;
    context.currentURL = std::nullopt;
    context.timestamp = QDateTime::currentDateTimeUtc();
    context.screenshotOCRText = includeScreenOCR ? screenText : std::nullopt;
    Q_UNUSED(url);
    co_return context;
}

QCoro::Task<std::optional<AccessibilityElement>>
DictationSessionControllerImpl::getFocusedUIElement(RunningApplication app)
{
    ContextCollector *collector = m_services.contextCollector;
    if (!collector)
        co_return std::nullopt;
    co_return co_await collector->getFocusedUIElement(std::move(app));
}

QCoro::Task<> DictationSessionControllerImpl::setupWebSocketTransport()
{
    return WebSocketStreamingPath::setupWebSocketTransport(shared_from_this());
}

void DictationSessionControllerImpl::attachWebSocketAudioConsumer()
{
    WebSocketStreamingPath::attachWebSocketAudioConsumer(*this);
}

} // namespace quill
