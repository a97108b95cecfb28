// The on-device streaming session over a scripted recognizer: confirmation of all but the newest
// segments, the one-second and voice gate, the order of chunks and callbacks, the early stop,
// finish() and cancel().
#include "speech/WhisperKitStreamingSession.h"
#include "speech/CancellationError.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"

#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

using namespace quill;
using test::FakePass;
using test::runTask;

namespace {

// Every duration in these tests turns into a sample count through this rate.
constexpr int rate = WhisperKitStreamingSession::sampleRate;

// A 220 Hz sine of the given amplitude with lround(seconds * rate) samples; for example, tone(0.5,
// …) has rate / 2 samples.
QList<float> tone(double seconds, float amplitude)
{
    QList<float> samples;
    const int count = int(std::lround(seconds * rate));
    for (int i = 0; i < count; ++i)
        samples.append(amplitude * float(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate)));
    return samples;
}

// Loud enough for the session to count as voice.
QList<float> speech(double seconds) { return tone(seconds, 0.3f); }

// Quiet enough that even three seconds of it start no pass, as the gate test shows.
QList<float> silence(double seconds) { return tone(seconds, 0.0005f); }

// Lets the session's loop poll a few times, for tests that show something does not happen.
void settle()
{
    // The predicate never holds, so this always spins the event loop for the full 350 ms.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(350));
}

WhisperSegment segment(const char *text, float start, float end) { return {QString::fromUtf8(text), start, end}; }

class WhisperKitStreamingSessionTest : public ::testing::Test
{
protected:
    void start(bool withDeltas = true)
    {
        // The recognizer comes from the fake engine, so the engine's pass script, gates and counts
        // apply to this session.
        recognizer = runTask(engine.loadRecognizer(QStringLiteral("/models/openai_whisper-tiny.en")));
        auto onPartial = [this](const QString &text) {
            partials.append(text);
            callbackThreads.append(QThread::currentThread());
        };
        WhisperKitStreamingSession::TextCallback onDelta;
        if (withDeltas) {
            onDelta = [this](const QString &text) {
                deltas.append(text);
                callbackThreads.append(QThread::currentThread());
            };
        }
        // The prompt tokens {7, 8} let PassesDecodeFromTheConfirmedEnd check that the service's
        // options reach each pass unchanged apart from the clip timestamp.
        session = WhisperKitStreamingSession::start(recognizer, WhisperKitService::decodingOptions(QList<int> {7, 8}),
                                                    onPartial, onDelta);
    }

    // Each pass returns the next scripted result; the last one repeats.
    void scriptPasses(QList<QList<WhisperSegment>> results)
    {
        // Passes may run off the test thread, so the counter is atomic. It is shared so that every
        // copy of the lambda advances the same index.
        auto next = std::make_shared<std::atomic_int>(0);
        engine.setPassScript([results, next](const QList<float> &, float) {
            // fetch_add returns the old index, and the clamp keeps the last result. With two
            // results, the calls get 0, 1, 1, 1 and so on.
            const int index = std::min<int>(next->fetch_add(1), int(results.size()) - 1);
            return FakePass {results.at(index), {}};
        });
    }

    // Feeds speech until one more pass has run and its callbacks have arrived.
    void speakUntilPass(qsizetype pass)
    {
        // 1.2 s is more than the one second of new speech a pass needs.
        session->appendSamples(speech(1.2));
        ASSERT_TRUE(test::waitUntil([&] { return engine.passCount() == pass; }));
        settleCallbacks();
    }

    void settleCallbacks()
    {
        // Spins the event loop briefly so callbacks queued by the pass are delivered.
        test::waitUntil([] { return false; }, std::chrono::milliseconds(30));
    }

    test::FakeWhisperEngine engine;
    std::shared_ptr<WhisperRecognizer> recognizer;
    std::shared_ptr<WhisperKitStreamingSession> session;
    QStringList partials;
    QStringList deltas;
    QList<QThread *> callbackThreads;
};

} // namespace

