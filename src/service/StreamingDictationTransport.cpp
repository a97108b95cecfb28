/*
 * Runs one dictation session over a WebSocket. connect() opens the socket with only a bearer key.
 * Audio is encoded as PCM16 and held until the service sends "session_ready", then posted through
 * a queued call on m_context and sent; JSON events from the service are dispatched to the
 * callbacks. A single-shot silence timer ends a quiet connection: it uses m_requestTimeout until
 * the audio ends, then a bound from answerTimeout() that scales with audio length and learns from
 * a process-wide list of recent answers. m_bufferLock guards the socket pointer, the pre-connect
 * buffer and the sample count. takeSocket() is the only way the socket leaves, so a loss is
 * reported at most once.
 */
#include "service/StreamingDictationTransport.h"

#include "service/AuthenticationManager.h"
#include "service/NetworkError.h"
#include "service/SSEStreamHandler.h"
#include "service/ServiceEndpoints.h"
#include "service/ServiceRequest.h"
#include "service/StreamingDictationTransportError.h"
#include "service/WavEncoder.h"
#include "service/WhisperSpecialTokens.h"
#include "settings/DebugLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace quill {

namespace {

constexpr char webSocketPath[] = "/ws/dictation";
// The text frame that tells the service no more audio follows; sendAudioEnd sends it after
// switching to finishing.
constexpr char audioEndMessage[] = "{\"type\":\"audio_end\"}";

// A socket whose closing handshake goes unanswered is let go after this.
constexpr std::chrono::seconds closeGracePeriod {10};

// Events are read leniently: a missing value, or one of another type, takes its default.
QString textOr(const QJsonObject &object, const QString &key, const QString &fallback)
{
    const QJsonValue value = object.value(key);
    // Only string values pass through eventText, so a lone surrogate becomes U+FFFD; a number or
    // null under the key gives the fallback.
    return value.isString() ? eventText(value.toString()) : fallback;
}

// Runs a copy: a callback that destroys the transport must not destroy itself mid-call.
template<typename Callback, typename... Args> void runCallback(const Callback &callback, Args &&...args)
{
    if (!callback)
        return;
    const Callback copy = callback;
    copy(std::forward<Args>(args)...);
}

// What the answers of recent dictations needed, oldest first. Transports live on the main thread
// only.
QList<StreamingDictationTransport::AnswerNeed> &recentAnswers()
{
    // A function-local static, so one list is shared by every transport in the process: the
    // answers of earlier sessions shape the bound of later ones until forgetRecentAnswers clears
    // it.
    static QList<StreamingDictationTransport::AnswerNeed> answers;
    return answers;
}

void rememberAnswer(StreamingDictationTransport::AnswerNeed need)
{
    QList<StreamingDictationTransport::AnswerNeed> &answers = recentAnswers();
    answers.append(need);
    // Keeps only the newest rememberedAnswers entries by dropping from the front.
    while (answers.size() > StreamingDictationTransport::rememberedAnswers)
        answers.removeFirst();
}

// The samples are 16 kHz mono.
std::chrono::milliseconds audioLengthOf(qint64 samples) { return std::chrono::milliseconds(samples / 16); }

bool isConnectionLive(StreamingDictationTransport::State state)
{
    using S = StreamingDictationTransport::State;
    // Idle, completed and failed are not live, so losing the socket in those states raises no
    // error.
    return state == S::connecting || state == S::ready || state == S::streaming || state == S::finishing;
}

} // namespace

StreamingDictationTransport::StreamingDictationTransport(QString baseURL, QString apiKey)
    : m_baseURL(std::move(baseURL))
    , m_apiKey(std::move(apiKey))
    , m_context(std::make_unique<QObject>())
{
}

// takeSocket also cuts the signal connections made with m_context, so the socket can no longer
// call into the destroyed transport.
StreamingDictationTransport::~StreamingDictationTransport()
{
    // The socket may be the one whose signal is being handled right now: it is left to delete
    // itself later, which also ends its connection.
    if (QWebSocket *socket = takeSocket())
        socket->deleteLater();
}

