#include "desktop/TextOutputManager.h"

#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeJournal;
using Item = Pasteboard::Item;

const QString plain = QStringLiteral("text/plain");

class TextOutputTest : public ::testing::Test
{
protected:
    explicit TextOutputTest(TextOutputManager::Timings timings = {5ms, 3ms, 40ms})
        : manager(pasteboard, keys, permissions, workspace, timings)
    {
        target.window = 7;
        target.displayName = QStringLiteral("Editor");
        workspace.front = target;
        keys.reader = &pasteboard;
    }

    // A burst in a turn of its own, handed back after it.
    static bool burst(TextOutputManager &output, const QString &text,
                      std::optional<RunningApplication> to = std::nullopt)
    {
        auto token = test::runTask(output.backupClipboard());
        const bool pasted = test::runTask(output.pasteText(token, text, to));
        test::runTask(output.restoreClipboardAfterDelay(std::move(token)), std::chrono::seconds(10));
        return pasted;
    }

    // The insertion, then its restore, which follows on its own.
    bool insert(const QString &text, std::optional<RunningApplication> to = std::nullopt)
    {
        const bool inserted = test::runTask(manager.insertText(text, to));
        EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }, std::chrono::seconds(5)));
        return inserted;
    }

    FakeJournal journal;
    test::FakePasteboard pasteboard {&journal};
    test::FakeKeySender keys {&journal};
    test::FakePermissions permissions;
    test::FakeWorkspace workspace {&journal};
    TextOutputManager manager;
    RunningApplication target;
};

class TextOutputTimingTest : public TextOutputTest
{
protected:
    TextOutputTimingTest()
        : TextOutputTest(TextOutputManager::Timings {})
    {
    }
};

TEST_F(TextOutputTimingTest, WritesWaitsPastesWaitsAndRestoresInOrder)
{
    const Item original {{plain, "user text"}, {QStringLiteral("text/html"), "<b>user</b>"}};
    pasteboard.userCopies(original);
    journal.clear();

    EXPECT_TRUE(insert(QStringLiteral("dictated"), target));

    EXPECT_EQ(journal.whats(),
              (QStringList {QStringLiteral("write dictated"), QStringLiteral("paste"), QStringLiteral("restore")}));
    EXPECT_GE(journal.timeOf(QStringLiteral("paste")) - journal.timeOf(QStringLiteral("write")), 50);
    EXPECT_GE(journal.timeOf(QStringLiteral("restore")) - journal.timeOf(QStringLiteral("paste")), 500);
    EXPECT_EQ(pasteboard.contents(), original);
    EXPECT_EQ(pasteboard.lastOwnWriteKind(), Pasteboard::WriteKind::restore);
    EXPECT_FALSE(manager.isBackupHeld());
}

TEST_F(TextOutputTest, TheRestoreWaitsForTheTargetsFetchThenTheDelayWithinItsBound)
{
    TextOutputManager bounded(pasteboard, keys, permissions, workspace, {5ms, 3ms, 40ms, 1000ms});
    struct Case
    {
        const char *name;
        std::optional<std::chrono::milliseconds> fetchDelay; // absent: never
        bool inserted;
        qint64 restoreAfterChordAtLeast;
    };
    const Case cases[] = {
        {"fetched at once", 0ms, true, 40},
        {"fetched late: the delay counts from the fetch", 300ms, true, 340},
        {"never fetched: failure, the clipboard back at the bound", std::nullopt, false, 1000},
    };
    for (const Case &c : cases) {
        pasteboard.userCopies({{plain, "user's"}});
        pasteboard.fetchedTexts.clear();
        journal.clear();
        keys.fetchDelay = c.fetchDelay;
        EXPECT_EQ(test::runTask(bounded.insertText(QStringLiteral("dictated"), target)), c.inserted) << c.name;
        EXPECT_TRUE(test::waitUntil([&] { return !bounded.isBackupHeld(); }, std::chrono::seconds(5))) << c.name;
        EXPECT_GE(journal.timeOf(QStringLiteral("restore")) - journal.timeOf(QStringLiteral("paste")),
                  c.restoreAfterChordAtLeast)
            << c.name;
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}})) << c.name;
        // Whoever fetched got the dictated text, never the user's.
        EXPECT_EQ(pasteboard.fetchedTexts, c.fetchDelay ? QList<QByteArray> {"dictated"} : QList<QByteArray> {})
            << c.name;
    }
}

// A portal's new virtual keyboard can drop a chord without a word: the target's fetch is the only
// proof, so a chord nobody answered goes again, and the text is served once, so that a first chord
// that was only slow can't paste it twice (nor, arriving late, the user's clipboard).
TEST_F(TextOutputTest, AnUnfetchedChordGoesAgainOnARouteThatCanLoseIt)
{
    TextOutputManager::Timings timings {5ms, 3ms, 40ms, 1000ms};
    timings.chordRepeatAfter = 300ms;
    timings.chordRepeats = 2;
    timings.compositorCopyBound = 200ms;
    TextOutputManager repeating(pasteboard, keys, permissions, workspace, timings);
    struct Case
    {
        const char *name;
        bool losesChords;
        int chordsLost;
        std::chrono::milliseconds fetchDelay;
        bool inserted;
        int minChords;
        int maxChords;
        // The compositor's clipboard manager fetches each write before any chord (mutter does).
        bool managerCopies = false;
    };
    const Case cases[] = {
        {"a route that keeps its chords: nothing goes again", false, 1, 0ms, false, 1, 1},
        {"fetched in time: no repeat", true, 0, 0ms, true, 1, 1},
        {"the first chord lost: the second brings the text", true, 1, 0ms, true, 2, 2},
        {"every chord lost: two repeats, then failure", true, 3, 0ms, false, 3, 3},
        {"the first chord only slow: its text goes in once", true, 0, 400ms, true, 2, 3},
        {"a manager's fetch before the chord is no proof", true, 1, 0ms, true, 2, 2, true},
    };
    for (const Case &c : cases) {
        pasteboard.userCopies({{plain, "user's"}});
        pasteboard.fetchedTexts.clear();
        keys.pastes = 0;
        keys.losesChords = c.losesChords;
        keys.chordsToLose = c.chordsLost;
        keys.fetchDelay = c.fetchDelay;
        // Runs once the insertion has written its text and waits.
        if (c.managerCopies)
            QTimer::singleShot(0, &pasteboard, [this] { pasteboard.fetch(); });
        EXPECT_EQ(test::runTask(repeating.insertText(QStringLiteral("dictated"), target)), c.inserted) << c.name;
        EXPECT_TRUE(test::waitUntil([&] { return !repeating.isBackupHeld(); }, std::chrono::seconds(10))) << c.name;
        EXPECT_GE(keys.pastes, c.minChords) << c.name;
        EXPECT_LE(keys.pastes, c.maxChords) << c.name;
        // Every chord that arrived was answered before the restore: the text once, then nothing.
        const int managerFetches = c.managerCopies ? 1 : 0;
        EXPECT_TRUE(test::waitUntil([&] {
            return pasteboard.fetchedTexts.size() >= keys.pastes - c.chordsLost + managerFetches;
        })) << c.name;
        const int texts = (c.inserted ? 1 : 0) + managerFetches;
        EXPECT_EQ(pasteboard.fetchedTexts.count("dictated"), texts) << c.name;
        EXPECT_EQ(pasteboard.fetchedTexts.count(""), pasteboard.fetchedTexts.size() - texts) << c.name;
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}})) << c.name;
    }
}

