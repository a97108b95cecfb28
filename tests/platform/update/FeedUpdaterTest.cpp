// The feed updater against a local web service, with releases signed by a key pair the test
// makes: which release is offered (a signature binds the version, length and digest together),
// what makes a feed or an item unusable, the schedule, and a download kept only when it is the
// signed file of a newer release.
#include "platform/linux/update/FeedUpdater.h"

#include "support/FakeWebService.h"
#include "support/SignedUpdateFeed.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <utility>

#include <sys/stat.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// The feed address the fixture hands the updater by default. Tests reassign `feed` to switch
// feeds. Requests still land on the fake service and are matched by path, as the beta-feed test
// shows with a different host.
const QUrl stableFeed(QStringLiteral("https://releases.quillbend.example/parlex/appcast.xml"));
const QString stablePath = QStringLiteral("/parlex/appcast.xml");
// Every signed item carries this page, and an offer must return it as its releasePage.
const QString releasePage = QStringLiteral("https://quillbend.example/releases/1.5.0");

// What one check or download reported.
struct Outcome
{
    // Download outcomes reuse "failed", so a download failure and a check failure differ only in
    // their text.
    QString kind; // "found", "none", "failed", "downloaded"
    UpdateItem item;
    QString text; // the failure's reason, or the downloaded file's path
    bool userInitiated = false;
};

