/*
 * Runs the whisper library behind the engine interfaces. loadRecognizer reads the model file and
 * builds its tokenizer on one compute thread, then wraps both in a recognizer whose
 * transcriptions, streaming tasks and warm-up all queue their work onto that same thread.
 * onComputeThread is the bridge between the two sides: a job's result or exception is captured as
 * an Outcome on the compute thread and turned back into a value or a WhisperEngineError after the
 * co_await. Unless the options supply a pass decoder, every pass of a recognizer reuses one
 * ModelPassDecoder, which relies on the compute thread running one job at a time. Tasks and the
 * warm-up share atomic flags with their queued jobs, so a job can be stopped at its next token.
 */
#include "platform/linux/speech/QuillWhisperEngine.h"

#include "whisper/Model.h"
#include "whisper/ModelFile.h"
#include "whisper/ModelWindowDecoder.h"
#include "whisper/Spectrogram.h"
#include "whisper/Tokenizer.h"
#include "whisper/Transcriber.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace quill {

// One thread, kept for the engine's life; jobs run on it one at a time, first come first.
class QuillWhisperEngine::ComputeThread
{
public:
    ComputeThread()
    {
        // With a single thread the pool is a serial queue; the shared pass decoder relies on
        // passes never overlapping.
        m_pool.setMaxThreadCount(1);
        // A negative expiry keeps the idle thread alive instead of letting it exit after Qt's
        // default timeout, so later jobs don't pay for a new thread.
        m_pool.setExpiryTimeout(-1);
    }
    // The object is shared by the engine and its recognizers; when the last owner lets go, this
    // blocks until every queued and running job has finished.
    ~ComputeThread() { m_pool.waitForDone(); }
    Q_DISABLE_COPY_MOVE(ComputeThread)

    template<typename Job> auto run(Job job) { return QtConcurrent::run(&m_pool, std::move(job)); }

private:
    QThreadPool m_pool;
};

