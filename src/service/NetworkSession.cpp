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

// Qt reports an HTTP error status as a reply error too (400 as a protocol error, 407 as a
// proxy one); a reply with a status is an answer unless the connection itself failed.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus)
{
    if (error == QNetworkReply::NoError)
        return false;
    return !hasStatus || error < QNetworkReply::ProxyConnectionRefusedError;
}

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

    if (overran)
        throw NetworkError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(reply->error(), status.isValid()))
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
