// The signal measures behind the streaming voice gate, the repetition measure behind the early
// stop, and the kernel memory-pressure reader.
#include "platform/AudioAnalysis.h"
#include "platform/WhisperEngine.h"
#include "platform/linux/system/PressureStallMemoryMonitor.h"

#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quill;

namespace {

// Generates a 440 Hz tone sampled at 16 kHz. The default 1600 samples last 0.1 s, exactly 44
// periods, so the root mean square is the amplitude divided by √2.
QList<float> sine(float amplitude, int count = 1600)
{
    QList<float> samples;
    for (int i = 0; i < count; ++i)
        samples.append(amplitude * float(std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0)));
    return samples;
}

} // namespace

TEST(AudioAnalysis, AverageEnergyIsTheRootMeanSquare)
{
    // An empty list gives 0 rather than a division by zero. A constant -0.5 gives 0.5, since
    // squaring drops the sign. The 0.8 tone gives about 0.566.
    EXPECT_EQ(AudioAnalysis::averageEnergy({}), 0.0f);
    EXPECT_FLOAT_EQ(AudioAnalysis::averageEnergy(QList<float>(100, -0.5f)), 0.5f);
    EXPECT_NEAR(AudioAnalysis::averageEnergy(sine(0.8f)), 0.8f / std::sqrt(2.0f), 1e-3);
}

TEST(AudioAnalysis, RelativeEnergyRisesWithDecibelsAboveTheReference)
{
    struct Case
    {
        const char *name;
        QList<float> samples;
        std::optional<float> reference;
        float expected;
    };
    // The expectations map decibels above the reference linearly onto 0 to 1 over 40 dB, clamped
    // at both ends. 0.1 against 0.01 is 20 dB and gives 0.5. 1.0 against 0.00001 is 100 dB and is
    // capped at 1. A level below the reference gives 0, and so do zero samples against a zero
    // reference and an empty list.
    const Case cases[] = {
        {"at the reference", QList<float>(160, 0.01f), 0.01f, 0.0f},
        {"below the reference", QList<float>(160, 0.001f), 0.01f, 0.0f},
        {"20 dB above", QList<float>(160, 0.1f), 0.01f, 0.5f},
        {"40 dB above", QList<float>(160, 1.0f), 0.01f, 1.0f},
        {"far above is capped", QList<float>(160, 1.0f), 0.00001f, 1.0f},
        {"no reference: a quiet room's level", QList<float>(160, 0.01f), std::nullopt, 0.5f},
        {"digital silence against digital silence", QList<float>(160, 0.0f), 0.0f, 0.0f},
        {"no samples", {}, 0.01f, 0.0f},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(AudioAnalysis::relativeEnergy(c.samples, c.reference), c.expected, 1e-4) << c.name;
}

TEST(AudioAnalysis, VoiceIsLookedForInTheNewestSecondsOnly)
{
    // Ten entries of 0.1 s each; only entry 2 (counting from the oldest) is loud.
    QList<float> energies(10, 0.1f);
    // At 0.1 s per entry, a window of s seconds covers the newest s / 0.1 entries. So 0.5 s covers
    // indices 5 to 9 and misses the loud entry, while 0.8 s covers 2 to 9 and finds it.
    energies[2] = 0.9f;
    struct Case
    {
        const char *name;
        double seconds;
        float threshold;
        bool expected;
    };
    const Case cases[] = {
        {"the loud entry is older than the window", 0.5, 0.3f, false},
        {"the window reaches it", 0.8, 0.3f, true},
        {"a window longer than the list covers all", 5.0, 0.3f, true},
        {"above the loudest entry", 5.0, 0.95f, false},
        {"the threshold is exclusive", 5.0, 0.9f, false},
        {"no time at all", 0.0, 0.3f, false},
    };
    // The last argument is the duration of one entry in seconds. Detection needs an entry strictly
    // above the threshold, so a threshold of 0.9 against a loudest entry of 0.9 finds no voice.
    for (const Case &c : cases)
        EXPECT_EQ(AudioAnalysis::isVoiceDetected(energies, c.seconds, c.threshold, 0.1), c.expected) << c.name;
    EXPECT_FALSE(AudioAnalysis::isVoiceDetected({}, 1.0, 0.3f, 0.1));
}

TEST(WhisperEngine, CompressionRatioSeparatesRepetitionFromSpeech)
{
    EXPECT_EQ(WhisperEngine::compressionRatio({}), 0.0);

    // In i * 371 % 50000 the modulo binds before the addition, and the product stays below 50000
    // for i < 60. The tokens are therefore 440, 811, 1182 and so on, all distinct.
    QList<int> distinct;
    for (int i = 0; i < 60; ++i)
        distinct.append(440 + i * 371 % 50000);
    EXPECT_LT(WhisperEngine::compressionRatio(distinct), 2.4);

    // Twelve repeats of one five-token cycle compress well, which pushes the ratio above the 2.4
    // that the distinct sequence stays under.
    QList<int> looping;
    for (int i = 0; i < 60; ++i)
        looping.append(QList<int> {1012, 2937, 318, 11, 50256}.at(i % 5));
    EXPECT_GT(WhisperEngine::compressionRatio(looping), 2.4);
}

TEST(WhisperEngine, VariantFolderLiesUnderTheRepositoryFolders)
{
    // The folder path is the base, then models, then the repository name, then the variant.
    EXPECT_EQ(
        WhisperEngine::variantFolder(QStringLiteral("/data/WhisperKit"), QStringLiteral("openai_whisper-tiny.en")),
        QStringLiteral("/data/WhisperKit/models/") + WhisperEngine::modelRepository
            + QStringLiteral("/openai_whisper-tiny.en"));
}

TEST(NullWhisperEngine, NeitherDownloadsNorLoads)
{
    // Both operations throw WhisperEngineError once their tasks are run.
    NullWhisperEngine engine;
    EXPECT_THROW(test::runTask(engine.downloadModel(QStringLiteral("openai_whisper-tiny.en"), QStringLiteral("/x"))),
                 WhisperEngineError);
    EXPECT_THROW(test::runTask(engine.loadRecognizer(QStringLiteral("/x"))), WhisperEngineError);
}

namespace {
// Builds a reading in the kernel's pressure-stall format. The "some" and "full" ten-second
// averages are given to two decimals, and the other figures are fixed.
QByteArray reading(double some, double full)
{
    return QStringLiteral("some avg10=%1 avg60=0.00 avg300=0.00 total=1234\nfull avg10=%2 avg60=0.00 avg300=0.00 "
                          "total=99\n")
        .arg(some, 0, 'f', 2)
        .arg(full, 0, 'f', 2)
        .toLatin1();
}
} // namespace

TEST(PressureStallMemoryMonitor, LevelFromReading)
{
    using Level = MemoryPressureMonitor::Level;
    struct Case
    {
        QByteArray reading;
        Level expected;
    };
    // A "some" ten-second average of 10.00 is the first that warns, while 9.99 stays normal. A
    // file without a "full" line still warns from its "some" line. Empty or unparsable text counts
    // as normal.
    const Case cases[] = {
        {reading(0.0, 0.0), Level::normal},
        {reading(9.99, 9.99), Level::normal},
        {reading(10.0, 0.0), Level::warning},
        {reading(55.0, 10.0), Level::critical},
        // Older kernels have no "full" line.
        {"some avg10=12.00 avg60=1.00 avg300=0.00 total=5\n", Level::warning},
        {"", Level::normal},
        {"garbage\nsome avg10=abc\n", Level::normal},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PressureStallMemoryMonitor::levelFromReading(c.reading), c.expected) << c.reading.constData();
}

TEST(PressureStallMemoryMonitor, ReportsEachRiseOnce)
{
    using Level = MemoryPressureMonitor::Level;
    test::TemporaryDataFolder folder;
    const QString path = folder.filePath(QStringLiteral("memory"));
    auto write = [&path](const QByteArray &content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };
    write(reading(0.0, 0.0));

    // Polls the file every 5 ms.
    PressureStallMemoryMonitor monitor(path, std::chrono::milliseconds(5));
    QList<Level> reported;
    monitor.start([&reported](Level level) { reported.append(level); });
    // A plain file takes no trigger: it is read on the timer.
    EXPECT_TRUE(monitor.isPolling());

    // The levels go normal, warning, critical, normal, warning, and yield three reports. Each rise
    // is reported, the fall to normal is not, and a rise after that fall is reported again.
    write(reading(20.0, 0.0));
    ASSERT_TRUE(test::waitUntil([&] { return reported.size() == 1; }));
    write(reading(20.0, 30.0));
    ASSERT_TRUE(test::waitUntil([&] { return reported.size() == 2; }));
    write(reading(0.0, 0.0));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(50)); // sustained or falling: no news
    write(reading(25.0, 0.0));
    ASSERT_TRUE(test::waitUntil([&] { return reported.size() == 3; }));
    EXPECT_EQ(reported, (QList<Level> {Level::warning, Level::critical, Level::warning}));

    // After stop, even a jump from normal to both averages at 50 is not reported.
    monitor.stop();
    write(reading(0.0, 0.0));
    write(reading(50.0, 50.0));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(reported.size(), 3);
}

