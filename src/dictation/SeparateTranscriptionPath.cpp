/*
 * Turns a finished recording into a transcript along one of three routes: with backend
 * transcription configured it goes to the combined upload; with a streaming transcription session,
 * that session's final text is used; otherwise, or when that finish fails, one request transcribes
 * the whole recording. A transcript that was typed live while recording is completed through the
 * session's streaming output and its result finished here, while any other goes to the view
 * model's handleTranscription. After each await the session's isCancelled is checked, so a cancel
 * made meanwhile drops the result without reporting anything.
 */
#include "dictation/SeparateTranscriptionPath.h"

#include "dictation/CombinedUploadPath.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/Graphemes.h"

namespace quill {

QCoro::Task<> SeparateTranscriptionPath::processRecording(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                          QList<float> samples)
{
    DictationSession &session = controller->session();
    if (session.isCancelled)
        co_return;
    // Done before any branch, so the combined upload and the live-typing completion below both run
    // with the session's snippet expanders in place.
    DictationOutput::setupSnippetExpanders(*controller);
    if (controller->services().config->sttConfig().usesBackendTranscription()) {
        debugLog("🔄 Using combined dictation endpoint");
        co_await CombinedUploadPath::processCombinedDictation(std::move(controller), std::move(samples));
        co_return;
    }

    // Copied into a local shared pointer because the session's own pointer is reset right after
    // finish(), while this copy keeps the session alive for the whole await.
    if (const auto streaming = session.streamingTranscriptionSession) {
        std::optional<TranscriptionResult> result;
        std::exception_ptr failure;
        DictationLatencyTracker::shared().beginPhase(DictationPhase::transcription);
        try {
            result = co_await streaming->finish();
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached whether finish() returned or threw, so the transcription phase is always closed
        // on this route.
        DictationLatencyTracker::shared().endPhase(DictationPhase::transcription);
        // Dropped whatever finish() did.
        session.streamingTranscriptionSession.reset();
        session.streamingTranscriptionService = {};
        if (result) {
            if (session.isCancelled)
                co_return;
            debugLog("📝 Transcript:", result->text);
            DictationOutput::recordLearnedHints(*controller, result->text);
            // Words were already typed into the target while the user spoke: only the untyped rest
            // still goes in, and the dictation ends there without the HUD's transcription step.
            if (session.isStreamingTranscriptionDuringRecording && session.streamingOutputManager) {
                co_await completeLiveTyping(controller, session.streamingOutputManager, result->text);
                co_return;
            }
            if (DictationHUDViewModel *viewModel = controller->viewModel())
                viewModel->handleTranscription(result->text);
            co_return;
        }
        debugLog("⚠️ Streaming transcription failed, falling back:", describeError(failure));
        // Live typing is stopped before the fallback, so the one-request transcript that follows
        // goes to the HUD rather than to a half-typed output.
        if (session.isStreamingTranscriptionDuringRecording) {
            session.isStreamingTranscriptionDuringRecording = false;
            // What was typed stays in the target.
            if (const auto output = std::exchange(session.streamingOutputManager, nullptr))
                output->cancel();
        }
    }
    // Reached when there was no streaming session, or when its finish threw or gave no result.
    co_await transcribeInOneRequest(controller, std::move(samples));
}

QCoro::Task<> SeparateTranscriptionPath::completeLiveTyping(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                            std::shared_ptr<StreamingTextOutput> output,
                                                            QString transcript)
{
    DictationSession &session = controller->session();
    session.isStreamingTranscriptionDuringRecording = false;
    DictationLatencyTracker &latency = DictationLatencyTracker::shared();
    latency.beginPhase(DictationPhase::textInsertion);
    // Counted in graphemes, like graphemeCount, so a character made of several code units counts
    // once: with "hello world" (11) and 5 typed, the remainder is " world".
    const qsizetype typed = session.liveStreamedRawCharCount;
    // The rest goes in now: the HUD says so until it is in.
    if (typed > 0 || !transcript.trimmed().isEmpty()) {
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->setState(DictationState::inserting());
    }
    if (typed < graphemeCount(transcript)) {
        QString remainder = transcript.mid(graphemePrefix(transcript, typed).size());
        // Smart paste applies only when nothing was typed yet, that is, when the remainder is the
        // whole transcript.
        if (typed == 0)
            remainder = DictationOutput::applySmartPaste(*controller, remainder);
        if (session.snippetStreamExpander)
            remainder = session.snippetStreamExpander->process(remainder);
        if (!remainder.isEmpty())
            output->append(remainder);
    }
    // The expander may still hold text that could begin a trigger; flushing it here puts that held
    // text in as well.
    const QString tail = DictationOutput::flushSnippetStreamExpander(*controller);
    if (!tail.isEmpty())
        output->append(tail);
    session.snippetStreamExpander.reset();
    // Awaited before handedText and totalInsertedText are read, so both reflect everything that
    // went in.
    co_await output->finish();
    latency.endPhase(DictationPhase::textInsertion);
    latency.logSummary();

    const QString handed = output->handedText();
    const QString inserted = output->totalInsertedText();
    const bool targetLeft = output->targetLeft();
    // Dropped only after its texts were read, since the output is still needed up to that point.
    session.streamingOutputManager.reset();
    // The end judges what a cancel meanwhile leaves in History.
    if (session.isCancelled) {
        co_await DictationOutput::finishStreamedResult(std::move(controller), handed, inserted, targetLeft);
        co_return;
    }
    // Nothing was heard, so nothing went in: the HUD says so, as on the other paths.
    if (handed.trimmed().isEmpty()) {
        debugLog("📝 Live-typed dictation heard no speech");
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->handleError(DictationError::emptyTranscript());
        co_return;
    }
    debugLog("✨ Live-streamed transcription:", graphemeCount(handed), "chars");
    co_await DictationOutput::finishStreamedResult(std::move(controller), handed, inserted, targetLeft);
}

QCoro::Task<>
SeparateTranscriptionPath::transcribeInOneRequest(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                  QList<float> samples)
{
    DictationSession &session = controller->session();
    // No usable service means the transcription fails at once, before any latency phase begins.
    const std::optional<ServiceResolution> resolution = controller->resolveTranscriptionService();
    if (!resolution) {
        DictationOutput::failTranscription(*controller);
        co_return;
    }
    // Held here for as long as its operations run.
    const TranscriptionServiceHandle service = resolution->service;

    std::exception_ptr failure;
    DictationLatencyTracker::shared().beginPhase(DictationPhase::transcription);
    try {
        // A prepare failure is kept and transcribe is skipped, so it is reported below like a
        // transcribe failure.
        co_await service->prepare();
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked even after a failed prepare: a cancel takes precedence over reporting the failure.
    if (session.isCancelled)
        co_return;
    std::optional<TranscriptionResult> result;
    if (!failure) {
        try {
            result = co_await service->transcribe(std::move(samples), session.resolvedHints);
        } catch (...) {
            failure = std::current_exception();
        }
        DictationLatencyTracker::shared().endPhase(DictationPhase::transcription);
        if (session.isCancelled)
            co_return;
    }
    // A thrown failure and a missing result are both reported through failTranscription.
    if (failure || !result) {
        debugLog("❌ Transcription failed:", describeError(failure));
        DictationOutput::failTranscription(*controller);
        co_return;
    }
    debugLog("📝 Transcript:", result->text);
    DictationOutput::recordLearnedHints(*controller, result->text);
    if (DictationHUDViewModel *viewModel = controller->viewModel())
        viewModel->handleTranscription(result->text);
}

} // namespace quill
