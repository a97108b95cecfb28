#include "dictation/CombinedStreamHandlers.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "dictation/WebSocketStreamingPath.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cmath>

namespace quill {

namespace {

constexpr std::chrono::milliseconds afterTakeBack {100};

QCoro::Task<> sleepThrough(const std::function<QCoro::Task<>(std::chrono::milliseconds)> &sleep,
                           std::chrono::milliseconds delay)
{
    try {
        co_await sleep(delay);
    } catch (...) {
        // An interrupted wait counts as elapsed.
    }
}

QCoro::Task<> nothingMore() { co_return; }

// A dictation without a target (the tray menu's) has no output while the user speaks: its text
// goes into the window in front once it comes.
StreamingTextOutput *outputInFront(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (session.streamingOutputManager || !viewModel || viewModel->target())
        return session.streamingOutputManager.get();
    const std::optional<RunningApplication> target = DictationOutput::insertionTarget(controller);
    if (!target)
        return nullptr;
    session.streamingOutputManager = controller.services().makeStreamingOutput(*target, session.capturedFocusedElement);
    session.streamingOutputManager->start();
    return session.streamingOutputManager.get();
}

[[maybe_unused]] QString describeProgress(std::optional<double> progress)
{
    if (!progress || !std::isfinite(*progress))
        return QStringLiteral("?");
    return QString::number(static_cast<long long>(std::trunc(*progress * 100))) + QLatin1Char('%');
}

} // namespace

std::shared_ptr<CombinedStream> CombinedStream::make(const DictationSessionControllerImpl &controller, Origin origin)
{
    const GlobalDefaults global = controller.services().config->globalDefaults();
    auto stream = std::make_shared<CombinedStream>();
    stream->origin = origin;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    stream->preview = global.dictationOutputMode == DictationOutputMode::previewBeforeInsert
        || (viewModel && viewModel->holdsResultForPreview());
    stream->streaming = global.streamingInsertion;
    stream->rewriteMode = viewModel ? viewModel->selectedRewriteMode() : global.rewriteMode;
    stream->liveTyping
        = stream->rewriteMode == DictationRewriteMode::transcriptionOnly && stream->streaming && !stream->preview;
    return stream;
}

void CombinedStreamHandlers::post(std::weak_ptr<DictationSessionControllerImpl> controller,
                                  std::shared_ptr<CombinedStream> stream, Body body, const char *what)
{
    // Queued calls run in the order they were made: the handlers start in event order.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [controller = std::move(controller), stream = std::move(stream), body = std::move(body), what] {
            const auto self = controller.lock();
            if (!self || self->session().isCancelled || stream->isEnded)
                return;
            detachTask(body(self), what);
        },
        Qt::QueuedConnection);
}

void CombinedStreamHandlers::transcriptionProgress(std::weak_ptr<DictationSessionControllerImpl> controller,
                                                   std::shared_ptr<CombinedStream> stream, const QString &partial,
                                                   std::optional<double> progress)
{
    debugLog("📝 Transcription progress (" + describeProgress(progress) + "): " + graphemePrefix(partial, 50).toString()
             + "...");
    post(
        std::move(controller), stream,
        [stream, partial](std::shared_ptr<DictationSessionControllerImpl> self) -> QCoro::Task<> {
            if (!partial.trimmed().isEmpty())
                self->session().heardTranscript = partial;
            if (stream->liveTyping)
                typeTranscript(*self, *stream, partial, true);
            return nothingMore();
        },
        "Hearing the transcript");
}

void CombinedStreamHandlers::chunk(std::weak_ptr<DictationSessionControllerImpl> controller,
                                   std::shared_ptr<CombinedStream> stream, const QString &text)
{
    post(
        std::move(controller), stream,
        [stream, text](std::shared_ptr<DictationSessionControllerImpl> self) -> QCoro::Task<> {
            if (stream->liveTyping) {
                stream->answer += text;
                typeTranscript(*self, *stream, stream->answer, false);
            } else {
                handChunk(*self, *stream, text);
            }
            return nothingMore();
        },
        "Handling a chunk");
}

