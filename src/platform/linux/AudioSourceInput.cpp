#include "platform/linux/AudioSourceInput.h"

#include "platform/linux/SampleRateConverter.h"

#include <QAudioSource>
#include <QCoroFuture>
#include <QFuture>
#include <QMediaDevices>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <cstring>
#include <utility>

namespace quill {

namespace {

// How often the sound server hands captured audio over: short, so that a buffer is passed on
// as soon as it is complete.
constexpr qint64 fragmentMicroseconds = 20000;

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

QString describe(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return {};
    case QAudio::OpenError:
        return QStringLiteral("The device could not be opened.");
    case QAudio::IOError:
        return QStringLiteral("The device could not be read.");
    case QAudio::UnderrunError:
        return QStringLiteral("The device ran out of data.");
    case QAudio::FatalError:
        return QStringLiteral("The sound server is not available.");
    }
    return {};
}

void appendAsFloat(const char *bytes, qsizetype sampleCount, QAudioFormat::SampleFormat format, QList<float> &out)
{
    const qsizetype start = out.size();
    out.resize(start + sampleCount);
    float *target = out.data() + start;
    switch (format) {
    case QAudioFormat::Float:
        std::memcpy(target, bytes, size_t(sampleCount) * sizeof(float));
        return;
    case QAudioFormat::Int16:
        for (qsizetype i = 0; i < sampleCount; ++i) {
            qint16 value;
            std::memcpy(&value, bytes + i * 2, 2);
            target[i] = float(value) / 32768.0f;
        }
        return;
    case QAudioFormat::Int32:
        for (qsizetype i = 0; i < sampleCount; ++i) {
            qint32 value;
            std::memcpy(&value, bytes + i * 4, 4);
            target[i] = float(double(value) / 2147483648.0);
        }
        return;
    case QAudioFormat::UInt8:
        for (qsizetype i = 0; i < sampleCount; ++i)
            target[i] = (float(quint8(bytes[i])) - 128.0f) / 128.0f;
        return;
    case QAudioFormat::Unknown:
    case QAudioFormat::NSampleFormats:
        break;
    }
    std::fill(target, target + sampleCount, 0.0f);
}

AudioInput::Format toFormat(const QAudioFormat &format) { return {format.sampleRate(), format.channelCount()}; }

void finishWithError(QPromise<void> &promise, AudioInputError error)
{
    promise.setException(std::make_exception_ptr(std::move(error)));
    promise.finish();
}

} // namespace

// Everything that touches the QAudioSource; runs on the capture thread only.
class AudioSourceInput::Worker : public QObject
{
public:
    struct Session
    {
        QAudioDevice device;
        QAudioFormat format;
        int bufferFrames = 0;
        Tap tap;
        std::shared_ptr<SampleRateConverter> converter;
    };

    void begin(Session session, const std::shared_ptr<QPromise<void>> &promise)
    {
        end(StopMode::discard);
        m_session = std::move(session);
        m_session.converter->reset();
        m_source.reset(new QAudioSource(m_session.device, m_session.format));
        m_source->setBufferSize(m_session.format.bytesForDuration(fragmentMicroseconds));
        m_io = m_source->start();
        if (!m_io || m_source->error() != QAudio::NoError) {
            const QAudio::Error error = m_source->error();
            m_io = nullptr;
            m_source.reset();
            m_session = {};
            // Without a sound server there is no input device, whatever the device list still says.
            const auto kind = error == QAudio::FatalError ? AudioInputError::Kind::noInputDevice
                                                          : AudioInputError::Kind::startFailed;
            finishWithError(*promise, AudioInputError(kind, describe(error)));
            return;
        }
        const quint64 capture = ++m_capture;
        connect(m_io, &QIODevice::readyRead, this, [this] { readAvailable(); });
        // The backend deletes the device itself when its stream or the sound server fails, and
        // may say why only afterwards: the failure is looked at once that is done.
        connect(m_io, &QObject::destroyed, this, [this, capture] {
            QMetaObject::invokeMethod(
                this, [this, capture] { failUnlessEnded(capture); }, Qt::QueuedConnection);
        });
        connect(m_source.get(), &QAudioSource::stateChanged, this, [this, capture](QAudio::State state) {
            if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError)
                failUnlessEnded(capture);
        });
        promise->finish();
    }

    void end(StopMode mode)
    {
        if (!m_source)
            return;
        if (mode == StopMode::drain) {
            readAvailable();
            const qsizetype frames = m_session.format.framesForBytes(qint32(m_pending.size()));
            deliver(m_pending.constData(), frames, true);
        }
        release();
        m_pending.clear();
        m_session = {};
    }

