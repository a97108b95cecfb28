// The on-device transcription service with a scripted recognizer and a hand-moved clock: lazy
// loading, switching, loads that overlap, idle and memory-pressure unloading, prompt tokens,
// the batch transcription's clean-up and errors, and starting streaming sessions.
#include "speech/WhisperKitService.h"
#include "platform/MemoryPressureMonitor.h"
#include "speech/StreamingSampleTranscriptionSession.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;
using Kind = TranscriptionError::Kind;

namespace {

// Keeps the handler that start() receives and calls it straight away from trigger(), so a test
// picks the moment pressure arrives; before start() or after stop(), trigger() does nothing.
class FakeMemoryPressureMonitor final : public MemoryPressureMonitor
{
public:
    void start(Handler handler) override { m_handler = std::move(handler); }
    void stop() override { m_handler = nullptr; }
    void trigger(Level level)
    {
        if (m_handler)
            m_handler(level);
    }

private:
    Handler m_handler;
};

// Runs the task and returns the TranscriptionError it fails with.
template<typename T> std::optional<TranscriptionError> failureOf(QCoro::Task<T> task)
{
    // Runs the task to the end; only a TranscriptionError is caught and returned, and any other
    // exception still reaches the test.
    try {
        runTask(std::move(task));
    } catch (const TranscriptionError &error) {
        return error;
    }
    // An empty result means the task succeeded, which is why callers ASSERT_TRUE on it before
    // reading the kind.
    return std::nullopt;
}

// Members are built in the order they are declared: data and engine first, because the manager
// takes both, then the clock, and the service last. The service therefore is destroyed first,
// while the manager, engine and clock it was given still exist.
class WhisperKitServiceTest : public ::testing::Test
{
protected:
    WhisperKitServiceTest() { makeService(); }

    // Resetting first means the old service and any recognizer it holds are gone before the new
    // one is built. The manager and its downloads carry over, so every new service starts with
    // nothing loaded but finds the models already on disk.
    void makeService(WhisperKitService::Timing timing = {})
    {
        service.reset();
        auto monitor = std::make_unique<FakeMemoryPressureMonitor>();
        // Only an observer: ownership of the monitor moves into the service below, so this pointer
        // is valid only while that service lives.
        memoryPressure = monitor.get();
        service = std::make_unique<WhisperKitService>(WhisperKitModel::smallEn, manager, engine, std::move(monitor),
                                                      clock, timing);
    }

    void download(std::initializer_list<WhisperKitModel> models)
    {
        for (const WhisperKitModel model : models)
            runTask(manager.downloadModel(model));
    }

    QString folderOf(WhisperKitModel model) const { return manager.modelFolder(model); }

    // The folder of the recognizer a transcription runs on.
    QString transcribingFolder()
    {
        // The service must already be loaded; transcribe() never loads on its own and would throw
        // modelNotLoaded, as TranscriptionNeedsAPriorLoad shows.
        runTask(service->transcribe(QList<float>(1600, 0.1f), std::nullopt));
        return engine.transcribedWith.last();
    }

    test::TemporaryDataFolder data;
    test::FakeWhisperEngine engine;
    WhisperModelManager manager {engine, data.path(), {}};
    ManualClock clock;
    FakeMemoryPressureMonitor *memoryPressure = nullptr;
    std::unique_ptr<WhisperKitService> service;
};

} // namespace

TEST_F(WhisperKitServiceTest, ReportsItselfAsTheOnDeviceService)
{
    EXPECT_EQ(service->serviceType(), STTServiceType::whisperKitLocal);
    EXPECT_FALSE(service->requiresNetwork());
    EXPECT_EQ(service->currentModel(), WhisperKitModel::smallEn);
    EXPECT_FALSE(service->isModelLoaded());
    EXPECT_FALSE(service->requestedModel().has_value());
}

