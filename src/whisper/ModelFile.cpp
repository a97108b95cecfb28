/*
 * Maps a model file read-only and checks it fully before handing it out: the magic,
 * hyperparameters within bounds, the mel filters, the vocabulary, and then every tensor header
 * against the set that expectedTensors derives from the hyperparameters. Reader walks the mapping
 * front to back and throws on any read past the end, naming the field it was reading. Mel filters
 * and token strings are copied out, but tensor data stays in the mapping, with each TensorView
 * pointing at its bytes, so the ModelFile must outlive every pointer taken from it. pageIn can
 * bring the whole mapping into memory ahead of use, and tensor finds a view by name.
 */
#include "whisper/ModelFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

// Values are memcpy'd straight from the file's bytes, so the little-endian numbers come out right
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the model file is read in place, little-endian");

namespace whisper {

namespace {

constexpr uint32_t modelMagic = 0x67676d6c;
constexpr int32_t melFilterColumns = 201;
// Generous bounds on every count the file states, so that no product of them can overflow.
constexpr int32_t maxDimension = 1 << 20;
constexpr int32_t maxLayers = 256;
constexpr int32_t maxTensorNameLength = 256;
constexpr int32_t maxTensorDimensions = 4;

// seen marks a tensor already read, so that a duplicate is refused when it appears and a missing
// one is reported after the last tensor.
struct ExpectedTensor
{
    std::vector<int64_t> ne; // the file's order
    TensorType type = TensorType::f32;
    bool seen = false;
};

// Bounds-checked reading of the mapping; every failure names what was being read.
class Reader
{
public:
    // The reader only moves forward; offset starts at zero, the file's first byte.
    Reader(const unsigned char *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    size_t offset() const { return m_offset; }
    size_t remaining() const { return m_size - m_offset; }
    bool atEnd() const { return m_offset == m_size; }

    // memcpy rather than a pointer cast, because the field may sit at any address.
    int32_t i32(const std::string &what)
    {
        int32_t value;
        std::memcpy(&value, take(sizeof value, what), sizeof value);
        return value;
    }

    uint32_t u32(const std::string &what)
    {
        uint32_t value;
        std::memcpy(&value, take(sizeof value, what), sizeof value);
        return value;
    }

    // Returns a pointer into the mapping and moves past count bytes; comparing count with
    // remaining(), rather than adding it to the offset, keeps the bounds check free of overflow.
    const unsigned char *take(size_t count, const std::string &what)
    {
        if (count > remaining())
            throw ModelFileError("truncated file: " + what + " ends past the end of the file (offset "
                                 + std::to_string(m_offset) + ")");
        const unsigned char *at = m_data + m_offset;
        m_offset += count;
        return at;
    }

private:
    const unsigned char *m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// Formats a shape as [a, b, c] for error messages.
std::string shapeText(const std::vector<int64_t> &ne)
{
    std::string text = "[";
    for (size_t i = 0; i < ne.size(); ++i) {
        if (i)
            text += ", ";
        text += std::to_string(ne[i]);
    }
    return text + "]";
}

const char *typeName(TensorType type) { return type == TensorType::f16 ? "f16" : "f32"; }

// Every tensor the hyperparameters call for, with its shape in the file's order and its type:
// f16 files keep 1-D tensors, the conv biases and the positional embeddings in f32.
std::map<std::string, ExpectedTensor, std::less<>> expectedTensors(const Hyperparameters &h, TensorType weightType)
{
    std::map<std::string, ExpectedTensor, std::less<>> tensors;
    const int64_t d = h.nAudioState;
    // Each shape is written in PyTorch's order and reversed to the file's: {4·d, d} becomes ne [d,
    // 4·d]. A tensor with fewer than two dimensions, or one marked keepF32, is expected in f32;
    // every other tensor is expected in the file's weight type.
    const auto add = [&](const std::string &name, std::vector<int64_t> pytorchShape, bool keepF32 = false) {
        std::vector<int64_t> ne(pytorchShape.rbegin(), pytorchShape.rend());
        const TensorType type = (ne.size() < 2 || keepF32) ? TensorType::f32 : weightType;
        tensors.emplace(name, ExpectedTensor {std::move(ne), type, false});
    };
    const auto layerNorm = [&](const std::string &prefix) {
        add(prefix + ".weight", {d});
        add(prefix + ".bias", {d});
    };
    const auto attention = [&](const std::string &prefix) {
        // query, value and out each carry a bias; the key weight is added alone, so a key bias in
        // the file fails as an unknown tensor.
        for (const char *part : {".query", ".value", ".out"}) {
            add(prefix + part + ".weight", {d, d});
            add(prefix + part + ".bias", {d});
        }
        add(prefix + ".key.weight", {d, d});
    };
    const auto mlp = [&](const std::string &prefix) {
        add(prefix + ".0.weight", {4 * d, d});
        add(prefix + ".0.bias", {4 * d});
        add(prefix + ".2.weight", {d, 4 * d});
        add(prefix + ".2.bias", {d});
    };

    add("encoder.conv1.weight", {d, h.nMels, 3});
    // The conv biases have two dimensions, [d, 1], so without keepF32 an f16 file would be
    // expected to hold them in f16.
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
    return tensors;
}

// The bounds are inclusive: low and high themselves are accepted.
void checkRange(const char *name, int32_t value, int32_t low, int32_t high)
{
    if (value < low || value > high)
        throw ModelFileError(std::string("hyperparameter ") + name + " is " + std::to_string(value) + ", outside "
                             + std::to_string(low) + "…" + std::to_string(high));
}

void checkHyperparameters(const Hyperparameters &h)
{
    // The special tokens follow from the vocabulary size: English-only 51864, multilingual 51865 and 51866.
    if (h.nVocab < 51864 || h.nVocab > 51866)
        throw ModelFileError("unsupported vocabulary size " + std::to_string(h.nVocab));
    checkRange("n_audio_ctx", h.nAudioCtx, 1, maxDimension);
    // The width is held to a quarter of maxDimension, which keeps the MLP's 4·d within that bound.
    checkRange("n_audio_state", h.nAudioState, 1, maxDimension / 4);
    checkRange("n_audio_head", h.nAudioHead, 1, maxDimension);
    checkRange("n_audio_layer", h.nAudioLayer, 1, maxLayers);
    checkRange("n_text_ctx", h.nTextCtx, 1, maxDimension);
    checkRange("n_text_state", h.nTextState, 1, maxDimension / 4);
    checkRange("n_text_head", h.nTextHead, 1, maxDimension);
    checkRange("n_text_layer", h.nTextLayer, 1, maxLayers);
    checkRange("n_mels", h.nMels, 1, 1024);
    // expectedTensors builds every shape from nAudioState alone, so the two widths must agree.
    if (h.nAudioState != h.nTextState)
        throw ModelFileError("n_audio_state " + std::to_string(h.nAudioState) + " and n_text_state "
                             + std::to_string(h.nTextState) + " disagree");
    if (h.nAudioState % h.nAudioHead != 0)
        throw ModelFileError("n_audio_state " + std::to_string(h.nAudioState) + " is not a multiple of n_audio_head "
                             + std::to_string(h.nAudioHead));
    if (h.nTextState % h.nTextHead != 0)
        throw ModelFileError("n_text_state " + std::to_string(h.nTextState) + " is not a multiple of n_text_head "
                             + std::to_string(h.nTextHead));
    // Refused first, so that the remainder below is never negative.
    if (h.ftype < 0)
        throw ModelFileError("invalid ftype " + std::to_string(h.ftype));
    // Only the remainder modulo 1000 matters: 0 makes the weights f32 and 1 makes them f16 (see
    // the weight type in open); every other remainder is refused.
    const int32_t type = h.ftype % 1000;
    if (type != 0 && type != 1)
        throw ModelFileError("quantized model (ftype " + std::to_string(h.ftype) + ") is not supported");
}

} // namespace

// The product of the dimensions; an empty ne gives 1.
int64_t TensorView::elementCount() const
{
    int64_t count = 1;
    for (int64_t n : ne)
        count *= n;
    return count;
}

// Unmapping ends the life of every TensorView's data and of every half pointer taken from the
// file.
ModelFile::~ModelFile()
{
    if (m_mapping)
        ::munmap(const_cast<void *>(m_mapping), m_mappingSize);
}

// Touches the mapping in steps so its pages are resident before the first product needs them.
// stopped is polled before each step; when it answers true, the function returns false and leaves
// the rest unread. It returns true once the whole mapping has been covered.
bool ModelFile::pageIn(const std::function<bool()> &stopped) const
{
    // 4 << 20 = 4'194'304 bytes a step; the last step takes whatever is left.
    constexpr size_t step = size_t(4) << 20;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    auto *begin = static_cast<unsigned char *>(const_cast<void *>(m_mapping));
    // The kernel reads ahead while the loop below maps what it has read.
    ::madvise(begin, m_mappingSize, MADV_WILLNEED);
    for (size_t offset = 0; offset < m_mappingSize; offset += step) {
        if (stopped && stopped())
            return false;
        const size_t length = std::min(step, m_mappingSize - offset);
        if (::madvise(begin + offset, length, MADV_POPULATE_READ) == 0)
            continue;
        // A kernel without it (before 5.14): a read per page does the same.
        unsigned char sum = 0;
        // Reading one byte per page brings that page in; the xor and the volatile store keep the
        // compiler from dropping the reads.
        for (size_t at = offset; at < offset + length; at += page)
            sum ^= *static_cast<volatile const unsigned char *>(begin + at);
        [[maybe_unused]] volatile unsigned char kept = sum;
    }
    return true;
}

std::shared_ptr<const ModelFile> ModelFile::open(const std::string &path)
{
    // The descriptor is closed right after mmap; the mapping keeps the file's contents reachable
    // without it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ModelFileError("cannot open " + path + ": " + std::strerror(errno));
    struct stat status
    {
    };
    // Only regular files, so that st_size is the number of bytes to map.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw ModelFileError(path + " is not a regular file");
    }
    const auto size = static_cast<size_t>(status.st_size);
    // At least the magic must fit, which also rules out asking mmap for zero bytes.
    if (size < sizeof(uint32_t)) {
        ::close(fd);
        throw ModelFileError("truncated file: " + path + " holds " + std::to_string(size) + " bytes");
    }
    // Read-only and private: nothing ever writes through the mapping.
    void *mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close, which may overwrite it.
    const int mapError = errno;
    ::close(fd);
    if (mapping == MAP_FAILED)
        throw ModelFileError("cannot map " + path + ": " + std::strerror(mapError));

