// The HUD's state machine: which operation acts in which state and what follows, the two
// delayed dismissals (stale ones included), the insertion, the addresses it opens, and the
// notices its properties send.
#include "DictationTestSupport.h"

#include "dictation/DictationNotifier.h"

#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using namespace quill;
using namespace quill::test;
using Kind = DictationState::Kind;

namespace {

// Fixture with one view model on a ViewModelRig; each UI callback appends its name to `callbacks`,
// so tests can check both order and count.
class DictationHUDViewModelTest : public ::testing::Test
{
protected:
    ViewModelRig rig;
    DictationHUDViewModel viewModel {rig.dependencies()};
    QStringList callbacks;

    void SetUp() override
    {
        viewModel.onDismiss = [this] { callbacks.append(QStringLiteral("dismiss")); };
        viewModel.onExpand = [this] { callbacks.append(QStringLiteral("expand")); };
        viewModel.onCollapse = [this] { callbacks.append(QStringLiteral("collapse")); };
        viewModel.onTransitionToPreview = [this] { callbacks.append(QStringLiteral("toPreview")); };
        viewModel.onTransitionFromPreview = [this] { callbacks.append(QStringLiteral("fromPreview")); };
    }

    // A start loads the personas on the next turn of the event loop; that turn comes before the
    // test ends, so that the load does not outlive it.
    void TearDown() override { settle(); }

    // A started dictation whose state is then forced to the given one.
    RecordingController &inState(const DictationState &state)
    {
        // Starting first gives the view model a controller. Its calls are cleared so that only the
        // test's own operations show, and then the state is forced without going through any
        // transition.
        viewModel.startDictation();
        RecordingController &controller = *rig.lastController();
        controller.calls.clear();
        viewModel.setState(state);
        return controller;
    }

    void setOutputMode(DictationOutputMode mode)
    {
        // Written through the config store before the dictation starts; inState callers set it
        // first.
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.dictationOutputMode = mode;
        rig.config.setGlobalDefaults(defaults);
    }
};

// One row of the state table: the state forced first, the operation applied, the state expected
// afterwards, the controller calls it causes and how many delayed dismissals it asks the sleeper
// for.
struct Row
{
    const char *name;
    DictationState from;
    std::function<void(DictationHUDViewModel &)> operation;
    DictationState to;
    QStringList controllerCalls;
    // Only a cancel that acts schedules a dismissal, so rows leave this at zero unless they
    // cancel.
    qsizetype dismissalsScheduled = 0;
};

// One state of each of the ten kinds; tests loop over it to check an operation from every state.
const QList<DictationState> everyState = {
    DictationState::idle(),
    DictationState::waitingForMicrophone(),
    DictationState::listening(),
    DictationState::processing(),
    DictationState::previewing(QStringLiteral("draft")),
    DictationState::inserting(),
    DictationState::inserted(),
    DictationState::transcribed(),
    DictationState::failed(DictationError::generationFailed()),
    DictationState::cancelled(),
};

// A failed history entry with a fresh id, so retry call strings differ from entry to entry; the
// mode and persona are optional.
HistoryItem failedEntry(std::optional<QString> mode = std::nullopt, std::optional<QString> persona = std::nullopt)
{
    HistoryItem entry;
    entry.id = QUuid::createUuid();
    entry.transcriptionFailed = true;
    entry.rewriteMode = std::move(mode);
    entry.personaName = std::move(persona);
    return entry;
}

} // namespace

