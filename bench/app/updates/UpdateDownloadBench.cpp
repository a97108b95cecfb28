// A 200 MB update: its digest taken over the whole file (the step that keeps the user waiting
// once the bytes are in), and the whole download from a loopback server with that check.
#include "platform/linux/update/FeedUpdater.h"
#include "support/FakeWebService.h"
#include "support/SignedUpdateFeed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quill;
using namespace quill::test;

namespace {

// 200,000,000 bytes, a multiple of 4, so the fill below reaches every byte: it writes 50,000,000
// quint32 words and leaves no uninitialized tail.
constexpr qsizetype updateSize = 200'000'000;

const QByteArray &updateBytes()
{
    // Built once, on the first call, and shared by both benchmarks and by the expected digests.
    // The fixed seed 40 gives the same content on every run.
    static const QByteArray bytes = [] {
        QByteArray data(updateSize, Qt::Uninitialized);
        QRandomGenerator random(40);
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        return data;
    }();
    return bytes;
}

void verifyUpdate(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("quillbend-parlex-1.5.0.deb"));
    QFile file(path);
    // A short write would only surface later as a digest mismatch, so the benchmark stops here
    // instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(updateBytes()) != updateSize) {
        state.SkipWithError("could not write the update");
        return;
    }
    file.close();
    // The expected digest comes from memory, outside the timed loop. Each iteration then times
    // only fileDigest reading the 200 MB back from disk.
    const QByteArray digest = UpdateSigningKey::sha256(updateBytes());
    for (auto _ : state) {
        if (FeedUpdater::fileDigest(path) != digest) {
            state.SkipWithError("the digest did not match");
            break;
        }
    }
    // With the 5 fixed iterations this reports 1e9 bytes over the measured real time, which gives
    // the throughput figure.
    state.SetBytesProcessed(state.iterations() * updateSize);
}
BENCHMARK(verifyUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void downloadAndVerifyUpdate(benchmark::State &state)
{
    FakeWebService service;
    // Every GET returns the whole body, so each iteration downloads the full 200 MB again.
    service.setHandler("GET", "/files/parlex-1.5.0.deb", [](const RecordedRequest &) {
        return FakeResponse::withBody(200, updateBytes(), "application/octet-stream");
    });
    const UpdateSigningKey key;
    UpdateItem item;
    item.version = QStringLiteral("1.5.0");
    item.downloadAddress = QUrl(service.baseAddress() + QStringLiteral("/files/parlex-1.5.0.deb"));
    item.length = updateSize;
    // Length, digest and a signature from the same key whose public half goes into the options.
    // Together they let the updater's checks pass on the served bytes.
    item.sha256 = UpdateSigningKey::sha256(updateBytes());
    item.signature = key.signRelease(item.version, updateBytes());

    QTemporaryDir folder;
    FeedUpdater::Options options;
    options.publicKey = key.publicKeyBase64();
    options.downloadFolder = folder.path();
    options.currentVersion = QStringLiteral("1.4.2");
    options.loopbackBase = QUrl(service.baseAddress());
    FeedUpdater updater(options);
    bool done = false;
    QString failure;
    // If no progress signal ever reports received == total, this stays 0, and that iteration's
    // verify time becomes the whole time since clock.start().
    qint64 verifyStarted = 0;
    QElapsedTimer clock;
    double verifySeconds = 0;
    // received == total marks the last byte in. Later signals with equal counts move the start
    // forward.
    QObject::connect(&updater, &Updater::downloadProgress, [&](qint64 received, qint64 total) {
        if (received == total)
            verifyStarted = clock.nsecsElapsed();
    });
    QObject::connect(&updater, &Updater::updateDownloaded, [&] {
        // Summed over iterations, then divided by the iteration count for the verify_ms counter.
        verifySeconds += double(clock.nsecsElapsed() - verifyStarted) / 1e9;
        done = true;
    });
    QObject::connect(&updater, &Updater::downloadFailed, [&](const QString &reason) {
        failure = reason;
        done = true;
    });
    for (auto _ : state) {
        done = false;
        clock.start();
        updater.downloadUpdate(item);
        // No exec() runs here, so events are pumped by hand. WaitForMoreEvents blocks between them
        // instead of spinning.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!failure.isEmpty()) {
            state.SkipWithError(qPrintable(failure));
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * updateSize);
    // From the last byte written to the verified file under its name.
    state.counters["verify_ms"] = benchmark::Counter(verifySeconds * 1000 / double(state.iterations()));
}
BENCHMARK(downloadAndVerifyUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
