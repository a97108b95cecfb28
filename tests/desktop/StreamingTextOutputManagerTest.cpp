/*
 * Drives a streaming text output over a fake clipboard, key sender, permissions, workspace and
 * accessibility client, which share one journal of what happened and when. A stream is made for a
 * target, started, fed by append, and ended by finish or cancel. Appended text goes in as bursts:
 * as a replacement through the accessibility client where an element accepts it, otherwise as a
 * clipboard write and paste, or as typed keys, through the shared TextOutputManager. The tests
 * check which path each burst took and what counts as inserted. They also check that the user's
 * clipboard is backed up and put back once, and how a stream takes text back.
 */
#include "desktop/StreamingTextOutputManager.h"

#include "settings/Graphemes.h"
#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeJournal;
using Item = Pasteboard::Item;
using Result = AccessibilityClient::Replacement::Result;

const QString plain = QStringLiteral("text/plain");

class StreamingTest : public ::testing::Test
{
protected:
    // The target starts in front, and a simulated paste reads the fake clipboard. The user's own
    // copy is there to be backed up and restored. The journal is cleared last, so its entries and
    // times start after this setup.
    StreamingTest()
    {
        target.window = 7;
        target.displayName = QStringLiteral("Editor");
        workspace.front = target;
        keys.reader = &pasteboard;
        pasteboard.userCopies({{plain, "user's"}});
        journal.clear();
    }
    // Fails the test if, after 10 s, the manager still holds a clipboard backup or any stream made
    // here is still alive. The weak pointers expire only once every owner has let go, running work
    // included.
    ~StreamingTest() override
    {
        // A flush or restore may still run after a test's last line (a flush holds its stream):
        // the fakes it uses must outlive it, and it must not run on into the next test.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return !manager.isBackupHeld()
                    && std::all_of(m_made.cbegin(), m_made.cend(), [](const auto &made) { return made.expired(); });
            },
            10s));
    }

    // Every stream is made here so the destructor can wait for it. By default it has no element
    // and uses the fast timings.
    std::shared_ptr<StreamingTextOutputManager> make(std::optional<AccessibilityElement> element = std::nullopt,
                                                     StreamingTextOutputManager::Timings timings = fast())
    {
        auto stream
            = std::make_shared<StreamingTextOutputManager>(target, element, manager, accessibility, workspace, timings);
        m_made.push_back(stream);
        return stream;
    }

    // Starts the stream, waits for its first piece to be in, then finishes it with the second.
    static void streamInTwo(StreamingTextOutputManager &stream, const QString &first, const QString &second)
    {
        stream.start();
        stream.append(first);
        ASSERT_TRUE(test::waitUntil([&] { return stream.totalInsertedText() == first; }));
        stream.append(second);
        test::runTask(stream.finish());
    }

    // Short timings keep each test quick. A test that needs one value longer passes its own set,
    // as with the 10 s interval below.
    static StreamingTextOutputManager::Timings fast() { return {1ms, 10ms, 2ms, 5ms, 1ms, 20ms}; }
    static AccessibilityElement element() { return {QStringLiteral(":1.5"), QStringLiteral("/org/a11y/1")}; }

    // Only our own bursts' writes, by their plain-text value and in order; restores are counted
    // apart.
    QStringList pasted() const
    {
        QStringList result;
        for (const auto &write : pasteboard.writes)
            if (write.second == Pasteboard::WriteKind::own)
                result.append(QString::fromUtf8(write.first.value(plain)));
        return result;
    }
    int restores() const
    {
        int count = 0;
        for (const auto &write : pasteboard.writes)
            count += write.second == Pasteboard::WriteKind::restore ? 1 : 0;
        return count;
    }

    FakeJournal journal;
    test::FakePasteboard pasteboard {&journal};
    test::FakeKeySender keys {&journal};
    test::FakePermissions permissions;
    test::FakeWorkspace workspace {&journal};
    test::FakeAccessibilityClient accessibility {&journal};
    // One manager serves every stream of a test. A later stream, or a whole-text insertion,
    // therefore waits its turn behind an earlier one, as the tests further down rely on.
    TextOutputManager manager {pasteboard, keys, permissions, workspace, TextOutputManager::Timings {5ms, 3ms, 30ms}};
    RunningApplication target;

private:
    // Weak, so the fixture itself keeps no stream alive.
    std::vector<std::weak_ptr<StreamingTextOutputManager>> m_made;
};

