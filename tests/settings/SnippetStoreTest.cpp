/*
 * Checks that SnippetStore saves and loads the snippets file, reports background and import saves
 * through signals, keeps background writes in order, and merges imported snippet documents. Each
 * test gets a fresh temporary data folder and a ManualClock, so timestamps are exact and can be
 * advanced between steps. Background work is drained with settle before asserting on spies or on
 * the file. Several tests block writing by putting a plain file where the data folder should be,
 * and a fresh store made from the same folder shows what actually reached disk.
 */
#include "settings/SnippetStore.h"

#include "settings/AtomicFile.h"
#include "settings/UuidText.h"

#include "SettingsTestSupport.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::readAll;
using test::writeRaw;

// The fields an outcome is judged by; identifiers and times are checked separately.
struct Shown
{
    // Only the fields a user sees are compared, so cases can be written without knowing the
    // generated identifiers and times.
    QString trigger;
    QString content;
    bool isEnabled = true;

    bool operator==(const Shown &) const = default;
};

// gtest calls this overload to print Shown values in failure messages; a disabled snippet is
// marked "(off)".
void PrintTo(const Shown &s, std::ostream *os)
{
    *os << '{' << s.trigger.toStdString() << " -> " << s.content.toStdString() << (s.isEnabled ? "" : " (off)") << '}';
}

QList<Shown> shown(const QList<Snippet> &snippets)
{
    QList<Shown> result;
    for (const Snippet &s : snippets)
        result.append({s.trigger, s.content, s.isEnabled});
    return result;
}

class SnippetStoreTest : public ::testing::Test
{
protected:
    std::unique_ptr<SnippetStore> makeStore() { return std::make_unique<SnippetStore>(folder, clock); }
    // The background writes asked for are done and reported.
    static void settle(SnippetStore &store)
    {
        // The wait finishes the writes, and sending posted events then delivers the reports queued
        // to this thread, so spies see them before the checks.
        store.waitForBackgroundSaves();
        QCoreApplication::sendPostedEvents();
    }
    QString filePath() const { return folder + QStringLiteral("/snippets.json"); }

    Snippet make(const QString &trigger, const QString &content, bool enabled = true)
    {
        // Creation and update times both come from the manual clock, so a test can compare them
        // with clock.now() later.
        return Snippet {QUuid::createUuid(), trigger, content, enabled, clock.now(), clock.now()};
    }

    test::TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("Quillbend"));
    ManualClock clock; // absolute time 800000000
};

TEST_F(SnippetStoreTest, SavesExactDocumentAndReadsItBack)
{
    auto store = makeStore();
    Snippet first = make(QStringLiteral("sig"), QStringLiteral("  Best,\n  Ada "));
    // Adding 1500 ms to the creation time 800000000 gives the updatedAt 800000001.5 in the
    // expected text; times are written as seconds with fractions.
    first.updatedAt = first.createdAt.addMSecs(1500);
    const Snippet second = make(QStringLiteral("Brb"), QStringLiteral("be right back"), false);
    store->setSnippets({first, second});
    store->save();

    // The expected bytes fix the key order, the compact form and the untouched whitespace in
    // content.
    const QByteArray expected
        = QStringLiteral(
              R"({"version":1,"snippets":[)"
              R"({"id":"%1","trigger":"sig","content":"  Best,\n  Ada ","isEnabled":true,"createdAt":800000000,"updatedAt":800000001.5},)"
              R"({"id":"%2","trigger":"Brb","content":"be right back","isEnabled":false,"createdAt":800000000,"updatedAt":800000000}]})")
              .arg(uuidText(first.id), uuidText(second.id))
              .toUtf8();
    EXPECT_EQ(readAll(filePath()), expected);
    // A successful save leaves no temporary sibling behind.
    EXPECT_EQ(test::siblings(filePath(), QStringLiteral(".tmp")), QStringList());

    auto reloaded = makeStore();
    EXPECT_EQ(reloaded->snippets(), store->snippets());
}

TEST_F(SnippetStoreTest, CustomFilePathReplacesTheDefault)
{
    const QString custom = root.filePath(QStringLiteral("elsewhere/mine.json"));
    SnippetStore store(folder, clock, custom);
    EXPECT_EQ(store.filePath(), custom);
    store.setSnippets({make(QStringLiteral("a"), QStringLiteral("b"))});
    store.save();
    EXPECT_TRUE(QFileInfo::exists(custom));
    EXPECT_FALSE(QFileInfo::exists(filePath()));
}