// The bound is proportional to the audio length plus answerAudioAllowance. With no history it
// scales answerSilenceDefault by that length over the typical one. With history, each past answer
// gives a rate of silence per second of padded audio, and the 90th percentile of those rates times
// answerSilenceMargin is applied; the result is rounded up to milliseconds and clamped between
// answerSilenceFloor and answerSilenceCeiling.
std::chrono::milliseconds StreamingDictationTransport::answerTimeout(std::chrono::milliseconds audio,
                                                                     const QList<AnswerNeed> &recent)
{
    using Seconds = std::chrono::duration<double>;
    // Negative audio counts as zero, so the scale is never below the allowance.
    const double scale = Seconds(std::max(audio, std::chrono::milliseconds(0)) + answerAudioAllowance).count();
    double bound = 0;
    if (recent.isEmpty()) {
        bound = Seconds(answerSilenceDefault).count() * scale
            / Seconds(answerTypicalAudio + answerAudioAllowance).count();
    } else {
        QList<double> rates;
        rates.reserve(recent.size());
        for (const AnswerNeed &need : recent)
            rates.append(Seconds(need.silence).count()
                         / Seconds(std::max(need.audio, std::chrono::milliseconds(0)) + answerAudioAllowance).count());
        std::sort(rates.begin(), rates.end());
        // Linear interpolation at the 90th percentile: with sorted rates [1, 2, 3, 4, 5], the
        // position is 0.9 × 4 = 3.6, so the rate is 4 + 0.6 × (5 − 4) = 4.6.
        const double position = 0.9 * double(rates.size() - 1);
        const auto below = qsizetype(position);
        // With a single rate, or with the position on the last element, above equals below and the
        // rate is that element.
        const qsizetype above = std::min(below + 1, rates.size() - 1);
        const double rate = rates[below] + (position - double(below)) * (rates[above] - rates[below]);
        bound = answerSilenceMargin * rate * scale;
    }
    // Rounded up, so 1.2304 s becomes 1231 ms before clamping.
    const auto milliseconds = std::chrono::milliseconds(qint64(std::ceil(bound * 1000)));
    return std::clamp<std::chrono::milliseconds>(milliseconds, answerSilenceFloor, answerSilenceCeiling);
}

std::chrono::milliseconds StreamingDictationTransport::answerTimeout(std::chrono::milliseconds audio)
{
    return answerTimeout(audio, recentAnswers());
}

void StreamingDictationTransport::forgetRecentAnswers() { recentAnswers().clear(); }

QCoro::Task<std::unique_ptr<StreamingDictationTransport>> StreamingDictationTransport::makeForCurrentUser()
{
    co_return makeFor(AuthenticationManager::shared());
}

std::unique_ptr<StreamingDictationTransport> StreamingDictationTransport::makeFor(const AuthenticationManager &auth)
{
    const std::optional<QString> &key = auth.apiKey();
    // Without a key no transport is built; the caller gets
    // StreamingDictationTransportError::noAPIKey instead.
    if (!key)
        throw StreamingDictationTransportError::noAPIKey();
    return std::make_unique<StreamingDictationTransport>(apiBaseAddress(), *key);
}

std::optional<QUrl> StreamingDictationTransport::webSocketURL(const QString &baseURL)
{
    QString text = baseURL;
    text.replace(QLatin1String("https://"), QLatin1String("wss://"));
    text.replace(QLatin1String("http://"), QLatin1String("ws://"));
    text += QLatin1String(webSocketPath);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))
        return std::nullopt;
    return url;
}

bool StreamingDictationTransport::hasWebSocketTask() const
{
    std::lock_guard lock(m_bufferLock);
    return m_socket != nullptr;
}

