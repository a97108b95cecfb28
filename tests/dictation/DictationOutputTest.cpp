// What every dictation path shares at its end: the whole-text insertion and when it refuses, the
// leading space, the history entry, the snippet expanders and learned vocabulary.
#include "DictationTestSupport.h"
#include "settings/SettingsTestSupport.h"

#include "dictation/DictationOutput.h"
#include "settings/Graphemes.h"

#include "support/FakeToastPresenter.h"

#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;

namespace {

// A controller made for a view model whose target is the editor, not started.
struct OutputRig
{
    // Member order is load-bearing: members initialise in declaration order, so rig must exist
    // before viewModel reads its dependencies, and viewModel before controller binds to it. Moving
    // a member up would hand the next one an unconstructed object.
    ControllerRig rig;
    std::unique_ptr<DictationHUDViewModel> viewModel
        = std::make_unique<DictationHUDViewModel>(rig.controllerDependencies());
    std::shared_ptr<DictationSessionControllerImpl> controller
        = DictationSessionControllerImpl::make(*viewModel, rig.services());

    // The target is set in the body, after all three members exist, so every test starts with the
    // editor as target and the controller idle.
    OutputRig() { viewModel->setTarget(editor); }

    // Runs the insertion coroutine to completion and returns its result, so each test reads the
    // outcome synchronously.
    bool insert(const QString &text) { return runTask(controller->insertText(text)); }
};

// Each TEST_F gets a fresh rig, view model and controller. The protected base lets the tests call
// rig, viewModel, controller and insert() directly.
class DictationOutputTest : public ::testing::Test, protected OutputRig
{
};

} // namespace