// The expected values show the rules: each pass confirms its segments except the newest two, and
// only those ending after the confirmed end. A delta is the confirmed text, cleaned but not
// trimmed. A partial is the confirmed text followed by the pass's segments ending after that end,
// trimmed with special tokens kept. The final text is cleaned and trimmed.
TEST_F(WhisperKitStreamingSessionTest, ConfirmsAllButTheNewestTwoSegments)
{
    struct Case
    {
        const char *name;
        QList<QList<WhisperSegment>> passes; // the last one also answers the final pass
        QStringList deltas;
        QStringList partials;
        QString finalText;
    };
    const Case cases[] = {
        {"three segments confirm the oldest, cleaned but not trimmed",
         {{segment("<|startoftranscript|> Hello", 0, 4.2f), segment(" there", 4.2f, 5), segment(" friend", 5, 6)}},
         {" Hello"},
         {"<|startoftranscript|> Hello there friend"},
         "Hello there friend"},
        {"candidates joined without a separator",
         {{segment(" One", 0, 1), segment(" two", 1, 2), segment(" three", 2, 3), segment(" four", 3, 4)}},
         {" One two"},
         {"One two three four"},
         "One two three four"},
        {"candidates ending at or before the confirmed end confirm nothing",
         {{segment(" a", 0, 4.2f), segment(" b", 4.2f, 5), segment(" c", 5, 6)},
          {segment(" x", 0, 4.2f), segment(" y", 4.2f, 6), segment(" z", 6, 7)}},
         {" a"},
         {"a b c", "a y z"},
         "a y z"},
        {"two segments or fewer confirm nothing", {{segment(" a", 0, 1), segment(" b", 1, 2)}}, {}, {"a b"}, "a b"},
        {"an unchanged partial is not reported again",
         {{segment(" a", 0, 1), segment(" b", 1, 2)}, {segment(" a", 0, 1), segment(" b", 1, 2)}},
         {},
         {"a b"},
         "a b"},
        {"a delta of special tokens alone is not reported but counts as emitted",
         {{segment("<|0.00|>", 0, 1), segment(" b", 1, 2), segment(" c", 2, 3)},
          {segment(" d", 1, 2), segment(" e", 2, 3), segment(" f", 3, 4)}},
         {" d"},
         {"<|0.00|> b c", "<|0.00|> d e f"},
         "d e f"},
        {"characters are counted as the user sees them",
         {{segment(" ca\u0301fe\u0301 👍🏽", 0, 1), segment(" b", 1, 2), segment(" c", 2, 3)},
          {segment(" ñ", 1, 2), segment(" e", 2, 3), segment(" f", 3, 4)}},
         {" ca\u0301fe\u0301 👍🏽", " ñ"},
         {"ca\u0301fe\u0301 👍🏽 b c", "ca\u0301fe\u0301 👍🏽 ñ e f"},
         "ca\u0301fe\u0301 👍🏽 ñ e f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        partials.clear();
        deltas.clear();
        scriptPasses(c.passes);
        start();
        // This 0.3 s of silence is why the first pass sees 1.5 s of audio.
        session->appendSamples(silence(0.3));
        // One spoken chunk per scripted result. The final pass in finish() then repeats the last
        // result.
        for (qsizetype pass = 1; pass <= c.passes.size(); ++pass)
            speakUntilPass(engine.passCount() + 1);

        const TranscriptionResult result = runTask(session->finish());
        settleCallbacks();
        EXPECT_EQ(result.text, c.finalText);
        EXPECT_EQ(deltas, c.deltas);
        EXPECT_EQ(partials, c.partials);
        // The session is dropped before the next case, which installs a new script with its own
        // counter.
        session.reset();
    }
    // Every callback, from any case, must arrive on the test's own thread.
    for (QThread *thread : std::as_const(callbackThreads))
        EXPECT_EQ(thread, QThread::currentThread());
}

// Trace: at 1.5 s the pass sees w0; at 2.7 s, w0 w1, which are only two segments. At 3.9 s, w0 w1
// w2 confirms w0 (end 1). At 5.1 s from clip 1, w1 to w4 confirms w1 w2 (end 3). The final pass
// from clip 3 gives w3 w4.
TEST_F(WhisperKitStreamingSessionTest, PassesDecodeFromTheConfirmedEnd)
{
    // The recognizer says one word per second of audio from the clip timestamp on.
    engine.setPassScript([](const QList<float> &samples, float clip) {
        FakePass pass;
        const int seconds = int(samples.size() / rate);
        for (int second = int(clip); second < seconds; ++second)
            pass.segments.append({QStringLiteral(" w%1").arg(second), float(second), float(second + 1)});
        return pass;
    });
    start();
    session->appendSamples(silence(0.3));
    speakUntilPass(1); // 1.5 s: w0
    speakUntilPass(2); // 2.7 s: w0 w1
    speakUntilPass(3); // 3.9 s: w0 confirmed
    speakUntilPass(4); // 5.1 s: w1 w2 confirmed
    const TranscriptionResult result = runTask(session->finish());

    const QList<test::FakePassRecord> passes = engine.passes();
    ASSERT_EQ(passes.size(), 5);
    QList<float> clips;
    for (const test::FakePassRecord &pass : passes)
        clips.append(pass.options.clipTimestamps.value(0, -1.0f));
    EXPECT_EQ(clips, (QList<float> {0, 0, 0, 1, 3}));
    EXPECT_EQ(passes.last().sampleCount, qsizetype(std::lround(5.1 * rate)));
    // Everything else of the options is the service's, prompt tokens included.
    WhisperDecodingOptions expected = WhisperKitService::decodingOptions(QList<int> {7, 8});
    expected.clipTimestamps = {3};
    EXPECT_EQ(passes.last().options, expected);

    EXPECT_EQ(deltas, (QStringList {QStringLiteral(" w0"), QStringLiteral(" w1 w2")}));
    EXPECT_EQ(result.text, QStringLiteral("w0 w1 w2 w3 w4"));
    EXPECT_GE(result.durationSeconds.value_or(-1), 0.0);
    EXPECT_FALSE(result.confidence.has_value());
}

TEST_F(WhisperKitStreamingSessionTest, NoPassWithoutMoreThanASecondOfNewSpeech)
{
    struct Case
    {
        const char *name;
        QList<QList<float>> chunks;
    };
    // Each case gives at most one second of new speech, or only quiet audio, so no streaming pass
    // may start.
    const Case cases[] = {
        {"half a second, however loud", {silence(0.1), tone(0.5, 1.0f)}},
        {"exactly one second", {silence(0.2), speech(0.8)}},
        {"seconds without voice", QList<QList<float>>(30, silence(0.1))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case, so its pass count starts at zero.
        test::FakeWhisperEngine fake;
        fake.setPassScript([](const QList<float> &, float) { return FakePass {{segment(" final", 0, 1)}, {}}; });
        auto loaded = runTask(fake.loadRecognizer(QStringLiteral("/m")));
        auto gated = WhisperKitStreamingSession::start(loaded, WhisperKitService::decodingOptions(std::nullopt),
                                                       [](const QString &) {}, {});
        qsizetype total = 0;
        for (const QList<float> &chunk : c.chunks) {
            gated->appendSamples(chunk);
            total += chunk.size();
        }
        settle();
        EXPECT_EQ(fake.passCount(), 0);
        // The final pass runs regardless, over everything.
        EXPECT_EQ(runTask(gated->finish()).text, QStringLiteral("final"));
        ASSERT_EQ(fake.passCount(), 1);
        // The final pass covers every sample appended, silence included.
        EXPECT_EQ(fake.passes().first().sampleCount, total);
    }
}

TEST_F(WhisperKitStreamingSessionTest, ChunksAreAppendedInCaptureOrder)
{
    // Chunks from a capture thread, each a different constant: the final pass must see them in order.
    QList<float> expected;
    QList<QList<float>> chunks;
    // 200 chunks of 137 samples, each filled with its own value i / 1000, so any reordering or
    // loss changes the concatenation.
    for (int i = 0; i < 200; ++i) {
        chunks.append(QList<float>(137, float(i) / 1000.0f));
        expected += chunks.last();
    }
    engine.setPassScript([expected](const QList<float> &samples, float) {
        return FakePass {{segment(samples == expected ? "in order" : "garbled", 0, 1)}, {}};
    });
    start();
    std::thread capture([&] {
        for (const QList<float> &chunk : std::as_const(chunks))
            session->appendSamples(chunk);
    });
    // Joining before finish() ensures every chunk has been appended.
    capture.join();
    EXPECT_EQ(runTask(session->finish()).text, QStringLiteral("in order"));
}

TEST_F(WhisperKitStreamingSessionTest, FinishWithoutSamplesHasNoAudio)
{
    start();
    // A 48 kHz buffer adds no samples, so finish() has no audio and runs no pass.
    session->appendAudioBuffer(AudioBuffer {48000, 1, QList<float>(480, 0.5f)});
    try {
        runTask(session->finish());
        FAIL() << "finish() without samples must fail";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::noAudioData);
    }
    EXPECT_EQ(engine.passCount(), 0);
}

#ifndef NDEBUG
// Only debug builds log the ignored buffers; five ignored buffers must give one message.
TEST_F(WhisperKitStreamingSessionTest, IgnoredBuffersAreReportedOnce)
{
    start();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i)
        session->appendAudioBuffer(AudioBuffer {48000, 1, QList<float>(480, 0.5f)});
    session->appendSamples(speech(0.2));
    runTask(session->finish());
    const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log.count(QStringLiteral("ignores audio buffers")), 1);
}
#endif

