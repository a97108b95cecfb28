#include "service/NetworkSession.h"

#include "platform/ReplyActivity.h"
#include "service/CurlTransfer.h"
#include "service/NetworkError.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace quill {

namespace {

// Adds arrived bytes to a whole reply's body: an error status keeps maxErrorBodySize of it and
// drops the rest; false once the body would pass maxReplySize.
bool collect(QByteArray &body, std::optional<int> status, QByteArrayView bytes)
{
    if (status && (*status < 200 || *status > 299)) {
        body += bytes.first(std::min(bytes.size(), std::max<qsizetype>(0, maxErrorBodySize - body.size())));
        return true;
    }
    if (body.size() + bytes.size() > maxReplySize)
        return false;
    body += bytes;
    return true;
}

NetworkError replyTooLarge()
{
    return NetworkError(QNetworkReply::ProtocolFailure, QStringLiteral("The reply is larger than 16 MiB"));
}

std::optional<int> statusOf(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
}

QCoro::Task<HttpReply> awaitWholeReply(QNetworkReply *sent, std::chrono::milliseconds overallLimit)
{
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(sent);
    // Aborted from the event loop, so that the coroutine never ends inside the timer's signal.
    const auto abortSoon
        = [&reply] { QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection); };
    bool overran = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply.get(), [&overran, &abortSoon] {
        overran = true;
        abortSoon();
    });
    limit.start(overallLimit);

    HttpReply result;
    bool tooLarge = false;
    while (true) {
        if (reply->bytesAvailable() > 0 && !tooLarge) {
            if (!collect(result.body, statusOf(*reply), reply->readAll())) {
                tooLarge = true;
                abortSoon();
            }
        }
        if (reply->isFinished())
            break;
        co_await ReplyActivity(reply.get());
    }
    limit.stop();

    if (tooLarge)
        throw replyTooLarge();
    // Only the overall limit aborts the reply; Qt ends a transfer that stayed silent past its
    // transfer time-out as if it had been aborted.
    if (overran || reply->error() == QNetworkReply::OperationCanceledError)
        throw NetworkError::timedOut();
    // A reply with a status is an answer unless the connection itself failed.
    const std::optional<int> status = statusOf(*reply);
    if (reply->error() != QNetworkReply::NoError && (!status || NetworkError::isConnectionFailure(reply->error())))
        throw NetworkError(reply->error(), reply->errorString());
    result.statusCode = status;
    co_return result;
}

} // namespace

namespace {
thread_local QPointer<QNetworkAccessManager> threadSession;
} // namespace

QNetworkAccessManager &networkSession()
{
    QPointer<QNetworkAccessManager> &session = threadSession;
    if (!session) {
        session = new QNetworkAccessManager;
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            session->setParent(app);
            QObject::connect(app, &QCoreApplication::aboutToQuit, session, &abortNetworkSessionRequests);
            // Gone before the application stops delivering events, not among its children after:
            // the session's own thread could then deliver one to a vanished application and crash.
            qAddPostRoutine([] { delete threadSession.data(); });
        } else {
            QObject::connect(QThread::currentThread(), &QThread::finished, session, &QObject::deleteLater);
        }
    }
    return *session;
}

void abortNetworkSessionRequests()
{
    if (!threadSession)
        return;
    const QList<QNetworkReply *> replies = threadSession->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished())
            reply->abort();
    }
}

QCoro::Task<HttpReply> fetchWholeReply(QNetworkRequest request, std::chrono::milliseconds overallLimit)
{
    return awaitWholeReply(networkSession().get(request), overallLimit);
}

QCoro::Task<HttpReply> postWholeReply(QNetworkRequest request, QByteArray body, std::chrono::milliseconds overallLimit)
{
    const auto transfer = std::make_unique<CurlTransfer>(request, std::move(body));
    CurlTransfer::BodyLimits limits;
    limits.maxSize = maxReplySize;
    limits.maxOtherSize = maxErrorBodySize;
    transfer->setBodyLimits(limits);
    bool overran = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, transfer.get(), [&overran, &transfer] {
        overran = true;
        transfer->abort();
    });
    limit.start(overallLimit);

    HttpReply result;
    bool tooLarge = false;
    while (true) {
        if (transfer->bytesAvailable() > 0 && !tooLarge) {
            if (!collect(result.body, transfer->statusCode(), transfer->readAll())) {
                tooLarge = true;
                transfer->abort();
            }
        }
        if (transfer->isFinished())
            break;
        co_await CurlActivity(transfer.get());
    }
    limit.stop();

    if (tooLarge || transfer->limitPassed())
        throw replyTooLarge();
    if (overran)
        throw NetworkError::timedOut();
    if (transfer->failure())
        throw *transfer->failure();
    result.statusCode = transfer->statusCode();
    co_return result;
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace quill