// Other readers fetch our text too: a clipboard manager each new write, the compositor once for
// its own copy (late on a loaded machine). Only the target's fetch after the chord proves the paste.
TEST_F(TextOutputTest, OnlyTheTargetsOwnFetchProvesAChordThatCanBeLost)
{
    constexpr quint64 compositor = 0x400000;
    constexpr quint64 clipboardManager = 0x600000;
    struct Case
    {
        const char *name;
        int chordsLost;
        // When the compositor's copy comes after the write; the wait for it before the chord is
        // 50 ms at most.
        std::chrono::milliseconds copyAfter;
        bool inserted;
        int chords;
    };
    const Case cases[] = {
        {"the first chord lost, the copy before the chord: sent again", 1, 0ms, true, 2},
        {"the first chord lost, the copy after the chord: sent again", 1, 150ms, true, 2},
        {"every chord lost: not inserted, whoever else fetched", 3, 0ms, false, 3},
        {"no chord lost: one chord", 0, 150ms, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextOutputManager::Timings timings {5ms, 3ms, 40ms, 1000ms};
        timings.chordRepeatAfter = 300ms;
        timings.compositorCopyBound = 50ms;
        TextOutputManager repeating(pasteboard, keys, permissions, workspace, timings);
        pasteboard.userCopies({{plain, "user's"}});
        pasteboard.fetchedTexts.clear();
        pasteboard.fetchReaders.clear();
        pasteboard.targetReader = Pasteboard::Reader {compositor, true};
        keys.pastes = 0;
        keys.losesChords = true;
        keys.chordsToLose = c.chordsLost;
        bool copied = false;
        pasteboard.setChangeListener([&] {
            if (!pasteboard.lastChangeIsOurs() || pasteboard.lastOwnWriteKind() != Pasteboard::WriteKind::own)
                return;
            // The manager fetches every write at once and again later; the compositor copies the
            // dictated text once.
            QTimer::singleShot(0, &pasteboard, [&] { pasteboard.fetchAs(clipboardManager); });
            QTimer::singleShot(150, &pasteboard, [&] { pasteboard.fetchAs(clipboardManager); });
            if (!std::exchange(copied, true))
                QTimer::singleShot(c.copyAfter, &pasteboard, [&] { pasteboard.fetchAs(compositor); });
        });
        EXPECT_EQ(test::runTask(repeating.insertText(QStringLiteral("dictated"), target)), c.inserted);
        EXPECT_TRUE(test::waitUntil([&] { return !repeating.isBackupHeld(); }, std::chrono::seconds(10)));
        EXPECT_EQ(keys.pastes, c.chords);
        // Through the compositor: its copy, and the target's paste when one arrived.
        int throughCompositor = 0;
        for (qsizetype i = 0; i < pasteboard.fetchedTexts.size(); ++i)
            throughCompositor += pasteboard.fetchReaders.at(i) == compositor
                && pasteboard.fetchedTexts.at(i) == QByteArrayLiteral("dictated");
        EXPECT_EQ(throughCompositor, c.inserted ? 2 : 1);
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
        pasteboard.setChangeListener({});
        pasteboard.targetReader.reset();
        keys.losesChords = false;
    }
}

// Streamed bursts: the burst after a repeated chord is written only once that chord can no longer
// arrive, or it would paste the new burst in the old one's place.
TEST_F(TextOutputTest, TheBurstAfterARepeatedChordWaitsUntilThatChordCantArrive)
{
    TextOutputManager::Timings timings {5ms, 3ms, 40ms, 600ms};
    timings.chordRepeatAfter = 100ms;
    timings.compositorCopyBound = 10ms;
    TextOutputManager repeating(pasteboard, keys, permissions, workspace, timings);
    keys.losesChords = true;
    keys.chordsToLose = 1;
    journal.clear();
    auto turn = test::runTask(repeating.backupClipboard());
    EXPECT_TRUE(test::runTask(repeating.pasteText(turn, QStringLiteral("one"), target)));
    EXPECT_EQ(keys.pastes, 2);
    EXPECT_TRUE(test::runTask(repeating.pasteText(turn, QStringLiteral(" two"), target)));
    EXPECT_EQ(keys.pastes, 3);
    EXPECT_EQ(pasteboard.fetchedTexts, (QList<QByteArray> {"one", " two"}));
    EXPECT_GE(journal.timeOf(QStringLiteral("write  two")) - journal.timeOf(QStringLiteral("paste"), 1), 600);
}

TEST_F(TextOutputTimingTest, ReturnsAtTheFetchBeforeTheRestore)
{
    pasteboard.userCopies({{plain, "user text"}});
    EXPECT_TRUE(test::runTask(manager.insertText(QStringLiteral("dictated"), target)));
    // The caller hears of the paste once the target fetched it; the user's clipboard comes back later.
    EXPECT_EQ(journal.whats().last(), QStringLiteral("paste"));
    EXPECT_TRUE(manager.isBackupHeld());
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }, std::chrono::seconds(5)));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user text"}}));
}

TEST_F(TextOutputTest, BacksUpEveryTypeWithinTheSizeLimit)
{
    // A 4K screenshot's size: far beyond what text ever is.
    const QByteArray screenshot(24 * 1024 * 1024, 's');
    const QByteArray image("\x89PNG....");
    struct Case
    {
        const char *name;
        Item before;
        Item after; // what the clipboard holds after the insertion
    };
    const Case cases[] = {
        {"text and image: both come back",
         {{plain, "t"}, {QStringLiteral("image/png"), image}},
         {{plain, "t"}, {QStringLiteral("image/png"), image}}},
        {"only an image: the image comes back",
         {{QStringLiteral("image/png"), image}},
         {{QStringLiteral("image/png"), image}}},
        {"a screenshot's size comes back",
         {{QStringLiteral("image/png"), screenshot}},
         {{QStringLiteral("image/png"), screenshot}}},
        {"rich text of megabytes with its text",
         {{plain, "t"}, {QStringLiteral("text/rtf"), screenshot}},
         {{plain, "t"}, {QStringLiteral("text/rtf"), screenshot}}},
        {"nothing", {}, {}},
        {"Qt's image stand-in is no type of the owner's",
         {{QStringLiteral("image/png"), image}, {QStringLiteral("application/x-qt-image"), image}},
         {{QStringLiteral("image/png"), image}}},
        {"html, uri list and the charset form",
         {{QStringLiteral("text/html"), "<i>h</i>"},
          {QStringLiteral("text/uri-list"), "file:///a\r\n"},
          {QStringLiteral("text/plain;charset=utf-8"), "h"}},
         {{QStringLiteral("text/html"), "<i>h</i>"},
          {QStringLiteral("text/uri-list"), "file:///a\r\n"},
          {QStringLiteral("text/plain;charset=utf-8"), "h"}}},
        {"another program's own types come back",
         {{QStringLiteral("application/x-private"), "p"}, {plain, "t"}},
         {{QStringLiteral("application/x-private"), "p"}, {plain, "t"}}},
    };
    for (const Case &c : cases) {
        pasteboard.userCopies(c.before);
        EXPECT_TRUE(insert(QStringLiteral("new"))) << c.name;
        EXPECT_EQ(pasteboard.contents(), c.after) << c.name;
    }
}