TEST_F(DictationHUDViewModelTest, OperationsActOnlyInTheirStates)
{
    const auto stop = [](DictationHUDViewModel &vm) { vm.stopDictation(); };
    const auto autoFinished = [](DictationHUDViewModel &vm) { vm.handleRecordingAutoFinished(); };
    const auto started = [](DictationHUDViewModel &vm) { vm.handleRecordingStarted(); };
    const auto cancel = [](DictationHUDViewModel &vm) { vm.cancelDictation(); };
    const auto transcript
        = [](QString text) { return [text](DictationHUDViewModel &vm) { vm.handleTranscription(text); }; };
    const auto error = [](DictationHUDViewModel &vm) { vm.handleError(DictationError::transcriptionFailed()); };
    const DictationState failed = DictationState::failed(DictationError::transcriptionFailed());

    QList<Row> rows = {
        {"stop while listening", DictationState::listening(), stop, DictationState::processing(), {"stop"}},
        // Nothing is recorded before the microphone captures: there is nothing to stop.
        {"stop while waiting for the microphone",
         DictationState::waitingForMicrophone(),
         stop,
         DictationState::cancelled(),
         {"cancel"},
         1},
        {"microphone started while waiting",
         DictationState::waitingForMicrophone(),
         started,
         DictationState::listening(),
         {}},
        {"microphone started after a stop", DictationState::processing(), started, DictationState::processing(), {}},
        {"microphone started after a cancel", DictationState::cancelled(), started, DictationState::cancelled(), {}},
        {"auto-finish while waiting",
         DictationState::waitingForMicrophone(),
         autoFinished,
         DictationState::processing(),
         {}},
        {"stop while processing", DictationState::processing(), stop, DictationState::processing(), {}},
        {"auto-finish while listening", DictationState::listening(), autoFinished, DictationState::processing(), {}},
        {"auto-finish while processing", DictationState::processing(), autoFinished, DictationState::processing(), {}},
        {"empty transcript",
         DictationState::processing(),
         transcript(QString()),
         DictationState::failed(DictationError::emptyTranscript()),
         {}},
        {"a single space is a transcript",
         DictationState::processing(),
         transcript(QStringLiteral(" ")),
         DictationState::processing(),
         {"process: "}},
        {"transcript while listening",
         DictationState::listening(),
         transcript(QStringLiteral("hi")),
         DictationState::listening(),
         {}},
        {"error after cancel", DictationState::cancelled(), error, DictationState::cancelled(), {}},
        {"generation result while previewing",
         DictationState::previewing(QStringLiteral("p")),
         [](DictationHUDViewModel &vm) { vm.handleGenerationResult(QStringLiteral("late")); },
         DictationState::previewing(QStringLiteral("p")),
         {}},
    };
    // Four rows for every state. A cancel acts everywhere except idle and cancelled. An error
    // moves every state but cancelled to failed. Insert and streaming preview act from any state,
    // even idle.
    for (const DictationState &state : everyState) {
        const bool cancels = !state.is(Kind::idle) && !state.is(Kind::cancelled);
        // From listening, for example, a cancel gives cancelled, one "cancel" call and one
        // scheduled dismissal; from idle it changes nothing and schedules nothing.
        rows.append({"cancel", state, cancel, cancels ? DictationState::cancelled() : state,
                     cancels ? QStringList {"cancel"} : QStringList {}, cancels ? 1 : 0});
        // An error arriving after a cancel is dropped, as the "error after cancel" row also
        // checks, so no row expects failed from cancelled.
        if (!state.is(Kind::cancelled))
            rows.append({"error", state, error, failed, {}});
        // Insert goes straight to inserting. No controller call is expected, because the insertion
        // itself runs only after insertText returns.
        rows.append({"insert",
                     state,
                     [](DictationHUDViewModel &vm) { vm.insertText(QStringLiteral("text")); },
                     DictationState::inserting(),
                     {}});
        // Starting a streamed preview shows an empty preview from any state.
        rows.append({"start streaming preview",
                     state,
                     [](DictationHUDViewModel &vm) { vm.startStreamingPreview(); },
                     DictationState::previewing(QString()),
                     {}});
    }

    // Each row gets its own rig and view model, so the sleeper and controller list start empty and
    // no state leaks from one row into the next.
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " from " + describe(row.from).toStdString());
        ViewModelRig localRig;
        DictationHUDViewModel vm(localRig.dependencies());
        vm.startDictation();
        RecordingController &controller = *localRig.lastController();
        controller.calls.clear();
        vm.setState(row.from);
        row.operation(vm);
        EXPECT_EQ(vm.state(), row.to) << describe(vm.state()).toStdString();
        EXPECT_EQ(controller.calls, row.controllerCalls);
        EXPECT_EQ(localRig.sleeper.count(), row.dismissalsScheduled);
        // No operation in the table may make a second controller.
        EXPECT_EQ(localRig.controllers.size(), 1);
        // Lets work the operation queued run before the row's rig and view model go away.
        settle();
    }
}