TEST_F(StreamingTest, FlushesFirstSoonThenCountedFromTheEndOfEachFlush)
{
    // Default timings here: the first flush is due right after start, before any text arrives.
    auto stream = make(std::nullopt, {});
    stream->start();
    EXPECT_TRUE(stream->isFlushPending());
    stream->append(QString());
    stream->append(QStringLiteral("Hello"));
    ASSERT_TRUE(test::waitUntil([&] { return keys.pastes == 1; }));
    // timeOf gives the journal time of the first entry of that kind; with an index, as below, it
    // gives a later one, so 1 means the second write.
    const qint64 firstEnd = journal.timeOf(QStringLiteral("paste")) + 50;
    stream->append(QStringLiteral(" wor"));
    stream->append(QStringLiteral("ld"));
    ASSERT_TRUE(test::waitUntil([&] { return keys.pastes == 2; }));
    test::runTask(stream->finish());

    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("Hello"), QStringLiteral(" world")}));
    // The second burst waited for the first one's 50 ms after its paste and 75 ms more.
    EXPECT_GE(journal.timeOf(QStringLiteral("write"), 1) - firstEnd, 75);
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello world"));
    // handedText is everything given to append, and totalInsertedText is what went in. The two
    // differ in the tests below where a stream stops or is cancelled.
    EXPECT_EQ(stream->handedText(), QStringLiteral("Hello world"));
    EXPECT_TRUE(stream->allTextInserted());
    // The restore follows the finish on its own.
    EXPECT_EQ(restores(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    EXPECT_EQ(restores(), 1);
}

TEST_F(StreamingTest, AnEmptyFirstAppendKeepsTheQuickFirstFlush)
{
    auto stream = make(std::nullopt, {1ms, 10s, 2ms, 5ms, 1ms, 20ms});
    stream->start();
    // The empty append comes before any text, and the real text after it must still get the quick
    // first flush.
    stream->append(QString());
    stream->append(QStringLiteral("a"));
    // With a 10 s interval only the quick first flush can paste this soon.
    EXPECT_TRUE(test::waitUntil([&] { return keys.pastes == 1; }, 5s));
    stream->cancel();
}

TEST_F(StreamingTest, AWorkingAccessibilityInsertNeverTouchesTheClipboard)
{
    // The field already holds "Dear ". Each burst lands after it, so "Sir" and then ", hi" follow.
    accessibility.content = QStringLiteral("Dear ");
    pasteboard.userCopies({{QStringLiteral("image/png"), "\x89PNG"}});
    // The clipboard holds an image and its write count is kept, so any write by the stream would
    // show.
    const int writesBefore = int(pasteboard.writes.size());
    auto stream = make(element());
    stream->start();
    stream->append(QStringLiteral("Sir"));
    ASSERT_TRUE(test::waitUntil([&] { return accessibility.replacements == 1; }));
    stream->append(QStringLiteral(", hi"));
    test::runTask(stream->finish());

    EXPECT_EQ(accessibility.content, QStringLiteral("Dear Sir, hi"));
    EXPECT_EQ(keys.pastes, 0);
    // Never written, so nothing to put back: the image is still there.
    EXPECT_EQ(pasteboard.writes.size(), writesBefore);
    EXPECT_EQ(pasteboard.contents(), (Item {{QStringLiteral("image/png"), "\x89PNG"}}));
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Sir, hi"));
}

TEST_F(StreamingTest, AReplacedSelectionStillVerifiesTheFirstInsert)
{
    accessibility.content = QStringLiteral("Say ");
    // The selection is replaced by "hi", so the field ends shorter than its content plus the
    // insert. The check on the first insert still accepts this, and no paste follows.
    accessibility.selection = QStringLiteral("something much longer");
    auto stream = make(element());
    stream->start();
    stream->append(QStringLiteral("hi"));
    test::runTask(stream->finish());

    EXPECT_EQ(accessibility.content, QStringLiteral("Say hi"));
    EXPECT_EQ(keys.pastes, 0) << "typed twice";
    EXPECT_TRUE(stream->usesAccessibilityInsert());
}

TEST_F(StreamingTest, AFailedCheckOrRefusalPastesThatBurstAndAllLaterOnes)
{
    struct Case
    {
        const char *name;
        bool hasCount;
        std::deque<Result> results;
        QStringList expectedPasted;
    };
    // Without a character count the insert can't be checked. With that, or with a refusal at once,
    // both bursts are pasted. A refusal on the second burst pastes just that one. In every case
    // the stream stops using the bus, every burst still counts, and nothing is activated.
    const Case cases[] = {
        {"no character count", false, {}, {QStringLiteral("one"), QStringLiteral("two")}},
        {"refused at once", true, {Result::refused}, {QStringLiteral("one"), QStringLiteral("two")}},
        {"refused later", true, {Result::replaced, Result::refused}, {QStringLiteral("two")}},
    };
    for (const Case &c : cases) {
        // The fixture is shared across cases, so the record of writes is cleared each time; the
        // streams are still awaited by the destructor.
        pasteboard.writes.clear();
        accessibility.hasCharacterCount = c.hasCount;
        accessibility.scriptedResults = c.results;
        auto stream = make(element());
        stream->start();
        stream->append(QStringLiteral("one"));
        ASSERT_TRUE(test::waitUntil([&] { return !stream->isPasting() && stream->totalInsertedText().size() == 3; }))
            << c.name;
        stream->append(QStringLiteral("two"));
        test::runTask(stream->finish());
        EXPECT_EQ(pasted(), c.expectedPasted) << c.name;
        EXPECT_FALSE(stream->usesAccessibilityInsert()) << c.name;
        EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("onetwo")) << c.name;
        EXPECT_FALSE(stream->targetLeft()) << c.name;
        EXPECT_EQ(workspace.activations, 0) << c.name << ": the target was in front";
    }
}

