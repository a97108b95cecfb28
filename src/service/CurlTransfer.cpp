/*
 * Runs HTTP transfers through one libcurl multi handle per thread, driven by Qt socket notifiers
 * and a timer so that all work happens on that thread's event loop. A CurlTransfer builds its easy
 * handle in start() and registers with its thread's CurlMulti. Its header, body and progress
 * callbacks only record state and restart a silence timer. When libcurl reports a transfer done,
 * act() calls onDone(), which maps the result to an error, follows a same-origin redirect with a
 * new easy handle, or finishes. finish() runs once, and queued activity() signals resume a
 * coroutine awaiting CurlActivity.
 */
#include "service/CurlTransfer.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace quill {

namespace {

// onDone fails a transfer with TooManyRedirectsError once its incremented redirect count passes
// this.
constexpr int maxRedirects = 50;

// curl_global_init must run once per process before any handle exists; call_once ensures that
// across threads.
void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &url) { return url.scheme() == QLatin1String("https") ? 443 : 80; };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// Prefers the error buffer's text and falls back to libcurl's own description when it is empty;
// unlisted results become RemoteHostClosedError.
NetworkError failureOf(CURLcode result, const char *text)
{
    QString description = QString::fromUtf8(text).trimmed();
    if (description.isEmpty())
        description = QString::fromUtf8(curl_easy_strerror(result));
    QNetworkReply::NetworkError code = QNetworkReply::RemoteHostClosedError;
    switch (result) {
    // Becomes the same error the silence timer gives; the description built above is dropped.
    case CURLE_OPERATION_TIMEDOUT:
        return NetworkError::timedOut();
    case CURLE_COULDNT_CONNECT:
        code = QNetworkReply::ConnectionRefusedError;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        code = QNetworkReply::HostNotFoundError;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        code = QNetworkReply::SslHandshakeFailedError;
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        code = QNetworkReply::ProtocolUnknownError;
        break;
    default:
        break; // a connection closed or reset, a body cut short, an answer that isn't HTTP
    }
    return NetworkError(code, description);
}

} // namespace

// The libcurl multi handle of one thread: its sockets watched by socket notifiers, its
// time-outs by one timer, so that every transfer of the thread runs from its event loop.
class CurlMulti : public QObject
{
public:
    // Created on first use in a thread. On the application's thread it is parented to the
    // application; elsewhere it is deleted when the thread finishes, and the QPointer lets a later
    // call make a new one.
    static CurlMulti &forCurrentThread()
    {
        thread_local QPointer<CurlMulti> multi;
        if (!multi) {
            multi = new CurlMulti;
            QCoreApplication *app = QCoreApplication::instance();
            if (app && QThread::currentThread() == app->thread())
                multi->setParent(app);
            else
                QObject::connect(QThread::currentThread(), &QThread::finished, multi, &QObject::deleteLater);
        }
        return *multi;
    }

    ~CurlMulti() override
    {
        // Transfers still running end as failed; their handles leave with them.
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            // The iterator moves on before finish(), because finish() calls remove(), which erases
            // this very entry.
            const QPointer<CurlTransfer> transfer = (it++)->second;
            if (transfer)
                transfer->finish(
                    NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled")));
        }
        curl_multi_cleanup(m_multi);
    }

    // Maps the easy handle to its transfer so act() can find which one finished; the QPointer
    // becomes null for a deleted transfer instead of dangling.
    void add(CurlTransfer *transfer)
    {
        m_transfers.emplace(transfer->m_easy, transfer);
        curl_multi_add_handle(m_multi, static_cast<CURL *>(transfer->m_easy));
    }

