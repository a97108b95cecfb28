#include "speech/AudioRecorder.h"

#include "platform/AudioAnalysis.h"
#include "platform/SignalOrTimeout.h"
#include "settings/DebugLog.h"
#include "speech/AudioRecorderDelegate.h"
#include "speech/AudioRecorderError.h"
#include "speech/SoundManager.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <utility>

namespace quill {

// Shared with the tap on the capture thread.
struct AudioRecorder::Consumers
{
    QMutex bufferLock;
    AudioBufferConsumer buffer;
    QMutex samplesLock;
    AudioSamplesConsumer samples;
};

namespace {

// The recorder's own error for the input's failures that have one; the input's error otherwise.
std::exception_ptr recorderError(const AudioInputError &error)
{
    switch (error.kind()) {
    case AudioInputError::Kind::noInputDevice:
        return std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::noInputNode));
    case AudioInputError::Kind::formatCreationFailed:
        return std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::formatCreationFailed));
    case AudioInputError::Kind::converterCreationFailed:
        return std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::converterCreationFailed));
    case AudioInputError::Kind::bufferCreationFailed:
        return std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::bufferCreationFailed));
    // No recorder error says these: the input's own goes on, the sound server's absence told
    // apart from a missing microphone.
    case AudioInputError::Kind::serverUnavailable:
    case AudioInputError::Kind::conversionFailed:
    case AudioInputError::Kind::startFailed:
        break;
    }
    return std::make_exception_ptr(error);
}

std::exception_ptr recorderError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioInputError &inputError) {
        return recorderError(inputError);
    } catch (...) {
        return error;
    }
}

