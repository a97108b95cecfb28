// Software updates: a feed of releases read at a user's request and on a schedule, and the
// download of one release, checked against the build's signing key, for the user to install.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quill {

// One release of the feed, as offered.
struct UpdateItem
{
    QString version; // digits and dots
    QUrl releasePage; // empty when the feed names none
    // The file to download; empty address when the release has none.
    QUrl downloadAddress;
    qint64 length = 0;
    QByteArray sha256; // of the file, 32 bytes
    // Ed25519 over the version, length and SHA-256 together, 64 bytes: the signed bytes say which
    // release the file is, so an older one can't be offered as another.
    QByteArray signature;

    bool hasDownload() const { return !downloadAddress.isEmpty(); }
    friend bool operator==(const UpdateItem &, const UpdateItem &) = default;
};

class Updater : public QObject
{
    Q_OBJECT

public:
    // The address of the feed a check reads; empty when this build has none.
    using FeedAddress = std::function<QUrl()>;

    using QObject::QObject;

    // Asked once at the start of every check, so a change of channel takes effect at the next.
    void setFeedAddress(FeedAddress feedAddress) { m_feedAddress = std::move(feedAddress); }

    // Begins the scheduled checks.
    virtual void start() = 0;
    // A check the user asked for: its outcome is reported whatever it is. During a scheduled
    // check it makes that one the user's.
    virtual void checkForUpdates() = 0;
    // Fetches the item's file, checks its signature, length and SHA-256, and reports where it is.
    virtual void downloadUpdate(const UpdateItem &item) = 0;
    // Ends the check or the download under way, reporting nothing more of it.
    virtual void cancel() = 0;
    // False while a check or a download runs, and in a build without a feed.
    virtual bool canCheckForUpdates() const = 0;

    // The build's public key, standard base64 of its 32 bytes; none when it isn't one.
    static std::optional<QByteArray> publicKeyFromBase64(const QString &base64);

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    // userInitiated: whether the user asked for the check, else it is a scheduled one.
    void updateFound(const quill::UpdateItem &item, bool userInitiated);
    void updateNotFound(bool userInitiated);
    void checkFailed(const QString &reason, bool userInitiated);
    void downloadProgress(qint64 received, qint64 total);
    // The file's length and signature are good; nothing has been run or opened.
    void updateDownloaded(const quill::UpdateItem &item, const QString &filePath);
    // The file is gone.
    void downloadFailed(const QString &reason);

protected:
    QUrl feedAddress() const { return m_feedAddress ? m_feedAddress() : QUrl(); }

private:
    FeedAddress m_feedAddress;
};

} // namespace quill