// A clipboard a backup can't keep whole is not taken: the text is typed where the route types,
// else not inserted; either way the clipboard stays as the user left it.
TEST_F(TextOutputTest, AClipboardThatCantBeKeptWholeIsNotTaken)
{
    const QByteArray overBound(TextOutputManager::maximumBackupBytes + 1, 'o');
    struct Case
    {
        const char *name;
        Item before;
        bool typeable;
    };
    const Case cases[] = {
        {"more than the bound, nothing typed", {{QStringLiteral("image/png"), overBound}}, false},
        {"more than the bound in all, typed", {{plain, "t"}, {QStringLiteral("image/png"), overBound}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.userCopies(c.before);
        pasteboard.writes.clear();
        keys.pastes = 0;
        keys.typed.clear();
        keys.typeable = [&](const QString &) { return c.typeable; };
        EXPECT_EQ(insert(QStringLiteral("new"), target), c.typeable);
        EXPECT_EQ(keys.typed, c.typeable ? QStringList {QStringLiteral("new")} : QStringList {});
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_TRUE(pasteboard.writes.isEmpty());
        EXPECT_EQ(pasteboard.contents(), c.before);
    }
}

TEST_F(TextOutputTest, WithoutSyntheticInputNothingIsTouchedAndFailureIsReported)
{
    permissions.syntheticInput = false;
    pasteboard.userCopies({{plain, "mine"}});
    const int writesBefore = int(pasteboard.writes.size());

    EXPECT_FALSE(insert(QStringLiteral("x")));
    EXPECT_FALSE(test::runTask(manager.pasteText({}, QStringLiteral("x"))));
    EXPECT_FALSE(manager.deleteBackward(3));

    EXPECT_EQ(pasteboard.writes.size(), writesBefore);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(keys.backspaces, 0);
    EXPECT_EQ(pasteboard.reads, 0);
}

TEST_F(TextOutputTest, ACopyMadeWhileTheRestoreWaitsIsKept)
{
    pasteboard.userCopies({{plain, "old"}});
    keys.onPaste = [this] {
        QTimer::singleShot(5ms, [this] { pasteboard.userCopies({{plain, "copied meanwhile"}}); });
    };
    EXPECT_TRUE(insert(QStringLiteral("dictated")));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "copied meanwhile"}}));
}

TEST_F(TextOutputTest, AClipboardManagerTakingOurTextIsNoUserCopy)
{
    pasteboard.userCopies({{plain, "old"}});
    keys.onPaste = [this] { QTimer::singleShot(5ms, [this] { pasteboard.managerTakesOver(); }); };
    EXPECT_TRUE(insert(QStringLiteral("dictated")));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
}

// Insertions take turns through the clipboard: the second starts while the first waits to
// restore, and begins once the user's clipboard is back; each text is fetched once.
TEST_F(TextOutputTest, OverlappingInsertionsTakeTurnsAndEachRestoresWhatItFound)
{
    pasteboard.userCopies({{plain, "user's"}});
    auto first = manager.insertText(QStringLiteral("one"));
    ASSERT_TRUE(test::waitUntil([&] { return keys.pastes == 1; }));
    EXPECT_TRUE(insert(QStringLiteral("two")));
    EXPECT_TRUE(test::runTask(std::move(first)));

    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    EXPECT_EQ(pasteboard.fetchedTexts, (QList<QByteArray> {"one", "two"}));
    QStringList order;
    for (const auto &write : pasteboard.writes)
        order.append(write.second == Pasteboard::WriteKind::restore ? QStringLiteral("restore")
                                                                    : QString::fromUtf8(write.first.value(plain)));
    EXPECT_EQ(order,
              (QStringList {QStringLiteral("one"), QStringLiteral("restore"), QStringLiteral("two"),
                            QStringLiteral("restore")}));
}

TEST_F(TextOutputTest, AnInactiveTargetIsNotPastedIntoAndTheClipboardComesBackAtOnce)
{
    pasteboard.userCopies({{plain, "old"}});
    RunningApplication other;
    other.window = 99;
    EXPECT_FALSE(insert(QStringLiteral("secret"), other));
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
    EXPECT_FALSE(manager.deleteBackward(2, other));
    EXPECT_EQ(keys.backspaces, 0);
}

TEST_F(TextOutputTest, TerminalsGetTheirOwnPasteAndThePrimarySelectionUntilTheHandOff)
{
    struct Case
    {
        const char *windowClass;
        PasteChord chord;
    };
    const Case cases[] = {
        {"XTerm", PasteChord::shiftInsert},
        {"URxvt", PasteChord::shiftInsert},
        {"Gnome-terminal", PasteChord::controlShiftV},
        {"konsole", PasteChord::controlShiftV},
        {"kitty", PasteChord::controlShiftV},
        {"Alacritty", PasteChord::controlShiftV},
        {"Xfce4-terminal", PasteChord::controlShiftV},
        {"org.wezfurlong.wezterm", PasteChord::controlShiftV},
        {"firefox", PasteChord::controlV},
        {"", PasteChord::controlV},
    };
    pasteboard.userCopies({{plain, "user's"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.windowClass);
        workspace.classes.insert(target.window, QString::fromLatin1(c.windowClass));
        keys.chords.clear();
        journal.clear();
        keys.onPaste = [&] {
            // Offered where the chord pastes from while the target fetches it.
            const Item expected = c.chord == PasteChord::controlV ? Item {} : Item {{plain, "typed"}};
            EXPECT_EQ(pasteboard.primarySelection.value(plain), expected.value(plain));
        };
        EXPECT_TRUE(insert(QStringLiteral("typed"), target));
        EXPECT_EQ(keys.chords, QList<PasteChord> {c.chord});
        EXPECT_TRUE(pasteboard.primarySelection.isEmpty());
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    }

    keys.onPaste = nullptr;

    // Without a given target the application in front decides, for streamed bursts too.
    workspace.classes.insert(target.window, QStringLiteral("kitty"));
    keys.chords.clear();
    EXPECT_TRUE(insert(QStringLiteral("paste last")));
    EXPECT_TRUE(burst(manager, QStringLiteral("burst")));
    EXPECT_EQ(keys.chords, (QList<PasteChord> {PasteChord::controlShiftV, PasteChord::controlShiftV}));
}

// A route whose chord would paste some other clipboard (kwin's native windows): the text is typed,
// or, where some character can't be, not inserted at all; the user's clipboard is never touched.
TEST_F(TextOutputTest, WhereTheChordWouldPasteAnotherClipboardTheTextIsTypedOrNotInserted)
{
    keys.pastesClipboard = false;
    keys.typeable = [](const QString &text) { return !text.contains(QLatin1Char('!')); };
    const Item users {{plain, "user text"}};
    struct Case
    {
        const char *name;
        QString text;
        KeySender::ChordOutcome outcome;
        bool frontIsTarget;
        bool inserted;
        QStringList journal;
    };
    const QList<Case> cases {
        {"typeable", QStringLiteral("dictated"), KeySender::ChordOutcome::posted, true, true, {"type dictated"}},
        {"a character no key types", QStringLiteral("dictated!"), KeySender::ChordOutcome::posted, true, false, {}},
        {"keys refused", QStringLiteral("dictated"), KeySender::ChordOutcome::refused, true, false, {"type dictated"}},
        {"keys failed", QStringLiteral("dictated"), KeySender::ChordOutcome::failed, true, false, {"type dictated"}},
        {"target not in front", QStringLiteral("dictated"), KeySender::ChordOutcome::posted, false, false, {}},
    };
    RunningApplication other;
    other.window = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.userCopies(users);
        keys.typeOutcome = c.outcome;
        workspace.front = c.frontIsTarget ? target : other;
        for (const bool streamed : {false, true}) {
            journal.clear();
            const bool inserted = streamed ? burst(manager, c.text, target) : insert(c.text, target);
            EXPECT_EQ(inserted, c.inserted) << "streamed " << streamed;
            EXPECT_EQ(journal.whats(), c.journal) << "streamed " << streamed;
            EXPECT_EQ(pasteboard.contents(), users);
            EXPECT_EQ(keys.pastes, 0);
            EXPECT_FALSE(manager.isBackupHeld());
        }
    }
}

