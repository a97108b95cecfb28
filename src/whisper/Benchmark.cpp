/*
 * Generates model files of the published Whisper sizes with pseudo-random weights, then times
 * matrix products, the encoder, decoder steps and a short end-to-end clip on them, and prints the
 * times beside a fixed reference table. writeModelFile produces the weights file. A Rig over a
 * model holds the noise inputs, prompt tokens and scratch buffers. measure() warms up each Rig
 * workload and keeps its fastest of five runs, and printTable() formats one row per model.
 * decoderToken and prompt share the Rig's decoder state, while clip builds its own window decoder
 * each run.
 */
#include "whisper/Benchmark.h"

#include "whisper/Kernels.h"
#include "whisper/Layers.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace whisper::bench {

namespace {

// One row of the comparison table, matched to a measured model by name and thread count; times are
// in milliseconds like the table's own columns.
struct Reference
{
    const char *model;
    int threads;
    double encoder;
    double token;
    double promptToken;
    double products; // (a) with Haswell kernels; 0: not measured
};

// The best-known CPU implementation on an 8-vCPU AVX-512 machine, and OpenBLAS's products alone.
constexpr Reference references[] = {
    {"tiny.en", 8, 123, 0.88, 0.21, 90},  {"tiny.en", 4, 217, 1.20, 0.39, 0}, {"tiny.en", 2, 415, 1.9, 0.75, 0},
    {"base.en", 8, 277, 1.7, 0.36, 191},  {"base.en", 4, 499, 2.2, 0.64, 0},  {"base.en", 2, 1013, 4.1, 1.3, 0},
    {"small.en", 8, 1004, 5.3, 1.2, 665}, {"small.en", 4, 1944, 7.4, 1.8, 0}, {"small.en", 2, 3557, 11, 3.2, 0},
};

// The prompt length that prompt() is timed at, and also the number of tokens the Rig generates, so
// every index into m_tokens stays below it.
constexpr int promptLength = 256;
constexpr int clipSamples = 5 * LogMelSpectrogram::sampleRate;

uint16_t toHalf(float value)
{
    // Values here are normal and small: truncation is near enough for timing.
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0)
        return static_cast<uint16_t>(sign);
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | ((bits & 0x7fffffu) >> 13));
}

// Writes the integer's four bytes in host byte order, the same order writeModelFile uses for every
// header field.
void putI32(std::ostream &out, int32_t value) { out.write(reinterpret_cast<const char *>(&value), 4); }

template<typename F> double milliseconds(F &&f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The best of a few runs: on a shared machine the others' load only ever adds time.
template<typename F> double best(int runs, F &&f)
{
    // The first run is kept as the starting best, so runs below 1 still time one call.
    double fastest = milliseconds(f);
    for (int i = 1; i < runs; ++i)
        fastest = std::min(fastest, milliseconds(f));
    return fastest;
}

// Returns the text after the first "model name" line's colon and its following space; a missing or
// unreadable file just ends the loop.
std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(colon + 2);
        }
    }
    return "unknown processor";
}

} // namespace

const std::vector<ModelShape> &modelShapes()
{
    // Fields are name, state width, heads, layers, mel bands and vocabulary size, so tiny.en has
    // width 384, 6 heads, 4 layers and 80 mel bands.
    static const std::vector<ModelShape> shapes = {
        {"tiny.en", 384, 6, 4, 80, 51864},      {"base.en", 512, 8, 6, 80, 51864},
        {"small.en", 768, 12, 12, 80, 51864},   {"medium.en", 1024, 16, 24, 80, 51864},
        {"large-v3", 1280, 20, 32, 128, 51866},
    };
    return shapes;
}

std::optional<ModelShape> findModelShape(const std::string &name)
{
    for (const ModelShape &shape : modelShapes()) {
        // Accepting name + ".en" lets "tiny" find "tiny.en", while "large-v3" only matches
        // exactly.
        if (shape.name == name || shape.name == name + ".en")
            return shape;
    }
    return std::nullopt;
}

std::string modelFolder() { return (std::filesystem::temp_directory_path() / "quill-whisper-bench").string(); }