TEST_F(SnippetStoreTest, FileWithAnyMissingOrMistypedKeyLoadsEmptyAndStaysUntilNextSave)
{
    // The identifier and text fields are valid, so each document below fails only because of its
    // own missing or mistyped key.
    const QString valid = QStringLiteral(R"("id":"7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D","trigger":"t","content":"c")");
    const QList<QByteArray> unreadable {
        QStringLiteral(R"({"version":1,"snippets":[{%1,"isEnabled":true,"createdAt":1}]})").arg(valid).toUtf8(),
        QStringLiteral(R"({"version":1,"snippets":[{%1,"isEnabled":"yes","createdAt":1,"updatedAt":1}]})")
            .arg(valid)
            .toUtf8(),
        R"({"snippets":[]})",
        "[]",
    };
    for (const QByteArray &bytes : unreadable) {
        SCOPED_TRACE(bytes.toStdString());
        QDir().mkpath(folder);
        writeRaw(filePath(), bytes);
        auto store = makeStore();
        EXPECT_TRUE(store->snippets().isEmpty());
        // Loading an unreadable file does not touch it; it stays byte for byte until a save
        // replaces it.
        EXPECT_EQ(readAll(filePath()), bytes);
    }
}

TEST_F(SnippetStoreTest, OneDamagedSnippetIsKeptAsideBeforeTheNextSaveAndTheRestRecoverable)
{
    QDir().mkpath(folder);
    QByteArrayList entries;
    // Entry 57 alone gets 1e300 for its times, and that one value makes the whole file load empty.
    for (int i = 0; i < 100; ++i)
        entries.append(QStringLiteral(R"({"id":"%1","trigger":"t%2","content":"c%2","isEnabled":true,)"
                                      R"("createdAt":%3,"updatedAt":%3})")
                           .arg(uuidText(QUuid::createUuid()))
                           .arg(i)
                           .arg(i == 57 ? QStringLiteral("1e300") : QStringLiteral("700000000"))
                           .toUtf8());
    const QByteArray damaged = "{\"version\":1,\"snippets\":[" + entries.join(',') + "]}";
    writeRaw(filePath(), damaged);

    // The user sees none of them and adds one.
    auto store = makeStore();
    EXPECT_TRUE(store->snippets().isEmpty());
    store->setSnippets({make(QStringLiteral("new"), QStringLiteral("one"))});
    // The save first sets the damaged file aside as a ".bad-" sibling and then writes the new
    // list.
    ASSERT_TRUE(store->save());

    const QStringList copies = test::siblings(filePath(), QStringLiteral(".bad-"));
    ASSERT_EQ(copies.size(), 1);
    const QString copy = QDir(folder).filePath(copies.first());
    EXPECT_EQ(readAll(copy), damaged);
    // ReadUser and WriteUser are masked out because they describe the current user's access and
    // overlap the owner bits; what is left must be owner read and write only.
    EXPECT_EQ(QFileInfo(copy).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);
    // A later save has nothing more to keep.
    ASSERT_TRUE(store->save());
    // The damaged file was kept once, so a second save adds no copy.
    EXPECT_EQ(test::siblings(filePath(), QStringLiteral(".bad-")), copies);

    // Without the damaged entry the other 99 load from the copy.
    entries.removeAt(57);
    writeRaw(filePath(), "{\"version\":1,\"snippets\":[" + entries.join(',') + "]}");
    // Removing entry 57 from the set-aside text is enough to recover the other 99 snippets.
    EXPECT_EQ(makeStore()->snippets().size(), 99);
}

