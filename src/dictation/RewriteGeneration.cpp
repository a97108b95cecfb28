/*
 * Turns a finished transcript into the dictation's text: either the transcript itself with
 * snippets expanded, or a rewrite streamed from the service. processTranscription fixes the
 * rewrite mode and a delivery strategy, generateText then awaits the desktop context and an API
 * client, and streamGeneration prepares the preview or an output into the target app before
 * running the query. The query's three callbacks share one GenerationRun, which holds the
 * controller only weakly and accumulates the delivered text. Every failure path keeps the device
 * transcript for the user and reports an error to the view model when there is one.
 */
#include "dictation/RewriteGeneration.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "platform/EnumTraits.h"
#include "service/APIError.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quill {

void RewriteGeneration::processTranscription(std::shared_ptr<DictationSessionControllerImpl> controller,
                                             QString transcript)
{
    DictationSession &session = controller->session();
    if (session.isCancelled)
        return;
    // Set up before either path, because both the whole-text expander and the streaming expander
    // are read further on.
    DictationOutput::setupSnippetExpanders(*controller);
    const GlobalDefaults &global = controller->services().config->globalDefaults();
    DictationHUDViewModel *viewModel = controller->viewModel();
    // The mode chosen in the HUD wins; without a view model the configured default decides.
    const DictationRewriteMode mode = viewModel ? viewModel->selectedRewriteMode() : global.rewriteMode;

    if (mode == DictationRewriteMode::transcriptionOnly) {
        debugLog("📝 Transcription-only mode: using transcript directly");
        // No query is made here; without a view model the result is only kept in
        // lastGeneratedText.
        const QString result = session.snippetExpander ? session.snippetExpander->expand(transcript) : transcript;
        session.lastGeneratedText = result;
        if (viewModel)
            viewModel->handleGenerationResult(result);
        return;
    }
    // Both flags are fixed now; a later change of the settings does not reach this dictation.
    const bool streaming = global.streamingInsertion;
    const bool preview = global.dictationOutputMode == DictationOutputMode::previewBeforeInsert
        || (viewModel && viewModel->holdsResultForPreview());
    // Streaming off means collectWhole even when a preview is wanted. For example,
    // streamingInsertion on with previewBeforeInsert gives streamToPreview, and streamingInsertion
    // on without a preview gives streamToApp.
    const Strategy strategy = !streaming ? Strategy::collectWhole
        : preview                        ? Strategy::streamToPreview
                                         : Strategy::streamToApp;
    // The controller moves into the detached task, which keeps it alive until streamGeneration
    // drops its own reference.
    detachTask(generateText(std::move(controller), mode, std::move(transcript), strategy), "Generating the text");
}

WritingSessionQueryRequest RewriteGeneration::buildRequest(const DictationSessionControllerImpl &controller,
                                                           DictationRewriteMode mode, const QString &transcript,
                                                           const std::optional<AppContext> &context)
{
    const GlobalDefaults &global = controller.services().config->globalDefaults();
    const DictationHUDViewModel *viewModel = controller.viewModel();
    WritingSessionQueryRequest request;
    // The session's persona overrides the default; with neither, the persona id is an empty
    // string.
    if (viewModel && viewModel->sessionPersonaId())
        request.personaId = *viewModel->sessionPersonaId();
    else
        request.personaId = global.defaultPersonaId.value_or(QString());
    // With a view model its list is used even when empty, and the defaults are not consulted; an
    // empty list leaves knowledgeCardIds unset.
    const QStringList cards = viewModel ? viewModel->sessionKnowledgeCardIds() : global.defaultKnowledgeCardIds;
    if (!cards.isEmpty())
        request.knowledgeCardIds = cards;
    request.prompt = transcript;
    request.streaming = true;
    request.createSession = false;
    request.transcribedFromSpeech = true;
    request.inputMode = QStringLiteral("dictation");
    request.rewriteMode = toRaw(mode);

    DesktopContext desktop;
    // An empty display name for the target falls back to the collected context's app name.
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
    // Filled from the session whether or not any context was collected.
    desktop.textBeforeCursor = controller.session().textBeforeCursor;
    request.desktopContext = desktop;
    return request;
}

DictationError RewriteGeneration::dictationError(const APIError &error)
{
    // Only HTTP 429 counts as a rate limit; every other error, of any kind, is a plain generation
    // failure.
    if (error.kind() != APIError::Kind::httpError || error.statusCode() != 429)
        return DictationError::generationFailed();
    std::optional<QString> upgradeURL;
    if (error.message()) {
        // A body that is not a JSON object, or whose upgrade_url is missing or not a string, still
        // yields a rate-limit error, only without a URL.
        const QJsonDocument body = QJsonDocument::fromJson(error.message()->toUtf8());
        const QJsonValue address = body.isObject() ? body.object().value(QStringLiteral("upgrade_url")) : QJsonValue();
        if (address.isString())
            upgradeURL = address.toString();
    }
    return DictationError::rateLimitExceeded(upgradeURL);
}

