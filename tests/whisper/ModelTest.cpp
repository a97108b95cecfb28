/*
 * Tests loading and describing models. It checks whether a loaded model keeps the file's
 * half-precision weights or widens them to f32, and that loading is refused when availableMemory
 * is below what requiredMemory reports, with a message naming the model or the file. It also
 * checks the text dumpModel prints for a file written by ModelFileWriter. The first two tests read
 * a fixture file; the last writes a full-sized file into a temporary folder.
 */
#include "GoldenFile.h"
#include "ModelFileWriter.h"
#include "support/TemporaryDataFolder.h"

#include "whisper/Model.h"
#include "whisper/ModelDump.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace whisper;
using whisper::test::ModelFileWriter;
using whisper::test::testDataFile;

TEST(Model, keepsTheFilesHalvesAndWidensOnRequest)
{
    const auto file = ModelFile::open(testDataFile("fixture-80.bin"));
    EXPECT_TRUE(Model::load(file)->keepsHalves());
    ModelLoadOptions options;
    options.precision = WeightPrecision::f32;
    EXPECT_FALSE(Model::load(file, options)->keepsHalves());
    // Kept halves take half the room of the widened weights.
    EXPECT_LT(Model::requiredMemory(*file, true), Model::requiredMemory(*file, false));
}

TEST(Model, refusesWeightsThatWouldNotFitNamingTheModel)
{
    const std::string path = testDataFile("fixture-80.bin");
    const auto file = ModelFile::open(path);
    // The requirement when halves are kept, which is the default precision as the first test
    // shows. One byte less must be refused, and exactly this much must be accepted.
    const uint64_t needed = Model::requiredMemory(*file, true);
    ModelLoadOptions options;
    options.name = "tiny.en";
    options.availableMemory = needed - 1;
    try {
        Model::load(path, options);
        FAIL() << "loaded without the memory it needs";
    } catch (const ModelMemoryError &error) {
        // The message must quote the given name and state a size in MB.
        EXPECT_NE(std::string(error.what()).find("\"tiny.en\""), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("MB"), std::string::npos) << error.what();
    }
    // Unnamed, the message names the file.
    options.name.clear();
    try {
        Model::load(path, options);
        FAIL() << "loaded without the memory it needs";
    } catch (const ModelMemoryError &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    options.availableMemory = needed;
    EXPECT_NO_THROW(Model::load(path, options));
}

TEST(ModelDump, printsTheHeaderInFileOrderAndTheTensorTable)
{
    // The dimensions of the published tiny.en.
    Hyperparameters h;
    h.nVocab = 51864;
    h.nAudioCtx = 1500;
    h.nAudioState = 384;
    h.nAudioHead = 6;
    h.nAudioLayer = 4;
    h.nTextCtx = 448;
    h.nTextState = 384;
    h.nTextHead = 6;
    h.nTextLayer = 4;
    h.nMels = 80;
    h.ftype = 1;
    quill::test::TemporaryDataFolder folder;
    const std::string path = folder.filePath(QStringLiteral("tiny.en.bin")).toStdString();
    // 50257 tokens replace the default of 50256 for nVocab 51864, so the vocabulary line proves
    // the count is read from the file.
    ModelFileWriter::complete(h, 50257).write(path);

    std::ostringstream out;
    dumpModel(*ModelFile::open(path), out);
    const std::string text = out.str();
    const char *expected[] = {
        "magic           0x67676d6c\n", "n_vocab         51864\n",
        "n_audio_ctx     1500\n",       "n_audio_state   384\n",
        "n_audio_head    6\n",          "n_audio_layer   4\n",
        "n_text_ctx      448\n",        "n_text_state    384\n",
        "n_text_head     6\n",          "n_text_layer    4\n",
        "n_mels          80\n",         "ftype           1\n",
        "mel filters     80 x 201\n",   "vocabulary      50257 tokens\n",
        "tensors         167\n", // 11 + 15·4 + 24·4
    };
    // Each expected line is searched from where the previous one was found, so a line that is
    // present but comes before its predecessor fails.
    size_t at = 0;
    for (const char *line : expected) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << text.substr(0, 800);
        at = found;
    }
    EXPECT_NE(text.find("decoder.token_embedding.weight"), std::string::npos);
    // complete() stores the {nVocab, 384} shape reversed, so the dump shows the file's order, with
    // 384 first.
    EXPECT_NE(text.find("f16  384 x 51864"), std::string::npos);
    EXPECT_NE(text.find("39831552 bytes"), std::string::npos); // 51864 · 384 · 2
}
