/*
 * Runs offline English speech recognition with PocketSphinx on one worker thread shared by all of
 * a recognizer's tasks. Each recognizeFile or startLiveRecognition call makes a Job, queues it on
 * the Worker and returns a task that feeds, ends or cancels it. The worker serves only the front
 * job, waking when it has buffers, has ended, was cancelled or is a file. Audio is resampled to
 * the model's rate, turned into 16-bit PCM and decoded. Results and errors reach the handler on
 * the worker thread, never after cancellation.
 */
#include "platform/linux/PocketSphinxRecognizer.h"

#include "platform/AudioInput.h"
#include "platform/linux/SampleRateConverter.h"
#include "platform/linux/WaveFileReader.h"

#include <QDir>
#include <QFileInfo>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifndef QUILL_POCKETSPHINX_MODEL_DIR
// Used when the build does not supply a model folder.
#define QUILL_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

namespace quill {

namespace {

// Names inside the model folder, used both to load the decoder and to check that the model is
// installed.
const QString acousticModel = QStringLiteral("en-us");
const QString languageModel = QStringLiteral("en-us.lm.bin");
const QString dictionary = QStringLiteral("cmudict-en-us.dict");

// One recognition, from its start to its final result, error or cancellation.
struct Job
{
    // A file job has all its input at submit, so it is ready at once.
    bool isFile = false;
    QString path;
    SpeechRecognitionOptions options;
    SpeechResultHandler handler;

    // Guarded by the worker's mutex.
    QList<AudioBuffer> pending;
    // Set by endAudio; append ignores buffers once it is set.
    bool audioEnded = false;
    // Also read while decoding, without the mutex.
    std::atomic_bool cancelled = false;

    // The worker thread's alone.
    bool started = false;
    // Made from the first buffer's rate and channels, and remade if they change.
    std::unique_ptr<SampleRateConverter> converter;
    // Keeps an unchanged partial hypothesis from being reported twice.
    QString lastPartial;
};

struct DecoderDeleter
{
    void operator()(ps_decoder_t *decoder) const { ps_free(decoder); }
};
using DecoderPointer = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

std::vector<int16> toPCM16(const QList<float> &samples)
{
    std::vector<int16> pcm(samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        // NaN becomes 0 and other values are clamped to [-1, 1] before scaling; e.g. 0.5 gives
        // lround(16383.5) = 16384, and -1 gives -32767.
        const float x = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        pcm[i] = static_cast<int16>(std::lround(x * 32767.0f));
    }
    return pcm;
}

// Fillers ("<s>", "<sil>", "[NOISE]") are no words; alternative pronunciations carry "(2)".
std::optional<QString> spokenWord(const char *word)
{
    // Null words, fillers in brackets and "(NULL)" are not spoken words.
    if (!word || word[0] == '<' || word[0] == '[' || qstrcmp(word, "(NULL)") == 0)
        return std::nullopt;
    QString text = QString::fromUtf8(word);
    // E.g. "read(2)" becomes "read"; a word that starts with '(' is left whole.
    if (const qsizetype paren = text.indexOf(QLatin1Char('(')); paren > 0)
        text.truncate(paren);
    return text;
}

QString hypothesis(ps_decoder_t *decoder)
{
    int32 score = 0;
    const char *text = ps_get_hyp(decoder, &score);
    // Runs of whitespace are collapsed; no hypothesis gives an empty string.
    return text ? QString::fromUtf8(text).simplified() : QString();
}

SpeechRecognitionResult finalResult(ps_decoder_t *decoder)
{
    SpeechRecognitionResult result;
    result.isFinal = true;
    result.formattedString = hypothesis(decoder);
    logmath_t *logmath = ps_get_logmath(decoder);
    // One confidence is appended per segment that holds a spoken word; fillers add none.
    for (ps_seg_t *segment = ps_seg_iter(decoder); segment; segment = ps_seg_next(segment)) {
        if (!spokenWord(ps_seg_word(segment)))
            continue;
        int32 acoustic = 0;
        int32 language = 0;
        int32 backoff = 0;
        const int32 posterior = ps_seg_prob(segment, &acoustic, &language, &backoff);
        // The posterior is a log value in the decoder's logmath base; logmath_exp turns it back
        // into a probability, clamped to 0..1.
        result.segmentConfidences.append(std::clamp(logmath_exp(logmath, posterior), 0.0, 1.0));
    }
    return result;
}

void deliver(const Job &job, const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error)
{
    // Cancelled jobs and jobs without a handler get nothing.
    if (job.cancelled || !job.handler)
        return;
    // A handler's exception is swallowed so the worker loop keeps running.
    try {
        job.handler(result, error);
    } catch (...) {
        // A handler's failure is its caller's business, not the decoder's.
    }
}

void deliverError(const Job &job, const QString &description)
{
    deliver(job, std::nullopt, std::make_exception_ptr(SpeechRecognitionError(description)));
}

} // namespace

class PocketSphinxRecognizer::Worker
{
public:
    explicit Worker(QString modelFolder)
        : m_state(std::make_shared<State>())
    {
        m_state->modelFolder = std::move(modelFolder);
        // The thread holds its own shared_ptr to the state, not to the Worker, so the state lives
        // until the thread ends.
        m_thread = std::thread(&Worker::run, m_state);
    }

