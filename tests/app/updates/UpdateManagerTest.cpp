// The update manager: the channel and its feed, the can-check value through the event loop, the
// build settings' warnings, the windows of a check over a fake updater, and, over the feed updater
// and a local web service, what "Install Update" opens and what a build without feeds requests.
#include "app/updates/UpdateManager.h"

#include "app/shell/ShellRig.h"

#include "platform/KeyValueStore.h"
#include "platform/linux/update/FeedUpdater.h"
#include "support/FakeUpdater.h"
#include "support/FakeUrlOpener.h"
#include "support/FakeWebService.h"
#include "support/SignedUpdateFeed.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const UpdateSettings releaseSettings {
    QStringLiteral("releases.quillbend.example"), QStringLiteral("cdn.quillbend.example"), {}};
const QString releasePage = QStringLiteral("https://quillbend.example/releases/1.5.0");

// Reads what the manager's current window shows: a message box's main text, a progress dialog's
// label, or an empty string when there is no window or it is some other widget. The tests use it
// for exact checks and also poll it through waitUntil.
QString windowText(const UpdateManager &manager)
{
    if (auto *box = qobject_cast<QMessageBox *>(manager.window()))
        return box->text();
    if (auto *progress = qobject_cast<QProgressDialog *>(manager.window()))
        return progress->labelText();
    return {};
}

// The text with the reason under it, for a failure's message.
QString windowDetails(const UpdateManager &manager)
{
    // The informative text holds the reason passed to checkFailed (see the test at 271), so
    // joining it lets an assertion message show why a flow ended instead of only that it did.
    if (auto *box = qobject_cast<QMessageBox *>(manager.window()))
        return box->text() + QLatin1Char('\n') + box->informativeText();
    return windowText(manager);
}

// Collects the texts of a window's buttons in order, so a test can assert the exact set of choices
// offered.
QStringList buttonTexts(QWidget *window)
{
    QStringList texts;
    // A message box is read through buttons(), which lists only its own buttons. Any other widget
    // contributes every descendant button, and a null window yields an empty list.
    if (auto *box = qobject_cast<QMessageBox *>(window)) {
        for (QAbstractButton *button : box->buttons())
            texts << button->text();
    } else if (window) {
        for (QAbstractButton *button : window->findChildren<QAbstractButton *>())
            texts << button->text();
    }
    return texts;
}

// Clicks the first descendant button whose text matches exactly. It returns false when there is no
// window or no such button, so callers wrap it in ASSERT_TRUE and stop before reading state that a
// missed click never changed.
bool click(QWidget *window, const QString &text)
{
    if (!window)
        return false;
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (button->text() == text) {
            button->click();
            return true;
        }
    }
    return false;
}

// Builds an offer for the given version. With withFile it also gets a download address, a length
// of 1000 and a 64-byte signature. That file part decides whether the offer shows "Install Update"
// (test at 293) or "View Release Page" (test at 310).
UpdateItem offerOf(const QString &version, bool withFile, const QString &page = releasePage)
{
    UpdateItem item;
    item.version = version;
    item.releasePage = QUrl(page);
    if (withFile) {
        item.downloadAddress = QUrl(QStringLiteral("https://cdn.quillbend.example/parlex-%1.deb").arg(version));
        item.length = 1000;
        item.signature = QByteArray(64, 's');
    }
    return item;
}

// A manager over the fake updater.
struct FakeRig
{
    // Each rig builds its manager at construction over its own store, fake updater, opener and
    // activation policy. The manager is declared last, so it is destroyed first and never outlives
    // the objects it points at.
    explicit FakeRig(UpdateSettings settings = releaseSettings) { manager = make(std::move(settings)); }

    std::unique_ptr<UpdateManager> make(UpdateSettings settings)
    {
        UpdateManager::Services services;
        services.defaults = &defaults;
        services.updater = &updater;
        services.urlOpener = &opener;
        services.activation = &activation;
        services.settings = std::move(settings);
        // The fixed current version that appears as "you have 1.4.2" in the offer text checked at
        // 294.
        services.currentVersion = QStringLiteral("1.4.2");
        return std::make_unique<UpdateManager>(std::move(services));
    }

