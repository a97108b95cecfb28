#include "settings/HistoryStore.h"

#include "settings/AtomicFile.h"
#include "settings/Graphemes.h"
#include "settings/UuidText.h"

#include "SettingsTestSupport.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

namespace quill {
namespace {

using test::readAll;
using test::writeRaw;

QByteArray itemJson(int index)
{
    return QStringLiteral(R"({"id":"%1","text":"item %2","timestamp":%3})")
        .arg(uuidText(QUuid::createUuid()))
        .arg(index)
        .arg(700000000 + index)
        .toUtf8();
}

QByteArray historyJson(int count)
{
    QByteArrayList items;
    for (int i = 0; i < count; ++i)
        items.append(itemJson(i));
    return "{\"version\":1,\"items\":[" + items.join(',') + "]}";
}

class HistoryStoreTest : public ::testing::Test
{
protected:
    std::unique_ptr<HistoryStore> makeStore() { return std::make_unique<HistoryStore>(folder, clock); }
    QString filePath() const { return folder + QStringLiteral("/history.json"); }

    test::TemporaryDataFolder root;
    const QString folder = root.filePath(QStringLiteral("Quillbend"));
    ManualClock clock; // absolute time 800000000
};

TEST_F(HistoryStoreTest, SavesExactDocumentAndReadsItBack)
{
    auto store = makeStore();
    clock.advance(0.25);
    store->add(QStringLiteral(" Hello there\n"), QStringLiteral("org.kde.kate"), QStringLiteral("Kate"),
               QStringLiteral("polish"), QStringLiteral("Ada"), QStringList {QStringLiteral("Glossary")});
    clock.advance(1);
    store->add(QStringLiteral("second"));

    ASSERT_EQ(store->items().size(), 2);
    const HistoryItem &newest = store->items().at(0);
    const HistoryItem &older = store->items().at(1);
    const QByteArray expected
        = QStringLiteral(R"({"version":1,"items":[{"id":"%1","text":"second","timestamp":800000001.25},)"
                         R"({"id":"%2","text":" Hello there\n","timestamp":800000000.25,)"
                         R"("sourceAppBundleId":"org.kde.kate","sourceAppName":"Kate","rewriteMode":"polish",)"
                         R"("personaName":"Ada","knowledgeCardNames":["Glossary"]}]})")
              .arg(uuidText(newest.id), uuidText(older.id))
              .toUtf8();
    EXPECT_EQ(readAll(filePath()), expected);
    EXPECT_EQ(uuidText(newest.id), uuidText(newest.id).toUpper());
    EXPECT_EQ(test::siblings(filePath(), QStringLiteral(".tmp")), QStringList());
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
        | QFile::ExeOther;
    EXPECT_FALSE(QFileInfo(filePath()).permissions() & others);

    auto reloaded = makeStore();
    EXPECT_EQ(reloaded->items(), store->items());
    EXPECT_EQ(reloaded->mostRecentItem()->text, QStringLiteral("second"));
}

TEST_F(HistoryStoreTest, BlankTextAddsAndWritesNothing)
{
    auto store = makeStore();
    QSignalSpy changed(store.get(), &HistoryStore::itemsChanged);
    store->add(QStringLiteral(" \n\t\u2003\r\n"));
    EXPECT_TRUE(store->items().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(filePath()));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(HistoryStoreTest, CapsTextAtFiveThousandCharactersCountingCombinedOnes)
{
    const QString accented = QStringLiteral("e\u0301"); // one character, two UTF-16 units
    struct Case
    {
        qsizetype characters;
        bool cut;
    };
    for (const Case &c : {Case {5000, false}, Case {5001, true}}) {
        SCOPED_TRACE(c.characters);
        auto store = makeStore();
        const QString text = accented.repeated(c.characters);
        store->add(text);
        const QString stored = store->items().first().text;
        EXPECT_EQ(graphemeCount(stored), c.cut ? 5000 : c.characters);
        EXPECT_EQ(stored, c.cut ? accented.repeated(4997) + QStringLiteral("...") : text);
        store->clearAll();
    }
}

TEST_F(HistoryStoreTest, KeepsFiftyNewestAndTrimsOnlyOnePerAdd)
{
    auto store = makeStore();
    for (int i = 0; i < 51; ++i)
        store->add(QStringLiteral("item %1").arg(i));
    ASSERT_EQ(store->items().size(), 50);
    EXPECT_EQ(store->items().first().text, QStringLiteral("item 50"));
    EXPECT_EQ(store->items().last().text, QStringLiteral("item 1"));

    // A longer file loads whole and keeps its length.
    writeRaw(filePath(), historyJson(60));
    auto longer = makeStore();
    ASSERT_EQ(longer->items().size(), 60);
    EXPECT_EQ(longer->items().first().text, QStringLiteral("item 0"));
    longer->add(QStringLiteral("new"));
    EXPECT_EQ(longer->items().size(), 60);
    EXPECT_EQ(longer->items().first().text, QStringLiteral("new"));
    EXPECT_EQ(longer->items().last().text, QStringLiteral("item 58"));
}

TEST_F(HistoryStoreTest, UnreadableFileLoadsEmptyAndStaysUntilNextSave)
{
    const QList<QByteArray> unreadable {
        "not json",
        R"({"version":1})",
        R"({"version":1,"items":[{"id":"7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D","text":"no time"}]})",
        R"({"version":1,"items":[{"id":"not-a-uuid","text":"x","timestamp":1}]})",
        R"({"version":1,"items":[{"id":"7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D","text":"x","timestamp":"soon"}]})",
    };
    for (const QByteArray &bytes : unreadable) {
        SCOPED_TRACE(bytes.toStdString());
        QDir().mkpath(folder);
        writeRaw(filePath(), bytes);
        auto store = makeStore();
        EXPECT_TRUE(store->items().isEmpty());
        EXPECT_EQ(readAll(filePath()), bytes);
        EXPECT_TRUE(store->add(QStringLiteral("fresh")));
        EXPECT_TRUE(readAll(filePath()).contains("fresh"));
        // What was there is kept beside it, whole and private.
        const QStringList copies = test::siblings(filePath(), QStringLiteral(".bad-"));
        ASSERT_FALSE(copies.isEmpty());
        EXPECT_EQ(readAll(QDir(folder).filePath(copies.last())), bytes);
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(copies.last())).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                  QFile::ReadOwner | QFile::WriteOwner);
    }
    EXPECT_EQ(test::siblings(filePath(), QStringLiteral(".bad-")).size(), 3);
}

TEST_F(HistoryStoreTest, OneDamagedItemLeavesTheOthersRecoverableFromTheSetAsideFile)
{
    QDir().mkpath(folder);
    // 49 good items, then one whose time is out of any sane range.
    QByteArray damaged = historyJson(49);
    damaged.replace("]}", R"(,{"id":"7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D","text":"bad","timestamp":1e300}]})");
    writeRaw(filePath(), damaged);

    auto store = makeStore();
    EXPECT_TRUE(store->items().isEmpty());
    // Nothing is written by loading; the first save keeps the old file aside.
    EXPECT_EQ(test::siblings(filePath(), QStringLiteral(".bad-")), QStringList());
    ASSERT_TRUE(store->add(QStringLiteral("new")));
    ASSERT_TRUE(store->add(QStringLiteral("newer")));
    const QStringList copies = test::siblings(filePath(), QStringLiteral(".bad-"));
    ASSERT_EQ(copies.size(), 1);
    const QByteArray kept = readAll(QDir(folder).filePath(copies.first()));
    EXPECT_EQ(kept, damaged);

    // With the bad item taken out, the other 49 load again.
    QByteArray repaired = kept;
    repaired.replace(R"(,{"id":"7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D","text":"bad","timestamp":1e300})", "");
    writeRaw(filePath(), repaired);
    EXPECT_EQ(makeStore()->items().size(), 49);
}

TEST_F(HistoryStoreTest, FileThatCannotBeReadIsSetAsideToo)
{
    QDir().mkpath(folder);
    const QByteArray bytes = historyJson(3);
    QString kept;
    if (::geteuid() != 0) {
        // Not readable by its owner.
        writeRaw(filePath(), bytes);
        ASSERT_TRUE(QFile::setPermissions(filePath(), QFile::WriteOwner));
    } else {
        // Root reads any file: a folder in the file's place cannot be read as one either.
        ASSERT_TRUE(QDir().mkpath(filePath()));
        writeRaw(filePath() + QStringLiteral("/inside"), bytes);
        kept = QStringLiteral("/inside");
    }
    auto store = makeStore();
    EXPECT_TRUE(store->items().isEmpty());
    ASSERT_TRUE(store->add(QStringLiteral("new")));
    EXPECT_TRUE(readAll(filePath()).contains("new"));
    const QStringList copies = test::siblings(filePath(), QStringLiteral(".bad-"));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(readAll(QDir(folder).filePath(copies.first()) + kept), bytes);
}

TEST_F(HistoryStoreTest, OptionalKeysMayBeAbsentOrNull)
{
    QDir().mkpath(folder);
    writeRaw(filePath(),
             R"({"version":7,"items":[{"id":"7b0e8a46-7c5f-4e3a-9e5e-0c1e2a3b4c5d","text":"x","timestamp":12.5,)"
             R"("sourceAppName":null,"unknown":true}]})");
    auto store = makeStore();
    ASSERT_EQ(store->items().size(), 1);
    const HistoryItem &item = store->items().first();
    EXPECT_EQ(uuidText(item.id), QStringLiteral("7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D"));
    EXPECT_EQ(item.timestamp, QDateTime::fromMSecsSinceEpoch(978307212500LL, Qt::UTC));
    EXPECT_FALSE(item.sourceAppBundleId);
    EXPECT_FALSE(item.sourceAppName);
    EXPECT_FALSE(item.knowledgeCardNames);
}

TEST_F(HistoryStoreTest, RewriteModeDisplayName)
{
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {QStringLiteral("polish"), QStringLiteral("Polish")},
        {QStringLiteral("transcription_only"), QStringLiteral("Transcription Only")},
        {QStringLiteral("cleanup"), QStringLiteral("Cleanup")},
        {QStringLiteral("clarify"), QStringLiteral("Clarify")},
        {QStringLiteral("Polish"), QStringLiteral("Polish")},
        {QStringLiteral("summarize"), QStringLiteral("summarize")},
        {std::nullopt, std::nullopt},
    };
    for (const auto &[raw, shown] : cases) {
        HistoryItem item;
        item.rewriteMode = raw;
        EXPECT_EQ(item.rewriteModeDisplayName(), shown) << raw.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST_F(HistoryStoreTest, ClearAllEmptiesListAndFile)
{
    auto store = makeStore();
    store->add(QStringLiteral("one"));
    QSignalSpy changed(store.get(), &HistoryStore::itemsChanged);
    store->clearAll();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(store->mostRecentItem());
    EXPECT_EQ(readAll(filePath()), QByteArray(R"({"version":1,"items":[]})"));
}

TEST_F(HistoryStoreTest, FailedSaveKeepsTheListInMemory)
{
    // The data folder's place is taken by a file: nothing can be written.
    writeRaw(folder, "in the way");
    auto store = makeStore();
    EXPECT_FALSE(store->add(QStringLiteral("kept")));
    QString error;
    EXPECT_FALSE(store->save(&error));
    EXPECT_FALSE(error.isEmpty());
    // A clear that could not be saved would come back at the next start: the items stay.
    QSignalSpy changed(store.get(), &HistoryStore::itemsChanged);
    error.clear();
    EXPECT_FALSE(store->clearAll(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(changed.count(), 0);
    ASSERT_EQ(store->items().size(), 1);
    EXPECT_EQ(store->items().first().text, QStringLiteral("kept"));
    EXPECT_EQ(readAll(folder), QByteArray("in the way"));
}

// A dictation whose transcription failed: what was heard and its recording are kept, the recording
// beside the history (private), and they leave together.
TEST_F(HistoryStoreTest, AFailedDictationKeepsItsRecordingUntilItsEntryGoes)
{
    auto store = makeStore();
    store->add(QStringLiteral("earlier result"));
    HistoryItem details;
    details.text = QStringLiteral("Please send");
    details.sourceAppBundleId = QStringLiteral("org.kde.kate");
    const QByteArray wav = QByteArray("RIFF") + QByteArray(60, '\x01');
    std::optional<QUuid> id;
    ASSERT_TRUE(store->addFailedTranscription(details, wav, &id.emplace()));
    ASSERT_EQ(store->items().size(), 2);
    const HistoryItem failed = store->items().first();
    EXPECT_EQ(failed.id, *id);
    EXPECT_TRUE(failed.transcriptionFailed);
    EXPECT_EQ(failed.text, QStringLiteral("Please send"));
    EXPECT_EQ(failed.recordingFile, uuidText(*id) + QStringLiteral(".wav"));
    const QString recordingPath = folder + QStringLiteral("/recordings/") + *failed.recordingFile;
    EXPECT_EQ(readAll(recordingPath), wav);
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
        | QFile::ExeOther;
    EXPECT_FALSE(QFileInfo(recordingPath).permissions() & others);
    // Paste-last takes a result, never a part of what was said.
    EXPECT_EQ(store->mostRecentItem()->text, QStringLiteral("earlier result"));

    auto reloaded = makeStore();
    EXPECT_EQ(reloaded->items(), store->items());
    EXPECT_EQ(reloaded->recording(*id), wav);
    // Nothing heard at all is an entry too: the recording is what the user has.
    EXPECT_TRUE(reloaded->addFailedTranscription({}, wav));
    EXPECT_EQ(reloaded->items().first().text, QString());

    EXPECT_TRUE(reloaded->remove(*id));
    EXPECT_FALSE(reloaded->item(*id));
    EXPECT_FALSE(QFileInfo::exists(recordingPath));
    EXPECT_FALSE(reloaded->recording(*id));
    EXPECT_FALSE(reloaded->remove(*id));
    EXPECT_EQ(makeStore()->items(), reloaded->items());

    const QString other = folder + QStringLiteral("/recordings/") + *reloaded->items().first().recordingFile;
    ASSERT_TRUE(QFileInfo::exists(other));
    reloaded->clearAll();
    EXPECT_FALSE(QFileInfo::exists(other));
}

// A dictation the user cancelled is kept like a failed one, and says so: in a file an older
// build reads as a failed entry with its Retry, and an older file's entries read as failed.
TEST_F(HistoryStoreTest, ACancelledDictationIsKeptAsFailedForBuildsThatDontKnowCancelling)
{
    auto store = makeStore();
    HistoryItem details;
    details.text = QStringLiteral("Hello");
    details.cancelled = true;
    QUuid id;
    ASSERT_TRUE(store->addFailedTranscription(details, QByteArray("RIFF") + QByteArray(60, '\x01'), &id));
    const HistoryItem kept = *store->item(id);
    EXPECT_TRUE(kept.transcriptionFailed);
    EXPECT_TRUE(kept.cancelled);
    const QByteArray saved = readAll(filePath());
    EXPECT_TRUE(saved.contains(R"("transcriptionFailed":true,"recordingFile":")")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith(R"(.wav","cancelled":true}]})")) << saved.toStdString();
    EXPECT_EQ(makeStore()->items(), store->items());

    // Its retry ended the other way: the entry says how the latest attempt ended.
    QSignalSpy changed(store.get(), &HistoryStore::itemsChanged);
    EXPECT_TRUE(store->setCancelled(id, false));
    EXPECT_FALSE(store->item(id)->cancelled);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(readAll(filePath()).contains("cancelled"));
    EXPECT_EQ(makeStore()->items(), store->items());
    EXPECT_TRUE(store->setCancelled(id, true));
    EXPECT_TRUE(makeStore()->item(id)->cancelled);
    // Only an entry kept in place of a transcript is either.
    store->add(QStringLiteral("a result"));
    EXPECT_FALSE(store->setCancelled(store->items().first().id, true));
    EXPECT_FALSE(store->setCancelled(QUuid::createUuid(), true));
    EXPECT_FALSE(store->items().first().cancelled);

    // An older file: its failed entries stay failed; a stray flag on a result means nothing.
    const QString older = QStringLiteral(R"({"version":1,"items":[)"
                                         R"({"id":"%1","text":"","timestamp":1,"transcriptionFailed":true},)"
                                         R"({"id":"%2","text":"done","timestamp":2,"cancelled":true}]})")
                              .arg(uuidText(QUuid::createUuid()), uuidText(QUuid::createUuid()));
    writeRaw(filePath(), older.toUtf8());
    const auto loaded = makeStore();
    ASSERT_EQ(loaded->items().size(), 2);
    EXPECT_TRUE(loaded->items().at(0).transcriptionFailed);
    EXPECT_FALSE(loaded->items().at(0).cancelled);
    EXPECT_FALSE(loaded->items().at(1).transcriptionFailed);
    EXPECT_FALSE(loaded->items().at(1).cancelled);
}

TEST_F(HistoryStoreTest, ARecordingLeavesWithItsEntryPastTheFiftiethAndNeverOutsideItsFolder)
{
    auto store = makeStore();
    std::optional<QUuid> id;
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF"), &id.emplace()));
    const QString recordingPath = folder + QStringLiteral("/recordings/") + *store->item(*id)->recordingFile;
    for (int i = 0; i < 49; ++i)
        store->add(QStringLiteral("item %1").arg(i));
    EXPECT_TRUE(QFileInfo::exists(recordingPath));
    store->add(QStringLiteral("the fifty-first"));
    EXPECT_FALSE(store->item(*id));
    EXPECT_FALSE(QFileInfo::exists(recordingPath));

    // The file is the user's to edit: a name leading elsewhere is neither read nor deleted.
    writeRaw(folder + QStringLiteral("/secret"), "keep me");
    const QUuid edited = QUuid::createUuid();
    writeRaw(filePath(),
             QStringLiteral(R"({"version":1,"items":[{"id":"%1","text":"","timestamp":1,)"
                            R"("transcriptionFailed":true,"recordingFile":"../secret"}]})")
                 .arg(uuidText(edited))
                 .toUtf8());
    auto reloaded = makeStore();
    ASSERT_EQ(reloaded->items().size(), 1);
    EXPECT_FALSE(reloaded->recording(edited));
    EXPECT_TRUE(reloaded->remove(edited));
    EXPECT_EQ(readAll(folder + QStringLiteral("/secret")), QByteArray("keep me"));
}

// What a recording's entry must reach for the recording to be found again; a history save that
// fails after the recording was written leaves it named only in memory.
class RecordingsWithoutEntriesTest : public HistoryStoreTest
{
protected:
    QString recordings() const { return folder + QStringLiteral("/recordings"); }
    QString recordingPath(const QString &name) const { return recordings() + QLatin1Char('/') + name; }
    // Sorted, links and folders included.
    QStringList recordingNames() const
    {
        QStringList names
            = QDir(recordings()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    // Adds a failed dictation whose history save fails, as on a full disk: the place of
    // history.json is taken by a folder that the new file can't replace. The file is as before.
    QString addWithAFailedSave(HistoryStore &store)
    {
        const QByteArray before = readAll(filePath());
        QFile::remove(filePath());
        EXPECT_TRUE(QDir().mkpath(filePath() + QStringLiteral("/in the way")));
        QUuid id;
        EXPECT_FALSE(store.addFailedTranscription({}, QByteArray("RIFF lost"), &id));
        EXPECT_TRUE(QDir(filePath()).removeRecursively());
        if (!before.isEmpty())
            writeRaw(filePath(), before);
        return *store.item(id)->recordingFile;
    }
};

TEST_F(RecordingsWithoutEntriesTest, GoAtTheNextStartAndOnlyThey)
{
    auto store = makeStore();
    QUuid keptId;
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF kept"), &keptId));
    const QString kept = *store->item(keptId)->recordingFile;
    const QString lost = addWithAFailedSave(*store);
    EXPECT_EQ(readAll(recordingPath(lost)), QByteArray("RIFF lost"));
    // The program ended between writing a recording and saving its entry.
    writeRaw(recordingPath(QStringLiteral("7B0E8A46-7C5F-4E3A-9E5E-0C1E2A3B4C5D.wav")), "RIFF crash");
    // A write that died half-way, and one another instance is making now (its entry not saved yet).
    writeRaw(recordingPath(QStringLiteral("A.wav.tmp-2147483646-00ff")), "RIFF half");
    const QString beingWritten = QStringLiteral("B.wav.tmp-%1-00ff").arg(::getppid());
    writeRaw(recordingPath(beingWritten), "RIFF in flight");
    // What isn't a plain file is nothing of ours: neither followed nor entered.
    writeRaw(folder + QStringLiteral("/elsewhere.wav"), "someone else's");
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/elsewhere.wav"), recordingPath(QStringLiteral("link.wav"))));
    ASSERT_TRUE(QDir().mkpath(recordingPath(QStringLiteral("folder"))));
    writeRaw(recordingPath(QStringLiteral("folder/inside.wav")), "inside");

    auto restarted = makeStore();
    ASSERT_EQ(restarted->items().size(), 1);
    QStringList expected {kept, beingWritten, QStringLiteral("folder"), QStringLiteral("link.wav")};
    expected.sort();
    EXPECT_EQ(recordingNames(), expected);
    EXPECT_EQ(restarted->recording(keptId), QByteArray("RIFF kept"));
    EXPECT_EQ(readAll(folder + QStringLiteral("/elsewhere.wav")), QByteArray("someone else's"));
    EXPECT_EQ(readAll(recordingPath(QStringLiteral("folder/inside.wav"))), QByteArray("inside"));
}

TEST_F(RecordingsWithoutEntriesTest, ClearAllLeavesNone)
{
    auto store = makeStore();
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF named")));
    ASSERT_TRUE(store->add(QStringLiteral("a result")));
    addWithAFailedSave(*store);
    // One that appeared while the program ran, named by no entry at all.
    writeRaw(recordingPath(QStringLiteral("orphan.wav")), "RIFF orphan");
    writeRaw(folder + QStringLiteral("/elsewhere.wav"), "someone else's");
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/elsewhere.wav"), recordingPath(QStringLiteral("link.wav"))));
    ASSERT_EQ(recordingNames().size(), 4);

    ASSERT_TRUE(store->clearAll());
    EXPECT_EQ(recordingNames(), QStringList({QStringLiteral("link.wav")}));
    EXPECT_EQ(readAll(folder + QStringLiteral("/elsewhere.wav")), QByteArray("someone else's"));

    // A clear that could not be saved removes nothing: the entries stay, with their recordings.
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF again")));
    writeRaw(recordingPath(QStringLiteral("orphan.wav")), "RIFF orphan");
    QFile::remove(filePath());
    ASSERT_TRUE(QDir().mkpath(filePath() + QStringLiteral("/in the way")));
    EXPECT_FALSE(store->clearAll());
    EXPECT_EQ(recordingNames().size(), 3);
}

TEST_F(RecordingsWithoutEntriesTest, StayWhileAHistoryFileThatCouldNotBeReadMayNameThem)
{
    auto store = makeStore();
    QUuid id;
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF one"), &id));
    const QString one = *store->item(id)->recordingFile;
    // A damaged file: the next start reads nothing from it, and the save after that sets it aside.
    QByteArray damaged = readAll(filePath());
    damaged.replace(R"("version":1)", R"("version":"one")");
    writeRaw(filePath(), damaged);
    auto damagedStart = makeStore();
    EXPECT_TRUE(damagedStart->items().isEmpty());
    EXPECT_EQ(recordingNames(), QStringList({one}));
    ASSERT_TRUE(damagedStart->add(QStringLiteral("new")));
    ASSERT_EQ(test::siblings(filePath(), QStringLiteral(".bad-")).size(), 1);
    // The set-aside copy is what the user recovers from: its recordings stay with it.
    auto nextStart = makeStore();
    EXPECT_EQ(recordingNames(), QStringList({one}));
    // A file that can't be read at all may name any of them.
    QFile::remove(filePath());
    ASSERT_TRUE(QDir().mkpath(filePath() + QStringLiteral("/not a file")));
    for (const QString &path : test::siblings(filePath(), QStringLiteral(".bad-")))
        QFile::remove(QDir(folder).filePath(path));
    writeRaw(recordingPath(QStringLiteral("orphan.wav")), "RIFF orphan");
    auto unreadableStart = makeStore();
    EXPECT_EQ(recordingNames().size(), 2);
    // Clearing all is the user's word: none stays.
    ASSERT_TRUE(unreadableStart->clearAll());
    EXPECT_EQ(recordingNames(), QStringList());
}

// Clear All removes what History shows. A set-aside copy of a damaged history is kept for the
// user to recover from, and so are the recordings it names, for as long as it is there.
TEST_F(RecordingsWithoutEntriesTest, ClearAllLeavesWhatASetAsideCopyNames)
{
    auto store = makeStore();
    QUuid id;
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF recoverable"), &id));
    const QString recoverable = *store->item(id)->recordingFile;
    QByteArray damaged = readAll(filePath());
    damaged.replace(R"("version":1)", R"("version":"one")");
    writeRaw(filePath(), damaged);
    auto damagedStart = makeStore();
    ASSERT_TRUE(damagedStart->items().isEmpty());
    ASSERT_TRUE(damagedStart->addFailedTranscription({}, QByteArray("RIFF shown"), &id));
    const QString shown = *damagedStart->item(id)->recordingFile;
    const QStringList copies = test::siblings(filePath(), QStringLiteral(".bad-"));
    ASSERT_EQ(copies.size(), 1);
    writeRaw(recordingPath(QStringLiteral("orphan.wav")), "RIFF orphan");
    QStringList all {recoverable, shown, QStringLiteral("orphan.wav")};
    all.sort();
    ASSERT_EQ(recordingNames(), all);

    ASSERT_TRUE(damagedStart->clearAll());
    EXPECT_TRUE(damagedStart->items().isEmpty());
    EXPECT_EQ(recordingNames(), QStringList({recoverable}));
    EXPECT_EQ(readAll(recordingPath(recoverable)), QByteArray("RIFF recoverable"));

    // Once the user has thrown the copy away, its recordings go at the next start.
    ASSERT_TRUE(QFile::remove(QDir(folder).filePath(copies.first())));
    auto nextStart = makeStore();
    EXPECT_EQ(recordingNames(), QStringList());
}

TEST_F(RecordingsWithoutEntriesTest, AreNeverLookedForThroughALinkInTheFoldersPlace)
{
    // Someone else's folder, in the place of the recordings folder.
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    writeRaw(elsewhere + QStringLiteral("/theirs.wav"), "someone else's");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::link(elsewhere, recordings()));
    auto store = makeStore();
    // Nothing is kept where it couldn't be removed again; the entry stays, without a recording.
    QUuid id;
    ASSERT_TRUE(store->addFailedTranscription({}, QByteArray("RIFF"), &id));
    EXPECT_FALSE(store->item(id)->recordingFile);
    ASSERT_TRUE(store->clearAll());
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files), QStringList({QStringLiteral("theirs.wav")}));

    // An entry naming a link in the folder: the link is neither read through nor its target removed.
    QFile::remove(recordings());
    ASSERT_TRUE(QDir().mkpath(recordings()));
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/theirs.wav"), recordingPath(QStringLiteral("link.wav"))));
    const QUuid edited = QUuid::createUuid();
    writeRaw(filePath(),
             QStringLiteral(R"({"version":1,"items":[{"id":"%1","text":"","timestamp":1,)"
                            R"("transcriptionFailed":true,"recordingFile":"link.wav"}]})")
                 .arg(uuidText(edited))
                 .toUtf8());
    auto reloaded = makeStore();
    EXPECT_FALSE(reloaded->recording(edited));
    EXPECT_TRUE(reloaded->remove(edited));
    EXPECT_EQ(readAll(elsewhere + QStringLiteral("/theirs.wav")), QByteArray("someone else's"));
}

} // namespace
} // namespace quill
