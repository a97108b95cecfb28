// The system speech service with the real recognizer (PocketSphinx and Debian's English model)
// on real speech: espeak-ng says known sentences into WAV files, which go through the one-shot
// path as 16 kHz samples and through a live session as device buffers at espeak's own rate.
// With the voice the model hears best, both must get the words right: the word error rate over
// all sentences stays under 50 %. The default voice is measured and printed too, with no target:
// this model hears it badly, and accuracy is the on-device Whisper engine's business. Also: a
// long recording cut by its time-out, and what the service says when the recognizer can't run.
#include "platform/linux/audio/SampleRateConverter.h"
#include "platform/linux/audio/WaveFileReader.h"
#include "platform/linux/speech/PocketSphinxModelCache.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "speech/SystemSpeechService.h"
#include "speech/TranscriptionError.h"

#include "support/TaskRunner.h"
#include "support/WordErrorRate.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace quill;
using test::runTask;
using test::waitUntil;
using test::WordErrorRate;
using test::wordErrors;
using test::words;
using namespace std::chrono_literals;

namespace {

const QStringList sentences {
    QStringLiteral("the weather is nice today"),
    QStringLiteral("please call me tomorrow morning"),
    QStringLiteral("I would like a cup of coffee"),
    QStringLiteral("we need to buy some milk and bread"),
};

// The voices the sentences are spoken in: the Klatt voice is the one of espeak-ng's that this
// acoustic model hears best; the default variant of the US English voice is what it hears
// without any choice.
struct Voice
{
    const char *name;
    QStringList arguments;
    bool hasTarget;
};
const Voice voices[] = {
    {"Klatt voice", {QStringLiteral("-v"), QStringLiteral("en-us+klatt")}, true},
    {"default en-us voice", {QStringLiteral("-v"), QStringLiteral("en-us")}, false},
};
constexpr int voiceCount = int(std::size(voices));

class SystemSpeechRecognitionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<QTemporaryDir>();
        s_recordings.clear();
        const QString speaker = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        if (speaker.isEmpty())
            return;
        QList<AudioBuffer> recordings;
        for (int v = 0; v < voiceCount; ++v) {
            for (qsizetype i = 0; i < sentences.size(); ++i) {
                const QString path = s_folder->filePath(QStringLiteral("voice%1-sentence%2.wav").arg(v).arg(i));
                QProcess espeak;
                espeak.start(speaker, voices[v].arguments + QStringList {QStringLiteral("-w"), path, sentences[i]});
                if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
                    return;
                recordings.append(readWaveFile(path));
            }
        }
        s_recordings = recordings;
    }

    static void TearDownTestSuite()
    {
        s_recordings.clear();
        s_folder.reset();
    }

    void SetUp() override
    {
        if (!PocketSphinxRecognizer::isModelInstalled(PocketSphinxRecognizer::defaultModelFolder()))
            GTEST_SKIP() << "the PocketSphinx English model is not installed";
        if (s_recordings.size() != voiceCount * sentences.size())
            GTEST_SKIP() << "espeak-ng could not speak the sentences";
        service = std::make_unique<SystemSpeechService>(QLocale(QLocale::English, QLocale::UnitedStates));
        runTask(service->prepare());
    }

    static const AudioBuffer &recording(int voice, qsizetype sentence)
    {
        return s_recordings[voice * sentences.size() + sentence];
    }

    static QList<float> modelRateSamples(const AudioBuffer &recording)
    {
        SampleRateConverter converter(recording.sampleRate, recording.channelCount, 16000);
        return converter.convert(recording, true);
    }

    void report(const char *path, const Voice &voice, const WordErrorRate &rate)
    {
        const std::string name = std::string(path) + ", " + voice.name;
        RecordProperty(name + " word error rate", rate.text().toStdString());
        std::printf("[ WER      ] %s: %s%s\n", name.c_str(), qPrintable(rate.text()),
                    voice.hasTarget ? "" : " (no target)");
        std::fflush(stdout);
    }

    static inline std::unique_ptr<QTemporaryDir> s_folder;
    // Every sentence in the first voice, then in the second.
    static inline QList<AudioBuffer> s_recordings;
    std::unique_ptr<SystemSpeechService> service;
};

} // namespace

TEST(WordErrorRateTest, CountsSubstitutionsInsertionsAndDeletions)
{
    EXPECT_EQ(wordErrors(words(QStringLiteral("a b c")), words(QStringLiteral("A, b c."))), 0);
    EXPECT_EQ(wordErrors(words(QStringLiteral("a b c")), words(QStringLiteral("a x c d"))), 2);
    EXPECT_EQ(wordErrors(words(QStringLiteral("a b c")), {}), 3);
}

