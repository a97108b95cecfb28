// Streaming sessions over the real engine with a scripted window decoder in place of the
// fixture's random weights (whose passes the session's early stop ends at the first token):
// confirmation across passes, the early stop, cancellation mid-pass, and two sessions and a
// transcription at once on one model.
#include "OnDeviceFixture.h"

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "speech/CancellationError.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperKitStreamingSession.h"
#include "speech/WhisperModelManager.h"
#include "whisper/ModelFile.h"
#include "whisper/Tokenizer.h"

#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace quill;
using test::runTask;
using test::ScriptedPassDecoder;

namespace {

// The model variant whose folder gets the fixture weights and which the service loads; every test
// here uses this one.
constexpr auto model = WhisperKitModel::tinyEn;
// A frame is 160 samples (see wordOf), so a chunk is 200 × 160 = 32,000 samples, and each
// two-second stretch of the recording maps to one word.
constexpr int framesPerChunk = 200; // a word every two seconds

// Timestamp tokens step once per two frames, so a frame offset of 200 gives timestamp(100); odd
// offsets round down.
int32_t timestamp(int frames) { return ScriptedPassDecoder::special().timestamp(frames / 2); }

// The word of a two-second chunk: by its place in the recording, and louder audio has others.
int32_t wordOf(std::span<const float> samples, int chunk)
{
    // Chunk 2 spans samples 64,000 to 95,999; last is clamped to the recording's length, so a
    // short final chunk is read in part, and a chunk past the end reads nothing and has peak 0.
    const size_t first = size_t(chunk) * framesPerChunk * 160;
    const size_t last = std::min(samples.size(), first + framesPerChunk * 160);
    float peak = 0;
    for (size_t i = first; i < last; ++i)
        peak = std::max(peak, std::abs(samples[i]));
    // Chunk 2 gives 1002 at amplitude 0.3 and 1102 at 0.8, so quiet and loud recordings decode to
    // different words at the same place.
    return 1000 + chunk + (peak > 0.5f ? 100 : 0);
}

// A segment for every whole two seconds of the window: <|t|> word <|t + 2|>.
std::vector<int32_t> wordScript(std::span<const float> samples, int seekFrame, int frameCount)
{
    std::vector<int32_t> tokens;
    // Only whole chunks get a segment: a 500-frame window yields segments at frames 0 and 200, and
    // its last 100 frames wait for a later pass.
    for (int start = 0; start + framesPerChunk <= frameCount; start += framesPerChunk) {
        // Timestamps are relative to the window, but the word comes from the absolute place
        // (seekFrame + start), so a pass that starts at frame 400 still names chunk 2.
        tokens.push_back(timestamp(start));
        tokens.push_back(wordOf(samples, (seekFrame + start) / framesPerChunk));
        tokens.push_back(timestamp(start + framesPerChunk));
    }
    // Ending with the end-of-text token closes the pass normally rather than by early stop.
    tokens.push_back(ScriptedPassDecoder::special().eot);
    return tokens;
}

class OnDeviceStreamingTest : public ::testing::Test
{
protected:
    // Installs the fixture weights where the model manager looks for this variant, and builds a
    // tokenizer from the same file's vocabulary so tests can turn word ids into the text the
    // engine should produce.
    OnDeviceStreamingTest()
    {
        test::installFixtureModel(
            WhisperEngine::variantFolder(QDir(data.path()).filePath(QStringLiteral("WhisperKit")), variantName(model)));
        const auto file = whisper::ModelFile::open(test::fixtureModelPath().toStdString());
        tokenizer = std::make_unique<whisper::Tokenizer>(file->vocabulary(), file->hyperparameters().nVocab);
    }

    void start(test::WindowScript script)
    {
        QuillWhisperEngine::Options options;
        // Each decoder the engine creates shares the one records object, so counts from all passes
        // and sessions add up in one place; the model argument is ignored.
        options.passDecoder = [script, records = records](std::shared_ptr<const whisper::Model>) {
            return std::make_unique<ScriptedPassDecoder>(script, records);
        };
        engine = std::make_unique<QuillWhisperEngine>(std::move(options));
        manager = std::make_unique<WhisperModelManager>(*engine, data.path(), QString());
        service = std::make_unique<WhisperKitService>(model, *manager, *engine, nullptr);
        // Blocks until the model is loaded, so sessions started afterwards do not wait on loading.
        runTask(service->loadModelIfNeeded());
    }

