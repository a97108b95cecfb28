// A loaded Whisper model: the checked file and its weights ready for the products. The file's f16
// matrices stay as mapped (loading reads no big weight; the mapping is the only copy), widened a
// matrix at a time into the caller's scratch where a product needs f32; f32 on request widens
// them all once at load. Immutable once loaded: one instance is shared by every decode, on any
// thread.
#pragma once

#include "whisper/Buffer.h"
#include "whisper/ModelFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace whisper {

// A weight matrix, PyTorch's [rows, cols] in row-major order.
struct Matrix
{
    int64_t rows = 0;
    int64_t cols = 0;
    const float *f32 = nullptr; // when held as f32
    const unsigned char *f16 = nullptr; // the file's halves, of any alignment, when it has them

    // Rows [first, first + count) as f32: the held values, or widened into scratch.
    const float *rowValues(int64_t first, int64_t count, Buffer &scratch) const;
    const float *values(Buffer &scratch) const { return rowValues(0, rows, scratch); }
};

struct Linear
{
    Matrix weight;
    const float *bias = nullptr; // none for the attention key
};

struct LayerNormWeights
{
    const float *gain = nullptr;
    const float *bias = nullptr;
};

struct AttentionWeights
{
    Linear query;
    Linear key;
    Linear value;
    Linear out;
};

struct TransformerLayer
{
    LayerNormWeights attentionNorm;
    AttentionWeights attention;
    LayerNormWeights crossAttentionNorm; // decoder only
    AttentionWeights crossAttention; // decoder only
    LayerNormWeights mlpNorm;
    Linear mlpIn;
    Linear mlpOut;
};

enum class WeightPrecision {
    automatic, // the file's: its halves kept as mapped
    f32, // every matrix widened at load (twice the memory)
    f16,
};

struct ModelLoadOptions
{
    WeightPrecision precision = WeightPrecision::automatic;
    // How messages name the model; the file's path when empty.
    std::string name;
    // Bytes of memory the model may take; /proc/meminfo's MemAvailable when unset.
    std::optional<uint64_t> availableMemory;
};

// The model would not fit in the memory available; what() names it.
class ModelMemoryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Model
{
public:
    // Rows of a half-precision token embedding widened at once for the logits.
    static constexpr int64_t logitRowsPerBlock = 4096;

    // Opens, checks and prepares a model file. Throws ModelFileError for a file that cannot be
    // used and ModelMemoryError when its weights and working memory would not fit.
    static std::shared_ptr<const Model> load(const std::string &path, const ModelLoadOptions &options = {});
    static std::shared_ptr<const Model> load(std::shared_ptr<const ModelFile> file,
                                             const ModelLoadOptions &options = {});

    // What the weights and one decode's working memory take, in bytes.
    static uint64_t requiredMemory(const ModelFile &file, bool keepHalves);

    const ModelFile &file() const { return *m_file; }
    const Hyperparameters &hyperparameters() const { return m_file->hyperparameters(); }
    bool keepsHalves() const { return m_keepsHalves; }

    const Matrix &conv1() const { return m_conv1; }
    const float *conv1Bias() const { return m_conv1Bias; }
    const Matrix &conv2() const { return m_conv2; }
    const float *conv2Bias() const { return m_conv2Bias; }
    const float *audioPositions() const { return m_audioPositions; }
    const std::vector<TransformerLayer> &encoderLayers() const { return m_encoderLayers; }
    const LayerNormWeights &encoderNorm() const { return m_encoderNorm; }

    const Matrix &tokenEmbedding() const { return m_tokenEmbedding; }
    const float *textPositions() const { return m_textPositions; }
    const std::vector<TransformerLayer> &decoderLayers() const { return m_decoderLayers; }
    const LayerNormWeights &decoderNorm() const { return m_decoderNorm; }

private:
    Model() = default;

    const float *vector(std::string_view name);
    Matrix matrix(std::string_view name);
    Linear linear(const std::string &name, bool bias = true);
    LayerNormWeights layerNorm(const std::string &name);
    AttentionWeights attention(const std::string &name);

    std::shared_ptr<const ModelFile> m_file;
    bool m_keepsHalves = false;
    std::vector<float> m_storage; // every tensor held as f32
    size_t m_used = 0;

    Matrix m_conv1;
    const float *m_conv1Bias = nullptr;
    Matrix m_conv2;
    const float *m_conv2Bias = nullptr;
    const float *m_audioPositions = nullptr;
    std::vector<TransformerLayer> m_encoderLayers;
    LayerNormWeights m_encoderNorm;
    Matrix m_tokenEmbedding;
    const float *m_textPositions = nullptr;
    std::vector<TransformerLayer> m_decoderLayers;
    LayerNormWeights m_decoderNorm;
};

} // namespace whisper
