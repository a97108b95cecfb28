#include "speech/StreamingSampleTranscriptionSession.h"
#include "speech/StreamingTranscriptionService.h"
#include "speech/TranscriptionError.h"

#include "support/TaskRunner.h"

#include <gtest/gtest.h>

using namespace quill;

TEST(TranscriptionError, Descriptions)
{
    using K = TranscriptionError::Kind;
    struct Case
    {
        K kind;
        QString detail;
        QString description;
    };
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
        EXPECT_EQ(QString::fromUtf8(error.what()), c.description);
        EXPECT_EQ(error.detail(), TranscriptionError::carriesDetail(c.kind) ? c.detail : QString());
    }
    EXPECT_EQ(TranscriptionError::apiError(QStringLiteral("timeout")).description(),
              QStringLiteral("API error: timeout"));
    EXPECT_EQ(TranscriptionError::modelNotFound(QStringLiteral("x")).kind(), K::modelNotFound);
}

namespace {

// A streaming service over samples, enough to show what the shared operations do.
class ScriptedSession final : public StreamingSampleTranscriptionSession
{
public:
    void appendAudioBuffer(const AudioBuffer &) override {}
    void appendSamples(const QList<float> &samples) override { received += samples; }
    QCoro::Task<TranscriptionResult> finish() override
    {
        co_return TranscriptionResult{QString::number(received.size()), std::nullopt, std::nullopt};
    }
    void cancel() override {}

    QList<float> received;
};

class ScriptedService final : public StreamingTranscriptionService
{
public:
    using TranscriptionService::transcribe;

    STTServiceType serviceType() const override { return STTServiceType::whisperKitLocal; }
    QString displayName() const override { return QStringLiteral("Scripted"); }
    bool requiresNetwork() const override { return false; }
    QCoro::Task<> prepare() override { co_return; }

    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override
    {
        receivedHints = hints.has_value();
        if (samples.isEmpty())
            throw TranscriptionError(TranscriptionError::Kind::noAudioData);
        co_return TranscriptionResult{QStringLiteral("heard %1").arg(samples.size()), 1.5, std::nullopt};
    }

    QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
    startStreamingSession(std::optional<STTHints>, TextCallback, TextCallback) override
    {
        co_return std::make_shared<ScriptedSession>();
    }

    std::optional<bool> receivedHints;
};

} // namespace

TEST(TranscriptionService, TranscribeWithoutHintsPassesNoneAndDeliversTheOutcome)
{
    ScriptedService service;
    TranscriptionService &generic = service;

    const TranscriptionResult result = test::runTask(generic.transcribe(QList<float>{0.1f, -0.2f}));
    EXPECT_EQ(result.text, QStringLiteral("heard 2"));
    EXPECT_EQ(result.durationSeconds, 1.5);
    EXPECT_EQ(service.receivedHints, false);

    service.receivedHints.reset();
    test::runTask(service.transcribe(QList<float>{0.1f}, STTHints{{QStringLiteral("Parlex")}, {}, 0.0}));
    EXPECT_EQ(service.receivedHints, true);

    try {
        test::runTask(service.transcribe(QList<float>{}));
        ADD_FAILURE() << "expected a TranscriptionError";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::noAudioData);
    }
}

TEST(TranscriptionService, SampleSessionsAreReachedThroughTheStreamingInterface)
{
    ScriptedService service;
    const auto session = test::runTask(service.startStreamingSession(std::nullopt, [](const QString &) {}, {}));
    auto samples = std::dynamic_pointer_cast<StreamingSampleTranscriptionSession>(session);
    ASSERT_TRUE(samples);
    samples->appendSamples(QList<float>(160, 0.0f));
    session->appendAudioBuffer(AudioBuffer{48000, 2, QList<float>(96, 0.5f)});
    EXPECT_EQ(test::runTask(session->finish()).text, QStringLiteral("160"));
}