// Lists every tensor with its PyTorch shape, computes the file's exact size, reuses an existing
// file of that size, and otherwise writes a new one under a ".part" name and renames it, so a
// write that throws never leaves a file under the final name.
std::string writeModelFile(const ModelShape &shape, const std::string &folder)
{
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + shape.name + ".bin";
    const int d = shape.state;
    // The same audio and text context lengths appear as literals in the header written below; a
    // change must be made in both places.
    const int64_t ctx = 1500;
    const int64_t textCtx = 448;
    struct Tensor
    {
        std::string name;
        std::vector<int64_t> shape; // PyTorch's
        bool half;
    };
    std::vector<Tensor> tensors;
    const auto add = [&](const std::string &name, std::vector<int64_t> dims, bool half) {
        tensors.push_back({name, std::move(dims), half});
    };
    const auto norm = [&](const std::string &p) {
        add(p + ".weight", {d}, false);
        add(p + ".bias", {d}, false);
    };
    const auto attention = [&](const std::string &p) {
        add(p + ".query.weight", {d, d}, true);
        add(p + ".query.bias", {d}, false);
        add(p + ".key.weight", {d, d}, true);
        add(p + ".value.weight", {d, d}, true);
        add(p + ".value.bias", {d}, false);
        add(p + ".out.weight", {d, d}, true);
        add(p + ".out.bias", {d}, false);
    };
    const auto mlp = [&](const std::string &p) {
        add(p + ".0.weight", {4 * d, d}, true);
        add(p + ".0.bias", {4 * d}, false);
        add(p + ".2.weight", {d, 4 * d}, true);
        add(p + ".2.bias", {d}, false);
    };
    add("encoder.conv1.weight", {d, shape.mels, 3}, true);
    add("encoder.conv1.bias", {d, 1}, false);
    add("encoder.conv2.weight", {d, d, 3}, true);
    add("encoder.conv2.bias", {d, 1}, false);
    add("encoder.positional_embedding", {ctx, d}, false);
    for (int i = 0; i < shape.layers; ++i) {
        const std::string b = "encoder.blocks." + std::to_string(i);
        norm(b + ".attn_ln");
        attention(b + ".attn");
        norm(b + ".mlp_ln");
        mlp(b + ".mlp");
    }
    norm("encoder.ln_post");
    add("decoder.token_embedding.weight", {shape.vocabulary, d}, true);
    add("decoder.positional_embedding", {textCtx, d}, false);
    for (int i = 0; i < shape.layers; ++i) {
        const std::string b = "decoder.blocks." + std::to_string(i);
        norm(b + ".attn_ln");
        attention(b + ".attn");
        norm(b + ".cross_attn_ln");
        attention(b + ".cross_attn");
        norm(b + ".mlp_ln");
        mlp(b + ".mlp");
    }
    norm("decoder.ln");

    // The size is the magic, the eleven header integers, the mel filter count and width with their
    // float table, and the vocabulary count. Each token adds its length field and bytes, and each
    // tensor adds three integers, one per dimension, its name and its data. This must track the
    // write loop exactly, or the reuse check never matches.
    uint64_t size = 4 + 11 * 4 + 8 + static_cast<uint64_t>(shape.mels) * 201 * 4 + 4;
    const int32_t eot = shape.vocabulary == 51864 ? 50256 : 50257;
    std::vector<std::string> vocabulary;
    // Tokens are written as "<i>" placeholders; how many depends only on the vocabulary size
    // chosen above.
    for (int32_t i = 0; i < eot; ++i) {
        std::string token(1, '<');
        token += std::to_string(i);
        token += '>';
        vocabulary.push_back(std::move(token));
    }
    for (const std::string &v : vocabulary)
        size += 4 + v.size();
    for (const Tensor &t : tensors) {
        int64_t count = 1;
        for (int64_t n : t.shape)
            count *= n;
        size += 12 + 4 * t.shape.size() + t.name.size() + static_cast<uint64_t>(count) * (t.half ? 2 : 4);
    }
    std::error_code error;
    // On an error, file_size returns a value that no computed size can equal, so a missing file
    // falls through to writing. Only the size is checked, not the contents.
    if (std::filesystem::file_size(path, error) == size && !error)
        return path;

    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        const uint32_t magic = 0x67676d6c;
        out.write(reinterpret_cast<const char *>(&magic), 4);
        for (int32_t v :
             {shape.vocabulary, 1500, d, shape.heads, shape.layers, 448, d, shape.heads, shape.layers, shape.mels, 1})
            putI32(out, v);
        putI32(out, shape.mels);
        putI32(out, 201);
        const std::vector<float> filters(static_cast<size_t>(shape.mels) * 201, 0.01f);
        out.write(reinterpret_cast<const char *>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));
        putI32(out, static_cast<int32_t>(vocabulary.size()));
        for (const std::string &v : vocabulary) {
            putI32(out, static_cast<int32_t>(v.size()));
            out.write(v.data(), static_cast<std::streamsize>(v.size()));
        }
        // Values of std ≈ 0.02 (as trained weights), a small table indexed by a cheap sequence.
        std::vector<float> table(4096);
        uint32_t state = 12345;
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return state;
        };
        for (float &v : table)
            v = 0.04f * (static_cast<float>(next() >> 8) / static_cast<float>(1u << 24) - 0.5f) * 1.7f;
        std::vector<uint16_t> halves(table.size());
        for (size_t i = 0; i < table.size(); ++i)
            halves[i] = toHalf(table[i]);
        std::vector<char> buffer;
        for (const Tensor &t : tensors) {
            putI32(out, static_cast<int32_t>(t.shape.size()));
            putI32(out, static_cast<int32_t>(t.name.size()));
            putI32(out, t.half ? 1 : 0);
            int64_t count = 1;
            // Dimensions are written innermost first, the reverse of the PyTorch order kept in the
            // list, while count accumulates the element total.
            for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) {
                putI32(out, static_cast<int32_t>(*it));
                count *= *it;
            }
            out.write(t.name.data(), static_cast<std::streamsize>(t.name.size()));
            buffer.resize(static_cast<size_t>(count) * (t.half ? 2 : 4));
            for (int64_t i = 0; i < count; ++i) {
                // The top 12 bits of the 32-bit state give 0 to 4095, exactly the table's index
                // range.
                const uint32_t k = next() >> 20;
                if (t.half)
                    std::memcpy(buffer.data() + 2 * i, &halves[k], 2);
                else
                    std::memcpy(buffer.data() + 4 * i, &table[k], 4);
            }
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        }
        if (!out)
            throw std::runtime_error("cannot write " + part);
    }
    // The rename only happens after the stream reported success, so the final path only ever names
    // a complete file.
    std::filesystem::rename(part, path);
    return path;
}

