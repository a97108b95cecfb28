// The controller of one dictation: starts capture and the live transcription, hears the
// recorder's reports, stops and cancels. Each path of a dictation is a class of its own over the
// shared record (DictationSession); this class holds them together. Made by the HUD view model
// for every dictation; main thread only.
#pragma once

#include "dictation/DictationSession.h"
#include "dictation/DictationSessionController.h"
#include "dictation/DictationSessionServices.h"
#include "speech/AudioRecorderDelegate.h"

#include <QPointer>

#include <memory>

namespace quill {

class DictationHUDViewModel;

class DictationSessionControllerImpl final : public DictationSessionController,
                                             public AudioRecorderDelegate,
                                             public std::enable_shared_from_this<DictationSessionControllerImpl>
{
public:
    static std::shared_ptr<DictationSessionControllerImpl> make(DictationHUDViewModel &viewModel,
                                                                DictationSessionServices services);
    ~DictationSessionControllerImpl() override;

    // DictationSessionController
    std::optional<QString> lastGeneratedText() const override { return m_session.lastGeneratedText; }
    void startDictation() override;
    void stopDictation() override;
    void cancel() override;
    // How many cancels this controller has seen: a step begun before one is no longer wanted.
    quint64 cancels() const { return m_cancels; }
    void processTranscription(const QString &transcript) override;
    QCoro::Task<bool> insertText(QString text) override;
    void recordCopiedText(const QString &text) override;
    std::optional<QString> insertionProblem() const override;
    bool textIsInHistory() const override;
    bool canRetryTranscription() const override;
    void retryTranscription() override;
    void retryRecording(QList<float> samples, QUuid historyEntry) override;
    bool canRetryRewrite() const override;
    void retryRewrite() override;

    // AudioRecorderDelegate
    void audioRecorderDidStartRecording() override;
    void audioRecorderDidUpdateLevel(float level) override;
    void audioRecorderDidFinishRecording(const QList<float> &samples) override;
    void audioRecorderDidFail(std::exception_ptr error) override;

    const DictationSession &session() const { return m_session; }
    DictationSession &session() { return m_session; }
    const DictationSessionServices &services() const { return m_services; }
    DictationHUDViewModel *viewModel() const { return m_viewModel.data(); }

    // The leading space the text before the caret asks for, given to the first piece only.
    QString applySmartPaste(const QString &text);
    // The focused element of the target application, for streamed typing.
    QCoro::Task<std::optional<AccessibilityElement>> getFocusedUIElement(RunningApplication app);
    // The desktop context of the target, by the view model's options; stores the text before
    // the caret on the way. None without a view model.
    QCoro::Task<std::optional<AppContext>> collectContext();
    void clearRecorderConsumers();
    // Whether a fall-back is announced in the HUD at once, or by the caller once it is sure the
    // dictation goes on (the recorder started).
    enum class FallbackNotice { showNow, callerShows };
    // The configured speech-to-text service with its fall-backs; a fall-back is recorded in the
    // session and, on every road, announced in the HUD. None when no service can transcribe.
    std::optional<ServiceResolution> resolveTranscriptionService(FallbackNotice notice = FallbackNotice::showNow);
    // The HUD's notice of the fall-back recorded in the session, and of a microphone that stopped.
    void showFallbackNotice();

private:
    DictationSessionControllerImpl(DictationHUDViewModel &viewModel, DictationSessionServices services);

    QCoro::Task<> setupWebSocketTransport();
    void attachWebSocketAudioConsumer();
    void cleanupAfterFailedStart();
    // Ends the context collection and the streaming session, and lets go of their service.
    void stopContextAndStreaming();

    static QCoro::Task<> runContextTask(std::weak_ptr<DictationSessionControllerImpl> weak,
                                        ContextCollection collection);
    static QCoro::Task<> runTransportTask(std::shared_ptr<DictationSessionControllerImpl> self);
    static QCoro::Task<> runRecordingTask(std::shared_ptr<DictationSessionControllerImpl> self);
    static QCoro::Task<> runProcessing(std::shared_ptr<DictationSessionControllerImpl> self, QList<float> samples);

    DictationSessionServices m_services;
    QPointer<DictationHUDViewModel> m_viewModel;
    DictationSession m_session;
    // The microphone stopped on its own; what it recorded until then is being transcribed.
    bool m_microphoneStopped = false;
    quint64 m_cancels = 0;
};

} // namespace quill
