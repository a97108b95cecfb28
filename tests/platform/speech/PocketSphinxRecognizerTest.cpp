// The PocketSphinx recognizer with Debian's real English model, on audio the tests make: which
// locales it serves, the WAV files it reads, and that every recognition ends in exactly one
// final result or error once its audio has ended, and in nothing once cancelled.
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "platform/linux/audio/SoundEffectPlayer.h"
#include "platform/linux/audio/WaveFileReader.h"
#include "platform/linux/speech/PocketSphinxModelCache.h"

#include "support/TaskRunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using namespace quill;
using test::waitUntil;

namespace {

// What a recognition reported, from the recognizer's thread.
class Reports
{
public:
    // The closure captures this, so the Reports object must outlive the recognition. Each call is
    // sorted into one bucket. An error becomes its description, or "?" if it is not a
    // SpeechRecognitionError. A final result goes to the finals and a non-final one to the
    // partials. A call with neither a result nor an error is counted as the error "nothing".
    SpeechResultHandler handler()
    {
        return [this](const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error) {
            // The handler runs on the recognizer's thread while the test thread reads through the
            // accessors, so every access takes the same mutex.
            const std::lock_guard lock(m_mutex);
            if (error) {
                try {
                    // Rethrowing is the only way to recover the exception's type from an
                    // exception_ptr.
                    std::rethrow_exception(error);
                } catch (const SpeechRecognitionError &e) {
                    m_errors.append(e.description());
                } catch (...) {
                    m_errors.append(QStringLiteral("?"));
                }
            } else if (result && result->isFinal) {
                m_finals.append(*result);
            } else if (result) {
                m_partials.append(result->formattedString);
            } else {
                m_errors.append(QStringLiteral("nothing"));
            }
        };
    }

    // Partials are left out, so a recognition that ended properly counts exactly 1. The tests wait
    // on this count reaching 1.
    qsizetype outcomes() const
    {
        const std::lock_guard lock(m_mutex);
        return m_finals.size() + m_errors.size();
    }
    // Returns a copy taken under the lock, so the caller can read it without holding the mutex.
    QList<SpeechRecognitionResult> finals() const
    {
        const std::lock_guard lock(m_mutex);
        return m_finals;
    }
    QStringList errors() const
    {
        const std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    // Mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    QList<SpeechRecognitionResult> m_finals;
    QStringList m_partials;
    QStringList m_errors;
};

// Builds only the header: a RIFF/WAVE preamble, a fmt chunk, an unknown LIST chunk, and the data
// chunk's header. The caller appends the sample bytes. dataSize is written as given and never
// checked against what follows.
QByteArray wavHeader(quint16 format, quint16 channels, quint32 rate, quint16 bits, quint32 dataSize,
                     bool extensible = false)
{
    QByteArray header;
    const auto put32 = [&](quint32 v) {
        char raw[4];
        qToLittleEndian(v, raw);
        header.append(raw, 4);
    };
    const auto put16 = [&](quint16 v) {
        char raw[2];
        qToLittleEndian(v, raw);
        header.append(raw, 2);
    };
    // The extensible fmt chunk adds a 2-byte extension size and a 22-byte extension to the plain
    // 16 bytes.
    const quint32 formatSize = extensible ? 40 : 16;
    header.append("RIFF", 4);
    // With 8 bytes of plain PCM this writes 4 + 8 + 16 + 8 + 8 = 44.
    put32(4 + 8 + formatSize + 8 + dataSize);
    header.append("WAVEfmt ", 8);
    put32(formatSize);
    // An extensible header carries the tag 0xFFFE here and the real format code in its extension
    // below.
    put16(extensible ? 0xFFFE : format);
    put16(channels);
    put32(rate);
    // The byte rate: 22050 Hz × 2 channels × 16 bits / 8 = 88200.
    put32(rate * channels * bits / 8);
    // The block alignment, the bytes in one frame: 2 channels × 16 bits / 8 = 4.
    put16(channels * bits / 8);
    put16(bits);
    if (extensible) {
        // 22 is the length of the extension that follows: 2 valid-bits bytes, a 4-byte channel
        // mask, the 2-byte format code and 14 filler bytes.
        put16(22);
        put16(bits);
        put32(0);
        put16(format);
        // Fills the 14 bytes after the format code so that the extension totals 22.
        header.append(QByteArray(14, '\x01'));
    }
    // An unknown chunk first: readers skip it.
    header.append("LIST", 4);
    // An odd chunk size: the reader has to skip the pad byte as well, 4 bytes in all.
    put32(3);
    // 3 bytes of content and 1 pad byte.
    header.append("abc\0", 4); // odd size, padded
    header.append("data", 4);
    put32(dataSize);
    return header;
}

class PocketSphinxRecognizerTest : public ::testing::Test
{
protected:
    // A skip in SetUp skips only the TEST_F tests of this fixture. The plain TESTs below run
    // without the model.
    void SetUp() override
    {
        if (!PocketSphinxRecognizer::isModelInstalled(PocketSphinxRecognizer::defaultModelFolder()))
            GTEST_SKIP() << "the PocketSphinx English model is not installed";
    }

