/*
 * Loads a checked model file into the weights the encoder and decoder read, after estimating the
 * memory needed and refusing to load when that exceeds what is available. load decides whether
 * halves stay mapped and sizes one f32 storage vector for every tensor that will be widened. It
 * then walks the encoder's and decoder's layers in a fixed order, reading each tensor through
 * vector or matrix, which hand out consecutive slices of that storage. requiredMemory applies the
 * same widening rule (widened), so its estimate follows what load allocates. Matrix::rowValues
 * gives the products f32 rows, either straight from storage or widened into the caller's scratch.
 */
#include "whisper/Model.h"

#include "whisper/Half.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace whisper {

namespace {

// Scans /proc/meminfo for the MemAvailable line, whose value is in kilobytes, and returns it in
// bytes; an unreadable file or a missing or unparsable line yields nullopt, and then load applies
// no limit.
std::optional<uint64_t> memAvailable()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            // 13 is the length of the "MemAvailable:" prefix; the stream skips the spaces before
            // the number.
            std::istringstream fields(line.substr(13));
            uint64_t kilobytes = 0;
            if (fields >> kilobytes)
                return kilobytes * 1024;
        }
    }
    return std::nullopt;
}

// Rounds to the nearest decimal megabyte: 1'499'999 bytes gives (1'499'999 + 500'000) / 1'000'000
// = 1 MB, and 1'500'000 gives 2 MB.
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + 500'000) / 1'000'000) + " MB"; }

// A tensor is held as f32 in the model's storage when the file already stores it as f32 or when
// halves are not kept; only an f16 tensor with keepHalves stays as mapped.
bool widened(const TensorView &tensor, bool keepHalves) { return tensor.type == TensorType::f32 || !keepHalves; }

// The buffers of one encode and one decode, in floats (Encoder.cpp and Decoder.cpp size them).
uint64_t workingFloats(const Hyperparameters &h)
{
    const uint64_t n = static_cast<uint64_t>(h.nAudioCtx);
    const uint64_t d = static_cast<uint64_t>(h.nAudioState);
    const uint64_t mels = static_cast<uint64_t>(h.nMels);
    const uint64_t layers = static_cast<uint64_t>(h.nTextLayer);
    // With, say, n = 10, d = 4 and 2 mels: 5·n·d = 200, max(4·n·d = 160, 6·n·mels = 120) = 160 and
    // n·n = 100, so the encoder needs 460 floats.
    const uint64_t encoder = 5 * n * d + std::max(4 * n * d, 6 * n * mels) + n * n;
    // Self-attention's caches in f32, cross-attention's keys and values in halves.
    const uint64_t decoder
        = 2 * layers * static_cast<uint64_t>(h.nTextCtx) * d + layers * n * d + 8 * static_cast<uint64_t>(h.nVocab);
    // The total is in floats; requiredMemory multiplies it by sizeof(float).
    return encoder + decoder;
}

} // namespace

const float *Matrix::rowValues(int64_t first, int64_t count, Buffer &scratch) const
{
    // With f32 values the result points into the held values at row first and count is not used;
    // only the half path widens count rows.
    const auto offset = static_cast<size_t>(first) * static_cast<size_t>(cols);
    if (f32)
        return f32 + offset;
    const size_t size = static_cast<size_t>(count) * static_cast<size_t>(cols);
    if (scratch.size() < size)
        scratch.resize(size);
    // f16 is a byte pointer and each half takes two bytes, so the element offset is doubled: row 3
    // of a 100-column matrix starts at byte 600.
    halfToFloat(f16 + 2 * offset, scratch.data(), size);
    return scratch.data();
}

