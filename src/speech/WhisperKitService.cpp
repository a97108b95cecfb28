/*
 * Runs on-device Whisper transcription through a single service object that loads, switches, warms
 * and unloads its recognizer. Every load or switch goes through waitForTurn() and endTurn(), which
 * pass one loading turn from caller to caller in arrival order, so the current model, the
 * requested model and the loaded recognizer change together. Unloading comes from memory pressure
 * or from a periodic idle check against the last-use time, which loads and transcriptions refresh.
 * Batch and streaming transcription build the same decoding options, differing only in the prompt
 * tokens drawn from the hints.
 */
#include "speech/WhisperKitService.h"

#include "service/WhisperSpecialTokens.h"
#include "settings/DebugLog.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitStreamingSession.h"
#include "speech/WhisperModelManager.h"

#include <QElapsedTimer>
#include <QStringList>

#include <exception>

namespace quill {

namespace {
// Set by setShared(); shared() aborts while it is null.
WhisperKitService *installedService = nullptr;
}

WhisperKitService::WhisperKitService(WhisperKitModel model, WhisperModelManager &modelManager, WhisperEngine &engine,
                                     std::unique_ptr<MemoryPressureMonitor> memoryPressure, const Clock &clock,
                                     Timing timing, QObject *parent)
    : QObject(parent)
    , m_modelManager(modelManager)
    , m_engine(engine)
    , m_memoryPressure(std::move(memoryPressure))
    , m_clock(clock)
    , m_timing(timing)
    , m_currentModel(model)
{
    // The callback captures this, which is why the destructor stops the monitor.
    if (m_memoryPressure)
        m_memoryPressure->start([this](MemoryPressureMonitor::Level) { handleMemoryPressure(); });
    // Checked periodically rather than timed per use: the unload comes with the first check
    // after the timeout.
    m_idleCheck.setInterval(m_timing.idleCheckInterval);
    connect(&m_idleCheck, &QTimer::timeout, this, &WhisperKitService::checkIdleUnload);
    m_idleCheck.start();
}

WhisperKitService::~WhisperKitService()
{
    if (m_memoryPressure)
        m_memoryPressure->stop();
}

WhisperKitService &WhisperKitService::shared()
{
    if (!installedService)
        qFatal("WhisperKitService::shared() used before the application installed one");
    return *installedService;
}

// Stores only the pointer; the caller keeps the service alive while shared() may be called.
void WhisperKitService::setShared(WhisperKitService *service) { installedService = service; }

QString WhisperKitService::displayName() const { return quill::displayName(STTServiceType::whisperKitLocal); }

void WhisperKitService::setRequestedModel(std::optional<WhisperKitModel> model)
{
    // A request for the model already current is stored as none, so loadLocked() has nothing to
    // switch. Passing nullopt withdraws a pending request.
    m_requestedModel = model == m_currentModel ? std::nullopt : model;
}

void WhisperKitService::handleMemoryPressure()
{
    if (m_whisperKit)
        debugLog("🎤 Memory pressure: unloading the on-device model");
    m_whisperKit.reset();
    // Paging a model in is the last thing to do now; the warm-up lets it go when it ends.
    if (m_warmingUp)
        m_warmingUp->cutWarmUpShort();
}

void WhisperKitService::checkIdleUnload()
{
    // Nothing to do before the first load or when the model is already unloaded.
    if (!m_lastUsed || !m_whisperKit)
        return;
    // The unload lands between the timeout and the timeout plus one check interval after last use.
    // For example, a 300 s timeout checked every 60 s unloads 300 to 360 s after last use.
    if (m_lastUsed->msecsTo(m_clock.now()) > m_timing.idleTimeout.count()) {
        debugLog("🎤 On-device model idle; unloading");
        m_whisperKit.reset();
    }
}

// Drops only the service's reference; a transcription or warm-up holding its own pointer keeps the
// recognizer until it ends.
void WhisperKitService::unloadModel() { m_whisperKit.reset(); }

QCoro::Task<> WhisperKitService::prepare() { co_await loadModelIfNeeded(); }

// Suspends a caller until endTurn() hands it the turn.
class WhisperKitService::TurnWaiter
{
public:
    explicit TurnWaiter(WhisperKitService &service)
        : m_service(service)
    {
    }
    // Never ready: waitForTurn() builds this only when the turn is already taken.
    bool await_ready() const noexcept { return false; }
    // Queued in arrival order; endTurn() resumes from the front.
    void await_suspend(std::coroutine_handle<> waiter) { m_service.m_turnWaiters.push_back(waiter); }
    void await_resume() const noexcept { }

private:
    WhisperKitService &m_service;
};

// Loads take turns: a pre-warm and a dictation asking for different models must not load both
// at once, or the one that finishes last would win whatever the service believes is current.
// The turn goes from one caller straight to the next, so a newcomer can't take it in between,
// and each waiting caller is resumed exactly once (a queued signal can't promise that: Qt still
// delivers a queued call after its disconnection).
QCoro::Task<> WhisperKitService::waitForTurn()
{
    // A free turn is taken without suspending. A resumed waiter sets m_loading again, though
    // endTurn() never cleared it while handing over.
    if (m_loading)
        co_await TurnWaiter(*this);
    m_loading = true;
}

// With no one waiting, the turn is released; otherwise m_loading stays true and passes to the
// oldest waiter.
void WhisperKitService::endTurn()
{
    if (m_turnWaiters.empty()) {
        m_loading = false;
        return;
    }
    const std::coroutine_handle<> next = m_turnWaiters.front();
    m_turnWaiters.pop_front();
    // From the event loop, not from inside the caller whose turn ends here.
    QMetaObject::invokeMethod(
        this, [next] { next.resume(); }, Qt::QueuedConnection);
}

// A dictation's load, which cuts any warm-up short and does not warm the model itself.
QCoro::Task<> WhisperKitService::loadModelIfNeeded() { co_await loadModel(Warm::no); }

QCoro::Task<> WhisperKitService::loadModel(Warm warm)
{
    // A dictation waits for the load, not for the rest of a warm-up: its own pass pages in what
    // the warm-up has not.
    if (warm == Warm::no && m_warmingUp)
        m_warmingUp->cutWarmUpShort();
    co_await waitForTurn();
    // The failure is caught and rethrown only after endTurn(), so the turn moves on even when the
    // load throws; without this, later loads would wait forever.
    std::exception_ptr failure;
    try {
        co_await loadLocked(warm);
    } catch (...) {
        failure = std::current_exception();
    }
    endTurn();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> WhisperKitService::switchModel(WhisperKitModel model)
{
    // A switch always cuts a running warm-up short, like a dictation's load.
    if (m_warmingUp)
        m_warmingUp->cutWarmUpShort();
    co_await waitForTurn();
    std::exception_ptr failure;
    try {
        // Switches without warming and leaves m_requestedModel as it is, so a pending request can
        // still move the model at the next load.
        co_await switchLocked(model, Warm::no);
    } catch (...) {
        failure = std::current_exception();
    }
    endTurn();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> WhisperKitService::loadLocked(Warm warm)
{
    // A pending request wins over a loaded recognizer: the switch unloads it and loads the
    // requested model.
    if (m_requestedModel && *m_requestedModel != m_currentModel) {
        const WhisperKitModel target = *m_requestedModel;
        co_await switchLocked(target, warm);
        // A request made while the switch ran names another model: it stays for the next load.
        if (m_requestedModel == target)
            m_requestedModel.reset();
        co_return;
    }
    // Already loaded, so only the last-use time is refreshed.
    if (m_whisperKit) {
        m_lastUsed = m_clock.now();
        co_return;
    }
    const WhisperKitModel model = m_currentModel;
    // Checked before any engine call; the error's detail is the model's raw name.
    if (!m_modelManager.downloadedModels().contains(model))
        throw TranscriptionError::modelNotFound(toRaw(model));

    std::shared_ptr<WhisperRecognizer> recognizer;
    QString failure;
    try {
        recognizer = co_await m_engine.loadRecognizer(m_modelManager.modelFolder(model));
        // A null recognizer without an exception counts as a failure too.
        if (!recognizer)
            failure = QStringLiteral("the recognizer could not be created");
    } catch (const std::exception &error) {
        failure = WhisperEngineError::describe(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Any failure marks the model unavailable in the model manager and throws, leaving
    // m_whisperKit unset.
    if (!failure.isNull()) {
        debugLog("🎤 Failed to load on-device model", toRaw(model));
        m_modelManager.markModelUnavailable(model);
        throw TranscriptionError::modelLoadFailed(failure);
    }
    // Set before the warm-up, so transcribe(), which takes no turn, can use the recognizer while
    // warming runs.
    m_whisperKit = recognizer;
    m_lastUsed = m_clock.now();
    debugLog("🎤 Loaded on-device model", toRaw(model));
    if (warm == Warm::no)
        co_return;

    // Within the turn, so that a dictation coming now waits for it rather than loading again.
    QElapsedTimer warming;
    warming.start();
    // Lets handleMemoryPressure(), switchModel() and a dictation's load cut this warm-up short
    // while it is awaited.
    m_warmingUp = recognizer;
    co_await recognizer->warmUp();
    m_warmingUp.reset();
    debugLog("🎤 Warmed up on-device model", toRaw(model), "in", warming.elapsed(), "ms");
}

QCoro::Task<> WhisperKitService::switchLocked(WhisperKitModel model, Warm warm)
{
    // Switching to the current model returns at once and loads nothing, even when no recognizer is
    // held.
    if (model == m_currentModel)
        co_return;
    // The old recognizer is dropped before the new one loads, so the service never holds both.
    unloadModel();
    m_currentModel = model;
    co_await loadLocked(warm);
}

QCoro::Task<> WhisperKitService::prewarm(WhisperKitModel model)
{
    // Uses the same request that makeService() sets, so the warmed model becomes the current one.
    setRequestedModel(model);
    // Errors are only logged, so a failed pre-warm throws nothing to its caller.
    try {
        co_await loadModel(Warm::yes);
        debugLog("🎤 Pre-warmed on-device model", toRaw(model));
    } catch (const TranscriptionError &error) {
        debugLog("🎤 Pre-warm failed:", error.description());
    } catch (...) {
        debugLog("🎤 Pre-warm failed");
    }
}

std::optional<QList<int>> WhisperKitService::promptTokens(const std::optional<STTHints> &hints) const
{
    // No prompt without hints, prompt text, a loaded recognizer or a tokenizer; each such case
    // gives nullopt and decoding uses no prompt tokens.
    if (!hints || hints->prompt.isEmpty() || !m_whisperKit)
        return std::nullopt;
    const WhisperTokenizer *tokenizer = m_whisperKit->tokenizer();
    if (!tokenizer)
        return std::nullopt;
    QList<int> tokens = tokenizer->encode(hints->prompt);
    if (tokens.isEmpty())
        return std::nullopt;
    // Long prompts keep their first maximumPromptTokens tokens and lose the rest.
    if (tokens.size() > maximumPromptTokens)
        tokens.resize(maximumPromptTokens);
    return tokens;
}

// Only the prompt tokens vary; everything else is the same for batch and streaming. Decoding
// starts at temperature 0, and with an increment of 0.2 and five fallbacks the highest temperature
// reached is 0 + 5 × 0.2 = 1.0.
WhisperDecodingOptions WhisperKitService::decodingOptions(std::optional<QList<int>> promptTokens)
{
    WhisperDecodingOptions options;
    options.task = WhisperTask::transcribe;
    options.language = std::nullopt;
    options.detectLanguage = std::nullopt;
    options.verbose = false;
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = true;
    // Special tokens stay in the output; transcribe() strips them from the joined text afterwards.
    options.skipSpecialTokens = false;
    options.withoutTimestamps = false;
    options.wordTimestamps = false;
    options.maxInitialTimestamp = std::nullopt;
    options.maxWindowSeek = std::nullopt;
    options.clipTimestamps = {};
    options.windowClipTime = 1.0f;
    options.promptTokens = std::move(promptTokens);
    options.prefixTokens = std::nullopt;
    options.suppressBlank = false;
    options.suppressTokens = std::nullopt;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    options.concurrentWorkerCount = std::nullopt;
    options.chunkingStrategy = WhisperChunkingStrategy::none;
    return options;
}

QCoro::Task<TranscriptionResult> WhisperKitService::transcribe(QList<float> samples, std::optional<STTHints> hints)
{
    // Unlike startStreamingSession(), this does not load: prepare() must have run, and the model
    // must not have been unloaded since.
    if (!m_whisperKit)
        throw TranscriptionError(TranscriptionError::Kind::modelNotLoaded);
    if (samples.isEmpty())
        throw TranscriptionError(TranscriptionError::Kind::noAudioData);
    // Refreshed only at the start, so the idle check can unload during a long run; the local copy
    // below keeps the recognizer alive meanwhile.
    m_lastUsed = m_clock.now();
    QElapsedTimer elapsed;
    elapsed.start();

    // Held here, so an unload while the recognizer works doesn't pull it away.
    const std::shared_ptr<WhisperRecognizer> recognizer = m_whisperKit;
    // Built before the await, while m_whisperKit is the recognizer whose tokenizer the prompt
    // needs.
    const WhisperDecodingOptions options = decodingOptions(promptTokens(hints));
    QList<WhisperTranscription> results;
    QString failure;
    try {
        results = co_await recognizer->transcribe(std::move(samples), options);
    } catch (const std::exception &error) {
        failure = WhisperEngineError::describe(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Engine errors of any kind become transcriptionFailed with the described detail.
    if (!failure.isNull())
        throw TranscriptionError::transcriptionFailed(failure);

    QStringList texts;
    for (const WhisperTranscription &result : results)
        texts.append(result.text);
    // Segments are joined with single spaces before special tokens are stripped; the trim then
    // removes whitespace left at the ends.
    const QString text = stripWhisperSpecialTokens(texts.join(QLatin1Char(' '))).trimmed();
    // The duration is this call's elapsed time in seconds (1.5e9 ns gives 1.5); no confidence is
    // reported.
    co_return TranscriptionResult {text, double(elapsed.nsecsElapsed()) / 1e9, std::nullopt};
}

QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
WhisperKitService::startStreamingSession(std::optional<STTHints> hints, TextCallback onPartial,
                                         TextCallback onConfirmedDelta)
{
    // Loads if needed, which also cuts a running warm-up short and applies a pending model
    // request.
    co_await loadModelIfNeeded();
    if (!m_whisperKit)
        throw TranscriptionError(TranscriptionError::Kind::modelNotLoaded);
    // Streaming needs the tokenizer, so its absence fails here rather than inside the session.
    if (!m_whisperKit->tokenizer())
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Tokenizer unavailable"));
    m_lastUsed = m_clock.now();
    WhisperDecodingOptions options = decodingOptions(promptTokens(hints));
    // The session is handed the current recognizer and the options built here; both callbacks move
    // into it.
    co_return WhisperKitStreamingSession::start(m_whisperKit, std::move(options), std::move(onPartial),
                                                std::move(onConfirmedDelta));
}

} // namespace quill
