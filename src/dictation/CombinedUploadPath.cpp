/*
 * Sends a finished recording to the backend as one upload and turns the answer's events into shown
 * or typed text. processCombinedDictation first waits for any pending take-back and closes the
 * WebSocket transport. It then builds the form (WAV audio, persona, first knowledge card, desktop
 * context, rewrite mode, snippet triggers, hints) and prepares the streaming output or HUD preview
 * before calling processDictation. Each callback holds only a weak pointer to the controller and
 * hands its event to CombinedStreamHandlers. When the WAV or the client can't be had, or the
 * upload reports an error, the work falls back to the separate transcription and query flow.
 * session.isCancelled is checked again after every await, and a cancelled session stops without
 * further output.
 */
#include "dictation/CombinedUploadPath.h"

#include "dictation/CombinedStreamHandlers.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/WebSocketStreamingPath.h"
#include "platform/EnumTraits.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "service/WavEncoder.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"
#include "settings/SnippetStore.h"

namespace quill {

namespace {

// Codes where only the language-model step failed: the transcript is assumed good, so only the
// rewrite needs redoing.
bool failsTheRewriteOnly(DictationErrorCode code)
{
    return code == DictationErrorCode::llmFailed || code == DictationErrorCode::llmTimeout;
}

// Codes where the transcript itself can't be relied on; unknown is counted here, so an
// unclassified failure re-transcribes the recording when one is kept.
bool failsTheTranscription(DictationErrorCode code)
{
    return code == DictationErrorCode::transcriptionFailed || code == DictationErrorCode::transcriptionTimeout
        || code == DictationErrorCode::serverError || code == DictationErrorCode::unknown;
}

} // namespace

// The HUD's session persona wins; without one, the global default; without either, an empty
// string. A view model that exists but has no session persona still falls through to the global
// default.
QString CombinedUploadPath::personaId(const DictationSessionControllerImpl &controller)
{
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (viewModel && viewModel->sessionPersonaId())
        return *viewModel->sessionPersonaId();
    return controller.services().config->globalDefaults().defaultPersonaId.value_or(QString());
}

// Only the first card goes out. When a view model exists its session list is used even if empty: a
// view model with no cards gives nullopt although the global defaults may list some.
std::optional<QString> CombinedUploadPath::firstKnowledgeCardId(const DictationSessionControllerImpl &controller)
{
    const DictationHUDViewModel *viewModel = controller.viewModel();
    const QStringList cards = viewModel ? viewModel->sessionKnowledgeCardIds()
                                        : controller.services().config->globalDefaults().defaultKnowledgeCardIds;
    if (cards.isEmpty())
        return std::nullopt;
    return cards.first();
}

DictationRewriteMode CombinedUploadPath::currentRewriteMode(const DictationSessionControllerImpl &controller)
{
    const DictationHUDViewModel *viewModel = controller.viewModel();
    // As with the cards, the global default applies only when there is no view model at all.
    return viewModel ? viewModel->selectedRewriteMode() : controller.services().config->globalDefaults().rewriteMode;
}

// The app name is the HUD target's display name when that is non-empty, else the collected
// context's name, else left unset. The other context fields come only from the collected context,
// and textBeforeCursor always comes from the session.
DesktopContext CombinedUploadPath::desktopContext(const DictationSessionControllerImpl &controller,
                                                  const std::optional<AppContext> &context)
{
    DesktopContext desktop;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (viewModel && viewModel->target() && !viewModel->target()->app.displayName.isEmpty())
        desktop.app = viewModel->target()->app.displayName;
    else if (context)
        desktop.app = context->name;
    if (context) {
        desktop.windowTitle = context->windowTitle;
        desktop.url = context->currentURL;
        desktop.selectedText = context->selectedText;
        desktop.screenContent = context->screenshotOCRText;
        desktop.clipboard = context->clipboardText;
    }
    desktop.textBeforeCursor = controller.session().textBeforeCursor;
    return desktop;
}

QCoro::Task<std::optional<AppContext>>
CombinedUploadPath::awaitContext(std::shared_ptr<DictationSessionControllerImpl> controller)
{
    DictationSession &session = controller->session();
    if (session.contextCollectionTask) {
        debugLog("📋 Awaiting pre-started context collection...");
        // A copy: the session may drop its handle while this waits.
        const SharedResult<std::optional<AppContext>> result = session.contextCollectionTask->result;
        co_return co_await result.value();
    }
    debugLog("📋 Context task not found, collecting now...");
    co_return co_await controller->collectContext();
}

std::optional<QList<QMap<QString, QString>>>
CombinedUploadPath::buildSnippetTriggers(const DictationSessionControllerImpl &controller)
{
    const DictationSessionServices &services = controller.services();
    if (!services.config->globalDefaults().snippetsEnabled)
        return std::nullopt;
    const QList<Snippet> snippets = services.snippets->enabledSnippets();
    if (snippets.isEmpty())
        return std::nullopt;
    QList<QMap<QString, QString>> triggers;
    for (const Snippet &snippet : snippets)
        triggers.append({{QStringLiteral("trigger"), snippet.trigger}});
    return triggers;
}

std::optional<QByteArray> CombinedUploadPath::createWAVData(const QList<float> &samples)
{
    return makeWAVData(samples);
}

QCoro::Task<> CombinedUploadPath::processCombinedDictation(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                           QList<float> samples)
{
    DictationSession &session = controller->session();
    const DictationSessionServices &services = controller->services();
    if (session.isCancelled)
        co_return;
    // Taking the handle out of the session with exchange means this pending take-back is awaited
    // once and is not left for a later pass.
    if (const std::optional<SharedResult<bool>> pending = std::exchange(session.takeBackUnderWay, std::nullopt)) {
        // What a lost socket typed goes before this answer is typed.
        const SharedResult<bool> erased = *pending;
        co_await erased.value();
        // The wait above may span a cancel, so cancellation is checked again before anything is
        // sent.
        if (session.isCancelled)
            co_return;
    }
    // The recording goes out here: a socket left open would run its error path (take-back,
    // a second upload) in the middle of this one.
    WebSocketStreamingPath::closeTransport(session);
    // The detokenizers are in place before any chunk of the answer can arrive.
    DictationOutput::setupSnippetTokenDetokenizers(*controller);

    const std::optional<QByteArray> wav = createWAVData(samples);
    if (!wav) {
        debugLog("❌ Failed to create WAV data for combined dictation");
        co_await fallbackToSeparateFlow(std::move(controller), std::move(samples));
        co_return;
    }
    // A transcript kept from an earlier attempt must not be taken by handleError as this upload's
    // transcript.
    session.receivedTranscription.reset();
    const std::optional<AppContext> context = co_await awaitContext(controller);
    if (session.isCancelled)
        co_return;

    DictationUploadForm form;
    form.audio = *wav;
    form.personaId = personaId(*controller);
    form.knowledgeCardId = firstKnowledgeCardId(*controller);
    form.desktopContext = desktopContext(*controller, context);

    // apiClient() may throw or return null; both lead to the separate flow. The log reads "none"
    // when it returned null without throwing.
    std::shared_ptr<QuillbendAPIClientProtocol> client;
    std::exception_ptr failure;
    try {
        client = services.apiClient();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!client) {
        debugLog("❌ Failed to get API client:", failure ? describeError(failure) : QStringLiteral("none"));
        co_await fallbackToSeparateFlow(std::move(controller), std::move(samples));
        co_return;
    }

    const std::shared_ptr<CombinedStream> stream = CombinedStream::make(*controller, CombinedStream::Origin::upload);
    // Ready before the upload, so the first chunk is shown or typed as soon as it arrives.
    if (stream->streaming && !stream->preview) {
        const std::optional<RunningApplication> target
            = session.streamingOutputManager ? std::nullopt : DictationOutput::insertionTarget(*controller);
        if (target) {
            const RunningApplication app = *target;
            // The focused element is captured once and reused if an earlier step already captured
            // it.
            if (!session.capturedFocusedElement)
                session.capturedFocusedElement = co_await controller->getFocusedUIElement(app);
            if (session.isCancelled)
                co_return;
            // Checked again because the await above lets other work run, and an output set
            // meanwhile must not be replaced.
            if (!session.streamingOutputManager) {
                const std::shared_ptr<StreamingTextOutput> output
                    = services.makeStreamingOutput(app, session.capturedFocusedElement);
                session.streamingOutputManager = output;
                output->start();
            }
        }
    } else if (stream->streaming) {
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->startStreamingPreview();
    }

    form.rewriteMode = stream->rewriteMode;
    form.snippetTriggers = buildSnippetTriggers(*controller);
    if (session.resolvedHints)
        form.hintPrompt = session.resolvedHints->prompt;

    // The callbacks keep only a weak pointer, so a pending upload doesn't keep the controller
    // alive; the handlers are given that weak pointer.
    const std::weak_ptr<DictationSessionControllerImpl> weak = controller;
    CombinedDictationCallbacks callbacks;
    callbacks.onTranscriptionProgress = [weak, stream](QString partial, std::optional<double> progress) {
        CombinedStreamHandlers::transcriptionProgress(weak, stream, partial, progress);
    };
    // The transcript is stored through post(), which runs it as a labelled task like the error
    // handling below.
    callbacks.onTranscriptionComplete = [weak, stream](QString text) {
        CombinedStreamHandlers::post(
            weak, stream,
            [text](std::shared_ptr<DictationSessionControllerImpl> self) {
                return storeTranscript(std::move(self), text);
            },
            "Storing the transcript");
    };
    callbacks.onChunk = [weak, stream](QString text) { CombinedStreamHandlers::chunk(weak, stream, text); };
    callbacks.onComplete = [weak, stream] { CombinedStreamHandlers::complete(weak, stream); };
    callbacks.onError = [weak, stream](CombinedDictationError error) {
        CombinedStreamHandlers::post(
            weak, stream,
            [stream, error](std::shared_ptr<DictationSessionControllerImpl> self) {
                return handleError(std::move(self), stream, error);
            },
            "Handling the upload's error");
    };
    // The client is held here for as long as the upload runs.
    co_await client->processDictation(std::move(form), std::move(callbacks));
}

// The transcript is kept only in the session; handleError reads it to decide whether a rewrite
// alone can be retried.
QCoro::Task<> CombinedUploadPath::storeTranscript(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                  QString transcript)
{
    // Kept for a rewrite fall-back, not learned from: the separate rewrite learns nothing either.
    controller->session().receivedTranscription = transcript;
    debugLog("📝 Transcription complete:", transcript);
    co_return;
}

// Chooses among three endings by error code and what the session kept. Example: llmTimeout with a
// stored transcript means a rewrite again. llmTimeout without a transcript ends the dictation,
// because failsTheTranscription is false for it. serverError with kept samples means a full
// re-transcription. Anything else ends with generationFailed.
QCoro::Task<> CombinedUploadPath::handleError(std::shared_ptr<DictationSessionControllerImpl> controller,
                                              std::shared_ptr<CombinedStream> stream, CombinedDictationError error)
{
    DictationSession &session = controller->session();
    debugLog("❌ Combined dictation error:", toRaw(error.code()), "-", error.message());
    // The stream is marked ended and the output, expander and detokenizer are taken out of the
    // session before the first await.
    stream->isEnded = true;
    const std::shared_ptr<StreamingTextOutput> output = std::exchange(session.streamingOutputManager, nullptr);
    session.snippetStreamExpander.reset();
    session.snippetTokenStreamDetokenizer.reset();

    const DictationErrorCode code = error.code();
    // Copies taken before any await, so the decision and the fall-back use the values as they
    // stood at the error.
    const std::optional<QString> transcript = session.receivedTranscription;
    const std::optional<QList<float>> recording = session.lastRecordedSamples;
    const bool rewriteAgain = failsTheRewriteOnly(code) && transcript;
    const bool transcribeAgain = !rewriteAgain && failsTheTranscription(code) && recording;
    if (!rewriteAgain && !transcribeAgain) {
        // The dictation ends here: what was typed stays where it is.
        if (output)
            output->cancel();
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->handleError(DictationError::generationFailed());
        co_return;
    }

    // The fall-back produces the text anew: what this upload typed goes first, and the HUD
    // leaves the streamed preview, which would drop the transcript handed to it.
    if (output) {
        // Awaited apart from the condition: GCC 12 never destroys the arguments' copies there.
        const bool takenBack = co_await CombinedStreamHandlers::takeBack(controller, output, true);
        // A failed take-back stops here: no fall-back runs and no HUD error is set by this method.
        if (!takenBack)
            co_return;
    }
    if (session.isCancelled)
        co_return;
    // The HUD ignores a transcription outside the processing state, so it is moved back there
    // first.
    CombinedStreamHandlers::returnToProcessing(*controller);
    if (rewriteAgain) {
        debugLog("🔄 Falling back to /query with transcription:", graphemePrefix(*transcript, 50).toString() + "...");
        // The HUD passes the kept transcript on to the controller's processTranscription, which
        // starts the rewrite again.
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->handleTranscription(*transcript);
        co_return;
    }
    debugLog("🔄 Full fallback to separate transcription + query flow");
    // The kept samples are copied into the call; the session's copy stays.
    co_await fallbackToSeparateFlow(std::move(controller), *recording);
}

// Used when the upload can't start and after a transcription-type upload error. It cancels any
// streaming output, resolves the transcription service, prepares it, transcribes, and hands the
// text to the HUD.
QCoro::Task<> CombinedUploadPath::fallbackToSeparateFlow(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                         QList<float> samples)
{
    DictationSession &session = controller->session();
    if (session.isCancelled)
        co_return;
    debugLog("🔄 Using fallback: separate transcription → query flow");
    if (const auto output = std::exchange(session.streamingOutputManager, nullptr))
        output->cancel();
    const GlobalDefaults global = controller->services().config->globalDefaults();
    // The preview is reset only when the settings say the output streams into a preview before
    // insertion.
    if (global.streamingInsertion && global.dictationOutputMode == DictationOutputMode::previewBeforeInsert) {
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->resetStreamingPreview();
    }

    const std::optional<ServiceResolution> resolution = controller->resolveTranscriptionService();
    // No service to resolve ends the dictation as a failed transcription.
    if (!resolution) {
        DictationOutput::failTranscription(*controller);
        co_return;
    }
    // Held here for as long as its operations run.
    const TranscriptionServiceHandle service = resolution->service;
    std::exception_ptr failure;
    std::optional<TranscriptionResult> result;
    try {
        // A failed prepare() skips transcribe(); both failures and an empty result reach the same
        // failure path below.
        co_await service->prepare();
    } catch (...) {
        failure = std::current_exception();
    }
    if (session.isCancelled)
        co_return;
    if (!failure) {
        try {
            result = co_await service->transcribe(std::move(samples), std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (session.isCancelled)
            co_return;
    }
    // A transcription that returned no result counts as a failure even without an exception.
    if (failure || !result) {
        debugLog("❌ Fallback transcription failed:", describeError(failure));
        DictationOutput::failTranscription(*controller);
        co_return;
    }
    debugLog("📝 Fallback transcript:", result->text);
    // The HUD is moved back to processing, or handleTranscription would ignore the text.
    CombinedStreamHandlers::returnToProcessing(*controller);
    if (DictationHUDViewModel *viewModel = controller->viewModel())
        viewModel->handleTranscription(result->text);
}

} // namespace quill