TEST_F(WhisperKitStreamingSessionTest, SamplesAfterFinishBeganAreIgnored)
{
    start();
    session->appendSamples(speech(0.5));
    // finish() starts at once, so the 2.0 s appended after it do not reach the final pass, which
    // sees only rate / 2 samples.
    QCoro::Task<TranscriptionResult> finishing = session->finish();
    session->appendSamples(speech(2.0));
    runTask(std::move(finishing));
    ASSERT_EQ(engine.passCount(), 1);
    EXPECT_EQ(engine.passes().first().sampleCount, rate / 2);
}

// The first pass is held at the gate when cancel() arrives. Its three segments would confirm one,
// but no callback fires, the later samples start no pass, and finish() throws CancellationError.
TEST_F(WhisperKitStreamingSessionTest, CancelEndsEverything)
{
    scriptPasses({{segment(" a", 0, 1), segment(" b", 1, 2), segment(" c", 2, 3)}});
    start();
    engine.passGate.hold();
    session->appendSamples(silence(0.3));
    session->appendSamples(speech(1.2));
    ASSERT_TRUE(test::waitUntil([&] { return engine.passGate.waiting() == 1; }));

    session->cancel();
    session->appendSamples(speech(2.0));
    engine.passGate.release();
    EXPECT_THROW(runTask(session->finish()), CancellationError);
    settle();
    EXPECT_EQ(engine.passCount(), 1);
    EXPECT_TRUE(partials.isEmpty());
    EXPECT_TRUE(deltas.isEmpty());
}