TEST_F(DictationHUDViewModelTest, ARecordingFromHistoryIsRetriedOnlyWhenNoDictationIsUnderWay)
{
    // Whatever the HUD showed last goes for the retry, which has no window and the entry's mode;
    // a dictation still under way is left alone.
    const HistoryItem entry = failedEntry(QStringLiteral("clarify"));
    // The call the retry controller should record: the entry's id and 3, matching the three
    // samples passed below.
    const QString retried = QStringLiteral("retry:%1:3").arg(entry.id.toString());
    for (const DictationState &state : everyState) {
        SCOPED_TRACE(describe(state).toStdString());
        ViewModelRig localRig;
        DictationHUDViewModel vm(localRig.dependencies());
        vm.setTarget(editor);
        vm.startDictation();
        RecordingController &first = *localRig.lastController();
        first.calls.clear();
        vm.setState(state);
        // Five kinds count as under way. Inserted, transcribed, failed, cancelled and idle do not,
        // so a retry acts from any of those.
        const bool underWay = state.is(Kind::waitingForMicrophone) || state.is(Kind::listening)
            || state.is(Kind::processing) || state.is(Kind::previewing) || state.is(Kind::inserting);
        EXPECT_EQ(vm.isDictationUnderWay(), underWay);
        // The return value says whether the retry acted, so it is false exactly when a dictation
        // is under way.
        EXPECT_EQ(vm.retryRecording({0.1f, 0.2f, 0.3f}, entry), !underWay);
        if (underWay) {
            EXPECT_EQ(vm.state(), state);
            EXPECT_TRUE(first.calls.isEmpty());
            EXPECT_EQ(localRig.controllers.size(), 1);
        } else {
            EXPECT_EQ(vm.state(), DictationState::processing());
            // When it acts, the retry cancels the first controller and makes a second one whose
            // only call is the retry.
            EXPECT_EQ(first.calls, QStringList {"cancel"});
            ASSERT_EQ(localRig.controllers.size(), 2);
            EXPECT_EQ(localRig.lastController()->calls, QStringList {retried});
            // The retry has no target and takes the entry's rewrite mode, clarify here, in place
            // of the view model's own.
            EXPECT_FALSE(vm.target());
            EXPECT_EQ(vm.selectedRewriteMode(), DictationRewriteMode::clarify);
            EXPECT_TRUE(vm.isHistoryRetry());
        }
        settle();
    }
    // Nothing recorded, nothing to transcribe.
    EXPECT_FALSE(viewModel.retryRecording({}, entry));
    EXPECT_EQ(viewModel.state(), DictationState::idle());
    EXPECT_TRUE(rig.controllers.isEmpty());
}

