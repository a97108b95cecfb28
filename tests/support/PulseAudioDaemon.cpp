/*
 * Runs a pulseaudio child of its own, set up by a generated script with a unix socket, a null sink
 * as the default speaker and a FIFO-backed pipe source as the default microphone. After a
 * successful start it points PULSE_SERVER at that socket, and the destructor puts the earlier
 * value back. start() must succeed before feed(), startListening() or pause() have a daemon to act
 * on. feed() starts a writer thread that pushes float samples into the FIFO and shares the atomics
 * m_stopFeeding, m_fed and m_fedFrames with the caller. startListening() runs parec on the sink's
 * monitor so that speakerHeardSound() can scan what was played. kill(), pause(), resume() and
 * restart() drive the daemon with signals to act out crashes and hangs.
 */
#include "support/PulseAudioDaemon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quill::test {

namespace {
// Upper bound, in milliseconds, on start()'s wait for the socket, the pipe and a successful pactl
// probe.
constexpr qint64 startDeadlineMs = 10000;

// Creates the folder and its parents, then limits the folder itself to its owner; the parents keep
// their permissions. Fails if either step fails.
bool makePrivateFolder(const QString &path)
{
    return QDir().mkpath(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

PulseAudioDaemon::PulseAudioDaemon()
    : PulseAudioDaemon(MicrophoneFormat {})
{
}

// qgetenv gives a null QByteArray when PULSE_SERVER is unset, and the destructor relies on that to
// choose between unsetting and restoring. The temporary folder is made here, so start() only
// checks that it is valid.
PulseAudioDaemon::PulseAudioDaemon(MicrophoneFormat format)
    : m_format(format)
    , m_dir(QDir::tempPath() + QStringLiteral("/quill-pulse-XXXXXX"))
    , m_previousServer(qgetenv("PULSE_SERVER"))
{
}

PulseAudioDaemon::~PulseAudioDaemon()
{
    // The feeder thread is joined and parec ended before the daemon is stopped.
    stopFeeding();
    stopListening();
    resume(); // a stopped daemon would not hear the request to end
    if (m_daemon && m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(3000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
    }
    // A PULSE_SERVER that was set but empty is restored as set, because only a null value means it
    // was absent.
    if (m_previousServer.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", m_previousServer);
}

bool PulseAudioDaemon::fail(const QString &reason)
{
    m_failure = reason;
    return false;
}

// The feed is stopped and joined before the SIGKILL, so the writer thread never outlives the
// process it writes to.
void PulseAudioDaemon::kill()
{
    stopFeeding();
    if (!m_daemon || m_daemon->state() == QProcess::NotRunning)
        return;
    m_daemon->kill();
    m_daemon->waitForFinished(5000);
    // Cleared because a killed process cannot be continued, so a resume() after restart() does not
    // act on a stop that belonged to the old process.
    m_paused = false;
}

bool PulseAudioDaemon::pause()
{
    // SIGSTOP goes straight to the child's pid. The QProcess state stays Running, so isRunning()
    // is still true while the daemon hangs.
    if (!isRunning() || ::kill(pid_t(m_daemon->processId()), SIGSTOP) != 0)
        return false;
    m_paused = true;
    return true;
}

bool PulseAudioDaemon::resume()
{
    // Returns false without sending a signal when nothing was paused, which lets the destructor
    // call it unconditionally.
    if (!m_paused || !isRunning())
        return false;
    // The flag is cleared before the signal is sent, so a failed SIGCONT is not sent again by a
    // later resume().
    m_paused = false;
    return ::kill(pid_t(m_daemon->processId()), SIGCONT) == 0;
}

bool PulseAudioDaemon::restart()
{
    // kill() waits up to 5 s for the old process. The reset then drops it, so start() makes a
    // fresh QProcess, and the old run's failure reason is cleared.
    kill();
    m_daemon.reset();
    m_failure.clear();
    // A killed daemon leaves its socket and pipe behind; the new one makes its own.
    QFile::remove(m_socket);
    QFile::remove(m_fifo);
    // start() derives the same socket and pipe paths from m_dir again, which is why the address
    // stays the same.
    return start();
}

bool PulseAudioDaemon::isRunning() const { return m_daemon && m_daemon->state() != QProcess::NotRunning; }

QString PulseAudioDaemon::serverAddress() const { return QStringLiteral("unix:") + m_socket; }

// Creates owner-only folders, writes a config script and starts pulseaudio with a scrubbed
// environment. It then polls until pactl confirms that the microphone is the default source, and
// only then sets PULSE_SERVER. Each failure returns false through fail() with a reason.
bool PulseAudioDaemon::start()
{
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString daemonTool = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    const QString controlTool = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (daemonTool.isEmpty() || controlTool.isEmpty())
        return fail(QStringLiteral("pulseaudio or pactl is not installed"));

    const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
    // HOME, the XDG folders and PulseAudio's runtime and state paths all point inside m_dir.
    for (const QString &folder :
         {runtime, m_dir.filePath(QStringLiteral("state")), m_dir.filePath(QStringLiteral("home")),
          m_dir.filePath(QStringLiteral("xdg")), m_dir.filePath(QStringLiteral("config"))}) {
        if (!makePrivateFolder(folder))
            return fail(QStringLiteral("cannot make ") + folder);
    }
    m_socket = runtime + QStringLiteral("/native");
    m_fifo = m_dir.filePath(QStringLiteral("microphone"));
    // The length is checked on the path's local 8-bit bytes, which is what the socket is bound
    // with, not on the QString's character count.
    if (m_socket.toLocal8Bit().size() >= 100)
        return fail(QStringLiteral("the temporary folder's path is too long for a socket: ") + m_socket);

    // Only these modules: a socket for this process, the null speaker and the pipe microphone.
    const QString format
        = QStringLiteral("format=float32le rate=%1 channels=%2").arg(m_format.sampleRate).arg(m_format.channelCount);
    // %1 and %2 are quoted so that paths with spaces survive. %3 appears twice so the sink and the
    // source share the microphone format, for example format=float32le rate=48000 channels=2 with
    // the defaults.
    const QString script = QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=\"%1\"\n"
                                          "load-module module-null-sink sink_name=quill_speaker %3\n"
                                          "load-module module-pipe-source source_name=quill_microphone file=\"%2\" %3\n"
                                          "set-default-sink quill_speaker\n"
                                          "set-default-source quill_microphone\n")
                               .arg(m_socket, m_fifo, format);
    const QString scriptPath = m_dir.filePath(QStringLiteral("daemon.pa"));
    QFile scriptFile(scriptPath);
    // The script must be written and closed before pulseaudio reads it through -F.
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0)
        return fail(QStringLiteral("cannot write ") + scriptPath);
    scriptFile.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited variables that would point the daemon at another sound server, cookie, session bus
    // or display are removed.
    for (const char *name : {"PULSE_SERVER", "PULSE_COOKIE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir.filePath(QStringLiteral("state")));

    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessEnvironment(env);
    m_daemon->setProcessChannelMode(QProcess::SeparateChannels);
    // Stdout is discarded; stderr stays piped because the failure messages quote it.
    m_daemon->setStandardOutputFile(QProcess::nullDevice());
    // --system=no with -n runs as root too; no idle exit, no client may stop it, no shared memory
    // (which some containers lack), and no real-time or D-Bus business.
    m_daemon->start(daemonTool,
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--disallow-exit=yes"), QStringLiteral("--disable-shm=yes"),
                     QStringLiteral("--realtime=no"), QStringLiteral("--high-priority=no"),
                     QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error"), QStringLiteral("-F"),
                     scriptPath});
    if (!m_daemon->waitForStarted(5000))
        return fail(QStringLiteral("pulseaudio did not start: ") + m_daemon->errorString());

    QElapsedTimer timer;
    timer.start();
    // Every 20 ms the daemon must still be alive and both the socket and the FIFO must exist. Then
    // pactl info over the socket must report quill_microphone as the default source, which the
    // script sets only in its last lines.
    while (timer.elapsed() < startDeadlineMs) {
        if (m_daemon->state() == QProcess::NotRunning) {
            return fail(QStringLiteral("pulseaudio exited: ")
                        + QString::fromLocal8Bit(m_daemon->readAllStandardError()).trimmed());
        }
        if (QFile::exists(m_socket) && QFile::exists(m_fifo)) {
            QProcess probe;
            probe.setProcessEnvironment(env);
            // The probe gets the scrubbed environment and an explicit --server, so it asks this
            // daemon and no other.
            probe.start(controlTool, {QStringLiteral("--server=") + serverAddress(), QStringLiteral("info")});
            if (probe.waitForFinished(3000) && probe.exitCode() == 0
                && probe.readAllStandardOutput().contains("Default Source: quill_microphone")) {
                // Set only after a successful probe; on any failure this process's environment is
                // left as it was.
                qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());
                return true;
            }
        }
        QThread::msleep(20);
    }
    return fail(QStringLiteral("pulseaudio did not answer in time: ")
                + QString::fromLocal8Bit(m_daemon->readAllStandardError()).trimmed());
}

// Starts parec on the null sink's monitor as mono 16-bit 48 kHz, whatever the microphone format
// is. It counts as ready only once its first bytes arrive.
bool PulseAudioDaemon::startListening()
{
    stopListening();
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("parec"));
    if (tool.isEmpty())
        return fail(QStringLiteral("parec is not installed"));
    m_listener = std::make_unique<QProcess>();
    m_listener->setProcessChannelMode(QProcess::SeparateChannels);
    m_listener->start(tool,
                      {QStringLiteral("--server=") + serverAddress(), QStringLiteral("--device=quill_speaker.monitor"),
                       QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                       QStringLiteral("--rate=48000"), QStringLiteral("--latency-msec=20")});
    // The null speaker runs whether or not anything plays: its silence says the listener is there.
    if (!m_listener->waitForStarted(5000) || !m_listener->waitForReadyRead(10000))
        return fail(QStringLiteral("parec does not hear the speaker: ")
                    + QString::fromLocal8Bit(m_listener->readAllStandardError()).trimmed());
    // That first output is discarded and m_heard is reset, so speakerHeardSound() judges only what
    // comes after this call.
    m_listener->readAllStandardOutput();
    m_heard = false;
    return true;
}

// Reads what parec has buffered since the last call and sets m_heard once any sample's magnitude
// exceeds 300. It then stays true until startListening() runs again. Example: the samples 12, -40,
// 310 set it at the third.
bool PulseAudioDaemon::speakerHeardSound()
{
    if (!m_listener)
        return false;
    const QByteArray bytes = m_listener->readAllStandardOutput();
    const auto *samples = reinterpret_cast<const qint16 *>(bytes.constData());
    // The byte count is divided down to whole 16-bit samples, and the scan stops at the first loud
    // one.
    for (qsizetype i = 0; !m_heard && i < bytes.size() / qsizetype(sizeof(qint16)); ++i)
        m_heard = std::abs(int(samples[i])) > 300;
    return m_heard;
}

// Any output parec has not yet handed over is dropped with the process.
void PulseAudioDaemon::stopListening()
{
    if (!m_listener)
        return;
    m_listener->kill();
    m_listener->waitForFinished(3000);
    m_listener.reset();
}

// Every channel of a frame gets the same value, and the phase starts at 0. Example: 0.5 s at 48000
// Hz in stereo gives round(0.5×48000) = 24000 frames, which is 48000 floats.
QList<float> PulseAudioDaemon::tone(double frequency, double amplitude, double seconds) const
{
    const qsizetype frames = qsizetype(std::llround(seconds * m_format.sampleRate));
    QList<float> samples(frames * m_format.channelCount);
    for (qsizetype frame = 0; frame < frames; ++frame) {
        const auto value = float(amplitude * std::sin(2.0 * M_PI * frequency * double(frame) / m_format.sampleRate));
        for (int channel = 0; channel < m_format.channelCount; ++channel)
            samples[frame * m_format.channelCount + channel] = value;
    }
    return samples;
}

// Asks sox for raw little-endian 32-bit floats at the microphone's rate and channel count on
// stdout, so the result can go straight to feed(). error is written on each failure, so callers
// must pass a valid pointer.
QList<float> PulseAudioDaemon::loadWithSox(const QString &path, QString *error) const
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("sox"));
    if (tool.isEmpty()) {
        *error = QStringLiteral("sox is not installed");
        return {};
    }
    QProcess sox;
    sox.start(tool,
              {path, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"),
               QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-L"),
               QStringLiteral("-r"), QString::number(m_format.sampleRate), QStringLiteral("-c"),
               QString::number(m_format.channelCount), QStringLiteral("-")});
    // sox gets 30 s. A timeout and a non-zero exit are both reported as a sox failure, with its
    // stderr.
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) {
        *error = QStringLiteral("sox failed: ") + QString::fromLocal8Bit(sox.readAllStandardError());
        return {};
    }
    const QByteArray bytes = sox.readAllStandardOutput();
    // Trailing bytes that do not make a whole float are dropped.
    QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
    std::memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
    return samples;
}