// The model is downloaded, yet transcribe() neither loads it nor asks the engine for anything.
TEST_F(WhisperKitServiceTest, TranscriptionNeedsAPriorLoad)
{
    download({WhisperKitModel::smallEn});
    const auto error = failureOf(service->transcribe(QList<float>(16000, 0.1f), std::nullopt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::modelNotLoaded);
    EXPECT_EQ(engine.loadCount, 0);
}

// The second prepare() only refreshes lastUsed to the advanced clock. The engine still counts a
// single load of the small model's folder.
TEST_F(WhisperKitServiceTest, LoadsLazilyOnceAndKeepsTheRecognizer)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());
    EXPECT_TRUE(service->isModelLoaded());
    EXPECT_EQ(service->lastUsed(), clock.now());

    clock.advance(60);
    runTask(service->prepare());
    EXPECT_EQ(engine.loadCount, 1);
    EXPECT_EQ(engine.loadedFolders, QStringList {folderOf(WhisperKitModel::smallEn)});
    EXPECT_EQ(service->lastUsed(), clock.now());
}

// The error's text carries the variant name. currentModel changes before the load is tried, so it
// stays on base.en even though nothing loaded.
TEST_F(WhisperKitServiceTest, AModelNotDownloadedIsNotFound)
{
    service->setRequestedModel(WhisperKitModel::baseEn);
    const auto error = failureOf(service->prepare());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::modelNotFound);
    EXPECT_EQ(error->description(), QStringLiteral("Model not found at: base.en"));
    EXPECT_EQ(engine.loadCount, 0);
    // The switch happened; only the load failed.
    EXPECT_EQ(service->currentModel(), WhisperKitModel::baseEn);
}

// A load failure makes the manager forget the download. The second prepare() therefore fails as
// not found without asking the engine again, and loadCount stays at 1.
TEST_F(WhisperKitServiceTest, AFolderThatFailsToLoadNoLongerCountsAsDownloaded)
{
    download({WhisperKitModel::smallEn});
    engine.loadFailures.insert(variantName(WhisperKitModel::smallEn), QStringLiteral("corrupt weights"));

    const auto first = failureOf(service->prepare());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->description(), QStringLiteral("Failed to load model: corrupt weights"));
    EXPECT_FALSE(manager.downloadedModels().contains(WhisperKitModel::smallEn));
    EXPECT_FALSE(service->isModelLoaded());

    const auto second = failureOf(service->prepare());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), Kind::modelNotFound);
    EXPECT_EQ(engine.loadCount, 1);
}

// The service accepts a null monitor here. NullWhisperEngine's load fails, and that failure also
// drops the model from the downloaded list.
TEST_F(WhisperKitServiceTest, WithoutAnEngineNoModelLoads)
{
    download({WhisperKitModel::smallEn});
    WhisperKitService unavailable(WhisperKitModel::smallEn, manager, NullWhisperEngine::instance(), nullptr, clock);
    const auto error = failureOf(unavailable.prepare());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::modelLoadFailed);
    // So service resolution falls back from here on.
    EXPECT_FALSE(manager.downloadedModels().contains(WhisperKitModel::smallEn));
}

// Asking for the model already current clears any request instead of storing one. A pre-warm of
// that loaded model then loads nothing.
TEST_F(WhisperKitServiceTest, RequestingTheCurrentModelReloadsNothing)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());

    service->setRequestedModel(WhisperKitModel::smallEn);
    EXPECT_FALSE(service->requestedModel().has_value());
    runTask(service->prewarm(WhisperKitModel::smallEn));
    EXPECT_FALSE(service->requestedModel().has_value());
    EXPECT_EQ(engine.loadCount, 1);
}

