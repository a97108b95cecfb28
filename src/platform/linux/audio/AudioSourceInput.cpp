#include "platform/linux/audio/AudioSourceInput.h"

#include "platform/linux/audio/PulseMainLoop.h"
#include "platform/linux/audio/SampleRateConverter.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace quill {

namespace {

// How much audio the sound server hands over at a time, and how long the capture thread waits
// for it before it looks at its queue again: short, so that a buffer is passed on as soon as it
// is complete and a stop is seen at once.
constexpr int fragmentMilliseconds = 10;

// A connection of its own to the sound server, driven on the calling thread by a main loop of its
// own. Qt's connection is shared by the whole process and never comes back once the server died.
class ServerConnection
{
public:
    ServerConnection()
        : m_loop(pa_mainloop_new())
    {
        if (m_loop)
            m_context = pa_context_new(pa_mainloop_get_api(m_loop), "Quillbend Parlex");
    }

    ~ServerConnection()
    {
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }

    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    bool connect() { return pulse::connectContext(m_loop, m_context); }

    // The rate and channels of the default source; none without one.
    std::optional<AudioInput::Format> defaultSourceFormat()
    {
        struct Answer
        {
            bool done = false;
            std::optional<AudioInput::Format> format;
        } answer;
        auto received = [](pa_context *, const pa_source_info *info, int endOfList, void *data) {
            auto *reply = static_cast<Answer *>(data);
            if (endOfList != 0 || !info) {
                reply->done = true;
                return;
            }
            reply->format = AudioInput::Format {int(info->sample_spec.rate), int(info->sample_spec.channels)};
        };
        pa_operation *operation = pa_context_get_source_info_by_name(m_context, "@DEFAULT_SOURCE@", received, &answer);
        if (!operation)
            return std::nullopt;
        const bool answered = pulse::runUntil(m_loop, [&] { return answer.done; });
        if (!answered)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!answered || !answer.format || answer.format->sampleRate <= 0 || answer.format->channelCount <= 0)
            return std::nullopt;
        return answer.format;
    }

    // Records the default source as float samples in `format`, the server converting from the
    // source's own format when they differ.
    bool record(const AudioInput::Format &format)
    {
        const pa_sample_spec sampleFormat {PA_SAMPLE_FLOAT32NE, uint32_t(format.sampleRate),
                                           uint8_t(format.channelCount)};
        if (!pa_sample_spec_valid(&sampleFormat))
            return false;
        m_stream = pa_stream_new(m_context, "Dictation", &sampleFormat, nullptr);
        if (!m_stream)
            return false;
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes); // the server's defaults
        attributes.fragsize = uint32_t(pa_usec_to_bytes(fragmentMilliseconds * PA_USEC_PER_MSEC, &sampleFormat));
        if (pa_stream_connect_record(m_stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            return false;
        pulse::runUntil(m_loop, [this] {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !contextGood();
        });
        return isRecording();
    }

    bool isRecording() const { return m_stream && contextGood() && pa_stream_get_state(m_stream) == PA_STREAM_READY; }

    // Waits up to `timeoutMilliseconds` for the server and handles what it sent; false once the
    // connection or the stream failed.
    bool process(int timeoutMilliseconds)
    {
        if (pa_mainloop_prepare(m_loop, timeoutMilliseconds * 1000) < 0 || pa_mainloop_poll(m_loop) < 0
            || pa_mainloop_dispatch(m_loop) < 0)
            return false;
        return isRecording();
    }

    // Appends the captured bytes that have arrived; a hole in the stream (none was recorded
    // there) adds nothing.
    bool readAvailable(QByteArray &out)
    {
        while (pa_stream_readable_size(m_stream) > 0) {
            const void *data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(m_stream, &data, &length) < 0)
                return false;
            if (length == 0)
                break;
            if (data)
                out.append(static_cast<const char *>(data), qsizetype(length));
            pa_stream_drop(m_stream);
        }
        return true;
    }

    // The server's reason for the last failure.
    int error() const { return m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL; }
    QString errorText() const { return QString::fromUtf8(pa_strerror(error())); }

private:
    bool contextGood() const { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }

    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
};

void finishWithError(QPromise<void> &promise, AudioInputError error)
{
    promise.setException(std::make_exception_ptr(std::move(error)));
    promise.finish();
}

} // namespace

// Everything that touches the sound server's capture; runs on the capture thread only. A capture
// is read a fragment at a time, each read an event of its own, so that work queued behind it
// (a stop) is taken in turn.
class AudioSourceInput::Worker : public QObject
{
public:
    struct Session
    {
        Format format;
        int bufferFrames = 0;
        Tap tap;
        std::shared_ptr<SampleRateConverter> converter;
    };

