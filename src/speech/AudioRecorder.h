// Captures the microphone for one dictation at a time: 16 kHz mono samples kept for the
// recording, the input level for the waveform, and two live consumers fed on the capture thread.
// The recording goes to the delegate when it is stopped (whole), cancelled (empty), or when the
// microphone stops on its own (what was captured until then).
#pragma once

#include "platform/AudioBuffer.h"
#include "platform/AudioInput.h"
#include "platform/Clock.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quill {

class AudioRecorderDelegate;
class SoundManager;

class AudioRecorder : public QObject
{
    Q_OBJECT

public:
    using AudioBufferConsumer = std::function<void(const AudioBuffer &buffer)>;
    using AudioSamplesConsumer = std::function<void(const QList<float> &samples)>;

    static constexpr int tapBufferFrames = 4096;
    static constexpr int targetSampleRate = 16000;
    static constexpr double levelUpdateInterval = 0.033; // seconds

    AudioRecorder(AudioInput &input, SoundManager &sounds, const Clock &clock = Clock::system(),
                  QObject *parent = nullptr);
    ~AudioRecorder() override;

    // The application's recorder on the default microphone; made on first use, never destroyed.
    // The instance the application installed at start-up.
    static AudioRecorder &shared();
    static void setShared(AudioRecorder *recorder);

    // Held weakly: a delegate that is gone hears nothing.
    AudioRecorderDelegate *delegate() const;
    void setDelegate(AudioRecorderDelegate *delegate);

    // True from a successful start until stop or cancel.
    bool isRecording() const { return m_isRecording; }

    // The live consumers, each swapped under its own lock, possibly while recording; buffers
    // captured before a consumer is set don't reach it. Both are called on the capture thread and
    // must return quickly. The buffer consumer gets the device-format audio, the samples consumer
    // the 16 kHz samples.
    void setAudioBufferConsumer(AudioBufferConsumer consumer);
    void setAudioSamplesConsumer(AudioSamplesConsumer consumer);

    // Sets the input up ahead when capture is already allowed; never asks, never fails.
    QCoro::Task<> prewarm();
    QCoro::Task<> setupAudioEngine();
    // Whether the default input device's sample rate is no longer the one set up, or a device
    // appeared since the input was set up without one. The device is looked up off the main thread.
    QCoro::Task<bool> audioFormatChanged();
    void teardownAudioEngine();
    // Throws AudioRecorderError, or the input's own AudioInputError when it refuses to start.
    // A start while an earlier one, already cancelled, still waits for the sound server (a hung
    // server can hold it for seconds) waits for it to end and then starts; a stop or cancel
    // meanwhile ends it without starting. A start while a live one is under way is refused.
    QCoro::Task<> startRecording();
    void stopRecording();
    void cancelRecording();
    void installTap();
    QCoro::Task<bool> requestMicrophonePermission();

    // min(1, 4 × root mean square); 0 for no samples.
    static float normalizedLevel(const QList<float> &samples);

Q_SIGNALS:
    // A start ended, started or not; queued after it.
    void startEnded();

private:
    struct Consumers;
    struct DelegateRef
    {
        AudioRecorderDelegate *pointer = nullptr;
        std::weak_ptr<const void> lifetime;
        AudioRecorderDelegate *get() const;
    };
    enum class PendingEnd { none, stop, cancel };

    void handleCapturedSamples(quint64 recording, const QList<float> &samples, float level);
    void handleConversionFailure(std::exception_ptr error);
    void handleCaptureFailure(quint64 recording, std::exception_ptr error);
    // Sets the input up, installs the tap and starts it; the failure, if any, as a value.
    struct InputStart
    {
        std::exception_ptr failure;
    };
    QCoro::Task<InputStart> startInput();
    QCoro::Task<> finishWhenDrained(quint64 recording, DelegateRef delegate);
    // Marks the start as over and tells the starts waiting for it.
    void endStart();
    // The end of a start cancelled while it was under way: its own dictation hears of it.
    void cancelStarted(const DelegateRef &delegate);
    QCoro::Task<> stopInput(AudioInput::StopMode mode);
    static void post(const DelegateRef &delegate, std::function<void(AudioRecorderDelegate &)> call);

    AudioInput &m_input;
    SoundManager &m_sounds;
    const Clock &m_clock;
    DelegateRef m_delegate;
    QList<float> m_audioBuffer;
    bool m_isRecording = false;
    bool m_isStarting = false;
    PendingEnd m_pendingEnd = PendingEnd::none;
    // The end asked of the latest start waiting for a cancelled one; none while none waits.
    std::shared_ptr<PendingEnd> m_waitingEnd;
    std::shared_ptr<Consumers> m_consumers;
    std::optional<QDateTime> m_lastLevelUpdateTime; // never reset between recordings
    // Each installed tap feeds one recording, known by number, so that buffers still on their way
    // from a stopped or cancelled recording never land in the next one.
    quint64 m_tapRecording = 0;
    quint64 m_recording = 0;
    // The last tap whose capture failed.
    quint64 m_failedRecording = 0;
    // Stopped recordings, completed by the capture thread's last buffers before they are handed over.
    QHash<quint64, QList<float>> m_handOvers;
};

} // namespace quill
