// Conversion of captured audio, 48 kHz stereo to 16 kHz mono, one 4096-frame buffer at a time as
// the capture thread does it. "realtime" is seconds of audio converted per second of CPU time on
// one core; the aim is at least 200.
#include "platform/AudioBuffer.h"
#include "platform/linux/audio/SampleRateConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

QList<quill::AudioBuffer> speechLikeBuffers(int rate, int channels, int frames, int count)
{
    // A few partials and some noise: the converter's cost doesn't depend on the signal, but a
    // silent input would flatter nothing and hide nothing either.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    QList<quill::AudioBuffer> buffers;
    for (int b = 0; b < count; ++b) {
        quill::AudioBuffer buffer {rate, channels, QList<float>(qsizetype(frames) * channels)};
        for (int f = 0; f < frames; ++f) {
            const double t = double(b * frames + f) / rate;
            const auto value = float(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 720 * t)
                                     + 0.05 * std::sin(2 * M_PI * 2900 * t))
                + noise(random);
            for (int c = 0; c < channels; ++c)
                buffer.samples[qsizetype(f) * channels + c] = value;
        }
        buffers.append(buffer);
    }
    return buffers;
}

void convertCapturedBuffers(benchmark::State &state)
{
    const int rate = int(state.range(0));
    const int channels = int(state.range(1));
    constexpr int frames = 4096;
    const auto buffers = speechLikeBuffers(rate, channels, frames, 64);
    quill::SampleRateConverter converter(rate, channels, 16000);
    qsizetype next = 0;
    for (auto _ : state) {
        auto samples = converter.convert(buffers[next]);
        benchmark::DoNotOptimize(samples.data());
        next = (next + 1) % buffers.size();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["realtime"]
        = benchmark::Counter(double(state.iterations()) * frames / rate, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(convertCapturedBuffers)->ArgNames({"rate", "channels"})->Args({48000, 2})->Args({44100, 2})->Args({48000, 1});