// A retry from History ends in History and the HUD's Copy, whichever road its text takes there:
// never a preview to insert from, never "Inserted" or "Couldn't insert", never dismissed unseen.
TEST_F(DictationHUDViewModelTest, ARetryFromHistoryEndsTranscribedWithItsTextRecorded)
{
    struct Case
    {
        const char *name;
        DictationOutputMode mode;
        bool recorded;
        std::function<void(DictationHUDViewModel &)> result;
        DictationState shown;
    };
    const auto whole = [](DictationHUDViewModel &vm) { vm.handleGenerationResult(QStringLiteral("Kept words")); };
    // During a retry, starting a streamed preview and appending chunks leaves the state at
    // processing; only finishing the stream hands the text on.
    const auto streamed = [](DictationHUDViewModel &vm) {
        vm.startStreamingPreview();
        EXPECT_EQ(vm.state(), DictationState::processing());
        vm.appendStreamingPreview(QStringLiteral("Kept "));
        vm.appendStreamingPreview(QStringLiteral("words"));
        EXPECT_EQ(vm.state(), DictationState::processing());
        vm.finishStreamingPreview();
    };
    // The output mode makes no difference to a retry; only whether the controller records the text
    // decides between transcribed and insertion failed.
    const Case cases[] = {
        {"whole, insert mode", DictationOutputMode::autoInsert, true, whole, DictationState::transcribed()},
        {"whole, preview mode", DictationOutputMode::previewBeforeInsert, true, whole, DictationState::transcribed()},
        {"streamed", DictationOutputMode::previewBeforeInsert, true, streamed, DictationState::transcribed()},
        {"not recorded", DictationOutputMode::autoInsert, false, whole,
         DictationState::failed(DictationError::insertionFailed())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ViewModelRig localRig;
        GlobalDefaults defaults = localRig.config.globalDefaults();
        defaults.dictationOutputMode = c.mode;
        localRig.config.setGlobalDefaults(defaults);
        DictationHUDViewModel vm(localRig.dependencies());
        QStringList seen;
        vm.onTransitionToPreview = [&] { seen.append(QStringLiteral("toPreview")); };
        vm.onDismiss = [&] { seen.append(QStringLiteral("dismiss")); };
        // A fresh view model with no dictation under way, so the retry acts and makes the
        // controller checked below.
        ASSERT_TRUE(vm.retryRecording({0.1f, 0.2f}, failedEntry()));
        RecordingController &controller = *localRig.lastController();
        // Whether the controller's insert succeeds stands here for whether the retried text was
        // recorded.
        controller.insertSucceeds = c.recorded;
        QList<Kind> states;
        // Every kind the state passes through is collected, so that even a brief previewing or
        // inserting would show.
        QObject::connect(&vm, &DictationHUDViewModel::stateChanged, [&] { states.append(vm.state().kind); });
        c.result(vm);
        // The result ends asynchronously, so the test waits for the state to leave processing.
        ASSERT_TRUE(waitUntil([&] { return !vm.state().is(Kind::processing); }));
        EXPECT_EQ(vm.state(), c.shown);
        // Every road, including the failing one, hands the final text to the controller as an
        // insert.
        EXPECT_EQ(controller.calls.last(), QStringLiteral("insert:Kept words"));
        EXPECT_FALSE(states.contains(Kind::previewing));
        EXPECT_FALSE(states.contains(Kind::inserting));
        EXPECT_TRUE(seen.isEmpty()) << seen.join(u',').toStdString();
        EXPECT_EQ(localRig.sleeper.count(), 0) << "the card stays until the user closes it";
        vm.reset();
        // reset clears the retry flag, so the next dictation is an ordinary one.
        EXPECT_FALSE(vm.isHistoryRetry());
        settle();
    }
}

// A retry from History carries the failed dictation's persona into its rewrite, by name, when the
// user still has it.
TEST_F(DictationHUDViewModelTest, ARetryFromHistoryRewritesWithTheEntrysPersona)
{
    PersonaResponse writer;
    writer.personaId = QStringLiteral("p-writer");
    writer.name = QStringLiteral("Writer");
    PersonaResponse coder;
    coder.personaId = QStringLiteral("p-coder");
    coder.name = QStringLiteral("Coder");
    viewModel.setPersonas({writer, coder});
    viewModel.setSelectedPersona(writer);
    // The entry names the Coder persona, so the retry switches the selection from Writer to Coder
    // by name, and the session persona follows.
    ASSERT_TRUE(viewModel.retryRecording({0.1f}, failedEntry(QStringLiteral("polish"), QStringLiteral("Coder"))));
    ASSERT_TRUE(viewModel.selectedPersona());
    EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p-coder"));
    EXPECT_EQ(viewModel.sessionPersonaId(), QStringLiteral("p-coder"));

    // A persona since removed: the current one stays.
    viewModel.reset();
    viewModel.setSelectedPersona(writer);
    ASSERT_TRUE(viewModel.retryRecording({0.1f}, failedEntry(QStringLiteral("polish"), QStringLiteral("Gone"))));
    // "Gone" matches no persona, so the selection stays where it was.
    EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p-writer"));
}

TEST_F(DictationHUDViewModelTest, ADictationWaitsForTheMicrophoneBeforeItListens)
{
    // The rig's microphone no longer reports at once, so the start stops at waitingForMicrophone
    // until handleRecordingStarted arrives.
    rig.microphoneStartsAtOnce = false;
    viewModel.startDictation();
    EXPECT_EQ(viewModel.state(), DictationState::waitingForMicrophone());
    EXPECT_TRUE(viewModel.isDictationUnderWay());
    EXPECT_EQ(rig.lastController()->calls, QStringList {"start"});
    viewModel.handleRecordingStarted();
    EXPECT_EQ(viewModel.state(), DictationState::listening());
    // A second started notice while already listening changes nothing.
    viewModel.handleRecordingStarted();
    EXPECT_EQ(viewModel.state(), DictationState::listening());
}

TEST_F(DictationHUDViewModelTest, StartActsOnlyWhenIdleAndMakesOneControllerPerStart)
{
    // Levels arriving before the start show that starting clears both the level and its history.
    for (const float level : {0.5f, 0.25f})
        viewModel.updateAudioLevel(level);
    viewModel.startDictation();
    EXPECT_EQ(viewModel.state(), DictationState::listening());
    ASSERT_EQ(rig.controllers.size(), 1);
    EXPECT_EQ(rig.lastController()->calls, QStringList {"start"});
    EXPECT_EQ(viewModel.audioLevel(), 0.0f);
    // Straight after a start the history holds 45 zeros.
    EXPECT_EQ(viewModel.audioLevelHistory(), QList<float>(45, 0.0f));

    // In every state but idle, starting does nothing: no new controller and no state change. Idle
    // is skipped because there the start would act.
    for (const DictationState &state : everyState) {
        if (state.is(Kind::idle))
            continue;
        viewModel.setState(state);
        viewModel.startDictation();
        EXPECT_EQ(rig.controllers.size(), 1) << describe(state).toStdString();
        EXPECT_EQ(viewModel.state(), state);
    }
}

// The controller cancels from inside its own start. The HUD ends cancelled rather than have the
// start then overwrite the state with listening.
TEST_F(DictationHUDViewModelTest, AControllerThatCancelsWhileStartingLeavesTheHudCancelled)
{
    ViewModelRig localRig;
    auto dependencies = localRig.dependencies();
    // Filled in after construction, since the factory calls onStart only when startDictation runs,
    // by which time vm exists.
    DictationHUDViewModel *target = nullptr;
    dependencies.controllerFactory = [&](DictationHUDViewModel &) -> std::shared_ptr<DictationSessionController> {
        auto controller = std::make_shared<RecordingController>();
        controller->onStart = [&] { target->cancelDictation(); };
        localRig.controllers.append(controller);
        return controller;
    };
    DictationHUDViewModel vm(dependencies);
    target = &vm;
    vm.startDictation();
    EXPECT_EQ(vm.state(), DictationState::cancelled());
    EXPECT_EQ(localRig.lastController()->calls, (QStringList {"start", "cancel"}));
}

TEST_F(DictationHUDViewModelTest, GenerationResultFollowsTheGlobalOutputMode)
{
    setOutputMode(DictationOutputMode::previewBeforeInsert);
    inState(DictationState::processing());
    viewModel.handleGenerationResult(QStringLiteral("Hello there"));
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("Hello there")));
    // Entering the preview calls onTransitionToPreview once.
    EXPECT_EQ(callbacks, QStringList {"toPreview"});

    // Back to idle, since a start acts only from idle and inState has to start again.
    viewModel.reset();
    setOutputMode(DictationOutputMode::autoInsert);
    RecordingController &controller = inState(DictationState::processing());
    viewModel.handleGenerationResult(QStringLiteral("Hello there"));
    // Auto insert moves to inserting at once and reaches inserted only after the queued insertion
    // has run.
    EXPECT_EQ(viewModel.state(), DictationState::inserting());
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::inserted); }));
    EXPECT_EQ(controller.calls, QStringList {"insert:Hello there"});
}

