// The streamed rewrite query: POST "/query" with the query as JSON; the answer arrives as an
// event stream of SSEStreamChunk lines whose pieces are handed on while they arrive.
#pragma once

#include "service/APIError.h"
#include "service/EventStreamRequest.h"
#include "service/StreamCancellation.h"
#include "service/WritingSessionQueryRequest.h"

#include <QString>

#include <QCoroTask>

#include <functional>

namespace quill {

struct RewriteQueryCallbacks
{
    std::function<void(QString content)> onChunk; // the next piece; the pieces in order form the text
    std::function<void()> onComplete;
    std::function<void(APIError error)> onError;
};

// Exactly one of onComplete and onError ends every run, as the last callback, unless the run
// is cancelled, which ends it without any. Callbacks run one at a time, in stream order, on
// the thread that awaits the task. A status-429 rate limit is an httpError whose message is
// the whole reply body. The task does not throw.
QCoro::Task<> streamRewriteQuery(QString baseURL, QString apiKey, WritingSessionQueryRequest query,
                                 RewriteQueryCallbacks callbacks, StreamCancellation cancellation,
                                 StreamTimeouts timeouts);

} // namespace quill
