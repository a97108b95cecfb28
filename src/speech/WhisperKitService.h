// The on-device transcription service: runs a downloaded Whisper model, loaded lazily and kept
// between dictations, switched when another model is requested, let go after a while without
// use or when memory runs short. Main thread only.
#pragma once

#include "platform/Clock.h"
#include "platform/MemoryPressureMonitor.h"
#include "platform/WhisperEngine.h"
#include "speech/StreamingTranscriptionService.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

namespace quill {

class WhisperModelManager;

// The recognizer is let go at the first check after idleTimeout without use.
struct WhisperKitServiceTiming
{
    std::chrono::milliseconds idleCheckInterval = std::chrono::seconds(300);
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(900);
};

class WhisperKitService final : public QObject, public StreamingTranscriptionService
{
    Q_OBJECT

public:
    using Timing = WhisperKitServiceTiming;

    static constexpr qsizetype maximumPromptTokens = 30;

    // memoryPressure may be null (no watch). Starts the idle check and the memory watch.
    WhisperKitService(WhisperKitModel model, WhisperModelManager &modelManager, WhisperEngine &engine,
                      std::unique_ptr<MemoryPressureMonitor> memoryPressure, const Clock &clock = Clock::system(),
                      Timing timing = {}, QObject *parent = nullptr);
    ~WhisperKitService() override;

    // The instance the application installed at start-up.
    static WhisperKitService &shared();
    static void setShared(WhisperKitService *service);

    STTServiceType serviceType() const override { return STTServiceType::whisperKitLocal; }
    QString displayName() const override;
    bool requiresNetwork() const override { return false; }

    // loadModelIfNeeded().
    QCoro::Task<> prepare() override;
    using TranscriptionService::transcribe;
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override;
    QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
    startStreamingSession(std::optional<STTHints> hints, TextCallback onPartial,
                          TextCallback onConfirmedDelta) override;

    WhisperKitModel currentModel() const { return m_currentModel; }
    // The model to switch to at the next load; kept only when it differs from currentModel().
    std::optional<WhisperKitModel> requestedModel() const { return m_requestedModel; }
    void setRequestedModel(std::optional<WhisperKitModel> model);
    bool isModelLoaded() const { return m_whisperKit != nullptr; }
    std::optional<QDateTime> lastUsed() const { return m_lastUsed; }

    // Loads the requested or current model unless it is loaded. One load runs at a time; later
    // callers wait for it, then do their own part. A pre-warm's warm-up running meanwhile is cut
    // short: the caller waits no longer than for the load. Throws TranscriptionError.
    QCoro::Task<> loadModelIfNeeded();
    QCoro::Task<> switchModel(WhisperKitModel model);
    // Requests the model, loads it and warms it up (WhisperRecognizer::warmUp()), so that the
    // first dictation costs what later ones do; never fails.
    QCoro::Task<> prewarm(WhisperKitModel model);
    bool isWarmingUp() const { return m_warmingUp != nullptr; }
    void unloadModel();
    void handleMemoryPressure();
    void checkIdleUnload();

    // The options of every recognition pass, with the prompt's tokens when there are some.
    static WhisperDecodingOptions decodingOptions(std::optional<QList<int>> promptTokens);

private:
    class TurnWaiter;

    enum class Warm { no, yes };

    QCoro::Task<> waitForTurn();
    void endTurn();
    QCoro::Task<> loadModel(Warm warm);
    QCoro::Task<> loadLocked(Warm warm);
    QCoro::Task<> switchLocked(WhisperKitModel model, Warm warm);
    std::optional<QList<int>> promptTokens(const std::optional<STTHints> &hints) const;

    WhisperModelManager &m_modelManager;
    WhisperEngine &m_engine;
    std::unique_ptr<MemoryPressureMonitor> m_memoryPressure;
    const Clock &m_clock;
    Timing m_timing;
    std::shared_ptr<WhisperRecognizer> m_whisperKit;
    // The recognizer whose warm-up runs, already in m_whisperKit unless memory ran short.
    std::shared_ptr<WhisperRecognizer> m_warmingUp;
    WhisperKitModel m_currentModel;
    std::optional<WhisperKitModel> m_requestedModel;
    std::optional<QDateTime> m_lastUsed;
    QTimer m_idleCheck;
    // A load or switch is running; the callers waiting for their turn, first come first.
    bool m_loading = false;
    std::deque<std::coroutine_handle<>> m_turnWaiters;
};

} // namespace quill
