/*
 * Checks an RSS update feed and downloads a signed release. checkForUpdates() or the schedule
 * timer calls beginCheck(), which runs runCheck without waiting for it, and downloadUpdate() runs
 * runDownload the same way. Both fetch through transfer(), which hands body bytes to a sink and
 * keeps the live reply in m_reply. Each operation takes a new m_serial and a weak copy of m_life,
 * and after every wait it compares both, so cancel(), a newer operation or the destructor silence
 * an older one. setBusy() holds m_checking and m_downloading and signals only when
 * canCheckForUpdates changes.
 */
#include "platform/linux/update/FeedUpdater.h"

#include "platform/ReplyActivity.h"
#include "platform/linux/system/PartFile.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <QtConcurrent>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// A failure the user is told about, in their words.
struct UpdateFailure
{
    // Shown as it stands in checkFailed or downloadFailed.
    QString reason;
};

// The operation was cancelled or its updater is gone: nothing more is reported.
struct Cancelled
{
};

// Awaits the task to its end, so whatever it throws stops here.
QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // Every outcome is reported by the operation itself; nothing else may escape a slot.
    }
}

// Starts the task through runDetached and returns without waiting; results arrive only through the
// operation's own signals.
void detach(QCoro::Task<> task) { [[maybe_unused]] auto running = runDetached(std::move(task)); }

// Scheme and host only, any port: a name such as localhost doesn't count.
bool isLoopbackHttp(const QUrl &url) { return url.scheme() == u"http" && url.host() == u"127.0.0.1"; }

bool isAllowedAddress(const QUrl &url, bool allowLoopbackHttp)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == u"https" || (allowLoopbackHttp && isLoopbackHttp(url));
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The reply of one transfer: what it connected goes with it, and it is deleted from the event
// loop, also when its manager has already taken it down.
struct ReplyHolder
{
    // QPointer becomes null if the manager deletes the reply first, so the destructor touches
    // nothing freed.
    QPointer<QNetworkReply> reply;
    ~ReplyHolder()
    {
        if (!reply)
            return;
        // Disconnecting before abort() keeps the reply from running lambdas that refer to
        // transfer()'s locals, which are gone by then.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
};

// Queued, so the abort happens after the current handler returns, not inside a signal the reply is
// still emitting.
void abortSoon(QNetworkReply *reply) { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); }

// How a failure of the download's part file reads; the part lies under a hidden name of its own
// until it is verified.
[[noreturn]] void failUpdatePart(PartFile::Problem problem, const QString &path, const QString &reason)
{
    // Only a write failure has no folder to name; open and ownership failures name the folder.
    if (problem == PartFile::Problem::write)
        throw UpdateFailure {QStringLiteral("The update couldn't be saved: %1").arg(reason)};
    // A new file only, so nothing but the system's refusal is expected at the name.
    throw UpdateFailure {
        QStringLiteral("The update couldn't be saved in %1: %2")
            .arg(QFileInfo(path).path(),
                 problem == PartFile::Problem::notOurs ? QStringLiteral("not a file of yours") : reason)};
}

