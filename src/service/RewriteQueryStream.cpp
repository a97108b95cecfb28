/*
 * Runs one streamed rewrite query. It builds an authenticated POST of the query's JSON and sends
 * it through sendEventStreamRequest. Each line is parsed by SSEStreamHandler, and content pieces
 * go to onChunk as they arrive. Line-reading state (the handler, the chunk count, done and
 * streamError) is shared by the onLine lambda and the final switch. That switch turns the stream's
 * outcome into onComplete or onError.
 */
#include "service/RewriteQueryStream.h"

#include "service/NetworkSession.h"
#include "service/SSEStreamHandler.h"
#include "service/ServiceRequest.h"
#include "settings/DebugLog.h"

namespace quill {

QCoro::Task<> streamRewriteQuery(QString baseURL, QString apiKey, WritingSessionQueryRequest query,
                                 RewriteQueryCallbacks callbacks, StreamCancellation cancellation,
                                 StreamTimeouts timeouts)
{
    // A run cancelled before it starts sends nothing and calls no callback.
    if (cancellation.isCancelled())
        co_return;
    // report and fail check cancellation at each call, so a cancellation during the stream also
    // silences the final callback.
    const auto report = [&cancellation](const std::function<void()> &callback) {
        if (callback && !cancellation.isCancelled())
            callback();
    };
    // The error is logged even when the run is cancelled; only onError is skipped then.
    const auto fail = [&](APIError error) {
        debugLog(QStringLiteral("❌ Query stream failed:"), error.what());
        if (callbacks.onError && !cancellation.isCancelled())
            callbacks.onError(std::move(error));
    };

    const auto url = requestUrl(baseURL, QStringLiteral("/query"));
    if (!url) {
        fail(APIError::invalidURL());
        co_return;
    }
    ServiceRequestOptions options;
    options.bearerKey = apiKey;
    options.contentType = "application/json";
    options.accept = "text/event-stream";
    options.transferTimeout = timeouts.silence;
    const QNetworkRequest request = makeServiceRequest(*url, options);
    QByteArray body;
    try {
        body = query.toJson();
    } catch (...) {
        fail(APIError::encodingError());
        co_return;
    }

    SSEStreamHandler handler;
    qint64 chunkCount = 0;
    bool done = false;
    std::optional<APIError> streamError;
    // The lambda returns false to stop the stream, true to keep reading. A line that yields no
    // chunk is skipped. Checking cancellation right after onChunk lets that callback stop the read
    // at once.
    const auto onLine = [&](QByteArrayView line) {
        const std::optional<SSEStreamChunk> chunk = handler.parseLine(line);
        if (!chunk)
            return true;
        ++chunkCount;
        if (chunk->content) {
            if (callbacks.onChunk)
                callbacks.onChunk(*chunk->content);
            if (cancellation.isCancelled())
                return false;
        }
        if (chunk->done) {
            // Checking done before error means a chunk carrying both completes the run.
            done = true; // an error beside it doesn't count
            return false;
        }
        if (chunk->error) {
            // An error the service reports inside the stream becomes an httpError with status 500,
            // carrying the service's own text.
            streamError = APIError::httpError(500, *chunk->error);
            return false;
        }
        return true;
    };

    EventStreamOutcome outcome = co_await sendEventStreamRequest(request, body, timeouts, cancellation, onLine);
    using Kind = EventStreamOutcome::Kind;
    switch (outcome.kind) {
    // onLine returned false, and done tells a finished answer apart from a service error.
    case Kind::stopped:
        if (done)
            report(callbacks.onComplete);
        else
            fail(*streamError);
        break;
    case Kind::ended:
        // An answer that stops without "done" counts as complete once anything arrived.
        if (chunkCount > 0) {
            // finish returns text the handler still holds, such as the bytes of a character cut at
            // the stream's end. That text is passed on before onComplete so the last piece isn't
            // lost.
            if (const QString rest = handler.finish();
                !rest.isEmpty() && callbacks.onChunk && !cancellation.isCancelled())
                callbacks.onChunk(rest);
            report(callbacks.onComplete);
        } else
            fail(APIError::httpError(0, QStringLiteral("Stream ended unexpectedly without content")));
        break;
    case Kind::httpStatus:
        // The body becomes the error's text only when it is valid UTF-8; otherwise strictUtf8
        // leaves it absent.
        fail(APIError::httpError(outcome.statusCode, strictUtf8(outcome.body)));
        break;
    case Kind::notHttp:
        fail(APIError::invalidResponse());
        break;
    case Kind::transportFailure:
        fail(APIError::networkError(std::make_exception_ptr(*outcome.failure)));
        break;
    // A cancelled run ends with no callback, as the header promises.
    case Kind::cancelled:
        break;
    }
}

} // namespace quill
