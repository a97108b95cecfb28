// A POST to the web service sent through libcurl, driven by the calling thread's event loop.
// libcurl reports a body cut short (chunked or with a length) as a failure, and with a
// connection of its own for each POST never sends the request a second time.
#pragma once

#include "service/NetworkError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <optional>
#include <utility>

namespace quill {

class CurlMulti;

class CurlTransfer : public QObject
{
    Q_OBJECT

public:
    // Starts the POST at once on the calling thread, which must run an event loop. The
    // request's address and raw headers are sent (its transfer time-out is the longest
    // silence); redirects are followed within the same scheme, host and port only.
    CurlTransfer(const QNetworkRequest &request, QByteArray body);
    ~CurlTransfer() override; // ends a transfer still running

    // The status of the final answer, once its head has arrived.
    std::optional<int> statusCode() const { return m_status; }
    qint64 bytesAvailable() const { return m_received.size(); }
    QByteArray readAll() { return std::exchange(m_received, QByteArray()); }
    bool isFinished() const { return m_finished; }
    // Why the transfer failed, once it has finished; absent for a whole answer.
    const std::optional<NetworkError> &failure() const { return m_failure; }

    // Limits on the body, enforced in libcurl's own callback as the bytes arrive (after any
    // content decoding), so that a small compressed body can't fill the memory before anyone
    // reads it. A limit that is passed ends the transfer at once as failed; limitPassed() says
    // which. Set them before the event loop runs again.
    struct BodyLimits
    {
        // The answers the limits apply to, by status (e.g. 200 only, or 200 to 299).
        int firstStatus = 200;
        int lastStatus = 299;
        qint64 maxSize = -1; // the whole body; -1: none
        qsizetype maxLineLength = -1; // a line between LF or CR line ends; -1: none
        // Of an answer they don't apply to, the most that is kept; the rest is dropped.
        qsizetype maxOtherSize = -1;
    };
    enum class Limit { size, lineLength };
    void setBodyLimits(const BodyLimits &limits) { m_limits = limits; }
    std::optional<Limit> limitPassed() const { return m_limitPassed; }

    // Ends the transfer as cancelled. Nothing resumes inside this call: activity() follows
    // from the event loop.
    void abort();

    // The URL as libcurl is to send it: the "/." that keeps Qt from folding a leading "//"
    // is not needed, since libcurl sends the path as it stands.
    static QUrl wireUrl(const QUrl &url);

Q_SIGNALS:
    // Bytes arrived or the transfer finished; always from the event loop.
    void activity();

private:
    friend class CurlMulti;

    void start();
    void finish(std::optional<NetworkError> failure);
    void onDone(int result); // a CURLcode
    void noteActivity();
    void noteProgress();

    friend struct CurlCallbacks;
    void onHeader(QByteArrayView line);
    bool onBody(QByteArrayView bytes); // false ends the transfer
    void onProgress(qint64 downloaded, qint64 uploaded);

    QPointer<CurlMulti> m_multi;
    void *m_easy = nullptr; // CURL *
    void *m_headerList = nullptr; // curl_slist *
    QUrl m_url;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    bool m_post = true;
    int m_redirects = 0;
    QTimer m_silence;
    char m_errorText[256] = {};

    std::optional<int> m_headStatus; // of the head being read
    QByteArray m_location;
    bool m_redirecting = false; // the current answer is a redirect that may be followed
    std::optional<int> m_status;
    QByteArray m_received;
    BodyLimits m_limits;
    qint64 m_bodySize = 0; // of the current answer, as decoded
    qint64 m_openLineLength = 0; // bytes since the last line end of the current answer
    std::optional<Limit> m_limitPassed;
    bool m_finished = false;
    std::optional<NetworkError> m_failure;
    bool m_activityQueued = false;
    qint64 m_lastDown = -1;
    qint64 m_lastUp = -1;
};

// Resumes the awaiting coroutine once the transfer has bytes to read or has finished.
class CurlActivity
{
public:
    explicit CurlActivity(CurlTransfer *transfer)
        : m_transfer(transfer)
    {
    }

    bool await_ready() const { return m_transfer->bytesAvailable() > 0 || m_transfer->isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const { }

private:
    CurlTransfer *m_transfer;
    QMetaObject::Connection m_connection;
};

} // namespace quill