TEST_F(TextOutputTest, DeleteBackwardPostsExactlyTheCount)
{
    EXPECT_FALSE(manager.deleteBackward(0));
    EXPECT_FALSE(manager.deleteBackward(-2));
    EXPECT_EQ(keys.backspaces, 0);
    EXPECT_TRUE(manager.deleteBackward(3, target));
    EXPECT_EQ(keys.backspaces, 3);
}

TEST_F(TextOutputTest, TheHookRunsBeforeEveryChord)
{
    keys.setBeforeChord([this] { journal.note(QStringLiteral("release keyboard")); });
    EXPECT_TRUE(insert(QStringLiteral("x")));
    EXPECT_TRUE(manager.deleteBackward(1));
    const QStringList whats = journal.whats();
    EXPECT_EQ(whats.indexOf(QStringLiteral("release keyboard")) + 1, whats.indexOf(QStringLiteral("paste")));
    EXPECT_EQ(whats.lastIndexOf(QStringLiteral("release keyboard")) + 1, whats.indexOf(QStringLiteral("backspace 1")));
}

TEST_F(TextOutputTest, AnAbandonedBackupIsStillRestored)
{
    pasteboard.userCopies({{plain, "old"}});
    {
        auto token = test::runTask(manager.backupClipboard());
        EXPECT_TRUE(token.hasBackup());
        EXPECT_TRUE(test::runTask(manager.pasteText(token, QStringLiteral("burst"))));
    }
    EXPECT_TRUE(manager.isBackupHeld());
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
}

// The quit comes while a restore waits out a long delay: no timer will end it any more.
class TextOutputQuitTest : public TextOutputTest
{
protected:
    TextOutputQuitTest()
        : TextOutputTest(TextOutputManager::Timings {5ms, 3ms, 60s})
    {
    }

    int restores() const
    {
        int count = 0;
        for (const auto &write : pasteboard.writes)
            count += write.second == Pasteboard::WriteKind::restore ? 1 : 0;
        return count;
    }
};

TEST_F(TextOutputQuitTest, AQuitDuringTheRestoreDelayGivesTheClipboardBackAndEndsTheWait)
{
    pasteboard.userCopies({{plain, "user's"}});
    auto token = test::runTask(manager.backupClipboard());
    EXPECT_TRUE(test::runTask(manager.pasteText(token, QStringLiteral("dictated"))));
    ASSERT_TRUE(test::waitUntil([&] { return pasteboard.ownWriteFetches() == 1; }));
    auto waiting = manager.restoreClipboardAfterDelay(std::move(token));
    // Another insertion waits for its turn meanwhile.
    QCoro::Task<TextOutputManager::ClipboardBackupToken> nextTurn = manager.backupClipboard();
    ASSERT_EQ(pasteboard.contents().value(plain), QByteArray("dictated"));
    ASSERT_FALSE(waiting.isReady());

    manager.restorePendingNow();
    EXPECT_TRUE(waiting.isReady());
    // Its turn ends with the quit: nothing of it may write.
    EXPECT_FALSE(test::runTask(std::move(nextTurn)).isValid());
    EXPECT_FALSE(manager.isBackupHeld());
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    EXPECT_EQ(restores(), 1);

    // Holds from before count for nothing after: the next insertion's backup is its own.
    pasteboard.userCopies({{plain, "copied later"}});
    auto next = test::runTask(manager.backupClipboard());
    EXPECT_TRUE(test::runTask(manager.pasteText(next, QStringLiteral("again"))));
    ASSERT_TRUE(test::waitUntil([&] { return pasteboard.ownWriteFetches() == 1; }));
    EXPECT_TRUE(manager.isBackupHeld());
    EXPECT_EQ(restores(), 1);
    manager.restorePendingNow();
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "copied later"}}));
    EXPECT_EQ(restores(), 2);
}

TEST_F(TextOutputTest, InsertionsStartedWhileTheBackupIsReadWaitTheirTurn)
{
    pasteboard.userCopies({{plain, "old"}});
    pasteboard.readsHeld = true;
    journal.clear();
    QCoro::Task<bool> first = manager.insertText(QStringLiteral("one"), target);
    ASSERT_TRUE(test::waitUntil([&] { return pasteboard.backupReads == 1; }));
    QCoro::Task<bool> second = manager.insertText(QStringLiteral("two"), target);
    // The event loop turns while the owner is slow; nothing is written or pasted meanwhile.
    EXPECT_FALSE(test::waitUntil([&] { return !pasteboard.writes.isEmpty() || keys.pastes > 0; }, 100ms));
    EXPECT_TRUE(manager.isBackupHeld());

    journal.note(QStringLiteral("owner answers"));
    pasteboard.readsHeld = false;
    EXPECT_TRUE(test::runTask(std::move(first)));
    EXPECT_TRUE(test::runTask(std::move(second)));
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }, 5s));
    EXPECT_EQ(journal.whats().value(0), QStringLiteral("owner answers"));
    EXPECT_EQ(keys.pastes, 2);
    // Each its own backup, read once the one before gave the clipboard back.
    EXPECT_EQ(pasteboard.backupReads, 2);
    EXPECT_EQ(pasteboard.writes.last().second, Pasteboard::WriteKind::restore);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
}

TEST_F(TextOutputTest, AnInsertionWhoseBackupOutlivesTheQuitOrTheManagerWritesNothing)
{
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "manager gone");
        pasteboard.userCopies({{plain, "old"}});
        pasteboard.writes.clear();
        pasteboard.readsHeld = true;
        pasteboard.backupReads = 0;
        auto own = std::make_unique<TextOutputManager>(pasteboard, keys, permissions, workspace,
                                                       TextOutputManager::Timings {5ms, 3ms, 40ms});
        QCoro::Task<bool> insertion = own->insertText(QStringLiteral("late"), target);
        ASSERT_TRUE(test::waitUntil([&] { return pasteboard.backupReads == 1; }));
        if (quit) {
            own->restorePendingNow();
            EXPECT_FALSE(own->isBackupHeld());
        } else {
            own.reset();
        }
        pasteboard.readsHeld = false;
        EXPECT_FALSE(test::runTask(std::move(insertion)));
        EXPECT_TRUE(pasteboard.writes.isEmpty());
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
    }
}