// Starts from the working buffers and adds each tensor: four bytes an element when widened, its
// mapped bytes when kept as halves.
uint64_t Model::requiredMemory(const ModelFile &file, bool keepHalves)
{
    const Hyperparameters &h = file.hyperparameters();
    uint64_t bytes = workingFloats(h) * sizeof(float);
    uint64_t largestHalf = 0;
    for (const TensorView &t : file.tensors()) {
        if (widened(t, keepHalves)) {
            bytes += static_cast<uint64_t>(t.elementCount()) * sizeof(float);
            // The decoder's single tokens read its matrices' halves too: their pages stay in use.
            if (t.type == TensorType::f16 && t.name.rfind("decoder.", 0) == 0)
                bytes += t.byteSize;
        } else {
            // Mapped, but every page is read at each use; widened a matrix at a time, the token
            // embedding a block of rows at a time.
            bytes += t.byteSize;
            // For the token embedding, ne.front() is the length of a row, so with rows of 384
            // values at most 4096·384 elements are widened at once, or the whole tensor if it is
            // smaller.
            const bool embedding = t.name == "decoder.token_embedding.weight";
            const auto widenedAtOnce
                = embedding ? std::min(t.elementCount(), logitRowsPerBlock * t.ne.front()) : t.elementCount();
            largestHalf = std::max(largestHalf, static_cast<uint64_t>(widenedAtOnce));
        }
    }
    // largestHalf is counted once, because the kept halves are widened one at a time into the same
    // scratch.
    return bytes + largestHalf * sizeof(float);
}

std::shared_ptr<const Model> Model::load(const std::string &path, const ModelLoadOptions &options)
{
    // The path becomes the name only when the caller gave none.
    ModelLoadOptions named = options;
    if (named.name.empty())
        named.name = path;
    return load(ModelFile::open(path), named);
}

std::shared_ptr<const Model> Model::load(std::shared_ptr<const ModelFile> file, const ModelLoadOptions &options)
{
    // automatic and f16 both keep the halves mapped; only f32 widens every tensor at load.
    bool keepHalves = false;
    switch (options.precision) {
    case WeightPrecision::automatic:
    case WeightPrecision::f16:
        keepHalves = true;
        break;
    case WeightPrecision::f32:
        break;
    }

    // The check runs before any storage is allocated, so a model that would not fit throws without
    // taking that memory.
    const uint64_t required = requiredMemory(*file, keepHalves);
    // A limit given by the caller takes precedence over /proc/meminfo; with neither, available is
    // empty and the check is skipped.
    const std::optional<uint64_t> available = options.availableMemory ? options.availableMemory : memAvailable();
    if (available && required > *available) {
        throw ModelMemoryError("Not enough memory for the model \"" + (options.name.empty() ? "?" : options.name)
                               + "\": it needs about " + megabytes(required) + " and " + megabytes(*available)
                               + " are available.");
    }

    // new rather than make_shared, because the constructor is private.
    std::shared_ptr<Model> model(new Model);
    model->m_file = std::move(file);
    model->m_keepsHalves = keepHalves;
    size_t floats = 0;
    for (const TensorView &t : model->m_file->tensors()) {
        if (widened(t, keepHalves))
            floats += static_cast<size_t>(t.elementCount());
    }
    // Sized once, before any tensor is read: vector hands out pointers into m_storage, so it must
    // not reallocate afterwards.
    model->m_storage.resize(floats);

    const Hyperparameters &h = model->hyperparameters();
    // Each name is looked up with ModelFile::tensor, which throws ModelFileError when the file has
    // no such tensor.
    model->m_conv1 = model->matrix("encoder.conv1.weight");
    model->m_conv1Bias = model->vector("encoder.conv1.bias");
    model->m_conv2 = model->matrix("encoder.conv2.weight");
    model->m_conv2Bias = model->vector("encoder.conv2.bias");
    model->m_audioPositions = model->vector("encoder.positional_embedding");
    for (int32_t i = 0; i < h.nAudioLayer; ++i) {
        const std::string block = "encoder.blocks." + std::to_string(i);
        TransformerLayer layer;
        layer.attentionNorm = model->layerNorm(block + ".attn_ln");
        layer.attention = model->attention(block + ".attn");
        layer.mlpNorm = model->layerNorm(block + ".mlp_ln");
        layer.mlpIn = model->linear(block + ".mlp.0");
        layer.mlpOut = model->linear(block + ".mlp.2");
        model->m_encoderLayers.push_back(layer);
    }
    model->m_encoderNorm = model->layerNorm("encoder.ln_post");

    model->m_tokenEmbedding = model->matrix("decoder.token_embedding.weight");
    model->m_textPositions = model->vector("decoder.positional_embedding");
    for (int32_t i = 0; i < h.nTextLayer; ++i) {
        const std::string block = "decoder.blocks." + std::to_string(i);
        TransformerLayer layer;
        layer.attentionNorm = model->layerNorm(block + ".attn_ln");
        layer.attention = model->attention(block + ".attn");
        layer.crossAttentionNorm = model->layerNorm(block + ".cross_attn_ln");
        layer.crossAttention = model->attention(block + ".cross_attn");
        layer.mlpNorm = model->layerNorm(block + ".mlp_ln");
        layer.mlpIn = model->linear(block + ".mlp.0");
        layer.mlpOut = model->linear(block + ".mlp.2");
        model->m_decoderLayers.push_back(layer);
    }
    model->m_decoderNorm = model->layerNorm("decoder.ln");
    return model;
}

