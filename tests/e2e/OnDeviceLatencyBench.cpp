// The on-device road's latency in the application executable, run by hand: a five-second
// utterance through the PulseAudio microphone while the shortcut is held, then from the key's
// release to the first character in the receiver, for each model, the first dictation after the
// start and the later ones. The application's stage marks split it: capture tail, the wait for a
// live pass still running, encoder, decoding, output. Marks and the log need a build without
// NDEBUG; an optimised one gives the figures that count:
//
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O3
//   QUILL_ONDEVICE_BENCH_MODELS=/models build-rel/tests/e2e/test_e2e
//       --gtest_also_run_disabled_tests --gtest_filter='*OnDeviceLatencyBench*'
//
// The folder holds tiny.en.bin, base.en.bin and small.en.bin (scripts/make-random-whisper-model.py
// writes them); the models missing from it are left out. A model whose random weights hear
// nothing under the service's thresholds (an empty transcript) fails its case.
#include "E2ESupport.h"

#include "platform/KeyValueStore.h"
#include "platform/linux/system/SettingsKeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace quill::test {
namespace {

constexpr unsigned long keysymControl = 0xffe3;
constexpr unsigned long keysymShift = 0xffe1;
constexpr unsigned long keysymSpace = 0x20;

constexpr double utteranceSeconds = 5.0;
// Starts of the application per model, and dictations after the first of each.
constexpr int starts = 3;
constexpr int laterDictations = 3;

// One dictation's figures, milliseconds.
struct Split
{
    double releaseToFirstCharacter = 0;
    double captureTail = 0; // the recorder's stop until its samples are handed over
    double livePassWait = 0;
    double encoder = 0;
    double decoding = 0;
    double transcription = 0; // the streaming session's finish, all of the above in it
    double output = 0; // the transcript handed over until it is in
    qsizetype typedBeforeRelease = 0;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "⏱️   <stage>: <n> ms (<detail> <n> ms, ...)" of the summary the application logs at the end
// of each dictation; the last summary in log.
std::map<QString, double> lastSummary(const QByteArray &log)
{
    const QString text = QString::fromUtf8(log);
    const qsizetype start = text.lastIndexOf(QStringLiteral("⏱️ Session "));
    std::map<QString, double> values;
    if (start < 0)
        return values;
    static const QRegularExpression stage(QStringLiteral("⏱️   ([a-z_]+): ([0-9.]+) ms(?: \\(([^)]*)\\))?"));
    static const QRegularExpression detail(QStringLiteral("([a-z ]+) ([0-9.]+) ms"));
    for (const QString &line : text.mid(start).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = stage.match(line);
        if (!match.hasMatch())
            continue;
        values[match.captured(1)] = match.captured(2).toDouble();
        auto details = detail.globalMatch(match.captured(3));
        while (details.hasNext()) {
            const QRegularExpressionMatch d = details.next();
            values[d.captured(1).trimmed()] = d.captured(2).toDouble();
        }
    }
    return values;
}

class OnDeviceLatencyBench : public E2ETest
{
protected:
    // The model in its folder under the application's data, as a download would leave it.
    bool installModel(const QString &source, const QString &raw)
    {
        const QString folder = m_home.filePath(
            QStringLiteral("data/Quillbend/WhisperKit/models/quillbend/whisper-models/openai_whisper-") + raw);
        return QDir().mkpath(folder) && QFile::link(source, folder + QStringLiteral("/ggml-model.bin"));
    }

    void selectModel(WhisperKitModel model)
    {
        SettingsKeyValueStore file(m_home.path() + QStringLiteral("/config/Quillbend/Parlex.conf"));
        AppConfigStore config(file);
        STTConfig stt = config.sttConfig();
        stt.whisperKitModel = model;
        stt.whisperKitDownloadedModels = {model};
        config.setSttConfig(stt);
        ASSERT_TRUE(config.save());
    }

    // The utterance: espeak-ng's sentence, then silence up to five seconds.
    QList<float> utterance()
    {
        QList<float> samples = speech(QStringLiteral("please send the quarterly report to the whole team today"));
        const PulseAudioDaemon::MicrophoneFormat &format = m_sound.microphoneFormat();
        const qsizetype wanted = qsizetype(utteranceSeconds * format.sampleRate) * format.channelCount;
        if (samples.size() > wanted)
            samples.resize(wanted);
        samples.append(QList<float>(wanted - samples.size(), 0.0f));
        return samples;
    }

    // Spins with a 1 ms poll until the receiver's text differs from before.
    bool waitForChange(const QString &before, std::chrono::milliseconds deadline)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < deadline.count()) {
            if (m_receiver.text() != before)
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QProcess *receiver = m_receiver.process();
            if (receiver && receiver->bytesAvailable() == 0)
                receiver->waitForReadyRead(1);
        }
        return m_receiver.text() != before;
    }

    std::optional<Split> dictate(const QList<float> &samples)
    {
        waitUntilIdle();
        focus();
        if (!m_receiver.clear())
            return std::nullopt;
        const qsizetype summaries = app().output().count("⏱️ Session ");
        m_keys.down(keysymControl);
        m_keys.down(keysymShift);
        m_keys.down(keysymSpace);
        const auto release = [this] {
            m_keys.up(keysymSpace);
            m_keys.up(keysymShift);
            m_keys.up(keysymControl);
        };
        if (!waitUntil([this] { return recording(); }, std::chrono::seconds(10))) {
            release();
            return std::nullopt;
        }
        m_sound.feed(samples);
        waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
        const QString before = m_receiver.text();
        QElapsedTimer timer;
        timer.start();
        release();
        Split split;
        split.typedBeforeRelease = before.size();
        if (!waitForChange(before, std::chrono::seconds(60)))
            return std::nullopt;
        split.releaseToFirstCharacter = double(timer.nsecsElapsed()) / 1e6;
        if (!waitUntil([&] { return app().output().count("⏱️ Session ") > summaries; }, std::chrono::seconds(60)))
            return std::nullopt;
        const std::map<QString, double> marks = lastSummary(app().output());
        const auto value = [&marks](const char *name) {
            const auto it = marks.find(QString::fromLatin1(name));
            return it == marks.end() ? 0.0 : it->second;
        };
        split.captureTail = value("recording_finalize");
        split.transcription = value("transcription");
        split.livePassWait = value("live pass");
        split.encoder = value("encoder");
        split.decoding = value("decoding");
        split.output = value("text_insertion");
        return split;
    }
};

