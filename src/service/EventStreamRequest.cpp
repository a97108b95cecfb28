#include "service/EventStreamRequest.h"

#include "service/NetworkSession.h"
#include "service/SSELineReader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace quill {

namespace {

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Qt 6.4's HTTP/1.1 takes a connection closed in the middle of a body for the body's end
// when the close comes in the same read as the last bytes. A body shorter than its declared
// length is caught here; a chunked body cut short at a chunk's end can't be told apart.
bool isCutShort(const QNetworkReply &reply, qint64 received)
{
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    return declared.isValid() && !reply.hasRawHeader("Content-Encoding") && received < declared.toLongLong();
}

NetworkError connectionLost()
{
    return NetworkError(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"));
}

// Resumes the awaiting coroutine once the reply has bytes to read or has finished.
class ReplyActivity
{
public:
    explicit ReplyActivity(QNetworkReply *reply)
        : m_reply(reply)
    {
    }

    bool await_ready() const { return m_reply->bytesAvailable() > 0 || m_reply->isFinished(); }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        const auto resume = [this, awaiting] {
            QObject::disconnect(m_readyRead);
            QObject::disconnect(m_finished);
            awaiting.resume();
        };
        m_readyRead = QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply, resume);
        m_finished = QObject::connect(m_reply, &QNetworkReply::finished, m_reply, resume);
    }

    void await_resume() const { }

private:
    QNetworkReply *m_reply;
    QMetaObject::Connection m_readyRead;
    QMetaObject::Connection m_finished;
};

// Stops the transfer from the event loop, so that the coroutine never resumes inside the
// caller's cancel() or inside a timer's own signal.
void abortSoon(QNetworkReply *reply) { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); }

} // namespace

QCoro::Task<EventStreamOutcome> sendEventStreamRequest(QNetworkRequest request, QByteArray body,
                                                       StreamTimeouts timeouts, StreamCancellation cancellation,
                                                       EventLineHandler onLine)
{
    EventStreamOutcome outcome;
    if (cancellation.isCancelled()) {
        outcome.kind = EventStreamOutcome::Kind::cancelled;
        co_return outcome;
    }

    request.setTransferTimeout(static_cast<int>(timeouts.silence.count()));
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(networkSession().post(request, body));

    cancellation.setAbortAction([reply = QPointer<QNetworkReply>(reply.get())] {
        if (reply)
            abortSoon(reply);
    });
    const auto forgetAbort = qScopeGuard([&cancellation] { cancellation.clearAbortAction(); });

    bool overran = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), [&overran, &reply] {
        overran = true;
        abortSoon(reply.get());
    });
    limit.start(timeouts.whole);

    std::optional<int> status;
    qint64 received = 0;
    QByteArray wholeBody; // of a reply that is no status-200 stream
    SSELineReader lines;
    const SSELineReader::LineHandler handOn
        = [&cancellation, &onLine](QByteArrayView line) { return !cancellation.isCancelled() && onLine(line); };
    // Ends the exchange early: by the handler, or by a cancellation from within one of its calls.
    const auto endEarly = [&] {
        limit.stop();
        reply->abort();
        outcome.kind
            = cancellation.isCancelled() ? EventStreamOutcome::Kind::cancelled : EventStreamOutcome::Kind::stopped;
        return outcome;
    };

    while (true) {
        // Read afresh each time: a redirect followed on the way has a status of its own.
        const QVariant attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        status = attribute.isValid() ? std::optional(attribute.toInt()) : std::nullopt;
        if (reply->bytesAvailable() > 0) {
            const QByteArray bytes = reply->readAll();
            received += bytes.size();
            if (status == 200 && !overran && !cancellation.isCancelled()) {
                if (!lines.feed(bytes, handOn))
                    co_return endEarly();
            } else {
                wholeBody += bytes;
            }
        }
        if (reply->isFinished())
            break;
        co_await ReplyActivity(reply.get());
    }
    limit.stop();

    if (cancellation.isCancelled()) {
        outcome.kind = EventStreamOutcome::Kind::cancelled;
        co_return outcome;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const auto fail = [&outcome](NetworkError failure) {
        outcome.kind = EventStreamOutcome::Kind::transportFailure;
        outcome.failure = std::move(failure);
        return outcome;
    };
    if (overran)
        co_return fail(NetworkError::timedOut());
    // Qt ends a transfer that stayed silent too long as if it had been aborted.
    if (error == QNetworkReply::OperationCanceledError)
        co_return fail(NetworkError::timedOut());
    if (!status) {
        if (error != QNetworkReply::NoError)
            co_return fail(NetworkError(error, reply->errorString()));
        outcome.kind = EventStreamOutcome::Kind::notHttp;
        co_return outcome;
    }
    if (*status != 200) {
        // A reply with a status is an answer unless the connection itself failed.
        if (NetworkError::isConnectionFailure(error))
            co_return fail(NetworkError(error, reply->errorString()));
        if (isCutShort(*reply, received))
            co_return fail(connectionLost());
        outcome.kind = EventStreamOutcome::Kind::httpStatus;
        outcome.statusCode = *status;
        outcome.body = std::move(wholeBody);
        co_return outcome;
    }
    // A line cut short by a failure is not handed on.
    if (error != QNetworkReply::NoError)
        co_return fail(NetworkError(error, reply->errorString()));
    if (isCutShort(*reply, received))
        co_return fail(connectionLost());
    if (!lines.finish(handOn))
        co_return endEarly();
    outcome.kind = EventStreamOutcome::Kind::ended;
    co_return outcome;
}

} // namespace quill