TEST_F(DictationHUDViewModelTest, InsertionEndsInInsertedThenDismissesAfterNineTenths)
{
    RecordingController &controller = inState(DictationState::previewing(QStringLiteral("x")));
    viewModel.insertText(QStringLiteral("x"));
    EXPECT_EQ(viewModel.state(), DictationState::inserting());
    EXPECT_TRUE(controller.calls.isEmpty()) << "the insertion runs after insertText() returned";
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::inserted); }));
    // Reaching inserted schedules a single 900 ms dismissal, nine tenths of a second.
    ASSERT_EQ(rig.sleeper.delays(), QList<std::chrono::milliseconds> {std::chrono::milliseconds(900)});
    EXPECT_TRUE(callbacks.isEmpty());
    // Ending that sleep resets the view model to idle and only then calls onDismiss.
    rig.sleeper.end(0);
    EXPECT_EQ(viewModel.state(), DictationState::idle());
    EXPECT_EQ(callbacks, QStringList {"dismiss"});
}

TEST_F(DictationHUDViewModelTest, FailedOrControllerlessInsertionShowsInsertionFailed)
{
    RecordingController &controller = inState(DictationState::processing());
    controller.insertSucceeds = false;
    viewModel.insertText(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::error); }));
    EXPECT_EQ(viewModel.state(), DictationState::failed(DictationError::insertionFailed()));

    // With the line that says why, where the desktop knows.
    const QString why
        = QStringLiteral("The clipboard's program (gimp) doesn't answer, and the text can't be typed here.");
    viewModel.reset();
    RecordingController &again = inState(DictationState::processing());
    again.insertSucceeds = false;
    again.problem = why;
    viewModel.insertText(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::error); }));
    // The controller's problem text becomes the error's explanation; without a problem text the
    // error carries none.
    EXPECT_EQ(viewModel.state(), DictationState::failed(DictationError::insertionFailed(why)));

    // After a reset there is no controller, yet insertText still ends in insertion failed. No
    // failure in this test schedules a dismissal.
    viewModel.reset();
    viewModel.insertText(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::error); }));
    EXPECT_EQ(viewModel.state(), DictationState::failed(DictationError::insertionFailed()));
    EXPECT_EQ(rig.sleeper.count(), 0);
}

// The insertion runs after the cancel but does not move the state off cancelled. Only the cancel's
// 300 ms dismissal is scheduled, never the inserted one's 900 ms.
TEST_F(DictationHUDViewModelTest, CancelDuringInsertionIsNotUndoneByItsEnd)
{
    inState(DictationState::processing());
    viewModel.insertText(QStringLiteral("x"));
    viewModel.cancelDictation();
    settle();
    EXPECT_EQ(viewModel.state(), DictationState::cancelled());
    EXPECT_EQ(rig.sleeper.delays(), QList<std::chrono::milliseconds> {std::chrono::milliseconds(300)});
}

// Both dismissals are pending at once: inserted's 900 ms at index 0 and the cancel's 300 ms at
// index 1. Whichever ends first dismisses, and the other finds itself stale and does nothing.
TEST_F(DictationHUDViewModelTest, StaleDismissalsDoNothingWhicheverEndsFirst)
{
    for (const bool cancelDismissalFirst : {true, false}) {
        SCOPED_TRACE(cancelDismissalFirst ? "cancel dismissal first" : "inserted dismissal first");
        ViewModelRig localRig;
        DictationHUDViewModel vm(localRig.dependencies());
        int dismissals = 0;
        vm.onDismiss = [&] { ++dismissals; };
        vm.startDictation();
        vm.setState(DictationState::inserting());
        vm.insertText(QStringLiteral("x"));
        ASSERT_TRUE(waitUntil([&] { return vm.state().is(Kind::inserted); }));
        vm.cancelDictation();
        ASSERT_EQ(localRig.sleeper.delays(),
                  (QList<std::chrono::milliseconds> {std::chrono::milliseconds(900), std::chrono::milliseconds(300)}));
        // end(i) lets the i-th pending sleep finish; both orders must give one dismissal.
        localRig.sleeper.end(cancelDismissalFirst ? 1 : 0);
        localRig.sleeper.end(cancelDismissalFirst ? 0 : 1);
        EXPECT_EQ(vm.state(), DictationState::idle());
        EXPECT_EQ(dismissals, 1);
    }
}

