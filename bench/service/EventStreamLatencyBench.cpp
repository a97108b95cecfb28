// The time from the service writing the last byte of an event line on loopback to the rewrite
// query's callback for it. Each line is sent only once the one before has been handed on, so
// every line travels on its own.
#include "service/RewriteQueryStream.h"

#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int lineCount = 2000;

void lineToCallbackLatency(benchmark::State &state)
{
    quill::test::FakeWebService service;
    int released = 0; // lines the service may send
    QList<SteadyClock::time_point> sentAt(lineCount + 1);
    QList<double> latencies; // seconds
    latencies.reserve(lineCount);

    quill::test::FakeResponse response = quill::test::FakeResponse::eventStream({});
    for (int i = 0; i <= lineCount; ++i) {
        const QByteArray line = i < lineCount ? QByteArray("data: {\"done\":false,\"content\":\" word\"}\n\n")
                                              : QByteArray("data: {\"done\":true}\n\n");
        response.chunks.append(quill::test::FakeChunk {line, 0ms, [&released, &sentAt, i] {
                                                           if (released <= i)
                                                               return false;
                                                           sentAt[i] = SteadyClock::now(); // written right after
                                                           return true;
                                                       }});
    }
    service.setHandler("POST", "/query", [&service, response](const quill::test::RecordedRequest &) {
        // The fake keeps Nagle's algorithm on, which real event-stream servers turn off.
        for (QTcpSocket *socket : service.findChildren<QTcpSocket *>())
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return response;
    });

    int received = 0;
    bool failed = false;
    quill::RewriteQueryCallbacks callbacks {
        [&](QString) {
            latencies.append(std::chrono::duration<double>(SteadyClock::now() - sentAt[received]).count());
            ++received;
        },
        [] {},
        [&failed](quill::APIError) { failed = true; },
    };
    quill::WritingSessionQueryRequest query;
    query.prompt = QStringLiteral("hello");
    QCoro::Task<> stream
        = quill::streamRewriteQuery(service.baseAddress(), QStringLiteral("k"), query, callbacks, {}, {60s, 330s});

    for (auto _ : state) {
        ++released;
        while (received < released && !failed)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (failed) {
            state.SkipWithError("the stream failed");
            break;
        }
        state.SetIterationTime(latencies.last());
    }
    released = lineCount + 1;
    quill::test::runTask(std::move(stream));

    std::sort(latencies.begin(), latencies.end());
    if (!latencies.isEmpty()) {
        state.counters["p50_us"] = latencies.at(latencies.size() / 2) * 1e6;
        state.counters["p99_us"] = latencies.at(latencies.size() * 99 / 100) * 1e6;
        state.counters["max_us"] = latencies.last() * 1e6;
    }
}
BENCHMARK(lineToCallbackLatency)->Iterations(lineCount)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
