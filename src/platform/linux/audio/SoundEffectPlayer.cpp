/*
 * Prepares WAV cues on the caller's thread and plays them on a player thread started on first use.
 * prepare() reads and checks "<name>.wav" from the folder and stores its whole-frame PCM in
 * m_cues. play() hands a shared reference to that cue to the Worker through a queued call, so cues
 * sound in the order they were asked for. The Worker keeps one libpulse connection, opens a
 * playback stream per cue and drains it, and a 20 ms timer closes streams that have finished,
 * failed or outlived their deadline. A failure to reach the server drops the connection and every
 * cue sounding, and the next cue connects afresh.
 */
#include "platform/linux/audio/SoundEffectPlayer.h"

#include "platform/linux/audio/PulseMainLoop.h"
#include "platform/linux/audio/WaveFileReader.h"

#include <QFile>
#include <QThread>
#include <QTimer>

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <utility>

namespace quill {

namespace {

using pulse::answerDeadline;
// How often the player thread looks at the server while a cue sounds.
constexpr int pumpMilliseconds = 20;

} // namespace

// Everything that talks to the sound server; runs on the player thread only. One connection is
// kept between cues and made afresh once the server went away; each cue is a playback stream of
// its own, let go once the server has played it.
class SoundEffectPlayer::Worker : public QObject
{
public:
    // The timer is a child of the worker, so it moves to the player thread with it; it is only
    // started from play(), which runs on that thread.
    Worker()
        : m_pump(new QTimer(this))
    {
        m_pump->setInterval(pumpMilliseconds);
        QObject::connect(m_pump, &QTimer::timeout, this, &Worker::pump);
    }

    ~Worker() override { disconnectServer(); }

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void play(const QString &name, const Cue &cue)
    {
        // A cue still sounding starts over.
        release(name);
        if (!ensureConnected())
            return;
        // pa_sample_spec_valid refuses a rate or channel count libpulse can't take, so such a cue
        // is dropped without touching the connection.
        const pa_sample_spec format {PA_SAMPLE_S16LE, uint32_t(cue.sampleRate), uint8_t(cue.channelCount)};
        if (!pa_sample_spec_valid(&format))
            return;
        pa_stream *stream = pa_stream_new(m_context, "Cue", &format, nullptr);
        if (!stream)
            return;
        // Connects the stream, waits at most answerDeadline until it is ready (or it or the
        // context failed), then writes the whole cue at once; the chain stops at the first step
        // that fails.
        const bool ready
            = pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0
            && pulse::runUntil(m_loop,
                               [&] {
                                   const pa_stream_state_t state = pa_stream_get_state(stream);
                                   return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !contextGood();
                               })
            && pa_stream_get_state(stream) == PA_STREAM_READY
            && pa_stream_write(stream, cue.pcm.constData(), size_t(cue.pcm.size()), nullptr, 0, PA_SEEK_RELATIVE) >= 0;
        // Dropping the connection here also closes every other cue still sounding.
        if (!ready) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            // Hung or gone: the next cue connects afresh.
            disconnectServer();
            return;
        }
        // Draining also starts a cue shorter than the server's start threshold.
        Playing playing;
        playing.stream = stream;
        playing.drain = pa_stream_drain(stream, nullptr, nullptr);
        // The cue's own length plus answerDeadline: 96000 bytes at 48000 Hz stereo gives 96000 *
        // 1000 / (48000 * 2 * 2) = 500 ms, so the stream is closed after 5.5 s at the latest even
        // if its drain never ends.
        playing.until = std::chrono::steady_clock::now() + answerDeadline
            + std::chrono::milliseconds(qint64(cue.pcm.size()) * 1000
                                        / (qint64(cue.sampleRate) * cue.channelCount * qint64(sizeof(qint16))));
        // Keyed by name: with release() above, playing the same cue again replaces its stream
        // instead of stacking a second one.
        m_playing.insert(name, playing);
        m_pump->start();
    }

private:
    // One sounding cue: its stream, its pending drain (null when pa_stream_drain failed, which
    // pump() treats as drained) and the latest time it may live.
    struct Playing
    {
        pa_stream *stream = nullptr;
        pa_operation *drain = nullptr;
        std::chrono::steady_clock::time_point until;
    };