TEST_F(SnippetStoreTest, FailedSavesAreReportedAndAFailedImportChangesNothing)
{
    // The data folder's place is taken by a file: nothing can be written.
    QDir().mkpath(root.path());
    // A file at the data folder's path makes every write fail.
    writeRaw(folder, "in the way");
    auto store = makeStore();
    const Snippet existing = make(QStringLiteral("sig"), QStringLiteral("Ada"));
    store->setSnippets({existing});

    QString error;
    // A synchronous save reports failure by its return value and fills the error text.
    EXPECT_FALSE(store->save(&error));
    EXPECT_FALSE(error.isEmpty());
    QSignalSpy finished(store.get(), &SnippetStore::saveFinished);
    // Both setEnabled and update start a background save; each must report once, as failed, with
    // the same error text.
    for (const bool toggled : {true, false}) {
        finished.clear();
        if (toggled)
            store->setEnabled(existing.id, false);
        else
            store->update(existing.id, QStringLiteral("sig"), QStringLiteral("Ada L."), true);
        settle(*store);
        ASSERT_EQ(finished.count(), 1);
        // The saveFinished arguments are the ticket, the success flag and the error text.
        EXPECT_FALSE(finished.first().at(1).toBool());
        EXPECT_EQ(finished.first().at(2).toString(), error);
    }
    // A failed write does not roll back the in-memory change.
    EXPECT_EQ(store->snippets().first().content, QStringLiteral("Ada L.")) << "the change stays in memory";
    // An unknown identifier changes and saves nothing.
    finished.clear();
    store->setEnabled(QUuid::createUuid(), false);
    settle(*store);
    EXPECT_EQ(finished.count(), 0);

    const QList<Snippet> before = store->snippets();
    try {
        // The import merges in memory, fails to write, and throws saveFailed; the snippets must
        // then equal those before the import.
        store->importSnippets(R"([{"keyword":"brb","text":"be right back"},{"keyword":"sig","text":"Bob"}])");
        ADD_FAILURE() << "expected a SnippetImportError";
    } catch (const SnippetImportError &importError) {
        EXPECT_EQ(importError.kind(), SnippetImportError::Kind::saveFailed);
        EXPECT_TRUE(importError.description().startsWith(QStringLiteral("Couldn't save the imported snippets: ")))
            << importError.description().toStdString();
        EXPECT_GT(importError.description().size(), QStringLiteral("Couldn't save the imported snippets: ").size());
    }
    EXPECT_EQ(store->snippets(), before);
    // The blocking file is never replaced or moved.
    EXPECT_EQ(readAll(folder), QByteArray("in the way"));
}

// The import in steps, as the Snippets tab runs it: the merged list is written in the
// background and put in place in one change once it is on disk, unless the list changed
// meanwhile; a write that fails changes nothing.
TEST_F(SnippetStoreTest, AnImportInStepsTakesPlaceOnceItIsOnDisk)
{
    QDir().mkpath(root.path());
    writeRaw(folder, "in the way");
    auto store = makeStore();
    const Snippet existing = make(QStringLiteral("sig"), QStringLiteral("Ada"));
    store->setSnippets({existing});
    const QList<SnippetImportItem> items
        = SnippetStore::decodeImport(R"([{"keyword":"brb","text":"be right back"},{"keyword":"SIG","text":"Bob"}])");
    QSignalSpy saved(store.get(), &SnippetStore::importSaved);
    const auto merge = [&] {
        QList<Snippet> merged = store->snippets();
        // Each merge runs on the current list: "brb" is new and "SIG" matches "sig" without regard
        // to case, so every call here gives one added and one updated.
        clock.advance(1);
        EXPECT_EQ(SnippetStore::mergeImport(merged, items, clock.now()), (SnippetImportResult {1, 1}));
        return merged;
    };

    // Not written: nothing changes.
    QList<Snippet> merged = merge();
    // saveImport takes the revision the merge was based on and returns the ticket later reported
    // by importSaved; the store itself changes only after the write.
    quint64 ticket = store->saveImport(merged, store->revision());
    EXPECT_EQ(store->snippets(), QList<Snippet> {existing});
    settle(*store);
    ASSERT_EQ(saved.count(), 1);
    // importSaved carries the ticket, whether the file was written, whether the list was applied,
    // and the error; the error is compared with itself here and checked for text on the next line.
    EXPECT_EQ(saved.first(), (QList<QVariant> {ticket, false, false, saved.first().at(3)}));
    EXPECT_FALSE(saved.first().at(3).toString().isEmpty());
    EXPECT_EQ(store->snippets(), QList<Snippet> {existing});
    EXPECT_EQ(readAll(folder), QByteArray("in the way"));

    // Written: in place, in one change.
    QFile::remove(folder);
    saved.clear();
    merged = merge();
    ticket = store->saveImport(merged, store->revision());
    QSignalSpy changed(store.get(), &SnippetStore::snippetsChanged);
    settle(*store);
    ASSERT_EQ(saved.count(), 1);
    // A successful write with an unchanged revision applies the merged list with a single
    // snippetsChanged.
    EXPECT_EQ(saved.first(), (QList<QVariant> {ticket, true, true, QString()}));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(store->snippets(), merged);
    EXPECT_EQ(makeStore()->snippets(), merged);

    // Written while the list changed: not applied, and the file holds the list again.
    saved.clear();
    store->setSnippets({existing});
    ASSERT_TRUE(store->save());
    merged = merge();
    store->saveImport(merged, store->revision());
    // The toggle raises the revision before the import write lands, so the merged list must not be
    // applied.
    store->setEnabled(existing.id, false);
    const QList<Snippet> toggled = store->snippets();
    settle(*store);
    ASSERT_EQ(saved.count(), 1);
    EXPECT_TRUE(saved.first().at(1).toBool());
    EXPECT_FALSE(saved.first().at(2).toBool());
    EXPECT_EQ(store->snippets(), toggled);
    // The file ends up holding the toggled list rather than the merged one, as a fresh store
    // shows.
    EXPECT_EQ(makeStore()->snippets(), toggled);
    // Also when nothing else was to be written after it.
    saved.clear();
    merged = merge();
    // Passing an older revision makes the import stale even with no other change pending.
    store->saveImport(merged, store->revision() - 1);
    settle(*store);
    settle(*store);
    EXPECT_FALSE(saved.first().at(2).toBool());
    EXPECT_EQ(store->snippets(), toggled);
    EXPECT_EQ(makeStore()->snippets(), toggled);
}