// setRequestedModel only records the wish; the next prepare() performs the switch and releases the
// old recognizer.
TEST_F(WhisperKitServiceTest, RequestingAnotherModelSwitchesAtTheNextLoad)
{
    download({WhisperKitModel::smallEn, WhisperKitModel::baseEn});
    runTask(service->prepare());

    service->setRequestedModel(WhisperKitModel::baseEn);
    EXPECT_EQ(service->requestedModel(), WhisperKitModel::baseEn);
    EXPECT_EQ(engine.loadCount, 1); // nothing happens before the load

    runTask(service->prepare());
    EXPECT_EQ(service->currentModel(), WhisperKitModel::baseEn);
    EXPECT_FALSE(service->requestedModel().has_value());
    EXPECT_EQ(engine.loadedFolders.last(), folderOf(WhisperKitModel::baseEn));
    EXPECT_EQ(engine.liveRecognizers(), 1); // the small model was let go
    EXPECT_EQ(transcribingFolder(), folderOf(WhisperKitModel::baseEn));
}

// The held gate keeps base's load from finishing. The pre-warm starts loading as soon as it is
// called (loadCount 1), and the dictation's prepare() queues behind it instead of starting a
// second load. Once released, base loads, then small replaces it, leaving one live recognizer on
// small.
TEST_F(WhisperKitServiceTest, OverlappingLoadsEndOnTheLastRequestedModel)
{
    download({WhisperKitModel::smallEn, WhisperKitModel::baseEn});

    // A pre-warm of base is loading when a dictation asks for small.
    engine.loadGate.hold();
    QCoro::Task<> prewarm = service->prewarm(WhisperKitModel::baseEn);
    EXPECT_EQ(engine.loadCount, 1);
    service->setRequestedModel(WhisperKitModel::smallEn);
    QCoro::Task<> prepare = service->prepare();
    EXPECT_EQ(engine.loadCount, 1); // the dictation waits for its turn
    engine.loadGate.release();
    runTask(std::move(prewarm));
    runTask(std::move(prepare));

    EXPECT_EQ(service->currentModel(), WhisperKitModel::smallEn);
    EXPECT_FALSE(service->requestedModel().has_value());
    EXPECT_EQ(engine.loadedFolders,
              (QStringList {folderOf(WhisperKitModel::baseEn), folderOf(WhisperKitModel::smallEn)}));
    EXPECT_EQ(engine.liveRecognizers(), 1);
    EXPECT_EQ(transcribingFolder(), folderOf(WhisperKitModel::smallEn));
}

TEST_F(WhisperKitServiceTest, EachWaitingCallerGetsItsTurnOnce)
{
    download({WhisperKitModel::smallEn});

    // A loads; B waits for its turn. A's load ends and, before B's turn comes round, C comes and
    // goes at once (the model is loaded by then). B must get exactly one turn.
    engine.loadGate.hold();
    QCoro::Task<> first = service->prepare();
    QCoro::Task<> second = service->prepare();
    std::optional<QCoro::Task<>> third;
    engine.loadGate.release();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { third.emplace(service->prepare()); }, Qt::QueuedConnection);
    runTask(std::move(first));
    runTask(std::move(second));
    ASSERT_TRUE(test::waitUntil([&] { return third.has_value(); }));
    runTask(std::move(*third));
    // Anything still queued for the callers runs now.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(50));

    // One load shows B found the model loaded on its turn instead of loading it again.
    EXPECT_EQ(engine.loadCount, 1);
    EXPECT_TRUE(service->isModelLoaded());
    runTask(service->prepare());
    EXPECT_EQ(engine.loadCount, 1);
}

// The request for small arrives while base is loading. It survives that load: base ends up loaded
// and current, and the request stays pending until the next prepare() switches to small.
TEST_F(WhisperKitServiceTest, ARequestMadeDuringASwitchOutlivesIt)
{
    download({WhisperKitModel::smallEn, WhisperKitModel::baseEn});

    engine.loadGate.hold();
    QCoro::Task<> prewarm = service->prewarm(WhisperKitModel::baseEn);
    service->setRequestedModel(WhisperKitModel::smallEn);
    engine.loadGate.release();
    runTask(std::move(prewarm));

    EXPECT_EQ(service->currentModel(), WhisperKitModel::baseEn);
    EXPECT_TRUE(service->isModelLoaded());
    EXPECT_EQ(service->requestedModel(), WhisperKitModel::smallEn);

    runTask(service->prepare());
    EXPECT_EQ(service->currentModel(), WhisperKitModel::smallEn);
    EXPECT_EQ(transcribingFolder(), folderOf(WhisperKitModel::smallEn));
}

