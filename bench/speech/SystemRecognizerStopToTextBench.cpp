// From the stop of a dictation to its text with the system recognizer (PocketSphinx): about ten
// seconds of espeak-ng speech fed to a live session in real time, 100 ms at a time, as the
// microphone would, then the end of audio; the time to the final result is what the user waits
// for. The first dictation runs on a decoder freshly loaded in the background, as after a start
// of the application (preloaded, and given the time a user takes before speaking); the later
// ones on the same decoder. Wall time, reported in counters.
#include "platform/linux/audio/WaveFileReader.h"
#include "platform/linux/speech/PocketSphinxModelCache.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"
#include "speech/SystemSpeechService.h"

#include "support/TaskRunner.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

const QString said = QStringLiteral("the weather is nice today please call me tomorrow morning I would like a cup of "
                                    "coffee we need to buy some milk and bread");

double stopToText(quill::SystemSpeechService &service, const quill::AudioBuffer &audio)
{
    using Clock = std::chrono::steady_clock;
    const auto session = quill::test::runTask(service.startStreamingSession(
        std::nullopt, [](const QString &) {}, nullptr));
    const qsizetype block = audio.sampleRate / 10 * audio.channelCount;
    auto next = Clock::now();
    for (qsizetype start = 0; start < audio.samples.size(); start += block) {
        session->appendAudioBuffer(
            quill::AudioBuffer {audio.sampleRate, audio.channelCount, audio.samples.mid(start, block)});
        next += std::chrono::milliseconds(100);
        quill::test::waitUntil([&] { return Clock::now() >= next; }, std::chrono::seconds(1));
    }
    const auto stopped = Clock::now();
    quill::test::runTask(session->finish(), std::chrono::seconds(120));
    return std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
}

void systemRecognizerStopToText(benchmark::State &state)
{
    if (!quill::PocketSphinxRecognizer::isModelInstalled(quill::PocketSphinxRecognizer::defaultModelFolder())) {
        state.SkipWithError("the PocketSphinx English model is not installed");
        return;
    }
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStandardPaths::findExecutable(QStringLiteral("espeak-ng")),
                 {QStringLiteral("-v"), QStringLiteral("en-us+klatt"), QStringLiteral("-w"), path, said});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0) {
        state.SkipWithError("espeak-ng could not speak");
        return;
    }
    const quill::AudioBuffer audio = quill::readWaveFile(path);

    for (auto _ : state) {
        quill::PocketSphinxModelCache cache;
        cache.preload(QLocale(QLocale::English, QLocale::UnitedStates));
        quill::test::waitUntil([&] { return cache.modelLoadCount() == 1; }, std::chrono::seconds(60));
        // The moment between the start of the application and the user's first words.
        QThread::sleep(3);
        quill::SystemSpeechService service(std::make_shared<quill::PocketSphinxRecognizer>(
            QLocale(QLocale::English, QLocale::UnitedStates), quill::PocketSphinxRecognizer::defaultModelFolder(),
            cache));
        quill::test::runTask(service.prepare());
        const double first = stopToText(service, audio);
        double later = 0;
        constexpr int laterCount = 3;
        for (int i = 0; i < laterCount; ++i)
            later = std::max(later, stopToText(service, audio));
        state.counters["first_ms"] = first;
        state.counters["later_worst_ms"] = later;
    }
}
BENCHMARK(systemRecognizerStopToText)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