// The folder of downloads, private to the user; a link or someone else's folder there is refused.
void prepareFolder(const QString &folder)
{
    // mkpath may succeed through a link, so the lstat below decides whether the folder is usable.
    if (!QDir().mkpath(folder))
        throw UpdateFailure {QStringLiteral("The folder %1 couldn't be created.").arg(folder)};
    const QByteArray name = QFile::encodeName(folder);
    struct stat status
    {
    };
    // lstat, not stat, so a link at the name fails S_ISDIR and is refused.
    if (::lstat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        throw UpdateFailure {QStringLiteral("%1 is not a folder of yours.").arg(folder)};
    // Only the permission bits are compared; 0755, for example, is tightened to 0700, and a failed
    // chmod is reported with errno's text.
    if ((status.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0)
        throw UpdateFailure {
            QStringLiteral("The folder %1 couldn't be made private: %2").arg(folder, systemError(errno))};
}

// Unfinished downloads of earlier runs: only one download runs at a time.
void removeStaleParts(const QString &folder)
{
    const QDir dir(folder);
    // The Hidden filter is needed because part names start with a dot; unlink failures are
    // ignored.
    for (const QString &name : dir.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System))
        ::unlink(QFile::encodeName(dir.filePath(name)).constData());
}

// Digits of one version number without leading zeros, so that numbers of any size compare.
QStringView significant(QStringView digits)
{
    // Skips leading zeros but always keeps the last digit: "007" gives "7", and "000" gives "0".
    qsizetype start = 0;
    while (start < digits.size() - 1 && digits[start] == u'0')
        ++start;
    return digits.mid(start);
}

std::optional<UpdateItem> readItem(QXmlStreamReader &reader, bool allowLoopbackHttp)
{
    std::optional<QString> version;
    std::optional<QString> signature;
    std::optional<QString> digest;
    std::optional<QString> link;
    std::optional<std::pair<QString, QString>> enclosure; // address and length
    // A child seen twice invalidates the whole item instead of letting the last copy win.
    bool repeated = false;
    const auto take = [&repeated](auto &slot, auto value) {
        repeated = repeated || slot.has_value();
        slot = std::move(value);
    };
    // Reads only the item's direct children; every branch consumes its element to the end tag, so
    // the next read stays at this level.
    while (reader.readNextStartElement()) {
        const QStringView ns = reader.namespaceUri();
        const QStringView name = reader.name();
        if (ns.isEmpty() && name == u"link") {
            // Text from nested elements is skipped, so markup inside the link can't add to it.
            take(link, reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
        } else if (ns.isEmpty() && name == u"enclosure") {
            const QXmlStreamAttributes attributes = reader.attributes();
            take(enclosure,
                 std::pair {attributes.value(QLatin1String("url")).toString().trimmed(),
                            attributes.value(QLatin1String("length")).toString().trimmed()});
            reader.skipCurrentElement();
        } else if (ns == FeedUpdater::feedNamespace && name == u"version") {
            take(version, reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
        } else if (ns == FeedUpdater::feedNamespace && name == u"edSignature") {
            take(signature, reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
        } else if (ns == FeedUpdater::feedNamespace && name == u"sha256") {
            take(digest, reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
        } else {
            reader.skipCurrentElement();
        }
    }
    // Every item needs a version that passes isVersion before it can be compared.
    if (repeated || !version || !FeedUpdater::isVersion(*version))
        return std::nullopt;

    UpdateItem item;
    item.version = *version;
    if (link) {
        const QUrl page(*link, QUrl::StrictMode);
        // The release page must be HTTPS even when loopback HTTP is allowed for the download.
        if (!page.isValid() || page.scheme() != u"https" || page.host().isEmpty())
            return std::nullopt;
        item.releasePage = page;
    }
    if (enclosure) {
        const QUrl address(enclosure->first, QUrl::StrictMode);
        // Up to 15 digits keeps the length within qint64; a sign, spaces or an empty value fail.
        static const QRegularExpression lengthPattern(QStringLiteral("^[0-9]{1,15}$"));
        if (!isAllowedAddress(address, allowLoopbackHttp) || !lengthPattern.match(enclosure->second).hasMatch())
            return std::nullopt;
        const qint64 length = enclosure->second.toLongLong();
        // A download needs both a signature and a digest; an enclosure without them drops the
        // item.
        if (length <= 0 || !signature || !digest)
            return std::nullopt;
        // AbortOnBase64DecodingErrors makes stray characters fail the decoding instead of being
        // skipped.
        const auto decoded
            = QByteArray::fromBase64Encoding(signature->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // crypto_sign_BYTES is the size of a detached Ed25519 signature.
        if (!decoded || decoded.decoded.size() != crypto_sign_BYTES)
            return std::nullopt;
        static const QRegularExpression digestPattern(QStringLiteral("^[0-9A-Fa-f]{64}$"));
        // 64 hex digits are the 32 bytes of a SHA-256 digest.
        if (!digestPattern.match(*digest).hasMatch())
            return std::nullopt;
        item.downloadAddress = address;
        item.length = length;
        item.sha256 = QByteArray::fromHex(digest->toLatin1());
        item.signature = decoded.decoded;
    }
    // An item that offers nothing to fetch or read is no release.
    if (!item.hasDownload() && item.releasePage.isEmpty())
        return std::nullopt;
    return item;
}

} // namespace

FeedUpdater::FeedUpdater(Options options, QObject *parent)
    : Updater(parent)
    , m_options(std::move(options))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    // An empty option falls back to the application's own version.
    if (m_options.currentVersion.isEmpty())
        m_options.currentVersion = QCoreApplication::applicationVersion();
    // Downloads go under the generic cache location unless a folder is given.
    if (m_options.downloadFolder.isEmpty())
        m_options.downloadFolder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + QStringLiteral("/Quillbend/updates");
    // Anything but plain HTTP to 127.0.0.1 is no test base and is ignored.
    if (!isLoopbackHttp(m_options.loopbackBase))
        m_options.loopbackBase = QUrl();
    // Single-shot and restarted on each timeout, so the first wait (firstCheckDelay, set in
    // start()) can differ from the later ones (checkInterval).
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, [this] {
        m_schedule.start(m_options.checkInterval);
        // A scheduled check is skipped, not queued, while another operation runs, and it is never
        // user-initiated.
        if (!m_checking && !m_downloading && !feedAddress().isEmpty())
            beginCheck(false);
    });
}

FeedUpdater::~FeedUpdater()
{
    // An operation resumed from here on finds the updater gone and only cleans up after itself.
    m_life.reset();
    // A new serial as well, so a check that compares only the serial also stops.
    ++m_serial;
    if (m_reply)
        m_reply->abort();
}

void FeedUpdater::start()
{
    m_schedule.start(m_options.firstCheckDelay);
    // Refreshes m_lastCanCheck with unchanged flags and signals if it differs from the earlier
    // value.
    setBusy(m_checking, m_downloading);
}

void FeedUpdater::checkForUpdates()
{
    if (m_downloading)
        return;
    if (m_checking) {
        // A user's request during a scheduled check marks that running check as the user's, so its
        // result is reported as user-initiated.
        m_userCheck = true;
        return;
    }
    beginCheck(true);
}

void FeedUpdater::beginCheck(bool userInitiated)
{
    // The new serial makes any earlier operation stop reporting.
    const quint64 serial = ++m_serial;
    m_userCheck = userInitiated;
    setBusy(true, false);
    detach(runCheck(serial));
}

void FeedUpdater::downloadUpdate(const UpdateItem &item)
{
    if (m_downloading)
        return;
    // A scheduled check that runs meanwhile has nothing left to offer.
    if (m_reply)
        abortSoon(m_reply);
    // Once m_downloading is set, checks and further downloads are refused until setBusy clears it.
    const quint64 serial = ++m_serial;
    setBusy(false, true);
    detach(runDownload(serial, item));
}

void FeedUpdater::cancel()
{
    // The running operation sees the changed serial after its next wait and throws Cancelled; the
    // abort is queued so it doesn't run inside a reply's own signal.
    ++m_serial;
    if (m_reply)
        abortSoon(m_reply);
    setBusy(false, false);
}

bool FeedUpdater::canCheckForUpdates() const { return !m_checking && !m_downloading && !feedAddress().isEmpty(); }

void FeedUpdater::setBusy(bool checking, bool downloading)
{
    m_checking = checking;
    m_downloading = downloading;
    const bool canCheck = canCheckForUpdates();
    // Signals only on a change. For example, a check ending with no feed address keeps the value
    // false and emits nothing.
    if (canCheck == m_lastCanCheck)
        return;
    m_lastCanCheck = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

bool FeedUpdater::isAllowed(const QUrl &address) const
{
    // Loopback HTTP is allowed exactly when a test base passed the constructor's check.
    return isAllowedAddress(address, !m_options.loopbackBase.isEmpty());
}

QCoro::Task<> FeedUpdater::runCheck(quint64 serial)
{
    // A weak copy: it expires when the destructor resets m_life, and it is read only after waits.
    const std::weak_ptr<int> life = m_life;
    std::optional<UpdateItem> offer;
    QString failure;
    try {
        QUrl address = feedAddress();
        if (address.isEmpty())
            throw UpdateFailure {noFeedText};
        // Only scheme, host and port are replaced; the feed's path and query are kept.
        if (!m_options.loopbackBase.isEmpty()) {
            address.setScheme(m_options.loopbackBase.scheme());
            address.setHost(m_options.loopbackBase.host());
            address.setPort(m_options.loopbackBase.port());
        }
        QByteArray feed;
        const std::function<void(const QByteArray &)> collect = [&feed](const QByteArray &bytes) { feed += bytes; };
        // maxFeedBytes caps the feed; transfer throws Cancelled or UpdateFailure, and both are
        // caught below.
        co_await transfer(serial, address, maxFeedBytes, collect);
        const std::optional<QList<UpdateItem>> items = readFeed(feed, !m_options.loopbackBase.isEmpty());
        if (!items)
            throw UpdateFailure {QStringLiteral("The update feed couldn't be read.")};
        // A file whose signature doesn't name this release would pass for it: such an item
        // counts for nothing, so it can't hide the newest real one either. Without a key nothing
        // is downloaded anyway.
        const std::optional<QByteArray> publicKey = publicKeyFromBase64(m_options.publicKey);
        // Keeps the highest version above the current one. With current 1.2 and items 1.3, 1.10
        // and 1.2.0, 1.10 is offered: parts compare as numbers, and 1.2.0 equals 1.2, so it is not
        // newer.
        for (const UpdateItem &item : *items) {
            if (item.hasDownload() && publicKey && !verifyRelease(item, *publicKey))
                continue;
            if (compareVersions(item.version, m_options.currentVersion) > 0
                && (!offer || compareVersions(item.version, offer->version) > 0))
                offer = item;
        }
    } catch (const Cancelled &) {
        co_return;
    } catch (const UpdateFailure &error) {
        failure = error.reason;
    }
    // A cancelled or superseded check reports nothing and leaves the busy flags to whichever
    // operation took over.
    if (life.expired() || serial != m_serial)
        co_return;
    // Read before setBusy, which later checks may change through checkForUpdates.
    const bool userInitiated = m_userCheck;
    setBusy(false, false);
    if (!failure.isEmpty())
        Q_EMIT checkFailed(failure, userInitiated);
    else if (offer)
        Q_EMIT updateFound(*offer, userInitiated);
    else
        Q_EMIT updateNotFound(userInitiated);
}

QCoro::Task<> FeedUpdater::runDownload(quint64 serial, UpdateItem item)
{
    const std::weak_ptr<int> life = m_life;
    // Reports only while the updater lives and this download is still the current operation.
    const auto fail = [this, &life, serial](const QString &reason) {
        if (life.expired() || serial != m_serial)
            return;
        setBusy(false, false);
        Q_EMIT downloadFailed(reason);
    };
    const std::optional<QByteArray> publicKey = publicKeyFromBase64(m_options.publicKey);
    if (!publicKey) {
        fail(QStringLiteral("This build has no key to verify updates with, so none can be downloaded."));
        co_return;
    }
    // The item is checked again in full, since downloadUpdate accepts any UpdateItem, not only one
    // from readFeed.
    if (!isVersion(item.version) || !item.hasDownload() || item.length <= 0
        || item.signature.size() != crypto_sign_BYTES || item.sha256.size() != crypto_hash_sha256_BYTES) {
        fail(QStringLiteral("This update has no file to download."));
        co_return;
    }
    // Equal or older versions are refused, so the same or an earlier release is never fetched.
    if (compareVersions(item.version, m_options.currentVersion) <= 0) {
        fail(QStringLiteral("Version %1 is not newer than this one (%2).").arg(item.version, m_options.currentVersion));
        co_return;
    }
    // The signature is checked before any byte is fetched.
    if (!verifyRelease(item, *publicKey)) {
        fail(QStringLiteral("The update's signature doesn't match; nothing was downloaded."));
        co_return;
    }

    const QString folder = m_options.downloadFolder;
    const QString finalPath = QDir(folder).filePath(fileNameFor(item));
    // Hidden, and of this download alone: a cancelled one still cleaning up never touches it.
    PartFile part(QDir(folder).filePath(QLatin1Char('.') + fileNameFor(item) + QLatin1Char('-')
                                        + QString::number(serial) + QStringLiteral(".part")),
                  failUpdatePart);
    // Bytes counted by transfer, compared with the announced length once the part is closed.
    qint64 received = 0;
    try {
        // Stale parts are removed before this part is created, so its own file is never among
        // them.
        prepareFolder(folder);
        removeStaleParts(folder);
        // Mode::create fails if anything, a link included, is already at the name.
        part.open(PartFile::Mode::create);
        const qint64 total = item.length;
        qint64 written = 0;
        const std::function<void(const QByteArray &)> write
            = [this, &part, &life, &written, total, serial](const QByteArray &bytes) {
                  part.write(bytes);
                  written += bytes.size();
                  if (!life.expired() && serial == m_serial)
                      Q_EMIT downloadProgress(written, total);
              };
        // The announced length is the limit, so a longer body is refused at its first byte past
        // it.
        received = co_await transfer(serial, item.downloadAddress, total, write);
    } catch (const Cancelled &) {
        // A cancelled download removes its own part, still under its own serial's name.
        part.discard();
        co_return;
    } catch (const UpdateFailure &error) {
        part.discard();
        fail(error.reason);
        co_return;
    }
    // The descriptor is closed before hashing; fileDigest reads the file again by its name.
    part.close();
    // Qt may take a connection closed mid-body for the body's end.
    if (received != item.length) {
        part.discard();
        fail(QStringLiteral("The update's file is shorter than the feed announced; it was deleted."));
        co_return;
    }

    // The signature is over the digest: the file is the signed one when its digest is.
    const std::optional<QByteArray> digest = co_await QtConcurrent::run(&FeedUpdater::fileDigest, part.path());
    // The hash runs on a pool thread, and the updater may have been destroyed or the operation
    // cancelled meanwhile.
    if (life.expired() || serial != m_serial) {
        part.discard();
        co_return;
    }
    // A file that couldn't be read (nullopt) counts as a mismatch too.
    if (!digest || *digest != item.sha256) {
        part.discard();
        fail(QStringLiteral("The update's signature doesn't match; the file was deleted."));
        co_return;
    }
    // rename() replaces an earlier download of the same name and never follows a link there.
    if (::rename(QFile::encodeName(part.path()).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        // errno is saved first because discard()'s unlink may change it.
        const int error = errno;
        part.discard();
        fail(QStringLiteral("The update couldn't be saved as %1: %2").arg(finalPath, systemError(error)));
        co_return;
    }
    // Busy is cleared before the signal, so a handler can start a check at once.
    setBusy(false, false);
    Q_EMIT updateDownloaded(item, finalPath);
}

QCoro::Task<qint64> FeedUpdater::transfer(quint64 serial, QUrl address, qint64 limit,
                                          std::function<void(const QByteArray &)> sink)
{
    // Compared after each wait in the loop below; transfer never touches members once it has
    // expired.
    const std::weak_ptr<int> life = m_life;
    if (!isAllowed(address))
        throw UpdateFailure {QStringLiteral("The update address is not secure: %1").arg(address.toDisplayString())};
    const bool allowLoopbackHttp = !m_options.loopbackBase.isEmpty();

    QNetworkRequest request(address);
    // With UserVerifiedRedirectPolicy, Qt waits for redirectAllowed before each hop, so the lambda
    // below approves or aborts every redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    // The bytes as published, which the length and signature are about.
    request.setRawHeader("Accept-Encoding", "identity");
    // The holder is declared before the locals the lambdas capture, so it is destroyed after them
    // and disconnects the reply on every way out.
    ReplyHolder holder {m_network->get(request)};
    QNetworkReply *reply = holder.reply;
    // Lets cancel() and downloadUpdate() abort this reply.
    m_reply = reply;

    // Set by the redirect lambda and read after the loop, so the cause of the abort can be told
    // apart.
    bool insecureRedirect = false;
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [reply, &insecureRedirect, allowLoopbackHttp](const QUrl &target) {
                         // Redirects stay as secure as the first address had to be.
                         if (isAllowedAddress(target, allowLoopbackHttp)) {
                             Q_EMIT reply->redirectAllowed();
                         } else {
                             insecureRedirect = true;
                             abortSoon(reply);
                         }
                     });
    bool stalled = false;
    // Restarted by each progress or header change; it fires only after stallTimeout with neither.
    QTimer stall;
    stall.setSingleShot(true);
    QObject::connect(&stall, &QTimer::timeout, reply, [&stalled, reply] {
        stalled = true;
        abortSoon(reply);
    });
    stall.start(m_options.stallTimeout);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &stall, [&stall] { stall.start(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &stall, [&stall] { stall.start(); });

    // The limit tells which transfer runs: exactly maxFeedBytes means the feed; any other value is
    // a download's announced length.
    const QString tooLarge = limit == maxFeedBytes
        ? QStringLiteral("The update feed is larger than 1 MiB.")
        : QStringLiteral("The update's file is larger than the feed announced; it was deleted.");
    bool started = false;
    qint64 received = 0;
    // Each pass handles what has arrived, then waits for the reply's next activity until it has
    // finished and its body is read.
    while (true) {
        // The status is judged once it is known and either body bytes are waiting or the reply has
        // ended, never after an abort of this function's own.
        if (!started && !insecureRedirect && !stalled
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
            && (reply->bytesAvailable() > 0 || reply->isFinished())) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Any status but 200 fails; redirects have already been followed by the time a final
            // status is read.
            if (status != 200) {
                reply->abort();
                throw UpdateFailure {QStringLiteral("The update server answered with status %1.").arg(status)};
            }
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            // A declared length over the limit fails before any byte is read: with a limit of
            // 1000, a Content-Length of 1001 aborts at once.
            if (length.isValid() && length.toLongLong() > limit) {
                reply->abort();
                throw UpdateFailure {tooLarge};
            }
            started = true;
        }
        if (started && reply->bytesAvailable() > 0) {
            const QByteArray bytes = reply->readAll();
            // Stops at the first byte past the limit.
            if (received + bytes.size() > limit) {
                reply->abort();
                throw UpdateFailure {tooLarge};
            }
            // A failing sink (a full disk, say) aborts the reply before its error leaves the loop.
            try {
                sink(bytes);
            } catch (const UpdateFailure &) {
                reply->abort();
                throw;
            }
            received += bytes.size();
        }
        // The sink may run the event loop (a modal progress window does): the rest of the body
        // and the end can arrive during it, so the end counts only once the body is read.
        if (reply->isFinished() && (!started || reply->bytesAvailable() == 0))
            break;
        // After the wait the updater may be gone or the operation superseded; both end as
        // Cancelled.
        co_await ReplyActivity(reply);
        if (life.expired() || serial != m_serial)
            throw Cancelled {};
    }
    stall.stop();

    // Aborts of this function's own are reported first, since they also leave an error on the
    // reply.
    if (insecureRedirect)
        throw UpdateFailure {QStringLiteral("The update server redirected to an address that is not secure.")};
    if (stalled)
        throw UpdateFailure {QStringLiteral("The update server stopped sending.")};
    if (reply->error() != QNetworkReply::NoError) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply that ended with a status of 300 or more before the body started is reported by
        // that status.
        if (!started && status.isValid() && status.toInt() >= 300)
            throw UpdateFailure {QStringLiteral("The update server answered with status %1.").arg(status.toInt())};
        throw UpdateFailure {QStringLiteral("The update server couldn't be reached: %1").arg(reply->errorString())};
    }
    // The reply finished without an error but never had a status with a body or an end to judge.
    if (!started)
        throw UpdateFailure {QStringLiteral("The update server sent no answer.")};
    co_return received;
}

QString FeedUpdater::fileNameFor(const UpdateItem &item)
{
    // With version 2.1 and an address ending in app.tar.gz, the name is the prefix with 2.1.gz:
    // only the last extension is kept, when it is 1 to 16 letters or digits, and dot > 0 skips a
    // leading-dot name.
    QString name = QStringLiteral("quillbend-parlex-") + item.version;
    const QString published = item.downloadAddress.fileName();
    const qsizetype dot = published.lastIndexOf(QLatin1Char('.'));
    static const QRegularExpression alphanumeric(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    if (dot > 0 && alphanumeric.match(published.mid(dot + 1)).hasMatch())
        name += QLatin1Char('.') + published.mid(dot + 1);
    return name;
}

bool FeedUpdater::isVersion(const QString &text)
{
    // One to eight dot-separated numbers of up to 20 digits each: "1.2.3" passes, while "v1.2",
    // "1..2" and "1.2-beta" fail.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,20}(\\.[0-9]{1,20}){0,7}$"));
    return pattern.match(text).hasMatch();
}

int FeedUpdater::compareVersions(const QString &a, const QString &b)
{
    const QList<QStringView> left = QStringView(a).split(u'.');
    const QList<QStringView> right = QStringView(b).split(u'.');
    // Missing parts count as 0 and leading zeros are dropped; a longer digit string is larger,
    // else the digits compare in order. "1.10" against "1.9" gives 1, and "1.0" equals "1".
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QStringView x = significant(i < left.size() ? left[i] : QStringView(u"0"));
        const QStringView y = significant(i < right.size() ? right[i] : QStringView(u"0"));
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (const int order = x.compare(y); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<QList<UpdateItem>> FeedUpdater::readFeed(const QByteArray &xml, bool allowLoopbackHttp)
{
    // Returns nullopt for a malformed feed, and an empty list for one with no usable items.
    QXmlStreamReader reader(xml);
    // No document type: nothing in the feed is declared, expanded or fetched.
    while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) {
        // A DTD before the root ends the read at once.
        if (reader.tokenType() == QXmlStreamReader::DTD)
            return std::nullopt;
    }
    // The root must be rss in no namespace; its first start element is checked.
    if (reader.tokenType() != QXmlStreamReader::StartElement || reader.name() != u"rss"
        || !reader.namespaceUri().isEmpty())
        return std::nullopt;
    QList<UpdateItem> items;
    // Every channel under the root is read, and other children are skipped.
    while (reader.readNextStartElement()) {
        if (reader.name() != u"channel" || !reader.namespaceUri().isEmpty()) {
            reader.skipCurrentElement();
            continue;
        }
        while (reader.readNextStartElement()) {
            if (reader.name() == u"item" && reader.namespaceUri().isEmpty()) {
                // An invalid item is dropped without failing the feed.
                if (std::optional<UpdateItem> item = readItem(reader, allowLoopbackHttp))
                    items.append(*item);
            } else {
                reader.skipCurrentElement();
            }
        }
    }
    // An XML error anywhere fails the whole feed, including items already read.
    if (reader.hasError())
        return std::nullopt;
    return items;
}

// The version passes isVersion before use here, so toLatin1 loses nothing; the digest is written
// as lowercase hex.
QByteArray FeedUpdater::releaseStatement(const QString &version, qint64 length, const QByteArray &sha256)
{
    // Line by line, each field named, under a heading of its own: no other signed text of the
    // key reads as one.
    return "quillbend-parlex release\nversion " + version.toLatin1() + "\nlength " + QByteArray::number(length)
        + "\nsha256 " + sha256.toHex() + '\n';
}

bool FeedUpdater::verifyRelease(const UpdateItem &item, const QByteArray &publicKey)
{
    // Sizes are checked first because libsodium reads fixed lengths from these raw pointers.
    if (item.signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES
        || item.sha256.size() != crypto_hash_sha256_BYTES || !isVersion(item.version) || sodium_init() < 0)
        return false;
    // The statement is rebuilt from the item's fields, so a changed version, length or digest
    // fails the signature.
    const QByteArray statement = releaseStatement(item.version, item.length, item.sha256);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(item.signature.constData()),
                                       reinterpret_cast<const unsigned char *>(statement.constData()),
                                       static_cast<unsigned long long>(statement.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
        == 0;
}

// Static and free of members, so it can run on a pool thread while the updater changes.
std::optional<QByteArray> FeedUpdater::fileDigest(const QString &path)
{
    if (sodium_init() < 0)
        return std::nullopt;
    int fd;
    do {
        // As in PartFile: no link followed, and no wait on a FIFO.
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    struct stat status
    {
    };
    // An empty file fails here: mmap takes no zero length, and an announced length is always above
    // zero.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<size_t>(status.st_size);
    // The mapping stays valid after its descriptor is closed, so the descriptor is closed at once.
    void *data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
        return std::nullopt;
    ::madvise(data, size, MADV_SEQUENTIAL);
    // libsodium fills all 32 bytes, so the buffer needs no initial value.
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(digest.data()), static_cast<const unsigned char *>(data),
                       static_cast<unsigned long long>(size));
    ::munmap(data, size);
    return digest;
}

} // namespace quill