[[maybe_unused]] QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return QString::fromUtf8(exception.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// Runs `task` on the main thread as an event of its own, after everything queued before it.
template<typename Function> void onMainThread(Function task)
{
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

AudioRecorder *installedRecorder = nullptr;

} // namespace

AudioRecorderDelegate *AudioRecorder::DelegateRef::get() const { return lifetime.expired() ? nullptr : pointer; }

AudioRecorder::AudioRecorder(AudioInput &input, SoundManager &sounds, const Clock &clock, QObject *parent)
    : QObject(parent)
    , m_input(input)
    , m_sounds(sounds)
    , m_clock(clock)
    , m_consumers(std::make_shared<Consumers>())
{
}

AudioRecorder::~AudioRecorder()
{
    if (m_isRecording)
        stopInput(AudioInput::StopMode::discard);
}

AudioRecorder &AudioRecorder::shared()
{
    if (!installedRecorder)
        qFatal("AudioRecorder::shared() used before the application installed one");
    return *installedRecorder;
}

void AudioRecorder::setShared(AudioRecorder *recorder) { installedRecorder = recorder; }

AudioRecorderDelegate *AudioRecorder::delegate() const { return m_delegate.get(); }

void AudioRecorder::setDelegate(AudioRecorderDelegate *delegate)
{
    m_delegate = delegate ? DelegateRef {delegate, delegate->lifetime()} : DelegateRef {};
}

void AudioRecorder::setAudioBufferConsumer(AudioBufferConsumer consumer)
{
    {
        QMutexLocker locker(&m_consumers->bufferLock);
        std::swap(m_consumers->buffer, consumer);
    }
    // The replaced consumer goes here, outside the lock.
}

void AudioRecorder::setAudioSamplesConsumer(AudioSamplesConsumer consumer)
{
    {
        QMutexLocker locker(&m_consumers->samplesLock);
        std::swap(m_consumers->samples, consumer);
    }
}

float AudioRecorder::normalizedLevel(const QList<float> &samples)
{
    // averageEnergy() is the root mean square, 0 for no samples.
    return std::min(1.0f, 4.0f * AudioAnalysis::averageEnergy(samples));
}

void AudioRecorder::post(const DelegateRef &delegate, std::function<void(AudioRecorderDelegate &)> call)
{
    if (!delegate.get())
        return;
    onMainThread([delegate, call = std::move(call)] {
        if (auto *target = delegate.get())
            call(*target);
    });
}

QCoro::Task<bool> AudioRecorder::requestMicrophonePermission()
{
    switch (m_input.permission()) {
    case AudioInput::Permission::notDetermined:
        co_return co_await m_input.requestPermission();
    case AudioInput::Permission::granted:
        co_return true;
    case AudioInput::Permission::denied:
        co_return false;
    }
    co_return false;
}

QCoro::Task<> AudioRecorder::setupAudioEngine()
{
    if (m_input.isOpen())
        co_return;
    const bool granted = co_await requestMicrophonePermission(); // not inside the condition: GCC 12 miscompiles it
    if (!granted)
        throw AudioRecorderError(AudioRecorderError::Kind::permissionDenied);
    const bool opened = co_await m_input.open();
    if (!opened)
        throw AudioRecorderError(AudioRecorderError::Kind::engineSetupFailed);
    debugLog("🎤 Audio engine set up");
}

QCoro::Task<bool> AudioRecorder::audioFormatChanged()
{
    if (!m_input.isOpen())
        co_return false;
    const auto current = co_await m_input.defaultInputFormat();
    // Torn down while the device was looked up: there is nothing held to compare.
    if (!m_input.isOpen())
        co_return false;
    const auto held = m_input.inputFormat();
    // An input opened while there was no microphone (no sound server yet, or none any more) takes
    // the one that has appeared since.
    if (!held)
        co_return current.has_value();
    co_return !current || current->sampleRate != held->sampleRate;
}

void AudioRecorder::teardownAudioEngine()
{
    if (m_input.isOpen())
        m_input.close();
}

void AudioRecorder::installTap()
{
    // Without a device the input refuses the tap, saying whether the sound server answered.
    const quint64 recording = ++m_tapRecording;
    AudioInput::Tap tap = [consumers = m_consumers, self = QPointer<AudioRecorder>(this),
                           recording](const AudioInput::Capture &capture) {
        // Each consumer is read under its own lock and called outside it.
        if (capture.failure) {
            onMainThread([self, recording, error = recorderError(capture.failure)] {
                if (self)
                    self->handleCaptureFailure(recording, error);
            });
            return;
        }

        AudioBufferConsumer bufferConsumer;
        {
            QMutexLocker locker(&consumers->bufferLock);
            bufferConsumer = consumers->buffer;
        }
        if (bufferConsumer)
            bufferConsumer(capture.buffer);

        if (capture.conversionError) {
            onMainThread([self, error = recorderError(capture.conversionError)] {
                if (self)
                    self->handleConversionFailure(error);
            });
            return;
        }

        const float level = normalizedLevel(capture.samples);
        AudioSamplesConsumer samplesConsumer;
        {
            QMutexLocker locker(&consumers->samplesLock);
            samplesConsumer = consumers->samples;
        }
        if (samplesConsumer)
            samplesConsumer(capture.samples);

        onMainThread([self, recording, samples = capture.samples, level] {
            if (self)
                self->handleCapturedSamples(recording, samples, level);
        });
    };

    try {
        m_input.installTap(tapBufferFrames, targetSampleRate, std::move(tap));
    } catch (const AudioInputError &error) {
        std::rethrow_exception(recorderError(error));
    }
}

void AudioRecorder::handleConversionFailure(std::exception_ptr error)
{
    post(m_delegate, [error](AudioRecorderDelegate &delegate) { delegate.audioRecorderDidFail(error); });
}

void AudioRecorder::handleCaptureFailure(quint64 recording, std::exception_ptr error)
{
    m_failedRecording = recording;
    // A recording already stopped or cancelled ends as it was going to; a start still under way
    // sees the failure when it resumes.
    if (!m_isRecording || recording != m_recording)
        return;
    debugLog("🎤 Capture failed:", describe(error));
    m_isRecording = false;
    // What was said until then is the recording: the capture thread handed over its last audio
    // before it reported the end.
    const QList<float> recorded = std::exchange(m_audioBuffer, {});
    stopInput(AudioInput::StopMode::discard);
    // The device, perhaps the sound server, that the input was opened on is gone: the next start
    // opens it afresh.
    teardownAudioEngine();
    post(m_delegate, [](AudioRecorderDelegate &delegate) {
        delegate.audioRecorderDidFail(
            std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::inputStopped)));
    });
    post(m_delegate,
         [recorded](AudioRecorderDelegate &delegate) { delegate.audioRecorderDidFinishRecording(recorded); });
}