// A start right after a cancel is ignored, because the state is cancelled and not idle. After a
// reset the start goes ahead, and the cancel's old dismissal, ended afterwards, must not dismiss
// the new dictation.
TEST_F(DictationHUDViewModelTest, AStartInsideTheCancelWindowIsIgnoredAndTheResetStartIsNotDismissed)
{
    inState(DictationState::listening());
    viewModel.cancelDictation();
    viewModel.startDictation();
    EXPECT_EQ(viewModel.state(), DictationState::cancelled());
    EXPECT_EQ(rig.controllers.size(), 1);

    viewModel.reset();
    viewModel.startDictation();
    EXPECT_EQ(rig.controllers.size(), 2);
    rig.sleeper.end(0);
    EXPECT_EQ(viewModel.state(), DictationState::listening());
    EXPECT_TRUE(callbacks.isEmpty());
    EXPECT_TRUE(rig.lastController()->calls == QStringList {"start"});
}

TEST_F(DictationHUDViewModelTest, CancelClearsTheLatencySessionWhenOneIsOpen)
{
    inState(DictationState::listening());
    rig.latency.startSession();
    viewModel.cancelDictation();
    EXPECT_FALSE(rig.latency.currentSessionId().has_value());
}

TEST_F(DictationHUDViewModelTest, ResetCancelsTheControllerItReleasesAndKeepsTheLevelHistory)
{
    RecordingController &controller = inState(DictationState::failed(DictationError::generationFailed()));
    // The rig's reference is dropped, so the view model alone holds the controller and the weak
    // pointer shows whether it still does.
    const std::weak_ptr<RecordingController> weak = rig.controllers.last();
    rig.controllers.clear();
    viewModel.updateAudioLevel(0.7f);
    viewModel.toggleExpanded();
    viewModel.setFallbackNotice(QStringLiteral("notice"));
    const QList<float> history = viewModel.audioLevelHistory();
    EXPECT_EQ(controller.calls, QStringList {});

    ASSERT_FALSE(weak.expired());
    // Locked before the reset so the controller survives being released and its calls can still be
    // read.
    const auto keep = weak.lock();
    viewModel.reset();
    EXPECT_EQ(keep->calls, QStringList {"cancel"});
    EXPECT_EQ(viewModel.sessionController(), nullptr);
    EXPECT_EQ(viewModel.state(), DictationState::idle());
    EXPECT_FALSE(viewModel.isExpanded());
    EXPECT_EQ(viewModel.audioLevel(), 0.0f);
    EXPECT_FALSE(viewModel.fallbackNotice().has_value());
    EXPECT_FALSE(viewModel.target().has_value());
    // The level drops to zero but the level history survives the reset unchanged.
    EXPECT_EQ(viewModel.audioLevelHistory(), history);
}

// A hundred levels go in. The history stays at 45 entries from the first update on, ending as
// levels 56 to 100, oldest first.
TEST_F(DictationHUDViewModelTest, LevelHistoryKeepsTheLast45InArrivalOrder)
{
    QList<float> expected;
    for (int i = 1; i <= 100; ++i) {
        viewModel.updateAudioLevel(float(i) / 100.0f);
        EXPECT_EQ(viewModel.audioLevelHistory().size(), 45);
        EXPECT_EQ(viewModel.audioLevel(), float(i) / 100.0f);
        // Levels 56 to 100 are the last 45 of the hundred.
        if (i > 55)
            expected.append(float(i) / 100.0f);
    }
    EXPECT_EQ(viewModel.audioLevelHistory(), expected);
}

// Nothing changes value here, yet every assignment notifies. Each reset sends state, expanded,
// level and preview notices, so level counts 3 with the zero update and preview counts 3 with
// resetStreamingPreview.
TEST_F(DictationHUDViewModelTest, EveryAssignmentNotifiesEvenForAnEqualValue)
{
    QSignalSpy state(&viewModel, &DictationHUDViewModel::stateChanged);
    QSignalSpy level(&viewModel, &DictationHUDViewModel::audioLevelChanged);
    QSignalSpy expanded(&viewModel, &DictationHUDViewModel::isExpandedChanged);
    QSignalSpy preview(&viewModel, &DictationHUDViewModel::isStreamingPreviewChanged);
    viewModel.reset();
    viewModel.reset();
    viewModel.updateAudioLevel(0.0f);
    viewModel.resetStreamingPreview();
    EXPECT_EQ(state.count(), 2);
    EXPECT_EQ(expanded.count(), 2);
    EXPECT_EQ(level.count(), 3);
    EXPECT_EQ(preview.count(), 3);
}

