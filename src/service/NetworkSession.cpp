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

// Qt reports an HTTP error status as a reply error too; those replies are answers, not
// transport failures.
bool isAnswer(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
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
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(networkSession().get(request));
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
    if (!isAnswer(reply->error()) || (reply->error() != QNetworkReply::NoError && !status.isValid()))
        throw NetworkError(reply->error(), reply->errorString());

    HttpReply result;
    if (status.isValid())
        result.statusCode = status.toInt();
    result.body = reply->readAll();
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