void StreamingDictationTransport::connect()
{
    // Only an idle transport connects; a second call, or one after failure or completion, does
    // nothing.
    if (m_state != State::idle)
        return;
    m_state = State::connecting;

    const std::optional<QUrl> url = webSocketURL(m_baseURL);
    if (!url) {
        debugLog("❌ WebSocket: bad URL from base:", m_baseURL);
        // This failure shows only in the state and m_failureDescription; no callback runs.
        m_state = State::failed;
        m_failureDescription = QStringLiteral("Invalid WebSocket address");
        return;
    }

    // The handshake carries the key and nothing else of ours: no "X-Client".
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", bearerAuthorization(m_apiKey));

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    // Qt's own limits are about 2 GiB, all of it held in memory before it is parsed.
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
    socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageSize);
    // Wired before open() so that no signal of the handshake is missed.
    wireSocket(socket);
    {
        std::lock_guard lock(m_bufferLock);
        // Published under the lock, because sendAudio, deliver and hasWebSocketTask read m_socket
        // under it.
        m_socket = socket;
    }
    // Parented to m_context, so the timer goes with the transport. It starts before open(), so the
    // handshake itself is bounded by m_requestTimeout.
    m_silenceTimer = new QTimer(m_context.get());
    m_silenceTimer->setSingleShot(true);
    QObject::connect(m_silenceTimer, &QTimer::timeout, m_context.get(), [this] {
        // Before the end of the audio, any silence is a plain timeout.
        if (m_state != State::finishing) {
            handleReceiveFailure(NetworkError::timedOut().description());
            return;
        }
        // The answer needed at least the bound that ran out.
        rememberAnswer({std::chrono::milliseconds(m_silenceTimer->interval()), m_audioLength});
        handleReceiveFailure(QStringLiteral("The service sent nothing for %1 ms after the end of the audio.")
                                 .arg(m_silenceTimer->interval()));
    });
    m_silenceTimer->start(m_requestTimeout);
    socket->open(request);
}

void StreamingDictationTransport::wireSocket(QWebSocket *socket)
{
    QObject *context = m_context.get();
    QObject::connect(socket, &QWebSocket::connected, context, [this] { handleConnected(); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context, [this](const QString &text) {
        noteServiceActivity(true);
        restartSilenceTimer();
        handleMessage(text);
    });
    // Binary frames from the service carry nothing for us, but they are not silence.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [this] {
        noteServiceActivity(true);
        restartSilenceTimer();
    });
    // Audio still on its way after the end was signalled: the service's wait for the answer
    // begins once the last of it has left.
    QObject::connect(socket, &QWebSocket::bytesWritten, context, [this] {
        if (m_state != State::finishing)
            return;
        noteServiceActivity(false);
        restartSilenceTimer();
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                     [this, socket] { handleReceiveFailure(socket->errorString()); });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, socket] {
        QString description = socket->closeReason();
        if (description.isEmpty())
            description = QStringLiteral("The service closed the connection (code %1).").arg(socket->closeCode());
        handleReceiveFailure(description);
    });
}

void StreamingDictationTransport::restartSilenceTimer()
{
    if (!m_silenceTimer)
        return;
    // While finishing, a set m_answerTimeout wins; otherwise the bound is computed again from the
    // audio length and the current list of recent answers.
    m_silenceTimer->start(m_state == State::finishing ? m_answerTimeout.value_or(answerTimeout(m_audioLength))
                                                      : m_requestTimeout);
}

void StreamingDictationTransport::noteServiceActivity(bool serviceSpoke)
{
    // m_answerSilence is valid only after sendAudioEnd has started it.
    if (m_state != State::finishing || !m_answerSilence.isValid())
        return;
    // Only a gap ended by the service counts toward the longest silence; a gap ended by our own
    // bytes leaving only restarts the clock. For example, audio_end at 0 ms, the last bytes
    // written at 400 ms and a message at 1500 ms records 1100 ms.
    if (serviceSpoke)
        m_longestAnswerSilence
            = std::max(m_longestAnswerSilence, std::chrono::milliseconds(m_answerSilence.elapsed()));
    m_answerSilence.restart();
}

void StreamingDictationTransport::handleConnected()
{
    m_socketOpen = true;
    QPointer<QObject> alive(m_context.get());
    // Frames sent before the socket opened go out in order. The outbox is taken out first, and the
    // guard stops the loop if a send destroyed m_context.
    const QList<OutgoingFrame> waiting = std::exchange(m_outbox, {});
    for (const OutgoingFrame &frame : waiting) {
        if (!alive)
            return;
        deliver(frame);
    }
}

