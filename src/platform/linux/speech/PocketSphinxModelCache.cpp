#include "platform/linux/speech/PocketSphinxModelCache.h"

#include "platform/AudioInput.h"
#include "platform/linux/audio/SampleRateConverter.h"
#include "platform/linux/audio/WaveFileReader.h"
#include "platform/linux/speech/PocketSphinxRecognizer.h"

#include <QDir>
#include <QFile>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace quill {

namespace {

const QString acousticModel = QStringLiteral("en-us");
const QString languageModel = QStringLiteral("en-us.lm.bin");
const QString dictionary = QStringLiteral("cmudict-en-us.dict");

// A recording is decoded half a second at a time, so a cancellation ends it between pieces.
constexpr qsizetype pieceSamples = PocketSphinxRecognizer::modelSampleRate / 2;
// A live recognition waits for this much audio before it decodes, so that its first words are
// heard against a cepstral mean measured on this speaker and microphone, not the last ones.
constexpr size_t lookAheadSamples = PocketSphinxRecognizer::modelSampleRate;
// How many frames (10 ms each) the mean a live recognition starts from counts for against the
// recording's own frames: half a second, so that the recording's own mean takes over at once.
constexpr double priorFrames = 50.0;
// Once decoding, a live recording goes to the decoder in pieces of this size, each against the
// mean as it stands before it: how the buffers arrived never changes what is heard.
constexpr size_t liveStepSamples = PocketSphinxRecognizer::modelSampleRate / 10;

// One recognition, from its start to its final result, error or cancellation.
struct Job
{
    bool isFile = false;
    QString path;
    SpeechRecognitionOptions options;
    SpeechResultHandler handler;

    // Guarded by the worker's mutex.
    QList<AudioBuffer> pending;
    bool audioEnded = false;
    // Also read while decoding, without the mutex.
    std::atomic_bool cancelled = false;