TEST_F(SystemSpeechRecognitionTest, OneShotRecognizesSpokenSentences)
{
    for (int v = 0; v < voiceCount; ++v) {
        SCOPED_TRACE(voices[v].name);
        WordErrorRate rate;
        for (qsizetype i = 0; i < sentences.size(); ++i) {
            const TranscriptionResult result = runTask(
                service->transcribe(modelRateSamples(recording(v, i)), std::nullopt), std::chrono::seconds(120));
            std::printf("  one-shot, %s: \"%s\" -> \"%s\"\n", voices[v].name, qPrintable(sentences[i]),
                        qPrintable(result.text));
            rate.add(sentences[i], result.text);
            if (result.text.isEmpty())
                continue;
            ASSERT_TRUE(result.confidence);
            EXPECT_GE(*result.confidence, 0.0);
            EXPECT_LE(*result.confidence, 1.0);
        }
        report("one-shot", voices[v], rate);
        if (voices[v].hasTarget) {
            EXPECT_LT(rate.rate(), 0.5);
        }
    }
}

TEST_F(SystemSpeechRecognitionTest, LiveSessionRecognizesSpokenSentencesWithPartials)
{
    for (int v = 0; v < voiceCount; ++v) {
        SCOPED_TRACE(voices[v].name);
        WordErrorRate rate;
        int partialCount = 0;
        for (qsizetype i = 0; i < sentences.size(); ++i) {
            const AudioBuffer &spoken = recording(v, i);
            const auto session = runTask(service->startStreamingSession(
                std::nullopt, [&](const QString &) { ++partialCount; }, nullptr));
            // As the microphone delivers it: blocks of 100 ms at the device's own rate.
            const qsizetype block = spoken.sampleRate / 10 * spoken.channelCount;
            for (qsizetype start = 0; start < spoken.samples.size(); start += block)
                session->appendAudioBuffer(
                    AudioBuffer {spoken.sampleRate, spoken.channelCount, spoken.samples.mid(start, block)});
            const TranscriptionResult result = runTask(session->finish(), std::chrono::seconds(120));
            std::printf("  live, %s: \"%s\" -> \"%s\"\n", voices[v].name, qPrintable(sentences[i]),
                        qPrintable(result.text));
            rate.add(sentences[i], result.text);
        }
        report("live", voices[v], rate);
        if (voices[v].hasTarget) {
            EXPECT_LT(rate.rate(), 0.5);
            EXPECT_GT(partialCount, 0);
        }
    }
}

TEST_F(SystemSpeechRecognitionTest, TheFirstLiveDictationOnAFreshDecoderHearsAsWellAsTheLaterOnes)
{
    // A decoder of the test's own, as after a start of the application: its first recognition
    // begins from the model's own cepstral mean, the later ones from the dictation before.
    PocketSphinxModelCache cache;
    const auto recognizer = std::make_shared<PocketSphinxRecognizer>(
        QLocale(QLocale::English, QLocale::UnitedStates), PocketSphinxRecognizer::defaultModelFolder(), cache);
    SystemSpeechService fresh(recognizer);
    runTask(fresh.prepare());

    // All sentences in one recording, at espeak's own rate, dictated three times. The microphone
    // is quieter than the model's training audio, as many are: its cepstral mean lies far from
    // the model's own.
    AudioBuffer spoken = recording(0, 0);
    QString said = sentences[0];
    for (qsizetype i = 1; i < sentences.size(); ++i) {
        spoken.samples.append(recording(0, i).samples);
        said += u' ' + sentences[i];
    }
    for (float &sample : spoken.samples)
        sample *= 0.02f;
    WordErrorRate first;
    WordErrorRate later;
    for (int dictation = 0; dictation < 3; ++dictation) {
        const auto session = runTask(fresh.startStreamingSession(
            std::nullopt, [](const QString &) {}, nullptr));
        const qsizetype block = spoken.sampleRate / 10 * spoken.channelCount;
        for (qsizetype start = 0; start < spoken.samples.size(); start += block)
            session->appendAudioBuffer(
                AudioBuffer {spoken.sampleRate, spoken.channelCount, spoken.samples.mid(start, block)});
        const TranscriptionResult result = runTask(session->finish(), std::chrono::seconds(120));
        std::printf("  live dictation %d on a fresh decoder: \"%s\"\n", dictation + 1, qPrintable(result.text));
        (dictation == 0 ? first : later).add(said, result.text);
    }
    std::printf("[ WER      ] live on a fresh decoder: first dictation %s, later ones %s\n", qPrintable(first.text()),
                qPrintable(later.text()));
    std::fflush(stdout);
    RecordProperty("first dictation word error rate", first.text().toStdString());
    RecordProperty("later dictations word error rate", later.text().toStdString());
    EXPECT_LE(first.rate(), later.rate() + 0.05);
    EXPECT_LT(later.rate(), 0.5);
}

