// Awaiting a network reply as it streams: resumes the awaiting coroutine once the reply has bytes
// to read or has finished, exactly once per wait.
#pragma once

#include <QNetworkReply>
#include <QObject>

#include <coroutine>

namespace quill {

// Owns a reply that must go through the event loop to end.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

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

} // namespace quill