TEST_F(TextOutputTest, AnOfferedTextThatComesBackEmptyIsAskedForAgain)
{
    struct Case
    {
        const char *name;
        int emptyAnswers;
        bool typeable;
        bool inserted;
        QStringList typed;
    };
    const Case cases[] = {
        {"once", 1, false, true, {}},
        {"twice", 2, false, true, {}},
        // The user's text exists but never came (a loaded XWayland bridge): the clipboard is not
        // taken, or it would come back empty.
        {"every time, typed", 99, true, true, {QStringLiteral("new")}},
        {"every time, nothing typeable", 99, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.userCopies({{plain, "old"}});
        pasteboard.emptyAnswers = {{plain, c.emptyAnswers}};
        keys.typed.clear();
        keys.pastes = 0;
        keys.typeable = [&](const QString &) { return c.typeable; };
        EXPECT_EQ(insert(QStringLiteral("new"), target), c.inserted);
        EXPECT_EQ(keys.typed, c.typed);
        EXPECT_EQ(keys.pastes, c.typed.isEmpty() && c.inserted ? 1 : 0);
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "old"}}));
    }
}

// The backup says what it is, and only a complete one (or nothing copied) lets the clipboard be
// taken: an owner that hasn't answered is never an empty clipboard.
TEST_F(TextOutputTest, WhatTheBackupIsDecidesWhetherTheClipboardIsTaken)
{
    using State = ClipboardBackup::State;
    using Shortfall = ClipboardBackup::Shortfall;
    const QString html = QStringLiteral("text/html");
    struct Case
    {
        const char *name;
        Item before;
        std::function<void()> owner;
        State state;
        Shortfall why;
        QString type;
        bool pasted;
        // What the clipboard holds afterwards, where it isn't `before`.
        std::optional<Item> after = std::nullopt;
    };
    const Case cases[] = {
        {"all read", {{plain, "old"}, {html, "<i>old</i>"}}, [] {}, State::complete, Shortfall::none, {}, true},
        {"nothing copied", {}, [] {}, State::nothingCopied, Shortfall::none, {}, true},
        {"no answer to the targets",
         {{plain, "old"}},
         [&] { pasteboard.setHung(true); },
         State::incomplete,
         Shortfall::noAnswer,
         QStringLiteral("TARGETS"),
         false},
        {"a type never sent",
         {{plain, "old"}, {html, "<i>old</i>"}},
         [&] { pasteboard.unsentTypes = {html}; },
         State::incomplete,
         Shortfall::noAnswer,
         html,
         false},
        {"the text never sent",
         {{plain, "old"}},
         [&] { pasteboard.unsentTypes = {plain}; },
         State::incomplete,
         Shortfall::noAnswer,
         plain,
         false},
        // Nobody can paste what its owner refuses: no part of what the user copied.
        {"a type refused",
         {{plain, "old"}, {html, "<i>old</i>"}},
         [&] { pasteboard.refusedTypes = {html}; },
         State::complete,
         Shortfall::none,
         {},
         true,
         Item {{plain, "old"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.setHung(false);
        pasteboard.unsentTypes.clear();
        pasteboard.refusedTypes.clear();
        pasteboard.budgets.clear();
        pasteboard.userCopies(c.before);
        c.owner();
        pasteboard.writes.clear();
        keys.pastes = 0;
        keys.typed.clear();
        keys.typeable = [](const QString &) { return true; };

        TextOutputManager::ClipboardBackupToken token = test::runTask(manager.backupClipboard());
        const ClipboardBackup backup = manager.heldBackup();
        EXPECT_EQ(backup.state, c.state);
        EXPECT_EQ(backup.shortfall, c.why);
        EXPECT_EQ(backup.type, c.type);
        if (c.state == State::incomplete) {
            EXPECT_EQ(backup.owner, QStringLiteral("fake owner"));
        }
        test::runTask(manager.restoreClipboardAfterDelay(std::move(token)));

        EXPECT_TRUE(insert(QStringLiteral("new"), target));
        EXPECT_EQ(keys.pastes, c.pasted ? 1 : 0);
        EXPECT_EQ(keys.typed, c.pasted ? QStringList {} : QStringList {QStringLiteral("new")});
        if (!c.pasted) {
            EXPECT_TRUE(pasteboard.writes.isEmpty());
        }
        pasteboard.setHung(false);
        EXPECT_EQ(pasteboard.contents(), c.after.value_or(c.before));
        // Each read gets what is left of the whole backup's time, the text too.
        for (const std::chrono::milliseconds budget : pasteboard.budgets)
            EXPECT_LE(budget, manager.timings().backupBound);
    }
}

TEST_F(TextOutputTest, AnIncompleteBackupThatCantBeTypedSaysWhy)
{
    pasteboard.userCopies({{plain, "old"}});
    pasteboard.setHung(true);
    keys.typeable = [](const QString &) { return false; };
    EXPECT_FALSE(insert(QStringLiteral("new"), target));
    EXPECT_EQ(manager.problem(),
              QStringLiteral("The clipboard's program (fake owner) doesn't answer, and the text can't be typed here."));
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(pasteboard.writes.isEmpty());

    pasteboard.setHung(false);
    EXPECT_TRUE(insert(QStringLiteral("new"), target));
    EXPECT_TRUE(manager.problem().isEmpty());
}

// The user's program takes the clipboard back from our write (its copy bore a later time than
// ours): the chord would paste the user's clipboard into the field, so it never goes.
TEST_F(TextOutputTest, NoChordUnlessTheClipboardHoldsOurText)
{
    for (const bool typeable : {true, false}) {
        SCOPED_TRACE(typeable ? "typed instead" : "not inserted");
        pasteboard.userCopies({{plain, "password"}});
        pasteboard.ownerKeepsClipboard = true;
        pasteboard.fetchedTexts.clear();
        keys.pastes = 0;
        keys.typed.clear();
        keys.typeable = [typeable](const QString &) { return typeable; };
        EXPECT_EQ(insert(QStringLiteral("new"), target), typeable);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_EQ(keys.typed, typeable ? QStringList {QStringLiteral("new")} : QStringList {});
        EXPECT_TRUE(pasteboard.fetchedTexts.isEmpty());
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "password"}}));
        pasteboard.ownerKeepsClipboard = false;
    }
}

// What the clipboard offers as text, whatever else rides along (our text's transient mark).
QByteArray textOn(const test::FakePasteboard &pasteboard) { return pasteboard.contents().value(plain); }

