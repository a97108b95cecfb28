/*
 * Tests for STTLearnedHintStore. The store counts hits for terms per application, saves them as
 * JSON in stt_learned_hints.json inside a temporary data folder, and returns the hints relevant to
 * an application. The fixture shares one ManualClock with the store, so timestamps, staleness and
 * the spacing of saves follow the test's advances. Store operations are coroutine tasks, and the
 * helpers run them to completion with test::runTask. The tests cover the file format, merging of
 * spellings, ranking, suppression, recovery from an unreadable file, pruning to 300 terms, save
 * timing and flushing, failed saves, and the thread on which results resume.
 */
#include "speech/STTLearnedHintStore.h"

#include "settings/AtomicFile.h"
#include "settings/DataFolder.h"

#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>

namespace quill {
namespace {

using namespace std::chrono_literals;

const QString appA = QStringLiteral("org.kde.kate");
const QString appB = QStringLiteral("org.mozilla.firefox");
const QString appC = QStringLiteral("org.gnome.TextEditor");
// A day in seconds. ManualClock::advance takes seconds: advance(30.5) later shows up as 30500 ms.
constexpr double day = 24 * 60 * 60;

// If the file cannot be opened, this returns an empty array. A missing file therefore reads as no
// bytes, and storedTerms reads it as no terms.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT ends only this helper on failure; the calling test keeps running.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The terms stored in the file, in lower case.
QStringList storedTerms(const QString &path)
{
    QStringList terms;
    const QJsonArray hints = QJsonDocument::fromJson(readAll(path)).object().value(QStringLiteral("hints")).toArray();
    for (const QJsonValue &hint : hints)
        terms.append(hint.toObject().value(QStringLiteral("term")).toString().toLower());
    terms.sort();
    return terms;
}

// Unlike storedTerms, this keeps the order and spelling the store returned, which the ranking
// tests depend on.
QStringList termsOf(const QList<STTLearnedHint> &hints)
{
    QStringList terms;
    for (const STTLearnedHint &hint : hints)
        terms.append(hint.term);
    return terms;
}

// Whether each awaited operation resumed on the expected thread. (GCC 12 rejects
// QStringLiteral inside a coroutine.)
QCoro::Task<bool> recordThenReadOnThread(STTLearnedHintStore *store, QThread *expected, QStringList terms)
{
    co_await store->recordHits(terms, appA);
    const bool afterRecord = QThread::currentThread() == expected;
    const QList<STTLearnedHint> found = co_await store->relevantHints(appA);
    co_return afterRecord &&QThread::currentThread() == expected &&found.size() == 1;
}

class LearnedHintStoreTest : public ::testing::Test
{
protected:
    // The default 10 s between saves is long enough that a delayed save never fires during a test.
    // The timing test passes a shorter interval.
    std::unique_ptr<STTLearnedHintStore> makeStore(std::chrono::milliseconds saveInterval = 10s)
    {
        // The store is given the fixture's folder and clock, so a recreated store reloads the same
        // file under the same time.
        return std::make_unique<STTLearnedHintStore>(folder, clock, saveInterval);
    }
    QString filePath() const { return folder + QStringLiteral("/stt_learned_hints.json"); }

    void record(STTLearnedHintStore &store, QStringList terms, const QString &bundleId)
    {
        test::runTask(store.recordHits(std::move(terms), bundleId));
    }
    void recordTimes(STTLearnedHintStore &store, const QString &term, const QString &bundleId, int times)
    {
        for (int i = 0; i < times; ++i)
            record(store, {term}, bundleId);
    }
    // A nullopt bundle id asks for hints with no application known.
    QList<STTLearnedHint> relevant(STTLearnedHintStore &store, std::optional<QString> bundleId)
    {
        return test::runTask(store.relevantHints(std::move(bundleId)));
    }