// m_encoder and m_decoder are built from the m_model member, not the parameter, which has already
// been moved from. The member's declaration order puts m_model first.
Rig::Rig(std::shared_ptr<const Model> model, ThreadPool &pool)
    : m_model(std::move(model))
    , m_pool(pool)
    , m_encoder(m_model, &pool)
    , m_decoder(m_model, &pool)
{
    const Hyperparameters &h = m_model->hyperparameters();
    uint32_t state = 99;
    const auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    m_window.resize(static_cast<size_t>(h.nMels) * LogMelSpectrogram::windowFrames);
    for (float &v : m_window)
        v = noise();
    m_audio.resize(clipSamples);
    for (float &v : m_audio)
        v = 0.1f * noise();
    // Encodes the noise window once and hands the result to the decoder, so each decoder step has
    // its cross-attention input without re-encoding.
    const std::span<const float> encoded = m_encoder.encode(m_window);
    m_decoder.setAudio(encoded, h.nAudioCtx);
    for (int i = 0; i < promptLength; ++i)
        m_tokens.push_back(static_cast<int32_t>(1000 + 7 * i));
}

// Times only the encoder's matrix products, with no softmax, norms or activations, so the buffers'
// contents are irrelevant. Each buffer is sized for its largest use. For tiny (n 1500, d 384), m_a
// holds max(3000 × 1152, 4 × 576000) = 3,456,000 floats, and m_b holds max(2,304,000, 1500²) =
// 2,304,000.
void Rig::encoderProducts()
{
    const Hyperparameters &h = m_model->hyperparameters();
    const int n = h.nAudioCtx;
    const int d = h.nAudioState;
    const int dh = d / h.nAudioHead;
    const auto nd = static_cast<size_t>(n) * static_cast<size_t>(d);
    m_a.resize(std::max(static_cast<size_t>(2 * n) * static_cast<size_t>(3 * d), 4 * nd));
    m_b.resize(std::max(4 * nd, static_cast<size_t>(n) * static_cast<size_t>(n)));
    m_c.resize(4 * nd);
    // y = x · wᵀ for rows inputs: the weight is read transposed with stride equal to its input
    // width, through its f32 values when present, otherwise its halves.
    const auto product = [&](int rows, const Matrix &w, const float *x, float *y) {
        const auto out = static_cast<int>(w.rows);
        const auto in = static_cast<int>(w.cols);
        ProductOperand b {.stride = static_cast<size_t>(in), .transposed = true};
        if (w.f32)
            b.values = w.f32;
        else
            b.halves = w.f16;
        layers::gemm(m_pool, rows, out, in, 1.0f, x, static_cast<size_t>(in), b, y, static_cast<size_t>(out),
                     m_weights);
    };
    const auto columns = static_cast<size_t>(d);
    const auto positions = static_cast<size_t>(n);
    product(2 * n, m_model->conv1(), m_a.data(), m_b.data());
    product(n, m_model->conv2(), m_a.data(), m_c.data());
    for (const TransformerLayer &layer : m_model->encoderLayers()) {
        // Queries, keys and values land at offsets 0, nd and 2·nd of m_c, each n × d with row
        // stride d.
        product(n, layer.attention.query.weight, m_a.data(), m_c.data());
        product(n, layer.attention.key.weight, m_a.data(), m_c.data() + nd);
        product(n, layer.attention.value.weight, m_a.data(), m_c.data() + 2 * nd);
        // For each head, the scores Q·Kᵀ (n × n, inner size dh) go to m_b, then scores · V writes
        // that head's dh columns of m_a.
        for (int head = 0; head < h.nAudioHead; ++head) {
            const auto offset = static_cast<size_t>(head * dh);
            const ProductOperand keys {.values = m_c.data() + nd + offset, .stride = columns, .transposed = true};
            layers::gemm(m_pool, n, n, dh, 1.0f, m_c.data() + offset, columns, keys, m_b.data(), positions, m_weights);
            const ProductOperand values {.values = m_c.data() + 2 * nd + offset, .stride = columns};
            layers::gemm(m_pool, n, dh, n, 1.0f, m_b.data(), positions, values, m_a.data() + offset, columns,
                         m_weights);
        }
        product(n, layer.attention.out.weight, m_a.data(), m_c.data());
        product(n, layer.mlpIn.weight, m_a.data(), m_c.data());
        product(n, layer.mlpOut.weight, m_c.data(), m_a.data());
    }
}

