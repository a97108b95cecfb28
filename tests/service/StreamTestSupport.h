// Helpers of the streamed-operation tests.
#pragma once

#include "support/FakeWebService.h"

namespace quill::test {

// Answers every request to the route with the response.
inline void answerPromptly(FakeWebService &service, const QByteArray &method, const QByteArray &route,
                           FakeResponse response)
{
    service.setHandler(method, route, [response](const RecordedRequest &) { return response; });
}

// A body that declares more bytes than it sends before the connection is cut. (Qt 6.4 can
// take a chunked body cut short at a chunk's end for a whole one, so tests of a lost
// connection declare a length.)
inline FakeResponse cutShort(int status, const QByteArray &sent)
{
    FakeResponse response;
    response.status = status;
    response.framing = BodyFraming::untilClose;
    response.header("Content-Length", QByteArray::number(sent.size() + 100));
    response.chunks.append(FakeChunk {sent, std::chrono::milliseconds(0), {}});
    return response.thenDrop();
}

} // namespace quill::test
