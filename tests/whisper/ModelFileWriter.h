// Writes model files for tests: a complete, valid small model by default, which a test then
// damages (drops, renames, reshapes or retypes a tensor, cuts the file short).
#pragma once

#include "whisper/ModelFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace whisper::test {

struct WrittenTensor
{
    std::string name;
    int32_t type = 0; // 0 f32, 1 f16, anything else as given
    std::vector<int32_t> ne; // the file's order
    std::string data; // raw bytes as stored
};

struct ModelFileWriter
{
    uint32_t magic = 0x67676d6c;
    Hyperparameters hparams;
    int32_t melBands = 0;
    int32_t melColumns = 201;
    std::vector<float> melFilters;
    std::vector<std::string> vocabulary;
    std::vector<WrittenTensor> tensors;

    // A model with every tensor the hyperparameters call for, weights filled from a fixed
    // pseudo-random sequence (f16 where the published f16 files have it when ftype is 1).
    // The vocabulary holds `vocabularyCount` entries: "<i>" for id i unless given.
    static ModelFileWriter complete(const Hyperparameters &hparams, int32_t vocabularyCount = -1);
    // A tiny English-only model: n_vocab 51864, state 8, 2 heads, one layer each, 80 mels.
    static Hyperparameters tinyHyperparameters(int32_t ftype = 1);

    WrittenTensor *find(const std::string &name);
    std::string bytes() const;
    void write(const std::string &path) const;
};

// IEEE half precision, rounded to nearest.
uint16_t toHalf(float value);

} // namespace whisper::test
