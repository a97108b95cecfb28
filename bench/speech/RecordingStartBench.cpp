// From startRecording() on a pre-warmed recorder to the first 16 kHz samples reaching the samples
// consumer, through QAudioSource on a PulseAudio daemon of the benchmark's own. Its virtual
// microphone is spoken into in real time, 10 ms at a time, from the moment capture has started,
// as a live microphone would be heard. The aim is under 100 ms; a 4096-frame buffer at 48 kHz is
// 85 ms of sound by itself. Wall time, measured by hand.
#include "platform/SoundPlayer.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "speech/AudioRecorder.h"
#include "speech/SoundManager.h"

#include "support/PulseAudioDaemon.h"
#include "support/TaskRunner.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace {

class SilentCues final : public quill::SoundPlayer
{
public:
    Preparation prepare(const QString &, QString *) override { return Preparation::missing; }
    void play(const QString &) override { }
    void playSystemSound(const QString &) override { }
};

void firstSamplesAfterStart(benchmark::State &state)
{
    quill::test::PulseAudioDaemon daemon;
    if (!daemon.start()) {
        state.SkipWithError(("no PulseAudio daemon: " + daemon.failureReason()).toStdString().c_str());
        return;
    }
    const QList<float> voice = daemon.tone(220.0, 0.3, 2.0);

    quill::AudioSourceInput microphone;
    SilentCues cues;
    quill::SoundManager sounds(cues);
    quill::AudioRecorder recorder(microphone, sounds);
    quill::test::runTask(recorder.prewarm());

    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> firstSamples {0};
    recorder.setAudioSamplesConsumer([&](const QList<float> &) {
        Clock::rep none = 0;
        firstSamples.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });

    double worst = 0;
    for (auto _ : state) {
        firstSamples = 0;
        const auto started = Clock::now();
        quill::test::runTask(recorder.startRecording());
        daemon.feed(voice);
        if (!quill::test::waitUntil([&] { return firstSamples != 0; }, std::chrono::seconds(5))) {
            state.SkipWithError("no samples within 5 s");
            break;
        }
        const double elapsed
            = std::chrono::duration<double>(Clock::duration(firstSamples.load()) - started.time_since_epoch()).count();
        worst = std::max(worst, elapsed);
        state.SetIterationTime(elapsed);
        recorder.cancelRecording();
        daemon.stopFeeding();
        quill::test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    state.counters["worst_ms"] = worst * 1000.0;
}

} // namespace

BENCHMARK(firstSamplesAfterStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
