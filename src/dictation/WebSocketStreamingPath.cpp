#include "dictation/WebSocketStreamingPath.h"

#include "dictation/CombinedStreamHandlers.h"
#include "dictation/CombinedUploadPath.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationOutput.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "platform/EnumTraits.h"
#include "service/StreamingDictationTransport.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "speech/AudioRecorder.h"

#include <QJsonDocument>

namespace quill {

void WebSocketAudioSlot::set(StreamingDictationTransport *transport)
{
    std::lock_guard lock(m_lock);
    m_transport = transport;
}

void WebSocketAudioSlot::send(const QList<float> &samples)
{
    // Held across the call: the main thread clears the slot before it lets the transport go.
    // sendAudio only converts and queues.
    std::lock_guard lock(m_lock);
    if (m_transport)
        m_transport->sendAudio(samples);
}

QCoro::Task<>
WebSocketStreamingPath::setupWebSocketTransport(std::shared_ptr<DictationSessionControllerImpl> controller)
{
    DictationSession &session = controller->session();
    const DictationSessionServices &services = controller->services();
    if (!services.config->sttConfig().usesBackendTranscription())
        co_return;

    // The field the socket's words will go into, looked at beside the transport (which must not
    // wait for it: the first words would miss the socket): a take-back after a broken socket can
    // only remove what it can see there.
    detachTask(captureFocusedField(controller), "Finding the field the socket types into");
    std::unique_ptr<StreamingDictationTransport> made;
    std::exception_ptr failure;
    try {
        if (services.makeTransport)
            made = co_await services.makeTransport();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!made) {
        debugLog("⚠️ WebSocket transport creation failed:",
                 failure ? describeError(failure) : QStringLiteral("no transport"), ", will use HTTP fallback");
        closeTransport(session);
        co_return;
    }
    // A recording that ended meanwhile already went out as the upload.
    if (session.isCancelled || session.lastRecordedSamples)
        co_return;

    closeTransport(session);
    const std::shared_ptr<StreamingDictationTransport> transport(std::move(made));
    session.wsTransport = transport;
    configureTransportCallbacks(*controller, *transport);
    session.webSocketAudio->set(transport.get());
    // The microphone may have started first: from now on its samples go to the socket too.
    if (services.recorder->isRecording())
        attachWebSocketAudioConsumer(*controller);
    transport->connect();
    debugLog("🌐 WebSocket streaming: connecting...");
    co_await sendSessionStart(std::move(controller), transport);
}

QCoro::Task<> WebSocketStreamingPath::captureFocusedField(std::shared_ptr<DictationSessionControllerImpl> controller)
{
    const DictationHUDViewModel *viewModel = controller->viewModel();
    if (!viewModel || !viewModel->target() || controller->session().capturedFocusedElement)
        co_return;
    const RunningApplication app = viewModel->target()->app;
    const std::optional<AccessibilityElement> element = co_await controller->getFocusedUIElement(app);
    DictationSession &session = controller->session();
    // Another road may have looked first.
    if (!element || session.isCancelled || session.capturedFocusedElement)
        co_return;
    session.capturedFocusedElement = element;
    // The session may have become ready first, its output typing already.
    if (session.streamingOutputManager)
        session.streamingOutputManager->learnFocusedElement(*element);
}

void WebSocketStreamingPath::configureTransportCallbacks(DictationSessionControllerImpl &controller,
                                                         StreamingDictationTransport &transport)
{
    DictationOutput::setupSnippetExpanders(controller);
    DictationOutput::setupSnippetTokenDetokenizers(controller);
    const std::shared_ptr<CombinedStream> stream = CombinedStream::make(controller, CombinedStream::Origin::webSocket);
    controller.session().webSocketStream = stream;
    const std::weak_ptr<DictationSessionControllerImpl> weak = controller.weak_from_this();

    // Inside the callback: the recording's end must find the session ready as soon as it is.
    transport.onSessionReady = [weak, stream] {
        const auto self = weak.lock();
        if (self && !self->session().isCancelled && !stream->isEnded)
            sessionReady(*self, *stream);
    };
    transport.onTranscriptionProgress = [weak, stream](const QString &partial, std::optional<double> progress) {
        CombinedStreamHandlers::transcriptionProgress(weak, stream, partial, progress);
    };
    transport.onTranscriptionComplete = [weak, stream](const QString &text) {
        CombinedStreamHandlers::post(
            weak, stream,
            [text](std::shared_ptr<DictationSessionControllerImpl> self) {
                return transcriptionComplete(std::move(self), text);
            },
            "Handling the transcript");
    };
    transport.onChunk = [weak, stream](const QString &text) { CombinedStreamHandlers::chunk(weak, stream, text); };
    transport.onComplete = [weak, stream] { CombinedStreamHandlers::complete(weak, stream); };
    transport.onError = [weak, stream](const CombinedDictationError &error) {
        // Taken now: a "session_ready" that follows an error event must not make it a failure
        // of a running session.
        const bool ready = stream->isReady;
        CombinedStreamHandlers::post(
            weak, stream,
            [stream, error, ready](std::shared_ptr<DictationSessionControllerImpl> self) {
                return handleError(std::move(self), stream, error, ready);
            },
            "Handling a WebSocket error");
    };
}

void WebSocketStreamingPath::sessionReady(DictationSessionControllerImpl &controller, CombinedStream &stream)
{
    DictationSession &session = controller.session();
    debugLog("🌐 WebSocket session ready — streaming active");
    session.isWebSocketStreaming = true;
    stream.isReady = true;
    // A streamed preview waits for the end of the recording: while the user speaks the HUD
    // must keep its Stop, Done and Cancel.
    if (!stream.streaming || stream.preview)
        return;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (!viewModel || !viewModel->target() || session.streamingOutputManager)
        return;
    const std::shared_ptr<StreamingTextOutput> output
        = controller.services().makeStreamingOutput(viewModel->target()->app, session.capturedFocusedElement);
    session.streamingOutputManager = output;
    output->start();
}

QCoro::Task<> WebSocketStreamingPath::transcriptionComplete(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                            QString transcript)
{
    debugLog("📝 Transcription complete:", transcript);
    if (!transcript.trimmed().isEmpty())
        controller->session().heardTranscript = transcript;
    DictationOutput::recordLearnedHints(*controller, transcript);
    co_return;
}

QCoro::Task<> WebSocketStreamingPath::sendSessionStart(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                       std::shared_ptr<StreamingDictationTransport> transport)
{
    DictationSessionStart message;
    message.personaId = CombinedUploadPath::personaId(*controller);
    message.knowledgeCardId = CombinedUploadPath::firstKnowledgeCardId(*controller);
    message.rewriteMode = CombinedUploadPath::currentRewriteMode(*controller);

    const std::optional<AppContext> context = co_await CombinedUploadPath::awaitContext(controller);
    DictationSession &session = controller->session();

    // The context goes through its JSON and back; it is sent only when that gives an object.
    const DesktopContext desktop = CombinedUploadPath::desktopContext(*controller, context);
    const QJsonDocument parsed = QJsonDocument::fromJson(desktop.toJson());
    if (parsed.isObject())
        message.desktopContext = desktop;
    if (const auto triggers = CombinedUploadPath::buildSnippetTriggers(*controller)) {
        for (const QMap<QString, QString> &trigger : *triggers)
            message.snippetTriggers.append(trigger.value(QStringLiteral("trigger")));
    }
    if (session.resolvedHints && !session.resolvedHints->prompt.isEmpty())
        message.hintPrompt = session.resolvedHints->prompt;

    // Closed while the context was collected (cancel, error, the upload chosen): nothing goes.
    if (session.isCancelled || session.wsTransport != transport)
        co_return;
    if (!transport->sendSessionStart(message))
        debugLog("❌ WebSocket send session_start failed: no socket");
}

void WebSocketStreamingPath::attachWebSocketAudioConsumer(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    if (!session.wsTransport || session.streamingTranscriptionSession)
        return;
    controller.services().recorder->setAudioSamplesConsumer(
        [slot = session.webSocketAudio](const QList<float> &samples) { slot->send(samples); });
}

void WebSocketStreamingPath::sendAudioEnd(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    debugLog("🌐 Recording finished, sending audio_end via WebSocket");
    session.wsTransport->sendAudioEnd();
    const std::shared_ptr<CombinedStream> stream = session.webSocketStream;
    if (stream && stream->streaming && stream->preview) {
        if (DictationHUDViewModel *viewModel = controller.viewModel())
            viewModel->startStreamingPreview();
    }
}

void WebSocketStreamingPath::closeTransport(DictationSession &session)
{
    session.webSocketAudio->clear();
    if (const auto transport = std::exchange(session.wsTransport, nullptr))
        transport->close();
    session.isWebSocketStreaming = false;
    if (const auto stream = std::exchange(session.webSocketStream, nullptr))
        stream->isEnded = true;
}

QCoro::Task<> WebSocketStreamingPath::handleError(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                  std::shared_ptr<CombinedStream> stream,
                                                  [[maybe_unused]] CombinedDictationError error, bool sessionWasReady)
{
    DictationSession &session = controller->session();
    // Every error alike: the code is for the log only.
    debugLog("❌ WebSocket error:", toRaw(error.code()), "-", error.message());
    const bool recordingEnded = session.lastRecordedSamples.has_value();
    closeTransport(session);
    if (!sessionWasReady) {
        // No session began (a proxy refusing the upgrade, the service declining it): nothing was
        // typed, and the recording goes out as the upload when it ends, as with no socket at
        // all. One that has already ended went out that way.
        debugLog("🌐 WebSocket failed before the session was ready, the recording will be uploaded");
        co_return;
    }
    const std::shared_ptr<StreamingTextOutput> output = std::exchange(session.streamingOutputManager, nullptr);
    session.snippetStreamExpander.reset();
    session.snippetTokenStreamDetokenizer.reset();
    if (!recordingEnded) {
        // The user speaks on and the recorder keeps every word: the whole recording goes up when
        // it ends, as after a refused socket, and its answer replaces what the socket typed.
        debugLog("🌐 WebSocket lost while recording, the whole recording will be uploaded");
        if (!output)
            co_return;
        SharedResult<bool> pending;
        session.takeBackUnderWay = pending;
        bool done = false;
        try {
            // Made apart from the co_await: GCC 12 mishandles its arguments' temporaries there.
            QCoro::Task<bool> takingBack = CombinedStreamHandlers::takeBack(std::move(controller), output, true);
            done = co_await std::move(takingBack);
        } catch (...) {
            // The upload must not wait for ever on a take-back that failed.
            pending.complete(false);
            throw;
        }
        pending.complete(done);
        co_return;
    }
    if (stream->streaming && stream->preview)
        CombinedStreamHandlers::returnToProcessing(*controller);
    if (output) {
        // Awaited apart from the condition: GCC 12 never destroys the arguments' copies there.
        const bool takenBack = co_await CombinedStreamHandlers::takeBack(controller, output, true);
        if (!takenBack)
            co_return;
    }
    if (session.isCancelled || !session.lastRecordedSamples)
        co_return;
    debugLog("🔄 Falling back to HTTP POST after WebSocket error");
    const QList<float> samples = *session.lastRecordedSamples;
    co_await CombinedUploadPath::processCombinedDictation(std::move(controller), samples);
}

} // namespace quill