void print(const char *row, const std::vector<Split> &splits)
{
    const auto med = [&splits](const std::function<double(const Split &)> &field) {
        std::vector<double> values;
        for (const Split &s : splits)
            values.push_back(field(s));
        return median(values);
    };
    std::printf("  %-6s %3zu  %8.1f  %8.1f  %8.1f  %8.1f  %8.1f  %8.1f  %8.1f  %6.0f\n", row, splits.size(),
                med(&Split::releaseToFirstCharacter), med(&Split::captureTail), med(&Split::livePassWait),
                med(&Split::encoder), med(&Split::decoding), med(&Split::transcription), med(&Split::output),
                med([](const Split &s) { return double(s.typedBeforeRelease); }));
}

struct BenchModel
{
    WhisperKitModel model;
    const char *raw;
};

class OnDeviceLatencyBenchModel : public OnDeviceLatencyBench, public ::testing::WithParamInterface<BenchModel>
{
};

// A fresh home and application per model: the first dictation is the first after a start.
TEST_P(OnDeviceLatencyBenchModel, KeyReleaseToFirstCharacter)
{
    const QString models = qEnvironmentVariable("QUILL_ONDEVICE_BENCH_MODELS");
    if (models.isEmpty())
        GTEST_SKIP() << "QUILL_ONDEVICE_BENCH_MODELS names no folder of models";
    const QString raw = QString::fromLatin1(GetParam().raw);
    const QString file = QDir(models).filePath(raw + QStringLiteral(".bin"));
    if (!QFile::exists(file))
        GTEST_SKIP() << "no " << file.toStdString();
    const QList<float> samples = utterance();
    ASSERT_FALSE(samples.isEmpty());

    RoadSettings settings;
    settings.service = STTServiceType::whisperKitLocal;
    settings.toggleMode = false;
    settings.streamingInsertion = false;
    settings.selectionContext = false;
    storeServiceKey();
    presetSettings(settings);
    selectModel(GetParam().model);
    ASSERT_TRUE(installModel(file, raw));
    std::vector<Split> firsts;
    std::vector<Split> laters;
    std::vector<double> warmUps;
    for (int start = 0; start < starts; ++start) {
        if (start > 0) {
            expectCleanExit();
            if (HasFatalFailure())
                return;
        }
        QElapsedTimer sinceStart;
        sinceStart.start();
        startApplication();
        if (HasFatalFailure())
            return;
        // The user's first dictation comes a while after the start: the warm-up has had its time.
        if (waitUntil([&] { return app().output().contains("Warmed up on-device model"); }, std::chrono::seconds(120)))
            warmUps.push_back(double(sinceStart.elapsed()));
        for (int round = 0; round <= laterDictations; ++round) {
            const std::optional<Split> split = dictate(samples);
            // A random-weight model may hear nothing at all under the service's thresholds: another
            // --seed of the script makes one that writes.
            ASSERT_TRUE(split) << "no text arrived\n" << app().output().toStdString();
            (round == 0 ? firsts : laters).push_back(*split);
        }
    }
    const bool warmed = warmUps.size() == size_t(starts);
    const qint64 warmUpMs = qint64(median(warmUps));
    std::printf("%s, %.0f s utterance, default threads; medians in ms (%s)\n"
                "  capture: the recorder's stop until its samples; livepass: the wait for the pass running at\n"
                "  the release; transcr: the session's finish, the live pass, encoder and decoding in it;\n"
                "  output: the transcript handed over until it is in; typed: characters in before the release\n",
                qPrintable(raw), utteranceSeconds,
                warmed ? qPrintable(QStringLiteral("warm by %1 ms after each start").arg(warmUpMs))
                       : "no warm-up seen");
    std::printf("  %-6s %3s  %8s  %8s  %8s  %8s  %8s  %8s  %8s  %6s\n", "", "n", "release", "capture", "livepass",
                "encoder", "decoding", "transcr", "output", "typed");
    print("first", firsts);
    print("later", laters);
    const auto releaseMedian = [](const std::vector<Split> &splits) {
        std::vector<double> values;
        for (const Split &split : splits)
            values.push_back(split.releaseToFirstCharacter);
        return median(values);
    };
    std::printf("  first / later: %.2f\n", releaseMedian(firsts) / releaseMedian(laters));
}

// Run by hand only: see the top of the file.
INSTANTIATE_TEST_SUITE_P(DISABLED_Models, OnDeviceLatencyBenchModel,
                         ::testing::Values(BenchModel {WhisperKitModel::tinyEn, "tiny.en"},
                                           BenchModel {WhisperKitModel::baseEn, "base.en"},
                                           BenchModel {WhisperKitModel::smallEn, "small.en"}),
                         [](const ::testing::TestParamInfo<BenchModel> &model) {
                             return QString::fromLatin1(model.param.raw).remove(QLatin1Char('.')).toStdString();
                         });

} // namespace
} // namespace quill::test