    // The worker thread's alone.
    bool started = false;
    std::unique_ptr<SampleRateConverter> converter;
    QString lastPartial;
    // A live recognition: everything it was given, at the model's rate; the cepstral mean it
    // starts from (the last dictation's or the model's) with the weight, in frames, it keeps
    // against the recording's own, and the running sum of the recording's own cepstra, measured
    // ahead of the decoder.
    std::vector<int16> recorded;
    std::vector<double> priorMean;
    double priorWeight = 0.0;
    std::vector<double> ownSum;
    long ownFrames = 0;
    bool measuring = false;
    // How much of the recording was measured (and, once started, decoded).
    size_t processed = 0;
};

using CepstralMean = std::vector<mfcc_t>;

struct DecoderDeleter
{
    void operator()(ps_decoder_t *decoder) const { ps_free(decoder); }
};
using DecoderPointer = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

struct FrontEndDeleter
{
    void operator()(fe_t *frontEnd) const { fe_free(frontEnd); }
};
using FrontEndPointer = std::unique_ptr<fe_t, FrontEndDeleter>;

std::vector<double> toDoubles(const CepstralMean &mean)
{
    std::vector<double> values(mean.size());
    for (size_t c = 0; c < mean.size(); ++c)
        values[c] = MFCC2FLOAT(mean[c]);
    return values;
}

CepstralMean toMean(const std::vector<double> &values)
{
    CepstralMean mean(values.size());
    for (size_t c = 0; c < values.size(); ++c)
        mean[c] = FLOAT2MFCC(values[c]);
    return mean;
}

std::vector<int16> toPCM16(const QList<float> &samples)
{
    std::vector<int16> pcm(samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const float x = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        pcm[i] = static_cast<int16>(std::lround(x * 32767.0f));
    }
    return pcm;
}

// Fillers ("<s>", "<sil>", "[NOISE]") are no words; alternative pronunciations carry "(2)".
std::optional<QString> spokenWord(const char *word)
{
    if (!word || word[0] == '<' || word[0] == '[' || qstrcmp(word, "(NULL)") == 0)
        return std::nullopt;
    QString text = QString::fromUtf8(word);
    if (const qsizetype paren = text.indexOf(QLatin1Char('(')); paren > 0)
        text.truncate(paren);
    return text;
}

QString hypothesis(ps_decoder_t *decoder)
{
    int32 score = 0;
    const char *text = ps_get_hyp(decoder, &score);
    return text ? QString::fromUtf8(text).simplified() : QString();
}

SpeechRecognitionResult finalResult(ps_decoder_t *decoder)
{
    SpeechRecognitionResult result;
    result.isFinal = true;
    result.formattedString = hypothesis(decoder);
    logmath_t *logmath = ps_get_logmath(decoder);
    for (ps_seg_t *segment = ps_seg_iter(decoder); segment; segment = ps_seg_next(segment)) {
        if (!spokenWord(ps_seg_word(segment)))
            continue;
        int32 acoustic = 0;
        int32 language = 0;
        int32 backoff = 0;
        const int32 posterior = ps_seg_prob(segment, &acoustic, &language, &backoff);
        result.segmentConfidences.append(std::clamp(logmath_exp(logmath, posterior), 0.0, 1.0));
    }
    return result;
}

void deliver(const Job &job, const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error)
{
    if (job.cancelled || !job.handler)
        return;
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

class PocketSphinxWorker
{
public:
    explicit PocketSphinxWorker(QString modelFolder)
        : m_state(std::make_shared<State>())
    {
        m_state->modelFolder = std::move(modelFolder);
        m_thread = std::thread(&PocketSphinxWorker::run, m_state);
    }

    ~PocketSphinxWorker()
    {
        {
            const std::lock_guard lock(m_state->mutex);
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

    PocketSphinxWorker(const PocketSphinxWorker &) = delete;
    PocketSphinxWorker &operator=(const PocketSphinxWorker &) = delete;

    int loadCount() const { return m_state->loads.load(); }
    qint64 decodedSampleCount() const { return m_state->decodedSamples.load(); }

    void preload()
    {
        {
            const std::lock_guard lock(m_state->mutex);
            m_state->preloadRequested = true;
        }
        m_state->wake.notify_all();
    }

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
        bool preloadRequested = false;
        QString modelFolder;
        std::atomic_int loads = 0;
        std::atomic<qint64> decodedSamples = 0;
        // The worker thread's alone; loaded once and kept.
        DecoderPointer decoder;
        // A front end like the decoder's, which measures a live recording's cepstra ahead of it.
        FrontEndPointer meter;
        // The running cepstral mean as the model set it up, and as the last finished dictation
        // left it: a live recognition starts from the latter, the first one from the former.
        CepstralMean initialMean;
        std::optional<CepstralMean> lastMean;
    };

    static bool isReady(const Job &job)
    {
        return job.isFile || job.cancelled || job.audioEnded || !job.pending.isEmpty();
    }

    static void run(std::shared_ptr<State> state)
    {
        for (;;) {
            std::shared_ptr<Job> job;
            QList<AudioBuffer> buffers;
            bool audioEnded = false;
            bool preload = false;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] {
                    return state->stopping || state->preloadRequested
                        || (!state->jobs.empty() && isReady(*state->jobs.front()));
                });
                if (state->stopping)
                    break;
                if (state->preloadRequested) {
                    state->preloadRequested = false;
                    preload = true;
                } else {
                    job = state->jobs.front();
                    buffers.swap(job->pending);
                    audioEnded = job->audioEnded;
                }
            }
            if (preload) {
                // A failure shows with the first recognition, which tries again.
                loadDecoder(*state);
                continue;
            }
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
                    state->jobs.pop_front();
                }
                // The handler may hold what owns this worker: let it go here, not with the queue.
                job->handler = nullptr;
            }
        }
        state->decoder.reset();
    }

    static bool loadDecoder(State &state)
    {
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
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                       "-dict", dict.constData(), nullptr);
        if (!config)
            return false;
        state.decoder.reset(ps_init(config));
        // The decoder keeps its own reference to the configuration.
        cmd_ln_free_r(config);
        state.lastMean.reset();
        state.initialMean.clear();
        if (!state.decoder)
            return false;
        ++state.loads;
        if (feat_t *features = ps_get_feat(state.decoder.get()); features && features->cmn_struct) {
            state.initialMean.resize(size_t(features->cmn_struct->veclen));
            cmn_live_get(features->cmn_struct, state.initialMean.data());
        }
        state.meter.reset(fe_init_auto_r(ps_get_config(state.decoder.get())));
        warmUp(state);
        return true;
    }

    // The first utterance of a fresh decoder is slow: the model's pages are read in and the
    // search's tables grow on first use. A second of faint noise, decoded at load time, pays
    // for that before the first dictation does.
    static void warmUp(State &state)
    {
        ps_decoder_t *decoder = state.decoder.get();
        std::vector<int16> noise(size_t(PocketSphinxRecognizer::modelSampleRate));
        quint32 seed = 12345;
        for (int16 &sample : noise) {
            seed = seed * 1664525u + 1013904223u;
            sample = int16(int(seed >> 24) - 128);
        }
        if (ps_start_utt(decoder) >= 0) {
            ps_process_raw(decoder, noise.data(), noise.size(), FALSE, FALSE);
            ps_end_utt(decoder);
        }
        if (fe_t *meter = state.meter.get(); meter && fe_start_utt(meter) >= 0) {
            measure(state, noise, [](const mfcc_t *, int) {});
            int32 last = 0;
            std::vector<mfcc_t> row(size_t(fe_get_output_size(meter)));
            fe_end_utt(meter, row.data(), &last);
            fe_start_stream(meter);
        }
        // The front ends keep their noise level from one utterance to the next: left at the
        // noise's, far above a quiet microphone's silence, the first dictation's first words
        // would be taken for noise.
        ps_start_stream(decoder);
        setCepstralMean(decoder, state.initialMean);
    }

    // Runs the meter over samples, handing each frame's cepstra on.
    template<typename Sink> static void measure(State &state, const std::vector<int16> &pcm, Sink &&sink)
    {
        fe_t *meter = state.meter.get();
        if (!meter || pcm.empty())
            return;
        const int width = fe_get_output_size(meter);
        constexpr int framesPerCall = 64;
        std::vector<mfcc_t> storage(size_t(width) * framesPerCall);
        std::vector<mfcc_t *> rows(framesPerCall);
        for (int i = 0; i < framesPerCall; ++i)
            rows[i] = storage.data() + size_t(i) * size_t(width);
        const int16 *next = pcm.data();
        size_t left = pcm.size();
        while (left > 0) {
            int32 frames = framesPerCall;
            if (fe_process_frames(meter, &next, &left, rows.data(), &frames, nullptr) < 0)
                return;
            for (int32 f = 0; f < frames; ++f)
                sink(rows[f], width);
            if (frames == 0)
                break;
        }
    }

    static void setCepstralMean(ps_decoder_t *decoder, const CepstralMean &mean)
    {
        feat_t *features = ps_get_feat(decoder);
        if (features && features->cmn_struct && !mean.empty() && mean.size() == size_t(features->cmn_struct->veclen))
            cmn_live_set(features->cmn_struct, mean.data());
    }

    // A recording heard as words is one whose mean the next live recognition can start from;
    // a tap of the shortcut or a silence would pull it off.
    static void keepMeanOf(State &state, const CepstralMean &mean, const SpeechRecognitionResult &result,
                           size_t sampleCount)
    {
        if (!mean.empty() && !result.formattedString.isEmpty()
            && sampleCount >= size_t(PocketSphinxRecognizer::modelSampleRate / 2))
            state.lastMean = mean;
    }

    // Runs what the job has for now; true when it is over.
    static bool process(State &state, Job &job, const QList<AudioBuffer> &buffers, bool audioEnded)
    {
        ps_decoder_t *decoder = state.decoder.get();
        if (job.cancelled) {
            if (job.started && decoder)
                ps_end_utt(decoder);
            return true;
        }
        if (!loadDecoder(state)) {
            deliverError(job, QStringLiteral("The speech recognition model could not be loaded."));
            return true;
        }
        decoder = state.decoder.get();
        if (job.isFile) {
            decodeFile(state, job);
            return true;
        }

        if (!job.measuring) {
            job.priorMean = toDoubles(state.lastMean ? *state.lastMean : state.initialMean);
            // The model's own mean is no speaker's: only a dictation's is worth starting from.
            job.priorWeight = state.lastMean ? priorFrames : 0.0;
            job.ownSum.assign(job.priorMean.size(), 0.0);
            job.measuring = state.meter && fe_start_utt(state.meter.get()) >= 0
                && fe_get_output_size(state.meter.get()) == int(job.priorMean.size());
            if (!job.measuring) {
                // Without a meter, the last mean as it is.
                job.ownSum.clear();
                job.measuring = true;
            }
        }
        try {
            for (const AudioBuffer &buffer : buffers) {
                if (job.cancelled)
                    break;
                feed(state, job, buffer, false);
                // Each buffer's: a decoder that fell behind still shows the words as they came.
                if (job.started)
                    reportPartial(decoder, job);
            }
            if (audioEnded && !job.cancelled && job.converter)
                feed(state, job, AudioBuffer {job.converter->inputSampleRate(), job.converter->channelCount(), {}},
                     true);
            if (audioEnded && !job.cancelled)
                processLive(state, job, true);
        } catch (const AudioInputError &error) {
            if (job.started)
                ps_end_utt(decoder);
            deliverError(job, error.description());
            return true;
        } catch (const SpeechRecognitionError &) {
            if (job.started)
                ps_end_utt(decoder);
            deliver(job, std::nullopt, std::current_exception());
            return true;
        }

        if (job.cancelled) {
            if (job.started)
                ps_end_utt(decoder);
            return true;
        }
        if (audioEnded) {
            ps_end_utt(decoder);
            finishLive(state, job);
            return true;
        }
        return false;
    }

    // The recording's mean so far, the mean it started from counting for a little.
    static std::vector<double> liveMean(const Job &job)
    {
        if (job.ownSum.empty() || (job.ownFrames == 0 && !job.priorMean.empty()))
            return job.priorMean;
        std::vector<double> mean(job.ownSum.size());
        const double prior = job.priorMean.size() == mean.size() ? job.priorWeight : 0.0;
        for (size_t c = 0; c < mean.size(); ++c)
            mean[c] = (job.ownSum[c] + (prior > 0 ? prior * job.priorMean[c] : 0.0)) / (double(job.ownFrames) + prior);
        return mean;
    }

    // Begins decoding what was looked ahead at, from the mean measured on it.
    static void startLive(State &state, Job &job)
    {
        ps_decoder_t *decoder = state.decoder.get();
        if (const std::vector<double> mean = liveMean(job); !mean.empty())
            setCepstralMean(decoder, toMean(mean));
        if (ps_start_utt(decoder) < 0)
            throw SpeechRecognitionError(QStringLiteral("Speech recognition could not start."));
        job.started = true;
        decodeSamples(state, job.recorded, 0, job.processed);
    }

    // The end of a live recognition: the recording's own mean is the one the next starts from.
    static void finishLive(State &state, Job &job)
    {
        if (fe_t *meter = state.meter.get(); meter && !job.ownSum.empty()) {
            std::vector<mfcc_t> row(job.ownSum.size());
            int32 last = 0;
            fe_end_utt(meter, row.data(), &last);
            if (last > 0)
                addFrame(job, row.data(), int(row.size()));
        }
        std::optional<CepstralMean> mean;
        if (job.ownFrames > 0) {
            std::vector<double> own(job.ownSum.size());
            for (size_t c = 0; c < own.size(); ++c)
                own[c] = job.ownSum[c] / double(job.ownFrames);
            mean = toMean(own);
        }
        const SpeechRecognitionResult result = finalResult(state.decoder.get());
        if (mean)
            keepMeanOf(state, *mean, result, job.recorded.size());
        deliver(job, result, nullptr);
    }

    static void addFrame(Job &job, const mfcc_t *cepstra, int width)
    {
        if (size_t(width) != job.ownSum.size())
            return;
        for (int c = 0; c < width; ++c)
            job.ownSum[size_t(c)] += MFCC2FLOAT(cepstra[c]);
        ++job.ownFrames;
    }

    static void reportPartial(ps_decoder_t *decoder, Job &job)
    {
        if (!job.options.shouldReportPartialResults || job.cancelled)
            return;
        const QString text = hypothesis(decoder);
        if (!text.isEmpty() && text != job.lastPartial) {
            job.lastPartial = text;
            deliver(job, SpeechRecognitionResult {false, text, {}}, nullptr);
        }
    }

    // Resamples one device buffer to the model's rate and decodes it.
    static void feed(State &state, Job &job, const AudioBuffer &buffer, bool endOfInput)
    {
        if (job.converter
            && (job.converter->inputSampleRate() != buffer.sampleRate
                || job.converter->channelCount() != buffer.channelCount)) {
            // The device changed mid-recording: finish the old stream before the new one.
            const AudioBuffer flush {job.converter->inputSampleRate(), job.converter->channelCount(), {}};
            decodeLive(state, job, toPCM16(job.converter->convert(flush, true)));
            job.converter.reset();
        }
        if (!job.converter)
            job.converter = std::make_unique<SampleRateConverter>(buffer.sampleRate, buffer.channelCount,
                                                                  PocketSphinxRecognizer::modelSampleRate);
        decodeLive(state, job, toPCM16(job.converter->convert(buffer, endOfInput)));
    }

    static void decodeLive(State &state, Job &job, const std::vector<int16> &pcm)
    {
        job.recorded.insert(job.recorded.end(), pcm.begin(), pcm.end());
        processLive(state, job, false);
    }

    // Measures what came, then decodes it against the recording's mean as it now stands: the
    // look-ahead whole, then fixed pieces (at the end, what is left).
    static void processLive(State &state, Job &job, bool end)
    {
        for (;;) {
            const size_t waiting = job.recorded.size() - job.processed;
            const size_t step
                = job.started ? liveStepSamples : lookAheadSamples - std::min(job.processed, lookAheadSamples);
            if (waiting == 0 || (job.started && !end && waiting < step)) {
                if (end && !job.started)
                    startLive(state, job);
                return;
            }
            const size_t count = step == 0 ? waiting : std::min(waiting, step);
            if (!job.ownSum.empty()) {
                const std::vector<int16> piece(job.recorded.begin() + qsizetype(job.processed),
                                               job.recorded.begin() + qsizetype(job.processed + count));
                measure(state, piece, [&job](const mfcc_t *cepstra, int width) { addFrame(job, cepstra, width); });
            }
            if (!job.started) {
                job.processed += count;
                if (job.processed >= lookAheadSamples)
                    startLive(state, job);
                continue;
            }
            if (!job.ownSum.empty())
                setCepstralMean(state.decoder.get(), toMean(liveMean(job)));
            decodeSamples(state, job.recorded, job.processed, count);
            job.processed += count;
        }
    }

    static void decodeSamples(State &state, const std::vector<int16> &pcm, size_t first = 0, size_t count = SIZE_MAX)
    {
        count = std::min(count, pcm.size() - std::min(first, pcm.size()));
        if (count == 0)
            return;
        if (ps_process_raw(state.decoder.get(), pcm.data() + first, count, FALSE, FALSE) < 0)
            throw SpeechRecognitionError(QStringLiteral("Speech recognition failed."));
        state.decodedSamples += qint64(count);
    }

    // The cepstral mean of a whole recording. The model normalises over a whole utterance;
    // decoded piece by piece from another mean, the running mean would only approach it as the
    // recording goes, and the first words would be heard worse. None when there is nothing to
    // measure or the job was cancelled.
    static std::optional<CepstralMean> recordingMean(ps_decoder_t *decoder, const std::vector<int16> &pcm,
                                                     const Job &job)
    {
        fe_t *frontEnd = ps_get_fe(decoder);
        feat_t *features = ps_get_feat(decoder);
        if (!frontEnd || !features || !features->cmn_struct || pcm.empty())
            return std::nullopt;
        const int width = fe_get_output_size(frontEnd);
        if (width != features->cmn_struct->veclen)
            return std::nullopt;
        constexpr int framesPerCall = 256;
        std::vector<mfcc_t> storage(size_t(width) * framesPerCall);
        std::vector<mfcc_t *> rows(framesPerCall);
        for (int i = 0; i < framesPerCall; ++i)
            rows[i] = storage.data() + size_t(i) * size_t(width);
        std::vector<double> sum(width, 0.0);
        long frameCount = 0;
        const auto add = [&](int32 frames) {
            for (int32 f = 0; f < frames; ++f)
                for (int c = 0; c < width; ++c)
                    sum[c] += MFCC2FLOAT(rows[f][c]);
            frameCount += frames;
        };

        if (fe_start_utt(frontEnd) < 0)
            return std::nullopt;
        const int16 *next = pcm.data();
        size_t left = pcm.size();
        while (left > 0) {
            if (job.cancelled)
                return std::nullopt;
            int32 frames = framesPerCall;
            if (fe_process_frames(frontEnd, &next, &left, rows.data(), &frames, nullptr) < 0)
                return std::nullopt;
            add(frames);
            if (frames == 0)
                break;
        }
        int32 last = 0;
        fe_end_utt(frontEnd, rows[0], &last);
        add(last);
        if (frameCount == 0)
            return std::nullopt;
        CepstralMean mean(width);
        for (int c = 0; c < width; ++c)
            mean[c] = FLOAT2MFCC(sum[c] / double(frameCount));
        return mean;
    }

    // A finished recording, decoded half a second at a time from the given mean.
    static void decodeRecording(State &state, Job &job, const std::vector<int16> &pcm,
                                const std::optional<CepstralMean> &mean)
    {
        ps_decoder_t *decoder = state.decoder.get();
        if (mean)
            setCepstralMean(decoder, *mean);
        if (ps_start_utt(decoder) < 0) {
            deliverError(job, QStringLiteral("Speech recognition could not start."));
            return;
        }
        try {
            for (size_t first = 0; first < pcm.size(); first += pieceSamples) {
                if (job.cancelled) {
                    ps_end_utt(decoder);
                    return;
                }
                decodeSamples(state, pcm, first, pieceSamples);
            }
        } catch (const SpeechRecognitionError &) {
            ps_end_utt(decoder);
            deliver(job, std::nullopt, std::current_exception());
            return;
        }
        ps_end_utt(decoder);
        const SpeechRecognitionResult result = finalResult(decoder);
        if (mean)
            keepMeanOf(state, *mean, result, pcm.size());
        deliver(job, result, nullptr);
    }

    static void decodeFile(State &state, Job &job)
    {
        ps_decoder_t *decoder = state.decoder.get();
        std::vector<int16> pcm;
        try {
            const AudioBuffer audio = readWaveFile(job.path);
            SampleRateConverter converter(audio.sampleRate, audio.channelCount,
                                          PocketSphinxRecognizer::modelSampleRate);
            pcm = toPCM16(converter.convert(audio, true));
        } catch (const SpeechRecognitionError &) {
            deliver(job, std::nullopt, std::current_exception());
            return;
        } catch (const AudioInputError &error) {
            deliverError(job, error.description());
            return;
        }
        if (job.cancelled)
            return;
        const std::optional<CepstralMean> mean = recordingMean(decoder, pcm, job);
        if (job.cancelled)
            return;
        decodeRecording(state, job, pcm, mean);
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

namespace {

class PocketSphinxTask final : public LiveSpeechRecognitionTask
{
public:
    PocketSphinxTask(std::shared_ptr<PocketSphinxWorker> worker, std::shared_ptr<Job> job)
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
    std::shared_ptr<PocketSphinxWorker> m_worker;
    std::shared_ptr<Job> m_job;
};

} // namespace

PocketSphinxModelCache::PocketSphinxModelCache() = default;

PocketSphinxModelCache::~PocketSphinxModelCache() = default;

PocketSphinxModelCache &PocketSphinxModelCache::shared()
{
    static PocketSphinxModelCache cache;
    return cache;
}

void PocketSphinxModelCache::preload(const QLocale &language)
{
    const QString folder = PocketSphinxRecognizer::defaultModelFolder();
    if (PocketSphinxRecognizer::supports(language) && PocketSphinxRecognizer::isModelInstalled(folder))
        preloadFolder(folder);
}

void PocketSphinxModelCache::preloadFolder(const QString &modelFolder) { worker(modelFolder)->preload(); }

std::shared_ptr<SpeechRecognitionTask> PocketSphinxModelCache::recognizeFile(const QString &modelFolder,
                                                                             const QString &path,
                                                                             SpeechRecognitionOptions options,
                                                                             SpeechResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->isFile = true;
    job->path = path;
    job->options = std::move(options);
    job->handler = std::move(handler);
    job->audioEnded = true;
    std::shared_ptr<PocketSphinxWorker> decoder = worker(modelFolder);
    decoder->submit(job);
    return std::make_shared<PocketSphinxTask>(std::move(decoder), std::move(job));
}

std::shared_ptr<LiveSpeechRecognitionTask>
PocketSphinxModelCache::startLiveRecognition(const QString &modelFolder, SpeechRecognitionOptions options,
                                             SpeechResultHandler handler)
{
    auto job = std::make_shared<Job>();
    job->options = std::move(options);
    job->handler = std::move(handler);
    std::shared_ptr<PocketSphinxWorker> decoder = worker(modelFolder);
    decoder->submit(job);
    return std::make_shared<PocketSphinxTask>(std::move(decoder), std::move(job));
}

qint64 PocketSphinxModelCache::decodedSampleCount() const
{
    const std::lock_guard lock(m_mutex);
    qint64 count = 0;
    for (const auto &[folder, decoder] : m_workers)
        count += decoder->decodedSampleCount();
    return count;
}

int PocketSphinxModelCache::modelLoadCount() const
{
    const std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto &[folder, decoder] : m_workers)
        count += decoder->loadCount();
    return count;
}

std::shared_ptr<PocketSphinxWorker> PocketSphinxModelCache::worker(const QString &modelFolder)
{
    const std::lock_guard lock(m_mutex);
    std::shared_ptr<PocketSphinxWorker> &decoder = m_workers[QDir::cleanPath(modelFolder)];
    if (!decoder)
        decoder = std::make_shared<PocketSphinxWorker>(modelFolder);
    return decoder;
}

} // namespace quill