    // Returns the path even when opening fails. The EXPECT records that failure without stopping
    // the test.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // The folder is removed together with the files written into it when the fixture is destroyed.
    QTemporaryDir folder;
    PocketSphinxRecognizer recognizer {QLocale(QLocale::English, QLocale::UnitedKingdom)};
};

} // namespace

TEST(PocketSphinxRecognizerLocaleTest, ServesEnglishOnly)
{
    // Any locale other than English gets no recognizer at all.
    EXPECT_FALSE(SystemSpeechRecognizer::forLocale(QLocale(QLocale::German, QLocale::Germany)));
    EXPECT_EQ(SystemSpeechRecognizer::noRecognizerDescription(),
              QStringLiteral("The system speech recognizer only understands English."));
    const PocketSphinxRecognizer french(QLocale(QLocale::French));
    EXPECT_FALSE(french.isAvailable());
    EXPECT_EQ(french.unavailabilityDescription(), SystemSpeechRecognizer::noRecognizerDescription());
    QTemporaryDir empty;
    // A model folder that exists but is empty makes the recognizer unavailable, with its own
    // message.
    const PocketSphinxRecognizer noModel(QLocale(QLocale::English), empty.path());
    EXPECT_FALSE(noModel.isAvailable());
    EXPECT_EQ(noModel.unavailabilityDescription(),
              QStringLiteral("The system speech recognizer's English model is not installed."));
    const auto english = SystemSpeechRecognizer::forLocale(QLocale(QLocale::English, QLocale::Canada));
    ASSERT_TRUE(english);
    EXPECT_EQ(english->isAvailable(),
              PocketSphinxRecognizer::isModelInstalled(PocketSphinxRecognizer::defaultModelFolder()));
    // A recognizer reports an unavailability description exactly when it is not available.
    EXPECT_EQ(english->isAvailable(), english->unavailabilityDescription().isEmpty());
    // The test expects authorized whether or not the model is installed.
    EXPECT_EQ(test::runTask(english->requestAuthorization()), SpeechAuthorizationStatus::authorized);
}

TEST(WaveFileReaderTest, ReadsIntegerAndFloatFiles)
{
    // Four 16-bit samples (two stereo frames) make 8 bytes of data.
    QByteArray pcm = wavHeader(1, 2, 22050, 16, 8);
    for (const qint16 v : {qint16(16384), qint16(-32768), qint16(0), qint16(1)}) {
        char raw[2];
        qToLittleEndian(v, raw);
        pcm.append(raw, 2);
    }
    AudioBuffer buffer = parseWaveData(pcm);
    EXPECT_EQ(buffer.sampleRate, 22050);
    EXPECT_EQ(buffer.channelCount, 2);
    // Integer samples are divided by 32768 and keep their interleaved order. So 16384 → 0.5,
    // -32768 → -1.0 and 1 → 1/32768.
    EXPECT_EQ(buffer.samples, (QList<float> {0.5f, -1.0f, 0.0f, 1.0f / 32768.0f}));

    // Format 3 (float) inside an extensible header. The 12 bytes are three 32-bit floats.
    QByteArray floats = wavHeader(3, 1, 16000, 32, 12, true);
    for (const float v : {0.25f, -0.75f, 1.0f}) {
        char raw[4];
        qToLittleEndian(v, raw);
        floats.append(raw, 4);
    }
    // Cut short, as by a writer that stopped: whole samples only.
    floats.chop(1);
    buffer = parseWaveData(floats);
    EXPECT_EQ(buffer.sampleRate, 16000);
    EXPECT_EQ(buffer.samples, (QList<float> {0.25f, -0.75f}));

    // Refused inputs: no RIFF preamble, 8-bit PCM, zero channels, and a RIFF/WAVE preamble with no
    // chunks.
    for (const QByteArray &bad : {QByteArray("not a wav"), wavHeader(1, 1, 16000, 8, 0), wavHeader(1, 0, 16000, 16, 0),
                                  QByteArray("RIFF\0\0\0\0WAVE", 12)}) {
        EXPECT_THROW(parseWaveData(bad), SpeechRecognitionError);
    }
}

TEST(WaveFileReaderTest, RefusesHeadersOutsideTheRangesOfAudio)
{
    struct Case
    {
        const char *name;
        quint16 channels;
        quint32 rate;
        quint16 bits;
        bool read;
    };
    // Rates from 8000 to 384000 and 1 to 8 channels are read. The rows just outside those ranges,
    // the extreme rates and the listed bit depths other than 16 are refused.
    const Case cases[] = {
        {"lowest rate", 1, 8000, 16, true},
        {"highest rate, most channels", 8, 384000, 16, true},
        {"rate 1", 1, 1, 16, false},
        {"rate 7999", 1, 7999, 16, false},
        {"rate 384001", 1, 384001, 16, false},
        {"rate 2^31", 1, 0x80000000u, 16, false},
        {"rate 2^32 - 1", 1, 0xffffffffu, 16, false},
        {"9 channels", 9, 16000, 16, false},
        {"65535 channels", 65535, 16000, 16, false},
        {"0 bits", 1, 16000, 0, false},
        {"12 bits", 1, 16000, 12, false},
        {"4096 bits", 1, 16000, 4096, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 128 bytes are declared and 128 appended, so only the header's fields decide each case.
        QByteArray bytes = wavHeader(1, c.channels, c.rate, c.bits, 16 * 8);
        bytes.append(QByteArray(16 * 8, '\1'));
        QString why;
        // readWaveLayout returns nullopt and fills why when it refuses. parseWaveData throws for
        // the same headers.
        const std::optional<WaveLayout> layout = readWaveLayout(bytes, &why);
        EXPECT_EQ(layout.has_value(), c.read) << why.toStdString();
        if (c.read) {
            EXPECT_EQ(parseWaveData(bytes).sampleRate, static_cast<int>(c.rate));
        } else {
            EXPECT_FALSE(why.isEmpty());
            EXPECT_THROW(parseWaveData(bytes), SpeechRecognitionError);
        }
    }
}

TEST(WaveFileReaderTest, TheCueCheckWalksTheSameChunksButWantsWhole16BitPcm)
{
    // The recognizer reads what is there of a recording still being written, and reads an
    // extensible header; a cue sound must be whole, plain 16-bit PCM.
    QByteArray pcm = wavHeader(1, 1, 48000, 16, 200);
    pcm.append(QByteArray(200, '\1'));
    QByteArray extensible = wavHeader(1, 1, 48000, 16, 200, true);
    extensible.append(QByteArray(200, '\1'));
    struct Case
    {
        const char *name;
        QByteArray bytes;
        qsizetype readSamples; // -1: the reader refuses it
        bool cue;
    };
    const Case cases[] = {
        {"whole 16-bit PCM", pcm, 100, true},
        {"cut short", pcm.chopped(51), 74, false},
        {"extensible 16-bit PCM", extensible, 100, false},
        {"no audio", wavHeader(1, 1, 48000, 16, 0), 0, false},
        {"audio before its format", QByteArray("RIFF\0\0\0\0WAVEdata\2\0\0\0\0\0", 22), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // checkWave returns an empty string only for a file acceptable as a cue.
        EXPECT_EQ(SoundEffectPlayer::checkWave(c.bytes).isEmpty(), c.cue);
        if (c.readSamples < 0) {
            EXPECT_THROW(parseWaveData(c.bytes), SpeechRecognitionError);
            QString why;
            EXPECT_FALSE(readWaveLayout(c.bytes, &why));
            EXPECT_EQ(why, QStringLiteral("audio before its format"));
        } else {
            EXPECT_EQ(parseWaveData(c.bytes).samples.size(), c.readSamples);
        }
    }
}

TEST_F(PocketSphinxRecognizerTest, EveryEndedRecognitionEndsInOneOutcome)
{
    Reports missing;
    Reports garbage;
    Reports silence;
    Reports emptyLive;
    // A missing file and a non-WAV file are each expected to end in exactly one error.
    const auto t1 = recognizer.recognizeFile(folder.filePath(QStringLiteral("missing.wav")), {}, missing.handler());
    const auto t2 = recognizer.recognizeFile(write(QStringLiteral("garbage.wav"), "garbage"), {}, garbage.handler());
    // 16000 bytes of 16-bit zeros at 8000 Hz are one second of silence. That is expected to give
    // one empty final result.
    QByteArray quiet = wavHeader(1, 1, 8000, 16, 16000);
    quiet.append(QByteArray(16000, '\0'));
    const auto t3 = recognizer.recognizeFile(write(QStringLiteral("quiet.wav"), quiet), {}, silence.handler());
    const auto t4 = recognizer.startLiveRecognition({true, {}}, emptyLive.handler());
    // A live recognition ended with no audio at all is expected to give one empty final.
    t4->endAudio();

    // The only wait is on the live recognition, started last. The file recognitions are checked
    // right after it without a wait of their own.
    ASSERT_TRUE(waitUntil([&] { return emptyLive.outcomes() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(missing.errors().size(), 1);
    EXPECT_EQ(garbage.errors().size(), 1);
    ASSERT_EQ(silence.finals().size(), 1);
    EXPECT_TRUE(silence.finals().first().formattedString.isEmpty());
    ASSERT_EQ(emptyLive.finals().size(), 1);
    EXPECT_TRUE(emptyLive.finals().first().formattedString.isEmpty());
    for (const Reports *reports : {&missing, &garbage, &silence})
        EXPECT_EQ(reports->outcomes(), 1);
}

TEST_F(PocketSphinxRecognizerTest, ACancelledOrAbandonedRecognitionReportsNothingAndFreesTheQueue)
{
    Reports cancelled;
    Reports abandoned;
    Reports after;
    const auto live = recognizer.startLiveRecognition({true, {}}, cancelled.handler());
    // A second of a quiet tone at the device's rate, two channels.
    QList<float> tone(2 * 48000);
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * float(std::sin(double(i / 2) * 0.05));
    live->appendAudioBuffer(AudioBuffer {48000, 2, tone});
    // Cancelled before its audio is ended: neither call may produce an outcome.
    live->cancel();
    live->endAudio();
    // Never ended nor cancelled: letting it go must not hold up what comes next.
    std::ignore = recognizer.startLiveRecognition({}, abandoned.handler());

    const auto next = recognizer.startLiveRecognition({}, after.handler());
    next->appendAudioBuffer(AudioBuffer {48000, 2, tone});
    next->endAudio();
    // The next recognition reaching its single outcome within the timeout shows that neither the
    // cancelled nor the abandoned one held it back.
    ASSERT_TRUE(waitUntil([&] { return after.outcomes() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(cancelled.outcomes(), 0);
    EXPECT_EQ(abandoned.outcomes(), 0);
    EXPECT_EQ(after.finals().size(), 1);
}

TEST_F(PocketSphinxRecognizerTest, RecognizersOfOneModelShareOneDecoderLoadedOnceInTheBackground)
{
    PocketSphinxModelCache cache;
    // There is no German model, so this preload is expected to load nothing. Only the English one
    // counts toward the load count of 1.
    cache.preload(QLocale(QLocale::German, QLocale::Germany));
    cache.preload(QLocale(QLocale::English, QLocale::UnitedStates));
    // Loaded before anything asks for it.
    ASSERT_TRUE(waitUntil([&] { return cache.modelLoadCount() == 1; }, std::chrono::seconds(60)));

    const QString model = PocketSphinxRecognizer::defaultModelFolder();
    PocketSphinxRecognizer british(QLocale(QLocale::English, QLocale::UnitedKingdom), model, cache);
    PocketSphinxRecognizer american(QLocale(QLocale::English, QLocale::UnitedStates), model, cache);
    // The same folder, spelled otherwise.
    PocketSphinxRecognizer plain(QLocale::c(), model + QStringLiteral("/"), cache);
    QByteArray quiet = wavHeader(1, 1, 16000, 16, 16000);
    quiet.append(QByteArray(16000, '\0'));
    const QString path = write(QStringLiteral("quiet.wav"), quiet);

    Reports reports[4];
    const auto t1 = british.recognizeFile(path, {}, reports[0].handler());
    const auto t2 = american.recognizeFile(path, {}, reports[1].handler());
    const auto t3 = plain.startLiveRecognition({}, reports[2].handler());
    t3->appendAudioBuffer(AudioBuffer {16000, 1, QList<float>(8000, 0.0f)});
    t3->endAudio();
    const auto t4 = british.recognizeFile(path, {}, reports[3].handler());
    // The wait is only on the last request, made after the other three.
    ASSERT_TRUE(waitUntil([&] { return reports[3].outcomes() == 1; }, std::chrono::seconds(60)));
    for (const Reports &r : reports)
        EXPECT_EQ(r.finals().size(), 1);
    // One load in total, across the preload and all three recognizers.
    EXPECT_EQ(cache.modelLoadCount(), 1);
}
