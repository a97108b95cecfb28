// The on-device Whisper recognizer: fetching model variants, loading a model folder, its
// tokenizer, whole-recording transcription and the repeated passes of a streaming session.
// Every asynchronous operation continues on the thread it was started on.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quill {

// A failure of the recognizer; its description is fit to show to the user.
class WhisperEngineError : public std::runtime_error
{
public:
    explicit WhisperEngineError(const QString &description);

    QString description() const { return m_description; }
    // The description of this kind of error, else the text of any other.
    static QString describe(const std::exception &error);

private:
    QString m_description;
};

enum class WhisperTask { transcribe, translate };
enum class WhisperChunkingStrategy { none, voiceActivity };

struct WhisperDecodingOptions
{
    WhisperTask task = WhisperTask::transcribe;
    std::optional<QString> language; // none: the model's default
    std::optional<bool> detectLanguage; // none: the recognizer decides
    bool verbose = false;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.0f;
    int temperatureFallbackCount = 0;
    int sampleLength = 0; // tokens per window
    int topK = 0;
    bool usePrefillPrompt = false;
    bool usePrefillCache = false;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<int> maxWindowSeek;
    // Seconds from the start of the samples; decoding starts at the first.
    QList<float> clipTimestamps;
    float windowClipTime = 0.0f; // seconds
    std::optional<QList<int>> promptTokens;
    std::optional<QList<int>> prefixTokens;
    bool suppressBlank = false;
    std::optional<QList<int>> suppressTokens;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    std::optional<int> concurrentWorkerCount; // none: the recognizer's default
    WhisperChunkingStrategy chunkingStrategy = WhisperChunkingStrategy::none;

    bool operator==(const WhisperDecodingOptions &) const = default;
};

// A stretch of recognized text; times in seconds from the start of the samples decoded.
struct WhisperSegment
{
    QString text;
    float start = 0.0f;
    float end = 0.0f;

    bool operator==(const WhisperSegment &) const = default;
};

// Where a pass's time went, in seconds: waiting for the engine's thread, in the encoder, and in
// the rest of the pass (the spectrogram and the decoding loop). Zero where the recognizer
// doesn't tell.
struct WhisperPassTimings
{
    double queued = 0;
    double encoder = 0;
    double decoding = 0;
};

struct WhisperTranscription
{
    WhisperTranscription() = default;
    WhisperTranscription(QString recognized, QList<WhisperSegment> recognizedSegments,
                         WhisperPassTimings passTimings = {})
        : text(std::move(recognized))
        , segments(std::move(recognizedSegments))
        , timings(passTimings)
    {
    }

    QString text;
    QList<WhisperSegment> segments;
    WhisperPassTimings timings;
};

// How far a pass has got: the tokens decoded so far and their average log-probability.
struct WhisperProgress
{
    QList<int> tokens;
    std::optional<float> averageLogProbability;
};

// Asked while a pass decodes, on whatever thread decodes; true ends the pass early with
// what it has so far.
using WhisperEarlyStopCheck = std::function<bool(const WhisperProgress &progress)>;

class WhisperTokenizer
{
public:
    virtual ~WhisperTokenizer() = default;
    virtual QList<int> encode(const QString &text) const = 0;
};

// One streaming session's own decoding state over a recording that keeps growing: each run()
// decodes the samples it is given from the first clip timestamp on. One run at a time.
class WhisperTranscribeTask
{
public:
    virtual ~WhisperTranscribeTask() = default;
    // Throws WhisperEngineError.
    virtual QCoro::Task<WhisperTranscription> run(QList<float> samples, WhisperDecodingOptions options,
                                                  WhisperEarlyStopCheck earlyStop)
        = 0;
};

// A loaded model. Shared by the service that loaded it and the streaming sessions it started,
// possibly used from several threads at once.
class WhisperRecognizer
{
public:
    virtual ~WhisperRecognizer() = default;

    // None when the model has no tokenizer; lives as long as the recognizer.
    virtual const WhisperTokenizer *tokenizer() const = 0;
    // 16 kHz mono samples. Throws WhisperEngineError.
    virtual QCoro::Task<QList<WhisperTranscription>> transcribe(QList<float> samples, WhisperDecodingOptions options)
        = 0;
    // A fresh task over this model's components, for one streaming session.
    virtual std::unique_ptr<WhisperTranscribeTask> makeTranscribeTask() = 0;

    // Brings the model into memory and runs it once, on the engine's thread at low priority, so
    // that the first pass costs what later ones do; passes asked for meanwhile wait for it. Never
    // fails: what it leaves undone, the first pass does. Nothing to do by default.
    virtual QCoro::Task<> warmUp() { co_return; }
    // Any thread: a running warm-up stops at its next step.
    virtual void cutWarmUpShort() { }
};

class WhisperEngine
{
public:
    virtual ~WhisperEngine() = default;

    // What a complete model folder holds, by name; never empty.
    virtual QStringList requiredModelFiles() const = 0;
    // Fetches a model variant into variantFolder(downloadBase, variant). Throws WhisperEngineError.
    virtual QCoro::Task<> downloadModel(QString variant, QString downloadBase) = 0;
    // Loads the model in a folder. Throws WhisperEngineError.
    virtual QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString modelFolder) = 0;

    // Where downloads of a download base keep their variants: "models", the repository's
    // organisation and name, then the variant.
    static inline const QString modelRepository = QStringLiteral("quillbend/whisper-models");
    static QString variantFolder(const QString &downloadBase, const QString &variant);

    // How much zlib shrinks the tokens (each as four little-endian bytes): high for output
    // that repeats itself. 0 for no tokens.
    static double compressionRatio(const QList<int> &tokens);

protected:
    WhisperEngine() = default;
    Q_DISABLE_COPY_MOVE(WhisperEngine)
};

// The engine of a build without an on-device recognizer: nothing downloads, nothing loads.
class NullWhisperEngine final : public WhisperEngine
{
public:
    NullWhisperEngine() = default;

    QStringList requiredModelFiles() const override;
    QCoro::Task<> downloadModel(QString variant, QString downloadBase) override;
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString modelFolder) override;

    static NullWhisperEngine &instance();
};

} // namespace quill
