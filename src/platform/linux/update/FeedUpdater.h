// Updates from an RSS feed of releases: checks it over HTTPS a minute after start, then daily and
// at the user's request, and downloads an offered release into the cache folder. A release with a
// file carries the file's length and SHA-256 and an Ed25519 signature over them and its version
// (releaseStatement): a release whose signature isn't the build key's is not offered, one not
// newer than the running version is not fetched, and a file is kept only when its length and
// digest are the signed ones. Nothing downloaded is ever run, unpacked or installed: the user
// installs it.
#pragma once

#include "platform/Updater.h"

#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace quill {

struct FeedUpdaterOptions
{
    // The build's Ed25519 public key, base64; without a usable one nothing is downloaded.
    QString publicKey {};
    // The running version; empty: the application's.
    QString currentVersion {};
    // Where downloads go; empty: $XDG_CACHE_HOME/Quillbend/updates.
    QString downloadFolder {};
    // No byte for this long ends a transfer.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds firstCheckDelay = std::chrono::minutes(1);
    std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    // Tests only: an "http://127.0.0.1:<port>" that every feed address is sent to instead of
    // its own host; plain HTTP to 127.0.0.1 is then allowed, for the feed and its files.
    QUrl loopbackBase {};
};

class FeedUpdater final : public Updater
{
    Q_OBJECT

public:
    using Options = FeedUpdaterOptions;

    static constexpr qint64 maxFeedBytes = 1024 * 1024;
    static inline const QString feedNamespace = QStringLiteral("urn:quillbend:update:1");
    static inline const QString noFeedText = QStringLiteral("This build doesn't check for updates.");

    explicit FeedUpdater(Options options = {}, QObject *parent = nullptr);
    ~FeedUpdater() override;

    void start() override;
    void checkForUpdates() override;
    void downloadUpdate(const UpdateItem &item) override;
    void cancel() override;
    bool canCheckForUpdates() const override;

    QString downloadFolder() const { return m_options.downloadFolder; }
    // "quillbend-parlex-<version>", with the suffix of the file's address when it is alphanumeric.
    static QString fileNameFor(const UpdateItem &item);
    // Negative, zero or positive as a is older than, the same as or newer than b; number by
    // number, a missing number counting as 0 (1.10 > 1.9, 1.2 == 1.2.0).
    static int compareVersions(const QString &a, const QString &b);
    static bool isVersion(const QString &text);
    // The valid items of a feed in its order, others skipped; none when it is no RSS document.
    static std::optional<QList<UpdateItem>> readFeed(const QByteArray &xml, bool allowLoopbackHttp);
    // The bytes a release's signature is over: its version, length and SHA-256 together.
    static QByteArray releaseStatement(const QString &version, qint64 length, const QByteArray &sha256);
    // Whether the item's signature is the key's over its statement.
    static bool verifyRelease(const UpdateItem &item, const QByteArray &publicKey);
    // The SHA-256 of a regular file, read through a read-only mapping; none when it can't be
    // read. Blocking.
    static std::optional<QByteArray> fileDigest(const QString &path);

private:
    QCoro::Task<> runCheck(quint64 serial);
    QCoro::Task<> runDownload(quint64 serial, UpdateItem item);
    // Streams a GET's body into sink, at most limit bytes; throws UpdateFailure.
    QCoro::Task<qint64> transfer(quint64 serial, QUrl address, qint64 limit,
                                 std::function<void(const QByteArray &)> sink);
    bool isAllowed(const QUrl &address) const;
    void beginCheck(bool userInitiated);
    void setBusy(bool checking, bool downloading);

    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QTimer m_schedule;
    bool m_checking = false;
    bool m_downloading = false;
    bool m_userCheck = false;
    bool m_lastCanCheck = false;
    // Each check or download takes the next; a cancelled one finds it changed.
    quint64 m_serial = 0;
    QPointer<QNetworkReply> m_reply;
    // Gone with the updater: an operation resumed after it ended touches nothing of it.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace quill