    // From here the destructor unmaps, whatever the checks throw.
    std::shared_ptr<ModelFile> file(new ModelFile);
    file->m_mapping = mapping;
    file->m_mappingSize = size;
    Reader reader(static_cast<const unsigned char *>(mapping), size);

    // The layout is the magic, eleven i32 hyperparameters, the mel filters, the vocabulary, then
    // tensors up to the end of the file.
    const uint32_t magic = reader.u32("magic");
    if (magic != modelMagic)
        throw ModelFileError("not a model file: bad magic");

    Hyperparameters &h = file->m_hparams;
    for (auto [field, name] : std::initializer_list<std::pair<int32_t *, const char *>> {
             {&h.nVocab, "n_vocab"},
             {&h.nAudioCtx, "n_audio_ctx"},
             {&h.nAudioState, "n_audio_state"},
             {&h.nAudioHead, "n_audio_head"},
             {&h.nAudioLayer, "n_audio_layer"},
             {&h.nTextCtx, "n_text_ctx"},
             {&h.nTextState, "n_text_state"},
             {&h.nTextHead, "n_text_head"},
             {&h.nTextLayer, "n_text_layer"},
             {&h.nMels, "n_mels"},
             {&h.ftype, "ftype"},
         })
        *field = reader.i32(std::string("hyperparameter ") + name);
    // Checked before anything is sized from them, so the later products of counts stay in range.
    checkHyperparameters(h);