// The user went on in another window (mail, chat) while the answer streamed: nothing more goes
// into the target, nothing is pasted where the user now is, and nothing is brought to the front.
TEST_F(StreamingTest, AStreamStopsWhereTheUserLeftTheTarget)
{
    RunningApplication mail;
    mail.window = 9;
    mail.displayName = QStringLiteral("Mail");
    struct Case
    {
        const char *name;
        bool byAccessibility;
        // What went in before the user left.
        QString before;
    };
    const Case cases[] = {
        {"through the bus, after a first burst", true, QStringLiteral("Hello ")},
        {"through the bus, before anything went in", true, QString()},
        {"pasting, after a first burst", false, QStringLiteral("Hello ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        workspace.front = target;
        workspace.activations = 0;
        keys.pastes = 0;
        pasteboard.writes.clear();
        accessibility.content.clear();
        accessibility.replacements = 0;
        auto stream = make(c.byAccessibility ? std::optional(element()) : std::nullopt);
        stream->start();
        if (!c.before.isEmpty()) {
            stream->append(c.before);
            ASSERT_TRUE(
                test::waitUntil([&] { return stream->totalInsertedText() == c.before && !stream->isPasting(); }));
        }
        workspace.front = mail;
        // Through the bus the next replacement is refused as the window being behind. The paste
        // path sees only the changed front window.
        if (c.byAccessibility)
            accessibility.scriptedResults = {Result::windowBehind};
        stream->append(QStringLiteral("world"));
        ASSERT_TRUE(test::waitUntil([&] { return !stream->allTextInserted(); }));
        stream->append(QStringLiteral(", more"));
        test::runTask(stream->finish());

        EXPECT_TRUE(stream->targetLeft());
        EXPECT_EQ(workspace.activations, 0) << "the window the user is in keeps the front";
        EXPECT_EQ(workspace.front, mail);
        EXPECT_EQ(stream->totalInsertedText(), c.before);
        EXPECT_EQ(stream->handedText(), c.before + QStringLiteral("world, more"));
        if (c.byAccessibility) {
            EXPECT_EQ(accessibility.content, c.before);
            // With "Hello " first, that is one replacement for it and one refused for "world";
            // with nothing first, only the refused one.
            EXPECT_EQ(accessibility.replacements, c.before.isEmpty() ? 1 : 2) << "nothing tried after the refusal";
            EXPECT_EQ(keys.pastes, 0);
            EXPECT_TRUE(pasted().isEmpty());
        } else {
            EXPECT_EQ(pasted(), QStringList {c.before});
            EXPECT_EQ(keys.pastes, 1);
        }
        // Leaving the target still ends with the user's clipboard put back.
        ASSERT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    }
}

TEST_F(StreamingTest, ATimedOutInsertIsNotPastedAgainButLaterBurstsAre)
{
    // The timed-out burst is recorded as arriving late, so pasting it as well would put it in
    // twice. Only the later burst is pasted.
    accessibility.scriptedResults = {Result::timedOut};
    auto stream = make(element());
    stream->start();
    stream->append(QStringLiteral("late"));
    ASSERT_TRUE(test::waitUntil([&] { return accessibility.replacements == 1 && !stream->isPasting(); }));
    stream->append(QStringLiteral(" next"));
    test::runTask(stream->finish());
    EXPECT_EQ(accessibility.lateText, QStringLiteral("late"));
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral(" next")}));
}

TEST_F(StreamingTest, WithoutAFocusedElementTheTargetIsActivatedAndPasted)
{
    // With nothing in front, the target is activated before the burst is written, as the journal
    // times show.
    workspace.front.reset();
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("text"));
    test::runTask(stream->finish());
    EXPECT_EQ(workspace.activations, 1);
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("text")}));
    EXPECT_LT(journal.timeOf(QStringLiteral("activate")), journal.timeOf(QStringLiteral("write")));
}

