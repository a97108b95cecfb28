// The WebSocket client of the combined dictation path: it opens "/ws/dictation" with the
// service key, streams the recording as binary frames while the user speaks (holding back
// everything captured before the service declares the session ready), signals the end of the
// audio and turns the service's events into callbacks. One transport serves one dictation.
//
// The socket lives on the main thread: every member but sendAudio() is called there, and every
// callback runs there. sendAudio() may be called from the capture thread; its chunks reach the
// socket in the order they were handed over. The caller stops feeding audio before it destroys
// the transport.
#pragma once

#include "service/CombinedDictationError.h"
#include "service/DictationSessionStart.h"
#include "service/SSEStreamHandler.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

class QObject;
class QTimer;
class QWebSocket;

namespace quill {

class AuthenticationManager;

class StreamingDictationTransport final
{
public:
    enum class State {
        failed, // not connected, or the connection was lost; failureDescription() says why
        idle, // created, not yet connected
        connecting, // opened; the service has not yet declared the session ready
        ready, // the service sent "session_ready"
        streaming, // the first partial transcript arrived after the session became ready
        finishing, // the end of the audio was signalled
        completed, // the service ended the stream, or the transport was closed
    };

    // Set before connect(). Each is optional and runs on the main thread; a callback may close
    // or destroy the transport.
    std::function<void(const QString &partial, std::optional<double> progress)> onTranscriptionProgress;
    std::function<void(const QString &text)> onTranscriptionComplete;
    std::function<void(const QString &text)> onChunk;
    std::function<void()> onComplete;
    std::function<void(const CombinedDictationError &error)> onError;
    std::function<void()> onSessionReady;

    // The longest the service may stay silent, the opening handshake included.
    static constexpr std::chrono::seconds requestTimeout {330};
    // Once the last audio is out the service only finishes what it heard and writes the answer,
    // so a connection lost without a reset gives way to the upload in seconds. Its silence then
    // (the longest gap between its messages) is bounded by what answers needed lately, per second
    // of audio, scaled to this recording:
    //   rate_i = silence_i / (audio_i + answerAudioAllowance) over the last rememberedAnswers
    //   bound  = clamp(answerSilenceMargin * q90(rate) * (audio + answerAudioAllowance), floor, ceiling)
    // The allowance stands for the part of an answer's wait that doesn't grow with the audio.
    // q90 is the 0.9 quantile, interpolated between neighbours, so one slow answer raises the
    // bound a little instead of setting it for the next ones; a bound that ran out counts as an
    // answer that needed exactly it (it needed at least that), so time-outs in a row grow the
    // bound towards the ceiling (the HTTP streams' own bound on silence). Before any answer a
    // recording of answerTypicalAudio gets answerSilenceDefault, a longer one more in proportion.
    static constexpr std::chrono::seconds answerSilenceFloor {8};
    static constexpr std::chrono::seconds answerSilenceDefault {15};
    static constexpr std::chrono::seconds answerSilenceCeiling {60};
    static constexpr std::chrono::seconds answerAudioAllowance {15};
    static constexpr std::chrono::seconds answerTypicalAudio {10};
    static constexpr double answerSilenceMargin = 2.5;
    static constexpr qsizetype rememberedAnswers = 10;
    // What one dictation's answer needed after the end of its audio.
    struct AnswerNeed
    {
        std::chrono::milliseconds silence; // its longest silence, or the bound that ran out
        std::chrono::milliseconds audio; // the length of its recording
    };
    // The bound for a recording of `audio` after the answers `recent` (oldest first).
    static std::chrono::milliseconds answerTimeout(std::chrono::milliseconds audio, const QList<AnswerNeed> &recent);
    // The bound the next end of the audio gets, from the answers of this process's recent
    // dictations.
    static std::chrono::milliseconds answerTimeout(std::chrono::milliseconds audio);
    // Forgets those answers, for tests.
    static void forgetRecentAnswers();
    // The largest message, and frame, taken from the service, as for the HTTP paths' replies;
    // a larger one fails the connection.
    static constexpr qint64 maxIncomingMessageSize = 16 * 1024 * 1024;

    StreamingDictationTransport(QString baseURL, QString apiKey);
    ~StreamingDictationTransport();
    StreamingDictationTransport(const StreamingDictationTransport &) = delete;
    StreamingDictationTransport &operator=(const StreamingDictationTransport &) = delete;