// medium.en was never downloaded. The switch fails, yet the request is kept for the next
// prepare(), and the small recognizer is already let go.
TEST_F(WhisperKitServiceTest, AFailedSwitchKeepsTheRequest)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());
    service->setRequestedModel(WhisperKitModel::mediumEn);
    const auto error = failureOf(service->prepare());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::modelNotFound);
    EXPECT_EQ(error->detail(), QStringLiteral("medium.en"));
    EXPECT_EQ(service->requestedModel(), WhisperKitModel::mediumEn);
    EXPECT_FALSE(service->isModelLoaded());
}

// largeV3 is not downloaded, so the load fails. prewarm() swallows that failure and leaves nothing
// loaded.
TEST_F(WhisperKitServiceTest, PrewarmNeverFails)
{
    EXPECT_NO_THROW(runTask(service->prewarm(WhisperKitModel::largeV3)));
    EXPECT_FALSE(service->isModelLoaded());
}

TEST_F(WhisperKitServiceTest, IdleRecognizerIsLetGoAfterTheTimeout)
{
    download({WhisperKitModel::smallEn});
    struct Case
    {
        double idleSeconds;
        bool stillLoaded;
    };
    // With the default Timing these cases place the cut-off just above 900 seconds: exactly 900
    // keeps the recognizer, and 900.5 lets it go.
    const Case cases[] = {{0, true}, {899, true}, {900, true}, {900.5, false}, {1200, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.idleSeconds);
        // Each case needs a fresh service. The shared clock keeps moving across cases, but
        // prepare() stamps lastUsed anew.
        makeService();
        runTask(service->prepare());
        clock.advance(c.idleSeconds);
        service->checkIdleUnload();
        EXPECT_EQ(service->isModelLoaded(), c.stillLoaded);
    }
}

TEST_F(WhisperKitServiceTest, IdleCheckRunsPeriodicallyAndTheNextDictationReloads)
{
    download({WhisperKitModel::smallEn});
    // The 5 ms value lets the periodic check fire soon on the real event loop. Whether it unloads
    // still depends on the hand-moved clock passing 900 seconds, and 20 minutes gives 1200.
    makeService({std::chrono::milliseconds(5), std::chrono::seconds(900)});
    runTask(service->prepare());

    clock.advance(20 * 60);
    EXPECT_TRUE(test::waitUntil([&] { return !service->isModelLoaded(); }));

    runTask(service->prepare());
    EXPECT_TRUE(service->isModelLoaded());
    EXPECT_EQ(engine.loadCount, 2);
}

TEST_F(WhisperKitServiceTest, MemoryPressureUnloadsAtOnce)
{
    download({WhisperKitModel::smallEn});
    // Both levels unload at once and leave lastUsed as it was, so an unload is not counted as a
    // use.
    for (const auto level : {MemoryPressureMonitor::Level::warning, MemoryPressureMonitor::Level::critical}) {
        runTask(service->prepare());
        const auto lastUsed = service->lastUsed();
        memoryPressure->trigger(level);
        EXPECT_FALSE(service->isModelLoaded());
        EXPECT_EQ(service->lastUsed(), lastUsed);
    }
    EXPECT_EQ(engine.liveRecognizers(), 0);
    runTask(service->prepare());
    // Two loads in the loop and one after it make three.
    EXPECT_EQ(engine.loadCount, 3);
}

