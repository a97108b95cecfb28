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
    // Builds the whole file in memory: a RIFF header, a 16-byte fmt chunk, then a data chunk
    // holding the raw samples.
    std::string out;
    // Appends value as that many little-endian bytes, so put(16000, 4) appends 0x80 0x3e 0x00
    // 0x00.
    const auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
    out += "RIFF";
    // The RIFF size counts everything after its own field: "WAVE" (4 bytes), the fmt chunk with
    // its header (24) and the data header (8) make 36, plus the samples.
    put(36 + dataBytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    // Format 3 is IEEE float, followed by a count of one channel.
    put(3, 2);
    put(1, 2);
    put(16000, 4);
    // The byte rate is 16000 samples a second times 4 bytes, and each block is one 4-byte sample
    // of 32 bits.
    put(64000, 4);
    put(4, 2);
    put(32, 2);
    out += "data";
    put(dataBytes, 4);
    // The samples are copied in host byte order.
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
    // The callback keeps the token list of its latest call, so once transcribe returns, sampled
    // holds the last list passed in.
    const Transcription result = transcribe(decoder, tokenizer, spectrogram.audioFrameCount(), options,
                                            [&sampled](std::span<const int32_t> tokens, double) {
                                                sampled.assign(tokens.begin(), tokens.end());
                                                return false;
                                            });

    std::vector<int32_t> expected = golden["tokens_timestamps"].i32;
    const SpecialTokens &special = tokenizer.specialTokens();
    // The golden ends with the end token, which the sampled list isn't expected to hold, so it is
    // dropped before comparing.
    if (!expected.empty() && expected.back() == special.eot)
        expected.pop_back();
    EXPECT_EQ(sampled, expected);
    // The segments hold those tokens, in order, up to where the window was cut.
    std::vector<int32_t> segmented;
    for (const Segment &segment : result.segments) {
        segmented.insert(segmented.end(), segment.tokens.begin(), segment.tokens.end());
        EXPECT_LE(segment.start, segment.end);
        // An end may reach 30 past the frame count over 100; for example, 1000 frames allow an end
        // up to 40.0.
        EXPECT_LE(segment.end, spectrogram.audioFrameCount() / 100.0 + 30.0);
    }
    // The joined segments must form a prefix of the expected tokens. They may stop early, but they
    // may never differ or reorder.
    EXPECT_EQ(segmented, std::vector<int32_t>(expected.begin(), expected.begin() + long(segmented.size())));
}

