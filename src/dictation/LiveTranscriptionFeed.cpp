#include "dictation/LiveTranscriptionFeed.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/RevisableTextOutput.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"
#include "speech/AudioRecorder.h"
#include "speech/StreamingSampleTranscriptionSession.h"

#include <functional>
#include <mutex>
#include <utility>

namespace quill {

namespace {

const QString typingStoppedNotice = QStringLiteral("Typing stopped: text is in History");

// The session's output, made revisable the first time a transcript is typed into it.
std::shared_ptr<RevisableTextOutput> revisableOutput(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    if (!session.streamingOutputManager)
        return nullptr;
    if (auto revisable = std::dynamic_pointer_cast<RevisableTextOutput>(session.streamingOutputManager))
        return revisable;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (!viewModel || !viewModel->target())
        return nullptr;
    const RunningApplication app = viewModel->target()->app;
    const StreamingTextOutputFactory factory = controller.services().makeStreamingOutput;
    const std::optional<AccessibilityElement> element = session.capturedFocusedElement;
    auto revisable = RevisableTextOutput::make(
        session.streamingOutputManager, [factory, app, element] { return factory(app, element); },
        [weak = controller.weak_from_this()] {
            const auto self = weak.lock();
            if (!self || self->session().isCancelled)
                return;
            if (DictationHUDViewModel *model = self->viewModel())
                model->showToast(typingStoppedNotice);
        });
    session.streamingOutputManager = revisable;
    return revisable;
}

qsizetype valueCount(const AudioBuffer &buffer) { return buffer.samples.size(); }
qsizetype valueCount(const QList<float> &samples) { return samples.size(); }

// What the microphone captures while the live session starts: held, then handed to the session
// before anything newer, so that the words said meanwhile are heard too. Fed on the capture
// thread.
template<typename Audio> class HeldAudio
{
public:
    using Sink = std::function<void(const Audio &)>;

    void take(const Audio &audio)
    {
        Sink sink;
        {
            const std::lock_guard lock(m_lock);
            if (!m_sink) {
                // A minute at 48 kHz in stereo: a start that takes longer has failed anyway.
                if (m_heldValues + valueCount(audio) <= 48000 * 2 * 60) {
                    m_held.append(audio);
                    m_heldValues += valueCount(audio);
                }
                return;
            }
            sink = m_sink;
        }
        sink(audio);
    }

    // Under the lock: whatever the capture thread brings next waits until the held audio is in.
    void handTo(const Sink &held, Sink next)
    {
        const std::lock_guard lock(m_lock);
        for (const Audio &audio : std::as_const(m_held))
            held(audio);
        m_held.clear();
        m_heldValues = 0;
        m_sink = std::move(next);
    }

private:
    std::mutex m_lock;
    QList<Audio> m_held;
    qsizetype m_heldValues = 0;
    Sink m_sink;
};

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

    // The recording task announces a fall-back once the recorder started.
    const std::optional<ServiceResolution> resolved
        = controller->resolveTranscriptionService(DictationSessionControllerImpl::FallbackNotice::callerShows);
    if (!resolved)
        co_return;
    const ServiceResolution &resolution = *resolved;
    // The remote service transcribes the whole recording once it has ended.
    if (!resolution.service || resolution.service->serviceType() == STTServiceType::openAIWhisper)
        co_return;
    auto *service = dynamic_cast<StreamingTranscriptionService *>(resolution.service.get());
    if (!service)
        co_return;
    const auto heldBuffers = std::make_shared<HeldAudio<AudioBuffer>>();
    const auto heldSamples = std::make_shared<HeldAudio<QList<float>>>();
    recorder.setAudioBufferConsumer([heldBuffers](const AudioBuffer &buffer) { heldBuffers->take(buffer); });
    recorder.setAudioSamplesConsumer([heldSamples](const QList<float> &samples) { heldSamples->take(samples); });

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
        recorder.setAudioBufferConsumer(nullptr);
        // The recorder has one samples consumer: this one also feeds the WebSocket, when there
        // is one, from now on (what it missed goes in the recording's upload).
        const auto append = [samplesSession](const QList<float> &samples) {
            if (!samples.isEmpty())
                samplesSession->appendSamples(samples);
        };
        heldSamples->handTo(append, [append, slot = session.webSocketAudio](const QList<float> &samples) {
            append(samples);
            slot->send(samples);
        });
    } else {
        recorder.setAudioSamplesConsumer(nullptr);
        const auto append = [started](const AudioBuffer &buffer) { started->appendAudioBuffer(buffer); };
        heldBuffers->handTo(append, append);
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

qsizetype LiveTranscriptionFeed::commonPrefixLength(const QString &a, const QString &b)
{
    qsizetype units = 0;
    const qsizetype limit = std::min(a.size(), b.size());
    while (units < limit && a.at(units) == b.at(units))
        ++units;
    // Back to a boundary of both: a shared base character with different marks differs.
    while (units > 0 && !(isGraphemeBoundary(a, units) && isGraphemeBoundary(b, units)))
        --units;
    return graphemeCount(QStringView(a).left(units));
}

void LiveTranscriptionFeed::typeRevisedTranscript(DictationSessionControllerImpl &controller, LiveTranscript &live,
                                                  const QString &text, bool needsOutput)
{
    DictationSession &session = controller.session();
    if (needsOutput && !session.streamingOutputManager)
        return;
    const std::shared_ptr<RevisableTextOutput> output = revisableOutput(controller);
    qsizetype shared = commonPrefixLength(live.typed, text);
    if (shared < graphemeCount(live.typed)) {
        // Expanded snippets don't map back to the words they came from: all of it goes.
        if (session.snippetStreamExpander) {
            shared = 0;
            session.snippetStreamExpander.emplace(session.snippetStreamExpander->expander(),
                                                  session.snippetStreamExpander->bufferLimit());
        }
        const qsizetype keep = shared == 0 ? 0 : live.leading + shared;
        debugLog("📝 Live transcript revised: keeping", keep, "of", graphemeCount(live.output), "typed chars");
        live.typed = live.typed.left(graphemePrefix(live.typed, shared).size());
        live.output = live.output.left(graphemePrefix(live.output, keep).size());
        if (shared == 0) {
            // The leading space goes with the text: the text typed again needs it again.
            live.leading = 0;
            session.hasAppliedLeadingSpace = false;
        }
        if (output)
            output->takeBackTo(keep);
    }
    const QString piece = text.mid(live.typed.size());
    if (piece.isEmpty())
        return;
    const bool first = live.typed.isEmpty();
    live.typed += piece;
    QString shaped = controller.applySmartPaste(piece);
    if (first)
        live.leading = graphemeCount(shaped) - graphemeCount(piece);
    if (session.snippetStreamExpander)
        shaped = session.snippetStreamExpander->process(shaped);
    if (shaped.isEmpty())
        return;
    live.output += shaped;
    if (output)
        output->append(shaped);
}

} // namespace quill