    void begin(Session session, const std::shared_ptr<QPromise<void>> &promise)
    {
        end(StopMode::discard);
        auto connection = std::make_unique<ServerConnection>();
        if (!connection->connect()) {
            finishWithError(*promise, AudioInputError(AudioInputError::Kind::serverUnavailable));
            return;
        }
        if (!connection->record(session.format)) {
            const auto kind = connection->error() == PA_ERR_NOENTITY ? AudioInputError::Kind::noInputDevice
                                                                     : AudioInputError::Kind::startFailed;
            finishWithError(*promise, AudioInputError(kind, connection->errorText()));
            return;
        }
        m_connection = std::move(connection);
        m_session = std::move(session);
        m_session.converter->reset();
        const quint64 capture = ++m_capture;
        promise->finish();
        readLater(capture);
    }

    void end(StopMode mode)
    {
        if (!m_connection)
            return;
        if (mode == StopMode::drain) {
            // What the server already sent is still on its way through the socket.
            for (int round = 0; round < 16 && m_connection->process(0); ++round) {
                const qsizetype before = m_pending.size();
                if (!m_connection->readAvailable(m_pending) || m_pending.size() == before)
                    break;
                cutIntoBuffers();
            }
            deliver(m_pending.constData(), m_pending.size() / bytesPerFrame(), true);
        }
        release();
    }

private:
    void readLater(quint64 capture)
    {
        QMetaObject::invokeMethod(
            this, [this, capture] { read(capture); }, Qt::QueuedConnection);
    }

    void read(quint64 capture)
    {
        if (!m_connection || capture != m_capture)
            return;
        if (!m_connection->process(fragmentMilliseconds) || !m_connection->readAvailable(m_pending)) {
            fail();
            return;
        }
        cutIntoBuffers();
        readLater(capture);
    }

    // The capture ended on its own, while still wanted (the sound server or the source went away):
    // what arrived before the end reaches the tap as at a stop, then the tap hears of the end
    // once, and the connection is let go.
    void fail()
    {
        const QString reason = m_connection->errorText();
        deliver(m_pending.constData(), m_pending.size() / bytesPerFrame(), true);
        Tap tap = m_session.tap;
        release();
        if (!tap)
            return;
        Capture ended;
        ended.failure = std::make_exception_ptr(AudioInputError(AudioInputError::Kind::noInputDevice, reason));
        try {
            tap(ended);
        } catch (...) {
        }
    }

    void release()
    {
        m_connection.reset();
        m_pending.clear();
        m_session = {};
    }

    qsizetype bytesPerFrame() const { return qsizetype(sizeof(float)) * m_session.format.channelCount; }

    void cutIntoBuffers()
    {
        const qsizetype bufferBytes = m_session.bufferFrames * bytesPerFrame();
        qsizetype offset = 0;
        while (m_pending.size() - offset >= bufferBytes) {
            deliver(m_pending.constData() + offset, m_session.bufferFrames, false);
            offset += bufferBytes;
        }
        m_pending.remove(0, offset);
    }

    void deliver(const char *bytes, qsizetype frames, bool endOfInput)
    {
        Capture capture;
        capture.buffer.sampleRate = m_session.format.sampleRate;
        capture.buffer.channelCount = m_session.format.channelCount;
        capture.buffer.samples.resize(frames * m_session.format.channelCount);
        std::memcpy(capture.buffer.samples.data(), bytes, size_t(frames * bytesPerFrame()));
        try {
            capture.samples = m_session.converter->convert(capture.buffer, endOfInput);
        } catch (...) {
            capture.conversionError = std::current_exception();
        }
        // At the end, a buffer with nothing in it and nothing left in the converter is no buffer.
        if (frames == 0 && capture.samples.isEmpty() && !capture.conversionError)
            return;
        if (!m_session.tap)
            return;
        try {
            m_session.tap(capture);
        } catch (...) {
            // A tap that throws loses that one buffer; capture goes on.
        }
    }

    std::unique_ptr<ServerConnection> m_connection;
    quint64 m_capture = 0;
    Session m_session;
    QByteArray m_pending; // captured bytes short of a whole buffer
};

AudioSourceInput::AudioSourceInput() = default;