// Each case breaks the insertion at a different stage, from before activation to after it. In
// every case insert() returns false and nothing reaches the paste list. Whether the text is still
// kept depends only on whether a cancel happened.
TEST_F(DictationOutputTest, InsertionThatCannotPasteStillKeepsTheText)
{
    struct Case
    {
        const char *name;
        // Mutates the fresh fixture before the insertion runs, to set up the failure.
        std::function<void(OutputRig &)> script;
        // How far the insertion got: 0 means it stopped before activating the target, 1 means the
        // activation was attempted.
        int activations;
        // Recorded for the HUD's Copy and the history; a cancel drops it.
        bool kept;
        // The expected history sourceAppName. It is nullopt when there was no target or the entry
        // is dropped.
        std::optional<QString> app;
    };
    const QList<Case> cases = {
        {"cancelled", [](OutputRig &t) { t.controller->cancel(); }, 0, false, std::nullopt},
        {"no target", [](OutputRig &t) { t.viewModel->setTarget(std::nullopt); }, 0, true, std::nullopt},
        {"target quit", [](OutputRig &t) { t.rig.desktop.terminated = true; }, 0, true, "Editor"},
        {"activation refused", [](OutputRig &t) { t.rig.desktop.activationSucceeds = false; }, 1, true, "Editor"},
        {"cancelled while the target comes forward",
         [](OutputRig &t) {
             // The sleep hook stands for the wait after the target is activated, so the cancel
             // lands after one activation but before the paste. Capturing t by reference is fine
             // because the fixture lives for the whole loop iteration that runs the task.
             t.rig.sessionSleep = [&t](std::chrono::milliseconds) -> QCoro::Task<> {
                 t.controller->cancel();
                 // A zero-length sleep keeps the hook's coroutine signature while returning at
                 // once.
                 return QCoro::sleepFor(std::chrono::milliseconds(0));
             };
         },
         1, false, std::nullopt},
        {"nothing could be pasted", [](OutputRig &t) { t.rig.desktop.pasteSucceeds = false; }, 1, true, "Editor"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new fixture per case keeps pasted text, activations and history from leaking between
        // cases.
        OutputRig fixture;
        testCase.script(fixture);
        EXPECT_FALSE(fixture.insert(QStringLiteral("hello")));
        EXPECT_TRUE(fixture.rig.desktop.pasted.isEmpty());
        EXPECT_EQ(fixture.rig.desktop.activated.size(), testCase.activations);
        // For cancelled cases only the empty history is checked. lastGeneratedText is left
        // unchecked because a cancel drops the text.
        if (!testCase.kept) {
            EXPECT_TRUE(fixture.rig.history.items().isEmpty());
            continue;
        }
        EXPECT_EQ(fixture.controller->lastGeneratedText(), QStringLiteral("hello"));
        ASSERT_EQ(fixture.rig.history.items().size(), 1);
        EXPECT_EQ(fixture.rig.history.items().first().text, QStringLiteral("hello"));
        EXPECT_EQ(fixture.rig.history.items().first().sourceAppName, testCase.app);
        // The fixture never picks a rewrite mode, and the default records as transcription_only.
        EXPECT_EQ(fixture.rig.history.items().first().rewriteMode, QStringLiteral("transcription_only"));
    }
}

TEST_F(DictationOutputTest, WithoutATargetTheWindowInFrontTakesTheText)
{
    // The tray menu's "Start Dictation" names no target: the text goes where the focus is when it
    // is inserted, and that application is the dictation's target from then on.
    struct Case
    {
        const char *name;
        std::optional<RunningApplication> target;
        std::optional<RunningApplication> front;
        std::optional<RunningApplication> receives;
    };
    const QList<Case> cases = {
        {"no target: the window in front", std::nullopt, notepad, notepad},
        {"a target: never the window in front", editor, notepad, editor},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        OutputRig fixture;
        // The front application's own mode would replace the one the user has chosen for this dictation.
        PerAppConfig own;
        own.bundleId = notepad.identifier;
        own.rewriteMode = DictationRewriteMode::clarify;
        fixture.rig.config.updateConfig(own);
        fixture.viewModel->setTarget(testCase.target);
        fixture.viewModel->setSelectedRewriteMode(DictationRewriteMode::cleanup);
        // The application the fake desktop reports as frontmost. It is only consulted when the
        // view model has no target.
        fixture.rig.front = testCase.front;

        // Insertion succeeds exactly when some application receives the text. In the "neither"
        // case it returns false.
        EXPECT_EQ(fixture.insert(QStringLiteral("hello")), testCase.receives.has_value());
        // A history entry is written even when nothing received the text; it then carries no
        // source app.
        ASSERT_EQ(fixture.rig.history.items().size(), 1);
        const HistoryItem &entry = fixture.rig.history.items().first();
        EXPECT_EQ(entry.rewriteMode, QStringLiteral("cleanup"));
        EXPECT_EQ(fixture.viewModel->selectedRewriteMode(), DictationRewriteMode::cleanup);
        if (!testCase.receives) {
            EXPECT_TRUE(fixture.rig.desktop.pasted.isEmpty());
            EXPECT_FALSE(entry.sourceAppName.has_value());
            EXPECT_FALSE(fixture.viewModel->target().has_value());
            continue;
        }
        // Exactly one activation and one paste happen, both into the receiving app. In the "a
        // target" case notepad in front is never touched.
        EXPECT_EQ(fixture.rig.desktop.activated, QList<RunningApplication> {*testCase.receives});
        EXPECT_EQ(fixture.rig.desktop.pastedInto, QList<RunningApplication> {*testCase.receives});
        EXPECT_EQ(entry.sourceAppName, testCase.receives->displayName);
        EXPECT_EQ(entry.sourceAppBundleId, testCase.receives->identifier);
        // The app that received the text is adopted as the view model's target for the rest of the
        // dictation.
        ASSERT_TRUE(fixture.viewModel->target().has_value());
        EXPECT_EQ(fixture.viewModel->target()->app, *testCase.receives);
    }
}

// All cases share one fixture, so pasted, activated and history accumulate; each check reads
// last(). The leading space is added only when the text before the cursor is known and ends in a
// non-space, and the new text starts with neither a space nor closing punctuation.
TEST_F(DictationOutputTest, InsertionActivatesWaitsPastesWithTheLeadingSpaceAndRecords)
{
    // Collects every delay the controller asks for, so the post-activation wait can be checked.
    QList<std::chrono::milliseconds> waits;
    rig.sessionSleep = [&](std::chrono::milliseconds delay) -> QCoro::Task<> {
        waits.append(delay);
        return QCoro::sleepFor(std::chrono::milliseconds(0));
    };
    struct Case
    {
        std::optional<QString> before;
        QString text;
        QString pasted;
    };
    const QList<Case> cases = {
        {QStringLiteral("Dear Ann"), QStringLiteral("thanks"), QStringLiteral(" thanks")},
        {QStringLiteral("Dear Ann "), QStringLiteral("thanks"), QStringLiteral("thanks")},
        {std::nullopt, QStringLiteral("thanks"), QStringLiteral("thanks")},
        {QStringLiteral("Dear Ann"), QStringLiteral(", thanks"), QStringLiteral(", thanks")},
        {QStringLiteral("Dear Ann"), QStringLiteral(") thanks"), QStringLiteral(") thanks")},
        {QStringLiteral("Dear Ann"), QStringLiteral(" thanks"), QStringLiteral(" thanks")},
        {QStringLiteral("Dear Ann"), QStringLiteral("   "), QStringLiteral("   ")},
    };
    // The streamed pieces' flag plays no part in a whole insertion.
    controller->session().hasAppliedLeadingSpace = true;
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.text.toStdString());
        // Set per case because it drives the leading-space decision; nullopt means the text before
        // the cursor is unknown.
        controller->session().textBeforeCursor = testCase.before;
        EXPECT_TRUE(insert(testCase.text));
        EXPECT_EQ(rig.desktop.pasted.last(), testCase.pasted);
        EXPECT_EQ(rig.desktop.pastedInto.last(), editor);
        EXPECT_EQ(rig.desktop.activated.last(), editor);
    }
    // The first wait requested, between bringing the editor forward and pasting, is 100 ms.
    EXPECT_EQ(waits.first(), std::chrono::milliseconds(100));
    // Seven insertions run but six entries are recorded: the whitespace-only "   " reaches the
    // window without a history entry.
    ASSERT_EQ(rig.history.items().size(), 6) << "whitespace is pasted, not recorded";
    // The recorded text includes the added leading space. Both the first and sixth cases recorded
    // " thanks", so these two checks hold whichever end of the list is newest.
    EXPECT_EQ(rig.history.items().at(0).text, QStringLiteral(" thanks"));
    EXPECT_EQ(rig.history.items().last().text, QStringLiteral(" thanks"));
    EXPECT_EQ(rig.history.items().first().sourceAppName, QStringLiteral("Editor"));
}