// The fake tokenizer turns each word into one token, numbered from 100. For example, words(3) is
// "term0 term1 term2" and gives {100, 101, 102}. Prompts longer than 30 tokens keep only 30.
// Missing hints, an empty prompt and a missing tokenizer all give no prompt tokens.
TEST_F(WhisperKitServiceTest, PromptTokensComeFromTheHints)
{
    download({WhisperKitModel::smallEn});
    auto words = [](int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list.append(QStringLiteral("term%1").arg(i));
        return list.join(QLatin1Char(' '));
    };
    auto tokens = [](int count) {
        QList<int> list;
        for (int i = 0; i < count; ++i)
            list.append(100 + i);
        return list;
    };
    struct Case
    {
        const char *name;
        std::optional<STTHints> hints;
        bool tokenizer;
        std::optional<QList<int>> expected;
    };
    const Case cases[] = {
        {"no hints", std::nullopt, true, std::nullopt},
        {"empty prompt", STTHints {{}, QString(), 0.0}, true, std::nullopt},
        {"short prompt", STTHints {{}, words(3), 0.0}, true, tokens(3)},
        {"45 tokens are cut to 30", STTHints {{}, words(45), 0.0}, true, tokens(30)},
        {"no tokenizer", STTHints {{}, words(3), 0.0}, false, std::nullopt},
    };
    // Keeps the fake's tokenizer so that a case which switched it off does not affect the cases
    // after it.
    const auto perWord = engine.tokenize;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine.tokenize = c.tokenizer ? perWord : std::nullopt;
        makeService();
        runTask(service->prepare());
        runTask(service->transcribe(QList<float>(1600, 0.1f), c.hints));
        EXPECT_EQ(engine.transcribeOptions.last().promptTokens, c.expected);
    }
}

// decodingOptions is static, so it can be checked without loading anything. The same value must
// then reach the engine unchanged for a transcription without hints.
TEST_F(WhisperKitServiceTest, EveryPassUsesTheFixedDecodingOptions)
{
    const WhisperDecodingOptions options = WhisperKitService::decodingOptions(std::nullopt);
    EXPECT_EQ(options.task, WhisperTask::transcribe);
    EXPECT_FALSE(options.language.has_value());
    EXPECT_EQ(options.temperature, 0.0f);
    EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_TRUE(options.usePrefillPrompt && options.usePrefillCache);
    EXPECT_FALSE(options.skipSpecialTokens || options.withoutTimestamps || options.wordTimestamps);
    EXPECT_TRUE(options.clipTimestamps.isEmpty());
    EXPECT_EQ(options.windowClipTime, 1.0f);
    EXPECT_FALSE(options.suppressBlank);
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.logProbThreshold, -1.0f);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
    EXPECT_EQ(options.chunkingStrategy, WhisperChunkingStrategy::none);

    download({WhisperKitModel::smallEn});
    runTask(service->prepare());
    runTask(service->transcribe(QList<float>(1600, 0.1f), std::nullopt));
    EXPECT_EQ(engine.transcribeOptions.last(), options);
}

TEST_F(WhisperKitServiceTest, BatchTranscriptionJoinsCleansAndTrims)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());
    struct Case
    {
        QStringList recognized;
        QString expected;
    };
    // The expected texts show the clean-up: special tokens are dropped, " One." and "Two. " join
    // as "One. Two.", and a blank-audio marker or no segments at all give an empty text.
    const Case cases[] = {
        {{QStringLiteral("<|startoftranscript|> Hello there.<|endoftext|>")}, QStringLiteral("Hello there.")},
        {{QStringLiteral(" One."), QStringLiteral("Two. ")}, QStringLiteral("One. Two.")},
        {{QStringLiteral("[BLANK_AUDIO]")}, QString()},
        {{}, QString()},
    };
    for (const Case &c : cases) {
        // Only the script changes between cases, so one loaded service serves them all; the lambda
        // reads the current case by reference.
        engine.setTranscribeScript([&c](const QList<float> &) { return c.recognized; });
        const TranscriptionResult result = runTask(service->transcribe(QList<float>(1600, 0.1f), std::nullopt));
        EXPECT_EQ(result.text, c.expected);
        ASSERT_TRUE(result.durationSeconds.has_value());
        EXPECT_GE(*result.durationSeconds, 0.0);
        EXPECT_FALSE(result.confidence.has_value());
    }
}