AudioSourceInput::~AudioSourceInput()
{
    if (!m_thread)
        return;
    // Quitting from inside keeps the work queued before it, which a quit() from here might drop.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] {
        worker->end(StopMode::discard);
        delete worker;
        QThread::currentThread()->quit();
    });
    // A capture thread stuck in the sound server can't be joined; leave it rather than hang.
    if (!m_thread->wait(5000))
        (void)m_thread.release();
}

AudioInput::Permission AudioSourceInput::permission() const
{
    // Nothing on Linux refuses the microphone to an application; a missing one shows when the
    // input is opened.
    return Permission::granted;
}

QCoro::Task<bool> AudioSourceInput::requestPermission() { co_return true; }

bool AudioSourceInput::ensureThread()
{
    if (!m_thread) {
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("quill-capture"));
        m_worker = new Worker;
        m_worker->moveToThread(m_thread.get());
        m_thread->start();
    }
    return m_thread->isRunning();
}

QFuture<AudioSourceInput::SourceLookup> AudioSourceInput::lookUpDefaultSource()
{
    // On the capture thread, in turn with the captures: a sound server that doesn't answer holds
    // up that thread only, never the caller's.
    auto promise = std::make_shared<QPromise<SourceLookup>>();
    QFuture<SourceLookup> answer = promise->future();
    promise->start();
    QMetaObject::invokeMethod(m_worker, [promise] {
        SourceLookup found;
        ServerConnection connection;
        if (connection.connect())
            found = {true, connection.defaultSourceFormat()};
        promise->addResult(found);
        promise->finish();
    });
    return answer;
}

QCoro::Task<bool> AudioSourceInput::open()
{
    if (m_open)
        co_return true;
    if (!ensureThread())
        co_return false;
    const quint64 closings = m_closings;
    if (!m_opening)
        m_opening = lookUpDefaultSource();
    const QFuture<SourceLookup> lookup = *m_opening;
    const SourceLookup found = co_await lookup;
    // Closed while the server was asked: that close stands.
    if (closings != m_closings)
        co_return m_open;
    m_opening.reset();
    if (!m_open) {
        m_format = found.format;
        m_serverAnswered = found.serverAnswered;
        m_open = true;
    }
    co_return true;
}

void AudioSourceInput::close()
{
    ++m_closings;
    m_opening.reset();
    if (m_capturing) {
        QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->end(StopMode::discard); });
        m_capturing = false;
    }
    removeTap();
    m_format.reset();
    m_serverAnswered = false;
    m_open = false;
}

std::optional<AudioInput::Format> AudioSourceInput::inputFormat() const
{
    if (!m_open)
        return std::nullopt;
    return m_format;
}

QCoro::Task<std::optional<AudioInput::Format>> AudioSourceInput::defaultInputFormat()
{
    if (!ensureThread())
        co_return std::nullopt;
    const SourceLookup found = co_await lookUpDefaultSource();
    co_return found.format;
}

void AudioSourceInput::installTap(int bufferFrames, int targetSampleRate, Tap tap)
{
    if (m_open && !m_serverAnswered)
        throw AudioInputError(AudioInputError::Kind::serverUnavailable);
    if (!m_open || !m_format)
        throw AudioInputError(AudioInputError::Kind::noInputDevice);
    if (bufferFrames <= 0)
        throw AudioInputError(AudioInputError::Kind::formatCreationFailed);
    m_converter = std::make_shared<SampleRateConverter>(m_format->sampleRate, m_format->channelCount, targetSampleRate);
    m_bufferFrames = bufferFrames;
    m_tap = std::move(tap);
}

void AudioSourceInput::removeTap()
{
    // A running capture keeps the tap it started with until it stops.
    m_tap = nullptr;
    m_converter.reset();
}

QCoro::Task<> AudioSourceInput::start()
{
    if (!m_open || !m_format || !m_tap || !m_converter)
        throw AudioInputError(AudioInputError::Kind::startFailed, QStringLiteral("The input is not set up."));
    // The capture connects afresh to whatever source is the default now; the sound server converts
    // from it to the format the converter expects.
    Worker::Session session {*m_format, m_bufferFrames, m_tap, m_converter};
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> started = promise->future();
    promise->start();
    m_capturing = true;
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, session = std::move(session), promise]() mutable {
        worker->begin(std::move(session), promise);
    });
    try {
        co_await started;
    } catch (...) {
        m_capturing = false;
        throw;
    }
}

QCoro::Task<> AudioSourceInput::stop(StopMode mode)
{
    m_capturing = false;
    if (!m_thread)
        co_return;
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> stopped = promise->future();
    promise->start();
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, mode, promise] {
        worker->end(mode);
        promise->finish();
    });
    co_await stopped;
}

} // namespace quill