// Our transient text is marked so that clipboard managers that honour the mark keep it out of
// their history; what goes back is the user's copy as it was, unmarked.
TEST_F(TextOutputTest, OurTextIsMarkedTransientAndTheUsersCopyIsNot)
{
    pasteboard.userCopies({{plain, "user's"}});
    EXPECT_TRUE(insert(QStringLiteral("dictated"), target));
    ASSERT_EQ(pasteboard.writes.size(), 2);
    EXPECT_EQ(pasteboard.writes[0].first.value(TextOutputManager::transientMarkType()), QByteArray("secret"));
    EXPECT_EQ(pasteboard.writes[0].first.value(plain), QByteArray("dictated"));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// A clipboard manager that takes over every new owner's text (as the ones that keep the
// clipboard alive after its owner quits do) held the user's copy, and takes our text over too:
// it serves our own text, so it is a manager, not a guard. The chord pastes our text from it, the
// user's copy goes back over it, and the next insertion pastes again.
TEST_F(TextOutputTest, AManagerTakingOverEveryNewOwnersTextGetsTheUsersCopyBack)
{
    const auto managerTakesOverSoon = [this](const Item &item, Pasteboard::WriteKind) {
        if (!item.isEmpty())
            QTimer::singleShot(2ms, &pasteboard, [this] { pasteboard.managerTakesOver(false); });
    };
    pasteboard.userCopies({{plain, "user's"}});
    pasteboard.managerTakesOver(false);
    pasteboard.afterWrite = managerTakesOverSoon;
    keys.typeable = [](const QString &) { return true; };
    for (const QString &text : {QStringLiteral("first"), QStringLiteral("second")}) {
        SCOPED_TRACE(text.toStdString());
        pasteboard.fetchedTexts.clear();
        keys.typed.clear();
        const int pastesBefore = keys.pastes;
        EXPECT_TRUE(insert(text, target));
        EXPECT_EQ(keys.pastes, pastesBefore + 1);
        EXPECT_TRUE(keys.typed.isEmpty());
        // The target fetched our text, from the manager.
        EXPECT_TRUE(pasteboard.fetchedTexts.contains(text.toUtf8()));
        // After the restore the manager took the user's copy over again: that is what it serves.
        EXPECT_TRUE(test::waitUntil([&] { return textOn(pasteboard) == "user's"; }));
        EXPECT_EQ(pasteboard.writes.last().second, Pasteboard::WriteKind::restore);
    }
}

// A program that puts its own content back over our write is a guard: the rest of that insertion
// is typed. What a turn learns ends with it: the next insertion tries the clipboard again, and
// types again only where the guard takes it back again.
TEST_F(TextOutputTest, AGuardIsTypedForOnlyInTheTurnItTookTheClipboardBackIn)
{
    keys.typeable = [](const QString &) { return true; };
    pasteboard.userCopies({{plain, "password"}});
    for (const bool guarded : {true, true, false}) {
        SCOPED_TRACE(guarded ? "guarded" : "no longer guarded");
        pasteboard.ownerKeepsClipboard = guarded;
        keys.typed.clear();
        const int pastesBefore = keys.pastes;
        EXPECT_TRUE(insert(QStringLiteral("words"), target));
        EXPECT_EQ(keys.typed, guarded ? QStringList {QStringLiteral("words")} : QStringList {});
        EXPECT_EQ(keys.pastes, pastesBefore + (guarded ? 0 : 1));
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "password"}}));
    }
}

// On a route that can lose a chord, a repeated chord's text is withdrawn (an empty write of ours)
// once fetched: that write is our latest, claim and all, so the stream's next burst is pasted, not
// taken for a copy of the user's.
TEST_F(TextOutputTest, AWithdrawalAfterARepeatedChordIsOurLatestWrite)
{
    TextOutputManager::Timings timings {5ms, 3ms, 40ms, 1000ms};
    timings.chordRepeatAfter = 200ms;
    timings.compositorCopyBound = 100ms;
    TextOutputManager repeating(pasteboard, keys, permissions, workspace, timings);
    keys.losesChords = true;
    keys.chordsToLose = 1;
    keys.typeable = [](const QString &) { return false; };
    pasteboard.userCopies({{plain, "user's"}});

    auto token = test::runTask(repeating.backupClipboard());
    ASSERT_TRUE(token.isValid());
    EXPECT_TRUE(test::runTask(repeating.pasteText(token, QStringLiteral("one"), target)));
    // The withdrawal comes a restore delay after the fetch.
    ASSERT_TRUE(test::waitUntil([&] { return pasteboard.contents().value(plain) == QByteArray(""); }));
    EXPECT_TRUE(test::runTask(repeating.pasteText(token, QStringLiteral(" two"), target)));
    EXPECT_TRUE(repeating.problem().isEmpty());
    EXPECT_TRUE(test::runTask(repeating.waitForFetch(token, 1000ms)));
    test::runTask(repeating.restoreClipboardAfterDelay(std::move(token)), 10s);
    EXPECT_TRUE(test::waitUntil([&] { return !repeating.isBackupHeld(); }, 10s));
    EXPECT_EQ(pasteboard.fetchedTexts, (QList<QByteArray> {"one", " two"}));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// A typed insertion holds its turn until its last run: a paste queued behind it comes after all
// of it, never between two runs.
TEST_F(TextOutputTest, APasteQueuedBehindATypingComesAfterItsLastRun)
{
    keys.typeable = [](const QString &) { return true; };
    keys.typingRunGap = 150ms;
    pasteboard.userCopies({{plain, "user's"}});
    // The first can't take the clipboard (its owner doesn't answer): it is typed.
    pasteboard.setHung(true);
    auto typed = manager.insertText(QStringLiteral("typed in runs"), target);
    ASSERT_TRUE(test::waitUntil([&] { return keys.typed.size() == 1; }));
    pasteboard.setHung(false);
    auto pasted = manager.insertText(QStringLiteral("pasted"), target);
    EXPECT_TRUE(test::runTask(std::move(typed)));
    EXPECT_TRUE(test::runTask(std::move(pasted)));
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    QStringList order;
    for (const QString &what : journal.whats()) {
        if (what.startsWith(QStringLiteral("type ")) || what == QStringLiteral("paste"))
            order.append(what);
    }
    EXPECT_EQ(order,
              (QStringList {QStringLiteral("type typed "), QStringLiteral("type in runs"), QStringLiteral("paste")}));
    EXPECT_EQ(pasteboard.fetchedTexts, QList<QByteArray> {"pasted"});
}

// Turns go first come, first served, however long the turn before holds the clipboard (a
// stream, for its whole length): a waiter whose wait outlasts the backup's bound keeps its place.
// A waiter no longer wanted when its turn comes (a Cancel) puts nothing in and lets the next go.
TEST_F(TextOutputTest, WaitersGoInTheOrderTheyCameAndACancelledOneLeavesTheLine)
{
    TextOutputManager::Timings timings {5ms, 3ms, 40ms};
    timings.backupBound = 100ms;
    TextOutputManager queued(pasteboard, keys, permissions, workspace, timings);
    pasteboard.userCopies({{plain, "user's"}});
    auto stream = test::runTask(queued.backupClipboard());
    ASSERT_TRUE(stream.isValid());
    bool cancelled = false;
    auto first = queued.insertText(QStringLiteral("first"), target);
    ASSERT_TRUE(test::waitUntil([&] { return queued.waitingTurns() == 1; }));
    auto dropped = queued.insertText(QStringLiteral("cancelled"), target, [&] { return !cancelled; });
    ASSERT_TRUE(test::waitUntil([&] { return queued.waitingTurns() == 2; }));
    // Past the first waiter's bound before the second comes.
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(test::waitUntil([&] { return waited.elapsed() > 150; }));
    auto last = queued.insertText(QStringLiteral("last"), target);
    cancelled = true;
    ASSERT_TRUE(test::waitUntil([&] { return waited.elapsed() > 350; }));
    test::runTask(queued.restoreClipboardAfterDelay(std::move(stream)));
    EXPECT_TRUE(test::runTask(std::move(first)));
    EXPECT_FALSE(test::runTask(std::move(dropped)));
    EXPECT_TRUE(test::runTask(std::move(last)));
    EXPECT_TRUE(test::waitUntil([&] { return !queued.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.fetchedTexts, (QList<QByteArray> {"first", "last"}));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// A terminal's Shift+Insert pastes the primary selection: the user's, read before, comes back
// whatever became of the clipboard (kept by its owner at our write, taken back before the chord,
// or pasted from as usual).
TEST_F(TextOutputTest, ATerminalInsertionGivesTheUsersPrimarySelectionBack)
{
    workspace.classes.insert(target.window, QStringLiteral("XTerm"));
    keys.typeable = [](const QString &) { return true; };
    enum class Clipboard { kept, takenBack, pasted };
    for (const Clipboard c : {Clipboard::kept, Clipboard::takenBack, Clipboard::pasted}) {
        SCOPED_TRACE(int(c));
        pasteboard.userCopies({{plain, "password"}});
        pasteboard.userSelects({{plain, "rm -rf ~/selected"}});
        pasteboard.ownerKeepsClipboard = c == Clipboard::kept;
        pasteboard.afterWrite = [&](const Item &item, Pasteboard::WriteKind kind) {
            if (c == Clipboard::takenBack && kind == Pasteboard::WriteKind::own && !item.isEmpty())
                QTimer::singleShot(2ms, &pasteboard, [this] { pasteboard.userCopies({{plain, "password"}}); });
        };
        EXPECT_TRUE(insert(QStringLiteral("dictated"), target));
        pasteboard.afterWrite = nullptr;
        pasteboard.ownerKeepsClipboard = false;
        EXPECT_EQ(pasteboard.servedPrimary(), (Item {{plain, "rm -rf ~/selected"}}));
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "password"}}));
    }
}

