// The on-device service over the real engine and the random-weight fixture model, in a
// temporary data folder: the model counted and loaded, a damaged or oversized model, a
// transcription equal to the engine's own, a task given up mid-pass, and failures.
#include "OnDeviceFixture.h"

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "platform/linux/speech/WhisperModelDownloader.h"
#include "service/WhisperSpecialTokens.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"
#include "whisper/ModelFile.h"
#include "whisper/Tokenizer.h"

#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;
using Kind = TranscriptionError::Kind;

namespace {

// Every test uses tiny.en, the variant whose folder gets the fixture.
constexpr auto model = WhisperKitModel::tinyEn;
// A long deadline for loads and passes on the real engine.
constexpr auto slowDeadline = std::chrono::seconds(240);

// Runs the task and returns the TranscriptionError it throws, or nullopt if it finishes. Other
// exceptions pass through.
template<typename T> std::optional<TranscriptionError> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task), slowDeadline);
    } catch (const TranscriptionError &error) {
        return error;
    }
    return std::nullopt;
}

class OnDeviceServiceTest : public ::testing::Test
{
protected:
    // Builds the engine, manager and service over the data folder as it is now.
    void start(QuillWhisperEngine::Options options = {})
    {
        // Wraps each loaded model's decoder to count into this fixture's records, with the lambda
        // holding its own shared_ptr copy. Any passDecoder the caller set is overwritten.
        options.passDecoder = [records = records](std::shared_ptr<const whisper::Model> loaded) {
            return std::make_unique<test::CountedPassDecoder>(QuillWhisperEngine::modelPassDecoder(std::move(loaded)),
                                                              records);
        };
        engine = std::make_unique<QuillWhisperEngine>(std::move(options));
        manager = std::make_unique<WhisperModelManager>(*engine, data.path(), QString());
        service = std::make_unique<WhisperKitService>(model, *manager, *engine, nullptr);
    }

    QString modelFolder() const
    {
        return WhisperEngine::variantFolder(QDir(data.path()).filePath(QStringLiteral("WhisperKit")),
                                            variantName(model));
    }

    test::TemporaryDataFolder data;
    // Shared by every decoder the engine creates, so counts add up across passes and recognizers.
    std::shared_ptr<test::DecoderRecords> records = std::make_shared<test::DecoderRecords>();
    std::unique_ptr<QuillWhisperEngine> engine;
    std::unique_ptr<WhisperModelManager> manager;
    std::unique_ptr<WhisperKitService> service;
};

} // namespace

TEST_F(OnDeviceServiceTest, CountsAndLoadsTheModelWithItsTokenizer)
{
    test::installFixtureModel(modelFolder());
    start();
    ASSERT_TRUE(manager->downloadedModels().contains(model));

    runTask(service->loadModelIfNeeded(), slowDeadline);
    ASSERT_TRUE(service->isModelLoaded());

    // The prompt's tokens are the model file's own encoding of the text exactly as given.
    const auto file = whisper::ModelFile::open(test::fixtureModelPath().toStdString());
    // A tokenizer built straight from the fixture file serves as the reference.
    const whisper::Tokenizer reference(file->vocabulary(), file->hyperparameters().nVocab);
    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    ASSERT_NE(recognizer->tokenizer(), nullptr);
    // Covers a leading space and punctuation, non-ASCII letters with a double space and a newline,
    // and the empty string.
    for (const QString &text : {QStringLiteral(" Hello, world!"), QStringLiteral("Grüße  aus Köln\n"), QString()}) {
        // toStdString() converts to UTF-8 bytes.
        const std::vector<int32_t> expected = reference.encode(text.toStdString());
        EXPECT_EQ(recognizer->tokenizer()->encode(text), QList<int>(expected.begin(), expected.end()))
            << text.toStdString();
    }
}