QWebSocket *StreamingDictationTransport::takeSocket()
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard lock(m_bufferLock);
        // Besides giving up the socket, this resets the session: buffered audio is dropped and
        // m_isSessionReady is cleared, so later audio only collects in the buffer.
        socket = std::exchange(m_socket, nullptr);
        m_preConnectBuffer.clear();
        m_isSessionReady = false;
    }
    m_socketOpen = false;
    m_outbox.clear();
    if (m_silenceTimer)
        m_silenceTimer->stop();
    if (socket)
        QObject::disconnect(socket, nullptr, m_context.get(), nullptr);
    return socket;
}

void StreamingDictationTransport::handleReceiveFailure(const QString &description)
{
    QWebSocket *socket = takeSocket();
    if (!socket)
        return; // already reported, or closed by us
    // Deleted later, because the signal being handled may come from this socket.
    socket->deleteLater();

    if (!isConnectionLive(m_state))
        return; // after "stream_end" the service closing the socket is no failure
    debugLog("❌ WebSocket disconnected:", description);
    QPointer<QObject> alive(m_context.get());
    runCallback(onError,
                CombinedDictationError(DictationErrorCode::serverError,
                                       QStringLiteral("WebSocket disconnected: ") + description, true));
    // If the callback destroyed the transport, no member is touched afterwards.
    if (!alive)
        return;
    m_state = State::failed;
    m_failureDescription = description;
}

void StreamingDictationTransport::sendAudio(const QList<float> &samples)
{
    sendAudio(std::span<const float>(samples.constData(), samples.size()));
}

void StreamingDictationTransport::sendAudio(std::span<const float> samples)
{
    // Encoded outside the lock, which guards only the buffer, the count and the socket.
    QByteArray frame = makePCM16Data(samples);
    std::lock_guard lock(m_bufferLock);
    // Counted before the checks, so the audio length includes samples buffered before the session
    // was ready.
    m_audioSamples += qint64(samples.size());
    if (!m_isSessionReady) {
        m_preConnectBuffer.append(std::move(frame));
        return;
    }
    // Once the socket has been taken, new audio is dropped.
    if (!m_socket)
        return;
    // Posted while the lock is held, so after every frame of the flush.
    post({std::move(frame), false, "audio"});
}

void StreamingDictationTransport::flushPreConnectBuffer()
{
    std::lock_guard lock(m_bufferLock);
    const QList<QByteArray> frames = std::exchange(m_preConnectBuffer, {});
    // Set under the same lock that sendAudio takes, so a concurrent frame either lands in the
    // buffer flushed here or is posted after these frames.
    m_isSessionReady = true;
    if (!m_socket)
        return;
    for (const QByteArray &frame : frames)
        post({frame, false, "audio"});
}

void StreamingDictationTransport::post(OutgoingFrame frame)
{
    // m_context is destroyed with the transport, and with it any frame still on its way.
    QMetaObject::invokeMethod(
        m_context.get(), [this, frame = std::move(frame)] { deliver(frame); }, Qt::QueuedConnection);
}

void StreamingDictationTransport::deliver(const OutgoingFrame &frame)
{
    QWebSocket *socket = nullptr;
    {
        std::lock_guard lock(m_bufferLock);
        socket = m_socket;
    }
    if (!socket)
        return; // closed or lost meanwhile
    // Until the socket reports connected, frames wait in m_outbox for handleConnected.
    if (!m_socketOpen) {
        m_outbox.append(frame);
        return;
    }
    if (!frame.isText) {
        socket->sendBinaryMessage(frame.data); // the outcome of an audio frame is not looked at
        return;
    }
    // A result of zero or less is only logged; no callback learns of it.
    if (socket->sendTextMessage(QString::fromUtf8(frame.data)) <= 0)
        debugLog("❌ WebSocket send", frame.what, "failed:", socket->errorString());
}

bool StreamingDictationTransport::sendText(const QByteArray &text, const char *what)
{
    // False before connect() or after takeSocket(); a frame posted before the handshake ends waits
    // in the outbox.
    if (!hasWebSocketTask())
        return false;
    post({text, true, what});
    return true;
}

bool StreamingDictationTransport::sendSessionStart(const DictationSessionStart &message)
{
    return sendText(message.toJson(), "session_start");
}