TEST_F(DictationOutputTest, ACancelDuringThePasteStillCountsAsInserted)
{
    // The hook fires while the paste is in progress. Once the text is in the window, a cancel can
    // no longer undo the insertion or drop its history entry.
    rig.desktop.duringPaste = [this] { controller->cancel(); };
    EXPECT_TRUE(insert(QStringLiteral("hello")));
    EXPECT_EQ(rig.history.items().size(), 1);
}

// An insertion waiting for its turn (a stream before it still types) is taken out of the line by
// a Cancel: nothing goes into the window, and the insertion records nothing over what the Cancel
// kept.
TEST_F(DictationOutputTest, ACancelWhileTheInsertionWaitsForItsTurnPutsNothingIn)
{
    // A separate controller is built whose whole-text insertion goes through the fake's turn
    // queue, so the insertion can be parked behind an earlier stream.
    DictationSessionServices services = rig.services();
    services.insertWholeTextWhileWanted = rig.desktop.insertTextWhileWanted();
    const std::shared_ptr<DictationSessionControllerImpl> queued
        = DictationSessionControllerImpl::make(*viewModel, services);
    // While turnHeld is true, the fake keeps any insertion waiting for its turn.
    rig.desktop.turnHeld = true;
    QCoro::Task<bool> insertion = queued->insertText(QStringLiteral("hello"));
    // Waiting until exactly one insertion is parked guarantees the cancel below hits it in the
    // queue, not before it is queued.
    ASSERT_TRUE(waitUntil([&] { return rig.desktop.waitingForTurn == 1; }));
    queued->cancel();
    // A new dictation starts on the same controller before the turn comes.
    queued->session().isCancelled = false;
    // Releasing the turn after clearing isCancelled shows the parked insertion remembers its own
    // cancel rather than rereading the session flag. It returns false and records nothing.
    rig.desktop.turnHeld = false;
    EXPECT_FALSE(runTask(std::move(insertion)));
    EXPECT_TRUE(rig.desktop.pasted.isEmpty());
    EXPECT_TRUE(rig.history.items().isEmpty());

    // Not cancelled: it goes in once its turn comes.
    rig.desktop.turnHeld = true;
    QCoro::Task<bool> next = queued->insertText(QStringLiteral("hello"));
    rig.desktop.turnHeld = false;
    // The second insertion was never cancelled, so it pastes. The paste list holds a single
    // "hello" because the first one never went in.
    EXPECT_TRUE(runTask(std::move(next)));
    EXPECT_EQ(rig.desktop.pasted, QStringList {QStringLiteral("hello")});
}