    // Without a list the delta callback stays empty; the text passed to the other callback is
    // discarded.
    std::shared_ptr<StreamingTranscriptionSession> startSession(QStringList *deltas = nullptr)
    {
        WhisperKitStreamingSession::TextCallback onDelta;
        if (deltas)
            onDelta = [deltas](const QString &text) { deltas->append(text); };
        return runTask(service->startStreamingSession(
            std::nullopt, [](const QString &) {}, onDelta));
    }

    // The text of the words of the chunks of samples of this loudness.
    QString wordsText(int chunks, float amplitude) const
    {
        // Recomputes what wordScript emits for a steady tone of this many two-second chunks,
        // decoding each word id on its own and joining the pieces.
        const QList<float> samples = test::tone(chunks * 2.0, amplitude);
        std::string text;
        for (int chunk = 0; chunk < chunks; ++chunk) {
            const int32_t word = wordOf(samples, chunk);
            text += tokenizer->decode(std::span(&word, 1));
        }
        return QString::fromStdString(text).trimmed();
    }

    // A second of near silence, then speech in 1.5-second chunks: ten seconds in all.
    static QList<QList<float>> speechChunks(float amplitude)
    {
        // 1 + 6 × 1.5 = 10 seconds, five two-second chunks; the second half of the first chunk is
        // speech, so every chunk peaks at the speech's level and matches wordsText(5, amplitude).
        QList<QList<float>> chunks {test::tone(1.0, 0.0005f)};
        for (int i = 0; i < 6; ++i)
            chunks.append(test::tone(1.5, amplitude));
        return chunks;
    }

    static QString spoken(const std::shared_ptr<StreamingTranscriptionSession> &session, float amplitude)
    {
        auto *samples = dynamic_cast<StreamingSampleTranscriptionSession *>(session.get());
        for (const QList<float> &chunk : speechChunks(amplitude)) {
            samples->appendSamples(chunk);
            // The predicate never holds, so this is a plain 150 ms pause that lets passes run on
            // partial audio between appends.
            test::waitUntil([] { return false; }, std::chrono::milliseconds(150));
        }
        return runTask(session->finish()).text;
    }

    // Members are destroyed in reverse order, so the service goes before the manager and engine it
    // refers to, and the data folder goes last.
    test::TemporaryDataFolder data;
    std::unique_ptr<whisper::Tokenizer> tokenizer;
    std::shared_ptr<test::DecoderRecords> records = std::make_shared<test::DecoderRecords>();
    std::unique_ptr<QuillWhisperEngine> engine;
    std::unique_ptr<WhisperModelManager> manager;
    std::unique_ptr<WhisperKitService> service;
};

} // namespace

TEST_F(OnDeviceStreamingTest, ConfirmedSegmentsAreNotDecodedAgain)
{
    start(wordScript);
    QStringList deltas;
    const auto session = startSession(&deltas);

    const QString text = spoken(session, 0.3f);

    EXPECT_EQ(text, wordsText(5, 0.3f));
    ASSERT_FALSE(deltas.isEmpty());
    // The deltas, joined, must be a prefix of the final text: text once reported is not changed
    // later.
    EXPECT_TRUE(text.startsWith(deltas.join(QString()).trimmed())) << deltas.join(QLatin1Char('|')).toStdString();
    // Later passes start where the confirmed text ends, at a segment's end.
    std::lock_guard lock(records->mutex);
    EXPECT_GT(*std::max_element(records->seekFrames.begin(), records->seekFrames.end()), 0);
    for (const int seek : records->seekFrames)
        EXPECT_EQ(seek % framesPerChunk, 0) << seek;
    // Confident tokens: no pass fell back.
    EXPECT_EQ(records->starts.load(), records->windows.load());
}

TEST_F(OnDeviceStreamingTest, EarlyStopEndsThePassWithWhatItHas)
{
    const int32_t word = 1234;
    // Two hundred copies of one word after a timestamp and no end token, so only the early-stop
    // check can end the pass.
    start([word](std::span<const float>, int, int) {
        std::vector<int32_t> tokens {timestamp(0)};
        tokens.insert(tokens.end(), 200, word);
        return tokens;
    });
    // Drives a recognizer straight from the engine, outside any session, so the check passed to
    // run is the only thing that can stop the pass.
    const auto recognizer = runTask(engine->loadRecognizer(manager->modelFolder(model)));
    const auto task = recognizer->makeTranscribeTask();
    const WhisperDecodingOptions options = WhisperKitService::decodingOptions(std::nullopt);
    QList<int> seenTokens;
    // seenTokens is overwritten at each check, so after the run it holds the tokens seen at the
    // last check.
    const WhisperEarlyStopCheck check = [&](const WhisperProgress &progress) {
        seenTokens = progress.tokens;
        return WhisperKitStreamingSession::shouldStopEarly(progress, options);
    };

    // Longer than a window: no later window is decoded either.
    const WhisperTranscription result = runTask(task->run(test::tone(40.0, 0.3f), options, check));

    // The leading timestamp plus compressionCheckWindow copies of the word.
    const qsizetype kept = WhisperKitStreamingSession::compressionCheckWindow + 1;
    ASSERT_EQ(seenTokens.size(), kept);
    EXPECT_EQ(seenTokens.front(), timestamp(0));
    EXPECT_EQ(records->windows.load(), 1);
    EXPECT_EQ(records->starts.load(), 1);
    ASSERT_EQ(result.segments.size(), 1);
    std::string repeated;
    // Starts at 1 because the first kept token is the timestamp, which is not part of the segment
    // text.
    for (qsizetype i = 1; i < kept; ++i)
        repeated += tokenizer->decode(std::span(&word, 1));
    EXPECT_EQ(result.segments.front().text.toStdString(), repeated);
    EXPECT_EQ(result.segments.front().start, 0.0f);
    EXPECT_EQ(result.text, result.segments.front().text);
}