void StreamingDictationTransport::sendAudioEnd()
{
    // The state changes even when no socket exists.
    m_state = State::finishing;
    // Starts the answer-silence clock that noteServiceActivity measures and stream_end reads.
    m_answerSilence.start();
    m_longestAnswerSilence = std::chrono::milliseconds(0);
    {
        std::lock_guard lock(m_bufferLock);
        // At 16 kHz, 48,000 samples give 3000 ms.
        m_audioLength = audioLengthOf(m_audioSamples);
    }
    if (hasWebSocketTask())
        restartSilenceTimer();
    sendText(QByteArray(audioEndMessage), "audio_end");
}

void StreamingDictationTransport::close()
{
    // The socket deletes itself when the closing handshake ends or after closeGracePeriod,
    // whichever comes first; the single-shot timer has the socket as context, so it goes with it.
    if (QWebSocket *socket = takeSocket()) {
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closeGracePeriod, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    // A failed session stays failed; anything else counts as completed.
    if (m_state != State::failed)
        m_state = State::completed;
}

void StreamingDictationTransport::handleMessage(const QString &text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // Text that is not valid JSON, or not a JSON object, is ignored without a report.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject event = document.object();
    const QJsonValue name = event.value(QLatin1String("event"));
    if (!name.isString())
        return;
    const QString type = name.toString();
    QPointer<QObject> alive(m_context.get());

    if (type == QLatin1String("session_ready")) {
        m_state = State::ready;
        // This only posts the buffered audio, so it goes out in later turns of the event loop,
        // after onSessionReady has returned.
        flushPreConnectBuffer();
        if (alive)
            runCallback(onSessionReady);
    } else if (type == QLatin1String("transcription_progress")) {
        // Only ready moves to streaming; a session that is finishing stays in that state.
        if (m_state == State::ready)
            m_state = State::streaming;
        const QJsonValue progress = event.value(QLatin1String("progress"));
        // The progress is passed on only when it is a number.
        runCallback(onTranscriptionProgress,
                    stripWhisperSpecialTokens(textOr(event, QStringLiteral("partial"), QString())),
                    progress.isDouble() ? std::optional(progress.toDouble()) : std::nullopt);
    } else if (type == QLatin1String("transcription_complete")) {
        runCallback(onTranscriptionComplete,
                    stripWhisperSpecialTokens(textOr(event, QStringLiteral("text"), QString())));
    } else if (type == QLatin1String("message")) {
        // A "content" that is not a string gives an empty piece. Pieces go through m_chunkText, so
        // half of a surrogate pair waits for the next message.
        runCallback(onChunk, m_chunkText.next(event.value(QLatin1String("content")).toString()));
    } else if (type == QLatin1String("stream_end")) {
        // The longest gap is recorded only when the end of the audio was signalled, so it can
        // refine later bounds.
        if (m_state == State::finishing && m_answerSilence.isValid())
            rememberAnswer({m_longestAnswerSilence, m_audioLength});
        // A half of a surrogate pair at the text's very end comes out as U+FFFD, not nothing.
        if (const QString rest = m_chunkText.finish(); !rest.isEmpty()) {
            runCallback(onChunk, rest);
            if (!alive)
                return;
        }
        runCallback(onComplete);
        // If onComplete destroyed the transport, the state is not touched.
        if (alive)
            m_state = State::completed;
    } else if (type == QLatin1String("error")) {
        const QJsonValue recoverable = event.value(QLatin1String("recoverable"));
        // The code is mapped through dictationErrorCodeOrUnknown, defaulting to "UNKNOWN"; the
        // error is recoverable only for a boolean true.
        runCallback(onError,
                    CombinedDictationError(
                        dictationErrorCodeOrUnknown(textOr(event, QStringLiteral("code"), QStringLiteral("UNKNOWN"))),
                        textOr(event, QStringLiteral("message"), QStringLiteral("Unknown error")),
                        recoverable.isBool() && recoverable.toBool()));
    } else {
        // An unknown event is logged and ignored, and the session goes on.
        debugLog("⚠️ Unknown WebSocket event:", type);
    }
}

} // namespace quill