// At quit the pasteboard may go before the insertions: nothing touches it then, and a read cut
// short is never a complete one.
TEST_F(TextOutputTest, APasteboardGoneDuringTheBackupEndsTheInsertionUntouched)
{
    auto own = std::make_unique<test::FakePasteboard>();
    own->userCopies({{plain, "old"}});
    own->readsHeld = true;
    TextOutputManager ownManager(*own, keys, permissions, workspace, TextOutputManager::Timings {5ms, 3ms, 40ms});
    QCoro::Task<bool> insertion = ownManager.insertText(QStringLiteral("late"), target);
    ASSERT_TRUE(test::waitUntil([&] { return own->backupReads == 1; }));
    own.reset();
    EXPECT_FALSE(test::runTask(std::move(insertion)));
    EXPECT_EQ(ownManager.heldBackup().state, ClipboardBackup::State::nothingCopied);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_FALSE(test::waitUntil([&] { return ownManager.isBackupHeld(); }, 100ms));
}

// Who a new owner of the clipboard is: one rule, from its program and what it serves.
TEST(NewOwnerRuleTest, TheOwnersProgramAndWhatItServesDecide)
{
    using Serves = OwnerFacts::Serves;
    struct Case
    {
        const char *name;
        qint64 process;
        Serves serves;
        NewOwner owner;
    };
    // The backup's owner is program 200 (window 2), the target's program 400.
    const Case cases[] = {
        {"the backup's owner serving the backup: a guard", 200, Serves::backup, NewOwner::guard},
        {"a third program serving our text: a manager", 300, Serves::ourText, NewOwner::manager},
        {"the backup's owner serving our text: a manager too", 200, Serves::ourText, NewOwner::manager},
        {"the target's program serving our text: the user copied the words", 400, Serves::ourText, NewOwner::usersCopy},
        {"a third program serving the backup: the user copied it again", 300, Serves::backup, NewOwner::usersCopy},
        {"anyone serving something else: the user's copy", 200, Serves::other, NewOwner::usersCopy},
    };
    for (const Case &c : cases) {
        OwnerFacts facts;
        facts.window = 9;
        facts.process = c.process;
        facts.backupWindow = 2;
        facts.backupProcess = 200;
        facts.targetProcess = 400;
        facts.serves = c.serves;
        EXPECT_EQ(whoIsNewOwner(facts), c.owner) << c.name;
    }
    OwnerFacts unknown;
    unknown.window = 2;
    unknown.backupWindow = 2;
    unknown.serves = Serves::backup;
    EXPECT_EQ(whoIsNewOwner(unknown), NewOwner::guard) << "no process known: the same window is the same program";
    unknown.ours = true;
    EXPECT_EQ(whoIsNewOwner(unknown), NewOwner::ours);
}

TEST(NewOwnerRuleTest, OurTextIsComparedAsTextNotBytes)
{
    const QString ours = QStringLiteral("Grüße an “alle”\nbis morgen");
    struct Case
    {
        const char *name;
        QByteArray served;
        bool same;
    };
    QByteArray utf16("\xff\xfe");
    for (const QChar c : ours)
        utf16.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    const Case cases[] = {
        {"the same bytes", ours.toUtf8(), true},
        {"trimmed", ours.toUtf8().trimmed(), true},
        {"a line end added", ours.toUtf8() + "\n", true},
        {"line ends of another system", ours.toUtf8().replace("\n", "\r\n"), true},
        {"decomposed", ours.normalized(QString::NormalizationForm_D).toUtf8(), true},
        {"UTF-16 with its mark", utf16, true},
        {"Latin-1 only, the rest as ?",
         QByteArray("Gr\xfc\xdf"
                    "e an ?alle?\nbis morgen"),
         true},
        {"another text", QByteArray("Grüße an alle"), false},
        {"a ? where Latin-1 had the character",
         QByteArray("Gr?\xdf"
                    "e an ?alle?\nbis morgen"),
         false},
        {"empty", QByteArray(""), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(servesSameText(c.served, ours), c.same) << c.name;
}

// The user holds a key as the text is due, and turns to another window before letting go: the
// window in front is asked again as the keys go, after that wait, and gets nothing.
TEST_F(TextOutputTest, AWindowTurnedToWhileKeysWereHeldGetsNothing)
{
    RunningApplication other;
    other.window = 9;
    keys.heldKeysWait = 150ms;
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "pasted");
        keys.pastesClipboard = !typed;
        keys.typeable = [](const QString &) { return true; };
        pasteboard.userCopies({{plain, "user's"}});
        workspace.front = target;
        keys.typed.clear();
        const int pastesBefore = keys.pastes;
        // The user turns to the other window while the keys wait for theirs to come up.
        keys.whileKeysHeld = [&] { workspace.front = other; };
        EXPECT_FALSE(test::runTask(manager.insertText(QStringLiteral("dictated words"), target)));
        EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
        EXPECT_EQ(keys.pastes, pastesBefore);
        EXPECT_TRUE(keys.typed.isEmpty());
        EXPECT_TRUE(manager.problem().contains(QStringLiteral("nothing went in"))) << manager.problem().toStdString();
        EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    }
}

