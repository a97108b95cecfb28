// A PulseAudio daemon of the test's own, with a virtual microphone as the default input: nothing of
// the user's (its own runtime, state and home folders and socket under a temporary folder), and
// it runs as root too. The microphone is a pipe source, which hands on exactly what the test
// writes to it, when it is written; a null sink is the default output. start() points this process's
// PULSE_SERVER at the daemon, so it must come before anything in the process talks to PulseAudio.
// Needs no test framework: the benchmarks use it as well.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quill::test {

class PulseAudioDaemon
{
public:
    struct MicrophoneFormat
    {
        int sampleRate = 48000;
        int channelCount = 2;
    };

    PulseAudioDaemon();
    explicit PulseAudioDaemon(MicrophoneFormat format);
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon &) = delete;
    PulseAudioDaemon &operator=(const PulseAudioDaemon &) = delete;

    // False with a reason when the daemon could not be started.
    bool start();
    // The sound server dies at once (SIGKILL), as a crashed one does; its clients' streams fail.
    void kill();
    // Starts the daemon again at the same address, with the same microphone.
    bool restart();
    // The sound server hangs (SIGSTOP): its socket still takes connections, nothing answers them.
    bool pause();
    // It goes on where it stopped (SIGCONT).
    bool resume();
    bool isRunning() const;
    QString failureReason() const { return m_failure; }
    QString serverAddress() const;
    const MicrophoneFormat &microphoneFormat() const { return m_format; }

    // Speaks into the microphone: interleaved float samples in its format, written on a thread of
    // its own, in real time (10 ms at a time) or all at once. Returns at once; a feed still going
    // is stopped first.
    enum class Pace { realTime, burst };
    void feed(QList<float> samples, Pace pace = Pace::realTime);
    void stopFeeding();
    // Whether the current feed has been written whole, and how many frames of it so far.
    bool isFed() const { return m_fed; }
    qint64 fedFrames() const { return m_fedFrames; }
    // Blocks until it has; for callers without an event loop to spin.
    bool waitUntilFed(std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // Listens to the speaker (the null sink's monitor) with parec from now on; false with a reason
    // when it can't. Whether anything louder than silence reached it since.
    bool startListening();
    bool speakerHeardSound();
    void stopListening();

    // A tone in the microphone's format.
    QList<float> tone(double frequency, double amplitude, double seconds) const;
    // Converts a sound file to the microphone's format with sox; empty with a reason on failure.
    QList<float> loadWithSox(const QString &path, QString *error) const;

private:
    bool fail(const QString &reason);
    void writeLoop(QList<float> samples, Pace pace);

    MicrophoneFormat m_format;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_listener;
    bool m_heard = false;
    QString m_socket;
    QString m_fifo;
    QByteArray m_previousServer;
    QString m_failure;
    std::thread m_feeder;
    std::atomic<bool> m_stopFeeding {false};
    std::atomic<bool> m_fed {true};
    std::atomic<qint64> m_fedFrames {0};
    bool m_paused = false;
};

} // namespace quill::test