    ~Worker()
    {
        {
            const std::lock_guard lock(m_state->mutex);
            // Set under the mutex so the waiting thread's predicate sees it.
            m_state->stopping = true;
        }
        m_state->wake.notify_all();
        // The last owner may be a handler running on the worker itself; the thread then ends
        // on its own once it sees the stop, holding its state until then.
        if (std::this_thread::get_id() == m_thread.get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Appended at the back; the job runs only after every earlier one is done.
    void submit(std::shared_ptr<Job> job)
    {
        {
            const std::lock_guard lock(m_state->mutex);
            m_state->jobs.push_back(std::move(job));
        }
        m_state->wake.notify_all();
    }

    void append(Job &job, const AudioBuffer &buffer)
    {
        {
            const std::lock_guard lock(m_state->mutex);
            // Buffers after the end or after cancellation are dropped.
            if (job.audioEnded || job.cancelled)
                return;
            job.pending.append(buffer);
        }
        m_state->wake.notify_all();
    }

    void endAudio(Job &job)
    {
        {
            const std::lock_guard lock(m_state->mutex);
            job.audioEnded = true;
        }
        m_state->wake.notify_all();
    }

    void cancel(Job &job)
    {
        {
            const std::lock_guard lock(m_state->mutex);
            // Pending audio is dropped; the worker wakes, sees the flag and ends the job without
            // delivering anything.
            job.cancelled = true;
            job.pending.clear();
        }
        m_state->wake.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Job>> jobs;
        bool stopping = false;
        QString modelFolder;
        // The worker thread's alone; loaded with the first recognition and kept.
        DecoderPointer decoder;
    };

    static bool isReady(const Job &job)
    {
        // A live job with no new buffers, not ended and not cancelled, is not worth waking for.
        return job.isFile || job.cancelled || job.audioEnded || !job.pending.isEmpty();
    }

    static void run(std::shared_ptr<State> state)
    {
        for (;;) {
            std::shared_ptr<Job> job;
            QList<AudioBuffer> buffers;
            bool audioEnded = false;
            {
                std::unique_lock lock(state->mutex);
                // Only the front job is looked at; later jobs wait even if they already have
                // audio.
                state->wake.wait(
                    lock, [&] { return state->stopping || (!state->jobs.empty() && isReady(*state->jobs.front())); });
                if (state->stopping)
                    break;
                job = state->jobs.front();
                // Taking the buffers out under the lock lets decoding run unlocked while append
                // keeps adding.
                buffers.swap(job->pending);
                // Read together with the buffers: once audioEnded is set, append takes no more, so
                // every buffer is already in hand.
                audioEnded = job->audioEnded;
            }
            // Starts true so that an exception ends the job.
            bool done = true;
            try {
                done = process(*state, *job, buffers, audioEnded);
            } catch (...) {
                // Whatever went wrong, the recognition still ends in an outcome; the decoder,
                // perhaps mid-utterance, is made afresh for the next one.
                deliverError(*job, QStringLiteral("Speech recognition failed."));
                state->decoder.reset();
            }
            if (done) {
                {
                    const std::lock_guard lock(state->mutex);
                    // Popped only when done; an unfinished live job stays at the front for its
                    // next buffers.
                    state->jobs.pop_front();
                }
                // The handler may hold what owns this worker: let it go here, not with the queue.
                job->handler = nullptr;
            }
        }
        // The decoder is freed on the worker thread itself.
        state->decoder.reset();
    }

    static bool loadDecoder(State &state)
    {
        // Kept across jobs; after a failure reset it, the next job loads it again.
        if (state.decoder)
            return true;
        const QDir folder(state.modelFolder);
        const QByteArray hmm = QFile::encodeName(folder.filePath(acousticModel));
        const QByteArray lm = QFile::encodeName(folder.filePath(languageModel));
        const QByteArray dict = QFile::encodeName(folder.filePath(dictionary));
        // PocketSphinx logs through one process-wide handle, which a "-logfn" per decoder would
        // close under another decoder's feet: silence it once, before any decoder exists.
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });
        // The argument list ends with nullptr; a null result means the arguments were rejected.
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                       "-dict", dict.constData(), nullptr);
        if (!config)
            return false;
        state.decoder.reset(ps_init(config));
        // The decoder keeps its own reference to the configuration.
        cmd_ln_free_r(config);
        return state.decoder != nullptr;
    }