// A 6000-character text is pasted whole but recorded capped: 4997 characters plus "..." makes 5000
// in history.
TEST_F(DictationOutputTest, HistoryEntryCapsTheTextAndCarriesTheSelections)
{
    PersonaResponse persona;
    persona.personaId = QStringLiteral("p1");
    persona.name = QStringLiteral("Formal");
    viewModel->setSelectedPersona(persona);
    // The persona's own card load (no service here) ends by emptying the cards: set them after.
    settle();
    // Three cards are offered; k3 is never selected, so it must not appear in the entry.
    KnowledgeCardResponse first;
    first.knowledgeCardId = QStringLiteral("k1");
    first.name = QStringLiteral("Glossary");
    KnowledgeCardResponse second;
    second.knowledgeCardId = QStringLiteral("k2");
    second.name = QStringLiteral("Style");
    KnowledgeCardResponse third;
    third.knowledgeCardId = QStringLiteral("k3");
    third.name = QStringLiteral("Unused");
    viewModel->setKnowledgeCards({first, second, third});
    // The selection order is k2 then k1, yet the expected names are Glossary then Style: the names
    // follow the card list's order, not the selection order.
    viewModel->setSelectedKnowledgeCardIds({QStringLiteral("k2"), QStringLiteral("k1")});

    const QString longText = QString(6000, u'a');
    EXPECT_TRUE(insert(longText));
    EXPECT_EQ(rig.desktop.pasted.last(), longText) << "the inserted text is complete";
    const HistoryItem &entry = rig.history.items().first();
    EXPECT_EQ(entry.text, QString(4997, u'a') + QStringLiteral("..."));
    EXPECT_EQ(entry.personaName, QStringLiteral("Formal"));
    EXPECT_EQ(entry.knowledgeCardNames, (QStringList {"Glossary", "Style"}));
    EXPECT_EQ(entry.rewriteMode, QStringLiteral("transcription_only"));
    EXPECT_EQ(entry.sourceAppBundleId, QStringLiteral("org.example.Editor"));

    viewModel->setSelectedKnowledgeCardIds({});
    viewModel->setSelectedPersona(std::nullopt);
    // historyMetadata reads the current selections. With none selected, both fields are nullopt
    // rather than empty.
    const DictationOutput::HistoryMetadata metadata = DictationOutput::historyMetadata(*controller);
    EXPECT_FALSE(metadata.personaName.has_value());
    EXPECT_FALSE(metadata.knowledgeCardNames.has_value());

    // An application without identifier or name records neither.
    DictationOutput::addHistoryEntry(*controller, QStringLiteral("x"), RunningApplication {});
    // first() is now the "x" entry, which shows new history entries go to the front of the list.
    EXPECT_FALSE(rig.history.items().first().sourceAppBundleId.has_value());
    EXPECT_FALSE(rig.history.items().first().sourceAppName.has_value());
}