TEST_F(DictationHUDViewModelTest, StreamingPreviewCollectsChunksUntilFinished)
{
    inState(DictationState::processing());
    viewModel.startStreamingPreview();
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QString()));
    EXPECT_EQ(callbacks, QStringList {"toPreview"});
    viewModel.appendStreamingPreview(QStringLiteral("Hello"));
    viewModel.appendStreamingPreview(QStringLiteral(", world"));
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("Hello, world")));
    // After finishing, further chunks are ignored and the preview keeps the text it had.
    viewModel.finishStreamingPreview();
    viewModel.appendStreamingPreview(QStringLiteral("!"));
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("Hello, world")));
    EXPECT_EQ(viewModel.streamingPreviewText(), QStringLiteral("Hello, world"));

    // Clears the buffered stream text but leaves the state's preview text as shown.
    viewModel.resetStreamingPreview();
    EXPECT_EQ(viewModel.streamingPreviewText(), QString());
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("Hello, world")));
}

// A cancel during streaming is overtaken by a later chunk, which shows a preview of just that
// chunk. The cancel's dismissal then finds the state no longer cancelled and leaves it alone.
TEST_F(DictationHUDViewModelTest, AppendAfterCancelWhileStreamingStillPreviewsAndTheDismissalSkips)
{
    inState(DictationState::processing());
    viewModel.startStreamingPreview();
    viewModel.cancelDictation();
    viewModel.appendStreamingPreview(QStringLiteral("late"));
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("late")));
    rig.sleeper.end(0);
    EXPECT_EQ(viewModel.state(), DictationState::previewing(QStringLiteral("late")));
}

// insertText ends the stream, so a later chunk changes nothing and the controller inserts the text
// that was passed in.
TEST_F(DictationHUDViewModelTest, InsertDuringAStreamedPreviewEndsTheStream)
{
    RecordingController &controller = inState(DictationState::processing());
    viewModel.startStreamingPreview();
    viewModel.appendStreamingPreview(QStringLiteral("Hello"));
    viewModel.insertText(QStringLiteral("Hello"));
    EXPECT_FALSE(viewModel.isStreamingPreview());
    viewModel.appendStreamingPreview(QStringLiteral(" again"));
    EXPECT_EQ(viewModel.state(), DictationState::inserting());
    ASSERT_TRUE(waitUntil([&] { return viewModel.state().is(Kind::inserted); }));
    EXPECT_EQ(controller.calls, QStringList {"insert:Hello"});
}

// Only a valid http or https address carried by a rate-limit error is opened as given; every other
// case opens the billing page. Each call opens exactly one address, resets to idle and dismisses
// once.
TEST_F(DictationHUDViewModelTest, UpgradePageOpensOnlyWebAddressesFromTheService)
{
    const QString billing = QStringLiteral("https://app.quillbend.com/billing");
    // Even with FRONTEND_HOST set, the billing address stays the fixed one asserted next.
    ScopedEnvironment frontend("FRONTEND_HOST", QByteArray("http://127.0.0.1:9"));
    ASSERT_EQ(DictationHUDViewModel::billingPageAddress(), billing);
    struct Case
    {
        const char *name;
        DictationState state;
        QString opened;
    };
    const auto limit = [](std::optional<QString> address) {
        return DictationState::failed(DictationError::rateLimitExceeded(std::move(address)));
    };
    // "not an address" holds a space and a bad percent escape, so it fails to parse and falls back
    // to the billing page.
    const QList<Case> cases = {
        {"service address", limit(QStringLiteral("https://app.quillbend.com/upgrade?plan=pro")),
         QStringLiteral("https://app.quillbend.com/upgrade?plan=pro")},
        {"plain http", limit(QStringLiteral("http://example.test/up")), QStringLiteral("http://example.test/up")},
        {"no address", limit(std::nullopt), billing},
        {"not an address", limit(QStringLiteral("http://exa mple.test/%zz")), billing},
        {"a local file", limit(QStringLiteral("file:///etc/passwd")), billing},
        {"a script", limit(QStringLiteral("javascript:alert(1)")), billing},
        {"another error", DictationState::failed(DictationError::generationFailed()), billing},
        {"not an error", DictationState::processing(), billing},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ViewModelRig localRig;
        DictationHUDViewModel vm(localRig.dependencies());
        int dismissals = 0;
        vm.onDismiss = [&] { ++dismissals; };
        vm.setState(testCase.state);
        vm.openUpgradePage();
        EXPECT_EQ(localRig.opener.opened, QList<QUrl> {QUrl(testCase.opened)});
        EXPECT_EQ(vm.state(), DictationState::idle());
        EXPECT_EQ(dismissals, 1);
    }
}

