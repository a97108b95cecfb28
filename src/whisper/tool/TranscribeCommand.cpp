/*
 * Carries out the tool's transcribe and bench commands. transcribeCommand loads the model and
 * tokenizer, reads and resamples the WAV, and builds the spectrogram and a ModelWindowDecoder over
 * it. It runs transcribe with greedy options through TimedWindowDecoder, which forwards every call
 * and adds up the milliseconds of each kind for the timings line. benchCommand writes, loads and
 * measures a generated model file for each requested shape on one thread pool.
 */
#include "TranscribeCommand.h"

#include "whisper/Benchmark.h"
#include "whisper/Kernels.h"
#include "whisper/Model.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/Tokenizer.h"
#include "whisper/Transcriber.h"
#include "whisper/WaveFile.h"

#include <samplerate.h>

#include <chrono>
#include <stdexcept>

namespace whisper::tool {

namespace {

std::vector<float> toSixteenKilohertz(const MonoAudio &audio)
{
    // Audio already at the spectrogram's rate, or empty, is returned unchanged.
    if (audio.sampleRate == LogMelSpectrogram::sampleRate || audio.samples.empty())
        return audio.samples;
    const double ratio = double(LogMelSpectrogram::sampleRate) / audio.sampleRate;
    // The buffer holds input × ratio samples plus a margin of 16. If the target rate is 16000,
    // 48000 samples at 48 kHz give ratio 1/3 and room for 16016.
    std::vector<float> out(static_cast<size_t>(double(audio.samples.size()) * ratio) + 16);
    SRC_DATA data {};
    data.data_in = audio.samples.data();
    data.input_frames = static_cast<long>(audio.samples.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    // One call converts the whole mono buffer with libsamplerate's best-quality sinc converter.
    if (const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, 1))
        throw std::runtime_error(std::string("cannot resample: ") + src_strerror(error));
    // Trimmed to the samples the converter actually produced.
    out.resize(static_cast<size_t>(data.output_frames_gen));
    return out;
}

// Whitespace-only text gives an empty string.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times each step of the decoding loop on the window decoder it wraps.
class TimedWindowDecoder final : public WindowDecoder
{
public:
    explicit TimedWindowDecoder(WindowDecoder &inner)
        : m_inner(inner)
    {
    }

    // windowCount counts encodings. Widening adds to encode time but not to windowCount.
    void encodeWindow(int seekFrame, int frameCount) override
    {
        const auto start = Clock::now();
        m_inner.encodeWindow(seekFrame, frameCount);
        encode += millisecondsSince(start);
        ++windowCount;
    }

    bool widenAudioContext() override
    {
        const auto start = Clock::now();
        const bool widened = m_inner.widenAudioContext();
        encode += millisecondsSince(start);
        return widened;
    }

    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override
    {
        const auto start = Clock::now();
        auto logits = m_inner.start(tokens, positions);
        // m_returned marks when logits went back to the decoding loop, the start of the next
        // between interval.
        m_returned = Clock::now();
        prompt += std::chrono::duration<double, std::milli>(m_returned - start).count();
        return logits;
    }

    std::vector<float> next(int32_t token) override
    {
        const auto start = Clock::now();
        // The decoding loop's own work on the logits it was given: filters, rules, tokenizer.
        between += std::chrono::duration<double, std::milli>(start - m_returned).count();
        auto logits = m_inner.next(token);
        m_returned = Clock::now();
        decode += std::chrono::duration<double, std::milli>(m_returned - start).count();
        ++tokenCount;
        return logits;
    }

    double encode = 0;
    double prompt = 0;
    double decode = 0;
    double between = 0;
    int windowCount = 0;
    int tokenCount = 0;

private:
    WindowDecoder &m_inner;
    Clock::time_point m_returned;
};

} // namespace

void transcribeCommand(const TranscribeArguments &arguments, std::ostream &out, std::ostream &log)
{
    // One pool serves both the spectrogram and the decoder, and its thread count is logged with
    // the kernel path.
    ThreadPool pool(arguments.threads);
    log << "kernels: " << kernelPathDescription() << ", " << pool.threadCount() << " threads\n";

    const auto loadStart = Clock::now();
    const std::shared_ptr<const Model> model = Model::load(arguments.model);
    const ModelFile &file = model->file();
    const Tokenizer tokenizer(file.vocabulary(), file.hyperparameters().nVocab);
    // load covers the model and tokenizer only; total is measured separately, from after it.
    const double load = millisecondsSince(loadStart);

    const auto runStart = Clock::now();
    const std::vector<float> samples = toSixteenKilohertz(readWaveFile(arguments.wave));
    const LogMelSpectrogram spectrogram(samples, file.melFilters(), file.melBandCount(), &pool);
    // Frames past the end of the audio are filled with the log-mel of silence.
    ModelWindowDecoder decoder(model, spectrogram, FramesPastAudio::logMelOfSilence, arguments.audioContext, &pool);

    // Greedy: no fallback, no skip, no timestamps; a blank start and non-speech symbols forbidden.
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.suppressBlank = true;
    options.suppressNonSpeech = true;
    options.detectLanguage = false;
    TimedWindowDecoder timed(decoder);
    // The timed wrapper sits between transcribe and the decoder, so every decoder call is counted.
    const Transcription result = transcribe(timed, tokenizer, spectrogram.audioFrameCount(), options);
    const double total = millisecondsSince(runStart);
    // Leading and trailing whitespace, such as a segment's leading space, is trimmed before
    // printing.
    out << trimmed(result.text) << '\n';
    if (arguments.timings) {
        log << "timings: load=" << load << " encode=" << timed.encode << " windows=" << timed.windowCount
            << " prompt=" << timed.prompt << " decode=" << timed.decode << " between=" << timed.between
            << " tokens=" << timed.tokenCount << " total=" << total << '\n';
    }
}

void benchCommand(const BenchArguments &arguments, std::ostream &out, std::ostream &log)
{
    std::vector<bench::ModelShape> shapes;
    for (const std::string &name : arguments.models) {
        const auto shape = bench::findModelShape(name);
        if (!shape)
            throw std::invalid_argument("no model \"" + name + "\" (tiny, base, small, medium, large-v3)");
        shapes.push_back(*shape);
    }
    // Without any --model, the three English-only shapes are measured.
    if (shapes.empty())
        shapes = {*bench::findModelShape("tiny.en"), *bench::findModelShape("base.en"),
                  *bench::findModelShape("small.en")};

    ThreadPool pool(arguments.threads);
    std::vector<std::pair<bench::ModelShape, bench::Measures>> rows;
    for (const bench::ModelShape &shape : shapes) {
        log << "measuring " << shape.name << "…\n";
        // Each shape becomes a model file of generated weights, loaded afterwards like a real one.
        const std::string path = bench::writeModelFile(shape, bench::modelFolder());
        bench::Rig rig(Model::load(path), pool);
        rows.emplace_back(shape, bench::measure(rig));
    }
    bench::printTable(out, pool.threadCount(), rows);
}

} // namespace whisper::tool
