/*
 * Tests ModelFile::open on files that ModelFileWriter builds in a temporary folder. Accepted
 * variants must read back their hyperparameters, mel filters, vocabulary and tensor views with the
 * writer's bytes. Each damaged variant must raise a ModelFileError whose text names its fault, and
 * cut or lengthened files must report truncation. Two more tests check the half-precision
 * conversion and paging a real fixture in step by step.
 */
#include "ModelFileWriter.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

using namespace whisper;
using whisper::test::ModelFileWriter;

namespace {

// Each call writes the same model.bin, replacing the last one, so one folder serves a whole loop.
std::string writeFile(const quill::test::TemporaryDataFolder &folder, const std::string &bytes)
{
    const std::string path = folder.filePath(QStringLiteral("model.bin")).toStdString();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Returns the error text, or "(opened)" when open succeeds. That string holds none of the expected
// messages, so the caller's find fails.
std::string openError(const std::string &path)
{
    try {
        ModelFile::open(path);
    } catch (const ModelFileError &error) {
        return error.what();
    }
    return "(opened)";
}

// Decodes an IEEE half with 5 exponent bits and 10 mantissa bits. Exponent 0 gives mantissa·2^-24;
// any other adds the implicit 1 and scales by 2^(exponent−25). So 0x3c00 (exponent 15, mantissa 0)
// gives 1024·2^-10 = 1.0.
float halfToFloat(uint16_t half)
{
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    float value = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                : std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (half & 0x8000) ? -value : value;
}

} // namespace

// nVocab goes into the header, and vocabularyCount is the number of tokens actually written. Each
// listed pair must open.
struct AcceptedCase
{
    const char *label;
    int32_t nVocab;
    int32_t ftype;
    int32_t vocabularyCount;
};

class ModelFileAccepted : public ::testing::TestWithParam<AcceptedCase>
{
};

TEST_P(ModelFileAccepted, readsEveryPart)
{
    const AcceptedCase &c = GetParam();
    Hyperparameters h = ModelFileWriter::tinyHyperparameters(c.ftype);
    h.nVocab = c.nVocab;
    ModelFileWriter writer = ModelFileWriter::complete(h, c.vocabularyCount);
    writer.vocabulary[0] = "!";
    writer.vocabulary[1] = std::string("\xe2\x80", 2); // half a character stays raw bytes
    quill::test::TemporaryDataFolder folder;
    const auto file = ModelFile::open(writeFile(folder, writer.bytes()));

    const Hyperparameters &read = file->hyperparameters();
    EXPECT_EQ(read.nVocab, c.nVocab);
    EXPECT_EQ(read.nAudioCtx, 6);
    EXPECT_EQ(read.nTextHead, 2);
    EXPECT_EQ(read.ftype, c.ftype);
    EXPECT_EQ(file->melBandCount(), 80);
    // The filters must come back value for value.
    EXPECT_EQ(file->melFilters(), writer.melFilters);
    ASSERT_EQ(file->vocabulary().size(), static_cast<size_t>(c.vocabularyCount));
    EXPECT_EQ(file->vocabulary()[1], std::string("\xe2\x80", 2));
    EXPECT_EQ(file->vocabulary().back(), writer.vocabulary.back());
    // 11 + 15 per encoder layer + 24 per decoder layer
    EXPECT_EQ(file->tensors().size(), 11u + 15u + 24u);

    const TensorView &embedding = file->tensor("decoder.token_embedding.weight");
    EXPECT_EQ(embedding.ne, (std::vector<int64_t> {8, c.nVocab}));
    EXPECT_EQ(embedding.elementCount(), 8 * c.nVocab);
    // The test takes ftype modulo 1000, so a versioned 1001 counts as f16 just as 1 does.
    const bool f16 = c.ftype % 1000 == 1;
    EXPECT_EQ(embedding.type, f16 ? TensorType::f16 : TensorType::f32);
    EXPECT_EQ(embedding.byteSize, static_cast<size_t>(8 * c.nVocab) * (f16 ? 2 : 4));
    // The view must hold the writer's bytes unchanged over its whole byte size.
    EXPECT_EQ(
        std::memcmp(embedding.data, writer.find("decoder.token_embedding.weight")->data.data(), embedding.byteSize), 0);
    const TensorView &bias = file->tensor("encoder.conv1.bias");
    // Biases read as [1, 8] and stay f32 even in an f16 file, as does the positional embedding.
    EXPECT_EQ(bias.ne, (std::vector<int64_t> {1, 8}));
    EXPECT_EQ(bias.type, TensorType::f32);
    EXPECT_EQ(file->tensor("decoder.positional_embedding").type, TensorType::f32);
    EXPECT_EQ(file->tensor("encoder.conv1.weight").ne, (std::vector<int64_t> {3, 80, 8}));
    EXPECT_EQ(file->tensor("decoder.blocks.0.mlp.0.weight").ne, (std::vector<int64_t> {8, 32}));
    // The tiny model has only decoder block 0, so block 1 is unknown to tensor().
    EXPECT_THROW(file->tensor("decoder.blocks.1.mlp.0.weight"), ModelFileError);
}

INSTANTIATE_TEST_SUITE_P(Variants, ModelFileAccepted,
                         ::testing::Values(AcceptedCase {"f32", 51864, 0, 50256}, AcceptedCase {"f16", 51864, 1, 50256},
                                           AcceptedCase {"f16LeftoverEntry", 51864, 1, 50257},
                                           AcceptedCase {"versionedF16", 51864, 1001, 50256},
                                           AcceptedCase {"multilingual", 51866, 1, 50257},
                                           AcceptedCase {"multilingualLeftover", 51866, 0, 50258}),
                         [](const auto &testInfo) { return std::string(testInfo.param.label); });

struct DamagedCase
{
    const char *label;
    std::function<void(ModelFileWriter &)> damage;
    const char *message; // what() must hold this
};

class ModelFileDamaged : public ::testing::TestWithParam<DamagedCase>
{
};

TEST_P(ModelFileDamaged, isRefusedNamingItsFault)
{
    ModelFileWriter writer = ModelFileWriter::complete(ModelFileWriter::tinyHyperparameters());
    GetParam().damage(writer);
    quill::test::TemporaryDataFolder folder;
    // The second openError, in the failure message, runs only on failure and writes the file
    // again.
    EXPECT_EQ(openError(writeFile(folder, writer.bytes())).find(GetParam().message) != std::string::npos, true)
        << openError(writeFile(folder, writer.bytes()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModelFileDamaged,
    ::testing::Values(
        DamagedCase {"badMagic", [](ModelFileWriter &w) { w.magic = 0x6c6d6767; }, "bad magic"},
        DamagedCase {"quantizedFile", [](ModelFileWriter &w) { w.hparams.ftype = 8; }, "quantized model (ftype 8)"},
        DamagedCase {"unknownVocabularySize", [](ModelFileWriter &w) { w.hparams.nVocab = 50000; },
                     "unsupported vocabulary size 50000"},
        DamagedCase {"statesDisagree", [](ModelFileWriter &w) { w.hparams.nTextState = 16; },
                     "n_audio_state 8 and n_text_state 16 disagree"},
        DamagedCase {"headsDoNotDivide", [](ModelFileWriter &w) { w.hparams.nTextHead = 3; },
                     "not a multiple of n_text_head 3"},
        DamagedCase {"negativeLayers", [](ModelFileWriter &w) { w.hparams.nAudioLayer = -1; }, "n_audio_layer is -1"},
        DamagedCase {"melBandsDisagree", [](ModelFileWriter &w) { w.melBands = 128; },
                     "mel filters hold 128 bands but n_mels is 80"},
        DamagedCase {"melLength", [](ModelFileWriter &w) { w.melColumns = 200; }, "200 values a band"},
        DamagedCase {"vocabularyCount", [](ModelFileWriter &w) { w.vocabulary.resize(1000); },
                     "vocabulary holds 1000 tokens"},
        DamagedCase {"unknownTensor", [](ModelFileWriter &w) { w.find("decoder.ln.bias")->name = "decoder.ln.gain"; },
                     "unknown tensor 'decoder.ln.gain'"},
        DamagedCase {
            "layerBeyondCount",
            [](ModelFileWriter &w) { w.find("encoder.blocks.0.mlp.0.bias")->name = "encoder.blocks.1.mlp.0.bias"; },
            "unknown tensor 'encoder.blocks.1.mlp.0.bias'"},
        DamagedCase {"duplicateTensor", [](ModelFileWriter &w) { w.tensors.push_back(w.tensors[3]); },
                     "duplicate tensor 'encoder.conv2.bias'"},
        DamagedCase {"missingTensor",
                     [](ModelFileWriter &w) {
                         std::erase_if(w.tensors, [](const auto &entry) {
                             // Dropping one weight of block 0 leaves everything else complete, so
                             // the missing name is the only fault.
                             return entry.name == "encoder.blocks.0.attn.key.weight";
                         });
                     },
                     "missing tensor 'encoder.blocks.0.attn.key.weight'"},
        DamagedCase {"wrongShape",
                     [](ModelFileWriter &w) {
                         auto *tensor = w.find("decoder.blocks.0.mlp.0.weight");
                         tensor->ne = {32, 8}; // transposed: same length, wrong layout
                     },
                     "tensor 'decoder.blocks.0.mlp.0.weight' has shape [32, 8], expected [8, 32]"},
        DamagedCase {"wrongTypeF32Weight",
                     [](ModelFileWriter &w) {
                         auto *tensor = w.find("encoder.conv2.weight");
                         tensor->type = 0;
                         tensor->data += tensor->data; // the right length for f32
                     },
                     "tensor 'encoder.conv2.weight' is f32, expected f16"},
        DamagedCase {"quantizedTensor", [](ModelFileWriter &w) { w.find("decoder.ln.weight")->type = 2; },
                     "tensor 'decoder.ln.weight' has quantized or unknown type 2"},
        DamagedCase {"hostileDimensionCount", [](ModelFileWriter &w) { w.tensors[0].ne.assign(9, 1); },
                     "has 9 dimensions"},
        DamagedCase {"truncatedTensorData", [](ModelFileWriter &w) { w.tensors.back().data.resize(10); },
                     "truncated file: data of tensor 'decoder.ln.bias'"}),
    [](const auto &testInfo) { return std::string(testInfo.param.label); });

TEST(ModelFile, cutAtEveryRegionIsRefusedWithoutReadingPastTheEnd)
{
    // The reference file is built once, and each case cuts or extends a copy.
    const std::string whole = ModelFileWriter::complete(ModelFileWriter::tinyHyperparameters()).bytes();
    quill::test::TemporaryDataFolder folder;
    // In the header, the mel filters, the vocabulary, a tensor header and the last tensor's data.
    for (size_t length : {size_t(0), size_t(3), size_t(30), size_t(60), size_t(40000), size_t(400000),
                          whole.size() - 40, whole.size() - 1}) {
        SCOPED_TRACE(length);
        // Whatever region the cut lands in, the message must say truncated.
        const std::string message = openError(writeFile(folder, whole.substr(0, length)));
        EXPECT_NE(message.find("truncated"), std::string::npos) << message;
    }
    // Five extra zero bytes after the last tensor are also refused as truncated rather than
    // ignored.
    EXPECT_NE(openError(writeFile(folder, whole + std::string(5, '\0'))).find("truncated"), std::string::npos);

    // A hostile token length, right after the header, the mel filters and the token count.
    std::string hostile = whole;
    // The first token's length sits after 4 bytes of magic, eleven 4-byte header values, 8 bytes
    // before the filters, 80×201 four-byte filter values and the 4-byte token count: 64380 bytes
    // in.
    const size_t firstTokenLength = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4;
    const int32_t huge = 0x7fffffff;
    // The largest int32 there makes token 0 claim far more bytes than the file holds.
    std::memcpy(hostile.data() + firstTokenLength, &huge, 4);
    EXPECT_NE(openError(writeFile(folder, hostile)).find("token 0 has invalid length"), std::string::npos);
    // A path that doesn't exist gives "cannot open".
    EXPECT_NE(openError(folder.filePath(QStringLiteral("absent.bin")).toStdString()).find("cannot open"),
              std::string::npos);
}

TEST(ModelFile, halfPrecisionWeightsKeepTheirValues)
{
    ModelFileWriter writer = ModelFileWriter::complete(ModelFileWriter::tinyHyperparameters(1));
    quill::test::TemporaryDataFolder folder;
    const auto file = ModelFile::open(writeFile(folder, writer.bytes()));
    const TensorView &query = file->tensor("encoder.blocks.0.attn.query.weight");
    uint16_t first;
    std::memcpy(&first, query.data, 2);
    uint16_t expected;
    std::memcpy(&expected, writer.find("encoder.blocks.0.attn.query.weight")->data.data(), 2);
    // The first raw 16-bit word matching the writer's shows f16 weights are kept as written.
    EXPECT_EQ(first, expected);
    for (float value : {0.0f, 1.0f, -2.5f, 0.333333f, 65504.0f, 6.1e-5f, 3.0e-7f}) {
        SCOPED_TRACE(value);
        // The bound is one part in 1024 of the value plus 6e-8, close to the smallest subnormal
        // 2^-24 ≈ 5.96e-8. Subnormals such as 3.0e-7 are therefore held to about one step.
        EXPECT_NEAR(halfToFloat(whisper::test::toHalf(value)), value, std::abs(value) / 1024.0f + 6e-8f);
    }
}

TEST(ModelFile, pagesInStepByStepUntilToldToStop)
{
    const auto file = ModelFile::open(QUILL_WHISPER_TEST_DATA "/fixture-80.bin");
    // Steps of 4 MiB, rounded up, so a 9 MiB mapping takes 3 steps.
    const size_t steps = (file->mappedSize() + (size_t(4) << 20) - 1) / (size_t(4) << 20);
    ASSERT_GT(steps, 1u);
    struct Case
    {
        size_t stopAt; // the step at which stopped() says so; steps: never
        bool whole;
        size_t asked;
    };
    // Never stopping asks once per step and pages in whole. A stop at step 0 asks once and a stop
    // at step 1 asks twice, and both return false.
    for (const Case &c : {Case {steps, true, steps}, Case {0, false, 1}, Case {1, false, 2}}) {
        SCOPED_TRACE(c.stopAt);
        size_t asked = 0;
        EXPECT_EQ(file->pageIn([&] { return asked++ == c.stopAt; }), c.whole);
        EXPECT_EQ(asked, c.asked);
    }
    // With no predicate, pageIn runs to the end and returns true.
    EXPECT_TRUE(file->pageIn());
}