// A toolkit may report no focused field while the shortcut's key is down: the field is looked for
// once more as the first burst goes in, and the stream then goes through the bus.
TEST_F(StreamingTest, AFieldNotFoundAtTheStartIsLookedForAsTheFirstBurstGoesIn)
{
    struct Case
    {
        const char *name;
        std::optional<QString> role; // the focused field's, none found when absent
        bool byAccessibility;
    };
    // A password field is found but nothing goes to it through the bus. Its bursts are pasted,
    // like those with no field at all.
    const Case cases[] = {
        {"a text field", QStringLiteral("text"), true},
        {"no field", std::nullopt, false},
        {"a password field", AccessibilityClient::FieldSnapshot::passwordRole, false},
    };
    target.processId = 1000001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        accessibility.content.clear();
        accessibility.fieldQueries.clear();
        keys.pastes = 0;
        pasteboard.writes.clear();
        accessibility.field.reset();
        // With a role, a focused field of that role is reported at the test element; without one,
        // no field is reported.
        if (c.role) {
            accessibility.field.emplace();
            accessibility.field->element = element();
            accessibility.field->role = *c.role;
        }
        auto stream = make();
        streamInTwo(*stream, QStringLiteral("Hello"), QStringLiteral(" world"));
        if (HasFatalFailure())
            return;

        EXPECT_EQ(accessibility.fieldQueries.size(), 1) << "looked for once, at the first burst";
        EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello world"));
        EXPECT_EQ(stream->usesAccessibilityInsert(), c.byAccessibility);
        if (c.byAccessibility) {
            EXPECT_EQ(accessibility.content, QStringLiteral("Hello world"));
            EXPECT_EQ(keys.pastes, 0);
        } else {
            EXPECT_EQ(pasted(), (QStringList {QStringLiteral("Hello"), QStringLiteral(" world")}));
        }
        ASSERT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    }
}

// Whether the target's window is in front is asked of the display server at each insert; the
// toolkit's own view is asked only where the server can't say (no window known).
TEST_F(StreamingTest, EachInsertSaysWhetherTheDisplayServerHasTheTargetInFront)
{
    RunningApplication mail;
    mail.window = 9;
    struct Case
    {
        const char *name;
        unsigned long targetWindow;
        std::optional<RunningApplication> front;
        bool inFront;
    };
    // A target window of 0 is the case with no window known. There the recorded answer is false,
    // even though the fake workspace has the target in front.
    const Case cases[] = {
        {"the target in front", 7, target, true},
        {"another window in front", 7, mail, false},
        {"no window known", 0, target, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        accessibility.inFrontAtReplacements.clear();
        target.window = c.targetWindow;
        workspace.front = c.front;
        auto stream = make(element());
        stream->start();
        stream->append(QStringLiteral("Hi"));
        ASSERT_TRUE(test::waitUntil([&] { return accessibility.inFrontAtReplacements.size() == 1; }));
        EXPECT_EQ(accessibility.inFrontAtReplacements, QList<bool> {c.inFront});
        // Cancel and wait, so the stream is done before the next case changes the shared target
        // and front window.
        stream->cancel();
        test::runTask(stream->waitForPendingInsertion());
    }
    target.window = 7;
}

TEST_F(StreamingTest, AStreamThatCannotPasteStopsAndSaysSo)
{
    struct Case
    {
        const char *name;
        bool syntheticInput;
        bool activationRefused;
    };
    // Without synthetic input, or when an activation is needed and refused, the first burst fails.
    // The stream then stops, and later text is only handed over, never inserted.
    for (const Case c : {Case {"no synthetic input", false, false}, Case {"activation refused", true, true}}) {
        permissions.syntheticInput = c.syntheticInput;
        workspace.activationRefused = c.activationRefused;
        // No window in front, so the burst needs an activation that will be refused.
        if (c.activationRefused)
            workspace.front.reset();
        keys.pastes = 0;
        auto stream = make();
        stream->start();
        stream->append(QStringLiteral("first"));
        ASSERT_TRUE(test::waitUntil([&] { return !stream->allTextInserted(); })) << c.name;
        stream->append(QStringLiteral(" second"));
        test::runTask(stream->finish());
        EXPECT_EQ(keys.pastes, 0) << c.name;
        EXPECT_EQ(stream->totalInsertedText(), QString()) << c.name;
        EXPECT_EQ(stream->handedText(), QStringLiteral("first second")) << c.name;
        EXPECT_FALSE(stream->allTextInserted()) << c.name;
    }
}

TEST_F(StreamingTest, EachBurstWaitsForTheTargetsFetchOfTheOneBefore)
{
    struct Case
    {
        const char *name;
        std::optional<std::chrono::milliseconds> fetchDelay; // absent: never
        QStringList written;
        QString inserted;
    };
    // The burst bound is 100 ms; the restore's, 2 s.
    const Case cases[] = {
        {"fetched at once: every burst",
         0ms,
         {QStringLiteral("one"), QStringLiteral(" two")},
         QStringLiteral("one two")},
        {"fetched after the burst's bound, before the restore: the stream stops, the late burst counts",
         400ms,
         {QStringLiteral("one")},
         QStringLiteral("one")},
        {"never fetched: the stream stops, nothing counts", std::nullopt, {QStringLiteral("one")}, QString()},
    };
    for (const Case &c : cases) {
        pasteboard.writes.clear();
        pasteboard.fetchedTexts.clear();
        // Sets when the target reads the clipboard after a paste; when absent, it never does.
        keys.fetchDelay = c.fetchDelay;
        StreamingTextOutputManager::Timings timings = fast();
        timings.fetchBound = 100ms;
        auto stream = make(std::nullopt, timings);
        stream->start();
        stream->append(QStringLiteral("one"));
        // The first burst settled (in, or given up) before the second arrives.
        ASSERT_TRUE(test::waitUntil([&] {
            return stream->totalInsertedText() == QStringLiteral("one") || !stream->allTextInserted();
        })) << c.name;
        stream->append(QStringLiteral(" two"));
        test::runTask(stream->finish());

        EXPECT_EQ(pasted(), c.written) << c.name;
        EXPECT_EQ(stream->totalInsertedText(), c.inserted) << c.name;
        // Only a prompt fetch keeps the stream whole. At 400 ms the first burst counts as
        // inserted, but the stream has already stopped.
        EXPECT_EQ(stream->allTextInserted(), c.fetchDelay == 0ms) << c.name;
        EXPECT_EQ(stream->handedText(), QStringLiteral("one two")) << c.name;
        // The restore follows the end on its own.
        EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }, std::chrono::seconds(5))) << c.name;
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}})) << c.name;
        // Each fetch got the burst it was for, never the user's clipboard.
        for (const QByteArray &text : pasteboard.fetchedTexts)
            EXPECT_NE(text, "user's") << c.name;
    }
}