// Each test gets a fresh temporary data folder, fake web service, signing key and payload, so
// neither files nor requests carry over between tests.
class FeedUpdaterTest : public ::testing::Test
{
protected:
    FeedUpdaterTest()
    {
        // The fixed seed makes the 200,000 random bytes the same on every run, so a failing digest
        // or signature case can be reproduced.
        QRandomGenerator random(11);
        payload.resize(200'000);
        for (char &byte : payload)
            byte = static_cast<char>(random.bounded(256));
    }

    // The running version 1.4.2 is what every "newer" and "not newer" case is measured against.
    // The one-hour first delay keeps a scheduled check from firing unless a test lowers it.
    // loopbackBase points the updater at the fake service.
    FeedUpdater::Options options()
    {
        FeedUpdater::Options o;
        o.publicKey = key.publicKeyBase64();
        o.currentVersion = QStringLiteral("1.4.2");
        o.downloadFolder = downloadFolder();
        o.firstCheckDelay = 1h;
        o.loopbackBase = QUrl(service.baseAddress());
        return o;
    }

    std::unique_ptr<FeedUpdater> makeUpdater(FeedUpdater::Options o)
    {
        // Each updater is built from its own copy of the options, so a test can change one field
        // (publicKey, stallTimeout) without affecting the fixture.
        auto updater = std::make_unique<FeedUpdater>(std::move(o));
        // The address is read through this callback, so reassigning `feed` between two checks of
        // one updater changes what the next check asks for.
        updater->setFeedAddress([this] { return feed; });
        // Each connection uses the updater as its context, so it ends when the updater is
        // destroyed and a dropped updater adds nothing more to outcomes.
        QObject::connect(updater.get(), &Updater::updateFound, updater.get(),
                         [this](const UpdateItem &item, bool user) {
                             outcomes.append({"found", item, {}, user});
                         });
        QObject::connect(updater.get(), &Updater::updateNotFound, updater.get(), [this](bool user) {
            outcomes.append({"none", {}, {}, user});
        });
        QObject::connect(updater.get(), &Updater::checkFailed, updater.get(), [this](const QString &reason, bool user) {
            outcomes.append({"failed", {}, reason, user});
        });
        QObject::connect(updater.get(), &Updater::updateDownloaded, updater.get(),
                         [this](const UpdateItem &item, const QString &path) {
                             // updateDownloaded and downloadFailed carry no user flag, so their
                             // outcomes are recorded as user-initiated.
                             outcomes.append({"downloaded", item, path, true});
                         });
        QObject::connect(updater.get(), &Updater::downloadFailed, updater.get(), [this](const QString &reason) {
            outcomes.append({"failed", {}, reason, true});
        });
        return updater;
    }
    std::unique_ptr<FeedUpdater> makeUpdater() { return makeUpdater(options()); }

    // The next outcome, waited for.
    Outcome next()
    {
        // m_taken counts outcomes already handed out. Example: after two were taken, this waits
        // for a third and returns outcomes.at(2). A timeout returns "(nothing)" instead of
        // indexing past the end, so the caller's kind check fails with a readable value.
        const qsizetype seen = m_taken;
        if (!waitUntil([&] { return outcomes.size() > seen; }, 20s))
            return {QStringLiteral("(nothing)"), {}, {}, false};
        return outcomes.at(m_taken++);
    }

    Outcome check(FeedUpdater &updater)
    {
        // Earlier outcomes are not cleared; the cursor in next() is what keeps a later check from
        // returning an older outcome.
        updater.checkForUpdates();
        return next();
    }

    void serveFeed(const QByteArray &body)
    {
        // The body is captured by value, so the handler stays valid after the caller's array goes
        // away.
        service.setHandler("GET", stablePath.toUtf8(), [body](const RecordedRequest &) {
            return FakeResponse::withBody(200, body, "application/rss+xml");
        });
    }

    // The release's file: its first 50,000 bytes at once, the rest once release holds.
    void serveInTwoPieces(const bool &release)
    {
        // release is captured by reference, so the caller's bool must outlive every request this
        // handler can serve. Chunked framing means no length is stated in advance.
        service.setHandler("GET", "/files/parlex-1.5.0.deb", [this, &release](const RecordedRequest &) {
            FakeResponse response = FakeResponse::withBody(200, payload.left(50'000), {});
            response.framing = BodyFraming::chunked;
            // The second piece waits on the predicate, which lets a test act between the first
            // progress report and the rest of the body.
            response.chunks.append(FakeChunk {payload.mid(50'000), 0ms, [&release] { return release; }});
            return response;
        });
    }

    QString fileUrl(const QString &name) const { return service.baseAddress() + QStringLiteral("/files/") + name; }

    // A release of payload at /files/<name>, signed.
    FeedItem signedItem(const QString &version, const QString &name = QStringLiteral("parlex-1.5.0.deb")) const
    {
        // The fields follow FeedItem's member order: version, page, file address, decimal length,
        // a signature over the version and payload, no extra XML, and the lower-case hex digest.
        return {version,
                releasePage,
                fileUrl(name),
                QString::number(payload.size()),
                key.signReleaseBase64(version, payload),
                {},
                QString::fromLatin1(UpdateSigningKey::sha256(payload).toHex())};
    }
    // The item as signed, with one part changed.
    FeedItem changed(const FeedItem &item, QString FeedItem::*part, const QString &value) const
    {
        // The copy keeps the original intact. Example: changed(release, &FeedItem::version,
        // "99.0") keeps the signature made for 9.0 while claiming 99.0.
        FeedItem result = item;
        result.*part = value;
        return result;
    }

    // The offer a check of a feed holding just this item makes.
    UpdateItem offered(const FeedItem &item)
    {
        // Each call installs a new feed handler and a new updater and appends one outcome. If no
        // offer arrives it records a test failure and returns an empty item.
        serveFeed(updateFeed({item}));
        auto updater = makeUpdater();
        const Outcome outcome = check(*updater);
        EXPECT_EQ(outcome.kind, QStringLiteral("found")) << qPrintable(outcome.text);
        return outcome.item;
    }

    // Everything in the download folder, hidden files included.
    QStringList downloadedFiles() const
    {
        // Hidden and system entries are listed too, so a partial download under a dot name would
        // still count as left behind.
        return QDir(downloadFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QString downloadFolder() const { return folder.path() + QStringLiteral("/cache/Quillbend/updates"); }

    TemporaryDataFolder folder;
    FakeWebService service;
    UpdateSigningKey key;
    QByteArray payload;
    QUrl feed = stableFeed;
    QList<Outcome> outcomes;

private:
    // Private so that only next() advances the cursor.
    qsizetype m_taken = 0;
};

TEST(FeedUpdaterVersionTest, ComparesNumberByNumber)
{
    struct Case
    {
        const char *a;
        const char *b;
        int order;
    };
    // Each pair is checked both ways, so compareVersions must be antisymmetric. "1.10" beats "1.9"
    // by number, not text. "1.2" equals "1.2.0" and "0.0.0" equals "0", so trailing zero parts
    // don't count. "01.2" equals "1.2". The 21-digit pair is beyond the 64-bit range yet must
    // still order by value.
    const Case cases[] = {
        {"1.10", "1.9", 1},    {"1.9.9", "1.10.0", -1}, {"1.2", "1.2.0", 0},
        {"1.2.0.1", "1.2", 1}, {"01.2", "1.2", 0},      {"2", "10", -1},
        {"0.0.0", "0", 0},     {"1.0.10", "1.0.9", 1},  {"123456789012345678901", "123456789012345678902", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FeedUpdater::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order)
            << c.a << " vs " << c.b;
        EXPECT_EQ(FeedUpdater::compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.order)
            << c.b << " vs " << c.a;
    }
    // Rejected forms: empty, a leading or trailing dot, an empty part, a suffix or prefix, a
    // trailing space, another separator, and digits outside ASCII.
    for (const char *notAVersion : {"", "1.", ".1", "1..2", "1.2-beta", "v1.2", "1.2 ", "1/2", "١.٢"})
        EXPECT_FALSE(FeedUpdater::isVersion(QString::fromUtf8(notAVersion))) << notAVersion;
}

TEST(FeedUpdaterVersionTest, NamesTheFileItself)
{
    struct Case
    {
        const char *address;
        const char *name;
    };
    // The expected name is a fixed prefix plus the version, then the address's last suffix only
    // when it is plain letters. ".AppImage" keeps its case, ".tar.gz" keeps only ".gz", and a
    // query, a dotted path segment, a hyphen, an encoded slash or a 17-letter suffix give no
    // suffix at all.
    const Case cases[] = {
        {"https://cdn.example/parlex-1.5.0.deb", "quillbend-parlex-1.5.0.deb"},
        {"https://cdn.example/Parlex.AppImage", "quillbend-parlex-1.5.0.AppImage"},
        {"https://cdn.example/parlex.tar.gz", "quillbend-parlex-1.5.0.gz"},
        {"https://cdn.example/download?file=x.deb", "quillbend-parlex-1.5.0"},
        {"https://cdn.example/../../.bashrc", "quillbend-parlex-1.5.0"},
        {"https://cdn.example/parlex.de-b", "quillbend-parlex-1.5.0"},
        {"https://cdn.example/parlex.sh%2F..%2Fx", "quillbend-parlex-1.5.0"},
        {"https://cdn.example/parlex.abcdefghijklmnopq", "quillbend-parlex-1.5.0"},
    };
    for (const Case &c : cases) {
        UpdateItem item;
        item.version = QStringLiteral("1.5.0");
        item.downloadAddress = QUrl(QString::fromLatin1(c.address));
        EXPECT_EQ(FeedUpdater::fileNameFor(item), QString::fromLatin1(c.name)) << c.address;
    }
}

TEST_F(FeedUpdaterTest, OffersTheNewestValidReleaseAboveTheRunningOne)
{
    // Well-formed base64 that isn't the signature of anything here.
    const QString badSignature = QString::fromLatin1(QByteArray(63, 'x').toBase64());
    // Each malformed item below numbers above both 9.0 and 1.5.0, so any that counted would change
    // the offer. The last five keep a real signature but alter one signed part, or sign with
    // another key, or sign the bytes alone rather than the release statement.
    const FeedItem release = signedItem(QStringLiteral("9.0"), QStringLiteral("a.deb"));
    // Each of these would win if it counted.
    const QList<FeedItem> malformed = {
        signedItem(QStringLiteral("9.1-beta")),
        changed(signedItem(QStringLiteral("9.2")), &FeedItem::enclosureUrl,
                QStringLiteral("http://downloads.quillbend.example/a.deb")),
        changed(signedItem(QStringLiteral("9.3")), &FeedItem::enclosureUrl, QStringLiteral("ftp://127.0.0.1/a.deb")),
        changed(signedItem(QStringLiteral("9.4")), &FeedItem::signature, {}),
        changed(signedItem(QStringLiteral("9.5")), &FeedItem::signature, badSignature),
        changed(signedItem(QStringLiteral("9.6")), &FeedItem::length, QStringLiteral("0")),
        changed(signedItem(QStringLiteral("9.7")), &FeedItem::length, QStringLiteral("2e5")),
        changed(signedItem(QStringLiteral("9.8")), &FeedItem::link, QStringLiteral("http://quillbend.example/9.8")),
        {"9.9", {}, {}, {}, {}, {}, {}},
        changed(signedItem(QStringLiteral("9.10")), &FeedItem::extra,
                QStringLiteral("      <qb:version>9.10.1</qb:version>\n")),
        changed(signedItem(QStringLiteral("9.11")), &FeedItem::extra,
                "      <enclosure url=\"" + fileUrl("b.deb") + "\" length=\"1\"/>\n"),
        changed(changed(signedItem({}), &FeedItem::signature, key.signReleaseBase64(QStringLiteral("9.12"), payload)),
                &FeedItem::extra, QStringLiteral("      <version>9.12</version>\n")),
        changed(signedItem(QStringLiteral("9.13")), &FeedItem::sha256, {}),
        changed(signedItem(QStringLiteral("9.14")), &FeedItem::sha256, QString(63, QLatin1Char('a'))),
        changed(signedItem(QStringLiteral("9.15")), &FeedItem::sha256, QString(64, QLatin1Char('g'))),
        // Signed, but not as this release: each part of the statement counts.
        changed(release, &FeedItem::version, QStringLiteral("99.0")),
        changed(release, &FeedItem::length, QString::number(payload.size() + 1)),
        changed(release, &FeedItem::sha256, QString::fromLatin1(UpdateSigningKey::sha256("other").toHex())),
        changed(release, &FeedItem::signature, UpdateSigningKey().signReleaseBase64(QStringLiteral("9.0"), payload)),
        changed(release, &FeedItem::signature, key.signBase64(payload)),
    };
    struct Case
    {
        const char *name;
        QList<FeedItem> items;
        const char *offered; // empty: none
    };
    const Case cases[] = {
        {"newest by number", {signedItem("1.9.9"), signedItem("1.10.0"), signedItem("1.4.3")}, "1.10.0"},
        {"the running version is no update", {signedItem("1.4.2"), signedItem("1.4.2.0")}, ""},
        {"older ones are none", {signedItem("1.4.1"), signedItem("0.99.99")}, ""},
        {"malformed items are skipped, the rest count", malformed + QList<FeedItem> {signedItem("1.5.0")}, "1.5.0"},
        {"only malformed items", malformed, ""},
        {"a release with only its page", {{"1.6.0", releasePage, {}, {}, {}, {}, {}}}, "1.6.0"},
        {"an old release offered as a newer one hides nothing",
         {changed(signedItem(QStringLiteral("1.4.0")), &FeedItem::version, QStringLiteral("99.0")),
          signedItem(QStringLiteral("1.5.0"))},
         "1.5.0"},
    };
    // Each case uses a new updater. check() is a user's request, so each outcome must be
    // user-initiated, and checking must be possible again once it ends.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serveFeed(updateFeed(c.items));
        auto updater = makeUpdater();
        const Outcome outcome = check(*updater);
        // An empty expected version means the check must report none.
        if (QString::fromLatin1(c.offered).isEmpty()) {
            EXPECT_EQ(outcome.kind, QStringLiteral("none")) << qPrintable(outcome.text + outcome.item.version);
        } else {
            ASSERT_EQ(outcome.kind, QStringLiteral("found")) << qPrintable(outcome.text);
            EXPECT_EQ(outcome.item.version, QString::fromLatin1(c.offered));
        }
        EXPECT_TRUE(outcome.userInitiated);
        EXPECT_TRUE(updater->canCheckForUpdates());
    }

    // What an offer carries.
    const UpdateItem item = offered(signedItem("1.5.0"));
    EXPECT_EQ(item.releasePage, QUrl(releasePage));
    EXPECT_EQ(item.downloadAddress, QUrl(fileUrl("parlex-1.5.0.deb")));
    // The decimal length text arrives as a number, the hex digest as bytes, and the base64
    // signature as bytes.
    EXPECT_EQ(item.length, payload.size());
    EXPECT_EQ(item.sha256, UpdateSigningKey::sha256(payload));
    EXPECT_EQ(item.signature, key.signRelease(QStringLiteral("1.5.0"), payload));
    // Upper-case digits read alike.
    EXPECT_EQ(offered(changed(signedItem(QStringLiteral("1.5.0")), &FeedItem::sha256,
                              QString::fromLatin1(UpdateSigningKey::sha256(payload).toHex().toUpper())))
                  .sha256,
              UpdateSigningKey::sha256(payload));
    // A page-only item is offered but has no download.
    const UpdateItem pageOnly = offered({"1.6.0", releasePage, {}, {}, {}, {}, {}});
    EXPECT_FALSE(pageOnly.hasDownload());
}

TEST_F(FeedUpdaterTest, AnUnusableFeedFailsTheCheck)
{
    const QByteArray valid = updateFeed({signedItem("1.5.0")});
    // A comment of exactly maxFeedBytes bytes goes before the root element. The rest of the feed
    // pushes the body over the limit while it stays well-formed XML, so only its size can fail it.
    QByteArray oversized = valid;
    oversized.insert(oversized.indexOf("<rss"), "<!-- " + QByteArray(FeedUpdater::maxFeedBytes, 'p') + " -->\n");
    struct Case
    {
        const char *name;
        FakeResponse response;
        const char *reason;
        // Only the stalled case lowers this, so the other cases don't wait on a timeout and that
        // one ends quickly.
        std::chrono::milliseconds stallTimeout = 30s;
    };
    FakeResponse untilClose = FakeResponse::withBody(200, oversized, "application/rss+xml");
    // Without a stated length, the size limit has to be applied while reading rather than from the
    // header.
    untilClose.framing = BodyFraming::untilClose;
    // The plain-HTTP target would answer with the real feed, so the failure can only come from the
    // scheme.
    const QByteArray redirectTarget = "http://localhost:" + QByteArray::number(service.port()) + "/parlex/appcast.xml";
    FakeResponse stalled = FakeResponse::withBody(200, valid.left(100), "application/rss+xml");
    stalled.framing = BodyFraming::chunked;
    // The predicate never holds: the first 100 bytes arrive and the rest never does.
    stalled.chunks.append(FakeChunk {valid.mid(100), 0ms, [] { return false; }});
    // The document-type case is a valid feed apart from its entity declaration, so refusing it
    // shows declarations themselves are rejected.
    const Case cases[] = {
        {"not XML", FakeResponse::text(200, "no feed here"), "couldn't be read"},
        {"another document", FakeResponse::withBody(200, "<html><body/></html>", "text/html"), "couldn't be read"},
        {"broken XML", FakeResponse::withBody(200, valid.left(valid.size() - 20), "application/rss+xml"),
         "couldn't be read"},
        {"a document type",
         FakeResponse::withBody(
             200, "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY v \"9.0\">]>\n" + valid.mid(valid.indexOf("<rss")),
             "application/rss+xml"),
         "couldn't be read"},
        {"over 1 MiB, length stated", FakeResponse::withBody(200, oversized, "application/rss+xml"),
         "larger than 1 MiB"},
        {"over 1 MiB, no length", untilClose, "larger than 1 MiB"},
        {"an error status", FakeResponse::text(503, "busy"), "status 503"},
        {"redirected to plain HTTP", FakeResponse::withBody(302, {}, {}).header("Location", redirectTarget),
         "not secure"},
        {"a server that stops sending", stalled, "stopped sending", 300ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.setHandler("GET", stablePath.toUtf8(),
                           [response = c.response](const RecordedRequest &) { return response; });
        FeedUpdater::Options o = options();
        o.stallTimeout = c.stallTimeout;
        auto updater = makeUpdater(o);
        const Outcome outcome = check(*updater);
        EXPECT_EQ(outcome.kind, QStringLiteral("failed"));
        EXPECT_TRUE(outcome.text.contains(QString::fromLatin1(c.reason))) << qPrintable(outcome.text);
        EXPECT_TRUE(updater->canCheckForUpdates());
    }
}

TEST_F(FeedUpdaterTest, EachCheckAsksForItsFeedAndABuildWithoutOneRequestsNothing)
{
    serveFeed(updateFeed({signedItem("1.5.0")}));
    service.setHandler("GET", "/parlex/beta/appcast.xml", [this](const RecordedRequest &) {
        return FakeResponse::withBody(200, updateFeed({signedItem("1.6.0")}), "application/rss+xml");
    });
    // An empty address stands for a build without a feed. Its check must fail with noFeedText,
    // send no request, and never toggle canCheckForUpdates.
    feed = QUrl();
    auto updater = makeUpdater();
    QSignalSpy canCheck(updater.get(), &Updater::canCheckForUpdatesChanged);
    updater->start();
    EXPECT_FALSE(updater->canCheckForUpdates()) << "no feed, no check";
    const Outcome none = check(*updater);
    EXPECT_EQ(none.kind, QStringLiteral("failed"));
    EXPECT_EQ(none.text, FeedUpdater::noFeedText);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_TRUE(canCheck.isEmpty());

    feed = stableFeed;
    EXPECT_EQ(check(*updater).item.version, QStringLiteral("1.5.0"));
    // A different feed address on the same updater; the path alone selects the beta handler.
    feed = QUrl(QStringLiteral("https://cdn.quillbend.example/parlex/beta/appcast.xml"));
    EXPECT_EQ(check(*updater).item.version, QStringLiteral("1.6.0"));
    ASSERT_EQ(service.requests().size(), 2);
    EXPECT_EQ(service.requests().at(0).target, "/parlex/appcast.xml");
    EXPECT_EQ(service.requests().at(1).target, "/parlex/beta/appcast.xml");
}

TEST_F(FeedUpdaterTest, CannotCheckWhileCheckingAndACancelledCheckSaysNothing)
{
    bool release = false;
    const QByteArray body = updateFeed({signedItem("1.5.0")});
    // The body's first chunk is held until release, so the request reaches the service but the
    // check cannot finish.
    service.setHandler("GET", stablePath.toUtf8(), [&release, body](const RecordedRequest &) {
        FakeResponse response = FakeResponse::withBody(200, body, "application/rss+xml");
        response.chunks.first().sendWhen = [&release] { return release; };
        return response;
    });
    auto updater = makeUpdater();
    updater->start();
    EXPECT_TRUE(updater->canCheckForUpdates());
    QSignalSpy canCheck(updater.get(), &Updater::canCheckForUpdatesChanged);

    updater->checkForUpdates();
    EXPECT_FALSE(updater->canCheckForUpdates());
    // Waiting for the request first makes the cancel hit a check already on the wire, not one
    // still being set up.
    ASSERT_TRUE(service.waitForRequests(1));
    updater->cancel();
    // Cancelling restores checking at once, without waiting for the reply to end.
    EXPECT_TRUE(updater->canCheckForUpdates());
    release = true;

    // The next check's outcome is the first reported.
    const Outcome outcome = check(*updater);
    EXPECT_EQ(outcome.kind, QStringLiteral("found"));
    // Only one outcome exists, so the cancelled check reported nothing even after its body was
    // released.
    EXPECT_EQ(outcomes.size(), 1);
    // The expected toggles are: false on the first check, true on cancel, then false and true
    // around the second check.
    ASSERT_EQ(canCheck.size(), 4);
    EXPECT_EQ(canCheck.at(0).at(0).toBool(), false);
    EXPECT_EQ(canCheck.at(1).at(0).toBool(), true);
    EXPECT_EQ(canCheck.at(3).at(0).toBool(), true);
}

TEST_F(FeedUpdaterTest, ScheduledChecksAreTheirOwnUntilTheUserAsks)
{
    bool release = false;
    const QByteArray body = updateFeed({signedItem("1.5.0")});
    service.setHandler("GET", stablePath.toUtf8(), [&release, body](const RecordedRequest &) {
        FakeResponse response = FakeResponse::withBody(200, body, "application/rss+xml");
        response.chunks.first().sendWhen = [&release] { return release; };
        return response;
    });
    FeedUpdater::Options o = options();
    // A zero first delay makes start() trigger a scheduled check at once. The one-hour interval
    // keeps a second one from firing during the test.
    o.firstCheckDelay = 0ms;
    o.checkInterval = 1h;
    auto updater = makeUpdater(o);
    updater->start();
    ASSERT_TRUE(service.waitForRequests(1));
    release = true;
    Outcome scheduled = next();
    EXPECT_EQ(scheduled.kind, QStringLiteral("found"));
    // A check the schedule started reports itself as not user-initiated.
    EXPECT_FALSE(scheduled.userInitiated);

    // A user's check during a scheduled one takes it over: one request, the user's outcome.
    release = false;
    // A second updater with its own scheduled check held mid-body. The first updater stays idle
    // until its next interval, an hour away.
    auto again = makeUpdater(o);
    again->start();
    ASSERT_TRUE(service.waitForRequests(2));
    again->checkForUpdates();
    release = true;
    const Outcome taken = next();
    // The user asked during the scheduled check, so the single outcome is reported as the user's.
    EXPECT_TRUE(taken.userInitiated);
}

TEST_F(FeedUpdaterTest, KeepsAVerifiedDownloadUnderItsOwnNameInAPrivateFolder)
{
    service.setHandler("GET", "/files/parlex-1.5.0.deb", [this](const RecordedRequest &) {
        return FakeResponse::withBody(200, payload, "application/vnd.debian.binary-package");
    });
    const UpdateItem item = offered(signedItem("1.5.0"));
    auto updater = makeUpdater();
    QSignalSpy progress(updater.get(), &Updater::downloadProgress);
    updater->downloadUpdate(item);
    // A running download blocks checks.
    EXPECT_FALSE(updater->canCheckForUpdates()) << "not while downloading";
    const Outcome outcome = next();
    ASSERT_EQ(outcome.kind, QStringLiteral("downloaded")) << qPrintable(outcome.text);
    // The file is named by fileNameFor, not by the server's file name, and sits in the download
    // folder.
    EXPECT_EQ(outcome.text, downloadFolder() + QStringLiteral("/quillbend-parlex-1.5.0.deb"));
    QFile file(outcome.text);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), payload);
    // Only the finished file remains; no partial or temporary entry is left.
    EXPECT_EQ(downloadedFiles(), QStringList {QStringLiteral("quillbend-parlex-1.5.0.deb")});
    struct stat status
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(downloadFolder()).constData(), &status), 0);
    // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // owner-only.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_FALSE(progress.isEmpty());
    // The last progress report gives received and total, both equal to the payload size.
    EXPECT_EQ(progress.last().at(0).toLongLong(), payload.size());
    EXPECT_EQ(progress.last().at(1).toLongLong(), payload.size());
    EXPECT_TRUE(updater->canCheckForUpdates());
    ASSERT_EQ(service.requestsTo("/files/parlex-1.5.0.deb").size(), 1);
    // An identity encoding asks for the bytes as signed, without compression.
    EXPECT_EQ(service.requestsTo("/files/parlex-1.5.0.deb").first().header("Accept-Encoding"), "identity");
}

TEST_F(FeedUpdaterTest, EveryFailedVerificationDeletesTheFile)
{
    // A plain-HTTP redirect to a path that would serve the genuine payload. The final check that
    // other.deb was never asked for shows the redirect is not followed.
    const QByteArray redirectTarget = "http://localhost:" + QByteArray::number(service.port()) + "/files/other.deb";
    // 5,000 bytes too many with no stated length, so the excess is only found while reading.
    FakeResponse longerUntilClose = FakeResponse::withBody(200, payload + QByteArray(5000, 'x'), {});
    longerUntilClose.framing = BodyFraming::untilClose;
    QByteArray otherBytes = payload;
    // Flipping one bit keeps the length, so only the signature and digest check can catch it.
    otherBytes[1000] = char(otherBytes[1000] ^ 1);
    // The item as offered, then changed as the case says before it is asked for.
    const UpdateItem offer = offered(signedItem("1.5.0"));
    // Copies the verified offer and applies one change, so each case differs from a genuine offer
    // in exactly one way.
    const auto with = [&offer](auto change) {
        UpdateItem item = offer;
        change(item);
        return item;
    };
    const auto unchanged = [](UpdateItem &) {};
    struct Case
    {
        const char *name;
        FakeResponse response;
        QString publicKey; // of the build
        UpdateItem item;
        const char *reason;
        // Whether the file must be requested at all. Cases found wrong from the offer alone
        // (signature over version and digest, not newer, no key) must not contact the server.
        bool fetched;
    };
    const Case cases[] = {
        {"other bytes than signed", FakeResponse::withBody(200, otherBytes, {}), key.publicKeyBase64(), with(unchanged),
         "signature doesn't match", true},
        {"signed by another key", FakeResponse::withBody(200, payload, {}), key.publicKeyBase64(),
         with([this](UpdateItem &item) {
             // A signature by a fresh key over the right release, which the build's key doesn't
             // accept.
             item.signature = UpdateSigningKey().signRelease(QStringLiteral("1.5.0"), payload);
         }),
         "signature doesn't match", false},
        {"signed as another version", FakeResponse::withBody(200, payload, {}), key.publicKeyBase64(),
         with([](UpdateItem &item) { item.version = QStringLiteral("99.0"); }), "signature doesn't match", false},
        {"signed as another digest", FakeResponse::withBody(200, payload, {}), key.publicKeyBase64(),
         with([](UpdateItem &item) { item.sha256 = UpdateSigningKey::sha256("other"); }), "signature doesn't match",
         false},
        {"an older release, signed as such", FakeResponse::withBody(200, payload, {}), key.publicKeyBase64(),
         with([this](UpdateItem &item) {
             // A genuinely signed older release is refused as not newer than the running 1.4.2,
             // before any fetch.
             item.version = QStringLiteral("1.4.1");
             item.signature = key.signRelease(item.version, payload);
         }),
         "not newer", false},
        {"the running release", FakeResponse::withBody(200, payload, {}), key.publicKeyBase64(),
         with([this](UpdateItem &item) {
             // Equal to the running version counts as not newer too.
             item.version = QStringLiteral("1.4.2");
             item.signature = key.signRelease(item.version, payload);
         }),
         "not newer", false},
        {"shorter than announced", FakeResponse::withBody(200, payload.left(payload.size() - 10), {}),
         key.publicKeyBase64(), with(unchanged), "shorter", true},
        {"longer, its length stated", FakeResponse::withBody(200, payload + "x", {}), key.publicKeyBase64(),
         with(unchanged), "larger", true},
        {"longer, no length stated", longerUntilClose, key.publicKeyBase64(), with(unchanged), "larger", true},
        {"no key in the build", FakeResponse::withBody(200, payload, {}), QString(), with(unchanged), "no key", false},
        {"a key that isn't one", FakeResponse::withBody(200, payload, {}), QStringLiteral("$(ED_PUBLIC_KEY)"),
         with(unchanged), "no key", false},
        {"redirected to plain HTTP", FakeResponse::withBody(302, {}, {}).header("Location", redirectTarget),
         key.publicKeyBase64(), with(unchanged), "not secure", true},
        {"an error status", FakeResponse::text(404, "gone"), key.publicKeyBase64(), with(unchanged), "status 404",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Requests accumulate on the shared service across cases, so each case compares against
        // its own starting count.
        const qsizetype requestsBefore = service.requestsTo("/files/parlex-1.5.0.deb").size();
        service.setHandler("GET", "/files/parlex-1.5.0.deb",
                           [response = c.response](const RecordedRequest &) { return response; });
        service.setHandler("GET", "/files/other.deb",
                           [this](const RecordedRequest &) { return FakeResponse::withBody(200, payload, {}); });
        FeedUpdater::Options o = options();
        // Empty text, or text that isn't a key, must both fail as "no key" before anything is
        // fetched.
        o.publicKey = c.publicKey;
        auto updater = makeUpdater(o);
        updater->downloadUpdate(c.item);
        const Outcome outcome = next();
        EXPECT_EQ(outcome.kind, QStringLiteral("failed"));
        EXPECT_TRUE(outcome.text.contains(QString::fromLatin1(c.reason))) << qPrintable(outcome.text);
        // After every failure the folder must be empty; a rejected file is not kept under any
        // name.
        EXPECT_TRUE(downloadedFiles().isEmpty()) << qPrintable(downloadedFiles().join(u' '));
        EXPECT_TRUE(updater->canCheckForUpdates());
        if (c.fetched)
            EXPECT_GT(service.requestsTo("/files/parlex-1.5.0.deb").size(), requestsBefore);
        else
            EXPECT_EQ(service.requestsTo("/files/parlex-1.5.0.deb").size(), requestsBefore) << "nothing fetched";
    }
    EXPECT_TRUE(service.requestsTo("/files/other.deb").isEmpty());
}

// Finds the updater's running reply among the objects the event loop delivers to.
class ReplyWatcher : public QObject
{
public:
    // An application-wide filter sees events for every object, including the reply the updater
    // creates internally. It is removed on destruction so no later test sees it.
    ReplyWatcher() { QCoreApplication::instance()->installEventFilter(this); }
    ~ReplyWatcher() override { QCoreApplication::instance()->removeEventFilter(this); }
    // QPointer turns null if the reply is deleted, which reads as not finished.
    bool finished() const { return m_reply && m_reply->isFinished(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // An earlier check's reply, ended and waiting to be deleted, is not the one.
        if (auto *reply = qobject_cast<QNetworkReply *>(watched); reply && !reply->isFinished())
            m_reply = reply;
        // Events are passed on unchanged; the filter only observes.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QNetworkReply> m_reply;
};

// A listener to the progress may run the event loop (a window-modal progress dialog does): the
// rest of the body and the reply's end can arrive meanwhile.
TEST_F(FeedUpdaterTest, ADownloadIsWholeWhenTheProgressRunsTheEventLoop)
{
    bool release = false;
    // The first half of the body is sent and the second held until release.
    serveInTwoPieces(release);
    const UpdateItem item = offered(signedItem("1.5.0"));
    auto updater = makeUpdater();
    ReplyWatcher watcher;
    bool nested = false;
    QObject::connect(updater.get(), &Updater::downloadProgress, updater.get(), [&] {
        // exchange returns the old value, so only the first progress report releases the rest and
        // runs the nested wait; later reports return at once.
        if (std::exchange(release, true))
            return;
        // The wait runs the event loop inside the slot, so the remaining body and the reply's end
        // are delivered while the slot is still running.
        nested = waitUntil([&] { return watcher.finished(); }, 20s);
    });
    updater->downloadUpdate(item);
    const Outcome outcome = next();
    EXPECT_TRUE(nested) << "the reply ended while the progress was being shown";
    ASSERT_EQ(outcome.kind, QStringLiteral("downloaded")) << qPrintable(outcome.text);
    QFile file(outcome.text);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file must hold the whole payload even though its tail and end arrived inside the
    // progress slot.
    EXPECT_EQ(file.readAll(), payload);
}

TEST_F(FeedUpdaterTest, ACancelledDownloadLeavesNothing)
{
    bool release = false;
    serveInTwoPieces(release);
    const UpdateItem item = offered(signedItem("1.5.0"));
    // The count after the offer, so the cancelled download's silence can be checked against it.
    const qsizetype reported = outcomes.size();
    auto updater = makeUpdater();
    QSignalSpy progress(updater.get(), &Updater::downloadProgress);
    updater->downloadUpdate(item);
    ASSERT_TRUE(waitUntil([&] { return !progress.isEmpty(); }));
    // After the first piece a partial file exists, so its later removal is a real deletion.
    EXPECT_FALSE(downloadedFiles().isEmpty()) << "a part is being written";
    updater->cancel();
    EXPECT_TRUE(updater->canCheckForUpdates());
    // Releasing the held piece after cancelling shows late data for a cancelled download doesn't
    // recreate or keep the file.
    release = true;
    EXPECT_TRUE(waitUntil([&] { return downloadedFiles().isEmpty(); }));

    // A later download of the same release is whole; the cancelled one reported nothing.
    updater->downloadUpdate(item);
    const Outcome outcome = next();
    EXPECT_EQ(outcome.kind, QStringLiteral("downloaded")) << qPrintable(outcome.text);
    // Exactly one new outcome: the second download's, with nothing from the cancelled one.
    EXPECT_EQ(outcomes.size(), reported + 1);
    EXPECT_EQ(downloadedFiles(), QStringList {QStringLiteral("quillbend-parlex-1.5.0.deb")});
}

} // namespace