namespace {

using ComputeThread = QuillWhisperEngine::ComputeThread;
using PassDecoderFactory = std::function<std::unique_ptr<WhisperPassDecoder>(std::shared_ptr<const whisper::Model>)>;

// What a job on the compute thread gives back: a value or the description of its failure.
// Nothing is thrown across the thread.
template<typename T> struct Outcome
{
    std::optional<T> value;
    QString failure;
};

// Turns a caught exception into the text shown to the user. Engine errors and model memory errors
// keep their own message; every other kind is prefixed with what was being done, for example a
// bad_alloc during a pass reads "On-device transcription failed: there is not enough memory."
// Catch clauses are tried in order, so the specific types must stay above std::exception.
QString describeFailure(const std::exception_ptr &failure, const QString &doing)
{
    try {
        std::rethrow_exception(failure);
    } catch (const WhisperEngineError &error) {
        return error.description();
    } catch (const whisper::ModelMemoryError &error) {
        return QString::fromStdString(error.what());
    } catch (const whisper::ModelFileError &error) {
        return doing + QStringLiteral(": the model file is damaged or unreadable (")
            + QString::fromStdString(error.what()) + QStringLiteral(").");
    } catch (const std::bad_alloc &) {
        return doing + QStringLiteral(": there is not enough memory.");
    } catch (const std::exception &error) {
        return doing + QStringLiteral(": ") + QString::fromStdString(error.what());
    } catch (...) {
        return doing + QStringLiteral(": unknown error.");
    }
}

// Any exception thrown by work is kept as text rather than propagated, so nothing leaves the pool
// thread. On success value is set and failure stays empty.
template<typename T, typename Work> Outcome<T> capture(const QString &doing, Work &work)
{
    Outcome<T> outcome;
    try {
        outcome.value.emplace(work());
    } catch (...) {
        outcome.failure = describeFailure(std::current_exception(), doing);
    }
    return outcome;
}

using Instant = std::chrono::steady_clock::time_point;

double secondsSince(Instant start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs work on the compute thread and gives its value back on the calling thread.
template<typename T, typename Work> QCoro::Task<T> onComputeThread(ComputeThread &compute, QString doing, Work work)
{
    // doing and work are moved into the job, which is mutable so that work may change its own
    // captures; capture takes work by reference.
    QFuture<Outcome<T>> future
        = compute.run([doing, work = std::move(work)]() mutable { return capture<T>(doing, work); });
    Outcome<T> outcome = co_await future;
    // A missing value means capture caught a failure; it is rethrown here, on the awaiting side,
    // as a WhisperEngineError.
    if (!outcome.value)
        throw WhisperEngineError(outcome.failure);
    co_return std::move(*outcome.value);
}

// The library's window decoder over each pass's spectrogram.
class ModelPassDecoder final : public WhisperPassDecoder
{
public:
    explicit ModelPassDecoder(std::shared_ptr<const whisper::Model> model)
        : m_model(std::move(model))
    {
    }

    // Each pass rebuilds the log-mel spectrogram from its new samples. The window decoder is
    // created only on the first pass; later passes just point it at the new spectrogram.
    void setSamples(std::span<const float> samples) override
    {
        const whisper::ModelFile &file = m_model->file();
        m_mel.emplace(samples, file.melFilters(), file.melBandCount());
        // The encoder's and decoder's buffers stay from the pass before: fresh ones cost a pass
        // hundreds of milliseconds of page faults.
        if (m_decoder)
            m_decoder->setSpectrogram(*m_mel);
        else // past a window's content the long-form loop reads zeros, clip end or audio end alike
            m_decoder.emplace(m_model, *m_mel, whisper::FramesPastAudio::zero);
    }

    // m_decoder exists only after the first setSamples, so every pass must begin with setSamples
    // before any window call.
    void encodeWindow(int seekFrame, int frameCount) override { m_decoder->encodeWindow(seekFrame, frameCount); }
    bool widenAudioContext() override { return m_decoder->widenAudioContext(); }

    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override
    {
        return m_decoder->start(tokens, positions);
    }

    std::vector<float> next(int32_t token) override { return m_decoder->next(token); }

private:
    std::shared_ptr<const whisper::Model> m_model;
    std::optional<whisper::LogMelSpectrogram> m_mel;
    std::optional<whisper::ModelWindowDecoder> m_decoder; // reads m_mel
};

// Every pass of one recognizer on the one decoder above: passes run one at a time on the compute
// thread and each starts with setSamples, so they can share its buffers.
class SharedPassDecoder final : public WhisperPassDecoder
{
public:
    // Owning the shared decoder through a shared_ptr keeps it alive as long as any task, job or
    // factory copy still holds one.
    explicit SharedPassDecoder(std::shared_ptr<WhisperPassDecoder> shared)
        : m_shared(std::move(shared))
    {
    }

    void setSamples(std::span<const float> samples) override { m_shared->setSamples(samples); }
    void encodeWindow(int seekFrame, int frameCount) override { m_shared->encodeWindow(seekFrame, frameCount); }
    bool widenAudioContext() override { return m_shared->widenAudioContext(); }
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override
    {
        return m_shared->start(tokens, positions);
    }
    std::vector<float> next(int32_t token) override { return m_shared->next(token); }

private:
    const std::shared_ptr<WhisperPassDecoder> m_shared;
};

class QuillTokenizer final : public WhisperTokenizer
{
public:
    explicit QuillTokenizer(std::shared_ptr<const whisper::Tokenizer> tokenizer)
        : m_tokenizer(std::move(tokenizer))
    {
    }

    QList<int> encode(const QString &text) const override
    {
        // The text goes to the library as a UTF-8 std::string, and the ids are copied into a
        // QList<int>.
        const std::vector<int32_t> ids = m_tokenizer->encode(text.toStdString());
        return QList<int>(ids.begin(), ids.end());
    }

private:
    const std::shared_ptr<const whisper::Tokenizer> m_tokenizer;
};

// Both parts are held by shared_ptr, so each job's copy of a LoadedModel keeps the model and
// tokenizer alive while it runs.
struct LoadedModel
{
    std::shared_ptr<const whisper::Model> model;
    std::shared_ptr<const whisper::Tokenizer> tokenizer;
};

// The decoding state of one task, shared with the pass running on the compute thread.
struct PassState
{
    std::unique_ptr<WhisperPassDecoder> decoder;
    // Set from the owning task's destructor on the caller's thread and read by the job on the
    // compute thread, hence atomic.
    std::atomic_bool abandoned = false;
};

// A pass decoder's encoder time, added up over a pass.
class EncoderClock final : public whisper::WindowDecoder
{
public:
    // Times only the encoder work, encodeWindow and widenAudioContext; start and next pass
    // straight through, so their time counts as decoding.
    explicit EncoderClock(whisper::WindowDecoder &inner)
        : m_inner(inner)
    {
    }

    void encodeWindow(int seekFrame, int frameCount) override
    {
        const Instant start = std::chrono::steady_clock::now();
        m_inner.encodeWindow(seekFrame, frameCount);
        m_seconds += secondsSince(start);
    }
    bool widenAudioContext() override
    {
        const Instant start = std::chrono::steady_clock::now();
        const bool widened = m_inner.widenAudioContext();
        m_seconds += secondsSince(start);
        return widened;
    }
    std::vector<std::vector<float>> start(std::span<const int32_t> tokens, std::span<const int> positions) override
    {
        return m_inner.start(tokens, positions);
    }
    std::vector<float> next(int32_t token) override { return m_inner.next(token); }

    double seconds() const { return m_seconds; }

private:
    whisper::WindowDecoder &m_inner;
    double m_seconds = 0;
};

WhisperTranscription decodePass(const LoadedModel &loaded, WhisperPassDecoder &decoder, const QList<float> &samples,
                                const whisper::DecodingOptions &options, const whisper::DecodingHook &hook)
{
    const Instant start = std::chrono::steady_clock::now();
    decoder.setSamples(std::span<const float>(samples.constData(), static_cast<size_t>(samples.size())));
    // Whole hops of audio only: the integer division drops a trailing partial hop.
    const int contentFrames = static_cast<int>(samples.size() / whisper::LogMelSpectrogram::hopLength);
    EncoderClock clock(decoder);
    // The library decodes through the clock so that encoder calls are timed; the hook may end the
    // pass early.
    const whisper::Transcription decoded = whisper::transcribe(clock, *loaded.tokenizer, contentFrames, options, hook);
    WhisperTranscription transcription;
    transcription.timings.encoder = clock.seconds();
    // Decoding time is the whole pass, spectrogram building included, minus the encoder's share: a
    // 2.0 s pass with 1.5 s in the encoder reports 0.5 s of decoding.
    transcription.timings.decoding = secondsSince(start) - clock.seconds();
    transcription.text = QString::fromStdString(decoded.text);
    for (const whisper::Segment &segment : decoded.segments) {
        transcription.segments.append(WhisperSegment {
            QString::fromStdString(segment.text), static_cast<float>(segment.start), static_cast<float>(segment.end)});
    }
    return transcription;
}

QString decodingFailure() { return QStringLiteral("On-device transcription failed"); }

// Runs work on a thread of its own at the scheduler's idle priority, and waits for it: the work
// takes only the time that nothing else wants. (A thread can't come back from idle priority
// without privileges, so the compute thread doesn't go there itself.)
void atIdlePriority(const std::function<void()> &work)
{
    std::exception_ptr failure;
    // Only the helper thread drops to SCHED_IDLE, and join holds the caller until it ends, so the
    // caller's own priority is left as it was.
    std::thread helper([&] {
        sched_param parameters {};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters);
        try {
            work();
        } catch (...) {
            // The exception is carried out of the helper and rethrown on the calling thread after
            // join, because an exception escaping a std::thread's function would end the process.
            failure = std::current_exception();
        }
    });
    helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Tokens the warm-up pass decodes before its hook stops it.
constexpr int warmUpTokens = 3;

// The file's pages in memory and mapped, at idle priority, then a short pass over a second of
// silence on the recognizer's own decoder, on the calling thread: its buffers, the pool's threads
// and every weight's first use are paid for here rather than by the first dictation. (The pass
// doesn't run at idle priority: the pool's threads, made on first use, would keep it.)
void warmUpModel(const LoadedModel &loaded, const PassDecoderFactory &factory, const std::atomic_bool &cut)
{
    bool pagedIn = false;
    // pageIn gets a cancellation check that reads cut, so cutWarmUpShort stops the paging too; a
    // false return skips the warm-up pass.
    atIdlePriority([&] { pagedIn = loaded.model->file().pageIn([&cut] { return cut.load(); }); });
    if (!pagedIn || cut)
        return;
    // The decoder comes from the recognizer's factory; with the default factory it is the
    // recognizer's shared decoder, so the buffers warmed are the ones later passes use.
    const std::unique_ptr<WhisperPassDecoder> decoder = factory(loaded.model);
    whisper::DecodingOptions options;
    options.sampleLength = warmUpTokens;
    // No temperature fallbacks, so the warm-up makes a single decoding attempt.
    options.temperatureFallbackCount = 0;
    // One second of silence at 16 kHz, the rate setSamples expects.
    const QList<float> silence(16000, 0.0f);
    // Returning true ends the pass: after three tokens, or as soon as the warm-up is cut.
    decodePass(loaded, *decoder, silence, options, [&cut](std::span<const int32_t> tokens, double) {
        return cut.load() || tokens.size() >= size_t(warmUpTokens);
    });
}

class QuillTranscribeTask final : public WhisperTranscribeTask
{
public:
    QuillTranscribeTask(std::shared_ptr<ComputeThread> compute, LoadedModel loaded,
                        std::unique_ptr<WhisperPassDecoder> decoder)
        : m_compute(std::move(compute))
        , m_loaded(std::move(loaded))
        , m_state(std::make_shared<PassState>())
    {
        // The decoder lives in the shared state rather than in the task, so a job still queued or
        // running can use it after the task is gone.
        m_state->decoder = std::move(decoder);
    }

    // A pass still running ends at its next token.
    ~QuillTranscribeTask() override { m_state->abandoned = true; }

    QCoro::Task<WhisperTranscription> run(QList<float> samples, WhisperDecodingOptions options,
                                          WhisperEarlyStopCheck earlyStop) override
    {
        // Everything the job needs is captured by value, and the state by shared_ptr, so the job
        // stays valid if the task is destroyed while it waits in the queue; asked marks the moment
        // it was queued.
        auto work = [loaded = m_loaded, state = m_state, samples = std::move(samples),
                     options = QuillWhisperEngine::libraryOptions(options), earlyStop = std::move(earlyStop),
                     asked = std::chrono::steady_clock::now()] {
            // Time between queuing and the job's start on the compute thread, reported as
            // timings.queued.
            const double queued = secondsSince(asked);
            // Returning true ends the pass. Abandonment wins over the caller's check, and with no
            // check the pass runs to its natural end.
            const whisper::DecodingHook hook = [&](std::span<const int32_t> tokens, double averageLogProb) {
                if (state->abandoned)
                    return true;
                if (!earlyStop)
                    return false;
                return earlyStop(
                    WhisperProgress {QList<int>(tokens.begin(), tokens.end()), static_cast<float>(averageLogProb)});
            };
            // A task given up on before its turn doesn't decode at all.
            if (state->abandoned)
                return WhisperTranscription {};
            // Decodes with the decoder chosen when the task was made, so every run of one task
            // uses the same one.
            WhisperTranscription transcription = decodePass(loaded, *state->decoder, samples, options, hook);
            transcription.timings.queued = queued;
            return transcription;
        };
        // Awaited into a local: GCC 12 miscompiles a co_await inside a return.
        WhisperTranscription result
            = co_await onComputeThread<WhisperTranscription>(*m_compute, decodingFailure(), std::move(work));
        co_return result;
    }

private:
    const std::shared_ptr<ComputeThread> m_compute;
    const LoadedModel m_loaded;
    const std::shared_ptr<PassState> m_state;
};

class QuillRecognizer final : public WhisperRecognizer
{
public:
    // m_tokenizer is built from m_loaded.tokenizer, so m_loaded must stay declared before
    // m_tokenizer.
    QuillRecognizer(std::shared_ptr<ComputeThread> compute, LoadedModel loaded, PassDecoderFactory passDecoder)
        : m_compute(std::move(compute))
        , m_loaded(std::move(loaded))
        , m_tokenizer(m_loaded.tokenizer)
        , m_passDecoder(std::move(passDecoder))
    {
    }

    const WhisperTokenizer *tokenizer() const override { return &m_tokenizer; }

    // A single transcription is returned, in a one-element list.
    QCoro::Task<QList<WhisperTranscription>> transcribe(QList<float> samples, WhisperDecodingOptions options) override
    {
        auto work = [loaded = m_loaded, factory = m_passDecoder, samples = std::move(samples),
                     options = QuillWhisperEngine::libraryOptions(options), asked = std::chrono::steady_clock::now()] {
            const double queued = secondsSince(asked);
            // Each call asks the factory for a decoder inside the job, on the compute thread.
            const std::unique_ptr<WhisperPassDecoder> decoder = factory(loaded.model);
            WhisperTranscription transcription = decodePass(loaded, *decoder, samples, options, {});
            transcription.timings.queued = queued;
            return transcription;
        };
        WhisperTranscription result
            = co_await onComputeThread<WhisperTranscription>(*m_compute, decodingFailure(), std::move(work));
        co_return QList<WhisperTranscription> {std::move(result)};
    }

    std::unique_ptr<WhisperTranscribeTask> makeTranscribeTask() override
    {
        // Unlike transcribe, the decoder is made now, on the calling thread, and the task owns it
        // from then on.
        return std::make_unique<QuillTranscribeTask>(m_compute, m_loaded, m_passDecoder(m_loaded.model));
    }

    QCoro::Task<> warmUp() override
    {
        // Cleared before queuing so a cut from an earlier warm-up doesn't stop this one, while a
        // cut made after this line does. The flag is a shared_ptr so the queued job keeps it
        // alive.
        m_warmUpCut->store(false);
        auto work = [loaded = m_loaded, factory = m_passDecoder, cut = m_warmUpCut] {
            warmUpModel(loaded, factory, *cut);
            return true;
        };
        try {
            co_await onComputeThread<bool>(*m_compute, QStringLiteral("Warming the on-device model up"),
                                           std::move(work));
        } catch (const WhisperEngineError &) {
            // The first pass pays for what is left.
        }
    }

    // Takes effect at the warm-up's next check: during paging, or at the next token of the pass.
    void cutWarmUpShort() override { m_warmUpCut->store(true); }

private:
    const std::shared_ptr<ComputeThread> m_compute;
    const LoadedModel m_loaded;
    const QuillTokenizer m_tokenizer;
    const PassDecoderFactory m_passDecoder;
    const std::shared_ptr<std::atomic_bool> m_warmUpCut = std::make_shared<std::atomic_bool>(false);
};

} // namespace

// The compute thread is made with the engine and shared with every recognizer it loads, so it
// lives as long as any of them.
QuillWhisperEngine::QuillWhisperEngine(Options options)
    : m_options(std::move(options))
    , m_downloader(m_options.download)
    , m_compute(std::make_shared<ComputeThread>())
{
}

QuillWhisperEngine::~QuillWhisperEngine() = default;

QStringList QuillWhisperEngine::requiredModelFiles() const { return {WhisperModelDownloader::modelFileName}; }

QCoro::Task<> QuillWhisperEngine::downloadModel(QString variant, QString downloadBase)
{
    co_await m_downloader.download(std::move(variant), std::move(downloadBase));
}

QCoro::Task<std::shared_ptr<WhisperRecognizer>> QuillWhisperEngine::loadRecognizer(QString modelFolder)
{
    // The folder's last path component is the name given to the loader and shown in the load
    // error.
    const QString name = QFileInfo(modelFolder).fileName();
    whisper::ModelLoadOptions loadOptions;
    loadOptions.name = name.toStdString();
    loadOptions.availableMemory = m_options.availableMemory;
    const std::string path = QDir(modelFolder).filePath(WhisperModelDownloader::modelFileName).toStdString();
    // Loading the model and building the tokenizer both run on the compute thread, queued behind
    // any pass already there.
    auto work = [path, loadOptions] {
        LoadedModel loaded;
        loaded.model = whisper::Model::load(path, loadOptions);
        const whisper::ModelFile &file = loaded.model->file();
        loaded.tokenizer = std::make_shared<const whisper::Tokenizer>(file.vocabulary(), file.hyperparameters().nVocab);
        return loaded;
    };
    LoadedModel loaded = co_await onComputeThread<LoadedModel>(
        *m_compute, QStringLiteral("The on-device model \"%1\" could not be loaded").arg(name), std::move(work));
    // A factory from the options replaces the default one; it is called once for each task or
    // transcription, with the model.
    PassDecoderFactory passDecoder = m_options.passDecoder;
    if (!passDecoder) {
        // One decoder for all the recognizer's passes, its buffers kept from one to the next.
        std::shared_ptr<WhisperPassDecoder> shared = modelPassDecoder(loaded.model);
        // The model argument is ignored: each call wraps the same decoder made for this model when
        // it was loaded.
        passDecoder = [shared](const std::shared_ptr<const whisper::Model> &) {
            return std::make_unique<SharedPassDecoder>(shared);
        };
    }
    co_return std::make_shared<QuillRecognizer>(m_compute, std::move(loaded), std::move(passDecoder));
}

// Field-by-field translation; anything not set here keeps the library's default.
whisper::DecodingOptions QuillWhisperEngine::libraryOptions(const WhisperDecodingOptions &options)
{
    whisper::DecodingOptions mapped;
    // Any task other than translate maps to transcription.
    mapped.task = options.task == WhisperTask::translate ? whisper::Task::translate : whisper::Task::transcribe;
    if (options.language)
        mapped.language = options.language->toStdString();
    mapped.detectLanguage = options.detectLanguage;
    mapped.temperature = options.temperature;
    mapped.temperatureIncrementOnFallback = options.temperatureIncrementOnFallback;
    mapped.temperatureFallbackCount = options.temperatureFallbackCount;
    mapped.sampleLength = options.sampleLength;
    mapped.topK = options.topK;
    mapped.withoutTimestamps = options.withoutTimestamps;
    mapped.maxInitialTimestamp = options.maxInitialTimestamp;
    if (!options.clipTimestamps.isEmpty())
        mapped.clipTimestamps = {options.clipTimestamps.front()};
    if (options.promptTokens)
        mapped.promptTokens.assign(options.promptTokens->begin(), options.promptTokens->end());
    if (options.prefixTokens)
        mapped.prefixTokens.assign(options.prefixTokens->begin(), options.prefixTokens->end());
    mapped.suppressBlank = options.suppressBlank;
    if (options.suppressTokens)
        mapped.suppressTokens.assign(options.suppressTokens->begin(), options.suppressTokens->end());
    // Off here whatever the options ask.
    mapped.suppressNonSpeech = false;
    mapped.compressionRatioThreshold = options.compressionRatioThreshold;
    mapped.logProbThreshold = options.logProbThreshold;
    mapped.firstTokenLogProbThreshold = options.firstTokenLogProbThreshold;
    mapped.noSpeechThreshold = options.noSpeechThreshold;
    return mapped;
}

std::unique_ptr<WhisperPassDecoder> QuillWhisperEngine::modelPassDecoder(std::shared_ptr<const whisper::Model> model)
{
    return std::make_unique<ModelPassDecoder>(std::move(model));
}

} // namespace quill