void CombinedStreamHandlers::complete(std::weak_ptr<DictationSessionControllerImpl> controller,
                                      std::shared_ptr<CombinedStream> stream)
{
    // Whether the user still speaks is taken at the event: a recording that ends before its
    // handler runs sends its end of audio to a service that has already stopped listening.
    const auto current = controller.lock();
    const bool whileSpeaking
        = current && stream->origin == CombinedStream::Origin::webSocket && !current->session().lastRecordedSamples;
    post(
        std::move(controller), stream,
        [stream, whileSpeaking](std::shared_ptr<DictationSessionControllerImpl> self) {
            return finish(std::move(self), stream, whileSpeaking);
        },
        "Finishing the combined dictation");
}

void CombinedStreamHandlers::typeTranscript(DictationSessionControllerImpl &controller, CombinedStream &stream,
                                            const QString &text, bool needsOutput)
{
    // The text is the transcript from its beginning.
    LiveTranscriptionFeed::typeRevisedTranscript(controller, stream.live, text, needsOutput);
    stream.accumulatedText = stream.live.output;
}

void CombinedStreamHandlers::handChunk(DictationSessionControllerImpl &controller, CombinedStream &stream,
                                       const QString &text)
{
    DictationSession &session = controller.session();
    QString piece = controller.applySmartPaste(text);
    if (session.snippetTokenStreamDetokenizer)
        piece = session.snippetTokenStreamDetokenizer->process(piece);
    if (piece.isEmpty())
        return;
    stream.accumulatedText += piece;
    if (!stream.streaming)
        return;
    if (stream.preview) {
        if (DictationHUDViewModel *viewModel = controller.viewModel())
            viewModel->appendStreamingPreview(piece);
    } else if (StreamingTextOutput *output = outputInFront(controller)) {
        output->append(piece);
    }
}

QCoro::Task<> CombinedStreamHandlers::finish(std::shared_ptr<DictationSessionControllerImpl> controller,
                                             std::shared_ptr<CombinedStream> stream, bool whileSpeaking)
{
    DictationSession &session = controller->session();
    if (whileSpeaking) {
        // The service ended the stream while the user still speaks: the result leaves out what
        // is said from then on. As when a socket fails then, the whole recording goes up once
        // it ends.
        const CombinedDictationError early(DictationErrorCode::serverError,
                                           QStringLiteral("The stream ended before the end of the audio"), false);
        // Made apart from the co_await: GCC 12 mishandles its arguments' temporaries there.
        QCoro::Task<> failing
            = WebSocketStreamingPath::handleError(std::move(controller), stream, early, stream->isReady);
        co_await std::move(failing);
        co_return;
    }
    // The service has said all it will: the socket has nothing more to carry.
    if (stream->origin == CombinedStream::Origin::webSocket)
        WebSocketStreamingPath::closeTransport(session);

    QString tail;
    if (stream->liveTyping)
        tail = DictationOutput::flushSnippetStreamExpander(*controller);
    else if (session.snippetTokenStreamDetokenizer)
        tail = session.snippetTokenStreamDetokenizer->flush();
    if (!tail.isEmpty()) {
        stream->accumulatedText += tail;
        if (stream->streaming) {
            if (stream->preview) {
                if (DictationHUDViewModel *viewModel = controller->viewModel())
                    viewModel->appendStreamingPreview(tail);
            } else if (session.streamingOutputManager) {
                session.streamingOutputManager->append(tail);
            }
        }
    }
    if (stream->liveTyping)
        session.snippetStreamExpander.reset();
    else
        session.snippetTokenStreamDetokenizer.reset();
    // The upload's answer is in: the recording is let go, unless the answer waits in a preview held
    // for the user, whose Cancel keeps the words with the recording in History.
    const DictationHUDViewModel *holder = controller->viewModel();
    const bool held = stream->preview && holder && holder->holdsResultForPreview();
    if (stream->origin == CombinedStream::Origin::upload && !held) {
        session.lastRecordedSamples.reset();
        session.receivedTranscription.reset();
    }
    session.lastGeneratedText = stream->accumulatedText;
    [[maybe_unused]] const char *carrier
        = stream->origin == CombinedStream::Origin::webSocket ? "WebSocket dictation" : "Combined dictation";

    if (stream->streaming && !stream->preview) {
        QString inserted = stream->accumulatedText;
        bool targetLeft = false;
        // Text typed live while the user spoke had nowhere to go without a target: it goes in whole.
        if (!session.streamingOutputManager && !stream->accumulatedText.isEmpty()) {
            if (StreamingTextOutput *output = outputInFront(*controller))
                output->append(stream->accumulatedText);
            else if (const DictationHUDViewModel *viewModel = controller->viewModel();
                     viewModel && !viewModel->target())
                inserted.clear(); // nothing in front either: the HUD offers the text to copy
        }
        if (const std::shared_ptr<StreamingTextOutput> output = session.streamingOutputManager) {
            co_await output->finish();
            inserted = output->totalInsertedText();
            targetLeft = output->targetLeft();
            if (session.streamingOutputManager == output)
                session.streamingOutputManager.reset();
        }
        debugLog("✨", carrier, "streamed to app:", graphemeCount(stream->accumulatedText), "chars");
        // Re-checks before its dismissal that the HUD is still this dictation's.
        co_await DictationOutput::finishStreamedResult(std::move(controller), stream->accumulatedText, inserted,
                                                       targetLeft);
        co_return;
    }
    if (stream->streaming) {
        if (DictationHUDViewModel *viewModel = controller->viewModel())
            viewModel->finishStreamingPreview();
        debugLog("✨", carrier, "streamed to preview:", graphemeCount(stream->accumulatedText), "chars");
        co_return;
    }
    QString text = stream->accumulatedText;
    if (session.snippetTokenDetokenizer)
        text = session.snippetTokenDetokenizer->detokenize(text);
    session.snippetTokenStreamDetokenizer.reset();
    session.lastGeneratedText = text;
    debugLog("✨", carrier, "generated:", graphemeCount(text), "chars");
    if (DictationHUDViewModel *viewModel = controller->viewModel())
        viewModel->handleGenerationResult(text);
}

