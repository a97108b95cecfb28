#include "dictation/LiveTranscriptionFeed.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"
#include "speech/AudioRecorder.h"
#include "speech/StreamingSampleTranscriptionSession.h"

namespace quill {

namespace {

QString withoutLeadingWhitespace(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

} // namespace

QCoro::Task<>
LiveTranscriptionFeed::setupStreamingTranscription(std::shared_ptr<DictationSessionControllerImpl> controller)
{
    DictationSession &session = controller->session();
    const DictationSessionServices &services = controller->services();
    AudioRecorder &recorder = *services.recorder;

    const std::optional<ServiceResolution> resolved = controller->resolveTranscriptionService();
    if (!resolved)
        co_return;
    const ServiceResolution &resolution = *resolved;
    // The remote service transcribes the whole recording once it has ended.
    if (!resolution.service || resolution.service->serviceType() == STTServiceType::openAIWhisper)
        co_return;
    auto *service = dynamic_cast<StreamingTranscriptionService *>(resolution.service.get());
    if (!service)
        co_return;

    // Live typing: only a plain transcript that goes straight into the target, whatever the
    // streaming-insertion setting says (that one is about rewrite answers).
    DictationHUDViewModel *viewModel = controller->viewModel();
    const DictationRewriteMode mode = viewModel ? viewModel->selectedRewriteMode() : DictationRewriteMode::polish;
    const bool liveTypingWanted = mode == DictationRewriteMode::transcriptionOnly
        && services.config->globalDefaults().dictationOutputMode != DictationOutputMode::previewBeforeInsert;

    StreamingTranscriptionService::TextCallback onConfirmedDelta;
    if (liveTypingWanted && viewModel && viewModel->target()) {
        const RunningApplication app = viewModel->target()->app;
        std::optional<AccessibilityElement> element = co_await controller->getFocusedUIElement(app);
        if (session.isCancelled)
            co_return;
        session.capturedFocusedElement = element;
        std::shared_ptr<StreamingTextOutput> output = services.makeStreamingOutput(app, element);
        session.streamingOutputManager = output;
        output->start();
        session.isStreamingTranscriptionDuringRecording = true;
        debugLog("📝 Live transcription streaming: enabled (transcription-only mode)");
        onConfirmedDelta = [weak = std::weak_ptr(controller), output](const QString &piece) {
            if (const auto self = weak.lock())
                typeConfirmedPiece(*self, *output, piece);
        };
    }

    std::shared_ptr<StreamingTranscriptionSession> started;
    std::exception_ptr failure;
    try {
        started = co_await service->startStreamingSession(
            session.resolvedHints, [](const QString &) {}, onConfirmedDelta);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !started) {
#ifndef NDEBUG
        QString reason = QStringLiteral("no session");
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            reason = QString::fromUtf8(error.what());
        } catch (...) {
            reason = QStringLiteral("unknown error");
        }
        debugLog("⚠️ Streaming STT setup failed:", reason);
#endif
        session.streamingTranscriptionSession.reset();
        session.streamingTranscriptionService = {};
        if (const auto output = std::exchange(session.streamingOutputManager, nullptr))
            output->cancel();
        session.isStreamingTranscriptionDuringRecording = false;
        controller->clearRecorderConsumers();
        co_return;
    }
    // A cancel that came while the session started: nothing may be left feeding it.
    if (session.isCancelled) {
        started->cancel();
        co_return;
    }
    session.streamingTranscriptionService = resolution.service;
    session.streamingTranscriptionSession = started;

    // Called on the capture thread. Samples go straight to the session, which queues them in
    // call order; a task per block could reorder the audio.
    if (const auto samplesSession = std::dynamic_pointer_cast<StreamingSampleTranscriptionSession>(started)) {
        // The recorder has one samples consumer: this one also feeds the WebSocket, when there is one.
        recorder.setAudioSamplesConsumer(
            [samplesSession, slot = session.webSocketAudio](const QList<float> &samples) {
                if (!samples.isEmpty())
                    samplesSession->appendSamples(samples);
                slot->send(samples);
            });
    } else {
        recorder.setAudioBufferConsumer([started](const AudioBuffer &buffer) { started->appendAudioBuffer(buffer); });
    }
}

void LiveTranscriptionFeed::typeConfirmedPiece(DictationSessionControllerImpl &controller, StreamingTextOutput &output,
                                               const QString &piece)
{
    // Handled here, on the main thread already: a further hop could type a piece after the end
    // of the recording has worked out what is left to type.
    DictationSession &session = controller.session();
    if (session.isCancelled)
        return;
    QString text = piece;
    if (session.liveStreamedRawCharCount == 0)
        text = withoutLeadingWhitespace(text);
    session.liveStreamedRawCharCount += graphemeCount(text);
    text = controller.applySmartPaste(text);
    if (session.snippetStreamExpander)
        text = session.snippetStreamExpander->process(text);
    if (!text.isEmpty())
        output.append(text);
}

} // namespace quill
