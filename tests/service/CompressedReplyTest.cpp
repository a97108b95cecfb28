// Reply limits against a compressed body: a gzip body of about 1 MB that inflates to 1 GiB
// must end at the limit with the usual error, without the process growing by the inflated size.
#include "service/EventStreamRequest.h"
#include "service/NetworkError.h"
#include "service/NetworkSession.h"
#include "service/ServiceRequest.h"

#include "support/FakeWebService.h"
#include "support/TaskRunner.h"

#include <QFile>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>

namespace quill {
namespace {

using test::FakeResponse;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;

// A gzip member holding `mebibytes` MiB of zero bytes, built from one compressed MiB repeated:
// each MiB is flushed whole, so its compressed form is the same every time.
QByteArray gzipOfZeros(int mebibytes)
{
    // One MiB of zeros serves as the input deflated once and as the length that every CRC and the
    // size below are built from.
    const QByteArray zeros(1 << 20, '\0');
    z_stream stream {};
    // A window of -15 makes zlib write raw deflate data with no zlib header or trailer, because
    // the gzip header and trailer are written by hand below.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray piece(64 * 1024, '\0');
    // Deflates all of input in one call into the 64 KiB buffer and returns the bytes written; the
    // check on avail_in catches output that did not fit.
    const auto run = [&](const QByteArray &input, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef *>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        deflate(&stream, flush);
        EXPECT_EQ(stream.avail_in, 0u);
        return piece.first(piece.size() - stream.avail_out);
    };
    // A full flush ends the block on a byte boundary and drops the history, so no copy of these
    // bytes refers back into an earlier one and the copies can be laid end to end.
    const QByteArray mebibyte = run(zeros, Z_FULL_FLUSH);
    // Finishing with no input adds only the final block that ends the deflate stream.
    const QByteArray last = run(QByteArray(), Z_FINISH);
    deflateEnd(&stream);

    // crc32_combine joins the CRC so far with that of one more MiB, so the CRC of 1 GiB is found
    // without running over 1 GiB of data.
    const uLong crcOfOne = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), zeros.size());
    uLong crc = crc32(0, nullptr, 0);
    for (int i = 0; i < mebibytes; ++i)
        crc = crc32_combine(crc, crcOfOne, zeros.size());
    // The shift goes through 64 bits so that 2048 MiB or more does not overflow int; the cast then
    // keeps the size modulo 2^32, as the gzip trailer holds it, so 1024 MiB gives 2^30.
    const quint32 size = static_cast<quint32>(static_cast<quint64>(mebibytes) << 20);

    // The fixed ten-byte header that opens the member, followed by the raw deflate data.
    QByteArray member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // Reserved once because the loop appends up to a thousand copies; the 16 bytes leave room for
    // the final block and the eight-byte trailer.
    member.reserve(member.size() + mebibyte.size() * mebibytes + 16);
    for (int i = 0; i < mebibytes; ++i)
        member += mebibyte;
    member += last;
    // Trailer: the CRC, then the size, each as four bytes with the lowest byte first.
    for (const quint32 word : {static_cast<quint32>(crc), size})
        for (int shift = 0; shift < 32; shift += 8)
            member += static_cast<char>((word >> shift) & 0xff);
    return member;
}

// Returns the number after field in /proc/self/status, which the kernel gives in kB, so "VmRSS:
// 12345 kB" gives 12345; returns -1 when the file can't be read or has no such line.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Resets the process's peak resident size to what it holds now.
bool resetPeakResidentSize()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs is how Linux resets the peak; this returns false when the file can't
    // be opened or written, and the caller then skips the memory check.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

TEST(CompressedReplyTest, AnInflatedBodyEndsAtItsLimitWithoutFillingTheMemory)
{
    FakeWebService service;
    ASSERT_TRUE(service.isListening());
    // 1024 MiB once inflated; the bound below keeps the body actually sent near 1 MB.
    const QByteArray bomb = gzipOfZeros(1024);
    ASSERT_LT(bomb.size(), 1100 * 1000);
    // Makes a handler that sends the same compressed bytes with the given type, marked gzip so the
    // client inflates them as it reads.
    const auto gzipped = [&bomb](QByteArray contentType) {
        return [&bomb, contentType](const RecordedRequest &) {
            return FakeResponse::withBody(200, bomb, contentType).header("Content-Encoding", "gzip");
        };
    };
    service.setHandler("POST", "/whole", gzipped("application/json"));
    service.setHandler("POST", "/stream", gzipped("text/event-stream"));
    const auto request = [&service](const char *path) {
        return makeServiceRequest(*requestUrl(service.baseAddress(), QString::fromLatin1(path)), {});
    };

    struct Case
    {
        const char *what;
        std::function<std::optional<NetworkError>()> send;
        QString error;
    };
    // Each case sends one request and returns the error it ended with, or nothing when it
    // succeeded, which the loop then fails.
    const Case cases[] = {
        {"whole reply",
         [&]() -> std::optional<NetworkError> {
             try {
                 runTask(postWholeReply(request("/whole"), "{}"), std::chrono::seconds(120));
             } catch (const NetworkError &error) {
                 return error;
             }
             return std::nullopt;
         },
         QStringLiteral("The reply is larger than 16 MiB")},
        {"event stream",
         [&]() -> std::optional<NetworkError> {
             // The inflated zeros hold no line end, so no line may reach the callback before the
             // line cap stops the stream.
             qsizetype lines = 0;
             const EventStreamOutcome outcome = runTask(
                 sendEventStreamRequest(request("/stream"), "{}", {std::chrono::seconds(60), std::chrono::seconds(120)},
                                        StreamCancellation(),
                                        [&lines](QByteArrayView) {
                                            ++lines;
                                            return true;
                                        }),
                 std::chrono::seconds(120));
             EXPECT_EQ(lines, 0);
             EXPECT_EQ(outcome.kind, EventStreamOutcome::Kind::transportFailure);
             return outcome.failure;
         },
         QStringLiteral("The event stream sent a line longer than 1 MiB")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The peak is reset just before each case, so VmHWM afterwards shows only that case's
        // growth over the RSS read at its start.
        const bool measured = resetPeakResidentSize();
        const qint64 before = statusKiB("VmRSS:");
        const std::optional<NetworkError> failure = c.send();
        const qint64 peak = statusKiB("VmHWM:");
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->description(), c.error);
        // Memory is checked only when the reset and both readings worked; 64 * 1024 KiB is 64 MiB,
        // far below the 1 GiB the body inflates to.
        if (measured && before > 0 && peak > 0) {
            std::printf("[ measure  ] %s: peak resident size %lld KiB above the start\n", c.what,
                        static_cast<long long>(peak - before));
#ifndef __SANITIZE_ADDRESS__ // whose quarantine keeps freed memory resident
            EXPECT_LT(peak - before, 64 * 1024);
#endif
        }
    }
}

} // namespace
} // namespace quill
