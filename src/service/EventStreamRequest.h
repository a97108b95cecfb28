// A POST to the web service whose reply is read while it arrives: the lines of a status-200
// event stream are handed on one by one as each completes; any other reply is collected
// whole. Shared by the rewrite query and the combined dictation upload.
#pragma once

#include "service/NetworkError.h"
#include "service/StreamCancellation.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QNetworkRequest>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace quill {

struct StreamTimeouts
{
    std::chrono::milliseconds silence; // the longest wait for further data
    std::chrono::milliseconds whole; // the longest the whole exchange may take
};

struct EventStreamOutcome
{
    enum class Kind {
        ended, // status 200 and the body ended; every line was handed on
        stopped, // the line handler ended the exchange; the rest of the reply was not read
        httpStatus, // a status other than 200, with its body (up to maxErrorBodySize)
        notHttp, // an answer that isn't an HTTP reply
        transportFailure, // no connection, a time-out, a body cut short...: see failure
        cancelled, // by the caller's StreamCancellation
    };

    Kind kind = Kind::ended;
    int statusCode = 0; // httpStatus
    QByteArray body; // httpStatus
    std::optional<NetworkError> failure; // transportFailure
};

// Gets one line of a status-200 body without its line end, as soon as it is complete;
// returns false to end the exchange.
using EventLineHandler = std::function<bool(QByteArrayView line)>;

// Sends the request (its transfer time-out becomes timeouts.silence) once, through libcurl on
// the calling thread, which runs onLine. onLine is not called again once the exchange is
// cancelled, also between two lines of one network read. A body cut short (a close or reset
// inside a chunk, between chunks, or before a declared length) and a line longer than
// SSELineReader::maxLineLength end as transportFailure; a failure before any answer is one
// too, never a second sending. The body of a status other than 200 is kept up to
// maxErrorBodySize.
QCoro::Task<EventStreamOutcome> sendEventStreamRequest(QNetworkRequest request, QByteArray body,
                                                       StreamTimeouts timeouts, StreamCancellation cancellation,
                                                       EventLineHandler onLine);

} // namespace quill