TEST_F(WhisperKitStreamingSessionTest, AFailedPassEndsStreamingAndFinishReportsIt)
{
    engine.setPassFailure(QStringLiteral("decoder crashed"));
    start();
    session->appendSamples(silence(0.3));
    session->appendSamples(speech(1.2));
    ASSERT_TRUE(test::waitUntil([&] { return engine.passCount() == 1; }));
    // These two seconds would start a pass if the loop were still running.
    session->appendSamples(speech(2.0));
    settle();
    EXPECT_EQ(engine.passCount(), 1); // the loop has ended

    try {
        runTask(session->finish());
        FAIL() << "finish() must report the failed pass";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.description(), QStringLiteral("Transcription failed: decoder crashed"));
    }
    EXPECT_EQ(engine.passCount(), 1); // and no final pass ran
}

TEST_F(WhisperKitStreamingSessionTest, AFailedFinalPassIsThrown)
{
    start();
    // Half a second starts no streaming pass, so the failure falls on the final pass.
    session->appendSamples(speech(0.5));
    engine.setPassFailure(QStringLiteral("out of memory"));
    EXPECT_THROW(runTask(session->finish()), TranscriptionError);
}

TEST_F(WhisperKitStreamingSessionTest, DroppingTheSessionMidPassDeliversNothingMore)
{
    scriptPasses({{segment(" a", 0, 1), segment(" b", 1, 2), segment(" c", 2, 3)}});
    start();
    engine.passGate.hold();
    session->appendSamples(silence(0.3));
    session->appendSamples(speech(1.2));
    ASSERT_TRUE(test::waitUntil([&] { return engine.passGate.waiting() == 1; }));

    // Dropping both references leaves the worker's reference as the last one.
    session.reset();
    recognizer.reset();
    engine.passGate.release();
    // The worker lets go of the recognizer once its pass has returned.
    EXPECT_TRUE(test::waitUntil([&] { return engine.liveRecognizers() == 0; }));
    settle();
    EXPECT_TRUE(partials.isEmpty());
    EXPECT_TRUE(deltas.isEmpty());
}

