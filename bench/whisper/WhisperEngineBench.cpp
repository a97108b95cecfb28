// The engine's speed measures under Google Benchmark on generated tiny.en and base.en weights
// (`quill-whisper bench` prints the same measures as a table, with the reference beside them).
// The kernel path the products take heads the output and labels every row.
#include "whisper/Benchmark.h"
#include "whisper/Kernels.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

// In the context block Google Benchmark prints before the table.
[[maybe_unused]] const bool kernelsInContext = [] {
    // AddCustomContext runs during static initialization, before Google Benchmark's main prints
    // its context block, which is why the call sits in a lambda that initializes a namespace-scope
    // constant.
    benchmark::AddCustomContext("kernels", whisper::kernelPathDescription());
    return true;
}();

whisper::ThreadPool &pool()
{
    // A function-local static built on first use, so every rig and every benchmark share one pool
    // of threads.
    static whisper::ThreadPool threads;
    return threads;
}

whisper::bench::Rig &rig(const std::string &name)
{
    // Rigs are kept per model name, so each model file is written and loaded at most once per
    // process, by the first benchmark that asks for it; since rig() is called before the timed
    // loop, that setup never counts in a measure.
    static std::map<std::string, std::unique_ptr<whisper::bench::Rig>> rigs;
    auto &r = rigs[name];
    if (!r) {
        const auto shape = whisper::bench::findModelShape(name);
        const std::string path = whisper::bench::writeModelFile(*shape, whisper::bench::modelFolder());
        r = std::make_unique<whisper::bench::Rig>(whisper::Model::load(path), pool());
    }
    return *r;
}

// Range 0 selects tiny.en and any other value base.en; the Arg(0) and Arg(1) registrations below
// give each benchmark one row per model.
const char *modelName(const benchmark::State &state) { return state.range(0) == 0 ? "tiny.en" : "base.en"; }

std::string label(const benchmark::State &state)
{
    return std::string(modelName(state)) + ", " + whisper::kernelPathName(whisper::activeKernels().path);
}

void encoderProducts(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.encoderProducts();
    // Set after the loop, the label names the model and the kernel path, as in "tiny.en, "
    // followed by the path's name.
    state.SetLabel(label(state));
}

void encoder(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.encoder();
    state.SetLabel(label(state));
}

void encoderShortened(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.encoder(500);
    state.SetLabel(label(state));
}

void decoderToken(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.decoderToken();
    state.SetLabel(label(state));
}

void promptPerToken(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.prompt(256);
    // Each iteration prompts 256 tokens, so items per second reads as tokens per second: 10
    // iterations count 2560 items.
    state.SetItemsProcessed(state.iterations() * 256);
    state.SetLabel(label(state));
}

void fiveSecondClip(benchmark::State &state)
{
    auto &r = rig(modelName(state));
    for (auto _ : state)
        r.clip();
    state.SetLabel(label(state));
}

} // namespace

// UseRealTime reports wall time; the default CPU time counts only the calling thread and would
// leave out the pool's threads.
BENCHMARK(encoderProducts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encoderShortened)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderToken)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(promptPerToken)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fiveSecondClip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
