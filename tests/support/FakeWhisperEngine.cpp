/*
 * Stands in for the speech engine in tests: downloads write placeholder weight files, loads hand
 * back recognizers, and transcriptions come from scripted callbacks. Download, load and transcribe
 * each count their call and then wait on their own FakeGate, so a test can hold one mid-flight and
 * release it later. Streaming passes share one StreamingState, guarded by its mutex, with the
 * engine and every recognizer and task made from it. Each pass is recorded before its gate and
 * delay, and reads the script and failure only when it resumes.
 */
#include "support/FakeWhisperEngine.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace quill::test {

// Holding while already held keeps the same promise, so waiters parked on its future all resume at
// the one release; the promise is started so its future stays unfinished until then.
void FakeGate::hold()
{
    std::lock_guard lock(m_mutex);
    if (m_promise)
        return;
    m_promise = std::make_shared<QPromise<void>>();
    m_promise->start();
}

// The promise is moved out under the lock but finished after the lock is dropped, so nothing the
// finish triggers runs with the mutex held; releasing an open gate does nothing.
void FakeGate::release()
{
    std::shared_ptr<QPromise<void>> promise;
    {
        std::lock_guard lock(m_mutex);
        promise = std::move(m_promise);
    }
    if (promise)
        promise->finish();
}

bool FakeGate::isHeld() const
{
    std::lock_guard lock(m_mutex);
    return m_promise != nullptr;
}

// Returns at once when the gate is open; otherwise it takes the future under the lock and awaits
// it outside, counted in m_waiting while parked.
QCoro::Task<> FakeGate::wait()
{
    QFuture<void> future;
    {
        std::lock_guard lock(m_mutex);
        if (!m_promise)
            co_return;
        future = m_promise->future();
    }
    ++m_waiting;
    co_await future;
    --m_waiting;
}

// Held by shared pointer so recognizers and tasks that outlive the engine keep a valid state; only
// the raw gate pointer depends on the engine and is cleared in its destructor.
struct FakeWhisperEngine::StreamingState
{
    mutable std::mutex mutex;
    PassScript script;
    std::optional<QString> failure;
    std::chrono::milliseconds delay {0};
    QList<FakePassRecord> passes;
    FakeGate *gate = nullptr;
};

namespace {

class FakeTokenizer final : public WhisperTokenizer
{
public:
    explicit FakeTokenizer(FakeWhisperEngine::Tokenize tokenize)
        : m_tokenize(std::move(tokenize))
    {
    }
    QList<int> encode(const QString &text) const override { return m_tokenize(text); }

private:
    FakeWhisperEngine::Tokenize m_tokenize;
};

class FakeTranscribeTask final : public WhisperTranscribeTask
{
public:
    explicit FakeTranscribeTask(std::shared_ptr<FakeWhisperEngine::StreamingState> state)
        : m_state(std::move(state))
    {
    }

    QCoro::Task<WhisperTranscription> run(QList<float> samples, WhisperDecodingOptions options,
                                          WhisperEarlyStopCheck earlyStop) override
    {
        // Keeps the state alive in the coroutine frame across the awaits below, even if this task
        // object is destroyed first.
        const std::shared_ptr<FakeWhisperEngine::StreamingState> state = m_state;
        qsizetype index = 0;
        FakeGate *gate = nullptr;
        std::chrono::milliseconds delay {0};
        {
            std::lock_guard lock(state->mutex);
            // The pass's slot is taken before any wait, so passes are listed in start order, with
            // stoppedAt left at -1 until the pass finishes.
            index = state->passes.size();
            state->passes.append(FakePassRecord {samples.size(), options, -1});
            gate = state->gate;
            delay = state->delay;
        }
        if (gate)
            co_await gate->wait();
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);

        // Script and failure are read only after the gate and delay, so a test may change them
        // while a pass is held.
        FakeWhisperEngine::PassScript script;
        std::optional<QString> failure;
        {
            std::lock_guard lock(state->mutex);
            script = state->script;
            failure = state->failure;
        }
        if (failure)
            throw WhisperEngineError(*failure);
        // The pass script receives the first clip timestamp, or 0 when none is given.
        const float clip = options.clipTimestamps.isEmpty() ? 0.0f : options.clipTimestamps.first();
        const FakePass pass = script ? script(samples, clip) : FakePass {};

        qsizetype stoppedAt = -1;
        // stoppedAt is the first progress entry the check accepts: with three entries and the
        // check true on the second, it is 1. It stays -1 with no check or no acceptance. The
        // segments are returned in full either way.
        for (qsizetype i = 0; i < pass.progress.size(); ++i) {
            if (earlyStop && earlyStop(pass.progress.at(i))) {
                stoppedAt = i;
                break;
            }
        }
        {
            std::lock_guard lock(state->mutex);
            state->passes[index].stoppedAt = stoppedAt;
        }
        WhisperTranscription result;
        // Segment texts are joined with no separator.
        for (const WhisperSegment &segment : pass.segments)
            result.text += segment.text;
        result.segments = pass.segments;
        co_return result;
    }

private:
    std::shared_ptr<FakeWhisperEngine::StreamingState> m_state;
};

class FakeRecognizer final : public WhisperRecognizer
{
public:
    FakeRecognizer(FakeWhisperEngine &engine, QString folder,
                   std::shared_ptr<FakeWhisperEngine::StreamingState> streaming,
                   std::optional<FakeWhisperEngine::Tokenize> tokenize)
        : m_engine(engine)
        , m_folder(std::move(folder))
        , m_streaming(std::move(streaming))
    {
        if (tokenize)
            m_tokenizer = std::make_unique<FakeTokenizer>(std::move(*tokenize));
    }