TEST_F(WhisperKitStreamingSessionTest, EarlyStopOnRepetitionOrUnlikelyTokens)
{
    const WhisperDecodingOptions options = WhisperKitService::decodingOptions(std::nullopt);
    auto looping = [](int count) {
        QList<int> tokens;
        for (int i = 0; i < count; ++i)
            tokens.append(QList<int> {1012, 2937, 318, 11, 50256}.at(i % 5));
        return tokens;
    };
    auto distinct = [](int count) {
        QList<int> tokens;
        // i * 371 is taken modulo 50000 before adding 440, giving different values for every i
        // here.
        for (int i = 0; i < count; ++i)
            tokens.append(440 + i * 371 % 50000);
        return tokens;
    };
    WhisperDecodingOptions withoutThresholds = options;
    withoutThresholds.compressionRatioThreshold.reset();
    withoutThresholds.logProbThreshold.reset();
    struct Case
    {
        const char *name;
        WhisperProgress progress;
        WhisperDecodingOptions options;
        bool stop;
    };
    // The cases show the rules: repetition is only measured beyond 60 tokens, and 61 looping
    // tokens stop. A log-probability below the -1.0 threshold stops, so -1.2 stops and -0.8 goes
    // on. Without thresholds the log-probability is ignored, but any pass longer than 60 tokens
    // stops.
    const Case cases[] = {
        {"60 repeating tokens are not measured yet", {looping(60), std::nullopt}, options, false},
        {"the 61st repeating token stops", {looping(61), std::nullopt}, options, true},
        {"varied tokens go on", {distinct(200), std::nullopt}, options, false},
        {"unlikely tokens stop", {distinct(10), -1.2f}, options, true},
        {"likely tokens go on", {distinct(10), -0.8f}, options, false},
        {"no log-probability threshold", {distinct(10), -5.0f}, withoutThresholds, false},
        {"no compression threshold stops any long pass", {distinct(61), std::nullopt}, withoutThresholds, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WhisperKitStreamingSession::shouldStopEarly(c.progress, c.options), c.stop) << c.name;

    // The session hands the check to the recognizer.
    engine.setPassScript([&](const QList<float> &, float) {
        return FakePass {{segment(" la la la", 0, 1)},
                         {{distinct(10), -0.2f}, {looping(40), -0.3f}, {looping(61), -0.3f}, {looping(62), -0.3f}}};
    });
    start();
    session->appendSamples(speech(0.5));
    runTask(session->finish());
    ASSERT_EQ(engine.passCount(), 1);
    EXPECT_EQ(engine.passes().first().stoppedAt, 2);
}

// Half a second starts no streaming pass, so the single pass counted is the final one. It is held
// at the gate while finish() and cancel() both arrive, and it then ends in CancellationError
// without any partial.
TEST_F(WhisperKitStreamingSessionTest, CancelRightAfterFinishWakesThePollingLoopOnce)
{
    // Both reach the session while its loop waits out a poll, and both end that wait: the loop
    // must resume once. The final pass, already under way, then ends with the cancellation.
    scriptPasses({{segment(" a", 0, 1)}});
    start();
    engine.passGate.hold();
    session->appendSamples(speech(0.5));
    QCoro::Task<TranscriptionResult> finishing = session->finish();
    session->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return engine.passGate.waiting() == 1; }));
    engine.passGate.release();
    EXPECT_THROW(runTask(std::move(finishing)), CancellationError);
    settle();
    EXPECT_EQ(engine.passCount(), 1);
    EXPECT_TRUE(partials.isEmpty());
}