// Saves in the background keep their order: a long write of a large list, asked for first, never
// lands over a later, quick one; writes overtaken before they start are left out; the store's
// end waits for the last one.
TEST_F(SnippetStoreTest, BackgroundSavesKeepTheirOrderAndTheLastOneLands)
{
    auto store = makeStore();
    QSignalSpy finished(store.get(), &SnippetStore::saveFinished);
    QList<Snippet> large;
    // 5000 snippets of 2000 characters make a file of about ten megabytes, so the write takes long
    // enough for later saves to queue behind it.
    const QString text = QString(2000, QLatin1Char('x'));
    for (int i = 0; i < 5000; ++i)
        large.append(make(QStringLiteral("t%1").arg(i), text));
    // The writer is up, then the large write under way (its temporary sibling is there) or done.
    store->setSnippets({make(QStringLiteral("warm"), QStringLiteral("up"))});
    store->saveInBackground();
    settle(*store);
    finished.clear();
    store->setSnippets(large);
    const quint64 first = store->saveInBackground();
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    // This loop spins without sleeping until the temporary sibling appears, the file passes one
    // megabyte, or 30 seconds pass.
    while (test::siblings(filePath(), QStringLiteral(".tmp")).isEmpty() && QFileInfo(filePath()).size() < 1000000
           && !deadline.hasExpired()) { }
    QList<quint64> tickets {first};
    for (int i = 0; i < 3; ++i) {
        store->setSnippets({make(QStringLiteral("small %1").arg(i), QStringLiteral("x"))});
        tickets.append(store->saveInBackground());
    }
    // Tickets grow with each request.
    EXPECT_TRUE(std::is_sorted(tickets.cbegin(), tickets.cend()));
    const QList<Snippet> last = store->snippets();
    settle(*store);
    EXPECT_EQ(makeStore()->snippets(), last);
    ASSERT_FALSE(finished.isEmpty());
    // The large write and the last request must both report; the middle ones may be dropped if
    // overtaken before they start, so two to four reports are allowed.
    EXPECT_GE(finished.count(), 2) << "the large write and the last";
    EXPECT_LE(finished.count(), 4);
    EXPECT_EQ(finished.last().at(0).toULongLong(), tickets.last());
    quint64 previous = 0;
    for (const QList<QVariant> &report : finished) {
        EXPECT_TRUE(report.at(1).toBool());
        // Reports arrive in ticket order and each says the write succeeded.
        EXPECT_GT(report.at(0).toULongLong(), previous);
        previous = report.at(0).toULongLong();
    }

    // A synchronous save comes after what was asked for before it; the end waits for what is left.
    store->setSnippets(large);
    store->saveInBackground();
    store->setSnippets(last);
    // The synchronous save waits behind the queued background write, so the large list cannot land
    // after it.
    ASSERT_TRUE(store->save());
    EXPECT_EQ(makeStore()->snippets(), last);
    store->setSnippets(large);
    store->saveInBackground();
    store->setSnippets(last);
    store->saveInBackground();
    // Destroying the store waits for its pending writes, so the last requested list is what a new
    // store reads.
    store.reset();
    EXPECT_EQ(makeStore()->snippets(), last);
}