// Any earlier writer is joined before the shared flags are reset, so an old thread cannot set
// m_fed on the new feed. The samples are moved into the thread, which owns them until it ends.
void PulseAudioDaemon::feed(QList<float> samples, Pace pace)
{
    stopFeeding();
    m_stopFeeding = false;
    m_fed = false;
    m_fedFrames = 0;
    m_feeder = std::thread(&PulseAudioDaemon::writeLoop, this, std::move(samples), pace);
}

void PulseAudioDaemon::stopFeeding()
{
    // Setting the flag first lets writeLoop leave its loops at the next check. The join then waits
    // for it to close the pipe and set m_fed, and does nothing when no thread is running.
    m_stopFeeding = true;
    if (m_feeder.joinable())
        m_feeder.join();
}

// Waits in 2 ms steps on the atomic m_fed and returns its value at the deadline. A stopped or
// failed feed also counts as fed, because writeLoop sets m_fed however it ends.
bool PulseAudioDaemon::waitUntilFed(std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!m_fed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return m_fed;
}

void PulseAudioDaemon::writeLoop(QList<float> samples, Pace pace)
{
    // Non-blocking, so that a daemon that stopped reading can't hold this thread forever. The
    // pipe source keeps its end open, so opening never waits for a reader.
    const int fd = ::open(m_fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // When the FIFO can't be opened, the feed is marked done at once with m_fedFrames still 0, so
    // waiters do not hang.
    if (fd < 0) {
        m_fed = true;
        return;
    }
    const auto *bytes = reinterpret_cast<const char *>(samples.constData());
    const qsizetype total = samples.size() * qsizetype(sizeof(float));
    // One chunk is 10 ms of audio. At 48000 Hz in stereo that is 480 frames × 2 channels × 4 bytes
    // = 3840 bytes.
    const qsizetype chunk = qsizetype(m_format.sampleRate / 100) * m_format.channelCount * qsizetype(sizeof(float));
    const auto tick = std::chrono::milliseconds(10);
    // Real-time pacing sleeps until absolute ticks 10 ms apart, so the time spent writing does not
    // add up to drift.
    auto next = std::chrono::steady_clock::now();
    for (qsizetype offset = 0; offset < total && !m_stopFeeding;) {
        if (pace == Pace::realTime) {
            std::this_thread::sleep_until(next);
            next += tick;
        }
        // Burst mode takes everything as one span, which may still be written in several partial
        // writes.
        const qsizetype end = pace == Pace::realTime ? std::min(total, offset + chunk) : total;
        while (offset < end && !m_stopFeeding) {
            const ssize_t written = ::write(fd, bytes + offset, size_t(end - offset));
            if (written > 0) {
                offset += written;
                // Frames are counted from the bytes written, and a partial frame is left out until
                // it completes. Example: 20 bytes of stereo floats is 20 / (4×2) = 2 frames.
                m_fedFrames = offset / (qsizetype(sizeof(float)) * m_format.channelCount);
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                // Any error other than EAGAIN or EINTR ends the feed early; m_fed is still set
                // below.
                m_stopFeeding = true;
            } else {
                // A full pipe (EAGAIN), an interrupted write or a zero-byte write is retried after
                // 1 ms, with m_stopFeeding checked each time.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ::close(fd);
    // Set after the close, whether the feed was written whole, was stopped or failed.
    m_fed = true;
}

} // namespace quill::test