TEST_F(StreamingTest, CancelDuringAPasteLetsItEndThenRestoresOnce)
{
    // Marks the target's fetch in the journal at each paste.
    keys.onPaste = [&] { journal.note(QStringLiteral("fetched")); };
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("going in"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->isPasting(); }));
    stream->cancel();
    // Text given after the cancel is dropped, and the paste already running ends normally.
    stream->append(QStringLiteral(" dropped"));
    test::runTask(stream->waitForPendingInsertion());
    EXPECT_FALSE(stream->isPasting());
    test::runTask(stream->finish()); // returns at once

    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("going in")}));
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("going in"));
    EXPECT_TRUE(test::waitUntil([&] { return restores() == 1; }));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// A burst typed in runs (the clipboard isn't used) when the stream is cancelled: the typing stops at
// its next run, what went in before the stop counts as inserted, and an insertion queued behind
// the stream goes in only after that last run.
TEST_F(StreamingTest, ACancelStopsATypedBurstAtItsNextRunAndCountsWhatWentIn)
{
    keys.pastesClipboard = false;
    keys.typeable = [](const QString &) { return true; };
    // A pause between runs gives the cancel time to land after the first run.
    keys.typingRunGap = 150ms;
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("first half second half"));
    ASSERT_TRUE(test::waitUntil([&] { return keys.typed.size() == 1; }));
    stream->cancel();
    // The remaining typing, the queued "next" included, runs without the pause.
    keys.typingRunGap.reset();
    QCoro::Task<bool> next = manager.insertText(QStringLiteral("next"), target);
    test::runTask(stream->waitForPendingInsertion());
    // Of the burst, only the run typed before the cancel, "first half ", counts.
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("first half "));
    EXPECT_TRUE(test::runTask(std::move(next)));
    EXPECT_EQ(keys.typed, (QStringList {QStringLiteral("first half "), QStringLiteral("next")}));
}

TEST_F(StreamingTest, ABurstDroppedByACancelIsNotCountedAsInserted)
{
    // The cancel lands while the burst waits for the activation, before anything is written.
    // Nothing counts, but all of it was handed over.
    workspace.front.reset(); // the burst waits for the activation first
    auto stream = make(std::nullopt, {1ms, 10ms, 30ms, 5ms, 1ms, 20ms});
    stream->start();
    stream->append(QStringLiteral("never typed"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.activations == 1; }));
    stream->cancel();
    test::runTask(stream->waitForPendingInsertion());
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(stream->totalInsertedText(), QString());
    EXPECT_EQ(stream->handedText(), QStringLiteral("never typed"));
}

TEST_F(StreamingTest, FinishWaitsForARunningPasteThenFlushesTheRestAfterAPause)
{
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("first"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->isPasting(); }));
    stream->append(QStringLiteral(" rest"));
    test::runTask(stream->finish());
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("first"), QStringLiteral(" rest")}));
    // 5 ms after the first paste, then the 20 ms pause before the last flush.
    EXPECT_GE(journal.timeOf(QStringLiteral("write"), 1) - journal.timeOf(QStringLiteral("paste")), 25);
}

