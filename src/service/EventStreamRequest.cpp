/*
 * Runs one POST through a CurlTransfer and loops on CurlActivity until the transfer finishes. On
 * each pass, the bytes that have arrived go either to the SSE line reader (status 200) or to a
 * capped error-body buffer. A timer for the whole exchange and the caller's cancellation both
 * abort the transfer, but the loop still waits for it to finish. The outcome is then chosen in a
 * fixed order: cancellation, overrun, line length, transport failure, missing status, non-200
 * status, and last the reader's final line.
 */
#include "service/EventStreamRequest.h"

#include "service/CurlTransfer.h"
#include "service/NetworkSession.h"
#include "service/SSELineReader.h"

#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <memory>

namespace quill {

QCoro::Task<EventStreamOutcome> sendEventStreamRequest(QNetworkRequest request, QByteArray body,
                                                       StreamTimeouts timeouts, StreamCancellation cancellation,
                                                       EventLineHandler onLine)
{
    EventStreamOutcome outcome;
    // Checked before any transfer exists, so a call that is already cancelled sends nothing.
    if (cancellation.isCancelled()) {
        outcome.kind = EventStreamOutcome::Kind::cancelled;
        co_return outcome;
    }

    request.setTransferTimeout(static_cast<int>(timeouts.silence.count()));
    const auto transfer = std::make_unique<CurlTransfer>(request, std::move(body));
    CurlTransfer::BodyLimits limits;
    // The limits apply only to status 200, where the line length is capped inside libcurl's
    // callback. Any other answer is kept only up to maxErrorBodySize.
    limits.firstStatus = limits.lastStatus = 200;
    limits.maxLineLength = SSELineReader::maxLineLength;
    limits.maxOtherSize = maxErrorBodySize;
    transfer->setBodyLimits(limits);

    // The transfer resumes this coroutine only from the event loop, never inside cancel().
    cancellation.setAbortAction([transfer = QPointer<CurlTransfer>(transfer.get())] {
        if (transfer)
            transfer->abort();
    });
    // Declared after transfer, so it runs first on every exit and the cancellation stops pointing
    // at this transfer.
    const auto forgetAbort = qScopeGuard([&cancellation] { cancellation.clearAbortAction(); });

    bool overran = false;
    QTimer limit;
    limit.setSingleShot(true);
    // overran lets the end of the function report a time-out instead of the cancelled failure that
    // abort() leaves in the transfer.
    QObject::connect(&limit, &QTimer::timeout, transfer.get(), [&overran, &transfer] {
        overran = true;
        transfer->abort();
    });
    limit.start(timeouts.whole);

    QByteArray wholeBody; // of a reply that is no status-200 stream, up to maxErrorBodySize
    SSELineReader lines;
    const SSELineReader::LineHandler handOn
        = [&cancellation, &onLine](QByteArrayView line) { return !cancellation.isCancelled() && onLine(line); };
    const auto fail = [&outcome](NetworkError failure) {
        outcome.kind = EventStreamOutcome::Kind::transportFailure;
        outcome.failure = std::move(failure);
        return outcome;
    };
    // Ends the exchange early: by the handler, or by a cancellation from within one of its calls.
    const auto lineTooLong = [] {
        return NetworkError(QNetworkReply::ProtocolFailure,
                            QStringLiteral("The event stream sent a line longer than 1 MiB"));
    };
    // Runs when feed or finish refuses. An overflowed reader counts as a too-long line unless the
    // exchange was cancelled; otherwise the kind is cancelled or stopped.
    const auto endEarly = [&] {
        limit.stop();
        transfer->abort();
        if (lines.hasOverflowed() && !cancellation.isCancelled())
            return fail(lineTooLong());
        outcome.kind
            = cancellation.isCancelled() ? EventStreamOutcome::Kind::cancelled : EventStreamOutcome::Kind::stopped;
        return outcome;
    };

    while (true) {
        const std::optional<int> status = transfer->statusCode();
        if (transfer->bytesAvailable() > 0) {
            const QByteArray bytes = transfer->readAll();
            // After an overrun or a cancellation, status-200 bytes no longer reach the reader;
            // they only fill wholeBody, which is then never returned.
            if (status == 200 && !overran && !cancellation.isCancelled()) {
                if (!lines.feed(bytes, handOn))
                    co_return endEarly();
            } else if (wholeBody.size() < maxErrorBodySize) {
                // Only the room left is taken. For example, with 100 bytes of room left and 300
                // arriving, the first 100 are kept.
                wholeBody += QByteArrayView(bytes).first(std::min(bytes.size(), maxErrorBodySize - wholeBody.size()));
            }
        }
        if (transfer->isFinished())
            break;
        // Resumes at once when bytes or the finish are already there.
        co_await CurlActivity(transfer.get());
    }
    limit.stop();

    // Cancellation wins over every other result, including the failure that its own abort causes.
    if (cancellation.isCancelled()) {
        outcome.kind = EventStreamOutcome::Kind::cancelled;
        co_return outcome;
    }
    if (overran)
        co_return fail(NetworkError::timedOut());
    // Checked before failure(), because passing a limit also leaves the transfer failed.
    if (transfer->limitPassed() == CurlTransfer::Limit::lineLength)
        co_return fail(lineTooLong());
    // A body cut short, chunked or not, is a failure: a line cut short is not handed on, and
    // an answer that stops half-way is never taken for a whole one.
    if (transfer->failure())
        co_return fail(*transfer->failure());
    const std::optional<int> status = transfer->statusCode();
    // No HTTP head arrived, yet libcurl reported no failure.
    if (!status) {
        outcome.kind = EventStreamOutcome::Kind::notHttp;
        co_return outcome;
    }
    if (*status != 200) {
        outcome.kind = EventStreamOutcome::Kind::httpStatus;
        outcome.statusCode = *status;
        outcome.body = std::move(wholeBody);
        co_return outcome;
    }
    // Flushes the reader at the end of the body; a refusal here ends the exchange through
    // endEarly.
    if (!lines.finish(handOn))
        co_return endEarly();
    outcome.kind = EventStreamOutcome::Kind::ended;
    co_return outcome;
}

} // namespace quill