    const int32_t melBands = reader.i32("mel filter band count");
    const int32_t melColumns = reader.i32("mel filter length");
    if (melBands != h.nMels)
        throw ModelFileError("mel filters hold " + std::to_string(melBands) + " bands but n_mels is "
                             + std::to_string(h.nMels));
    if (melColumns != melFilterColumns)
        throw ModelFileError("mel filters hold " + std::to_string(melColumns) + " values a band, not "
                             + std::to_string(melFilterColumns));
    // bands × 201 floats, copied into m_melFilters so the filters are owned by the ModelFile
    // rather than pointing into the mapping.
    const size_t melCount = static_cast<size_t>(melBands) * melFilterColumns;
    const unsigned char *melData = reader.take(melCount * sizeof(float), "mel filters");
    file->m_melBands = melBands;
    file->m_melFilters.resize(melCount);
    std::memcpy(file->m_melFilters.data(), melData, melCount * sizeof(float));

    // The text tokens end where eot begins; some files add one leftover entry there.
    const int32_t eot = h.nVocab == 51864 ? 50256 : 50257;
    // With a 51864-token vocabulary the count must be 50256 or 50257; with the larger
    // vocabularies, 50257 or 50258.
    const int32_t tokenCount = reader.i32("vocabulary size");
    if (tokenCount != eot && tokenCount != eot + 1)
        throw ModelFileError("vocabulary holds " + std::to_string(tokenCount) + " tokens, expected "
                             + std::to_string(eot) + " or " + std::to_string(eot + 1));
    file->m_vocabulary.reserve(static_cast<size_t>(tokenCount));
    for (int32_t i = 0; i < tokenCount; ++i) {
        const std::string what = "token " + std::to_string(i);
        const int32_t length = reader.i32(what + " length");
        // Each token is a length followed by that many bytes; the length is capped at 1024, and an
        // empty token is allowed.
        if (length < 0 || length > 1024)
            throw ModelFileError(what + " has invalid length " + std::to_string(length));
        const auto *bytes = reinterpret_cast<const char *>(reader.take(static_cast<size_t>(length), what));
        file->m_vocabulary.emplace_back(bytes, static_cast<size_t>(length));
    }