    void remove(CurlTransfer *transfer)
    {
        m_transfers.erase(transfer->m_easy);
        curl_multi_remove_handle(m_multi, static_cast<CURL *>(transfer->m_easy));
    }

private:
    // The notifiers of one socket, one per direction libcurl wants.
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    // Only forCurrentThread() creates one. Both callbacks get this object back as their user
    // pointer; libcurl queues transfers beyond six connections to one host.
    CurlMulti()
    {
        initialiseCurl();
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        m_timer.setSingleShot(true);
        // A time-out is handed to libcurl as an action on CURL_SOCKET_TIMEOUT.
        connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    static void retire(QSocketNotifier *&notifier)
    {
        if (!notifier)
            return;
        // It may be the one whose signal is being handled.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }

    QSocketNotifier *watch(curl_socket_t socket, QSocketNotifier::Type type, int flag)
    {
        auto *notifier = new QSocketNotifier(socket, type, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, socket, flag] { act(socket, flag); });
        return notifier;
    }

    // Creates a notifier for each direction libcurl now wants and retires each it no longer wants:
    // CURL_POLL_OUT after CURL_POLL_IN retires the read notifier and adds a write one.
    // CURL_POLL_REMOVE wants neither, so both go, then the entry.
    static int onSocket(CURL *, curl_socket_t socket, int what, void *self, void *)
    {
        auto *multi = static_cast<CurlMulti *>(self);
        Watch &watch = multi->m_watches[socket];
        const bool reads = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool writes = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        if (reads && !watch.read)
            watch.read = multi->watch(socket, QSocketNotifier::Read, CURL_CSELECT_IN);
        else if (!reads)
            retire(watch.read);
        if (writes && !watch.write)
            watch.write = multi->watch(socket, QSocketNotifier::Write, CURL_CSELECT_OUT);
        else if (!writes)
            retire(watch.write);
        if (what == CURL_POLL_REMOVE)
            multi->m_watches.erase(socket);
        return 0;
    }

    // -1 means no time-out is pending; any other value restarts the single-shot timer, and 0 makes
    // it fire on the next event-loop pass.
    static int onTimer(CURLM *, long milliseconds, void *self)
    {
        auto *multi = static_cast<CurlMulti *>(self);
        if (milliseconds < 0)
            multi->m_timer.stop();
        else
            multi->m_timer.start(static_cast<int>(milliseconds));
        return 0;
    }

    // Hands a ready socket or the time-out to libcurl, then drains its message queue, giving
    // onDone to each finished transfer still registered.
    void act(curl_socket_t socket, int flags)
    {
        int running = 0;
        curl_multi_socket_action(m_multi, socket, flags, &running);
        // Finished transfers learn it only now, outside libcurl's own calls.
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // A transfer removed or deleted meanwhile is not found, or its QPointer is null, and
            // is skipped.
            const auto found = m_transfers.find(message->easy_handle);
            if (found != m_transfers.end() && found->second)
                found->second->onDone(message->data.result);
        }
    }

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::map<curl_socket_t, Watch> m_watches;
    std::map<void *, QPointer<CurlTransfer>> m_transfers;
};

// libcurl's callbacks, which only record: the awaiting coroutine resumes from the event loop.
struct CurlCallbacks
{
    // Each header line goes to onHeader, the status line and the blank end of a head included;
    // returning the full size keeps the transfer going.
    static size_t header(char *data, size_t size, size_t count, void *self)
    {
        static_cast<CurlTransfer *>(self)->onHeader(QByteArrayView(data, static_cast<qsizetype>(size * count)));
        return size * count;
    }

    static size_t body(char *data, size_t size, size_t count, void *self)
    {
        // Anything but the size handed over makes libcurl end the transfer (CURLE_WRITE_ERROR).
        if (!static_cast<CurlTransfer *>(self)->onBody(QByteArrayView(data, static_cast<qsizetype>(size * count))))
            return 0;
        return size * count;
    }

    // Returning 0 never cancels the transfer.
    static int progress(void *self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
    {
        static_cast<CurlTransfer *>(self)->onProgress(downloaded, uploaded);
        return 0;
    }
};

// Copies the request's URL and headers, arms the silence timer and starts at once in this thread's
// multi handle; a transfer timeout of 0 or less means 60 seconds of silence.
CurlTransfer::CurlTransfer(const QNetworkRequest &request, QByteArray body)
    : m_multi(&CurlMulti::forCurrentThread())
    , m_url(wireUrl(request.url()))
    , m_body(std::move(body))
{
    for (const QByteArray &name : request.rawHeaderList())
        m_headers.append(std::pair(name, request.rawHeader(name)));
    m_silence.setSingleShot(true);
    m_silence.setInterval(request.transferTimeout() > 0 ? request.transferTimeout() : 60000);
    connect(&m_silence, &QTimer::timeout, this, [this] { finish(NetworkError::timedOut()); });
    start();
}

// The header list outlives every restart and is freed only here.
CurlTransfer::~CurlTransfer()
{
    if (m_easy) {
        if (m_multi)
            m_multi->remove(this);
        curl_easy_cleanup(static_cast<CURL *>(m_easy));
    }
    curl_slist_free_all(static_cast<curl_slist *>(m_headerList));
}

// A path beginning "/.//" loses its leading "/.", so "/.//a" goes out as "//a"; any other URL is
// sent unchanged.
QUrl CurlTransfer::wireUrl(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1String("/.//")))
        return url;
    QUrl plain = url;
    plain.setPath(path.mid(2), QUrl::StrictMode);
    return plain;
}