// Copies (f32) or widens (f16) a tensor into the aligned storage: the file has no padding, so
// its values may sit at any address.
const float *Model::vector(std::string_view name)
{
    // Takes the next count floats of m_storage; comparing count with what is left, rather than
    // adding it to m_used, keeps the check free of overflow.
    const TensorView &t = m_file->tensor(name);
    const auto count = static_cast<size_t>(t.elementCount());
    if (count > m_storage.size() - m_used)
        throw std::logic_error("tensor " + t.name + " read twice into the model's storage");
    float *to = m_storage.data() + m_used;
    m_used += count;
    if (t.type == TensorType::f32)
        std::memcpy(to, t.data, count * sizeof(float));
    else
        halfToFloat(static_cast<const unsigned char *>(t.data), to, count);
    return to;
}

Matrix Model::matrix(std::string_view name)
{
    const TensorView &t = m_file->tensor(name);
    Matrix m;
    // The file's ne is PyTorch's shape reversed: its last is the number of rows, the rest make
    // a row (a convolution's kernel flattened as [input channel][tap]).
    m.rows = t.ne.back();
    // rows times cols covers every element: a convolution's ne of [3, mels, d] gives rows = d and
    // cols = 3·mels.
    m.cols = t.elementCount() / m.rows;
    // The halves stay reachable even when widened: the decoder's single tokens read half as
    // many bytes through them.
    if (t.type == TensorType::f16)
        m.f16 = static_cast<const unsigned char *>(t.data);
    // A widened f16 matrix ends up with both pointers set, an f32 tensor with f32 only, and a
    // kept-half tensor with f16 only.
    if (widened(t, m_keepsHalves))
        m.f32 = vector(name);
    return m;
}

Linear Model::linear(const std::string &name, bool bias)
{
    Linear l;
    // bias is false only for the attention key.
    l.weight = matrix(name + ".weight");
    if (bias)
        l.bias = vector(name + ".bias");
    return l;
}

LayerNormWeights Model::layerNorm(const std::string &name)
{
    // The elements of a braced list are evaluated left to right, so .weight becomes the gain and
    // .bias the bias, taking slices of storage in that order.
    return {vector(name + ".weight"), vector(name + ".bias")};
}

AttentionWeights Model::attention(const std::string &name)
{
    // The projections are read in the order query, key, value, out; only key is read without a
    // bias.
    return {linear(name + ".query"), linear(name + ".key", false), linear(name + ".value"), linear(name + ".out")};
}

} // namespace whisper