DictationError RewriteGeneration::dictationError(std::exception_ptr error)
{
    try {
        // Rethrown only to recover the type: anything other than an APIError becomes a plain
        // generation failure.
        std::rethrow_exception(error);
    } catch (const APIError &apiError) {
        return dictationError(apiError);
    } catch (...) {
    }
    return DictationError::generationFailed();
}

QCoro::Task<> RewriteGeneration::generateText(std::shared_ptr<DictationSessionControllerImpl> controller,
                                              DictationRewriteMode mode, QString transcript, Strategy strategy)
{
    co_await NextEventLoopTurn {};
    DictationSession &session = controller->session();
    std::optional<AppContext> context;
    // Uses the context collection started earlier when there is one, awaiting a local copy of it
    // so the awaited result does not depend on the session's member.
    if (session.contextCollectionTask) {
        debugLog("📋 Awaiting pre-started context collection...");
        const ContextCollection collection = *session.contextCollectionTask;
        context = co_await collection.result.value();
    } else {
        debugLog("📋 Context task not found, collecting now...");
        context = co_await controller->collectContext();
    }
    // Checked only after the context awaits, so a cancel that comes during collection ends the run
    // here with nothing reported.
    if (session.isCancelled)
        co_return;

    const WritingSessionQueryRequest request = buildRequest(*controller, mode, transcript, context);
    debugLog("🔧 generateText: personaId=" + request.personaId
             + " cards=" + request.knowledgeCardIds.value_or(QStringList()).join(u',') + " mode=" + toRaw(mode));

    std::shared_ptr<QuillbendAPIClientProtocol> client;
    std::exception_ptr failure;
    // apiClient may throw; the exception is kept so the error shown can be derived from it, while
    // a null client without an exception reports a plain generation failure.
    try {
        client = controller->services().apiClient();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!client) {
        // After a cancel nothing is kept or reported.
        if (session.isCancelled)
            co_return;
        debugLog("❌ Text generation failed: no client");
        DictationOutput::keepTranscriptOfFailedRewrite(*controller, transcript);
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->handleError(failure ? dictationError(failure) : DictationError::generationFailed());
        co_return;
    }
    co_await streamGeneration(std::move(controller), std::move(client), request, strategy);
}

namespace {

// What one run of the query shares between its callbacks.
struct GenerationRun
{
    // Weak, so the pending callbacks do not keep a finished or abandoned dictation alive.
    std::weak_ptr<DictationSessionControllerImpl> controller;
    RewriteGeneration::Strategy strategy;
    // The device's transcript, which a failed query leaves to the user.
    QString transcript;
    // Everything delivered so far, already shaped; under collectWhole only spaced, until
    // onComplete replaces it with the snippet-expanded whole.
    QString accumulated;
    // Set only for streamToApp, and only once a target app was found.
    std::shared_ptr<StreamingTextOutput> output;
};

// A piece of the answer, shaped as every streamed piece is: spacing first, then snippets.
QString shapePiece(DictationSessionControllerImpl &controller, const QString &chunk)
{
    // Spacing comes before snippet expansion, the same order as for live typing.
    QString piece = DictationOutput::applySmartPaste(controller, chunk);
    if (controller.session().snippetStreamExpander)
        piece = controller.session().snippetStreamExpander->process(piece);
    return piece;
}

void deliverPiece(DictationSessionControllerImpl &controller, GenerationRun &run, const QString &piece)
{
    // Empty pieces are neither accumulated nor passed on.
    if (piece.isEmpty())
        return;
    run.accumulated += piece;
    // Under streamToPreview the text only goes to the HUD; otherwise it goes into the output when
    // one exists.
    if (run.strategy == RewriteGeneration::Strategy::streamToPreview) {
        if (DictationHUDViewModel *viewModel = controller.viewModel())
            viewModel->appendStreamingPreview(piece);
    } else if (run.output) {
        run.output->append(piece);
    }
}

QCoro::Task<> completeStreamToApp(std::shared_ptr<DictationSessionControllerImpl> controller,
                                  std::shared_ptr<GenerationRun> run)
{
    const std::shared_ptr<StreamingTextOutput> output = run->output;
    // From here on a cancel no longer stops the end of the insertion.
    co_await output->finish();
    // Cleared only after finish has completed, so the output stays reachable from the session
    // until its last burst is in.
    controller->session().streamingOutputManager.reset();
    debugLog("✨ Streamed to app:", graphemeCount(run->accumulated), "chars");
    // Gets both the full generated text and what actually went into the target, plus whether the
    // user left it, so the two can differ.
    co_await DictationOutput::finishStreamedResult(std::move(controller), run->accumulated, output->totalInsertedText(),
                                                   output->targetLeft());
}

} // namespace