// Builds a fresh easy handle for the current URL and method, resets the per-response state and
// hands the handle to the multi. onDone calls this again for each redirect it follows. Without a
// multi handle, the transfer fails as cancelled.
void CurlTransfer::start()
{
    if (!m_multi) {
        finish(NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled")));
        return;
    }
    CURL *easy = curl_easy_init();
    m_easy = easy;
    if (!m_headerList) {
        curl_slist *list = nullptr;
        bool hasAccept = false;
        for (const auto &[name, value] : m_headers) {
            hasAccept |= name.compare("Accept", Qt::CaseInsensitive) == 0;
            // "Name;" is libcurl's way of sending a header with an empty value.
            const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
            list = curl_slist_append(list, line.constData());
        }
        // An empty "Accept:" removes libcurl's default Accept header when the request set none;
        // "Expect:" stops libcurl waiting for a 100 Continue before it sends a POST body.
        if (!hasAccept)
            list = curl_slist_append(list, "Accept:");
        list = curl_slist_append(list, "Expect:");
        m_headerList = list;
    }

    const QByteArray url = m_url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(m_headerList));
    // An empty string asks for every encoding libcurl supports, and libcurl decodes the body
    // itself.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // A connection of its own, never reused: libcurl sends a request once more when a reused
    // connection closes before any answer, and a POST must reach the service only once.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (m_post) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
        // libcurl reads the body straight from m_body, which must stay unchanged until the
        // transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlCallbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlCallbacks::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // State read from one response is reset, so a redirect starts with a clean head and line
    // count; m_status and m_received are not reset.
    m_headStatus.reset();
    m_bodySize = 0;
    m_openLineLength = 0;
    m_location.clear();
    m_redirecting = false;
    m_lastDown = m_lastUp = -1;
    m_silence.start();
    m_multi->add(this);
}

void CurlTransfer::abort()
{
    finish(NetworkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled")));
}

// Later calls do nothing, for example the silence timer after abort(). It releases the easy
// handle, then queues activity() so that an awaiting coroutine sees the end.
void CurlTransfer::finish(std::optional<NetworkError> failure)
{
    if (m_finished)
        return;
    m_finished = true;
    m_failure = std::move(failure);
    m_silence.stop();
    if (m_easy) {
        if (m_multi)
            m_multi->remove(this);
        curl_easy_cleanup(static_cast<CURL *>(m_easy));
        m_easy = nullptr;
    }
    noteActivity();
}

// A passed limit comes first, since it is why libcurl stopped with a write error; then a libcurl
// failure; then success, unless a redirect was seen.
void CurlTransfer::onDone(int code)
{
    const auto result = static_cast<CURLcode>(code);
    if (m_limitPassed) {
        finish(NetworkError(QNetworkReply::ProtocolFailure, m_limitPassed == Limit::size
                                                                ? QStringLiteral("The reply is too large")
                                                                : QStringLiteral("A line of the reply is too long")));
        return;
    }
    if (result != CURLE_OK) {
        finish(failureOf(result, m_errorText));
        return;
    }
    if (!m_redirecting) {
        finish(std::nullopt);
        return;
    }
    char *target = nullptr;
    curl_easy_getinfo(static_cast<CURL *>(m_easy), CURLINFO_REDIRECT_URL, &target);
    // A target that is not a valid strict URL, or that leaves the current scheme, host and port,
    // fails the transfer.
    const QUrl next = target ? QUrl::fromEncoded(QByteArray(target), QUrl::StrictMode) : QUrl();
    if (!next.isValid() || !isSameOrigin(next, m_url)) {
        finish(NetworkError(QNetworkReply::InsecureRedirectError, QStringLiteral("Insecure redirect")));
        return;
    }
    if (++m_redirects > maxRedirects) {
        finish(NetworkError(QNetworkReply::TooManyRedirectsError, QStringLiteral("Too many redirects")));
        return;
    }
    // As browsers do: 307 and 308 send the POST again, the others fetch the new address.
    if (*m_headStatus != 307 && *m_headStatus != 308)
        m_post = false;
    // The old handle goes before start() makes the next one for the new address; the header list
    // and redirect count carry over.
    m_multi->remove(this);
    curl_easy_cleanup(static_cast<CURL *>(m_easy));
    m_easy = nullptr;
    m_url = next;
    start();
}

// However many notes come before the event loop runs, one queued activity() follows; it clears the
// flag first, so notes made by its handlers queue another.
void CurlTransfer::noteActivity()
{
    if (m_activityQueued)
        return;
    m_activityQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_activityQueued = false;
            Q_EMIT activity();
        },
        Qt::QueuedConnection);
}