TEST_F(DictationHUDViewModelTest, AccessibilitySettingsActionResetsAndDismisses)
{
    inState(DictationState::failed(DictationError::insertionFailed()));
    // Nothing goes through the rig's opener, yet the action still resets to idle and dismisses.
    viewModel.openAccessibilitySettings();
    EXPECT_TRUE(rig.opener.opened.isEmpty());
    EXPECT_EQ(viewModel.state(), DictationState::idle());
    EXPECT_EQ(callbacks, QStringList {"dismiss"});
}

TEST_F(DictationHUDViewModelTest, ToggleExpandedCallsTheMatchingCallback)
{
    viewModel.toggleExpanded();
    viewModel.toggleExpanded();
    EXPECT_EQ(callbacks, (QStringList {"expand", "collapse"}));
    EXPECT_FALSE(viewModel.isExpanded());
}

// A target with a bundle identifier loads that application's mode and persona. One without an
// identifier falls back to the global defaults and stores no per-app entry.
TEST_F(DictationHUDViewModelTest, TargetLoadsTheApplicationsOptionsOnlyWithAnIdentifier)
{
    GlobalDefaults defaults = rig.config.globalDefaults();
    defaults.rewriteMode = DictationRewriteMode::cleanup;
    defaults.defaultPersonaId = QStringLiteral("global-persona");
    rig.config.setGlobalDefaults(defaults);
    PerAppConfig editor;
    editor.bundleId = QStringLiteral("org.example.Editor");
    editor.rewriteMode = DictationRewriteMode::transcriptionOnly;
    editor.personaId = QStringLiteral("editor-persona");
    rig.config.updateConfig(editor);

    viewModel.setTarget(RunningApplication {7, 42, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")});
    ASSERT_TRUE(viewModel.target().has_value());
    EXPECT_EQ(viewModel.target()->bundleId, QStringLiteral("org.example.Editor"));
    EXPECT_EQ(viewModel.selectedRewriteMode(), DictationRewriteMode::transcriptionOnly);
    EXPECT_EQ(viewModel.sessionPersonaId(), QStringLiteral("editor-persona"));

    const QDateTime first = viewModel.target()->capturedAt;
    // The clock is moved on so the second target's capture time must differ from the first's.
    rig.clock.advance(1);
    viewModel.setTarget(RunningApplication {9, std::nullopt, QString(), QStringLiteral("xterm")});
    EXPECT_EQ(viewModel.target()->bundleId, QString());
    EXPECT_FALSE(viewModel.target()->windowTitle.has_value());
    EXPECT_NE(viewModel.target()->capturedAt, first);
    EXPECT_EQ(viewModel.selectedRewriteMode(), DictationRewriteMode::cleanup);
    EXPECT_EQ(viewModel.sessionPersonaId(), QStringLiteral("global-persona"));
    EXPECT_EQ(rig.config.perAppConfigs().size(), 1) << "a target without identifier stores nothing";

    viewModel.setTarget(std::nullopt);
    EXPECT_FALSE(viewModel.target().has_value());
}

TEST_F(DictationHUDViewModelTest, PreferencesNoticeCarriesTheBundleIdentifier)
{
    // The notice goes out on the shared notifier's signal, with the bundle identifier as its first
    // argument.
    QSignalSpy spy(&DictationNotifier::shared(), &DictationNotifier::openPreferencesForApp);
    viewModel.postOpenPreferencesForApp(QStringLiteral("org.example.Editor"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("org.example.Editor"));
}

// Equality looks at kind and payload. A rate-limit error with no argument equals one with nullopt,
// and idle differs from cancelled though neither carries anything.
TEST(DictationValuesTest, EqualityComparesPayloads)
{
    EXPECT_NE(DictationState::previewing(QStringLiteral("a")), DictationState::previewing(QStringLiteral("b")));
    EXPECT_EQ(DictationState::previewing(QString()), DictationState::previewing(QString()));
    EXPECT_EQ(DictationError::rateLimitExceeded(), DictationError::rateLimitExceeded(std::nullopt));
    EXPECT_NE(DictationError::rateLimitExceeded(), DictationError::rateLimitExceeded(QStringLiteral("https://x")));
    EXPECT_NE(DictationError::rateLimitExceeded(QStringLiteral("https://x")),
              DictationError::rateLimitExceeded(QStringLiteral("https://y")));
    EXPECT_NE(DictationState::failed(DictationError::transcriptionFailed()),
              DictationState::failed(DictationError::generationFailed()));
    EXPECT_NE(DictationState::idle(), DictationState::cancelled());
}