void Rig::encoder(int positions) { m_encoder.encode(m_window, positions); }

void Rig::decoderToken()
{
    const int limit = m_model->hyperparameters().nTextCtx - 1;
    // The first call and any call at nTextCtx − 1 restart from three prompt tokens, with logits
    // for the last only, so steps never run past the text context.
    if (m_decoder.position() == 0 || m_decoder.position() >= limit) {
        const int last = 2;
        m_decoder.start(std::span<const int32_t>(m_tokens.data(), 3), std::span<const int>(&last, 1));
    }
    // Feeds the prompt token at the current position modulo promptLength, which stays a valid
    // m_tokens index.
    m_decoder.next(m_tokens[static_cast<size_t>(m_decoder.position() % promptLength)]);
}

void Rig::prompt(int count)
{
    // count must be between 1 and promptLength, since the span reads that many of m_tokens.
    const int last = count - 1;
    m_decoder.start(std::span<const int32_t>(m_tokens.data(), static_cast<size_t>(count)),
                    std::span<const int>(&last, 1));
}

void Rig::clip()
{
    const Hyperparameters &h = m_model->hyperparameters();
    const LogMelSpectrogram spectrogram(m_audio, m_model->file().melFilters(), h.nMels, &m_pool);
    // A new window decoder on each call means every timed clip includes its own spectrogram,
    // encoding and setup, not just the token steps.
    ModelWindowDecoder window(m_model, spectrogram, FramesPastAudio::logMelOfSilence, AudioContext::automatic, &m_pool);
    window.encodeWindow(0, spectrogram.audioFrameCount());
    const std::vector<int32_t> initial = {m_tokens[0], m_tokens[1]};
    const int positions[] = {0, 1};
    // Starts with two tokens at positions 0 and 1, then steps 15 more tokens taken from indices 2
    // to 16.
    window.start(initial, positions);
    for (int i = 0; i < 15; ++i)
        window.next(m_tokens[static_cast<size_t>(2 + i)]);
}