    // A transport for the shared manager's service key (an empty key is accepted) and the API
    // base address read now. Throws StreamingDictationTransportError::noAPIKey without a key.
    static QCoro::Task<std::unique_ptr<StreamingDictationTransport>> makeForCurrentUser();
    static std::unique_ptr<StreamingDictationTransport> makeFor(const AuthenticationManager &auth);

    // The base address with "https://" turned into "wss://" and "http://" into "ws://", followed
    // by "/ws/dictation"; nothing when that is no "ws" or "wss" address with a host.
    static std::optional<QUrl> webSocketURL(const QString &baseURL);

    const QString &baseURL() const { return m_baseURL; }
    const QString &apiKey() const { return m_apiKey; }
    State state() const { return m_state; }
    // Why the transport failed; empty in every other state.
    const QString &failureDescription() const { return m_failureDescription; }
    // A socket exists: from connect() until close() or the connection's loss.
    bool hasWebSocketTask() const;

    // Opens the connection; does nothing unless the transport is idle.
    void connect();
    // One chunk of 16 kHz mono samples becomes one binary frame. Any thread.
    void sendAudio(std::span<const float> samples);
    void sendAudio(const QList<float> &samples);
    // Sends the start message as one text frame (held until the handshake completes). False,
    // with nothing sent, when there is no socket.
    bool sendSessionStart(const DictationSessionStart &message);
    // Signals the end of the audio.
    void sendAudioEnd();
    // Ends the connection with the normal close code and discards buffered audio. No callback
    // follows. Safe to call more than once.
    void close();

    // Replaces requestTimeout, for tests.
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
    // Replaces answerTimeout() for this transport, for tests.
    void setAnswerTimeout(std::chrono::milliseconds timeout) { m_answerTimeout = timeout; }

private:
    // One frame on its way to the socket. Every frame, from any thread, is posted to the main
    // thread, so frames reach the socket in the order they were handed over.
    struct OutgoingFrame
    {
        QByteArray data;
        bool isText = false;
        const char *what = ""; // names a text frame in diagnostics
    };

    void wireSocket(QWebSocket *socket);
    void handleConnected();
    void handleReceiveFailure(const QString &description);
    void handleMessage(const QString &text);
    // Restarts the silence timer: after the end of the audio with the answer's bound.
    void restartSilenceTimer();
    // The service spoke (or our last bytes left): the silence measured until now counts.
    void noteServiceActivity(bool serviceSpoke);
    void flushPreConnectBuffer();
    bool sendText(const QByteArray &text, const char *what);
    // Posts the frame; for audio, called with m_bufferLock held.
    void post(OutgoingFrame frame);
    void deliver(const OutgoingFrame &frame);
    // Detaches the socket from this transport and leaves it to end and delete itself.
    QWebSocket *takeSocket();

    const QString m_baseURL;
    const QString m_apiKey;
    State m_state = State::idle;
    QString m_failureDescription;
    std::chrono::milliseconds m_requestTimeout = requestTimeout;
    std::optional<std::chrono::milliseconds> m_answerTimeout;
    // After the end of the audio: since when the service has been silent, its longest silence
    // so far, and the length of the recording.
    QElapsedTimer m_answerSilence;
    std::chrono::milliseconds m_longestAnswerSilence {0};
    std::chrono::milliseconds m_audioLength {0};
    StreamedTextJoiner m_chunkText; // the generated text, message by message

    // Receives the socket's signals and owns the timer; destroyed with the transport, which
    // ends every connection and posted call made to it.
    std::unique_ptr<QObject> m_context;
    QTimer *m_silenceTimer = nullptr;
    bool m_socketOpen = false; // the handshake completed
    QList<OutgoingFrame> m_outbox; // frames waiting for the handshake

    // Guards the three below; held only for short reads and writes, never across a socket
    // call or a callback. m_socket is written on the main thread only.
    mutable std::mutex m_bufferLock;
    QWebSocket *m_socket = nullptr;
    QList<QByteArray> m_preConnectBuffer; // converted frames, in capture order
    bool m_isSessionReady = false;
    qint64 m_audioSamples = 0; // handed over so far
};

} // namespace quill
