// A scripted on-device recognizer. Downloads write the entries a test chooses, loads and
// transcriptions fail or wait at a gate when told to, and each streaming pass returns the
// segments a script makes of the samples and the clip timestamp. Everything it is asked is
// recorded. Streaming passes run on the session's worker thread, so the script and the
// records are guarded.
#pragma once

#include "platform/WhisperEngine.h"

#include <QFuture>
#include <QList>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quill::test {

// Holds whoever waits at it until released; usable from any thread.
class FakeGate
{
public:
    void hold();
    void release();
    bool isHeld() const;
    // How many are waiting at it now.
    int waiting() const { return m_waiting.load(); }
    QCoro::Task<> wait();

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<QPromise<void>> m_promise;
    std::atomic_int m_waiting = 0;
};

struct FakePass
{
    QList<WhisperSegment> segments;
    // Handed to the early-stop check one by one, until it says stop.
    QList<WhisperProgress> progress;
};

struct FakePassRecord
{
    qsizetype sampleCount = 0;
    WhisperDecodingOptions options;
    // Index of the progress entry at which the early-stop check said stop; -1 when it never did.
    qsizetype stoppedAt = -1;
};

class FakeWhisperEngine final : public WhisperEngine
{
public:
    using PassScript = std::function<FakePass(const QList<float> &samples, float clipTimestamp)>;
    using TranscribeScript = std::function<QStringList(const QList<float> &samples)>;
    using Tokenize = std::function<QList<int>(const QString &text)>;

    FakeWhisperEngine();
    ~FakeWhisperEngine() override;

    // The three entries of a compiled model.
    QStringList requiredModelFiles() const override;

    QCoro::Task<> downloadModel(QString variant, QString downloadBase) override;
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> loadRecognizer(QString modelFolder) override;

    // Downloads: each entry becomes a folder holding one 1000-byte file.
    QStringList downloadEntries;
    std::optional<QString> downloadFailure;
    FakeGate downloadGate;
    int downloadCount = 0;

    // Loads: a failure for the folders whose path ends with the key ("" for all).
    QHash<QString, QString> loadFailures;
    FakeGate loadGate;
    int loadCount = 0;
    QStringList loadedFolders;
    // Tokenizer of the recognizers loaded from now on; none for a model without one. The default
    // gives one token per word, numbered from 100.
    std::optional<Tokenize> tokenize;

    // Whole-recording transcription, on the main thread.
    void setTranscribeScript(TranscribeScript script);
    std::optional<QString> transcribeFailure;
    FakeGate transcribeGate;
    QList<WhisperDecodingOptions> transcribeOptions;
    QStringList transcribedWith; // the folder of the recognizer used

    // Streaming passes, on the session's worker thread.
    void setPassScript(PassScript script);
    void setPassFailure(std::optional<QString> description);
    void setPassDelay(std::chrono::milliseconds delay);
    FakeGate passGate;
    QList<FakePassRecord> passes() const;
    qsizetype passCount() const;

    // What a loaded recognizer's transcribe() does.
    QCoro::Task<QList<WhisperTranscription>> transcribeWith(QString folder, QList<float> samples,
                                                            WhisperDecodingOptions options);

    // Recognizers loaded by this engine that still exist.
    int liveRecognizers() const;

    struct StreamingState;

private:
    TranscribeScript m_transcribeScript;
    std::shared_ptr<StreamingState> m_streaming;
    QList<std::weak_ptr<WhisperRecognizer>> m_recognizers;
};

} // namespace quill::test