    test::TemporaryDataFolder root;
    // This subfolder does not exist at first. Tests that write the file before creating a store
    // call DataFolder::ensureExists themselves.
    const QString folder = root.filePath(QStringLiteral("Quillbend"));
    ManualClock clock; // absolute time 800000000
};

TEST_F(LearnedHintStoreTest, WritesEveryFieldAndReadsItBack)
{
    auto store = makeStore();
    const QDateTime firstHit = clock.now();
    // Two spellings in one call merge into a single term that keeps the first spelling, with two
    // hits.
    record(*store, {QStringLiteral("Kubernetes"), QStringLiteral("kubernetes")}, appA);
    clock.advance(30.5);
    // The third hit arrives in upper case from appB, 30.5 s later. It joins the same term and adds
    // appB to its applications.
    record(*store, {QStringLiteral("KUBERNETES"), QStringLiteral("Grafana")}, appB);

    const QJsonObject document = QJsonDocument::fromJson(readAll(filePath())).object();
    EXPECT_EQ(document.value(QStringLiteral("version")).toVariant(), QVariant(1));
    const QJsonArray hints = document.value(QStringLiteral("hints")).toArray();
    ASSERT_EQ(hints.size(), 2);
    // The order of entries in the array is not fixed, so the Kubernetes entry is picked out by its
    // term.
    const QJsonObject kubernetes = hints.at(0).toObject().value(QStringLiteral("term")) == QStringLiteral("Kubernetes")
        ? hints.at(0).toObject()
        : hints.at(1).toObject();
    // QJsonObject::keys is sorted, so this checks only that exactly these six fields are present.
    // The raw-text checks below check the written order.
    EXPECT_EQ(kubernetes.keys(),
              (QStringList {"appBundleIds", "firstHitAt", "hitCount", "isSuppressed", "lastHitAt", "term"}));
    // Written in field order, the document's and each hint's.
    const QByteArray text = readAll(filePath());
    EXPECT_TRUE(text.startsWith(R"({"version":1,"hints":[{"term":")")) << text.toStdString();
    EXPECT_TRUE(text.contains(R"("term":"Kubernetes","appBundleIds":[")")) << text.toStdString();
    // Timestamps are written as absolute seconds, and the fraction of 30.5 s survives.
    EXPECT_TRUE(text.contains(R"(],"hitCount":3,"firstHitAt":800000000,"lastHitAt":800000030.5,"isSuppressed":false})"))
        << text.toStdString();
    EXPECT_EQ(kubernetes.value(QStringLiteral("term")).toString(), QStringLiteral("Kubernetes"));
    EXPECT_EQ(kubernetes.value(QStringLiteral("hitCount")).toInt(), 3);
    EXPECT_DOUBLE_EQ(kubernetes.value(QStringLiteral("firstHitAt")).toDouble(), 800000000.0);
    EXPECT_DOUBLE_EQ(kubernetes.value(QStringLiteral("lastHitAt")).toDouble(), 800000030.5);
    EXPECT_EQ(kubernetes.value(QStringLiteral("isSuppressed")), QJsonValue(false));
    EXPECT_EQ(kubernetes.value(QStringLiteral("appBundleIds")).toArray().size(), 2);
    // The save leaves no temporary files behind in the folder.
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.tmp*")}, QDir::Files | QDir::System | QDir::Hidden),
              QStringList());
    // The saved file must not be readable by group or others.
    EXPECT_EQ(QFileInfo(filePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    const QList<STTLearnedHint> before = relevant(*store, appA);
    // Destroying the store and building a new one proves that the values come from the file.
    store.reset();
    auto reloaded = makeStore();
    const QList<STTLearnedHint> after = relevant(*reloaded, appA);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.first().term, QStringLiteral("Kubernetes"));
    EXPECT_EQ(after.first().appBundleIds, (QSet<QString> {appA, appB}));
    EXPECT_EQ(after.first().hitCount, 3);
    EXPECT_EQ(after.first().firstHitAt, firstHit);
    EXPECT_EQ(after.first().lastHitAt, firstHit.addMSecs(30500));
}

TEST_F(LearnedHintStoreTest, RecordingMergesTermsWithoutRegardToCase)
{
    auto store = makeStore();
    record(*store, {QStringLiteral("Kubernetes"), QStringLiteral("kubernetes")}, appA);
    QList<STTLearnedHint> hints = relevant(*store, appA);
    ASSERT_EQ(hints.size(), 1);
    EXPECT_EQ(hints.first().term, QStringLiteral("Kubernetes"));
    EXPECT_EQ(hints.first().hitCount, 2);
    // Hits recorded in one call share one timestamp.
    EXPECT_EQ(hints.first().firstHitAt, hints.first().lastHitAt);
    const QDateTime firstHit = hints.first().firstHitAt;

    clock.advance(60);
    record(*store, {QStringLiteral("KUBERNETES")}, appB);
    // One term however its accents are composed; newer, so listed first.
    clock.advance(1);
    // The composed and the decomposed accent, in different cases, are one term. Recorded one
    // second after Kubernetes, it is newer and so listed first for appB.
    record(*store, {QString::fromUtf8("Caf\u00e9"), QString::fromUtf8("CAFE\u0301")}, appB);
    hints = relevant(*store, appB);
    ASSERT_EQ(hints.size(), 2);
    EXPECT_EQ(hints.first().term, QString::fromUtf8("Caf\u00e9"));
    EXPECT_EQ(hints.first().hitCount, 2);
    hints.removeFirst();
    EXPECT_EQ(hints.first().term, QStringLiteral("Kubernetes"));
    EXPECT_EQ(hints.first().appBundleIds, (QSet<QString> {appA, appB}));
    EXPECT_EQ(hints.first().hitCount, 3);
    EXPECT_EQ(hints.first().firstHitAt, firstHit);
    EXPECT_EQ(hints.first().lastHitAt, firstHit.addSecs(60));
    EXPECT_FALSE(hints.first().isSuppressed);
}

TEST_F(LearnedHintStoreTest, RelevantHintsPutTheAppsOwnTermsFirstThenCrossAppTerms)
{
    auto store = makeStore();
    recordTimes(*store, QStringLiteral("OlderOwn"), appA, 1);
    recordTimes(*store, QStringLiteral("CrossApp"), appB, 5);
    clock.advance(1);
    recordTimes(*store, QStringLiteral("CrossApp"), appC, 1); // 6 hits in 2 applications
    clock.advance(1);
    recordTimes(*store, QStringLiteral("AlmostCross"), appB, 4);
    recordTimes(*store, QStringLiteral("AlmostCross"), appC, 1); // 5 hits
    recordTimes(*store, QStringLiteral("OnlyInB"), appB, 10);
    recordTimes(*store, QStringLiteral("Unknowing"), QStringLiteral("unknown"), 5);
    clock.advance(5);
    recordTimes(*store, QStringLiteral("Unknowing"), appB, 1); // "unknown" counts as an application
    clock.advance(5);
    recordTimes(*store, QStringLiteral("NewerOwn"), appA, 1);

    // For appA, its own terms come first, newest first. Then come the cross-application terms,
    // which need at least 6 hits in at least 2 applications: Unknowing (last hit +7 s) before
    // CrossApp (+1 s). AlmostCross (5 hits) and OnlyInB (one application) are left out. With no
    // application, only cross-application terms are returned.
    EXPECT_EQ(termsOf(relevant(*store, appA)), (QStringList {"NewerOwn", "OlderOwn", "Unknowing", "CrossApp"}));
    EXPECT_EQ(termsOf(relevant(*store, std::nullopt)), (QStringList {"Unknowing", "CrossApp"}));
    // The application's own terms, newest first, rank above a cross-application term that is newer.
    EXPECT_EQ(termsOf(relevant(*store, appC)), (QStringList {"AlmostCross", "CrossApp", "Unknowing"}));
}

TEST_F(LearnedHintStoreTest, SuppressedTermIsNeverReturnedButKeepsCounting)
{
    DataFolder::ensureExists(folder);
    // The suppressed entry has 9 hits in two applications, so only its flag keeps it out of the
    // cross-application results.
    writeRaw(filePath(),
             R"({"version":1,"hints":[{"term":"Muted","appBundleIds":["org.kde.kate","x.y"],"hitCount":9,)"
             R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":true},)"
             R"({"term":"Shown","appBundleIds":["org.kde.kate"],"hitCount":1,)"
             R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":false}]})");
    auto store = makeStore();
    EXPECT_EQ(termsOf(relevant(*store, appA)), QStringList {"Shown"});
    EXPECT_TRUE(relevant(*store, std::nullopt).isEmpty());

    // A hit in lower case still reaches the suppressed term. Its count rises to 10 and is saved,
    // but the term stays hidden and its flag is kept.
    record(*store, {QStringLiteral("muted")}, appA);
    EXPECT_EQ(termsOf(relevant(*store, appA)), QStringList {"Shown"});
    const QJsonArray hints
        = QJsonDocument::fromJson(readAll(filePath())).object().value(QStringLiteral("hints")).toArray();
    bool found = false;
    for (const QJsonValue &value : hints) {
        const QJsonObject hint = value.toObject();
        if (hint.value(QStringLiteral("term")) != QStringLiteral("Muted"))
            continue;
        found = true;
        EXPECT_EQ(hint.value(QStringLiteral("hitCount")).toInt(), 10);
        EXPECT_EQ(hint.value(QStringLiteral("isSuppressed")), QJsonValue(true));
    }
    EXPECT_TRUE(found);
}

TEST_F(LearnedHintStoreTest, UnreadableFileLoadsEmptyAndStaysUntilTheNextSave)
{
    // Each document below fails as a whole: a file whose only bad entry comes after a good one
    // still loads as empty.
    const QByteArray goodEntry = R"({"term":"Grafana","appBundleIds":["a","b"],"hitCount":7,)"
                                 R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":false})";
    const struct
    {
        const char *name;
        QByteArray document;
    } cases[] = {
        {"empty object", "{}"},
        {"missing isSuppressed",
         R"({"version":1,"hints":[)" + goodEntry
             + R"(,{"term":"Loki","appBundleIds":["a","b"],"hitCount":7,)"
               R"("firstHitAt":700000000,"lastHitAt":700000100}]})"},
        {"hit count as text",
         R"({"version":1,"hints":[{"term":"Loki","appBundleIds":["a","b"],"hitCount":"7",)"
         R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":false}]})"},
        {"date as text",
         R"({"version":1,"hints":[{"term":"Loki","appBundleIds":["a","b"],"hitCount":7,)"
         R"("firstHitAt":"2023-01-01T00:00:00Z","lastHitAt":700000100,"isSuppressed":false}]})"},
        {"null key",
         R"({"version":1,"hints":[{"term":null,"appBundleIds":["a","b"],"hitCount":7,)"
         R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":false}]})"},
        {"not JSON", "{\"version\":1,"},
        {"date out of range",
         R"({"version":1,"hints":[)" + goodEntry
             + R"(,{"term":"Loki","appBundleIds":["a","b"],"hitCount":7,)"
               R"("firstHitAt":1e300,"lastHitAt":700000100,"isSuppressed":false}]})"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        DataFolder::ensureExists(folder);
        writeRaw(filePath(), testCase.document);
        auto store = makeStore();
        EXPECT_TRUE(relevant(*store, std::nullopt).isEmpty());
        // Loading never rewrites or removes the bad file.
        EXPECT_EQ(readAll(filePath()), testCase.document);

        // The first save replaces the bad file with the store's own content, after copying the bad
        // file aside.
        record(*store, {QStringLiteral("Fresh")}, appA);
        EXPECT_EQ(storedTerms(filePath()), QStringList {"fresh"});
        // The learned vocabulary that was there is kept beside the file, whole and private.
        const QStringList copies = QDir(folder).entryList({QStringLiteral("stt_learned_hints.json.bad-*")},
                                                          QDir::Files | QDir::Hidden, QDir::Name);
        ASSERT_EQ(copies.size(), 1);
        const QString copy = QDir(folder).filePath(copies.first());
        EXPECT_EQ(readAll(copy), testCase.document);
        EXPECT_EQ(QFileInfo(copy).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
        // Only once: the next save has nothing more to keep.
        record(*store, {QStringLiteral("Again")}, appA);
        // The second hit falls within the 10 s interval, so it is waiting. Flushing writes it
        // before the store is destroyed and the copies are counted again.
        test::runTask(store->flushPendingSave());
        store.reset();
        EXPECT_EQ(QDir(folder).entryList({QStringLiteral("stt_learned_hints.json.bad-*")}, QDir::Files), copies);
        // Both files are removed, so the next case starts from its own document in the reused
        // folder.
        QFile::remove(filePath());
        QFile::remove(copy);
    }
}

TEST_F(LearnedHintStoreTest, LaterDuplicateInTheFileWins)
{
    DataFolder::ensureExists(folder);
    // Two entries differ only in case. The later one replaces the earlier outright: 4 hits, not
    // their sum of 5.
    writeRaw(filePath(),
             R"({"version":1,"hints":[{"term":"grafana","appBundleIds":["org.kde.kate"],"hitCount":1,)"
             R"("firstHitAt":700000000,"lastHitAt":700000100,"isSuppressed":false},)"
             R"({"term":"Grafana","appBundleIds":["org.kde.kate"],"hitCount":4,)"
             R"("firstHitAt":700000000,"lastHitAt":700000200,"isSuppressed":false}]})");
    auto store = makeStore();
    const QList<STTLearnedHint> hints = relevant(*store, appA);
    ASSERT_EQ(hints.size(), 1);
    EXPECT_EQ(hints.first().term, QStringLiteral("Grafana"));
    EXPECT_EQ(hints.first().hitCount, 4);
}

TEST_F(LearnedHintStoreTest, PruningDropsStaleTermsFirstThenFewestHitsThenOldest)
{
    // The store keeps at most 300 terms, and one new term past the limit forces one out.
    const struct
    {
        const char *name;
        QString expectedDropped;
    } cases[] = {{"stale before fresh", QStringLiteral("stale")},
                 {"fewest hits, oldest among them", QStringLiteral("rare old")}};
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFile::remove(filePath());
        clock.setNow(fromAbsoluteTime(800000000));
        auto store = makeStore();
        const bool withStale = testCase.expectedDropped == QStringLiteral("stale");
        if (withStale) {
            // Old but said often: still the first to go.
            clock.advance(-200 * day);
            recordTimes(*store, QStringLiteral("Stale"), appA, 50);
            clock.advance(200 * day);
        }
        recordTimes(*store, QStringLiteral("Rare Old"), appA, 1);
        clock.advance(1);
        recordTimes(*store, QStringLiteral("Rare New"), appA, 1);
        QStringList fillers;
        // The fillers bring the total to exactly 300, with or without Stale.
        for (int i = 0; i < (withStale ? 297 : 298); ++i)
            fillers.append(QStringLiteral("Term %1").arg(i));
        record(*store, fillers, appA);
        // Two hits each put every filler above the one-hit Rare terms, so only Stale or a Rare
        // term can be the one dropped.
        record(*store, fillers, appA); // two hits each
        ASSERT_EQ(relevant(*store, appA).size(), 300);

        // Newcomer makes 301 terms. Without Stale, Rare Old, Rare New and Newcomer all have one
        // hit, and the oldest of them, Rare Old, is dropped.
        record(*store, {QStringLiteral("Newcomer")}, appA);
        // Flushing makes sure the pruned list has reached the file before it is counted.
        test::runTask(store->flushPendingSave());
        const QList<STTLearnedHint> kept = relevant(*store, appA);
        ASSERT_EQ(kept.size(), 300);
        QStringList keptTerms = termsOf(kept);
        for (QString &term : keptTerms)
            term = term.toLower();
        EXPECT_FALSE(keptTerms.contains(testCase.expectedDropped));
        EXPECT_TRUE(keptTerms.contains(QStringLiteral("newcomer")));
        if (withStale) {
            EXPECT_TRUE(keptTerms.contains(QStringLiteral("rare old")));
        }
        EXPECT_EQ(storedTerms(filePath()).size(), 300);
    }
}

TEST_F(LearnedHintStoreTest, LoadingKeepsMoreThanTheLimitUntilTheNextHit)
{
    QJsonArray hints;
    // Term i has i + 1 hits, and its last hit is i seconds after a common first hit, about 10000 s
    // before now, so none of them is stale.
    for (int i = 0; i < 305; ++i) {
        hints.append(QJsonObject {{"term", QStringLiteral("Term %1").arg(i)},
                                  {"appBundleIds", QJsonArray {appA}},
                                  {"hitCount", i + 1},
                                  {"firstHitAt", 799990000.0},
                                  {"lastHitAt", 799990000.0 + i},
                                  {"isSuppressed", false}});
    }
    DataFolder::ensureExists(folder);
    writeRaw(filePath(), QJsonDocument(QJsonObject {{"version", 1}, {"hints", hints}}).toJson());
    auto store = makeStore();
    // Loading keeps all 305 terms; pruning waits for the next hit.
    EXPECT_EQ(relevant(*store, appA).size(), 305);
    // Five terms must go: Terms 0 and 1 (2 hits each), then Terms 2, 3 and 4 (3, 4 and 5 hits).
    // Term 5, with 6 hits, is kept.
    record(*store, {QStringLiteral("Term 0")}, appA); // 2 hits now, still among the fewest
    const QStringList kept = termsOf(relevant(*store, appA));
    EXPECT_EQ(kept.size(), 300);
    for (int i = 0; i <= 5; ++i)
        EXPECT_EQ(kept.contains(QStringLiteral("Term %1").arg(i)), i == 5) << i;
}

TEST_F(LearnedHintStoreTest, SavesAtOnceThenCoalescesChangesWithinTheInterval)
{
    // Saves are 2 s apart here; the manual clock decides how much of that has passed.
    auto store = makeStore(2s);
    record(*store, {QStringLiteral("First")}, appA);
    // The first change after the store is created is saved without waiting.
    EXPECT_EQ(storedTerms(filePath()), QStringList {"first"}); // the first change after launch: at once

    // The manual clock makes 0.6 s of the 2 s interval appear to have passed. The store then waits
    // the remaining 1.4 s in real time.
    clock.advance(0.6); // 1.4 s of the interval left
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    const QStringList later {"Second", "Third", "Fourth", "Fifth", "Sixth"};
    // These five changes fall within the interval and are gathered into one later save.
    for (const QString &term : later)
        record(*store, {term}, appA);
    EXPECT_EQ(storedTerms(filePath()), QStringList {"first"});

    const QStringList all {"fifth", "first", "fourth", "second", "sixth", "third"};
    ASSERT_TRUE(test::waitUntil([&] { return storedTerms(filePath()) == all; }, 20s));
    // At least 1300 ms of real time must pass, which is the 1.4 s wait with some slack for timer
    // imprecision.
    EXPECT_GE(sinceSecond.elapsed(), 1300);
    // The file is written before the save notes its time: let it finish before moving the clock.
    test::runTask(store->flushPendingSave());

    // A change a whole interval after the last save is written at once again.
    clock.advance(2);
    record(*store, {QStringLiteral("Seventh")}, appA);
    EXPECT_TRUE(storedTerms(filePath()).contains(QStringLiteral("seventh")));
}

TEST_F(LearnedHintStoreTest, PendingChangeIsWrittenWhenTheApplicationQuits)
{
    enum class Flush { awaited, blocking, destroyed };
    for (const Flush flush : {Flush::awaited, Flush::blocking, Flush::destroyed}) {
        SCOPED_TRACE(static_cast<int>(flush));
        QFile::remove(filePath());
        // No save is attempted after "Pending", so any write of it must come from the flush chosen
        // below.
        auto store = makeStore(); // 10 s between saves: the delayed save never runs in this test
        record(*store, {QStringLiteral("Saved")}, appA);
        clock.advance(1);
        record(*store, {QStringLiteral("Pending")}, appA);
        ASSERT_EQ(storedTerms(filePath()), QStringList {"saved"});

        // Three routes must each write the waiting change: an awaited flush, a blocking flush, and
        // destroying the store.
        switch (flush) {
        case Flush::awaited:
            test::runTask(store->flushPendingSave());
            break;
        case Flush::blocking:
            store->flushPendingSaveBlocking();
            break;
        case Flush::destroyed:
            store.reset();
            break;
        }
        EXPECT_EQ(storedTerms(filePath()), (QStringList {"pending", "saved"}));
    }
}

TEST_F(LearnedHintStoreTest, FailedSaveStaysDirtyAndTheNextHitRetriesAtOnce)
{
    // A plain file where the data folder should be: nothing can be written under it.
    writeRaw(folder, "in the way");
    auto store = makeStore();
    record(*store, {QStringLiteral("Lost")}, appA);
    // The hit is kept in memory even though it could not be saved.
    EXPECT_EQ(termsOf(relevant(*store, appA)), QStringList {"Lost"});

    ASSERT_TRUE(QFile::remove(folder));
    // Only 1 s has passed, but because no save has succeeded yet, this hit is saved at once, and
    // the earlier Lost is saved along with it.
    clock.advance(1); // well within the interval, but no save has succeeded yet
    record(*store, {QStringLiteral("Found")}, appA);
    EXPECT_EQ(storedTerms(filePath()), (QStringList {"found", "lost"}));
}

TEST_F(LearnedHintStoreTest, ResultsComeBackToTheCallersThread)
{
    auto store = makeStore();
    QThread *const caller = QThread::currentThread();
    // The coroutine runs on the test thread, so every await inside it must resume on that thread.
    EXPECT_TRUE(test::runTask(recordThenReadOnThread(store.get(), caller, {QStringLiteral("Grafana")})));
}

} // namespace
} // namespace quill
