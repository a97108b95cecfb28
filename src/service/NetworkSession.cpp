#include "service/NetworkSession.h"

#include "service/NetworkError.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <QCoroNetworkReply>

#include <memory>

namespace quill {

namespace {

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

QCoro::Task<HttpReply> awaitWholeReply(QNetworkReply *sent, std::optional<std::chrono::milliseconds> overallLimit)
{
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(sent);
    bool overran = false;
    QTimer limit;
    if (overallLimit) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, reply.get(), [&overran, &reply] {
            overran = true;
            reply->abort();
        });
        limit.start(*overallLimit);
    }
    co_await reply.get();
    limit.stop();

    // Only the overall limit aborts the reply; Qt ends a transfer that stayed silent past its
    // transfer time-out as if it had been aborted.
    if (overran || reply->error() == QNetworkReply::OperationCanceledError)
        throw NetworkError::timedOut();
    // A reply with a status is an answer unless the connection itself failed.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() != QNetworkReply::NoError
        && (!status.isValid() || NetworkError::isConnectionFailure(reply->error())))
        throw NetworkError(reply->error(), reply->errorString());

    HttpReply result;
    if (status.isValid())
        result.statusCode = status.toInt();
    result.body = reply->readAll();
    co_return result;
}

} // namespace

QNetworkAccessManager &networkSession()
{
    thread_local QPointer<QNetworkAccessManager> session;
    if (!session) {
        session = new QNetworkAccessManager;
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            session->setParent(app);
        else
            QObject::connect(QThread::currentThread(), &QThread::finished, session, &QObject::deleteLater);
    }
    return *session;
}

QCoro::Task<HttpReply> fetchWholeReply(QNetworkRequest request, std::optional<std::chrono::milliseconds> overallLimit)
{
    return awaitWholeReply(networkSession().get(request), overallLimit);
}

QCoro::Task<HttpReply> postWholeReply(QNetworkRequest request, QByteArray body,
                                      std::optional<std::chrono::milliseconds> overallLimit)
{
    return awaitWholeReply(networkSession().post(request, body), overallLimit);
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
