// A published Whisper model file ("ggml" format), mapped read-only and checked whole before
// anything reads a weight: hyperparameters, mel filters, vocabulary and the tensor table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace whisper {

struct Hyperparameters
{
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0;
};

enum class TensorType : int32_t { f32 = 0, f16 = 1 };

// One tensor of the file. ne is the file's order (PyTorch's shape reversed: ne[0] varies
// fastest); data points into the mapping and lives as long as the ModelFile.
struct TensorView
{
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> ne;
    const void *data = nullptr;
    size_t byteSize = 0;

    int64_t elementCount() const;
};

// A file that cannot be used; what() names its first fault.
class ModelFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ModelFile
{
public:
    // Maps and checks the file; throws ModelFileError naming the first fault.
    static std::shared_ptr<const ModelFile> open(const std::string &path);

    ~ModelFile();
    ModelFile(const ModelFile &) = delete;
    ModelFile &operator=(const ModelFile &) = delete;

    const Hyperparameters &hyperparameters() const { return m_hparams; }
    // n_mel rows of 201 values: the mel filter bank, a row per band.
    int32_t melBandCount() const { return m_melBands; }
    const std::vector<float> &melFilters() const { return m_melFilters; }
    // Entry i is the raw bytes of token i (its BPE rank when below eot).
    const std::vector<std::string> &vocabulary() const { return m_vocabulary; }
    const std::vector<TensorView> &tensors() const { return m_tensors; }
    // The tensor of that name; throws ModelFileError when there is none.
    const TensorView &tensor(std::string_view name) const;

    // Reads the whole file into memory and maps every page of it, so that no product faults on
    // its weights later; stopped() is asked between steps of a few megabytes. False when it
    // stopped before the end.
    bool pageIn(const std::function<bool()> &stopped = {}) const;
    size_t mappedSize() const { return m_mappingSize; }

private:
    ModelFile() = default;

    Hyperparameters m_hparams;
    int32_t m_melBands = 0;
    std::vector<float> m_melFilters;
    std::vector<std::string> m_vocabulary;
    std::vector<TensorView> m_tensors;
    const void *m_mapping = nullptr;
    size_t m_mappingSize = 0;
};

} // namespace whisper
