/*
 * Downloads a catalogue model into its variant's folder. The catalogue supplies the URL, SHA-256
 * and size; bytes go to a part file whose name carries the hash, and a part left by an earlier
 * attempt is resumed with a Range request. The transfer is one coroutine that wakes on reply
 * activity, judges the status once before writing anything, caps how much it writes, and aborts on
 * a stall or on a redirect that isn't HTTPS. The part is renamed into the model folder only after
 * the whole file hashes to the expected value; on a mismatch it is deleted.
 */
#include "platform/linux/speech/WhisperModelDownloader.h"

#include "platform/ReplyActivity.h"
#include "platform/WhisperEngine.h"
#include "platform/linux/system/PartFile.h"
#include "whisper/ModelCatalogue.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <coroutine>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// Queued, so the abort runs later from the event loop and not inside the signal handler that asked
// for it.
void abortSoon(QNetworkReply *reply) { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); }

// Only plain HTTP to the IPv4 loopback address matches; "localhost" or any other host does not.
bool isLoopbackHttp(const QUrl &url) { return url.scheme() == u"http" && url.host() == u"127.0.0.1"; }

// "bytes <first>-<last>/<total or *>": the first byte and the total, when stated.
struct ContentRange
{
    qint64 first = -1;
    std::optional<qint64> total;
};

std::optional<ContentRange> parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*$)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range;
    range.first = match.captured(1).toLongLong();
    if (match.captured(3) != u"*")
        range.total = match.captured(3).toLongLong();
    return range;
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A regular file owned by the effective user; with lstat, a symbolic link fails this test.
bool isOurRegularFile(const struct stat &status) { return S_ISREG(status.st_mode) && status.st_uid == ::geteuid(); }

// How a part file's failure reads in a model download.
[[noreturn]] void failModelPart(PartFile::Problem problem, const QString &path, const QString &reason)
{
    switch (problem) {
    case PartFile::Problem::open:
        throw WhisperEngineError(QStringLiteral("Could not open %1: %2").arg(path, reason));
    case PartFile::Problem::notOurs:
        throw WhisperEngineError(QStringLiteral("%1 is not a regular file of ours").arg(path));
    case PartFile::Problem::write:
        break;
    }
    throw WhisperEngineError(QStringLiteral("Could not write %1: %2").arg(path, reason));
}

// The part file's size, 0 when there is none; throws when something else is in its place.
qint64 partSize(const QString &path)
{
    struct stat status
    {
    };
    // Any lstat failure, not only a missing file, counts as no part, so the download starts from
    // the beginning.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    if (!isOurRegularFile(status))
        throw WhisperEngineError(QStringLiteral("%1 is not a regular file of ours").arg(path));
    return status.st_size;
}

QByteArray fileSha256(const QString &path)
{
    // Any failure to open, read or hash gives an empty result, which the caller treats as a
    // mismatch.
    PartFile::Problem problem {};
    QString reason;
    const int fd = PartFile::openOwnFile(path, O_RDONLY, problem, reason);
    if (fd < 0)
        return {};
    QFile file;
    // A QFile that failed to open doesn't own the descriptor, so it is closed by hand; after a
    // successful open, AutoCloseHandle hands it to the QFile.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    // Lower-case hex, which is why callers compare it with the expected hash lowered.
    return hash.result().toHex();
}

// Without any stated size, the most a model download may write: the largest size the
// catalogue records, with a margin.
qint64 largestModelLimit()
{
    int64_t largest = 0;
    for (const whisper::CatalogueModel &model : whisper::modelCatalogue())
        largest = std::max(largest, model.size);
    // For example, a largest catalogue size of 1,000,000,000 bytes gives a limit of 1,100,000,000.
    return static_cast<qint64>(std::ceil(static_cast<double>(largest) * 1.1));
}

std::optional<qint64> volumeFreeSpace(const QString &folder)
{
    const QStorageInfo volume(folder);
    if (!volume.isValid())
        return std::nullopt;
    return volume.bytesAvailable();
}