TEST_F(WhisperKitServiceTest, BatchTranscriptionErrors)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());

    // An empty sample list fails with noAudioData.
    const auto empty = failureOf(service->transcribe({}, std::nullopt));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind(), Kind::noAudioData);

    engine.transcribeFailure = QStringLiteral("decoder ran out of memory");
    const auto failed = failureOf(service->transcribe(QList<float>(1600, 0.1f), std::nullopt));
    ASSERT_TRUE(failed);
    // The engine's message is wrapped with the "Transcription failed: " prefix.
    EXPECT_EQ(failed->description(), QStringLiteral("Transcription failed: decoder ran out of memory"));
}

// The transcription holds its own reference to the recognizer. A critical unload while it is held
// at the gate does not stop it from returning its text.
TEST_F(WhisperKitServiceTest, TranscriptionKeepsItsRecognizerThroughAnUnload)
{
    download({WhisperKitModel::smallEn});
    runTask(service->prepare());
    engine.setTranscribeScript([](const QList<float> &) { return QStringList {QStringLiteral("still here")}; });
    engine.transcribeGate.hold();
    QCoro::Task<TranscriptionResult> transcription = service->transcribe(QList<float>(1600, 0.1f), std::nullopt);
    memoryPressure->trigger(MemoryPressureMonitor::Level::critical);
    engine.transcribeGate.release();
    EXPECT_EQ(runTask(std::move(transcription)).text, QStringLiteral("still here"));
}

TEST_F(WhisperKitServiceTest, StreamingSessionNeedsALoadableModelWithATokenizer)
{
    // No prepare() comes first: starting a session loads the model itself and fails as not found
    // when nothing is downloaded.
    const auto notDownloaded = failureOf(service->startStreamingSession(std::nullopt, [](const QString &) {}, {}));
    ASSERT_TRUE(notDownloaded);
    EXPECT_EQ(notDownloaded->kind(), Kind::modelNotFound);

    download({WhisperKitModel::smallEn});
    engine.tokenize = std::nullopt;
    // Once downloaded, a recognizer without a tokenizer still cannot stream; the session start
    // fails with "Tokenizer unavailable".
    const auto noTokenizer = failureOf(service->startStreamingSession(std::nullopt, [](const QString &) {}, {}));
    ASSERT_TRUE(noTokenizer);
    EXPECT_EQ(noTokenizer->description(), QStringLiteral("Transcription failed: Tokenizer unavailable"));
}

TEST_F(WhisperKitServiceTest, StreamingSessionOutlivesAnUnloadOfItsRecognizer)
{
    download({WhisperKitModel::smallEn});
    engine.setPassScript([](const QList<float> &, float) {
        return test::FakePass {{{QStringLiteral(" Kept going."), 0.0f, 1.0f}}, {}};
    });
    // The prompt "Quillbend Parlex" is two words, so the per-word fake tokenizer gives the tokens
    // {100, 101} checked below.
    const STTHints hints {{QStringLiteral("Quillbend")}, QStringLiteral("Quillbend Parlex"), 1.0};
    std::shared_ptr<StreamingTranscriptionSession> session
        = runTask(service->startStreamingSession(hints, [](const QString &) {}, {}));
    ASSERT_TRUE(std::dynamic_pointer_cast<StreamingSampleTranscriptionSession>(session));
    EXPECT_EQ(engine.loadCount, 1);

    memoryPressure->trigger(MemoryPressureMonitor::Level::warning);
    EXPECT_FALSE(service->isModelLoaded());
    EXPECT_EQ(engine.liveRecognizers(), 1); // the session holds it

    // appendSamples is called on the concrete session type, hence the cast.
    std::dynamic_pointer_cast<StreamingSampleTranscriptionSession>(session)->appendSamples(QList<float>(8000, 0.0f));
    // The final text comes out trimmed, without the leading space of the scripted segment.
    EXPECT_EQ(runTask(session->finish()).text, QStringLiteral("Kept going."));
    ASSERT_EQ(engine.passCount(), 1);
    EXPECT_EQ(engine.passes().first().options.promptTokens, (QList<int> {100, 101}));

    session.reset();
    // The recognizer is released once the session goes, though not necessarily at once, so the
    // test waits for it.
    EXPECT_TRUE(test::waitUntil([&] { return engine.liveRecognizers() == 0; }));
}