    // Runs what the job has for now; true when it is over.
    static bool process(State &state, Job &job, const QList<AudioBuffer> &buffers, bool audioEnded)
    {
        ps_decoder_t *decoder = state.decoder.get();
        // An utterance already begun is ended, so the decoder is ready for the next job.
        if (job.cancelled) {
            if (job.started && decoder)
                ps_end_utt(decoder);
            return true;
        }
        // With the decoder still null, the next job tries loading again.
        if (!loadDecoder(state)) {
            deliverError(job, QStringLiteral("The speech recognition model could not be loaded."));
            return true;
        }
        decoder = state.decoder.get();
        if (job.isFile) {
            decodeFile(decoder, job);
            return true;
        }

        // A live utterance starts on the first pass and spans every later pass until the job ends.
        if (!job.started) {
            if (ps_start_utt(decoder) < 0) {
                deliverError(job, QStringLiteral("Speech recognition could not start."));
                return true;
            }
            job.started = true;
        }
        try {
            for (const AudioBuffer &buffer : buffers) {
                if (job.cancelled)
                    break;
                feed(decoder, job, buffer, false);
                // Each buffer's: a decoder that fell behind still shows the words as they came.
                reportPartial(decoder, job);
            }
            // An empty buffer marked as end of input drains the converter's tail. With no
            // converter, no audio ever came and nothing is left to drain.
            if (audioEnded && !job.cancelled && job.converter)
                feed(decoder, job, AudioBuffer {job.converter->inputSampleRate(), job.converter->channelCount(), {}},
                     true);
        } catch (const AudioInputError &error) {
            // The utterance is ended before the error is delivered, so the kept decoder can start
            // a new one.
            ps_end_utt(decoder);
            deliverError(job, error.description());
            return true;
        } catch (const SpeechRecognitionError &) {
            ps_end_utt(decoder);
            deliver(job, std::nullopt, std::current_exception());
            return true;
        }

        if (job.cancelled) {
            ps_end_utt(decoder);
            return true;
        }
        if (audioEnded) {
            ps_end_utt(decoder);
            deliver(job, finalResult(decoder), nullptr);
            return true;
        }
        // false keeps the job at the front of the queue, waiting for more audio.
        return false;
    }

    static void reportPartial(ps_decoder_t *decoder, Job &job)
    {
        if (!job.options.shouldReportPartialResults || job.cancelled)
            return;
        const QString text = hypothesis(decoder);
        // Only a new, non-empty hypothesis is reported.
        if (!text.isEmpty() && text != job.lastPartial) {
            job.lastPartial = text;
            // A non-final result that carries the text and no confidences.
            deliver(job, SpeechRecognitionResult {false, text, {}}, nullptr);
        }
    }

    // Resamples one device buffer to the model's rate and decodes it.
    static void feed(ps_decoder_t *decoder, Job &job, const AudioBuffer &buffer, bool endOfInput)
    {
        // A change in rate or channel count means the device changed.
        if (job.converter
            && (job.converter->inputSampleRate() != buffer.sampleRate
                || job.converter->channelCount() != buffer.channelCount)) {
            // The device changed mid-recording: finish the old stream before the new one.
            const AudioBuffer flush {job.converter->inputSampleRate(), job.converter->channelCount(), {}};
            // Flushing with end of input drains what the old converter still holds.
            decodeSamples(decoder, job.converter->convert(flush, true), false);
            job.converter.reset();
        }
        if (!job.converter)
            job.converter
                = std::make_unique<SampleRateConverter>(buffer.sampleRate, buffer.channelCount, modelSampleRate);
        decodeSamples(decoder, job.converter->convert(buffer, endOfInput), false);
    }

    static void decodeSamples(ps_decoder_t *decoder, const QList<float> &samples, bool fullUtterance)
    {
        if (samples.isEmpty())
            return;
        const std::vector<int16> pcm = toPCM16(samples);
        // fullUtterance tells the decoder the samples are the whole utterance; live audio passes
        // false.
        if (ps_process_raw(decoder, pcm.data(), pcm.size(), FALSE, fullUtterance ? TRUE : FALSE) < 0)
            throw SpeechRecognitionError(QStringLiteral("Speech recognition failed."));
    }

