// The system speech service with the real recognizer (PocketSphinx and Debian's English model)
// on real speech: espeak-ng says known sentences into WAV files, which go through the one-shot
// path as 16 kHz samples and through a live session as device buffers at espeak's own rate.
// Both must get the words right: the word error rate over all sentences stays under 50 %.
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/SampleRateConverter.h"
#include "platform/linux/WaveFileReader.h"
#include "speech/SystemSpeechService.h"

#include "support/TaskRunner.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace quill;
using test::runTask;

namespace {

const QStringList sentences {
    QStringLiteral("the weather is nice today"),
    QStringLiteral("please call me tomorrow morning"),
    QStringLiteral("I would like a cup of coffee"),
    QStringLiteral("we need to buy some milk and bread"),
};

QStringList words(const QString &text)
{
    return text.toLower()
        .remove(QRegularExpression(QStringLiteral("[^a-z' ]")))
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Substitutions, insertions and deletions that turn the reference into the hypothesis.
qsizetype wordErrors(const QStringList &reference, const QStringList &hypothesis)
{
    QList<qsizetype> previous(hypothesis.size() + 1);
    for (qsizetype j = 0; j <= hypothesis.size(); ++j)
        previous[j] = j;
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        QList<qsizetype> current(hypothesis.size() + 1);
        current[0] = i;
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const qsizetype substitution = previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        previous = current;
    }
    return previous.last();
}

class WordErrorRate
{
public:
    void add(const QString &reference, const QString &hypothesis)
    {
        const QStringList expected = words(reference);
        m_errors += wordErrors(expected, words(hypothesis));
        m_words += expected.size();
    }
    double rate() const { return m_words ? double(m_errors) / double(m_words) : 1.0; }
    QString text() const
    {
        return QStringLiteral("%1 % (%2 errors in %3 words)").arg(100.0 * rate(), 0, 'f', 1).arg(m_errors).arg(m_words);
    }

private:
    qsizetype m_errors = 0;
    qsizetype m_words = 0;
};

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
        for (qsizetype i = 0; i < sentences.size(); ++i) {
            const QString path = s_folder->filePath(QStringLiteral("sentence%1.wav").arg(i));
            QProcess espeak;
            // The Klatt voice is the one of espeak-ng's that this acoustic model hears best.
            espeak.start(
                speaker,
                {QStringLiteral("-v"), QStringLiteral("en-us+klatt"), QStringLiteral("-w"), path, sentences[i]});
            if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
                return;
            s_recordings.append(readWaveFile(path));
        }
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
        if (s_recordings.size() != sentences.size())
            GTEST_SKIP() << "espeak-ng could not speak the sentences";
        service = std::make_unique<SystemSpeechService>(QLocale(QLocale::English, QLocale::UnitedStates));
        runTask(service->prepare());
    }

    void report(const char *path, const WordErrorRate &rate)
    {
        RecordProperty(std::string(path) + "_word_error_rate", rate.text().toStdString());
        std::printf("[ WER      ] %s: %s\n", path, qPrintable(rate.text()));
        std::fflush(stdout);
    }

    static inline std::unique_ptr<QTemporaryDir> s_folder;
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
    WordErrorRate rate;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        const AudioBuffer &recording = s_recordings[i];
        SampleRateConverter converter(recording.sampleRate, recording.channelCount, 16000);
        const TranscriptionResult result
            = runTask(service->transcribe(converter.convert(recording, true), std::nullopt), std::chrono::seconds(120));
        std::printf("  one-shot: \"%s\" -> \"%s\"\n", qPrintable(sentences[i]), qPrintable(result.text));
        rate.add(sentences[i], result.text);
        ASSERT_TRUE(result.confidence);
        EXPECT_GE(*result.confidence, 0.0);
        EXPECT_LE(*result.confidence, 1.0);
    }
    report("one-shot", rate);
    EXPECT_LT(rate.rate(), 0.5);
}

TEST_F(SystemSpeechRecognitionTest, LiveSessionRecognizesSpokenSentencesWithPartials)
{
    WordErrorRate rate;
    int partialCount = 0;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        const AudioBuffer &recording = s_recordings[i];
        const auto session = runTask(service->startStreamingSession(
            std::nullopt, [&](const QString &) { ++partialCount; }, nullptr));
        // As the microphone delivers it: blocks of 100 ms at the device's own rate.
        const qsizetype block = recording.sampleRate / 10 * recording.channelCount;
        for (qsizetype start = 0; start < recording.samples.size(); start += block)
            session->appendAudioBuffer(
                AudioBuffer {recording.sampleRate, recording.channelCount, recording.samples.mid(start, block)});
        const TranscriptionResult result = runTask(session->finish(), std::chrono::seconds(120));
        std::printf("  live: \"%s\" -> \"%s\"\n", qPrintable(sentences[i]), qPrintable(result.text));
        rate.add(sentences[i], result.text);
    }
    report("live", rate);
    EXPECT_LT(rate.rate(), 0.5);
    EXPECT_GT(partialCount, 0);
}