TEST_F(OnDeviceServiceTest, ModelThatCannotLoadFailsAndIsMarkedUnavailable)
{
    struct Case
    {
        const char *name;
        qint64 keptBytes; // of the fixture; -1 for all
        std::optional<uint64_t> availableMemory;
        const char *detail;
    };
    // Cutting the file to 4096 bytes damages it; a 1 000 000-byte memory figure makes the full
    // fixture's weights too large.
    const Case cases[] = {
        {"damaged file", 4096, std::nullopt, "damaged"},
        {"weights too large for the memory", -1, 1'000'000, "Not enough memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh full copy, because the previous case may have cut it.
        QDir(modelFolder()).removeRecursively();
        test::installFixtureModel(modelFolder());
        if (c.keptBytes >= 0) {
            QFile file(QDir(modelFolder()).filePath(WhisperModelDownloader::modelFileName));
            // resize() truncates the installed copy to the kept bytes.
            ASSERT_TRUE(file.resize(c.keptBytes));
        }
        QuillWhisperEngine::Options options;
        options.availableMemory = c.availableMemory;
        // Builds a new engine, manager and service for each case, replacing the previous ones.
        start(std::move(options));
        ASSERT_TRUE(manager->downloadedModels().contains(model));

        const std::optional<TranscriptionError> error = failureOf(service->loadModelIfNeeded());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::modelLoadFailed);
        EXPECT_TRUE(error->detail().contains(QString::fromUtf8(c.detail))) << error->detail().toStdString();
        EXPECT_FALSE(service->isModelLoaded());
        // A failed load also drops the model from the downloaded set.
        EXPECT_FALSE(manager->downloadedModels().contains(model));
    }
}

TEST_F(OnDeviceServiceTest, TranscriptionIsTheEnginesOwnResultUnderTheSameOptions)
{
    test::installFixtureModel(modelFolder());
    start();
    runTask(service->loadModelIfNeeded(), slowDeadline);
    // Two seconds at amplitude 0.3, short enough for one window.
    const QList<float> samples = test::tone(2.0, 0.3f);

    const TranscriptionResult result = runTask(service->transcribe(samples, std::nullopt), slowDeadline);

    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    // Used to check that the engine's task finishes back on the caller's thread.
    QThread *const caller = QThread::currentThread();
    const QList<WhisperTranscription> own
        = runTask(recognizer->transcribe(samples, WhisperKitService::decodingOptions(std::nullopt)), slowDeadline);
    EXPECT_EQ(QThread::currentThread(), caller);
    ASSERT_EQ(own.size(), 1);
    // The service's text is the engine's text with special tokens stripped and whitespace trimmed.
    EXPECT_EQ(result.text, stripWhisperSpecialTokens(own.front().text).trimmed());
    // Random weights: every window falls back through all six temperatures.
    EXPECT_EQ(records->starts.load(), 2 * 6);
}

TEST_F(OnDeviceServiceTest, DestroyedTaskStopsAtTheNextToken)
{
    test::installFixtureModel(modelFolder());
    start();
    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    // A task object lets the test destroy it while its pass runs.
    auto task = recognizer->makeTranscribeTask();
    // The fourth next() call blocks on the decoding thread until resume().
    records->pauseAt(4);
    auto pass = task->run(test::tone(3.0, 0.3f), WhisperKitService::decodingOptions(std::nullopt), {});
    ASSERT_TRUE(test::waitUntil([&] { return records->isPaused(); }, slowDeadline));
    // The task is destroyed while the decoder is parked, so after resume() the pass must notice it
    // and stop.
    task.reset();
    records->resume();

    runTask(std::move(pass), slowDeadline);
    // No next() call beyond the paused one, and no fallback start() after it.
    EXPECT_EQ(records->tokens.load(), 4);
    EXPECT_EQ(records->starts.load(), 1);
}

TEST_F(OnDeviceServiceTest, PrewarmRunsTheModelOnceOnItsOwnDecoder)
{
    test::installFixtureModel(modelFolder());
    start();
    runTask(service->prewarm(model), slowDeadline);
    ASSERT_TRUE(service->isModelLoaded());
    // One short pass: a window encoded, one start and no more than a few tokens.
    EXPECT_EQ(records->windows.load(), 1);
    EXPECT_EQ(records->starts.load(), 1);
    EXPECT_LE(records->tokens.load(), 3);
}

TEST_F(OnDeviceServiceTest, AWarmUpCutShortBeforeItsTurnDecodesNothing)
{
    test::installFixtureModel(modelFolder());
    start();
    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    // A pass holds the engine's thread while the warm-up is asked for and then cut short.
    records->pauseAt(1);
    // Paused at its first token, this pass keeps the engine busy.
    auto pass = recognizer->transcribe(test::tone(1.0, 0.3f), WhisperKitService::decodingOptions(std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return records->isPaused(); }, slowDeadline));
    // Asked for while the pass holds the thread, then cut short before it gets a turn.
    QCoro::Task<> warming = recognizer->warmUp();
    recognizer->cutWarmUpShort();
    // The windows so far all come from the paused pass; a window encoded by the warm-up would
    // raise this count.
    const int windows = records->windows.load();
    records->resume();

    runTask(std::move(pass), slowDeadline);
    // Both tasks must finish, the warm-up without encoding a window.
    runTask(std::move(warming), slowDeadline);
    EXPECT_EQ(records->windows.load(), windows);
}

