// The transcription errors' texts, the transcription without hints that every service offers,
// and which kind of streaming session each service hands out.
#include "speech/StreamingSampleTranscriptionSession.h"
#include "speech/StreamingTranscriptionService.h"
#include "speech/SystemSpeechService.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeSystemSpeechRecognizer.h"
#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <gtest/gtest.h>

using namespace quill;

// Each kind gets its text, with the detail appended verbatim for the kinds that carry one.
TEST(TranscriptionError, Descriptions)
{
    using K = TranscriptionError::Kind;
    struct Case
    {
        K kind;
        QString detail;
        QString description;
    };
    // The details include an empty string and one with leading spaces, quotes and a newline,
    // showing the text is appended without trimming or escaping. modelNotLoaded is given
    // "ignored", which its description leaves out.
    const Case cases[] = {
        {K::modelNotFound, QStringLiteral("/models/openai_whisper-small.en"),
         QStringLiteral("Model not found at: /models/openai_whisper-small.en")},
        {K::modelLoadFailed, QStringLiteral("bad weights"), QStringLiteral("Failed to load model: bad weights")},
        {K::modelDownloadFailed, QString(), QStringLiteral("Failed to download model: ")},
        {K::transcriptionFailed, QStringLiteral("  \"quoted\"\n"),
         QStringLiteral("Transcription failed:   \"quoted\"\n")},
        {K::apiError, QStringLiteral("timeout"), QStringLiteral("API error: timeout")},
        {K::modelNotLoaded, QStringLiteral("ignored"),
         QStringLiteral("Transcription model not loaded. Please wait for initialization.")},
        {K::noAudioData, QString(), QStringLiteral("No audio data to transcribe.")},
        {K::permissionDenied, QString(),
         QStringLiteral("Speech recognition permission denied. Please enable in System Settings.")},
        {K::networkUnavailable, QString(),
         QStringLiteral("Network connection required for this transcription service.")},
        {K::invalidAPIKey, QString(), QStringLiteral("Invalid API key. Please check your OpenAI API key.")},
        {K::invalidURL, QString(), QStringLiteral("Invalid API URL. Please contact support.")},
        {K::serviceNotConfigured, QString(),
         QStringLiteral("Transcription service not configured. Please check settings.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description.toStdString());
        const TranscriptionError error(c.kind, c.detail);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.description(), c.description);
        // what() carries the same text as UTF-8.
        EXPECT_EQ(QString::fromUtf8(error.what()), c.description);
        // The detail is kept only for kinds carriesDetail reports; the others return an empty
        // detail whatever was passed.
        EXPECT_EQ(error.detail(), TranscriptionError::carriesDetail(c.kind) ? c.detail : QString());
    }
    // The named helpers build the same errors as the kind constructor.
    EXPECT_EQ(TranscriptionError::apiError(QStringLiteral("timeout")).description(),
              QStringLiteral("API error: timeout"));
    EXPECT_EQ(TranscriptionError::modelNotFound(QStringLiteral("x")).kind(), K::modelNotFound);
}

namespace {

// A service scripted enough to show what the shared convenience operation does.
class ScriptedService final : public TranscriptionService
{
public:
    using TranscriptionService::transcribe;

    STTServiceType serviceType() const override { return STTServiceType::whisperKitLocal; }
    QString displayName() const override { return QStringLiteral("Scripted"); }
    bool requiresNetwork() const override { return false; }
    QCoro::Task<> prepare() override { co_return; }

    // Records whether hints arrived before the empty check, so even a call that throws has
    // recorded it.
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override
    {
        receivedHints = hints.has_value();
        if (samples.isEmpty())
            throw TranscriptionError(TranscriptionError::Kind::noAudioData);
        // The text counts the samples; two samples give "heard 2".
        co_return TranscriptionResult {QStringLiteral("heard %1").arg(samples.size()), 1.5, std::nullopt};
    }

    // Empty until transcribe runs, which tells "not called" apart from "called without hints".
    std::optional<bool> receivedHints;
};

} // namespace

TEST(TranscriptionService, TranscribeWithoutHintsPassesNoneAndDeliversTheOutcome)
{
    ScriptedService service;
    // Calling through the base reference reaches the base class's hint-free transcribe; the using
    // declaration keeps that overload visible on the derived type too.
    TranscriptionService &generic = service;

    const TranscriptionResult result = test::runTask(generic.transcribe(QList<float> {0.1f, -0.2f}));
    EXPECT_EQ(result.text, QStringLiteral("heard 2"));
    EXPECT_EQ(result.durationSeconds, 1.5);
    // The hint-free call reached the override with no hints.
    EXPECT_EQ(service.receivedHints, false);

    // Cleared so the next check reflects only the call with hints.
    service.receivedHints.reset();
    test::runTask(service.transcribe(QList<float> {0.1f}, STTHints {{QStringLiteral("Parlex")}, {}, 0.0}));
    EXPECT_EQ(service.receivedHints, true);

    // An empty sample list must surface noAudioData through runTask; reaching ADD_FAILURE means
    // nothing was thrown.
    try {
        test::runTask(service.transcribe(QList<float> {}));
        ADD_FAILURE() << "expected a TranscriptionError";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::noAudioData);
    }
}

TEST(TranscriptionService, OnlyTheOnDeviceSessionTakesSamples)
{
    // The dictation session feeds a session the recorder's 16 kHz samples when it is a sample
    // session, else the device's own buffers: each service must hand out the right kind.
    test::TemporaryDataFolder data;
    test::FakeWhisperEngine engine;
    WhisperModelManager manager(engine, data.path(), {});
    // smallEn must be on disk before the on-device service is built on it.
    test::runTask(manager.downloadModel(WhisperKitModel::smallEn));
    WhisperKitService onDevice(WhisperKitModel::smallEn, manager, engine, nullptr);
    auto recognizer = std::make_shared<test::FakeSystemSpeechRecognizer>();
    SystemSpeechService system(recognizer);

    struct Case
    {
        const char *name;
        StreamingTranscriptionService *service;
        bool takesSamples;
    };
    const Case cases[] = {{"on-device", &onDevice, true}, {"system recognizer", &system, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each session starts without hints and with a callback that ignores text.
        const auto session = test::runTask(c.service->startStreamingSession(std::nullopt, [](const QString &) {}, {}));
        ASSERT_TRUE(session);
        // Only the on-device service should hand out a sample session.
        EXPECT_EQ(std::dynamic_pointer_cast<StreamingSampleTranscriptionSession>(session) != nullptr, c.takesSamples);
        // One 48 kHz stereo buffer of 96 values goes to each session before it is cancelled.
        session->appendAudioBuffer(AudioBuffer {48000, 2, QList<float>(96, 0.5f)});
        session->cancel();
    }
    // The system session passes the device's buffer on as it came.
    ASSERT_EQ(recognizer->liveTasks.size(), 1);
    ASSERT_EQ(recognizer->liveTasks.first()->appendedBuffers().size(), 1);
    EXPECT_EQ(recognizer->liveTasks.first()->appendedBuffers().first().sampleRate, 48000);
}