    // Chooses the type that checkHyperparameters allowed: remainder 1 gives f16 and remainder 0
    // gives f32.
    const TensorType weightType = h.ftype % 1000 == 1 ? TensorType::f16 : TensorType::f32;
    auto expected = expectedTensors(h, weightType);
    file->m_tensors.reserve(expected.size());
    // Tensors must end exactly at the file's end: a tensor whose data crosses it, or trailing
    // bytes too short for a header, throw in take.
    while (!reader.atEnd()) {
        const std::string what = "tensor header at offset " + std::to_string(reader.offset());
        const int32_t dims = reader.i32(what);
        const int32_t nameLength = reader.i32(what);
        const int32_t type = reader.i32(what);
        // The dimension count and name length are bounded before anything is allocated or read
        // from them.
        if (dims < 1 || dims > maxTensorDimensions)
            throw ModelFileError(what + " has " + std::to_string(dims) + " dimensions");
        if (nameLength < 1 || nameLength > maxTensorNameLength)
            throw ModelFileError(what + " has a name of invalid length " + std::to_string(nameLength));
        std::vector<int64_t> ne(static_cast<size_t>(dims));
        for (auto &n : ne)
            n = reader.i32(what);
        const auto *nameBytes = reinterpret_cast<const char *>(reader.take(static_cast<size_t>(nameLength), what));
        std::string name(nameBytes, static_cast<size_t>(nameLength));

        // Any name outside the expected set is refused rather than skipped.
        const auto found = expected.find(name);
        if (found == expected.end())
            throw ModelFileError("unknown tensor '" + name + "'");
        ExpectedTensor &want = found->second;
        if (want.seen)
            throw ModelFileError("duplicate tensor '" + name + "'");
        // seen is set before the type and shape checks, but any failure throws and the file is
        // discarded, so that order changes nothing.
        want.seen = true;
        if (type != 0 && type != 1)
            throw ModelFileError("tensor '" + name + "' has quantized or unknown type " + std::to_string(type));
        const auto tensorType = static_cast<TensorType>(type);
        if (tensorType != want.type)
            throw ModelFileError("tensor '" + name + "' is " + typeName(tensorType) + ", expected "
                                 + typeName(want.type));
        // The vectors are compared with their lengths: a three-dimensional tensor given a fourth
        // dimension of 1 does not match.
        if (ne != want.ne)
            throw ModelFileError("tensor '" + name + "' has shape " + shapeText(ne) + ", expected "
                                 + shapeText(want.ne));

        TensorView view;
        view.name = std::move(name);
        view.type = tensorType;
        view.ne = std::move(ne);
        // The shape matched the hyperparameters, whose bounds keep this product in range.
        view.byteSize = static_cast<size_t>(view.elementCount()) * (tensorType == TensorType::f16 ? 2 : 4);
        // The data pointer stays inside the mapping, at whatever alignment the file gives it.
        view.data = reader.take(view.byteSize, "data of tensor '" + view.name + "'");
        file->m_tensors.push_back(std::move(view));
    }
    // Duplicates were refused above; this loop reports the first expected tensor, in name order,
    // that never appeared.
    for (const auto &[name, want] : expected) {
        if (!want.seen)
            throw ModelFileError("missing tensor '" + name + "'");
    }
    return file;
}

// A linear search by exact name over the tensors in file order; an unknown name throws
// ModelFileError rather than returning null.
const TensorView &ModelFile::tensor(std::string_view name) const
{
    for (const TensorView &view : m_tensors) {
        if (view.name == name)
            return view;
    }
    throw ModelFileError("no tensor '" + std::string(name) + "'");
}

} // namespace whisper