void AudioRecorder::handleCapturedSamples(quint64 recording, const QList<float> &samples, float level)
{
    if (m_isRecording && recording == m_recording) {
        const QDateTime now = m_clock.now();
        if (!m_lastLevelUpdateTime || m_lastLevelUpdateTime->msecsTo(now) / 1000.0 >= levelUpdateInterval) {
            m_lastLevelUpdateTime = now;
            post(m_delegate, [level](AudioRecorderDelegate &delegate) { delegate.audioRecorderDidUpdateLevel(level); });
        }
        m_audioBuffer.append(samples);
        return;
    }
    // The last buffers of a stopped recording complete it; those of a cancelled one are dropped.
    if (auto handOver = m_handOvers.find(recording); handOver != m_handOvers.end())
        handOver->append(samples);
}

QCoro::Task<> AudioRecorder::startRecording()
{
    if (m_isRecording || (m_isStarting && m_pendingEnd != PendingEnd::cancel))
        throw AudioRecorderError(AudioRecorderError::Kind::alreadyRecording);
    if (m_isStarting) {
        // The start of a dictation already cancelled still waits for the sound server: this
        // dictation waits for the microphone behind it, instead of being refused while the user
        // sees nothing.
        const auto waiting = std::make_shared<PendingEnd>(PendingEnd::none);
        m_waitingEnd = waiting;
        auto notWaiting = qScopeGuard([this, waiting] {
            if (m_waitingEnd == waiting)
                m_waitingEnd.reset();
        });
        debugLog("🎤 Waiting for a cancelled start to end");
        while (m_isStarting || m_isRecording) {
            if (m_isRecording || m_pendingEnd != PendingEnd::cancel)
                throw AudioRecorderError(AudioRecorderError::Kind::alreadyRecording);
            // A start ends within a few of the sound server's answer bounds; the time-out only
            // looks again.
            SignalOrTimeout ended(this, &AudioRecorder::startEnded, std::chrono::seconds(30));
            [[maybe_unused]] const bool signalled = co_await ended;
            if (*waiting != PendingEnd::none)
                co_return; // stopped or cancelled before its turn: nothing was recorded
        }
    }
    m_isStarting = true;
    m_pendingEnd = PendingEnd::none;
    // Whichever dictation started this hears of it, even if another became the delegate since.
    const DelegateRef delegate = m_delegate;
    auto notStarting = qScopeGuard([this] { endStart(); });

    const bool formatChanged = co_await audioFormatChanged(); // not inside the condition: GCC 12
    if (formatChanged) {
        debugLog("🎤 Input format changed, rebuilding the audio engine");
        teardownAudioEngine();
    }
    const InputStart started = co_await startInput();
    std::exception_ptr failure = started.failure;
    if (!failure && m_failedRecording == m_tapRecording) {
        // Capture failed while the start was resuming.
        co_await stopInput(AudioInput::StopMode::discard);
        teardownAudioEngine();
        failure = std::make_exception_ptr(AudioRecorderError(AudioRecorderError::Kind::noInputNode));
    }
    if (failure)
        std::rethrow_exception(recorderError(failure));

    notStarting.dismiss();
    m_isRecording = true;
    m_recording = m_tapRecording;
    m_audioBuffer.clear();
    const PendingEnd pending = std::exchange(m_pendingEnd, PendingEnd::none);
    endStart();
    debugLog("✅ Audio engine started successfully");
    post(delegate, [](AudioRecorderDelegate &target) { target.audioRecorderDidStartRecording(); });

    // A stop or cancel that came while the input was starting applies now.
    switch (pending) {
    case PendingEnd::none:
        break;
    case PendingEnd::stop:
        stopRecording();
        break;
    case PendingEnd::cancel:
        cancelStarted(delegate);
        break;
    }
}