TEST(TriggerWords, SplitAtUnicodeWhiteSpaceAndKeyInLowerCase)
{
    struct Case
    {
        QString trigger;
        QStringList words;
        QString key;
    };
    // Splitting uses Unicode whitespace, including no-break, em, ideographic and line separator
    // spaces; the key joins the words with single spaces in lower case.
    const Case cases[] = {
        {QStringLiteral("  Best   regards "),
         {QStringLiteral("Best"), QStringLiteral("regards")},
         QStringLiteral("best regards")},
        {QStringLiteral("a\tb\nc\r\nd"),
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")},
         QStringLiteral("a b c d")},
        {QStringLiteral("x\u00A0y\u2003z\u3000W\u2028v"),
         {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z"), QStringLiteral("W"), QStringLiteral("v")},
         QStringLiteral("x y z w v")},
        {QStringLiteral("ÉCOLE"), {QStringLiteral("ÉCOLE")}, QStringLiteral("école")},
        {QStringLiteral(" \n "), {}, QString()},
        {QString(), {}, QString()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(triggerWords(c.trigger), c.words) << c.trigger.toStdString();
        EXPECT_EQ(triggerKey(c.trigger), c.key) << c.trigger.toStdString();
    }
}

TEST_F(SnippetStoreTest, EnabledSnippetsKeepStoreOrderAndSkipBlankTriggers)
{
    auto store = makeStore();
    const Snippet z = make(QStringLiteral("zeta"), QStringLiteral("1"));
    const Snippet off = make(QStringLiteral("off"), QStringLiteral("2"), false);
    const Snippet blank = make(QStringLiteral("   "), QStringLiteral("3"));
    const Snippet a = make(QStringLiteral(" alpha "), QStringLiteral("4"));
    store->setSnippets({z, off, blank, a});
    // The disabled snippet and the whitespace-only trigger are left out; " alpha " stays, keeping
    // its spaces and its place after "zeta".
    EXPECT_EQ(store->enabledSnippets(), (QList<Snippet> {z, a}));
}

TEST_F(SnippetStoreTest, UpdateAndToggleChangeOnlyTheirSnippetAndSave)
{
    auto store = makeStore();
    const Snippet target = make(QStringLiteral("old"), QStringLiteral("x"));
    const Snippet other = make(QStringLiteral("other"), QStringLiteral("y"));
    store->setSnippets({other, target});
    QSignalSpy changed(store.get(), &SnippetStore::snippetsChanged);

    clock.advance(10);
    // update trims the trigger and collapses its inner spaces, but stores the content exactly as
    // given.
    store->update(target.id, QStringLiteral("  Best   Regards "), QStringLiteral(" content "), false);
    const Snippet updated = store->snippets().at(1);
    EXPECT_EQ(updated.trigger, QStringLiteral("Best Regards"));
    EXPECT_EQ(updated.content, QStringLiteral(" content "));
    EXPECT_FALSE(updated.isEnabled);
    EXPECT_EQ(updated.id, target.id);
    EXPECT_EQ(updated.createdAt, target.createdAt);
    // The identifier and createdAt are kept and updatedAt takes the clock's current time, here ten
    // seconds later.
    EXPECT_EQ(updated.updatedAt, clock.now());
    EXPECT_EQ(store->snippets().at(0), other);

    clock.advance(5);
    store->setEnabled(target.id, true);
    EXPECT_TRUE(store->snippets().at(1).isEnabled);
    EXPECT_EQ(store->snippets().at(1).updatedAt, clock.now());
    // One snippetsChanged per call, update and toggle.
    EXPECT_EQ(changed.count(), 2);
    settle(*store);
    EXPECT_EQ(makeStore()->snippets(), store->snippets());

    // A blank trigger is stored empty; unknown identifiers change and write nothing.
    store->update(target.id, QStringLiteral("   "), QStringLiteral("c"), true);
    EXPECT_EQ(store->snippets().at(1).trigger, QString());
    settle(*store);
    // Removing the file before the unknown-identifier calls shows that they write nothing.
    QFile::remove(filePath());
    store->update(QUuid::createUuid(), QStringLiteral("t"), QStringLiteral("c"), true);
    store->setEnabled(QUuid::createUuid(), false);
    EXPECT_EQ(changed.count(), 3);
    settle(*store);
    EXPECT_FALSE(QFileInfo::exists(filePath()));

    // Deleting is done by the caller with the identifier predicate.
    QList<Snippet> remaining = store->snippets();
    // hasID gives a predicate usable with removeIf and find_if.
    remaining.removeIf(SnippetStore::hasID(target.id));
    EXPECT_EQ(remaining, QList<Snippet> {other});
}

TEST_F(SnippetStoreTest, ImportOutcomes)
{
    struct Case
    {
        const char *name;
        QList<Shown> before;
        QByteArray document;
        std::optional<SnippetImportResult> result; // none: SnippetImportError
        QList<Shown> after;
    };
    const QString sig = QStringLiteral("sig");
    // Rows give the snippets before, the document, the expected counts or nullopt for a format
    // error, and the visible result.
    const Case cases[] = {
        {"empty array", {}, "[]", SnippetImportResult {0, 0}, {}},
        {"empty envelope", {}, R"({"snippets":[]})", SnippetImportResult {0, 0}, {}},
        {"object without snippets",
         {{sig, QStringLiteral("x")}},
         R"({"items":[]})",
         std::nullopt,
         {{sig, QStringLiteral("x")}}},
        {"number as keyword", {}, R"([{"keyword":"a","text":"b"},{"keyword":5,"text":"c"}])", std::nullopt, {}},
        {"element not an object", {}, R"([{"keyword":"a","text":"b"},1])", std::nullopt, {}},
        {"not JSON", {}, "keyword: a", std::nullopt, {}},
        {"scalar document", {}, "\"a\"", std::nullopt, {}},
        {"keyword before trigger before name; text before content",
         {},
         R"([{"name":"n","keyword":"k","trigger":"t","content":"C","text":"T"},{"name":"  Best   regards ","content":"Kind"},{"trigger":"tr","name":"n2","content":"c2"}])",
         SnippetImportResult {3, 0},
         {{QStringLiteral("k"), QStringLiteral("T")},
          {QStringLiteral("Best regards"), QStringLiteral("Kind")},
          {QStringLiteral("tr"), QStringLiteral("c2")}}},
        {"null counts as absent, other keys ignored",
         {},
         R"([{"keyword":null,"trigger":"t","text":null,"content":"c","uid":7}])",
         SnippetImportResult {1, 0},
         {{QStringLiteral("t"), QStringLiteral("c")}}},
        {"present empty text wins over content",
         {},
         R"([{"keyword":"x","text":"","content":"filled"}])",
         SnippetImportResult {0, 0},
         {}},
        {"blank content or trigger skipped",
         {},
         R"([{"keyword":"x","text":" \n\t "},{"keyword":"  ","text":"y"},{"text":"z"}])",
         SnippetImportResult {0, 0},
         {}},
        {"content kept untrimmed",
         {},
         R"([{"keyword":"x","text":" y\n"}])",
         SnippetImportResult {1, 0},
         {{QStringLiteral("x"), QStringLiteral(" y\n")}}},
        {"case-only difference updates and enables",
         {{QStringLiteral("Sig"), QStringLiteral("old"), false}},
         R"([{"keyword":"SIG","text":"new"}])",
         SnippetImportResult {0, 1},
         {{QStringLiteral("SIG"), QStringLiteral("new")}}},
        {"same key twice in one document",
         {},
         R"([{"keyword":"a","text":"1"},{"keyword":"A","text":"2"}])",
         SnippetImportResult {1, 1},
         {{QStringLiteral("A"), QStringLiteral("2")}}},
        {"last of equal existing keys is updated",
         {{QStringLiteral("dup"), QStringLiteral("first")}, {QStringLiteral("DUP"), QStringLiteral("second")}},
         R"([{"keyword":"Dup","text":"new"}])",
         SnippetImportResult {0, 1},
         {{QStringLiteral("dup"), QStringLiteral("first")}, {QStringLiteral("Dup"), QStringLiteral("new")}}},
        {"new ones go to the end",
         {{sig, QStringLiteral("old")}, {QStringLiteral("   "), QStringLiteral("blank")}},
         R"({"snippets":[{"keyword":"brb","text":"be right back"},{"keyword":"sig","text":"new"},{"keyword":"   ","text":"no"}]})",
         SnippetImportResult {1, 1},
         {{sig, QStringLiteral("new")},
          {QStringLiteral("   "), QStringLiteral("blank")},
          {QStringLiteral("brb"), QStringLiteral("be right back")}}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no file so the existence check below reflects only this import.
        QFile::remove(filePath());
        auto store = makeStore();
        QList<Snippet> before;
        for (const Shown &s : c.before)
            before.append(make(s.trigger, s.content, s.isEnabled));
        store->setSnippets(before);
        // Advancing 60 seconds lets the checks below tell the creation time apart from the import
        // time.
        clock.advance(60);

        if (!c.result) {
            try {
                store->importSnippets(c.document);
                ADD_FAILURE() << "no SnippetImportError";
            } catch (const SnippetImportError &error) {
                // Every format failure gives the same description.
                EXPECT_EQ(error.description(), QStringLiteral("Unsupported snippet JSON format"));
            }
        } else {
            EXPECT_EQ(store->importSnippets(c.document), *c.result);
        }
        EXPECT_EQ(shown(store->snippets()), c.after);

        const bool changed = c.result && (c.result->added > 0 || c.result->updated > 0);
        // The file is written only when something was added or updated.
        EXPECT_EQ(QFileInfo::exists(filePath()), changed);
        if (!changed)
            continue;
        EXPECT_EQ(makeStore()->snippets(), store->snippets());
        for (const Snippet &s : store->snippets()) {
            const auto old = std::find_if(before.cbegin(), before.cend(), SnippetStore::hasID(s.id));
            if (old == before.cend()) {
                // New snippets get the import time for both timestamps; changed ones keep
                // createdAt and take the import time as updatedAt.
                EXPECT_EQ(s.createdAt, clock.now());
                EXPECT_EQ(s.updatedAt, clock.now());
            } else if (*old != s) {
                EXPECT_EQ(s.createdAt, old->createdAt);
                EXPECT_EQ(s.updatedAt, clock.now());
            }
        }
    }
}

// An export of more snippets than anyone keeps is refused whole; the most it may hold goes in.
TEST_F(SnippetStoreTest, AnImportOfTooManySnippetsChangesNothing)
{
    const auto exportOf = [](qsizetype count, bool envelope) {
        QByteArray items;
        for (qsizetype i = 0; i < count; ++i)
            items += (i ? "," : "") + QByteArray(R"({"keyword":"k)") + QByteArray::number(i) + R"(","text":"t"})";
        return envelope ? R"({"snippets":[)" + items + "]}" : "[" + items + "]";
    };
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope ? "envelope" : "array");
        // The folder is removed each round so the file check shows the refused import wrote
        // nothing.
        QDir(folder).removeRecursively();
        auto store = makeStore();
        store->setSnippets({make(QStringLiteral("sig"), QStringLiteral("Ada"))});
        try {
            // One item over maxImportItems refuses the whole document, whether a bare array or
            // inside an envelope.
            store->importSnippets(exportOf(SnippetStore::maxImportItems + 1, envelope));
            ADD_FAILURE() << "imported";
        } catch (const SnippetImportLimitError &error) {
            EXPECT_EQ(error.count(), SnippetStore::maxImportItems + 1);
            EXPECT_EQ(error.description(),
                      QStringLiteral("This file holds 5001 snippets, more than the 5000 an import can take. Nothing "
                                     "was imported."));
        }
        EXPECT_EQ(shown(store->snippets()), (QList<Shown> {{QStringLiteral("sig"), QStringLiteral("Ada")}}));
        EXPECT_FALSE(QFileInfo::exists(filePath()));

        EXPECT_EQ(store->importSnippets(exportOf(SnippetStore::maxImportItems, envelope)),
                  (SnippetImportResult {int(SnippetStore::maxImportItems), 0}));
        // Exactly maxImportItems goes in, all new, next to the existing "sig".
        EXPECT_EQ(store->snippets().size(), SnippetStore::maxImportItems + 1);
    }
}

TEST(SnippetImportResult, MessagesOfTheSnippetsTab)
{
    const std::pair<SnippetImportResult, QString> cases[] = {
        {{0, 0}, QStringLiteral("No snippets found")},     {{3, 0}, QStringLiteral("Imported 3 snippets")},
        {{1, 0}, QStringLiteral("Imported 1 snippets")},   {{1, 2}, QStringLiteral("Imported 1, updated 2")},
        {{0, 2}, QStringLiteral("Imported 0, updated 2")},
    };
    for (const auto &[result, message] : cases)
        EXPECT_EQ(result.message(), message);
}

} // namespace
} // namespace quill