TEST_F(OnDeviceServiceTest, APassSaysWhereItsTimeWent)
{
    test::installFixtureModel(modelFolder());
    start();
    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    const QList<WhisperTranscription> result = runTask(
        recognizer->transcribe(test::tone(1.0, 0.3f), WhisperKitService::decodingOptions(std::nullopt)), slowDeadline);
    ASSERT_EQ(result.size(), 1);
    const WhisperPassTimings &timings = result.front().timings;
    // Queue time may be zero; encoder and decoding time must be positive.
    EXPECT_GE(timings.queued, 0.0);
    EXPECT_GT(timings.encoder, 0.0);
    EXPECT_GT(timings.decoding, 0.0);
}

TEST_F(OnDeviceServiceTest, FailingPassArrivesAsAnEngineErrorOnTheCallingThread)
{
    test::installFixtureModel(modelFolder());
    start();
    const auto recognizer = runTask(engine->loadRecognizer(modelFolder()), slowDeadline);
    QList<float> samples = test::tone(1.0, 0.3f);
    // A single NaN sample must make the pass fail.
    samples[100] = std::numeric_limits<float>::quiet_NaN();

    try {
        runTask(recognizer->transcribe(samples, WhisperKitService::decodingOptions(std::nullopt)), slowDeadline);
        // Reached only when no exception was thrown.
        ADD_FAILURE() << "a recording with a NaN was transcribed";
    } catch (const WhisperEngineError &error) {
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("On-device transcription failed")))
            << error.description().toStdString();
    }
}

TEST(OnDeviceOptionsTest, ServiceOptionsReachTheEngineAsTheServiceGivesThem)
{
    // Prompt tokens 5 and 6, given as the service gives a prompt.
    WhisperDecodingOptions options = WhisperKitService::decodingOptions(QList<int> {5, 6});
    options.clipTimestamps = {3.5f, 8.0f, 9.0f};

    const whisper::DecodingOptions mapped = QuillWhisperEngine::libraryOptions(options);

    EXPECT_EQ(mapped.task, whisper::Task::transcribe);
    EXPECT_FALSE(mapped.language);
    EXPECT_FALSE(mapped.detectLanguage);
    // Temperature 0 with 0.2 steps and 5 fallbacks yields 0.0, 0.2, 0.4, 0.6, 0.8, 1.0.
    EXPECT_EQ(mapped.temperature, 0.0f);
    EXPECT_EQ(mapped.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(mapped.temperatureFallbackCount, 5);
    EXPECT_EQ(mapped.sampleLength, 224);
    EXPECT_EQ(mapped.topK, 5);
    EXPECT_FALSE(mapped.withoutTimestamps);
    EXPECT_FALSE(mapped.maxInitialTimestamp);
    // Decoding starts at the first clip timestamp and runs to the end.
    EXPECT_EQ(mapped.clipTimestamps, std::vector<float> {3.5f});
    // The prompt tokens pass through in order.
    EXPECT_EQ(mapped.promptTokens, (std::vector<int32_t> {5, 6}));
    EXPECT_TRUE(mapped.prefixTokens.empty());
    EXPECT_FALSE(mapped.suppressBlank);
    // Only the special tokens are suppressed.
    EXPECT_TRUE(mapped.suppressTokens.empty());
    EXPECT_FALSE(mapped.suppressNonSpeech);
    EXPECT_EQ(mapped.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(mapped.logProbThreshold, -1.0f);
    EXPECT_EQ(mapped.firstTokenLogProbThreshold, -1.5f);
    EXPECT_EQ(mapped.noSpeechThreshold, 0.6f);

    // A copy that changes only the task, language, timestamps and suppressed tokens, to see each
    // one reach the library.
    WhisperDecodingOptions other = options;
    other.task = WhisperTask::translate;
    other.language = QStringLiteral("de");
    other.withoutTimestamps = true;
    other.suppressTokens = QList<int> {220, 50256};
    const whisper::DecodingOptions otherMapped = QuillWhisperEngine::libraryOptions(other);
    EXPECT_EQ(otherMapped.task, whisper::Task::translate);
    EXPECT_EQ(otherMapped.language, std::optional<std::string>("de"));
    EXPECT_TRUE(otherMapped.withoutTimestamps);
    // Explicitly suppressed tokens pass through unchanged, unlike the empty default.
    EXPECT_EQ(otherMapped.suppressTokens, (std::vector<int32_t> {220, 50256}));
}
