// Fetching a model file from a local web service: resuming, refusing, checking.
#include "platform/linux/speech/WhisperModelDownloader.h"
#include "platform/WhisperEngine.h"

#include "support/FakeWebService.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// Variant name given to every download; together with the base folder it decides where the model
// folder and the part file lie.
const QString variant = QStringLiteral("openai_whisper-tiny.en");

// Each test gets its own fake web service, temporary data folder and 300,000-byte payload, with a
// source that points at that payload.
class WhisperModelDownloaderTest : public ::testing::Test
{
protected:
    WhisperModelDownloaderTest()
    {
        // A fixed seed gives the same payload bytes on every run, so a failing case can be
        // repeated with identical data.
        QRandomGenerator random(7);
        payload.resize(300'000);
        for (char &byte : payload)
            byte = static_cast<char>(random.bounded(256));
        // The source matches the payload exactly: its address on the fake service, its SHA-256 in
        // hex, and its size of 300,000. Tests that damage bytes or clear the size change only one
        // of these.
        source.url = QUrl(service.baseAddress() + QStringLiteral("/ggml-tiny.en.bin"));
        // The part file's name is built from this hash, so a payload with other bytes would also
        // have another part path.
        source.sha256 = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();
        source.size = payload.size();
    }

    // The product's stall time-out: a loaded machine can take a moment to pass on the first
    // bytes, and only the stall's own case wants one sooner.
    WhisperModelDownloader::Options options()
    {
        WhisperModelDownloader::Options o;
        // The fake service answers on a loopback address over plain HTTP. Without this flag, the
        // download is refused before any request is made, as the strict downloader further down
        // shows.
        o.allowLoopbackHttp = true;
        return o;
    }

    QString modelPath() const
    {
        // Where a finished, verified model ends up: the variant's folder joined with the
        // downloader's fixed file name.
        return QDir(WhisperEngine::variantFolder(base.path(), variant)).filePath(WhisperModelDownloader::modelFileName);
    }
    // The part path depends on the base folder, the variant and the expected hash. A part left for
    // a different checksum therefore has another name and is not resumed.
    QString partPath() const { return WhisperModelDownloader::partFilePath(base.path(), variant, source.sha256); }

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        // A missing or unreadable file yields an empty array, so a comparison with the payload
        // fails instead of throwing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The error's description, or "(succeeded)".
    QString attempt(WhisperModelDownloader &downloader)
    {
        // The download coroutine runs to completion. A WhisperEngineError turns into its
        // description so that tests can compare strings; any other exception passes through to the
        // test.
        try {
            runTask(downloader.download(source, variant, base.path()));
        } catch (const WhisperEngineError &error) {
            return error.description();
        }
        return QStringLiteral("(succeeded)");
    }

    // 206 with the rest of the payload from the requested offset.
    FakeResponse partialAnswer(const RecordedRequest &request) const
    {
        const QByteArray range = request.header("Range").value_or(QByteArray());
        // The header looks like "bytes=N-": the slice drops the six-character "bytes=" prefix and
        // the trailing dash. For example, "bytes=120000-" (13 characters) gives mid(6, 6), which
        // is "120000". A missing header gives an empty array and so an offset of 0.
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        // Sends the payload from that offset with a matching Content-Range of "bytes
        // from-299999/300000".
        return FakeResponse::withBody(206, payload.mid(from), "application/octet-stream")
            .header("Content-Range",
                    "bytes " + QByteArray::number(from) + '-' + QByteArray::number(payload.size() - 1) + '/'
                        + QByteArray::number(payload.size()));
    }

    // The service is declared before source, so it already exists when the constructor body reads
    // its base address.
    FakeWebService service;
    TemporaryDataFolder base;
    QByteArray payload;
    WhisperModelSource source;
};

} // namespace

