// A typing that stops between two of its runs (the user turned to another window, or pressed a
// key) counts as not inserted, and the problem says what went in and what didn't.
#include "desktop/TextOutputManager.h"

#include "support/FakeDesktop.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

using Stop = KeySender::Typing::Stop;

TEST(TypingStoppedTest, TheTextCountsAsNotInsertedAndTheProblemNamesWhatWentInAndWhatDidnt)
{
    test::FakeJournal journal;
    test::FakePasteboard pasteboard {&journal};
    test::FakeKeySender keys {&journal};
    test::FakePermissions permissions;
    test::FakeWorkspace workspace {&journal};
    TextOutputManager manager(pasteboard, keys, permissions, workspace);
    RunningApplication target;
    target.window = 7;
    workspace.front = target;
    // The chord would paste another clipboard: the text is typed.
    keys.pastesClipboard = false;
    keys.typeable = [](const QString &) { return true; };
    const QString text = QStringLiteral("Αλφα βήτα γάμμα and the rest of it");
    struct Case
    {
        const char *name;
        Stop stop;
        qsizetype typed;
        QString problem;
    };
    const Case cases[] = {
        {"another window", Stop::targetLeft, 10,
         QStringLiteral("Typing stopped when another window took the keyboard: “Αλφα βήτα” went in, “γάμμα and the "
                        "rest of it” didn't.")},
        {"a key of the user's", Stop::userKey, 5,
         QStringLiteral("Typing stopped when you pressed a key: “Αλφα” went in, “βήτα γάμμα and the rest of it” "
                        "didn't.")},
        {"nothing in", Stop::targetLeft, 0,
         QStringLiteral("Typing stopped when another window took the keyboard: nothing went in.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keys.typed.clear();
        keys.typingStop = KeySender::Typing {KeySender::ChordOutcome::failed, c.typed, c.stop};
        for (const bool streamed : {false, true}) {
            bool inserted = false;
            if (streamed) {
                auto turn = test::runTask(manager.backupClipboard());
                inserted = test::runTask(manager.pasteText(turn, text, target));
                test::runTask(manager.restoreClipboardAfterDelay(std::move(turn)));
            } else {
                inserted = test::runTask(manager.insertText(text, target));
            }
            EXPECT_FALSE(inserted) << "streamed " << streamed;
            EXPECT_EQ(manager.problem(), c.problem) << "streamed " << streamed;
        }
        EXPECT_EQ(keys.typed, QStringList(2, text.left(c.typed)));
    }
    // Typed whole: nothing to say.
    keys.typingStop.reset();
    EXPECT_TRUE(test::runTask(manager.insertText(text, target)));
    EXPECT_EQ(manager.problem(), QString());
}

} // namespace
} // namespace quill