    InMemoryKeyValueStore defaults;
    FakeUpdater updater;
    FakeUrlOpener opener;
    ActivationPolicy activation;
    std::unique_ptr<UpdateManager> manager;
};

// Only the exact stored bytes "beta" select beta. A different case, a leading space, another name
// or non-text bytes all fall back to stable. Creating the manager starts the updater once on the
// matching feed and leaves the stored value untouched, including when it is absent.
TEST(UpdateChannelTest, OnlyExactlyBetaIsBetaAndNothingIsWrittenAtCreation)
{
    struct Case
    {
        std::optional<QByteArray> stored;
        UpdateChannel channel;
        const char *feed;
    };
    const Case cases[] = {
        {std::nullopt, UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {"stable", UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {"beta", UpdateChannel::beta, "https://cdn.quillbend.example/parlex/beta/appcast.xml"},
        {"Beta", UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {" beta", UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {"nightly", UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {QByteArray("\xff\xfe", 2), UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
    };
    for (const Case &c : cases) {
        // Labels each failure with the stored value, or with "(none)" when the key was never set.
        SCOPED_TRACE(c.stored.value_or("(none)").toStdString());
        InMemoryKeyValueStore defaults;
        if (c.stored)
            defaults.setValue(UpdateManager::channelKey, *c.stored);
        FakeUpdater updater;
        FakeUrlOpener opener;
        UpdateManager::Services services {&defaults, &updater, &opener, nullptr, releaseSettings, {}};
        UpdateManager manager(std::move(services));
        EXPECT_EQ(manager.currentChannel(), c.channel);
        EXPECT_EQ(manager.currentFeedURLString(), QString::fromLatin1(c.feed));
        EXPECT_EQ(updater.currentFeedAddress(), QUrl(QString::fromLatin1(c.feed)));
        // value() returns an optional, so comparing with c.stored also proves that an absent key
        // is still absent after construction.
        EXPECT_EQ(defaults.value(UpdateManager::channelKey), c.stored) << "left as it was";
        EXPECT_EQ(updater.starts, 1);
    }
    // allCases lists the channels in a fixed order, stable before beta.
    EXPECT_EQ(allCases<UpdateChannel>(), (QList<UpdateChannel> {UpdateChannel::stable, UpdateChannel::beta}));
    EXPECT_EQ(displayName(UpdateChannel::stable), QStringLiteral("Stable"));
    EXPECT_EQ(displayName(UpdateChannel::beta), QStringLiteral("Beta"));
}

// setCurrentChannel writes the setting at once, emits currentChannelChanged once and points the
// updater at the new feed, but starts no check. feedAddresses records only the feeds of checks
// actually run. After switching back to stable, the single recorded check therefore uses the
// stable path.
TEST(UpdateChannelTest, ChoosingAChannelStoresItAtOnceAndOnlyTheNextCheckReadsIt)
{
    FakeRig rig;
    QSignalSpy changed(rig.manager.get(), &UpdateManager::currentChannelChanged);
    rig.manager->setCurrentChannel(UpdateChannel::beta);
    EXPECT_EQ(rig.defaults.value(UpdateManager::channelKey), QByteArray("beta"));
    EXPECT_EQ(rig.manager->currentChannel(), UpdateChannel::beta);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(rig.updater.userChecks, 0) << "no check";
    EXPECT_EQ(rig.updater.currentFeedAddress().toString(),
              QStringLiteral("https://cdn.quillbend.example/parlex/beta/appcast.xml"));

    rig.manager->setCurrentChannel(UpdateChannel::stable);
    EXPECT_EQ(rig.defaults.value(UpdateManager::channelKey), QByteArray("stable"));
    rig.manager->checkForUpdates();
    ASSERT_EQ(rig.updater.feedAddresses.size(), 1);
    EXPECT_EQ(rig.updater.feedAddresses.first().path(), QStringLiteral("/parlex/appcast.xml"));
}

// feedURL accepts only a bare host with an optional port. An empty host, a path, user info, a
// query, a fragment or an unsubstituted build variable each yield an empty URL. Both hosts get the
// same value, so the channel alone picks which one is read.
TEST(UpdateChannelTest, FeedAddressesComeFromTheBuildsHosts)
{
    struct Case
    {
        const char *host;
        UpdateChannel channel;
        const char *feed; // empty: none
    };
    const Case cases[] = {
        {"releases.quillbend.example", UpdateChannel::stable, "https://releases.quillbend.example/parlex/appcast.xml"},
        {"cdn.quillbend.example:8443", UpdateChannel::beta,
         "https://cdn.quillbend.example:8443/parlex/beta/appcast.xml"},
        {"", UpdateChannel::stable, ""},
        {"releases.example/other", UpdateChannel::stable, ""},
        {"user@releases.example", UpdateChannel::beta, ""},
        {"releases.example?x=1", UpdateChannel::stable, ""},
        {"releases.example#x", UpdateChannel::beta, ""},
        {"$(UPDATE_HOST)", UpdateChannel::stable, ""},
    };
    for (const Case &c : cases) {
        UpdateSettings settings;
        settings.stableHost = settings.betaHost = QString::fromLatin1(c.host);
        // An empty expected feed is compared as an empty toString(), which is what an invalid or
        // empty QUrl gives.
        EXPECT_EQ(feedURL(c.channel, settings).toString(), QString::fromLatin1(c.feed)) << c.host;
    }
}

// validateInfoPlistKeys returns one warning per problem, in a fixed order. Each expected entry
// only has to be a substring of the warning at the same index, and the counts must match exactly.
TEST(UpdateManagerTest, ValidatesTheBuildsKeyAndHosts)
{
    // The public half of a freshly made signing key stands for a well-formed key in the cases
    // below.
    const QString key = UpdateSigningKey().publicKeyBase64();
    struct Case
    {
        const char *name;
        UpdateSettings settings;
        QStringList warnings; // a part of each, in order
    };
    // A plain build yields two warnings, the key's before the hosts'. The short key is 31 bytes,
    // one less than an Ed25519 public key has, so it fails even though it is valid base64.
    const Case cases[] = {
        {"a plain build", {}, {"No update signing key", "No update feed hosts"}},
        {"a release build", {QStringLiteral("releases.example"), QStringLiteral("cdn.example"), key}, {}},
        {"an unsubstituted key",
         {QStringLiteral("releases.example"), QStringLiteral("cdn.example"), QStringLiteral("$(ED_KEY)")},
         {"not the base64 of an Ed25519 public key"}},
        {"a key too short",
         {QStringLiteral("releases.example"), QStringLiteral("cdn.example"),
          QString::fromLatin1(QByteArray(31, 'k').toBase64())},
         {"not the base64 of an Ed25519 public key"}},
        {"a stable host alone", {QStringLiteral("releases.example"), {}, key}, {"No beta update feed host"}},
        {"a host that isn't one",
         {QStringLiteral("releases.example/feeds"), QStringLiteral("cdn.example"), key},
         {"stable update feed host \"releases.example/feeds\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList warnings = UpdateManager::validateInfoPlistKeys(c.settings);
        // Sizes are checked first so the indexed loop below never reads past either list. On a
        // mismatch, every warning is printed.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << qPrintable(warnings.join(u'\n'));
        for (qsizetype i = 0; i < warnings.size(); ++i)
            EXPECT_TRUE(warnings.at(i).contains(c.warnings.at(i))) << qPrintable(warnings.at(i));
    }
}

// The manager learns the updater's can-check value only through the event loop. It reports false
// until the first value is delivered and keeps an old value until the next delivery. The spy
// therefore sees exactly two changes, true then false.
TEST(UpdateManagerTest, CanCheckFollowsTheUpdaterThroughTheEventLoop)
{
    InMemoryKeyValueStore defaults;
    FakeUpdater updater;
    updater.canCheck = true;
    FakeUrlOpener opener;
    UpdateManager manager({&defaults, &updater, &opener, nullptr, releaseSettings, {}});
    QSignalSpy changes(&manager, &UpdateManager::canCheckForUpdatesChanged);
    EXPECT_FALSE(manager.canCheckForUpdates()) << "false until the first value arrives";
    ASSERT_TRUE(waitUntil([&] { return manager.canCheckForUpdates(); }));

    updater.setCanCheck(false);
    // The fake has already changed, but the manager still holds true because nothing has run the
    // event loop yet.
    EXPECT_TRUE(manager.canCheckForUpdates()) << "delivered through the event loop";
    ASSERT_TRUE(waitUntil([&] { return !manager.canCheckForUpdates(); }));
    ASSERT_EQ(changes.size(), 2);
    EXPECT_TRUE(changes.at(0).at(0).toBool());
    EXPECT_FALSE(changes.at(1).at(0).toBool());
}

TEST(UpdateManagerTest, AUserCheckShowsItsProgressThenItsOutcome)
{
    FakeRig rig;
    UpdateManager &manager = *rig.manager;

    manager.checkForUpdates();
    EXPECT_EQ(rig.updater.userChecks, 1);
    // A user check opens a visible progress window whose only button is Cancel, and switches the
    // activation policy to regular mode.
    EXPECT_EQ(windowText(manager), QStringLiteral("Checking for updates…"));
    EXPECT_EQ(buttonTexts(manager.window()), QStringList {QStringLiteral("Cancel")});
    EXPECT_TRUE(manager.window()->isVisible());
    EXPECT_EQ(rig.activation.mode(), ActivationPolicy::Mode::regular);
    // A second request while the progress window is up starts no new check on the updater.
    manager.checkForUpdates();
    EXPECT_EQ(rig.updater.userChecks, 1) << "the check on screen is brought forward";

    // The second argument marks a user-initiated result. The same signals with false at 289 show
    // nothing.
    Q_EMIT rig.updater.updateNotFound(true);
    EXPECT_EQ(windowText(manager), QStringLiteral("You're up to date."));
    EXPECT_EQ(buttonTexts(manager.window()), QStringList {QStringLiteral("OK")});
    ASSERT_TRUE(click(manager.window(), QStringLiteral("OK")));
    // Clicking OK closes the result window and leaves the manager with no window.
    EXPECT_FALSE(manager.window());

    manager.checkForUpdates();
    // A failed user check shows a warning box whose informative text is exactly the reason the
    // updater gave.
    Q_EMIT rig.updater.checkFailed(QStringLiteral("The update server answered with status 503."), true);
    auto *failure = qobject_cast<QMessageBox *>(manager.window());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->icon(), QMessageBox::Warning);
    EXPECT_EQ(failure->informativeText(), QStringLiteral("The update server answered with status 503."));
    ASSERT_TRUE(click(failure, QStringLiteral("OK")));

    // Cancelling the progress window cancels the updater once, clears the window and opens
    // nothing.
    manager.checkForUpdates();
    ASSERT_TRUE(click(manager.window(), QStringLiteral("Cancel")));
    EXPECT_EQ(rig.updater.cancels, 1);
    EXPECT_FALSE(manager.window());
    EXPECT_TRUE(rig.opener.opened.isEmpty());
}

// Scheduled not-found and failure results stay silent. Only a found update opens a window,
// offering Install Update or Later.
TEST(UpdateManagerTest, ScheduledChecksShowOnlyAnOffer)
{
    FakeRig rig;
    UpdateManager &manager = *rig.manager;
    Q_EMIT rig.updater.updateNotFound(false);
    Q_EMIT rig.updater.checkFailed(QStringLiteral("offline"), false);
    EXPECT_FALSE(manager.window());

    Q_EMIT rig.updater.updateFound(offerOf(QStringLiteral("1.5.0"), true), false);
    EXPECT_EQ(windowText(manager), QStringLiteral("Quillbend Parlex 1.5.0 is available — you have 1.4.2."));
    EXPECT_EQ(buttonTexts(manager.window()), (QStringList {QStringLiteral("Install Update"), QStringLiteral("Later")}));
    QWidget *offer = manager.window();
    // A second scheduled offer while one is on screen leaves the first window in place instead of
    // replacing it.
    Q_EMIT rig.updater.updateFound(offerOf(QStringLiteral("1.6.0"), true), false);
    EXPECT_EQ(manager.window(), offer) << "a scheduled offer never covers a window";
    // Later only closes the offer: nothing is downloaded or opened.
    ASSERT_TRUE(click(offer, QStringLiteral("Later")));
    EXPECT_FALSE(manager.window());
    EXPECT_TRUE(rig.updater.downloads.isEmpty());
    EXPECT_TRUE(rig.opener.opened.isEmpty());
}

// An offer with no download address offers only its page. Choosing it opens exactly the release
// page, downloads nothing and closes the window.
TEST(UpdateManagerTest, AReleaseWithoutAFileOpensOnlyItsPage)
{
    FakeRig rig;
    UpdateManager &manager = *rig.manager;
    manager.checkForUpdates();
    Q_EMIT rig.updater.updateFound(offerOf(QStringLiteral("1.5.0"), false), true);
    EXPECT_EQ(buttonTexts(manager.window()),
              (QStringList {QStringLiteral("View Release Page"), QStringLiteral("Later")}));
    ASSERT_TRUE(click(manager.window(), QStringLiteral("View Release Page")));
    EXPECT_EQ(rig.opener.opened, QList<QUrl> {QUrl(releasePage)});
    EXPECT_TRUE(rig.updater.downloads.isEmpty());
    EXPECT_FALSE(manager.window());
}

TEST(UpdateManagerTest, ADownloadShowsItsProgressAndCanBeCancelled)
{
    FakeRig rig;
    UpdateManager &manager = *rig.manager;
    const UpdateItem item = offerOf(QStringLiteral("1.5.0"), true);
    Q_EMIT rig.updater.updateFound(item, false);
    // Install Update hands the offered item to the updater's download and replaces the offer with
    // a progress dialog.
    ASSERT_TRUE(click(manager.window(), QStringLiteral("Install Update")));
    EXPECT_EQ(rig.updater.downloads, QList<UpdateItem> {item});
    auto *progress = qobject_cast<QProgressDialog *>(manager.window());
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->labelText(), QStringLiteral("Downloading Quillbend Parlex 1.5.0…"));
    // Progress is scaled to the dialog's own range: 250 of 1000 bytes gives a quarter of the
    // maximum, whatever the maximum is.
    Q_EMIT rig.updater.downloadProgress(250, 1000);
    EXPECT_EQ(progress->value(), progress->maximum() / 4);
    // An offer arriving mid-download is ignored, and a user check only raises the download's
    // window.
    Q_EMIT rig.updater.updateFound(offerOf(QStringLiteral("1.6.0"), true), false);
    EXPECT_EQ(manager.window(), progress) << "not while downloading";
    manager.checkForUpdates();
    EXPECT_EQ(rig.updater.userChecks, 0) << "the download on screen is brought forward";
    ASSERT_TRUE(click(progress, QStringLiteral("Cancel")));
    EXPECT_EQ(rig.updater.cancels, 1);
    EXPECT_FALSE(manager.window());
}

// The manager over the feed updater and a local web service.
class UpdateManagerOnFeedTest : public ::testing::Test
{
protected:
    // The payload is 150,000 'u' bytes plus "parlex", 150,006 bytes in all. Both the served file
    // and the signed length use this size.
    UpdateManagerOnFeedTest() { payload = QByteArray(150'000, 'u') + "parlex"; }

    // Each call replaces the fixture's updater, while the returned manager keeps a raw pointer to
    // it. A manager from an earlier call must therefore be gone first, which the loop at 421
    // ensures by scoping each manager to one iteration.
    std::unique_ptr<UpdateManager> makeManager(UpdateSettings settings, QString publicKey)
    {
        FeedUpdater::Options options;
        options.publicKey = std::move(publicKey);
        options.currentVersion = QStringLiteral("1.4.2");
        options.downloadFolder = downloadFolder();
        // A delay of an hour keeps the scheduled first check out of every test, so only explicit
        // checks send requests.
        options.firstCheckDelay = 1h;
        options.loopbackBase = QUrl(service.baseAddress());
        updater = std::make_unique<FeedUpdater>(std::move(options));
        UpdateManager::Services services;
        services.defaults = &defaults;
        services.updater = updater.get();
        services.urlOpener = &opener;
        services.settings = std::move(settings);
        services.currentVersion = QStringLiteral("1.4.2");
        return std::make_unique<UpdateManager>(std::move(services));
    }

    QString downloadFolder() const { return folder.path() + QStringLiteral("/updates"); }

    // Serves a feed holding one item at feedPath, plus the payload at the fixed file path. The
    // file handler captures this, so it reads payload when each request arrives.
    void serve(const QByteArray &feedPath, FeedItem item)
    {
        service.setHandler("GET", feedPath, [item](const RecordedRequest &) {
            return FakeResponse::withBody(200, updateFeed({item}), "application/rss+xml");
        });
        service.setHandler("GET", "/files/parlex-1.5.0.deb",
                           [this](const RecordedRequest &) { return FakeResponse::withBody(200, payload, {}); });
    }

    // Release 1.5.0 of payload's length, signed as the file whose bytes are signedBytes.
    FeedItem signedItem(const QString &link, const QByteArray &signedBytes) const
    {
        // The signature covers a statement of version, payload size and the digest of signedBytes.
        // Signing other bytes keeps the declared length right, but the digest and signature no
        // longer match the served file.
        const QByteArray digest = UpdateSigningKey::sha256(signedBytes);
        const QByteArray statement
            = UpdateSigningKey::releaseStatement(QStringLiteral("1.5.0"), payload.size(), digest);
        // The item lists version, page link, file address, length as text, signature, an empty
        // field and the hex digest.
        return {QStringLiteral("1.5.0"),
                link,
                service.baseAddress() + QStringLiteral("/files/parlex-1.5.0.deb"),
                QString::number(payload.size()),
                key.signBase64(statement),
                {},
                QString::fromLatin1(digest.toHex())};
    }

    bool waitForText(const UpdateManager &manager, const QString &text)
    {
        // Waits up to 20 seconds, because the check and the download go over real connections to
        // the local service.
        return waitUntil([&] { return windowText(manager).contains(text); }, 20s);
    }

    TemporaryDataFolder folder;
    FakeWebService service;
    UpdateSigningKey key;
    QByteArray payload;
    InMemoryKeyValueStore defaults;
    FakeUrlOpener opener;
    std::unique_ptr<FeedUpdater> updater;
};

TEST_F(UpdateManagerOnFeedTest, InstallUpdateOpensOnlyTheVerifiedFilesFolderAndItsPage)
{
    struct Case
    {
        const char *name;
        QString link;
        bool goodSignature;
        QList<QUrl> opened;
        const char *finalText;
    };
    const QUrl folderUrl = QUrl::fromLocalFile(downloadFolder());
    const Case cases[] = {
        {"with a release page", releasePage, true, {folderUrl, QUrl(releasePage)}, "is ready to install"},
        {"without one", {}, true, {folderUrl}, "is ready to install"},
        {"a signature that doesn't match", releasePage, false, {}, "couldn't be downloaded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        opener.opened.clear();
        // Clearing the download folder makes the file-list check see only this case's download.
        QDir(downloadFolder()).removeRecursively();
        serve("/parlex/appcast.xml", signedItem(c.link, c.goodSignature ? payload : QByteArray("other")));
        auto manager = makeManager(releaseSettings, key.publicKeyBase64());
        manager->checkForUpdates();
        ASSERT_TRUE(waitForText(*manager, QStringLiteral("is available"))) << qPrintable(windowText(*manager));
        ASSERT_TRUE(click(manager->window(), QStringLiteral("Install Update")));
        // On failure, the message includes the window's reason, so a stalled case shows why it
        // stopped.
        ASSERT_TRUE(waitForText(*manager, QString::fromLatin1(c.finalText))) << qPrintable(windowDetails(*manager));
        // A verified download opens the folder first and then the page, if the item has one. A
        // signature mismatch opens nothing.
        EXPECT_EQ(opener.opened, c.opened);
        // Hidden files are listed too. A verified download must leave only the named package, and
        // a rejected one must leave no file at all.
        const QStringList files = QDir(downloadFolder()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(files, c.goodSignature ? QStringList {QStringLiteral("quillbend-parlex-1.5.0.deb")} : QStringList {});
    }
}

TEST_F(UpdateManagerOnFeedTest, AChannelSwitchChangesOnlyTheNextChecksFeed)
{
    serve("/parlex/appcast.xml", signedItem(releasePage, payload));
    serve("/parlex/beta/appcast.xml", signedItem(releasePage, payload));
    auto manager = makeManager(releaseSettings, key.publicKeyBase64());
    // Waits until the first can-check value has reached the manager, so the explicit check below
    // is accepted.
    ASSERT_TRUE(waitUntil([&] { return manager->canCheckForUpdates(); }));
    manager->setCurrentChannel(UpdateChannel::beta);
    // Switching channels starts no check: the updater is still free to check and no window opens.
    EXPECT_TRUE(updater->canCheckForUpdates()) << "no check started";
    EXPECT_FALSE(manager->window());
    manager->checkForUpdates();
    ASSERT_TRUE(waitForText(*manager, QStringLiteral("is available")));
    // Exactly one request was made, to the beta feed, because of the hour-long first-check delay.
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests().first().target, "/parlex/beta/appcast.xml");
}

TEST_F(UpdateManagerOnFeedTest, ABuildWithoutFeedsSaysSoAndRequestsNothing)
{
    // Empty settings and an empty key give a build with no feeds.
    auto manager = makeManager({}, {});
    manager->checkForUpdates();
    EXPECT_EQ(windowText(*manager), QStringLiteral("This build doesn't check for updates."));
    EXPECT_FALSE(updater->canCheckForUpdates());
    manager->setCurrentChannel(UpdateChannel::beta);
    // Even a direct updater check after a channel switch makes no request and opens no connection.
    updater->checkForUpdates();
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(service.connectionCount(), 0);
}

// Launch must start the update manager before it builds the menu bar controller. The two replaced
// services record their order in steps.
TEST(AppDelegateUpdatesTest, LaunchMakesTheUpdateManagerBeforeTheMenu)
{
    ShellRig rig(false);
    QStringList steps;
    AppDelegate::Services services = rig.delegateServices();
    services.startUpdateManager = [&steps] { steps << QStringLiteral("updates"); };
    services.makeMenuBarController = [&rig, &steps] {
        steps << QStringLiteral("menu");
        return rig.makeController();
    };
    AppDelegate delegate(std::move(services));
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(steps, (QStringList {QStringLiteral("updates"), QStringLiteral("menu")}));
    // The launch's checks end with the onboarding's window: the test ends after them.
    ASSERT_TRUE(waitUntil([&] { return delegate.menuBarController()->onboardingWindow(); }));
    // Ends the delegate's run once the onboarding window exists, after the launch's own checks are
    // done.
    delegate.applicationWillTerminate();
}

} // namespace
} // namespace quill::test
