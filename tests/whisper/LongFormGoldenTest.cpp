// The decoding loop over the real encoder and decoder: the fixtures' timestamped goldens, and
// the command-line tool's greedy text.
#include "GoldenFile.h"

#include "support/TemporaryDataFolder.h"

#include "whisper/Kernels.h"
#include "whisper/Model.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/Tokenizer.h"
#include "whisper/Transcriber.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace whisper;
using whisper::test::GoldenFile;
using whisper::test::testDataFile;

namespace {

// A mono 16 kHz WAV of 32-bit float samples.
void writeWave(const std::string &path, const std::vector<float> &samples)
{
    std::string out;
    const auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    out += "RIFF";
    put(36 + dataBytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(3, 2);
    put(1, 2);
    put(16000, 4);
    put(64000, 4);
    put(4, 2);
    put(32, 2);
    out += "data";
    put(dataBytes, 4);
    out.append(reinterpret_cast<const char *>(samples.data()), dataBytes);
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

} // namespace

class LongFormGolden : public ::testing::TestWithParam<int>
{
};

TEST_P(LongFormGolden, timestampedTokensAndTheirSegments)
{
    const auto model = Model::load(testDataFile("fixture-" + std::to_string(GetParam()) + ".bin"));
    const GoldenFile golden(testDataFile("golden-" + std::to_string(GetParam()) + ".bin"));
    const Tokenizer tokenizer(model->file().vocabulary(), model->hyperparameters().nVocab);
    const LogMelSpectrogram spectrogram(golden["audio"].f32, model->file().melFilters(), model->file().melBandCount());
    ModelWindowDecoder decoder(model, spectrogram);

    DecodingOptions options;
    options.suppressBlank = true;
    options.suppressNonSpeech = true;
    options.detectLanguage = false;
    std::vector<int32_t> sampled;
    const Transcription result = transcribe(decoder, tokenizer, spectrogram.audioFrameCount(), options,
                                            [&sampled](std::span<const int32_t> tokens, double) {
                                                sampled.assign(tokens.begin(), tokens.end());
                                                return false;
                                            });

    std::vector<int32_t> expected = golden["tokens_timestamps"].i32;
    const SpecialTokens &special = tokenizer.specialTokens();
    if (!expected.empty() && expected.back() == special.eot)
        expected.pop_back();
    EXPECT_EQ(sampled, expected);
    // The segments hold those tokens, in order, up to where the window was cut.
    std::vector<int32_t> segmented;
    for (const Segment &segment : result.segments) {
        segmented.insert(segmented.end(), segment.tokens.begin(), segment.tokens.end());
        EXPECT_LE(segment.start, segment.end);
        EXPECT_LE(segment.end, spectrogram.audioFrameCount() / 100.0 + 30.0);
    }
    EXPECT_EQ(segmented, std::vector<int32_t>(expected.begin(), expected.begin() + long(segmented.size())));
}

TEST_P(LongFormGolden, theCommandLinePrintsTheGreedyText)
{
    const GoldenFile golden(testDataFile("golden-" + std::to_string(GetParam()) + ".bin"));
    const std::string modelPath = testDataFile("fixture-" + std::to_string(GetParam()) + ".bin");
    const auto file = ModelFile::open(modelPath);
    const Tokenizer tokenizer(file->vocabulary(), file->hyperparameters().nVocab);
    std::string text = tokenizer.decode(golden["tokens_notimestamps"].i32);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    ASSERT_FALSE(text.empty());

    quill::test::TemporaryDataFolder folder;
    const QString wave = folder.filePath(QStringLiteral("chirp.wav"));
    writeWave(wave.toStdString(), golden["audio"].f32);
    QProcess tool;
    tool.start(QStringLiteral(QUILL_WHISPER_TOOL),
               {QStringLiteral("transcribe"), QStringLiteral("--threads"), QStringLiteral("2"),
                QString::fromStdString(modelPath), wave});
    ASSERT_TRUE(tool.waitForFinished(120'000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(), text + "\n");
    // The log names the kernel path the products took.
    const std::string log = tool.readAllStandardError().toStdString();
    const std::string path = kernelPathName(bestKernelPath(processorFeatures()));
    EXPECT_EQ(log.rfind("kernels: " + path + " (", 0), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LongFormGolden, ::testing::Values(80, 128),
                         [](const auto &testInfo) { return "bands" + std::to_string(testInfo.param); });
