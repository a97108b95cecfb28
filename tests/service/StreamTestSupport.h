// Helpers of the streamed-operation tests.
#pragma once

#include "support/FakeWebService.h"

#include <QTcpSocket>

namespace quill::test {

// The fake service's connections keep Nagle's algorithm on: a small write then waits for the
// client's delayed acknowledgement of the one before, some 40 ms. Real event-stream servers
// send at once; so do the fake's connections once this has run in a request's handler.
inline void sendWithoutDelay(FakeWebService &service)
{
    for (QTcpSocket *socket : service.findChildren<QTcpSocket *>())
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// Answers every request to the route with the response, sent without delay.
inline void answerPromptly(FakeWebService &service, const QByteArray &method, const QByteArray &route,
                           FakeResponse response)
{
    service.setHandler(method, route, [&service, response](const RecordedRequest &) {
        sendWithoutDelay(service);
        return response;
    });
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