QCoro::Task<bool> CombinedStreamHandlers::takeBack(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                   std::shared_ptr<StreamingTextOutput> output, bool answerFollows)
{
    DictationSession &session = controller->session();
    const DictationSessionServices &services = controller->services();
    // A burst under way lands before anything is counted; the ones not yet begun never will.
    output->cancel();
    co_await output->waitForPendingInsertion();
    if (session.isCancelled)
        co_return false;
    const qsizetype count = graphemeCount(output->totalInsertedText());
    bool gone = count == 0;
    if (count > 0) {
        debugLog("🧹 Deleting", count, "chars from partial streaming before fallback");
        // Through the channel that typed it, and only where the target still shows it there.
        const StreamingTextOutput::TakeBack result = co_await output->takeBack(0);
        if (session.isCancelled)
            co_return false;
        gone = result == StreamingTextOutput::TakeBack::erased;
        if (!gone) {
            debugLog("⚠️ The streamed text could not be taken back; it stays");
            DictationHUDViewModel *viewModel = controller->viewModel();
            if (viewModel && answerFollows) {
                viewModel->holdResultForPreview(output->totalInsertedText());
                viewModel->showToast(QStringLiteral("Typed text kept — see the preview"));
            }
        }
        co_await sleepThrough(services.sleep, afterTakeBack);
        if (session.isCancelled)
            co_return false;
    }
    // The leading space went with the text: the text typed again needs it again.
    if (gone)
        session.hasAppliedLeadingSpace = false;
    co_return true;
}

void CombinedStreamHandlers::returnToProcessing(DictationSessionControllerImpl &controller)
{
    DictationHUDViewModel *viewModel = controller.viewModel();
    if (!viewModel || !(viewModel->isStreamingPreview() || viewModel->state().is(DictationState::Kind::previewing)))
        return;
    viewModel->resetStreamingPreview();
    viewModel->setState(DictationState::processing());
    if (viewModel->isExpanded())
        viewModel->toggleExpanded();
}

} // namespace quill