    // Null when the engine had no tokenize function.
    const WhisperTokenizer *tokenizer() const override { return m_tokenizer.get(); }

    QCoro::Task<QList<WhisperTranscription>> transcribe(QList<float> samples, WhisperDecodingOptions options) override
    {
        // Goes through the engine so it records the options and folder and waits on the engine's
        // transcribe gate.
        return m_engine.transcribeWith(m_folder, std::move(samples), std::move(options));
    }

    std::unique_ptr<WhisperTranscribeTask> makeTranscribeTask() override
    {
        return std::make_unique<FakeTranscribeTask>(m_streaming);
    }

private:
    FakeWhisperEngine &m_engine;
    QString m_folder;
    std::shared_ptr<FakeWhisperEngine::StreamingState> m_streaming;
    std::unique_ptr<FakeTokenizer> m_tokenizer;
};

// One token per whitespace-separated word, numbered from 100: "hello  big world" gives 100, 101,
// 102, and blank text gives an empty list.
QList<int> tokensPerWord(const QString &text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QList<int> tokens;
    const QStringList words = text.split(space, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < words.size(); ++i)
        tokens.append(int(100 + i));
    return tokens;
}

} // namespace

FakeWhisperEngine::FakeWhisperEngine()
    : downloadEntries(FakeWhisperEngine::requiredModelFiles())
    , tokenize(Tokenize(tokensPerWord))
    , m_streaming(std::make_shared<StreamingState>())
{
    m_streaming->gate = &passGate;
}

FakeWhisperEngine::~FakeWhisperEngine()
{
    // Passes of sessions still winding down must not reach a gate that is gone.
    std::lock_guard lock(m_streaming->mutex);
    m_streaming->gate = nullptr;
}

QStringList FakeWhisperEngine::requiredModelFiles() const
{
    return {QStringLiteral("MelSpectrogram.mlmodelc"), QStringLiteral("AudioEncoder.mlmodelc"),
            QStringLiteral("TextDecoder.mlmodelc")};
}

QCoro::Task<> FakeWhisperEngine::downloadModel(QString variant, QString downloadBase)
{
    // Counted before the gate, so a test sees the attempt while it is still held.
    ++downloadCount;
    co_await downloadGate.wait();
    if (downloadFailure)
        throw WhisperEngineError(*downloadFailure);
    const QDir folder(variantFolder(downloadBase, variant));
    // Each entry becomes a directory holding a 1000-byte weights.bin.
    for (const QString &entry : std::as_const(downloadEntries)) {
        QDir().mkpath(folder.filePath(entry));
        QFile file(folder.filePath(entry + QStringLiteral("/weights.bin")));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(1000, 'w'));
    }
}

QCoro::Task<std::shared_ptr<WhisperRecognizer>> FakeWhisperEngine::loadRecognizer(QString modelFolder)
{
    ++loadCount;
    co_await loadGate.wait();
    // Any failure entry whose key ends the folder path raises; only successful loads reach
    // loadedFolders.
    for (auto it = loadFailures.cbegin(); it != loadFailures.cend(); ++it) {
        if (modelFolder.endsWith(it.key()))
            throw WhisperEngineError(it.value());
    }
    loadedFolders.append(modelFolder);
    auto recognizer = std::make_shared<FakeRecognizer>(*this, modelFolder, m_streaming, tokenize);
    m_recognizers.append(recognizer);
    co_return recognizer;
}

QCoro::Task<QList<WhisperTranscription>> FakeWhisperEngine::transcribeWith(QString folder, QList<float> samples,
                                                                           WhisperDecodingOptions options)
{
    // Options and folder are recorded before the gate, so a held call is already visible.
    transcribeOptions.append(options);
    transcribedWith.append(folder);
    co_await transcribeGate.wait();
    if (transcribeFailure)
        throw WhisperEngineError(*transcribeFailure);
    QList<WhisperTranscription> results;
    if (m_transcribeScript) {
        // Each scripted text becomes one transcription without segments; with no script the list
        // is empty.
        for (const QString &text : m_transcribeScript(samples))
            results.append(WhisperTranscription {text, {}});
    }
    co_return results;
}

void FakeWhisperEngine::setTranscribeScript(TranscribeScript script) { m_transcribeScript = std::move(script); }

void FakeWhisperEngine::setPassScript(PassScript script)
{
    std::lock_guard lock(m_streaming->mutex);
    m_streaming->script = std::move(script);
}

void FakeWhisperEngine::setPassFailure(std::optional<QString> description)
{
    std::lock_guard lock(m_streaming->mutex);
    m_streaming->failure = std::move(description);
}

void FakeWhisperEngine::setPassDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_streaming->mutex);
    m_streaming->delay = delay;
}

QList<FakePassRecord> FakeWhisperEngine::passes() const
{
    std::lock_guard lock(m_streaming->mutex);
    return m_streaming->passes;
}

qsizetype FakeWhisperEngine::passCount() const
{
    std::lock_guard lock(m_streaming->mutex);
    return m_streaming->passes.size();
}

int FakeWhisperEngine::liveRecognizers() const
{
    int live = 0;
    // The list's expired() check counts only recognizers someone else still owns.
    for (const auto &recognizer : m_recognizers)
        live += recognizer.expired() ? 0 : 1;
    return live;
}

} // namespace quill::test