TEST_P(LongFormGolden, theCommandLinePrintsTheGreedyText)
{
    const GoldenFile golden(testDataFile("golden-" + std::to_string(GetParam()) + ".bin"));
    const std::string modelPath = testDataFile("fixture-" + std::to_string(GetParam()) + ".bin");
    const auto file = ModelFile::open(modelPath);
    const Tokenizer tokenizer(file->vocabulary(), file->hyperparameters().nVocab);
    std::string text = tokenizer.decode(golden["tokens_notimestamps"].i32);
    // Leading and trailing spaces are trimmed, because the tool's output is compared against this
    // text plus a newline.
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
    // The tool gets two minutes; a timeout fails the test.
    ASSERT_TRUE(tool.waitForFinished(120'000));
    // gtest builds the streamed message only on failure, so after a zero exit stderr is still
    // unread for the log check below.
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(), text + "\n");
    // The log names the kernel path the products took.
    const std::string log = tool.readAllStandardError().toStdString();
    const std::string path = kernelPathName(bestKernelPath(processorFeatures()));
    // rfind at position 0 tests that the log begins with the line naming the path the processor
    // would choose.
    EXPECT_EQ(log.rfind("kernels: " + path + " (", 0), 0u) << log;
}

// The kernel path asked for on the command line or in QUILL_WHISPER_KERNELS is the one the text
// comes from, named as asked for; one the processor can't run, or an unknown name, stops the tool
// with the reason before anything runs.
TEST(CommandLine, takesTheKernelPathAskedForAndRefusesOthers)
{
    const GoldenFile golden(testDataFile("golden-80.bin"));
    const std::string modelPath = testDataFile("fixture-80.bin");
    quill::test::TemporaryDataFolder folder;
    const QString wave = folder.filePath(QStringLiteral("chirp.wav"));
    writeWave(wave.toStdString(), golden["audio"].f32);
    // Runs the tool with the extra options, and sets QUILL_WHISPER_KERNELS only when variable
    // isn't null. The variable is removed first, so no value inherited from the test's environment
    // can choose the path.
    const auto transcribe = [&](const QStringList &options, const QString &variable) {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QUILL_WHISPER_KERNELS"));
        if (!variable.isNull())
            environment.insert(QStringLiteral("QUILL_WHISPER_KERNELS"), variable);
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(QUILL_WHISPER_TOOL),
                   QStringList {QStringLiteral("transcribe"), QStringLiteral("--threads"), QStringLiteral("2")}
                       + options + QStringList {QString::fromStdString(modelPath), wave});
        EXPECT_TRUE(tool.waitForFinished(120'000));
        struct Run
        {
            int exitCode;
            std::string text;
            std::string log;
        };
        return Run {tool.exitCode(), tool.readAllStandardOutput().toStdString(),
                    tool.readAllStandardError().toStdString()};
    };
    const auto keyOf = [](KernelPath path) {
        // The command-line key for the baseline path is "sse2".
        return path == KernelPath::avx512 ? "avx512" : path == KernelPath::avx2 ? "avx2" : "sse2";
    };
    // The run with no choice gives the text that every forced path must match.
    const auto best = transcribe({}, {});
    ASSERT_EQ(best.exitCode, 0) << best.log;
    ASSERT_FALSE(best.text.empty());
    // Each path this processor supports is asked for both by option and by variable. Each must
    // give the same text and log its name with how it was chosen.
    for (const Kernels *kernels : kernels::supported()) {
        const QString key = QString::fromLatin1(keyOf(kernels->path));
        const std::string name = kernelPathName(kernels->path);
        const auto byOption = transcribe({QStringLiteral("--kernels"), key}, {});
        EXPECT_EQ(byOption.exitCode, 0) << byOption.log;
        EXPECT_EQ(byOption.text, best.text) << name;
        EXPECT_EQ(byOption.log.rfind("kernels: " + name + " (the engine's own kernels, forced)", 0), 0u)
            << byOption.log;
        const auto byVariable = transcribe({}, key);
        EXPECT_EQ(byVariable.exitCode, 0) << byVariable.log;
        EXPECT_EQ(byVariable.text, best.text) << name;
        EXPECT_EQ(byVariable.log.rfind(
                      "kernels: " + name + " (the engine's own kernels, chosen by QUILL_WHISPER_KERNELS)", 0),
                  0u)
            << byVariable.log;
    }
    // An unknown name is always refused, and AVX-512 only where the processor lacks it, so the
    // list holds one or two entries.
    std::vector<std::pair<QString, std::string>> refused {{QStringLiteral("arm"), "unknown kernel path \"arm\""}};
    if (!kernelPathSupported(KernelPath::avx512))
        refused.emplace_back(QStringLiteral("avx512"), "this processor can't run the AVX-512 kernels");
    for (const auto &[value, reason] : refused) {
        const auto byOption = transcribe({QStringLiteral("--kernels"), value}, {});
        // A refusal exits with 1 before printing any text. Through the variable, the reason also
        // names the variable and its value.
        EXPECT_EQ(byOption.exitCode, 1);
        EXPECT_TRUE(byOption.text.empty());
        EXPECT_NE(byOption.log.find(reason), std::string::npos) << byOption.log;
        const auto byVariable = transcribe({}, value);
        EXPECT_EQ(byVariable.exitCode, 1);
        EXPECT_NE(byVariable.log.find("QUILL_WHISPER_KERNELS=" + value.toStdString() + " refused: " + reason),
                  std::string::npos)
            << byVariable.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LongFormGolden, ::testing::Values(80, 128),
                         [](const auto &testInfo) { return "bands" + std::to_string(testInfo.param); });