// An empty piece returns empty and leaves the flag unset, so the space waits for real text.
// "world" then gets the space, and every later piece gets none.
TEST_F(DictationOutputTest, OnlyTheFirstNonEmptyStreamedPieceGetsTheLeadingSpace)
{
    controller->session().textBeforeCursor = QStringLiteral("Hello");
    EXPECT_EQ(controller->applySmartPaste(QString()), QString());
    EXPECT_FALSE(controller->session().hasAppliedLeadingSpace);
    EXPECT_EQ(controller->applySmartPaste(QStringLiteral("world")), QStringLiteral(" world"));
    EXPECT_EQ(controller->applySmartPaste(QStringLiteral("again")), QStringLiteral("again"));

    // The flag is set even when the first piece takes no space.
    auto other = DictationSessionControllerImpl::make(*viewModel, rig.services());
    other->session().textBeforeCursor = QStringLiteral("Hello");
    // ", so" takes no space because it starts with punctuation, but it still uses up the one
    // chance. "then" afterwards stays bare.
    EXPECT_EQ(other->applySmartPaste(QStringLiteral(", so")), QStringLiteral(", so"));
    EXPECT_TRUE(other->session().hasAppliedLeadingSpace);
    EXPECT_EQ(other->applySmartPaste(QStringLiteral("then")), QStringLiteral("then"));
}

// A disabled snippet counts as none: no expander or detokenizer is built, and flushing without a
// stream expander yields an empty string.
TEST_F(DictationOutputTest, SnippetExpandersFollowTheSettingAndTheLongestTrigger)
{
    DictationSession &session = controller->session();
    rig.snippets.setSnippets({snippet(QStringLiteral("signature"), QStringLiteral("Ann"), false)});
    DictationOutput::setupSnippetExpanders(*controller);
    DictationOutput::setupSnippetTokenDetokenizers(*controller);
    EXPECT_FALSE(session.snippetExpander.has_value()) << "every snippet disabled";
    EXPECT_FALSE(session.snippetTokenDetokenizer.has_value());
    EXPECT_EQ(DictationOutput::flushSnippetStreamExpander(*controller), QString());

    // The stream buffer grows with the longest trigger. A 10-character trigger still gets 32,
    // while a 40-character trigger needs 48.
    for (const auto &[trigger, limit] : {std::pair {QString(10, u'x'), 32}, std::pair {QString(40, u'y'), 48}}) {
        rig.snippets.setSnippets({snippet(trigger, QStringLiteral("content"))});
        DictationOutput::setupSnippetExpanders(*controller);
        ASSERT_TRUE(session.snippetStreamExpander.has_value());
        EXPECT_EQ(session.snippetStreamExpander->bufferLimit(), limit);
    }
    // Built after the 40-character snippet, the token detokenizer's limit is 20, which does not
    // follow the trigger length the way the expander's does.
    DictationOutput::setupSnippetTokenDetokenizers(*controller);
    ASSERT_TRUE(session.snippetTokenStreamDetokenizer.has_value());
    EXPECT_EQ(session.snippetTokenStreamDetokenizer->bufferLimit(), 20);

    // Text shorter than the buffer could still be the start of a trigger, so process() holds it
    // back until a flush releases it.
    EXPECT_EQ(session.snippetStreamExpander->process(QStringLiteral("short")), QString()) << "held back";
    EXPECT_EQ(DictationOutput::flushSnippetStreamExpander(*controller), QStringLiteral("short"));

    // Turning snippets off globally removes the expanders even though an enabled snippet exists.
    rig.changeDefaults([](GlobalDefaults &global) { global.snippetsEnabled = false; });
    DictationOutput::setupSnippetExpanders(*controller);
    DictationOutput::setupSnippetTokenDetokenizers(*controller);
    EXPECT_FALSE(session.snippetExpander.has_value());
    EXPECT_FALSE(session.snippetTokenStreamDetokenizer.has_value());
}