TEST_F(StreamingTest, TextBeforeAnyInsertIsFlushedAtOnceByFinish)
{
    auto stream = make(std::nullopt, {10s, 10s, 2ms, 5ms, 1ms, 10s});
    stream->start();
    stream->append(QStringLiteral("all at once"));
    test::runTask(stream->finish(), 5s);
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("all at once")}));
}

TEST_F(StreamingTest, FinishWithoutStartInsertsAndRestoresNothing)
{
    // Before start, append is ignored: nothing is handed over, backed up or written.
    auto stream = make();
    stream->append(QStringLiteral("ignored"));
    test::runTask(stream->finish());
    EXPECT_TRUE(pasteboard.writes.isEmpty());
    EXPECT_FALSE(manager.isBackupHeld());
    EXPECT_EQ(stream->handedText(), QString());
}

TEST_F(StreamingTest, CancelWhileFinishWaitsLeavesTheRestoreToTheCancel)
{
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("first"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->isPasting(); }));
    stream->append(QStringLiteral(" rest"));
    // The cancel comes while finish waits for the running paste, so " rest" is never pasted and
    // the restore happens once.
    auto finishing = stream->finish();
    stream->cancel();
    test::runTask(std::move(finishing));
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("first")}));
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(restores(), 1);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

TEST_F(StreamingTest, AStreamAfterACancelledOneKeepsTheUsersClipboard)
{
    auto first = make();
    first->start();
    first->append(QStringLiteral("one"));
    ASSERT_TRUE(test::waitUntil([&] { return keys.pastes == 1; }));
    first->cancel();
    // The cancelled stream's restore is pending and the clipboard holds "one".
    auto second = make();
    second->start();
    second->append(QStringLiteral("two"));
    test::runTask(second->finish());
    // The first stream's pending work is awaited so the checks below see both restores.
    test::runTask(first->waitForPendingInsertion());
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    // The second took its turn once the first had restored: each restored what it found.
    EXPECT_EQ(pasted(), (QStringList {QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_EQ(restores(), 2);
}

TEST_F(StreamingTest, WithNothingToRestoreTheClipboardIsGivenBackEmpty)
{
    // A fresh session: no owner, nothing to back up. Neither a finished nor a cancelled stream may
    // leave its last burst there.
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "finished");
        pasteboard.writes.clear();
        // Leaves the clipboard empty, with our own restore as its last change: there is nothing of
        // the user's to back up.
        pasteboard.write({}, Pasteboard::WriteKind::restore);
        auto stream = make();
        stream->start();
        stream->append(QStringLiteral("ask not what your country"));
        ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == "ask not what your country"; }));
        stream->append(QStringLiteral(" can do for you"));
        if (cancelled) {
            stream->cancel();
            test::runTask(stream->waitForPendingInsertion());
        } else {
            test::runTask(stream->finish());
        }
        EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
        // The clipboard is given back empty and marked as our restore, not left holding the last
        // burst.
        EXPECT_EQ(pasteboard.contents(), Item {});
        EXPECT_TRUE(pasteboard.lastChangeIsOurs());
        EXPECT_EQ(pasteboard.lastOwnWriteKind(), Pasteboard::WriteKind::restore);
    }
}

TEST_F(StreamingTest, ATakeBackDeletesTheTypedRangeInItsElementWhereverTheFocusIs)
{
    // The user has clicked into another field meanwhile: the deletion still goes to ours.
    accessibility.content = QStringLiteral("Dear team, ");
    AccessibilityClient::FieldSnapshot elsewhere;
    elsewhere.element = AccessibilityElement {QStringLiteral(":1.5"), QStringLiteral("/org/a11y/2")};
    accessibility.field = elsewhere;
    auto stream = make(element());
    stream->start();
    stream->append(QStringLiteral("Hello"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == u"Hello"; }));
    stream->append(QStringLiteral(" wor"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == u"Hello wor"; }));
    stream->cancel();
    test::runTask(stream->waitForPendingInsertion());

    // takeBack(6) keeps the first six inserted characters, so "Hello wor" becomes "Hello ". The
    // deletion starts at 11 ("Dear team, ") + 6 = 17, in the stream's own element rather than the
    // focused one, and uses no key presses.
    EXPECT_EQ(test::runTask(stream->takeBack(6)), StreamingTextOutput::TakeBack::erased);
    EXPECT_EQ(accessibility.content, QStringLiteral("Dear team, Hello "));
    ASSERT_EQ(accessibility.deletions.size(), 1);
    EXPECT_EQ(accessibility.deletions.first().element, element());
    EXPECT_EQ(accessibility.deletions.first().start, 17);
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello "));
    EXPECT_EQ(keys.backspaces, 0);

    // The user edited it since: it isn't ours to delete any more.
    accessibility.content = QStringLiteral("Dear team, Hi ");
    // Even keeping none, an edited range is left alone and the count is unchanged.
    EXPECT_EQ(test::runTask(stream->takeBack(0)), StreamingTextOutput::TakeBack::leftAlone);
    EXPECT_EQ(accessibility.content, QStringLiteral("Dear team, Hi "));
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello "));
    EXPECT_EQ(keys.backspaces, 0);
}