private:
    // A capture that the source ended on its own, while still wanted: the tap hears of it once,
    // and the source is let go.
    void failUnlessEnded(quint64 capture)
    {
        if (!m_source || capture != m_capture)
            return;
        const QAudio::Error error = m_source->error();
        const QString reason = error == QAudio::NoError ? describe(QAudio::IOError) : describe(error);
        Tap tap = m_session.tap;
        release();
        m_pending.clear();
        m_session = {};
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
        if (m_io)
            QObject::disconnect(m_io, nullptr, this, nullptr);
        QObject::disconnect(m_source.get(), nullptr, this, nullptr);
        m_io = nullptr;
        m_source->stop();
        m_source.reset();
    }

    void readAvailable()
    {
        if (!m_io)
            return;
        const QByteArray data = m_io->readAll();
        if (data.isEmpty())
            return;
        m_pending.append(data);
        const qsizetype bufferBytes = m_session.format.bytesForFrames(m_session.bufferFrames);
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
        capture.buffer.sampleRate = m_session.format.sampleRate();
        capture.buffer.channelCount = m_session.format.channelCount();
        appendAsFloat(bytes, frames * m_session.format.channelCount(), m_session.format.sampleFormat(),
                      capture.buffer.samples);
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

    std::unique_ptr<QAudioSource, DeleteLater> m_source;
    // Owned by the source, which may delete it at any time.
    QPointer<QIODevice> m_io;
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
    return QMediaDevices::defaultAudioInput().isNull() ? Permission::notDetermined : Permission::granted;
}

QCoro::Task<bool> AudioSourceInput::requestPermission()
{
    // Nobody to ask on Linux; a missing device shows up when the tap is installed.
    co_return true;
}

QAudioFormat AudioSourceInput::captureFormat(const QAudioDevice &device)
{
    QAudioFormat format = device.preferredFormat();
    if (format.sampleFormat() == QAudioFormat::Unknown)
        format.setSampleFormat(QAudioFormat::Float);
    return format;
}

bool AudioSourceInput::open()
{
    if (m_open)
        return true;
    if (!m_thread) {
        m_thread = std::make_unique<QThread>();
        m_thread->setObjectName(QStringLiteral("quill-capture"));
        m_worker = new Worker;
        m_worker->moveToThread(m_thread.get());
        m_thread->start();
    }
    if (!m_thread->isRunning())
        return false;
    m_device = QMediaDevices::defaultAudioInput();
    m_format = m_device.isNull() ? QAudioFormat() : captureFormat(m_device);
    m_open = true;
    return true;
}

void AudioSourceInput::close()
{
    if (m_capturing) {
        QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->end(StopMode::discard); });
        m_capturing = false;
    }
    removeTap();
    m_device = {};
    m_format = {};
    m_open = false;
}

std::optional<AudioInput::Format> AudioSourceInput::inputFormat() const
{
    if (!m_open || m_device.isNull())
        return std::nullopt;
    return toFormat(m_format);
}

std::optional<AudioInput::Format> AudioSourceInput::defaultInputFormat() const
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return std::nullopt;
    return toFormat(captureFormat(device));
}

void AudioSourceInput::installTap(int bufferFrames, int targetSampleRate, Tap tap)
{
    if (!m_open || m_device.isNull())
        throw AudioInputError(AudioInputError::Kind::noInputDevice);
    if (!m_format.isValid() || bufferFrames <= 0)
        throw AudioInputError(AudioInputError::Kind::formatCreationFailed);
    m_converter
        = std::make_shared<SampleRateConverter>(m_format.sampleRate(), m_format.channelCount(), targetSampleRate);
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
    if (!m_open || !m_tap || !m_converter)
        throw AudioInputError(AudioInputError::Kind::startFailed, QStringLiteral("The input is not set up."));
    // The default device may have changed since the set-up; the sound server converts from it to
    // the format the converter expects.
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw AudioInputError(AudioInputError::Kind::noInputDevice);

    Worker::Session session {device, m_format, m_bufferFrames, m_tap, m_converter};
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