TEST_F(DictationOutputTest, LearnedHintsRecordOnlyTheTermsSaid)
{
    // Two terms are offered as hints. Only one is said in each call, and matching ignores case
    // ("QUILLBEND" records as "Quillbend").
    controller->session().resolvedHints = STTHints {{QStringLiteral("Quillbend"), QStringLiteral("Parlex")}, {}, 0};
    DictationOutput::recordLearnedHints(*controller, QStringLiteral("I wrote it in QUILLBEND today"));
    // Without a target, the term is recorded under the "unknown" bucket rather than the editor's
    // identifier.
    viewModel->setTarget(std::nullopt);
    DictationOutput::recordLearnedHints(*controller, QStringLiteral("parlex"));
    // With learning switched off, the third call records nothing. That is why "Parlex" never
    // appears under the editor below.
    rig.changeDefaults([](GlobalDefaults &global) { global.learnVocabularyHints = false; });
    viewModel->setTarget(editor);
    DictationOutput::recordLearnedHints(*controller, QStringLiteral("Parlex again"));

    QStringList editorTerms;
    QStringList unknownTerms;
    // Recording is asynchronous, so the test polls until both buckets have something, then checks
    // that each holds only the term said there.
    ASSERT_TRUE(waitUntil([&] {
        editorTerms.clear();
        unknownTerms.clear();
        for (const STTLearnedHint &hint : runTask(rig.learnedHints.relevantHints(QStringLiteral("org.example.Editor"))))
            editorTerms.append(hint.term);
        for (const STTLearnedHint &hint : runTask(rig.learnedHints.relevantHints(QStringLiteral("unknown"))))
            unknownTerms.append(hint.term);
        return !editorTerms.isEmpty() && !unknownTerms.isEmpty();
    }));
    EXPECT_EQ(editorTerms, QStringList {"Quillbend"});
    EXPECT_EQ(unknownTerms, QStringList {"Parlex"});
}

TEST_F(DictationOutputTest, AHistoryThatStopsSavingSaysSoOncePerFailure)
{
    // Captures toasts so the test can count how often a save failure is reported.
    FakeToastPresenter toasts;
    DictationHUDViewModelDependencies dependencies = rig.controllerDependencies();
    dependencies.toasts = &toasts;
    DictationHUDViewModel toasting(dependencies);
    toasting.setTarget(editor);
    // This controller reports through the toasting view model; the fixture's own controller would
    // not reach these toasts.
    const auto owner = DictationSessionControllerImpl::make(toasting, rig.services());
    QDir folder(rig.folder.path());
    const auto insertAll = [&](const QStringList &texts) {
        for (const QString &text : texts)
            EXPECT_TRUE(runTask(owner->insertText(text))) << "the text is typed all the same";
    };

    // The history file's place is taken by a folder: every save fails, as on a full disk.
    ASSERT_TRUE(folder.mkdir(QStringLiteral("history.json")));
    insertAll({QStringLiteral("first"), QStringLiteral("second")});
    // Two failed saves in a row produce one toast: a failure that persists is reported once.
    ASSERT_EQ(toasts.shown.size(), 1);
    EXPECT_TRUE(toasts.shown.first().message.startsWith(QStringLiteral("Couldn't save your history: ")))
        << toasts.shown.first().message.toStdString();
    // The failure toast is shown for 2.0 seconds.
    EXPECT_EQ(toasts.shown.first().duration, 2.0);

    // Saving works again, then fails again: the new failure is news.
    ASSERT_TRUE(folder.rmdir(QStringLiteral("history.json")));
    // This save succeeds and ends the failure streak, so the next failure counts as new.
    insertAll({QStringLiteral("third")});
    // The successful save wrote a real history.json. It is removed before the folder takes its
    // place again.
    ASSERT_TRUE(folder.remove(QStringLiteral("history.json")));
    ASSERT_TRUE(folder.mkdir(QStringLiteral("history.json")));
    insertAll({QStringLiteral("fourth")});
    // The fresh failure after a success raises a second toast.
    EXPECT_EQ(toasts.shown.size(), 2);
    EXPECT_EQ(rig.desktop.pasted, QStringList({"first", "second", "third", "fourth"}));
    // Every insertion stays in the in-memory history even though some saves failed.
    EXPECT_EQ(rig.history.items().size(), 4) << "kept in memory";
}