TEST_F(StreamingTest, PastedTextIsTakenBackWithBackSpacesOnlyRightBehindTheCaretInItsField)
{
    // The field as a toolkit has it: each BackSpace deletes a code point, or a whole character.
    enum class Deletes { codePoint, character };
    struct Case
    {
        const char *name;
        Deletes deletes;
        bool captured = true;
        bool elsewhere = false; // another field has the focus
        QString afterCaret; // the caret is not behind the typed text
        QString selected;
        int backspaces = 0;
        bool windowLeft = false; // the user went on in another window
    };
    const QString user = QStringLiteral("Great job ");
    // The emoji with its skin-tone modifier is one character of two code points, each a surrogate
    // pair. Deleting by code point therefore takes two BackSpaces, and deleting by character takes
    // one.
    const QString typed = QString::fromUtf8("Great job 👍🏽");
    const QList<Case> cases = {
        {"a code point each", Deletes::codePoint, true, false, {}, {}, 2},
        {"a character each", Deletes::character, true, false, {}, {}, 1},
        {"no field was found as the text went in", Deletes::character, false, false, {}, {}, 0},
        {"another field has the focus", Deletes::character, true, true, {}, {}, 0},
        {"the caret moved", Deletes::character, true, false, QStringLiteral("!"), {}, 0},
        {"text is selected", Deletes::character, true, false, {}, QStringLiteral("job"), 0},
        {"the user is in another window", Deletes::character, true, false, {}, {}, 0, true},
    };
    target.processId = 1000001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keys.backspaces = 0;
        // Every replacement is refused, so the text is pasted and can only come back by BackSpace.
        accessibility.scriptedResults = {Result::refused};
        bool typing = true;
        // Stands in for the field. It holds the typed text plus whatever follows the caret, minus
        // what each BackSpace so far removed: either one code point (two units after a low
        // surrogate) or the last whole character. While the text goes in, an uncaptured field is
        // not found.
        accessibility.fieldNow = [&]() -> std::optional<AccessibilityClient::FieldSnapshot> {
            if (typing && !c.captured)
                return std::nullopt;
            QString text = c.afterCaret.isEmpty() ? typed : typed + c.afterCaret;
            for (int i = 0; i < keys.backspaces; ++i)
                text.chop(c.deletes == Deletes::codePoint
                              ? (text.back().isLowSurrogate() ? 2 : 1)
                              : text.size() - graphemePrefix(text, graphemeCount(text) - 1).size());
            AccessibilityClient::FieldSnapshot field;
            field.element
                = c.elsewhere ? AccessibilityElement {QStringLiteral(":1.5"), QStringLiteral("/other")} : element();
            field.role = QStringLiteral("text");
            field.caret = int(text.size());
            field.textBeforeCaret = text;
            field.selectedText = c.selected;
            return field;
        };
        auto stream = make(c.captured ? std::optional(element()) : std::nullopt);
        stream->start();
        stream->append(typed);
        ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == typed; }));
        stream->cancel();
        test::runTask(stream->waitForPendingInsertion());
        // From here the field is reported in every case, so in the uncaptured case only its
        // absence at insert time keeps the text.
        typing = false;
        workspace.activations = 0;
        if (c.windowLeft)
            workspace.front.reset();

        const bool takesBack = c.backspaces > 0;
        // Keeps user.size() = 10 characters, everything before the emoji.
        EXPECT_EQ(test::runTask(stream->takeBack(user.size())),
                  takesBack ? StreamingTextOutput::TakeBack::erased : StreamingTextOutput::TakeBack::leftAlone);
        EXPECT_EQ(keys.backspaces, c.backspaces);
        EXPECT_EQ(stream->totalInsertedText(), takesBack ? user : typed);
        EXPECT_EQ(workspace.activations, 0) << "nothing is brought to the front to take text back";
        accessibility.fieldNow = nullptr;
        workspace.front = target;
    }
}