TEST_F(OnDeviceStreamingTest, CancelEndsARunningPassAtTheNextToken)
{
    // Two hundred distinct word ids after a timestamp and no end token, so the pass is still
    // running when the session is cancelled.
    start([](std::span<const float>, int, int) {
        std::vector<int32_t> tokens {timestamp(0)};
        for (int32_t id = 1000; id < 1200; ++id)
            tokens.push_back(id);
        return tokens;
    });
    records->pauseAt(5);
    const auto session = startSession();
    auto *samples = dynamic_cast<StreamingSampleTranscriptionSession *>(session.get());
    // Half a second of near silence, then 1.5 seconds of speech; the wait below holds until a pass
    // reaches the pause.
    samples->appendSamples(test::tone(0.5, 0.0005f));
    samples->appendSamples(test::tone(1.5, 0.3f));
    ASSERT_TRUE(test::waitUntil([&] { return records->isPaused(); }));

    // Cancelling before resuming means the held pass meets the cancellation as soon as it goes on;
    // the counts below show no token after the fifth and no second pass.
    session->cancel();
    records->resume();

    EXPECT_THROW(runTask(session->finish()), CancellationError);
    // The compute thread runs one pass at a time: a load after the pass waits for its end.
    runTask(engine->loadRecognizer(manager->modelFolder(model)));
    EXPECT_EQ(records->tokens.load(), 5);
    EXPECT_EQ(records->starts.load(), 1);
}

TEST_F(OnDeviceStreamingTest, SessionsAndATranscriptionAtOnceGiveWhatEachGivesAlone)
{
    start(wordScript);
    const QList<float> recording = test::tone(6.0, 0.3f);
    // Each result is first taken alone, one at a time, as the reference for the overlapping run
    // below.
    const QString quietAlone = spoken(startSession(), 0.3f);
    const QString loudAlone = spoken(startSession(), 0.8f);
    const QString transcribedAlone = runTask(service->transcribe(recording, std::nullopt)).text;
    ASSERT_EQ(quietAlone, wordsText(5, 0.3f));
    ASSERT_EQ(loudAlone, wordsText(5, 0.8f));
    // Six seconds make three two-second chunks.
    ASSERT_EQ(transcribedAlone, wordsText(3, 0.3f));

    const auto quiet = startSession();
    const auto loud = startSession();
    auto *quietSamples = dynamic_cast<StreamingSampleTranscriptionSession *>(quiet.get());
    auto *loudSamples = dynamic_cast<StreamingSampleTranscriptionSession *>(loud.get());
    const QList<QList<float>> quietChunks = speechChunks(0.3f);
    const QList<QList<float>> loudChunks = speechChunks(0.8f);
    // Both sessions get their chunks in turn at the pace spoken uses, so their passes interleave
    // on the one model.
    for (qsizetype i = 0; i < quietChunks.size(); ++i) {
        quietSamples->appendSamples(quietChunks.at(i));
        loudSamples->appendSamples(loudChunks.at(i));
        test::waitUntil([] { return false; }, std::chrono::milliseconds(150));
    }
    // All three are started before any is awaited, so the transcription and both sessions' final
    // passes overlap.
    auto transcription = service->transcribe(recording, std::nullopt);
    auto quietResult = quiet->finish();
    auto loudResult = loud->finish();

    EXPECT_EQ(runTask(std::move(transcription)).text, transcribedAlone);
    EXPECT_EQ(runTask(std::move(quietResult)).text, quietAlone);
    EXPECT_EQ(runTask(std::move(loudResult)).text, loudAlone);
}