namespace {

// What the warming recognizers were asked; their warm-ups wait at the gate.
struct WarmUpRecords
{
    // Counts warmUp() calls, shared by every recognizer the warming engine makes.
    int warmUps = 0;
    // Counts cutWarmUpShort() calls. A cut does not open the gate, so a warm-up ends only when the
    // test releases it.
    int cuts = 0;
    test::FakeGate gate;
};

// Forwards everything to the fake recognizer except warm-up. That lets tests see when the service
// warms up, when it asks to cut the warm-up short, and hold the warm-up at a gate.
class WarmingRecognizer final : public WhisperRecognizer
{
public:
    WarmingRecognizer(std::shared_ptr<WhisperRecognizer> inner, std::shared_ptr<WarmUpRecords> records)
        : m_inner(std::move(inner))
        , m_records(std::move(records))
    {
    }

    const WhisperTokenizer *tokenizer() const override { return m_inner->tokenizer(); }
    QCoro::Task<QList<WhisperTranscription>> transcribe(QList<float> samples, WhisperDecodingOptions options) override
    {
        return m_inner->transcribe(std::move(samples), std::move(options));
    }
    std::unique_ptr<WhisperTranscribeTask> makeTranscribeTask() override { return m_inner->makeTranscribeTask(); }
    QCoro::Task<> warmUp() override
    {
        ++m_records->warmUps;
        co_await m_records->gate.wait();
    }
    void cutWarmUpShort() override { ++m_records->cuts; }

private:
    const std::shared_ptr<WhisperRecognizer> m_inner;
    const std::shared_ptr<WarmUpRecords> m_records;
};

// The fake engine, its recognizers with a warm-up of their own.
class WarmingEngine final : public WhisperEngine
{
public:
    explicit WarmingEngine(test::FakeWhisperEngine &inner)
        : m_inner(inner)
    {
    }

    QStringList requiredModelFiles() const override { return m_inner.requiredModelFiles(); }
    QCoro::Task<> downloadModel(QString variant, QString downloadBase) override
    {
        return m_inner.downloadModel(std::move(variant), std::move(downloadBase));
    }
    // The inner fake still does the load, so its loadCount, loadGate and live-recognizer count
    // apply. Each result is wrapped with the shared records.
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString modelFolder) override
    {
        std::shared_ptr<WhisperRecognizer> loaded = co_await m_inner.loadRecognizer(std::move(modelFolder));
        co_return std::make_shared<WarmingRecognizer>(std::move(loaded), records);
    }

    const std::shared_ptr<WarmUpRecords> records = std::make_shared<WarmUpRecords>();

private:
    test::FakeWhisperEngine &m_inner;
};

// The flag is set only after prepare() returns, so the test can tell whether the dictation is
// still waiting.
QCoro::Task<> prepareAndNote(WhisperKitService *service, bool *prepared)
{
    co_await service->prepare();
    *prepared = true;
}