// Any header, body byte or changed progress count restarts the silence timer, so only a quiet
// connection times out.
void CurlTransfer::noteProgress() { m_silence.start(); }

void CurlTransfer::onHeader(QByteArrayView line)
{
    noteProgress();
    // A status line: for "HTTP/1.1 302 Found" the three digits after the first space give 302, and
    // unreadable digits leave no status. A Location from an earlier head is forgotten.
    if (line.startsWith("HTTP/")) {
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        const QByteArrayView code = space < 0 ? QByteArrayView() : line.sliced(space + 1);
        const int status = code.first(std::min<qsizetype>(3, code.size())).toInt(&ok);
        m_headStatus = ok ? std::optional(status) : std::nullopt;
        m_location.clear();
    } else if (line.trimmed().isEmpty()) {
        // The end of a head; an interim answer (1xx) is followed by another.
        if (m_headStatus && *m_headStatus >= 200) {
            // A redirect is followed only with a Location; a 3xx without one becomes the answer
            // like any other final status.
            if (isRedirect(*m_headStatus) && !m_location.isEmpty()) {
                m_redirecting = true;
            } else {
                m_status = m_headStatus;
                noteActivity();
            }
        }
    } else if (line.size() > 9 && line.first(9).compare("location:", Qt::CaseInsensitive) == 0) {
        m_location = line.sliced(9).trimmed().toByteArray();
    }
}

// Statuses from firstStatus to lastStatus are capped by total size and line length, and passing
// either makes libcurl fail the transfer. Other statuses are cut to maxOtherSize without failing.
// A negative limit means none.
bool CurlTransfer::onBody(QByteArrayView bytes)
{
    noteProgress();
    if (m_redirecting)
        return true; // the body of a redirect that is followed is not the answer
    const qint64 before = m_bodySize;
    m_bodySize += bytes.size();
    const bool limited = m_status && *m_status >= m_limits.firstStatus && *m_status <= m_limits.lastStatus;
    if (!limited) {
        if (m_limits.maxOtherSize >= 0)
            bytes = bytes.first(std::clamp<qint64>(m_limits.maxOtherSize - before, 0, bytes.size()));
    } else if (m_limits.maxSize >= 0 && m_bodySize > m_limits.maxSize) {
        m_limitPassed = Limit::size;
        return false;
    } else if (m_limits.maxLineLength >= 0) {
        // The line that the piece ends, then the one it leaves open; those between are no
        // longer than the piece, which the reader checks.
        const qsizetype firstLF = bytes.indexOf('\n');
        const qsizetype firstCR = bytes.indexOf('\r');
        const qsizetype firstEnd = firstLF < 0 ? firstCR : firstCR < 0 ? firstLF : std::min(firstLF, firstCR);
        if (firstEnd < 0) {
            m_openLineLength += bytes.size();
        } else {
            if (m_openLineLength + firstEnd > m_limits.maxLineLength) {
                m_limitPassed = Limit::lineLength;
                return false;
            }
            // What follows the piece's last CR or LF opens the next line: for "ab\ncd" that is 2.
            m_openLineLength = bytes.size() - 1 - std::max(bytes.lastIndexOf('\n'), bytes.lastIndexOf('\r'));
        }
        if (m_openLineLength > m_limits.maxLineLength) {
            m_limitPassed = Limit::lineLength;
            return false;
        }
    }
    if (!bytes.isEmpty()) {
        m_received.append(bytes);
        noteActivity();
    }
    return true;
}

// Only changed counts restart the silence timer.
void CurlTransfer::onProgress(qint64 downloaded, qint64 uploaded)
{
    if (downloaded != m_lastDown || uploaded != m_lastUp) {
        m_lastDown = downloaded;
        m_lastUp = uploaded;
        noteProgress();
    }
}

// Disconnects before resuming, so one await resumes once; the connection's receiver is the
// transfer, so the connection ends with it.
void CurlActivity::await_suspend(std::coroutine_handle<> awaiting)
{
    m_connection = QObject::connect(m_transfer, &CurlTransfer::activity, m_transfer, [this, awaiting] {
        QObject::disconnect(m_connection);
        awaiting.resume();
    });
}

} // namespace quill
