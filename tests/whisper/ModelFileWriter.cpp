/*
 * Builds and serializes model files for tests. complete() fills a ModelFileWriter with
 * hyperparameters, mel filter values, a placeholder vocabulary and every weight tensor, all drawn
 * from one pseudo-random sequence, so each build is byte-for-byte repeatable. A test may then edit
 * the public fields, or a tensor reached through find(), before bytes() lays everything out in
 * file order and write() puts those bytes on disk. toHalf gives the f16 encoding for weights
 * stored as halves. Integers and floats are copied in the machine's own byte order.
 */
#include "ModelFileWriter.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace whisper::test {

namespace {

// Appends the four bytes of value in host byte order, as memcpy copies them; bytes() uses it for
// every integer field.
void putI32(std::string &out, int32_t value)
{
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

struct Sequence
{
    // A fixed seed, so every complete() call yields the same values.
    uint32_t state = 12345;
    float next()
    {
        // Linear congruential step; the multiply and add wrap modulo 2^32 because state is
        // unsigned.
        state = state * 1664525u + 1013904223u;
        // Keeps the top 24 bits, which a float holds exactly, scales them to [0, 1) and shifts the
        // result to [-0.5, 0.5).
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
};

} // namespace

// Splits the float into its sign (moved to bit 15), its exponent rebiased from 127 to 15, and its
// 23-bit mantissa, of which the top 10 bits survive. For 1.0f, bits 0x3f800000 give exponent 127 -
// 127 + 15 = 15 and mantissa 0, so the result is 15 << 10 = 0x3c00.
uint16_t toHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = bits & 0x7fffffu;
    // An all-ones float exponent means infinity or NaN; a NaN gets bit 0x200 set so its half
    // mantissa stays nonzero and it doesn't become infinity.
    if (((bits >> 23) & 0xff) == 0xff)
        return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
    // Too large for the half range, so the result is infinity of the same sign.
    if (exponent >= 31)
        return static_cast<uint16_t>(sign | 0x7c00u);
    // Below the smallest normal half the value becomes subnormal; under -10 it is less than half
    // the smallest subnormal step, so it rounds to signed zero.
    if (exponent <= 0) {
        if (exponent < -10)
            return static_cast<uint16_t>(sign);
        // Restores the implicit leading one so it shifts down with the rest. With exponent 0 the
        // shift is 14, and the 24-bit mantissa keeps its top 10 bits, which are the subnormal's
        // fraction in units of 2^-24.
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        // Rounds to nearest on the bits shifted out, with ties going to even.
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    // Ties go to even. When the mantissa is all ones, the added one carries into the exponent, and
    // from the largest finite half 0x7bff the result becomes 0x7c00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half; // may carry into the exponent, which is the right rounding
    return static_cast<uint16_t>(sign | half);
}

// Small sizes keep the generated file tiny; complete() uses ftype to decide whether matrices are
// stored as halves.
Hyperparameters ModelFileWriter::tinyHyperparameters(int32_t ftype)
{
    Hyperparameters h;
    h.nVocab = 51864;
    h.nAudioCtx = 6;
    h.nAudioState = 8;
    h.nAudioHead = 2;
    h.nAudioLayer = 1;
    h.nTextCtx = 6;
    h.nTextState = 8;
    h.nTextHead = 2;
    h.nTextLayer = 1;
    h.nMels = 80;
    h.ftype = ftype;
    return h;
}

ModelFileWriter ModelFileWriter::complete(const Hyperparameters &h, int32_t vocabularyCount)
{
    ModelFileWriter writer;
    writer.hparams = h;
    writer.melBands = h.nMels;
    Sequence sequence;
    // One row of 201 values per mel band, matching the default melColumns; next() + 0.5 puts each
    // value in [0, 1).
    writer.melFilters.resize(static_cast<size_t>(h.nMels) * 201);
    for (float &value : writer.melFilters)
        value = sequence.next() + 0.5f;

    // Default vocabulary size: 50256 when nVocab is 51864 and 50257 otherwise. Any negative
    // vocabularyCount asks for this default.
    const int32_t eot = h.nVocab == 51864 ? 50256 : 50257;
    const int32_t count = vocabularyCount < 0 ? eot : vocabularyCount;
    for (int32_t i = 0; i < count; ++i)
        writer.vocabulary.push_back("<" + std::to_string(i) + ">");

    // The test is ftype % 1000 == 1, so both 1 and 1001 select halves.
    const bool f16 = h.ftype % 1000 == 1;
    const int32_t d = h.nAudioState;
    // Every tensor draws its values from the shared sequence in the order add is called, so
    // inserting or reordering calls changes the data of every later tensor. shape is given
    // outermost first and stored reversed in ne, so {nVocab, d} is written as ne {d, nVocab}.
    const auto add = [&](const std::string &name, std::vector<int32_t> shape, bool keepF32 = false) {
        WrittenTensor tensor;
        tensor.name = name;
        tensor.ne.assign(shape.rbegin(), shape.rend());
        // Only tensors of two or more dimensions become halves, and keepF32 holds the conv biases
        // and positional embeddings at f32; one-dimensional biases and norms stay f32.
        tensor.type = (f16 && shape.size() >= 2 && !keepF32) ? 1 : 0;
        size_t elements = 1;
        for (int32_t n : shape)
            elements *= static_cast<size_t>(n);
        // The byte size is elements × 2 for halves or × 4 for f32; for example, an {8, 8} weight
        // stored as halves takes 128 bytes.
        tensor.data.resize(elements * (tensor.type == 1 ? 2 : 4));
        for (size_t i = 0; i < elements; ++i) {
            const float value = sequence.next();
            if (tensor.type == 1) {
                const uint16_t half = toHalf(value);
                std::memcpy(tensor.data.data() + 2 * i, &half, 2);
            } else {
                std::memcpy(tensor.data.data() + 4 * i, &value, 4);
            }
        }
        writer.tensors.push_back(std::move(tensor));
    };
    const auto layerNorm = [&](const std::string &prefix) {
        add(prefix + ".weight", {d});
        add(prefix + ".bias", {d});
    };
    const auto attention = [&](const std::string &prefix) {
        add(prefix + ".query.weight", {d, d});
        add(prefix + ".query.bias", {d});
        add(prefix + ".key.weight", {d, d});
        add(prefix + ".value.weight", {d, d});
        add(prefix + ".value.bias", {d});
        add(prefix + ".out.weight", {d, d});
        add(prefix + ".out.bias", {d});
    };
    const auto mlp = [&](const std::string &prefix) {
        add(prefix + ".0.weight", {4 * d, d});
        add(prefix + ".0.bias", {4 * d});
        add(prefix + ".2.weight", {d, 4 * d});
        add(prefix + ".2.bias", {d});
    };

    // The order of adds is the order the tensors appear in the file. With nAudioLayer L and
    // nTextLayer T, the file holds 11 + 15·L + 24·T tensors.
    add("encoder.conv1.weight", {d, h.nMels, 3});
    add("encoder.conv1.bias", {d, 1}, true);
    add("encoder.conv2.weight", {d, d, 3});
    add("encoder.conv2.bias", {d, 1}, true);
    add("encoder.positional_embedding", {h.nAudioCtx, d}, true);
    for (int32_t i = 0; i < h.nAudioLayer; ++i) {
        const std::string block = "encoder.blocks." + std::to_string(i);
        layerNorm(block + ".attn_ln");
        attention(block + ".attn");
        layerNorm(block + ".mlp_ln");
        mlp(block + ".mlp");
    }
    layerNorm("encoder.ln_post");
    // The first dimension is nVocab, not the vocabulary count, so this tensor keeps its full size
    // even when fewer tokens are written.
    add("decoder.token_embedding.weight", {h.nVocab, d});
    add("decoder.positional_embedding", {h.nTextCtx, d}, true);
    for (int32_t i = 0; i < h.nTextLayer; ++i) {
        const std::string block = "decoder.blocks." + std::to_string(i);
        layerNorm(block + ".attn_ln");
        attention(block + ".attn");
        layerNorm(block + ".cross_attn_ln");
        attention(block + ".cross_attn");
        layerNorm(block + ".mlp_ln");
        mlp(block + ".mlp");
    }
    layerNorm("decoder.ln");
    return writer;
}

// Returns the first tensor with this name as a pointer into tensors, which pushing more tensors
// can invalidate; an unknown name throws invalid_argument.
WrittenTensor *ModelFileWriter::find(const std::string &name)
{
    for (WrittenTensor &tensor : tensors) {
        if (tensor.name == name)
            return &tensor;
    }
    throw std::invalid_argument("no tensor " + name);
}

// Writes, in order: the magic; the eleven header integers; melBands and melColumns; the raw filter
// floats; the token count with each token's length and bytes; then, for each tensor, its dimension
// count, name length, type, ne values, name and data. No count is compared with another here,
// which lets a test write mismatched files.
std::string ModelFileWriter::bytes() const
{
    std::string out;
    char magicBytes[4];
    std::memcpy(magicBytes, &magic, 4);
    out.append(magicBytes, 4);
    for (int32_t value :
         {hparams.nVocab, hparams.nAudioCtx, hparams.nAudioState, hparams.nAudioHead, hparams.nAudioLayer,
          hparams.nTextCtx, hparams.nTextState, hparams.nTextHead, hparams.nTextLayer, hparams.nMels, hparams.ftype})
        putI32(out, value);
    putI32(out, melBands);
    putI32(out, melColumns);
    out.append(reinterpret_cast<const char *>(melFilters.data()), melFilters.size() * sizeof(float));
    putI32(out, static_cast<int32_t>(vocabulary.size()));
    for (const std::string &token : vocabulary) {
        putI32(out, static_cast<int32_t>(token.size()));
        out += token;
    }
    for (const WrittenTensor &tensor : tensors) {
        putI32(out, static_cast<int32_t>(tensor.ne.size()));
        putI32(out, static_cast<int32_t>(tensor.name.size()));
        putI32(out, tensor.type);
        for (int32_t n : tensor.ne)
            putI32(out, n);
        out += tensor.name;
        out += tensor.data;
    }
    return out;
}

void ModelFileWriter::write(const std::string &path) const
{
    // Truncates any existing file. A failed open leaves the stream failed, so the check after the
    // write reports that case as well.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string data = bytes();
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace whisper::test