// Rounds up to whole megabytes of 1,000,000 bytes: 1 byte reads "1", and 1,000,001 bytes read "2".
QString megabytes(qint64 bytes) { return QString::number((bytes + 999'999) / 1'000'000); }

} // namespace

WhisperModelDownloader::WhisperModelDownloader(Options options)
    : m_options(std::move(options))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    // Options may supply the free-space check; otherwise the real volume is asked.
    if (!m_options.freeSpace)
        m_options.freeSpace = volumeFreeSpace;
}

WhisperModelDownloader::~WhisperModelDownloader() = default;

// The part sits in partFolderName under the base, named after the variant and the hash's first 16
// characters.
QString WhisperModelDownloader::partFilePath(const QString &downloadBase, const QString &variant,
                                             const QByteArray &sha256)
{
    // The hash in the name keeps a resumed download to the same file.
    return QDir(downloadBase)
        .filePath(partFolderName + QLatin1Char('/') + variant + QLatin1Char('-') + QString::fromLatin1(sha256.left(16))
                  + QStringLiteral(".part"));
}

QCoro::Task<> WhisperModelDownloader::download(QString variant, QString downloadBase)
{
    // An unknown name fails before any network or disk work.
    const whisper::CatalogueModel *model = whisper::findCatalogueModel(variant.toStdString());
    if (!model)
        throw WhisperEngineError(QStringLiteral("There is no model named \"%1\"").arg(variant));
    WhisperModelSource source;
    source.url = QUrl(QString::fromUtf8(model->url.data(), static_cast<qsizetype>(model->url.size())));
    source.sha256 = QByteArray(model->sha256.data(), static_cast<qsizetype>(model->sha256.size()));
    source.size = model->size;
    co_await download(std::move(source), std::move(variant), std::move(downloadBase));
}

QCoro::Task<> WhisperModelDownloader::download(WhisperModelSource source, QString variant, QString downloadBase)
{
    const auto allowed = [this](const QUrl &url) {
        return url.scheme() == u"https" || (m_options.allowLoopbackHttp && isLoopbackHttp(url));
    };
    if (!allowed(source.url))
        throw WhisperEngineError(QStringLiteral("The model's address is not secure: %1").arg(source.url.toString()));

    // The hash is lowered here and at the final comparison, so a catalogue hash in upper case
    // still matches.
    const QString partPath = partFilePath(downloadBase, variant, source.sha256.toLower());
    const QString modelFolder = WhisperEngine::variantFolder(downloadBase, variant);
    if (!QDir().mkpath(QFileInfo(partPath).path()))
        throw WhisperEngineError(QStringLiteral("Could not create the folder %1").arg(QFileInfo(partPath).path()));

    // Parts of another file of the variant (the catalogue moved on) will never be resumed.
    const QDir partFolder(QFileInfo(partPath).path());
    // Only names matching the variant's part pattern are touched, hidden ones included; the
    // current part is kept.
    for (const QString &name :
         partFolder.entryList({variant + QStringLiteral("-*.part")}, QDir::Files | QDir::Hidden)) {
        if (name != QFileInfo(partPath).fileName())
            QFile::remove(partFolder.filePath(name));
    }
    // Throws here if something other than our own regular file holds the part's name.
    const qint64 resumeFrom = partSize(partPath);
    // Only the bytes still to come are checked: a 500 MB model with 200 MB already on disk and 250
    // MB free needs 50 MB more. When free space is unknown, the check passes.
    const auto ensureSpace = [&](qint64 total, qint64 have) {
        const std::optional<qint64> free = m_options.freeSpace(QFileInfo(partPath).path());
        if (total > have && free && *free < total - have)
            throw WhisperEngineError(
                QStringLiteral("Not enough free disk space to download the model: it needs %1 MB more")
                    .arg(megabytes(total - have - *free)));
    };
    if (source.size > 0)
        ensureSpace(source.size, resumeFrom);

    // A part already whole (an earlier attempt ended before its check) needs no transfer.
    if (source.size <= 0 || resumeFrom != source.size) {
        QNetworkRequest request(source.url);
        // With this policy each redirect waits for redirectAllowed, which the handler below emits
        // only for HTTPS targets.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(10);
        if (resumeFrom > 0)
            request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->get(request));

        bool insecureRedirect = false;
        QObject::connect(reply.get(), &QNetworkReply::redirected, reply.get(),
                         [reply = reply.get(), &insecureRedirect](const QUrl &target) {
                             // Redirects stay on HTTPS, whatever the first address was.
                             if (target.scheme() == u"https") {
                                 Q_EMIT reply->redirectAllowed();
                             } else {
                                 insecureRedirect = true;
                                 abortSoon(reply);
                             }
                         });
        // A single-shot timer restarted on every progress or metadata change, so it fires only
        // after stallTimeout passes with no activity.
        bool stalled = false;
        QTimer stall;
        stall.setSingleShot(true);
        QObject::connect(&stall, &QTimer::timeout, reply.get(), [&stalled, reply = reply.get()] {
            stalled = true;
            abortSoon(reply);
        });
        stall.start(m_options.stallTimeout);
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &stall, [&stall] { stall.start(); });
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &stall, [&stall] { stall.start(); });

        PartFile part(partPath, failModelPart);
        bool started = false;
        std::optional<qint64> expectedTotal;
        qint64 limit = 0; // the most bytes the file may hold
        qint64 written = 0;
        // Aborts only a reply still running without error, so a finished or already failing reply
        // keeps its own error.
        const auto stopTransfer = [&] {
            if (!reply->isFinished() && reply->error() == QNetworkReply::NoError)
                reply->abort();
        };
        const auto discardPart = [&] { part.discard(); };
        while (true) {
            // The status is judged once, when it is known and either body bytes are waiting or the
            // reply is done; nothing is written to the part before this.
            if (!started && !insecureRedirect && !stalled
                && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
                && (reply->bytesAvailable() > 0 || reply->isFinished())) {
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                bool append = false;
                // A 206 counts only when a Range was sent, and its first byte must equal the
                // part's size, or the part is discarded. A 200, even to a Range request, starts
                // over and truncates the part.
                if (status == 206 && resumeFrom > 0) {
                    const auto range = parseContentRange(reply->rawHeader("Content-Range"));
                    if (!range || range->first != resumeFrom) {
                        stopTransfer();
                        discardPart();
                        throw WhisperEngineError(
                            QStringLiteral("The model server resumed the download at the wrong place"));
                    }
                    expectedTotal = range->total;
                    append = true;
                } else if (status == 200) {
                    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                    if (length.isValid())
                        expectedTotal = length.toLongLong();
                } else {
                    stopTransfer();
                    discardPart();
                    throw WhisperEngineError(QStringLiteral("The model server answered with status %1").arg(status));
                }
                // The catalogue's size counts before what the server states.
                if (source.size > 0)
                    expectedTotal = source.size;
                // With no total from either source, the limit falls back to the catalogue's
                // largest size plus its margin.
                limit = expectedTotal ? *expectedTotal : largestModelLimit();
                const qint64 have = append ? resumeFrom : 0;
                if (expectedTotal)
                    ensureSpace(*expectedTotal, have);
                try {
                    // Append for a verified resume, truncate otherwise; if the open fails, the
                    // transfer is stopped and the error passed on.
                    part.open(append ? PartFile::Mode::append : PartFile::Mode::truncate);
                } catch (const WhisperEngineError &) {
                    stopTransfer();
                    throw;
                }
                written = have;
                started = true;
            }
            if (started && reply->bytesAvailable() > 0) {
                const QByteArray bytes = reply->readAll();
                // More than the model is no model: it is not kept for resuming, nor is a part
                // that could not be written whole.
                if (written + bytes.size() > limit) {
                    stopTransfer();
                    part.discard();
                    throw WhisperEngineError(
                        QStringLiteral("The model server sent more than the %1 bytes expected").arg(limit));
                }
                try {
                    part.write(bytes);
                } catch (const WhisperEngineError &) {
                    stopTransfer();
                    part.discard();
                    throw;
                }
                written += bytes.size();
            }
            if (reply->isFinished())
                break;
            // Suspends until the reply shows activity; the loop then checks again for the start,
            // for data and for the end.
            co_await ReplyActivity(reply.get());
        }
        stall.stop();
        // Reached only when the reply has finished; what was written stays on disk for a later
        // resume unless a check below discards it.
        part.close();

        // The redirect and stall flags are checked before the reply's error, because both aborts
        // also leave an error on the reply.
        if (insecureRedirect)
            throw WhisperEngineError(
                QStringLiteral("The model download was redirected to an address that is not secure"));
        if (stalled)
            throw WhisperEngineError(QStringLiteral("The model download stalled"));
        if (reply->error() != QNetworkReply::NoError) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // An error status of 300 or more before any body discards the part; any other failure
            // keeps it for resuming.
            if (status >= 300 && !started) {
                // A refused redirect or an error status before any body: nothing to resume.
                discardPart();
                throw WhisperEngineError(QStringLiteral("The model server answered with status %1").arg(status));
            }
            throw WhisperEngineError(QStringLiteral("The model download failed: %1").arg(reply->errorString()));
        }
        if (!started)
            throw WhisperEngineError(QStringLiteral("The model server sent no answer"));
        // Qt may take a connection closed mid-body for the body's end.
        if (expectedTotal && written < *expectedTotal)
            throw WhisperEngineError(QStringLiteral("The model download was cut short"));
    }

    // The whole file is hashed on a thread of Qt's global pool, off the event loop.
    const QByteArray actual = co_await QtConcurrent::run(fileSha256, partPath);
    if (actual.isEmpty() || actual != source.sha256.toLower()) {
        ::unlink(QFile::encodeName(partPath).constData());
        throw WhisperEngineError(QStringLiteral("The downloaded model is damaged: its checksum does not match"));
    }
    const QString target = QDir(modelFolder).filePath(modelFileName);
    if (!QDir().mkpath(modelFolder))
        throw WhisperEngineError(QStringLiteral("Could not create the folder %1").arg(modelFolder));
    // Only a regular file of ours becomes the model; rename() replaces whatever has the
    // target's name without following it.
    partSize(partPath);
    // rename fails when source and target are on different file systems; the failure is reported
    // with errno's text.
    if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(target).constData()) != 0)
        throw WhisperEngineError(
            QStringLiteral("Could not move the model into %1: %2").arg(modelFolder, systemError(errno)));
}

} // namespace quill