TEST_F(StreamingTest, NothingGoesInBeforeTheBackupIsIn)
{
    // Reads of the user's clipboard for the backup hang until released, so no burst may go in
    // before then.
    pasteboard.readsHeld = true;
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("Hello"));
    // An insertion of whole text meanwhile waits for its turn.
    QCoro::Task<bool> whole = manager.insertText(QStringLiteral(" there"), target);
    QCoro::Task<> finishing = stream->finish();
    // For 100 ms nothing is written or pasted, and finish is still waiting.
    EXPECT_FALSE(test::waitUntil([&] { return !pasteboard.writes.isEmpty() || keys.pastes > 0; }, 100ms));
    EXPECT_FALSE(finishing.isReady());

    journal.note(QStringLiteral("owner answers"));
    pasteboard.readsHeld = false;
    test::runTask(std::move(finishing));
    EXPECT_TRUE(test::runTask(std::move(whole)));
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("Hello"));
    // "owner answers" is the journal's first entry, so nothing was journalled before the release.
    EXPECT_EQ(journal.whats().value(0), QStringLiteral("owner answers"));
    // One backup read and one restore for each insertion: the stream's and the whole text's.
    EXPECT_EQ(pasteboard.backupReads, 2);
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    EXPECT_EQ(restores(), 2);
}

TEST_F(StreamingTest, ACancelOrTheStreamsEndDuringTheBackupsReadTakesNothing)
{
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "destroyed");
        pasteboard.readsHeld = true;
        pasteboard.backupReads = 0;
        auto stream = make();
        stream->start();
        stream->append(QStringLiteral("never"));
        // The read has started. The stream is cancelled or its last owner dropped before the read
        // is released, and afterwards the backup is let go with nothing written.
        ASSERT_TRUE(test::waitUntil([&] { return pasteboard.backupReads == 1; }));
        if (cancelled)
            stream->cancel();
        else
            stream.reset();
        pasteboard.readsHeld = false;
        EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
        // After reset there is no stream left to wait for.
        if (stream)
            test::runTask(stream->waitForPendingInsertion());
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_TRUE(pasted().isEmpty());
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    }
}

TEST_F(StreamingTest, TheFactoryMakesAStreamForTheTarget)
{
    // The factory binds the manager, accessibility client, workspace and timings, then makes a
    // stream for each target and optional element it is given.
    const auto factory = StreamingTextOutputManager::factory(manager, accessibility, workspace, fast());
    const std::shared_ptr<StreamingTextOutput> stream = factory(target, std::nullopt);
    stream->start();
    stream->append(QStringLiteral("via factory"));
    test::runTask(stream->finish());
    EXPECT_EQ(stream->totalInsertedText(), QStringLiteral("via factory"));
}

// The user's program keeps its clipboard against our writes: no burst's chord pastes it, the first
// included; the bursts are typed instead and the clipboard stays the user's.
TEST_F(StreamingTest, NoBurstIsPastedUnlessTheClipboardHoldsOurText)
{
    pasteboard.ownerKeepsClipboard = true;
    keys.typeable = [](const QString &) { return true; };
    auto stream = make();
    streamInTwo(*stream, QStringLiteral("First"), QStringLiteral(" second"));
    if (HasFatalFailure())
        return;
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(keys.typed.join(QString()), QStringLiteral("First second"));
    EXPECT_TRUE(stream->allTextInserted());
    // No fetch took place, since nothing was pasted for the target to read.
    EXPECT_TRUE(pasteboard.fetchedTexts.isEmpty());
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// An owner that doesn't answer the backup: the stream is typed, the clipboard never taken.
TEST_F(StreamingTest, AnIncompleteBackupTypesTheStreamAndLeavesTheClipboard)
{
    pasteboard.setHung(true);
    keys.typeable = [](const QString &) { return true; };
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("Typed"));
    test::runTask(stream->finish());
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(keys.typed.join(QString()), QStringLiteral("Typed"));
    // No write of any kind, not even a restore.
    EXPECT_TRUE(pasteboard.writes.isEmpty());
    pasteboard.setHung(false);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// The user copies between two bursts: the copy is neither written over by the next burst nor
// restored over at the end; the rest is typed, and the stream counts as inserted in full.
TEST_F(StreamingTest, ACopyBetweenBurstsStaysAndTheRestIsTyped)
{
    keys.typeable = [](const QString &) { return true; };
    auto stream = make();
    stream->start();
    stream->append(QStringLiteral("First"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == QStringLiteral("First"); }));
    pasteboard.userCopies({{plain, "copied meanwhile"}});
    stream->append(QStringLiteral(" second"));
    ASSERT_TRUE(test::waitUntil([&] { return stream->totalInsertedText() == QStringLiteral("First second"); }));
    test::runTask(stream->finish());
    EXPECT_EQ(pasted(), QStringList {QStringLiteral("First")});
    EXPECT_EQ(keys.typed.join(QString()), QStringLiteral(" second"));
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    // No restore, since that would write over the user's new copy.
    EXPECT_EQ(restores(), 0);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "copied meanwhile"}}));
}

} // namespace
} // namespace quill
