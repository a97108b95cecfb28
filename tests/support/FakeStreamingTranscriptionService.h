// A scripted transcription service that streams: it records the hints and audio it is given,
// hands its confirmed-text callback to the test, and answers with scripted results or errors.
#pragma once

#include "speech/StreamingSampleTranscriptionSession.h"
#include "speech/StreamingTranscriptionService.h"
#include "speech/TranscriptionError.h"

#include <QCoroTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quill::test {

// What a fake session was fed; shared with the test, written from the capture thread.
struct FakeStreamingFeed
{
    mutable QMutex mutex;
    QList<QList<float>> sampleBlocks;
    int bufferCount = 0;
    bool cancelled = false;
    int finishCount = 0;

    qsizetype sampleCount() const
    {
        QMutexLocker lock(&mutex);
        qsizetype total = 0;
        for (const QList<float> &block : sampleBlocks)
            total += block.size();
        return total;
    }
    int buffers() const
    {
        QMutexLocker lock(&mutex);
        return bufferCount;
    }
    bool isCancelled() const
    {
        QMutexLocker lock(&mutex);
        return cancelled;
    }
};

struct FakeStreamingScript
{
    // What finish() answers, or the error it throws.
    QString finalText;
    std::optional<TranscriptionError> finishError;
};

// What both kinds of session do at the end: count the finish, answer the script, record a cancel.
template<typename Session>
class FakeStreamingSessionBase : public Session
{
public:
    FakeStreamingSessionBase(std::shared_ptr<FakeStreamingFeed> feed, std::shared_ptr<FakeStreamingScript> script)
        : m_feed(std::move(feed))
        , m_script(std::move(script))
    {
    }
    QCoro::Task<TranscriptionResult> finish() override
    {
        {
            QMutexLocker lock(&m_feed->mutex);
            ++m_feed->finishCount;
        }
        if (m_script->finishError)
            throw *m_script->finishError;
        co_return TranscriptionResult {m_script->finalText, std::nullopt, std::nullopt};
    }
    void cancel() override
    {
        QMutexLocker lock(&m_feed->mutex);
        m_feed->cancelled = true;
    }

protected:
    std::shared_ptr<FakeStreamingFeed> m_feed;
    std::shared_ptr<FakeStreamingScript> m_script;
};

class FakeSampleStreamingSession final : public FakeStreamingSessionBase<StreamingSampleTranscriptionSession>
{
public:
    using FakeStreamingSessionBase::FakeStreamingSessionBase;
    void appendSamples(const QList<float> &samples) override
    {
        QMutexLocker lock(&m_feed->mutex);
        m_feed->sampleBlocks.append(samples);
    }
    void appendAudioBuffer(const AudioBuffer &) override { }
};

class FakeBufferStreamingSession final : public FakeStreamingSessionBase<StreamingTranscriptionSession>
{
public:
    using FakeStreamingSessionBase::FakeStreamingSessionBase;
    void appendAudioBuffer(const AudioBuffer &) override
    {
        QMutexLocker lock(&m_feed->mutex);
        ++m_feed->bufferCount;
    }
};

class FakeStreamingTranscriptionService final : public StreamingTranscriptionService
{
public:
    explicit FakeStreamingTranscriptionService(STTServiceType type = STTServiceType::whisperKitLocal)
        : m_type(type)
    {
    }

    // The script. On-device sessions take samples; the system recognizer's take buffers.
    bool takesSamples = true;
    std::optional<TranscriptionError> startError;
    std::chrono::milliseconds startLatency {0};
    // Awaited before a session is made: the test decides when it is there.
    std::function<QCoro::Task<>()> startGate;
    std::shared_ptr<FakeStreamingScript> script = std::make_shared<FakeStreamingScript>();
    // Whole-recording transcription.
    std::optional<TranscriptionError> prepareError;
    std::function<void()> duringPrepare; // runs inside prepare(), before it answers
    std::function<void()> duringTranscribe;
    QString transcribeText;
    std::optional<TranscriptionError> transcribeError;

    // What happened.
    int sessionsStarted = 0;
    std::optional<std::optional<STTHints>> startHints;
    TextCallback onPartial;
    TextCallback onConfirmedDelta;
    std::shared_ptr<FakeStreamingFeed> feed = std::make_shared<FakeStreamingFeed>();
    QList<QList<float>> transcribed;
    QList<std::optional<STTHints>> transcribeHints;

    STTServiceType serviceType() const override { return m_type; }
    QString displayName() const override { return QStringLiteral("Fake"); }
    bool requiresNetwork() const override { return m_type == STTServiceType::openAIWhisper; }
    int prepareCount = 0;
    QCoro::Task<> prepare() override
    {
        ++prepareCount;
        if (duringPrepare)
            duringPrepare();
        if (prepareError)
            throw *prepareError;
        co_return;
    }

    using TranscriptionService::transcribe;
    QCoro::Task<TranscriptionResult> transcribe(QList<float> samples, std::optional<STTHints> hints) override
    {
        transcribed.append(samples);
        transcribeHints.append(hints);
        if (duringTranscribe)
            duringTranscribe();
        if (transcribeError)
            throw *transcribeError;
        co_return TranscriptionResult {transcribeText, std::nullopt, std::nullopt};
    }

    QCoro::Task<std::shared_ptr<StreamingTranscriptionSession>>
    startStreamingSession(std::optional<STTHints> hints, TextCallback partial, TextCallback confirmed) override
    {
        startHints = hints;
        onPartial = std::move(partial);
        onConfirmedDelta = std::move(confirmed);
        if (startLatency.count() > 0)
            co_await QCoro::sleepFor(startLatency);
        if (startGate)
            co_await startGate();
        if (startError)
            throw *startError;
        ++sessionsStarted;
        if (takesSamples)
            co_return std::make_shared<FakeSampleStreamingSession>(feed, script);
        co_return std::make_shared<FakeBufferStreamingSession>(feed, script);
    }

    // Confirms a piece of transcript, as the session would on the main thread.
    void confirm(const QString &piece) const
    {
        if (onConfirmedDelta)
            onConfirmedDelta(piece);
    }

private:
    STTServiceType m_type;
};

} // namespace quill::test