    static void decodeFile(ps_decoder_t *decoder, Job &job)
    {
        QList<float> samples;
        try {
            const AudioBuffer audio = readWaveFile(job.path);
            // A converter of its own, built for the file's rate and channels.
            SampleRateConverter converter(audio.sampleRate, audio.channelCount, modelSampleRate);
            // The whole file is converted in one call, with the end flag set.
            samples = converter.convert(audio, true);
        } catch (const SpeechRecognitionError &) {
            deliver(job, std::nullopt, std::current_exception());
            return;
        } catch (const AudioInputError &error) {
            deliverError(job, error.description());
            return;
        }
        // Cancellation is checked after reading; the decoding that follows is not interrupted.
        if (job.cancelled)
            return;
        if (ps_start_utt(decoder) < 0) {
            deliverError(job, QStringLiteral("Speech recognition could not start."));
            return;
        }
        try {
            // The whole recording at once: the cepstral mean is then taken over all of it.
            decodeSamples(decoder, samples, true);
        } catch (const SpeechRecognitionError &) {
            ps_end_utt(decoder);
            deliver(job, std::nullopt, std::current_exception());
            return;
        }
        ps_end_utt(decoder);
        deliver(job, finalResult(decoder), nullptr);
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

namespace {

class PocketSphinxTask final : public LiveSpeechRecognitionTask
{
public:
    PocketSphinxTask(std::shared_ptr<PocketSphinxRecognizer::Worker> worker, std::shared_ptr<Job> job)
        : m_worker(std::move(worker))
        , m_job(std::move(job))
    {
    }
    // A task let go before its end is abandoned, so the recognitions after it can run.
    ~PocketSphinxTask() override { m_worker->cancel(*m_job); }

    void appendAudioBuffer(const AudioBuffer &buffer) override { m_worker->append(*m_job, buffer); }
    void endAudio() override { m_worker->endAudio(*m_job); }
    void cancel() override { m_worker->cancel(*m_job); }

private:
    std::shared_ptr<PocketSphinxRecognizer::Worker> m_worker;
    std::shared_ptr<Job> m_job;
};

} // namespace

std::shared_ptr<SystemSpeechRecognizer> SystemSpeechRecognizer::forLocale(const QLocale &locale)
{
    // nullptr means the locale is not supported.
    if (!PocketSphinxRecognizer::supports(locale))
        return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(locale);
}

QString PocketSphinxRecognizer::defaultModelFolder() { return QStringLiteral(QUILL_POCKETSPHINX_MODEL_DIR); }

PocketSphinxRecognizer::PocketSphinxRecognizer(const QLocale &locale, QString modelFolder)
    : m_locale(locale)
    , m_modelFolder(std::move(modelFolder))
{
}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

bool PocketSphinxRecognizer::supports(const QLocale &locale)
{
    // The "C" locale of a session without LANG speaks English too.
    return locale.language() == QLocale::English || locale.language() == QLocale::C;
}

bool PocketSphinxRecognizer::isModelInstalled(const QString &modelFolder)
{
    const QDir folder(modelFolder);
    // The acoustic model is a folder, and its mdef file stands for it.
    return QFileInfo(folder.filePath(acousticModel + QStringLiteral("/mdef"))).isFile()
        && QFileInfo(folder.filePath(languageModel)).isFile() && QFileInfo(folder.filePath(dictionary)).isFile();
}

QCoro::Task<SpeechAuthorizationStatus> PocketSphinxRecognizer::requestAuthorization()
{
    // No permission is asked for; the answer is always authorized.
    co_return SpeechAuthorizationStatus::authorized;
}

// The model files are checked on every call.
bool PocketSphinxRecognizer::isAvailable() const { return supports(m_locale) && isModelInstalled(m_modelFolder); }

std::shared_ptr<SpeechRecognitionTask> PocketSphinxRecognizer::recognizeFile(const QString &path,
                                                                             SpeechRecognitionOptions options,
                                                                             SpeechResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->isFile = true;
    job->path = path;
    job->options = std::move(options);
    job->handler = std::move(handler);
    // Marked as ended so that append drops any buffers fed to a file task.
    job->audioEnded = true;
    // The worker is made with the first recognition and shared by every later one.
    if (!m_worker)
        m_worker = std::make_shared<Worker>(m_modelFolder);
    m_worker->submit(job);
    // The task shares the worker, so the thread outlives the recognizer while any task remains.
    return std::make_shared<PocketSphinxTask>(m_worker, std::move(job));
}

std::shared_ptr<LiveSpeechRecognitionTask>
PocketSphinxRecognizer::startLiveRecognition(SpeechRecognitionOptions options, SpeechResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->options = std::move(options);
    job->handler = std::move(handler);
    if (!m_worker)
        m_worker = std::make_shared<Worker>(m_modelFolder);
    m_worker->submit(job);
    return std::make_shared<PocketSphinxTask>(m_worker, std::move(job));
}

} // namespace quill