// Two speakers take turns on one machine: a dictation in one voice must not leave the recognizer
// tuned to it for the next, in the other. Each says all the sentences in one go (about ten
// seconds), through microphones of different levels, as two people's would be.
TEST_F(SystemSpeechRecognitionTest, SpeakersTakingTurnsAreEachHeardAsWellAsAlone)
{
    const QString speaker = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    QString said = sentences.join(u' ');
    struct Turn
    {
        const char *name;
        QStringList voice;
        float level;
    };
    const Turn turns[] = {
        {"Klatt voice, loud microphone", {QStringLiteral("-v"), QStringLiteral("en-us+klatt")}, 1.0f},
        {"Klatt 3 voice, quiet microphone", {QStringLiteral("-v"), QStringLiteral("en-us+klatt3")}, 0.05f},
    };
    QList<AudioBuffer> spoken;
    for (const Turn &turn : turns) {
        const QString path = s_folder->filePath(QStringLiteral("turn%1.wav").arg(spoken.size()));
        QProcess espeak;
        espeak.start(speaker, turn.voice + QStringList {QStringLiteral("-w"), path, said});
        ASSERT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0);
        AudioBuffer audio = readWaveFile(path);
        for (float &sample : audio.samples)
            sample *= turn.level;
        spoken.append(audio);
    }

    PocketSphinxModelCache cache;
    SystemSpeechService turnTaking(std::make_shared<PocketSphinxRecognizer>(
        QLocale(QLocale::English, QLocale::UnitedStates), PocketSphinxRecognizer::defaultModelFolder(), cache));
    runTask(turnTaking.prepare());
    for (int dictation = 0; dictation < 6; ++dictation) {
        const Turn &turn = turns[dictation % 2];
        const AudioBuffer &audio = spoken[dictation % 2];
        const auto session = runTask(turnTaking.startStreamingSession(
            std::nullopt, [](const QString &) {}, nullptr));
        const qsizetype block = audio.sampleRate / 10 * audio.channelCount;
        for (qsizetype start = 0; start < audio.samples.size(); start += block)
            session->appendAudioBuffer(
                AudioBuffer {audio.sampleRate, audio.channelCount, audio.samples.mid(start, block)});
        const TranscriptionResult result = runTask(session->finish(), std::chrono::seconds(120));
        WordErrorRate rate;
        rate.add(said, result.text);
        std::printf("[ WER      ] dictation %d, %s: %s \"%s\"\n", dictation + 1, turn.name, qPrintable(rate.text()),
                    qPrintable(result.text));
        std::fflush(stdout);
        EXPECT_LE(rate.rate(), 0.3) << "dictation " << dictation + 1 << ", " << turn.name;
    }
}

TEST_F(SystemSpeechRecognitionTest, ALongRecordingCutByItsTimeOutFreesTheDecoderAtOnce)
{
    // A decoder of the test's own, loaded before the clock starts, so the time-out falls while
    // the recording is being decoded.
    PocketSphinxModelCache cache;
    cache.preload(QLocale(QLocale::English, QLocale::UnitedStates));
    ASSERT_TRUE(waitUntil([&] { return cache.modelLoadCount() == 1; }, std::chrono::seconds(60)));
    const auto recognizer = std::make_shared<PocketSphinxRecognizer>(
        QLocale(QLocale::English, QLocale::UnitedStates), PocketSphinxRecognizer::defaultModelFolder(), cache);

    const QList<float> sentence = modelRateSamples(recording(0, 0));
    // Ten minutes: the first sentence over and over, which takes the decoder minutes.
    constexpr qsizetype tenMinutes = 600 * 16000;
    QList<float> longRecording;
    longRecording.reserve(tenMinutes + sentence.size());
    while (longRecording.size() < tenMinutes)
        longRecording.append(sentence);

    SystemSpeechService::Timing timing;
    timing.recognitionTimeout = 1s;
    SystemSpeechService cut(recognizer, timing);
    runTask(cut.prepare());
    try {
        runTask(cut.transcribe(longRecording, std::nullopt), std::chrono::seconds(120));
        ADD_FAILURE() << "ten minutes were decoded within the time-out";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.detail(), QStringLiteral("Recognition timed out"));
    }

    // The next recognition queues behind the cut one, which stops at its next piece.
    SystemSpeechService next(recognizer);
    runTask(next.prepare());
    const TranscriptionResult result = runTask(next.transcribe(sentence, std::nullopt), std::chrono::seconds(120));
    std::printf("  after the cut: \"%s\" -> \"%s\"\n", qPrintable(sentences[0]), qPrintable(result.text));
    EXPECT_LE(wordErrors(words(sentences[0]), words(result.text)), 2);
    // Of the ten minutes, the decoder was given little more than the time-out's worth.
    EXPECT_LT(cache.decodedSampleCount() - sentence.size(), tenMinutes / 10);
    EXPECT_EQ(cache.modelLoadCount(), 1);
}

TEST(SystemSpeechUnavailableTest, SaysWhatIsMissingNotANetwork)
{
    const auto failureText = [](SystemSpeechService &service) {
        try {
            runTask(service.prepare());
        } catch (const SpeechRecognitionError &error) {
            return error.description();
        } catch (const TranscriptionError &error) {
            return error.description();
        }
        return QString();
    };
    SystemSpeechService german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(failureText(german), QStringLiteral("The system speech recognizer only understands English."));
    QTemporaryDir empty;
    SystemSpeechService noModel(
        std::make_shared<PocketSphinxRecognizer>(QLocale(QLocale::English, QLocale::UnitedStates), empty.path()));
    EXPECT_EQ(failureText(noModel), QStringLiteral("The system speech recognizer's English model is not installed."));
}