Measures measure(Rig &rig)
{
    Measures m;
    // Each workload runs once untimed before its best-of-five, so first-touch costs stay out of
    // the numbers.
    rig.encoderProducts(); // warm: pages of the weights, the pool's threads
    m.encoderProducts = best(5, [&] { rig.encoderProducts(); });
    rig.encoder();
    m.encoder = best(5, [&] { rig.encoder(); });
    // Eight steps first move the decoder past its restart, so the timed steps are ordinary
    // single-token steps.
    for (int i = 0; i < 8; ++i)
        rig.decoderToken();
    constexpr int tokens = 64;
    // Each run times 64 steps and the result is divided by 64, giving milliseconds per token; a
    // restart can fall inside the runs.
    m.token = best(5,
                   [&] {
                       for (int i = 0; i < tokens; ++i)
                           rig.decoderToken();
                   })
        / tokens;
    // tokenF32 stays 0 unless this branch runs. The halves preference is set back afterwards, so
    // later measures use the default path.
    if (!rig.model().keepsHalves()) {
        rig.setPreferHalves(false);
        for (int i = 0; i < 8; ++i)
            rig.decoderToken();
        m.tokenF32 = best(5,
                          [&] {
                              for (int i = 0; i < tokens; ++i)
                                  rig.decoderToken();
                          })
            / tokens;
        rig.setPreferHalves(true);
    }
    // One 256-token prompt divided by its length gives the cost per prompt token.
    m.promptToken = best(5, [&] { rig.prompt(promptLength); }) / promptLength;
    rig.clip();
    m.clip = best(5, [&] { rig.clip(); });
    return m;
}

void printTable(std::ostream &out, int threads, const std::vector<std::pair<ModelShape, Measures>> &rows)
{
    out << "CPU: " << cpuModel() << "\nthreads: " << threads
        << " (the pool's, the only ones: each product split in blocks across them)\nkernels: "
        << kernelPathDescription() << "\n\n";
    out << "milliseconds, best of 5 runs; ref: the reference at this thread count where known\n";
    out << std::left << std::setw(10) << "model" << std::right << std::setw(9) << "(a) gemm" << std::setw(9) << "ref"
        << std::setw(12) << "(b) encoder" << std::setw(8) << "ref" << std::setw(7) << "b/a" << std::setw(11)
        << "(c) token" << std::setw(9) << "f32" << std::setw(7) << "ref" << std::setw(10) << "prompt/t" << std::setw(7)
        << "ref" << std::setw(11) << "(d) 5 s" << '\n';
    const auto number = [](double v, int precision) {
        std::ostringstream s;
        s << std::fixed << std::setprecision(precision) << v;
        return s.str();
    };
    for (const auto &[shape, m] : rows) {
        const Reference *ref = nullptr;
        // Thread counts absent from the table leave ref null, and every reference cell then prints
        // "-".
        for (const Reference &r : references) {
            if (shape.name == r.model && r.threads == threads)
                ref = &r;
        }
        // A zero reference, such as an unmeasured products time, also prints "-".
        const auto refText = [&](double v, int precision) { return ref && v > 0 ? number(v, precision) : "-"; };
        // Each field's width repeats the header's width for the same column, so the two must
        // change together.
        out << std::left << std::setw(10) << shape.name << std::right << std::setw(9) << number(m.encoderProducts, 1)
            << std::setw(9) << refText(ref ? ref->products : 0, 0) << std::setw(12) << number(m.encoder, 1)
            << std::setw(8) << refText(ref ? ref->encoder : 0, 0) << std::setw(7)
            << number(m.encoder / m.encoderProducts, 2) << std::setw(11) << number(m.token, 2) << std::setw(9)
            << (m.tokenF32 > 0 ? number(m.tokenF32, 2) : std::string("-")) << std::setw(7)
            << refText(ref ? ref->token : 0, 2) << std::setw(10) << number(m.promptToken, 3) << std::setw(7)
            << refText(ref ? ref->promptToken : 0, 2) << std::setw(11) << number(m.clip, 1) << '\n';
    }
    out << "\n(c) token: single tokens through the f16 weights (the engine's path); f32: through f32 products\n"
           "targets: (b) <= 1.3 x (a); (c) at or under the reference; (d) tiny.en <= 100 ms\n";
}

} // namespace whisper::bench
