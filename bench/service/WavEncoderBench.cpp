// Encoding a recording for upload happens on the dictation's critical path.
#include "service/WavEncoder.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

QList<float> tone(qsizetype sampleCount)
{
    QList<float> samples(sampleCount);
    for (qsizetype i = 0; i < sampleCount; ++i)
        samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

void encodeWAV(benchmark::State &state)
{
    const QList<float> samples = tone(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(quill::makeWAVData(samples));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(encodeWAV)->Arg(16000)->Arg(16000 * 60);

void encodeFrame(benchmark::State &state)
{
    // One capture block, as the WebSocket transport converts it on the audio thread.
    const QList<float> samples = tone(1600);
    for (auto _ : state)
        benchmark::DoNotOptimize(quill::makePCM16Data(samples));
}
BENCHMARK(encodeFrame);

} // namespace