void AudioRecorder::endStart()
{
    m_isStarting = false;
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT startEnded(); }, Qt::QueuedConnection);
}

QCoro::Task<AudioRecorder::InputStart> AudioRecorder::startInput()
{
    std::exception_ptr failure;
    try {
        co_await setupAudioEngine();
        if (!m_input.isOpen())
            throw AudioRecorderError(AudioRecorderError::Kind::engineSetupFailed);
        installTap();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return InputStart {failure};
    try {
        co_await m_input.start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_input.removeTap();
    co_return InputStart {failure};
}

QCoro::Task<> AudioRecorder::stopInput(AudioInput::StopMode mode)
{
    try {
        co_await m_input.stop(mode);
    } catch (const std::exception &error) {
        debugLog("🎤 Stopping the audio input failed:", QString::fromUtf8(error.what()));
    }
}

void AudioRecorder::stopRecording()
{
    // Before its turn nothing was recorded for it: a stop ends it as a cancel does.
    if (m_waitingEnd) {
        *std::exchange(m_waitingEnd, nullptr) = PendingEnd::cancel;
        return;
    }
    if (m_isStarting && !m_isRecording) {
        m_pendingEnd = PendingEnd::stop;
        return;
    }
    if (!m_isRecording)
        return;
    m_isRecording = false;
    m_handOvers.insert(m_recording, std::exchange(m_audioBuffer, {}));
    m_sounds.playStopSound();
    finishWhenDrained(m_recording, m_delegate);
}

QCoro::Task<> AudioRecorder::finishWhenDrained(quint64 recording, DelegateRef delegate)
{
    // The input calls the tap for the last time before its stop completes, so the hand-overs of
    // those last buffers are queued ahead of a task queued from here: that task sees the whole
    // recording.
    QPointer<AudioRecorder> self(this);
    co_await stopInput(AudioInput::StopMode::drain);
    onMainThread([self, recording, delegate] {
        if (!self)
            return;
        const QList<float> samples = self->m_handOvers.take(recording);
        debugLog("🎤 Recording stopped:", samples.size(), "samples");
        if (auto *target = delegate.get())
            target->audioRecorderDidFinishRecording(samples);
    });
}

void AudioRecorder::cancelRecording()
{
    if (m_waitingEnd) {
        *std::exchange(m_waitingEnd, nullptr) = PendingEnd::cancel;
        return;
    }
    if (m_isStarting && !m_isRecording) {
        m_pendingEnd = PendingEnd::cancel;
        return;
    }
    cancelStarted(m_delegate);
}

void AudioRecorder::cancelStarted(const DelegateRef &delegate)
{
    if (!m_isRecording)
        return;
    m_isRecording = false;
    m_audioBuffer.clear();
    stopInput(AudioInput::StopMode::discard);
    post(delegate, [](AudioRecorderDelegate &target) { target.audioRecorderDidFinishRecording({}); });
}

QCoro::Task<> AudioRecorder::prewarm()
{
    if (m_input.permission() != AudioInput::Permission::granted)
        co_return;
    try {
        co_await setupAudioEngine();
    } catch (const std::exception &error) {
        debugLog("🎤 Audio engine pre-warm failed:", QString::fromUtf8(error.what()));
    }
}

} // namespace quill