// A clipboard manager may serve our text a little changed: it is still a manager, not a guard.
// The chord pastes from it, and the user's copy comes back over it.
TEST_F(TextOutputTest, AManagerServingOurTextChangedIsStillAManager)
{
    keys.typeable = [](const QString &) { return true; };
    const std::pair<const char *, std::function<QByteArray(const QByteArray &)>> managers[] = {
        {"trims", [](const QByteArray &text) { return text.trimmed(); }},
        {"adds a line end", [](const QByteArray &text) { return text + "\n"; }},
        {"offers Latin-1 only",
         [](const QByteArray &text) {
             return QString::fromUtf8(text).replace(QStringLiteral("→"), QStringLiteral("?")).toLatin1();
         }},
    };
    for (const auto &[name, serves] : managers) {
        SCOPED_TRACE(name);
        pasteboard.userCopies({{plain, "user's"}});
        pasteboard.managerServes = serves;
        pasteboard.afterWrite = [this](const Item &item, Pasteboard::WriteKind kind) {
            if (kind == Pasteboard::WriteKind::own && !item.isEmpty())
                QTimer::singleShot(2ms, &pasteboard, [this] { pasteboard.managerTakesOver(false); });
        };
        keys.typed.clear();
        const int pastesBefore = keys.pastes;
        EXPECT_TRUE(insert(QStringLiteral(" café → bar "), target));
        pasteboard.afterWrite = nullptr;
        EXPECT_EQ(keys.pastes, pastesBefore + 1);
        EXPECT_TRUE(keys.typed.isEmpty());
        EXPECT_EQ(textOn(pasteboard), "user's");
    }
    pasteboard.managerServes = nullptr;
}

// The user copies the dictated words in the target before the restore: their copy stays. A third
// program serving the same words is a manager, and the user's older copy goes back over it.
TEST_F(TextOutputTest, TheUsersCopyOfTheDictatedWordsInTheTargetStays)
{
    target.processId = 200; // the program whose window copies (the fake's user window)
    workspace.front = target;
    pasteboard.userCopies({{plain, "older"}});
    keys.onPaste = [this] {
        QTimer::singleShot(5ms, &pasteboard, [this] { pasteboard.userCopies({{plain, "dictated"}}); });
    };
    EXPECT_TRUE(insert(QStringLiteral("dictated"), target));
    keys.onPaste = nullptr;
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "dictated"}}));
    EXPECT_EQ(pasteboard.writes.last().second, Pasteboard::WriteKind::own);
}

// Typing into a terminal, a stream's bursts go through the primary selection too: a selection the
// user makes between two bursts is theirs, and neither the next burst nor the end writes over it.
TEST_F(TextOutputTest, ASelectionMadeBetweenTwoBurstsIntoATerminalStays)
{
    workspace.classes.insert(target.window, QStringLiteral("XTerm"));
    keys.typeable = [](const QString &) { return true; };
    pasteboard.userCopies({{plain, "user's"}});
    pasteboard.userSelects({{plain, "selected before"}});
    auto turn = test::runTask(manager.backupClipboard());
    EXPECT_TRUE(test::runTask(manager.pasteText(turn, QStringLiteral("one"), target)));
    EXPECT_TRUE(test::runTask(manager.waitForFetch(turn, 1s)));
    pasteboard.userSelects({{plain, "selected between"}});
    EXPECT_TRUE(test::runTask(manager.pasteText(turn, QStringLiteral(" two"), target)));
    EXPECT_TRUE(manager.lastPasteWasTyped());
    EXPECT_EQ(keys.typed, QStringList {QStringLiteral(" two")});
    EXPECT_EQ(pasteboard.servedPrimary(), (Item {{plain, "selected between"}}));
    test::runTask(manager.restoreClipboardAfterDelay(std::move(turn)), 10s);
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_EQ(pasteboard.servedPrimary(), (Item {{plain, "selected between"}}));
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// A stream cancelled while one of its bursts is typed keeps its turn until that typing stops, at
// its next run: an insertion queued behind it goes in only after the last key of the burst.
TEST_F(TextOutputTest, ACancelledStreamKeepsItsTurnUntilItsTypingStops)
{
    keys.pastesClipboard = false;
    keys.typeable = [](const QString &) { return true; };
    keys.typingRunGap = 200ms;
    auto turn = test::runTask(manager.backupClipboard());
    journal.clear();
    QCoro::Task<bool> burst = manager.pasteText(turn, QStringLiteral("first half second half"), target);
    ASSERT_TRUE(test::waitUntil([&] { return keys.typed.size() == 1; }));
    manager.cancel(turn);
    keys.typingRunGap.reset();
    QCoro::Task<bool> handedBack = manager.restoreClipboardAfterDelay(std::move(turn));
    QCoro::Task<bool> next = manager.insertText(QStringLiteral("next"), target);
    EXPECT_FALSE(test::runTask(std::move(burst)));
    EXPECT_EQ(manager.lastTypedLength(), 11);
    EXPECT_TRUE(test::runTask(std::move(next)));
    test::runTask(std::move(handedBack));
    // Only the run typed before the cancel, then the next insertion.
    EXPECT_EQ(keys.typed, (QStringList {QStringLiteral("first half "), QStringLiteral("next")}));
    // Behind the run's gap: before, it came at once.
    EXPECT_GE(journal.timeOf(QStringLiteral("type next")) - journal.timeOf(QStringLiteral("type first half ")), 150);
}

// A Cancel while a slow owner's clipboard is read is asked about again before the first write:
// nothing is written or pasted.
TEST_F(TextOutputTest, ACancelDuringTheBackupsReadWritesNothing)
{
    pasteboard.userCopies({{plain, "user's"}});
    pasteboard.readsHeld = true;
    pasteboard.writes.clear();
    bool wanted = true;
    QCoro::Task<bool> insertion = manager.insertText(QStringLiteral("dictated"), target, [&] { return wanted; });
    ASSERT_TRUE(test::waitUntil([&] { return pasteboard.backupReads == 1; }));
    wanted = false;
    pasteboard.readsHeld = false;
    EXPECT_FALSE(test::runTask(std::move(insertion)));
    EXPECT_TRUE(test::waitUntil([&] { return !manager.isBackupHeld(); }));
    EXPECT_TRUE(pasteboard.writes.isEmpty());
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
}

// At quit, between the chord and the restore, a clipboard manager that took our text over is
// looked at there and then: the user's copy goes back over it.
TEST_F(TextOutputQuitTest, AQuitWithAManagerServingOurTextGivesTheUsersCopyBack)
{
    pasteboard.userCopies({{plain, "user's"}});
    keys.onPaste = [this] { pasteboard.managerTakesOver(false); };
    EXPECT_TRUE(test::runTask(manager.insertText(QStringLiteral("dictated"), target)));
    keys.onPaste = nullptr;
    ASSERT_TRUE(manager.isBackupHeld());
    ASSERT_EQ(textOn(pasteboard), "dictated");
    manager.restorePendingNow();
    EXPECT_FALSE(manager.isBackupHeld());
    EXPECT_EQ(pasteboard.contents(), (Item {{plain, "user's"}}));
    EXPECT_EQ(restores(), 1);
}

} // namespace
} // namespace quill