QCoro::Task<> RewriteGeneration::streamGeneration(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                  std::shared_ptr<QuillbendAPIClientProtocol> client,
                                                  WritingSessionQueryRequest request, Strategy strategy)
{
    auto run = std::make_shared<GenerationRun>();
    run->controller = controller;
    run->strategy = strategy;
    // The prompt is the transcript, as buildRequest sets it; it is kept for the failure paths.
    run->transcript = request.prompt;
    DictationSession &session = controller->session();

    if (strategy == Strategy::streamToPreview) {
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->startStreamingPreview();
    } else if (strategy == Strategy::streamToApp) {
        DictationHUDViewModel *viewModel = controller->viewModel();
        const std::optional<RunningApplication> target = DictationOutput::insertionTarget(*controller);
        // Without a target the query is never sent.
        if (!target) {
            debugLog("❌ No target app for streaming insertion");
            DictationOutput::keepTranscriptOfFailedRewrite(*controller, run->transcript);
            if (viewModel)
                viewModel->handleError(DictationError::insertionFailed(DictationOutput::noWindowReason));
            co_return;
        }
        const RunningApplication app = *target;
        // The focused element is looked up once per session and reused after that.
        if (!session.capturedFocusedElement) {
            std::optional<AccessibilityElement> element = co_await controller->getFocusedUIElement(app);
            session.capturedFocusedElement = element;
        }
        // Checked after the focus lookup, so no output is started for a dictation cancelled
        // meanwhile.
        if (session.isCancelled)
            co_return;
        run->output = controller->services().makeStreamingOutput(app, session.capturedFocusedElement);
        // Stored in the session as well; the completion and error paths clear it again.
        session.streamingOutputManager = run->output;
        run->output->start();
    }

    // The client calls back in stream order on this thread: each piece is handled at once, so
    // the order holds through to the preview or the target.
    RewriteQueryCallbacks callbacks;
    callbacks.onChunk = [run](QString chunk) {
        const auto self = run->controller.lock();
        if (!self || self->session().isCancelled)
            return;
        // Under collectWhole each chunk is only spaced; snippets are expanded once, over the whole
        // text, in onComplete.
        if (run->strategy == Strategy::collectWhole)
            run->accumulated += DictationOutput::applySmartPaste(*self, chunk);
        else
            deliverPiece(*self, *run, shapePiece(*self, chunk));
    };
    callbacks.onComplete = [run] {
        const auto self = run->controller.lock();
        if (!self || self->session().isCancelled)
            return;
        DictationSession &state = self->session();
        DictationHUDViewModel *viewModel = self->viewModel();
        switch (run->strategy) {
        case Strategy::collectWhole: {
            const QString text
                = state.snippetExpander ? state.snippetExpander->expand(run->accumulated) : run->accumulated;
            run->accumulated = text;
            // The streaming expander was not used for this strategy, so it is only dropped.
            state.snippetStreamExpander.reset();
            state.lastGeneratedText = text;
            debugLog("✨ Generated text:", graphemeCount(text), "chars");
            if (viewModel)
                viewModel->handleGenerationResult(text);
            break;
        }
        case Strategy::streamToPreview:
            // Text the stream expander still holds back is flushed as one last piece before the
            // preview ends.
            deliverPiece(*self, *run, DictationOutput::flushSnippetStreamExpander(*self));
            state.snippetStreamExpander.reset();
            state.lastGeneratedText = run->accumulated;
            if (viewModel)
                viewModel->finishStreamingPreview();
            debugLog("✨ Streamed to preview:", graphemeCount(run->accumulated), "chars");
            break;
        case Strategy::streamToApp:
            deliverPiece(*self, *run, DictationOutput::flushSnippetStreamExpander(*self));
            state.snippetStreamExpander.reset();
            // Detached so the callback returns at once; the task holds the run and the controller
            // until the insertion has finished.
            detachTask(completeStreamToApp(self, run), "Finishing the streamed insertion");
            break;
        }
    };
    callbacks.onError = [run](APIError error) {
        const auto self = run->controller.lock();
        if (!self || self->session().isCancelled)
            return;
        DictationSession &state = self->session();
        if (run->strategy == Strategy::streamToApp) {
            // Cancelling stops further bursts; what was already typed stays in the target.
            if (run->output)
                run->output->cancel();
            state.streamingOutputManager.reset();
            debugLog("❌ Text generation failed (partial text may remain):", error.what());
        } else {
            debugLog("❌ Text generation failed:", error.what());
        }
        state.snippetStreamExpander.reset();
        // Each strategy keeps the transcript on failure, so the user's dictation is not lost.
        DictationOutput::keepTranscriptOfFailedRewrite(*self, run->transcript);
        if (DictationHUDViewModel *viewModel = self->viewModel())
            viewModel->handleError(dictationError(error));
    };
    // The controller is held through its callbacks' weak reference only.
    controller.reset();
    // The run lives on in the callbacks' captures; once the query completes, only detached tasks
    // still hold the controller.
    co_await client->streamQuery(std::move(request), std::move(callbacks));
}

} // namespace quill