class WhisperKitPrewarmTest : public WhisperKitServiceTest
{
protected:
    // The base constructor has already built a service on the plain engine. This replaces it with
    // one on the warming engine, and `warming` and `records` are built only after the base.
    // Replacing `service` destroys the first service, and memoryPressure is repointed to the new
    // monitor.
    WhisperKitPrewarmTest()
    {
        download({WhisperKitModel::smallEn});
        auto monitor = std::make_unique<FakeMemoryPressureMonitor>();
        memoryPressure = monitor.get();
        service = std::make_unique<WhisperKitService>(WhisperKitModel::smallEn, manager, warming, std::move(monitor),
                                                      clock);
    }

    // Starts a pre-warm whose warm-up then waits at the gate.
    QCoro::Task<> prewarmHeldInItsWarmUp()
    {
        // The gate is held before the pre-warm starts, so its warm-up stops there. Waiting for one
        // waiter confirms the load finished and the warm-up began.
        records.gate.hold();
        QCoro::Task<> prewarm = service->prewarm(WhisperKitModel::smallEn);
        EXPECT_TRUE(test::waitUntil([&] { return records.gate.waiting() == 1; }));
        EXPECT_TRUE(service->isWarmingUp());
        return prewarm;
    }

    WarmingEngine warming {engine};
    // Refers into the records that `warming` shares through its shared_ptr.
    WarmUpRecords &records = *warming.records;
};

} // namespace

// A plain prepare() loads without warming up. A pre-warm that has to load warms up once. A
// pre-warm of a model already loaded does neither, so there are two loads in total.
TEST_F(WhisperKitPrewarmTest, OnlyAPrewarmWarmsTheModelUpAndOnlyWhenItLoadsIt)
{
    runTask(service->prepare());
    EXPECT_EQ(records.warmUps, 0);

    service->unloadModel();
    runTask(service->prewarm(WhisperKitModel::smallEn));
    EXPECT_EQ(records.warmUps, 1);
    EXPECT_TRUE(service->isModelLoaded());
    EXPECT_FALSE(service->isWarmingUp());

    // Already loaded: nothing to warm.
    runTask(service->prewarm(WhisperKitModel::smallEn));
    EXPECT_EQ(records.warmUps, 1);
    EXPECT_EQ(engine.loadCount, 2);
}

TEST_F(WhisperKitPrewarmTest, ADictationDuringTheWarmUpWaitsForItRatherThanLoadingAgain)
{
    QCoro::Task<> prewarm = prewarmHeldInItsWarmUp();
    bool prepared = false;
    QCoro::Task<> dictation = prepareAndNote(service.get(), &prepared);
    // It asks the warm-up to end at its next step, and waits for that.
    EXPECT_EQ(records.cuts, 1);
    // Spinning for 50 ms shows the dictation stays pending as long as the warm-up is held.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(prepared);

    records.gate.release();
    runTask(std::move(prewarm));
    runTask(std::move(dictation));
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(service->isModelLoaded());
    EXPECT_EQ(engine.loadCount, 1);
    EXPECT_EQ(records.warmUps, 1);
}

TEST_F(WhisperKitPrewarmTest, MemoryPressureDuringTheWarmUpCutsItShortAndLetsTheModelGo)
{
    QCoro::Task<> prewarm = prewarmHeldInItsWarmUp();
    // Pressure during the warm-up asks it to stop once and unloads at once, without waiting for
    // the gate.
    memoryPressure->trigger(MemoryPressureMonitor::Level::warning);
    EXPECT_EQ(records.cuts, 1);
    EXPECT_FALSE(service->isModelLoaded());

    records.gate.release();
    runTask(std::move(prewarm));
    EXPECT_FALSE(service->isModelLoaded());
    EXPECT_EQ(engine.liveRecognizers(), 0);
    // The next dictation loads it again, without a warm-up of its own.
    runTask(service->prepare());
    EXPECT_EQ(engine.loadCount, 2);
    EXPECT_EQ(records.warmUps, 1);
}