    bool contextGood() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }

    // Handles what the server sent, without waiting.
    void handleEvents()
    {
        // At most 64 non-blocking iterations, stopping as soon as one dispatches nothing or the
        // loop fails, so a busy server can't keep the player thread here.
        for (int round = 0; round < 64 && m_loop && pa_mainloop_iterate(m_loop, 0, nullptr) > 0; ++round) { }
    }

    // Reuses the kept connection only if it is still ready after taking in pending events;
    // otherwise builds a fresh main loop and context and waits at most answerDeadline for it.
    bool ensureConnected()
    {
        if (m_context) {
            handleEvents();
            if (contextGood())
                return true;
            disconnectServer();
        }
        m_loop = pa_mainloop_new();
        if (!m_loop)
            return false;
        m_context = pa_context_new(pa_mainloop_get_api(m_loop), "Quillbend Parlex");
        // A sound server that doesn't answer in time counts as gone; the cue is dropped.
        if (!pulse::connectContext(m_loop, m_context)) {
            disconnectServer();
            return false;
        }
        return true;
    }

    // Timer slot: takes in server events, then closes each cue whose drain ended, whose stream
    // failed or whose deadline passed; the timer stops once no cue is left.
    void pump()
    {
        handleEvents();
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_playing.begin(); it != m_playing.end();) {
            const Playing &playing = it.value();
            const bool drained = !playing.drain || pa_operation_get_state(playing.drain) != PA_OPERATION_RUNNING;
            if (drained || !PA_STREAM_IS_GOOD(pa_stream_get_state(playing.stream)) || now >= playing.until) {
                close(playing);
                it = m_playing.erase(it);
            } else {
                ++it;
            }
        }
        // A context lost meanwhile closes whatever is left and frees the loop, so the next play()
        // reconnects.
        if (!contextGood())
            disconnectServer();
        if (m_playing.isEmpty())
            m_pump->stop();
    }

    // Cancels a drain still running before letting the stream go; both references are dropped
    // here, so a Playing must not be used after close().
    static void close(const Playing &playing)
    {
        if (playing.drain) {
            pa_operation_cancel(playing.drain);
            pa_operation_unref(playing.drain);
        }
        pa_stream_disconnect(playing.stream);
        pa_stream_unref(playing.stream);
    }

    void release(const QString &name)
    {
        if (const auto it = m_playing.constFind(name); it != m_playing.constEnd()) {
            close(it.value());
            m_playing.erase(it);
        }
    }

    // Closes every stream before the context, and the context before the main loop that drives it;
    // also runs from the worker's destructor.
    void disconnectServer()
    {
        for (const Playing &playing : std::as_const(m_playing))
            close(playing);
        m_playing.clear();
        m_pump->stop();
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
        if (m_loop) {
            pa_mainloop_free(m_loop);
            m_loop = nullptr;
        }
    }

    QTimer *m_pump;
    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    QHash<QString, Playing> m_playing;
};

SoundEffectPlayer::SoundEffectPlayer(QString folder)
    : m_folder(std::move(folder))
{
}

SoundEffectPlayer::~SoundEffectPlayer()
{
    if (!m_thread)
        return;
    // Quitting from inside keeps the cues queued before it.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] {
        // Runs on the player thread after every play queued before it: deleting the worker there
        // disconnects on the thread that owns the connection, and then the thread's event loop
        // ends.
        delete worker;
        QThread::currentThread()->quit();
    });
    // A player thread stuck in the sound server can't be joined; leave it rather than hang.
    if (!m_thread->wait(5000))
        (void)m_thread.release();
}

// Accepts only a plain (not extensible) PCM format tag with 16 bits per sample and a data chunk
// that is non-empty and lies wholly within the bytes; anything readWaveLayout refuses comes back
// with its reason.
QString SoundEffectPlayer::checkWave(const QByteArray &contents)
{
    QString problem;
    const std::optional<WaveLayout> layout = readWaveLayout(contents, &problem);
    if (!layout)
        return problem;
    if (layout->extensible || layout->formatTag != 1 || layout->bitsPerSample != 16)
        return QStringLiteral("not 16-bit PCM");
    // Unlike a recording being written, a cue must be whole.
    if (layout->dataSize == 0 || layout->dataOffset + layout->dataSize > contents.size())
        return QStringLiteral("empty or truncated data chunk");
    return {};
}

// Returns missing when there is no such file, failed with a reason in *error (when given) when it
// can't be read or isn't a cue, and ready once the cue is stored; preparing a name again replaces
// its cue.
SoundPlayer::Preparation SoundEffectPlayer::prepare(const QString &name, QString *error)
{
    const QString path = m_folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile file(path);
    if (!file.exists())
        return Preparation::missing;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return Preparation::failed;
    }
    const QByteArray contents = file.readAll();
    if (const QString problem = checkWave(contents); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return Preparation::failed;
    }
    // checkWave already succeeded on these bytes, so the layout is present.
    const std::optional<WaveLayout> layout = readWaveLayout(contents, nullptr);
    auto cue = std::make_shared<Cue>();
    cue->sampleRate = layout->sampleRate;
    cue->channelCount = layout->channelCount;
    // Whole frames only.
    const qsizetype frameBytes = qsizetype(sizeof(qint16)) * layout->channelCount;
    // Stereo frames are 4 bytes, so a data chunk of 1001 bytes keeps 1000.
    cue->pcm = contents.mid(layout->dataOffset, layout->dataSize / frameBytes * frameBytes);
    m_cues.insert(name, std::move(cue));
    return Preparation::ready;
}

void SoundEffectPlayer::play(const QString &name)
{
    // A name never prepared plays nothing.
    const std::shared_ptr<const Cue> cue = m_cues.value(name);
    if (!cue)
        return;
    // The worker has no parent and is moved before the thread starts, so its slots and its timer
    // run on the player thread.
    if (!m_thread) {
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("quill-cues"));
        m_worker = new Worker;
        m_worker->moveToThread(m_thread.get());
        m_thread->start();
    }
    // The lambda holds its own reference to the cue, so a later prepare() replacing it in m_cues
    // doesn't free what the worker still reads.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, name, cue] { worker->play(name, *cue); });
}

void SoundEffectPlayer::playSystemSound(const QString &name) { Q_UNUSED(name) }

} // namespace quill