TEST(PressureStallMemoryMonitor, OnTheKernelsFileATriggerWakesIt)
{
    const QString kernel = QStringLiteral("/proc/pressure/memory");
    if (!QFile::exists(kernel))
        GTEST_SKIP() << "no pressure-stall information in this kernel";
    // Opening the file for writing checks that this user may set a trigger, which the kernel takes
    // as text written to this file.
    if (!QFile(kernel).open(QIODevice::ReadWrite))
        GTEST_SKIP() << "this kernel takes no trigger from this user";
    PressureStallMemoryMonitor monitor;
    monitor.start([](MemoryPressureMonitor::Level) {});
    // No timer while nothing stalls: an idle application sleeps.
    EXPECT_FALSE(monitor.isPolling());
    // After stopping, it has no timer either.
    monitor.stop();
    EXPECT_FALSE(monitor.isPolling());
}

TEST(PressureStallMemoryMonitor, WithoutTheFileNothingIsReported)
{
    test::TemporaryDataFolder folder;
    PressureStallMemoryMonitor monitor(folder.filePath(QStringLiteral("absent")), std::chrono::milliseconds(5));
    int calls = 0;
    monitor.start([&calls](MemoryPressureMonitor::Level) { ++calls; });
    // Thirty milliseconds is about six poll intervals, none of which finds a file to report from.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 0);
}