TEST_F(WhisperModelDownloaderTest, installsTheVerifiedFileUnderItsFinalName)
{
    // With no part on disk, a single 200 answer carrying the whole payload is expected to go out
    // without a Range header.
    service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
    WhisperModelDownloader downloader(options());
    EXPECT_EQ(attempt(downloader), QStringLiteral("(succeeded)"));
    EXPECT_EQ(contents(modelPath()), payload);
    EXPECT_FALSE(QFile::exists(partPath()));
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_FALSE(service.requests()[0].hasHeader("Range"));
    // The unfinished downloads wait outside the model folder, in a hidden folder.
    EXPECT_TRUE(partPath().startsWith(base.path() + QStringLiteral("/.")));
    EXPECT_FALSE(partPath().startsWith(WhisperEngine::variantFolder(base.path(), variant)));
}

TEST_F(WhisperModelDownloaderTest, resumesADroppedDownloadWithRange)
{
    // Chunked, so the server states no length: the catalogue's size tells the cut.
    FakeResponse cut;
    cut.header("Content-Type", "application/octet-stream");
    // The first 120,000 bytes go out at once. An empty chunk 200 ms later comes before the
    // connection is dropped, so less than the full 300,000 bytes ever arrive.
    cut.chunks = {FakeChunk {payload.left(120'000), 0ms, {}}, FakeChunk {QByteArray(), 200ms, {}}};
    cut.thenDrop();
    service.enqueue("GET", "/ggml-tiny.en.bin", cut);
    WhisperModelDownloader downloader(options());
    const QString dropped = attempt(downloader);
    EXPECT_NE(dropped, QStringLiteral("(succeeded)"));
    EXPECT_FALSE(QFile::exists(modelPath()));
    // The downloader may have written any amount of what arrived, so only the bounds from 1 to
    // 120,000 are checked.
    const qint64 kept = QFileInfo(partPath()).size();
    EXPECT_GT(kept, 0) << dropped.toStdString();
    EXPECT_LE(kept, 120'000);

    // From now on, every GET is answered by partialAnswer, so a request at whatever offset gets a
    // 206 that matches it.
    service.setHandler("GET", "/ggml-tiny.en.bin", [this](const RecordedRequest &r) { return partialAnswer(r); });
    EXPECT_EQ(attempt(downloader), QStringLiteral("(succeeded)"));
    // Qt may send a request again on a connection the server had closed: look at the last.
    ASSERT_GE(service.requests().size(), 2);
    // The resume has to ask for exactly what the part holds; a part of 120,000 bytes means
    // "bytes=120000-".
    EXPECT_EQ(service.requests().last().header("Range"), "bytes=" + QByteArray::number(kept) + '-');
    EXPECT_EQ(contents(modelPath()), payload);
    EXPECT_FALSE(QFile::exists(partPath()));
}

TEST_F(WhisperModelDownloaderTest, startsOverWhenTheServerIgnoresRange)
{
    // A stale part of 5,000 'x' bytes makes the downloader ask for "bytes=5000-". The 200 answer
    // with the whole body must replace those bytes rather than append to them, otherwise the
    // result would not equal the payload.
    QDir().mkpath(QFileInfo(partPath()).path());
    QFile stale(partPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write(QByteArray(5000, 'x'));
    stale.close();
    service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
    WhisperModelDownloader downloader(options());
    EXPECT_EQ(attempt(downloader), QStringLiteral("(succeeded)"));
    EXPECT_EQ(service.requests()[0].header("Range"), QByteArray("bytes=5000-"));
    EXPECT_EQ(contents(modelPath()), payload);
}

TEST_F(WhisperModelDownloaderTest, aWholePartIsCheckedWithoutATransfer)
{
    QDir().mkpath(QFileInfo(partPath()).path());
    // A second part in the same folder, named with a different hash, is given unrelated contents.
    const QString otherFile = QFileInfo(partPath()).dir().filePath(variant + QStringLiteral("-0123456789abcdef.part"));
    for (const auto &[path, bytes] : {std::pair(partPath(), payload), std::pair(otherFile, QByteArray("old"))}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    WhisperModelDownloader downloader(options());
    // The existing part already has the full size and the right hash. It is installed without a
    // single request, and the other part is deleted.
    EXPECT_EQ(attempt(downloader), QStringLiteral("(succeeded)"));
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(contents(modelPath()), payload);
    EXPECT_FALSE(QFile::exists(otherFile)); // a part of another file is never resumed
}

TEST_F(WhisperModelDownloaderTest, aChecksumMismatchInstallsNothing)
{
    QByteArray damaged = payload;
    // Flipping the low bit of one byte keeps the size at 300,000, so only the checksum comparison
    // can reject the file.
    damaged[1000] = static_cast<char>(damaged[1000] ^ 1);
    service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, damaged, "application/octet-stream"));
    WhisperModelDownloader downloader(options());
    EXPECT_TRUE(attempt(downloader).contains(QStringLiteral("checksum does not match")));
    EXPECT_FALSE(QFile::exists(modelPath()));
    EXPECT_FALSE(QFile::exists(partPath()));
}

TEST_F(WhisperModelDownloaderTest, discardsThePartOnAnUnexpectedAnswer)
{
    struct Case
    {
        const char *label;
        FakeResponse response;
        QString message;
    };
    // In every case a 1,000-byte part exists, so the request carries a Range header. A 416, a 404,
    // and a 206 whose Content-Range starts at 10 instead of 1000 must each delete the part and
    // name the cause.
    const QList<Case> cases {
        {"notSatisfiable", FakeResponse::text(416, "no"), QStringLiteral("status 416")},
        {"notFound", FakeResponse::text(404, "gone"), QStringLiteral("status 404")},
        {"wrongRange",
         FakeResponse::withBody(206, payload.mid(10), "application/octet-stream")
             .header("Content-Range", "bytes 10-299999/300000"),
         QStringLiteral("wrong place")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QDir().mkpath(QFileInfo(partPath()).path());
        QFile part(partPath());
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(payload.left(1000));
        part.close();
        service.enqueue("GET", "/ggml-tiny.en.bin", c.response);
        // Each case gets a fresh downloader and one queued answer.
        WhisperModelDownloader downloader(options());
        const QString message = attempt(downloader);
        EXPECT_TRUE(message.contains(c.message)) << message.toStdString();
        EXPECT_FALSE(QFile::exists(partPath()));
        EXPECT_FALSE(QFile::exists(modelPath()));
    }
}

TEST_F(WhisperModelDownloaderTest, aStallEndsTheAttemptKeepingWhatArrived)
{
    // The rest never comes. The time-out still leaves a loaded machine room to pass on the first
    // piece: a stall before it would keep nothing.
    FakeResponse slow = FakeResponse::withBody(200, QByteArray(), "application/octet-stream");
    slow.chunks
        = {FakeChunk {payload.left(50'000), 0ms, {}}, FakeChunk {payload.mid(50'000), 0ms, [] { return false; }}};
    service.enqueue("GET", "/ggml-tiny.en.bin", slow);
    WhisperModelDownloader::Options o = options();
    // Three seconds is shorter than the product's default; only this case shortens it.
    o.stallTimeout = 3s;
    WhisperModelDownloader downloader(o);
    EXPECT_EQ(attempt(downloader), QStringLiteral("The model download stalled"));
    // The 50,000 bytes that did arrive are kept in the part, ready for a later resume.
    EXPECT_EQ(contents(partPath()), payload.left(50'000));
    EXPECT_FALSE(QFile::exists(modelPath()));
}

TEST_F(WhisperModelDownloaderTest, refusesInsecureAddressesAndRedirects)
{
    {
        // A default-constructed downloader refuses the plain-HTTP address before sending anything.
        WhisperModelDownloader strict; // tests' plain HTTP not allowed
        EXPECT_TRUE(attempt(strict).contains(QStringLiteral("not secure")));
        EXPECT_TRUE(service.requests().isEmpty());
    }
    // The redirect points to the same plain-HTTP service. It has to be refused without being
    // followed, which is why /elsewhere is never requested.
    service.enqueue("GET", "/ggml-tiny.en.bin",
                    FakeResponse::text(302, "").header("Location", service.baseAddress().toUtf8() + "/elsewhere"));
    service.enqueue("GET", "/elsewhere", FakeResponse::withBody(200, payload, "application/octet-stream"));
    WhisperModelDownloader downloader(options());
    EXPECT_EQ(attempt(downloader),
              QStringLiteral("The model download was redirected to an address that is not secure"));
    EXPECT_TRUE(service.requestsTo("/elsewhere").isEmpty());
    EXPECT_FALSE(QFile::exists(modelPath()));
}

TEST_F(WhisperModelDownloaderTest, checksFreeSpaceBeforeWriting)
{
    WhisperModelDownloader::Options o = options();
    // Reported free space of 100,000 bytes is below the 300,000 the source states, so the attempt
    // stops before any request.
    o.freeSpace = [](const QString &) { return std::optional<qint64>(100'000); };
    service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
    WhisperModelDownloader downloader(o);
    EXPECT_TRUE(attempt(downloader).contains(QStringLiteral("Not enough free disk space")));
    EXPECT_TRUE(service.requests().isEmpty());

    // Unknown beforehand, the size the server states counts.
    source.size = 0;
    // With the size cleared, one request is made, and the refusal is based on the size the answer
    // states.
    EXPECT_TRUE(attempt(downloader).contains(QStringLiteral("Not enough free disk space")));
    EXPECT_EQ(service.requests().size(), 1);
    EXPECT_FALSE(QFile::exists(modelPath()));
}

TEST(WhisperModelCatalogue, unknownVariantsAreRefused)
{
    WhisperModelDownloader downloader;
    TemporaryDataFolder base;
    try {
        // This overload takes only a variant name and looks it up itself; a name it does not know
        // throws, with that name quoted.
        runTask(downloader.download(QStringLiteral("openai_whisper-huge"), base.path()));
        FAIL() << "downloaded";
    } catch (const WhisperEngineError &error) {
        EXPECT_EQ(error.description(), QStringLiteral("There is no model named \"openai_whisper-huge\""));
    }
}

TEST_F(WhisperModelDownloaderTest, aServerThatSendsMoreThanTheModelIsCutOff)
{
    // Each case streams 2 MB for a model of 300,000 bytes; what reaches the disk is sampled
    // while the download runs.
    struct Case
    {
        const char *label;
        BodyFraming framing;
        bool resumed; // a part of 1,000 bytes is there, answered 206 with the total stated
        bool sizeKnown; // the catalogue states the size
    };
    const Case cases[] = {
        {"chunked", BodyFraming::chunked, false, true},
        {"untilClose", BodyFraming::untilClose, false, true},
        {"resumed", BodyFraming::chunked, true, true},
        {"resumedSizeUnknown", BodyFraming::untilClose, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A size of 0 marks the size as unknown.
        source.size = c.sizeKnown ? payload.size() : 0;
        QDir().mkpath(QFileInfo(partPath()).path());
        // Removes any part left by the previous case, so each case starts from an empty folder or
        // from its own 1,000 bytes.
        QFile::remove(partPath());
        if (c.resumed) {
            QFile part(partPath());
            ASSERT_TRUE(part.open(QIODevice::WriteOnly));
            part.write(payload.left(1000));
        }
        FakeResponse flood;
        flood.status = c.resumed ? 206 : 200;
        flood.header("Content-Type", "application/octet-stream");
        if (c.resumed)
            flood.header("Content-Range", "bytes 1000-299999/300000");
        flood.framing = c.framing;
        // Twenty chunks of 100,000 bytes make 2,000,000 bytes, far more than the 300,000 the model
        // has.
        for (int i = 0; i < 20; ++i)
            flood.chunks.append(FakeChunk {QByteArray(100'000, 'x'), 0ms, {}});
        service.enqueue("GET", "/ggml-tiny.en.bin", flood);
        WhisperModelDownloader downloader(options());
        qint64 mostOnDisk = 0;
        QTimer sampler;
        // The 1 ms timer fires whenever events are processed during the attempt. It records the
        // largest part size seen, which must never go above 300,000.
        QObject::connect(&sampler, &QTimer::timeout, &sampler,
                         [&] { mostOnDisk = std::max(mostOnDisk, QFileInfo(partPath()).size()); });
        sampler.start(1ms);
        const QString message = attempt(downloader);
        sampler.stop();
        std::printf("[ measure  ] %s: at most %lld bytes on disk\n", c.label, static_cast<long long>(mostOnDisk));
        EXPECT_TRUE(message.contains(QStringLiteral("more than"))) << message.toStdString();
        EXPECT_LE(mostOnDisk, 300'000);
        EXPECT_FALSE(QFile::exists(partPath()));
        EXPECT_FALSE(QFile::exists(modelPath()));
    }
}

TEST_F(WhisperModelDownloaderTest, aWriteErrorIsNamedAndThePartRemoved)
{
    // Writes past 100,000 bytes fail as on a full disk (EFBIG instead of ENOSPC).
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the file-size limit fails with EFBIG instead of the
    // signal ending the test process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 100'000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
    WhisperModelDownloader downloader(options());
    const QString message = attempt(downloader);
    // The limit and the handler are restored right after the attempt, before any check, so that
    // later writes in the test run are not limited.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(message.startsWith(QStringLiteral("Could not write "))) << message.toStdString();
    // The message has to end with the system's own text for EFBIG.
    EXPECT_TRUE(message.endsWith(QString::fromLocal8Bit(std::strerror(EFBIG)))) << message.toStdString();
    EXPECT_FALSE(QFile::exists(partPath()));
    EXPECT_FALSE(QFile::exists(modelPath()));
}

TEST_F(WhisperModelDownloaderTest, neverWritesThroughWhatIsPlantedAtThePartsName)
{
    // A file that must keep its contents "precious", whatever is planted at the part's name.
    const QString victim = QDir(base.path()).filePath(QStringLiteral("victim"));
    struct Case
    {
        const char *label;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"symlink", [&] { return QFile::link(victim, partPath()); }},
        {"dangling symlink",
         [&] { return QFile::link(QDir(base.path()).filePath(QStringLiteral("nothing")), partPath()); }},
        {"fifo", [&] { return mkfifo(QFile::encodeName(partPath()).constData(), 0600) == 0; }},
        {"folder", [&] { return QDir().mkdir(partPath()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile victimFile(victim);
        // The victim is rewritten in each case, so a write in one case cannot be hidden by the
        // next.
        ASSERT_TRUE(victimFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        victimFile.write("precious");
        victimFile.close();
        QDir().mkpath(QFileInfo(partPath()).path());
        ASSERT_TRUE(c.plant());
        service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
        WhisperModelDownloader downloader(options());
        EXPECT_NE(attempt(downloader), QStringLiteral("(succeeded)"));
        EXPECT_EQ(contents(victim), QByteArray("precious"));
        EXPECT_FALSE(QFile::exists(QDir(base.path()).filePath(QStringLiteral("nothing"))));
        EXPECT_FALSE(QFileInfo(modelPath()).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(modelPath()));
        // Cleared away by hand (the planted name only, never what it points at), the next
        // attempt succeeds.
        const QByteArray planted = QFile::encodeName(partPath());
        // unlink removes the link or the FIFO but fails on a folder, which rmdir then removes.
        if (::unlink(planted.constData()) != 0)
            ::rmdir(planted.constData());
        service.enqueue("GET", "/ggml-tiny.en.bin", FakeResponse::withBody(200, payload, "application/octet-stream"));
        // The same downloader is used again: a failed attempt must not keep it from succeeding
        // once the name is clear.
        EXPECT_EQ(attempt(downloader), QStringLiteral("(succeeded)"));
        EXPECT_EQ(contents(modelPath()), payload);
        // Removes the installed model so the next case starts with no finished file.
        QFile::remove(modelPath());
    }
}
