// The context a dictation takes of its target, over fake desktop queries: what each option lets
// in, the clipboard's modes with recency on a manual clock, the text before the caret by the
// smart-paste setting, and the frontmost application when there is no target.
#include "DictationTestSupport.h"

#include "desktop/ClipboardMonitor.h"
#include "desktop/ContextCollector.h"
#include "desktop/HotkeyManager.h"

#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

using Field = AccessibilityClient::FieldSnapshot;

const QString plain = QStringLiteral("text/plain");

class ContextAssemblyTest : public ::testing::Test
{
protected:
    ContextAssemblyTest()
    {
        Field field;
        field.element = AccessibilityElement {QStringLiteral(":1.9"), QStringLiteral("/field")};
        field.role = QStringLiteral("text");
        field.caret = 8;
        field.textBeforeCaret = QStringLiteral("Dear Ann");
        field.selectedText = QStringLiteral("selected words");
        accessibility.field = field;
        workspace.titles[editor.window] = QStringLiteral("Draft — Editor");
        permissions.screenTextConsent = true;
        capture.byWindow[editor.window] = {{1, QRect(0, 0, 800, 600), QStringLiteral("Draft — Editor"), 0}};
        recognizer.pieces = QList<TextRecognizer::Piece> {{QStringLiteral("Text on screen"), QRectF(0, 0, 1, 0.1)}};
        options.now = [this] { return now; };
        options.copyCheckDelay = std::chrono::milliseconds(1);
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
        monitor->startMonitoring();
        // Every test starts with the editor as the dictation target; a test that wants another
        // target or none sets it again.
        viewModel.setTarget(editor);
    }

    // Returns the rig's services with three replacements: the real ContextCollector over the
    // fakes, a recency question that bumps recencyQuestions before asking the monitor, and the
    // frontmost application taken from the fake workspace.
    DictationSessionServices services()
    {
        DictationSessionServices result = rig.services();
        result.contextCollector = &collector;
        result.isClipboardRecent = [this] {
            ++recencyQuestions;
            return monitor->isClipboardRecent();
        };
        result.frontmostApplication = [this] { return workspace.frontmostApplication(); };
        return result;
    }

    // Another program copies, and the monitor notices.
    void userCopies(const QByteArray &text)
    {
        pasteboard.userCopies({{plain, text}});
        // Waits until the monitor's last seen change count equals the pasteboard's, so a
        // collection made right after this call already sees the copy as the monitor's latest.
        EXPECT_TRUE(waitUntil([&] { return monitor->lastChangeCount() == pasteboard.changeCount(); }));
    }

    std::optional<AppContext> collect()
    {
        // A fresh controller for each collection reads the view model's options as they are now,
        // so each table row sees only the settings it has just set.
        controller = DictationSessionControllerImpl::make(viewModel, services());
        return runTask(controller->collectContext());
    }

    ControllerRig rig;
    DictationHUDViewModel viewModel {rig.dependencies()};
    FakeAccessibilityClient accessibility;
    FakeWorkspace workspace;
    FakePermissions permissions;
    FakePasteboard pasteboard;
    FakeWindowCapture capture;
    FakeTextRecognizer recognizer;
    ContextCollector collector {{&accessibility, &workspace, &permissions, &pasteboard, &capture, &recognizer, 10s}};
    InMemoryKeyValueStore hotkeyStore;
    FakeKeyboardHook hook;
    HotkeyManager hotkeys {hotkeyStore, hook, rig.latency};
    // The manual clock starts one hour past its epoch; options.now returns this field, so tests
    // move time by adding to it.
    ClipboardMonitor::TimePoint now {std::chrono::hours(1)};
    ClipboardMonitor::Options options;
    // Held by pointer so that a test can swap in a new monitor that has seen no copy yet.
    std::unique_ptr<ClipboardMonitor> monitor;
    std::shared_ptr<DictationSessionControllerImpl> controller;
    // Counts the calls made through services()' isClipboardRecent; a test resets it before the
    // collection it checks.
    int recencyQuestions = 0;
};

// One copy is made before the rows and the clock never moves, so the clipboard stays recent in
// every row and only the options decide what comes in. For example, "clipboard mode off" keeps the
// include flag on, yet the clipboard text stays out.
TEST_F(ContextAssemblyTest, EachOptionLetsItsPartIn)
{
    userCopies("clipboard words");
    struct Case
    {
        const char *name;
        bool selection;
        bool clipboard;
        bool screen;
        ClipboardContextMode mode;
        bool expectSelection;
        bool expectClipboard;
        bool expectScreen;
    };
    using M = ClipboardContextMode;
    // The first row pairs recentOnly with a copy that is still fresh, so the clipboard comes in
    // just as it would with mode on.
    const QList<Case> cases {
        {"the defaults, a fresh copy", true, true, false, M::recentOnly, true, true, false},
        {"everything on", true, true, true, M::on, true, true, true},
        {"selection off", false, true, false, M::on, false, true, false},
        {"clipboard off", true, false, false, M::on, true, false, false},
        {"clipboard mode off", true, true, false, M::off, true, false, false},
        {"screen text only", false, false, true, M::off, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        viewModel.setSessionIncludeSelection(c.selection);
        viewModel.setSessionIncludeClipboard(c.clipboard);
        viewModel.setSessionIncludeScreenOCR(c.screen);
        viewModel.setClipboardContextMode(c.mode);
        // The fakes keep their records across rows, so each row compares against counts taken
        // before its own collection.
        const int capturesBefore = int(capture.captured.size());
        const int queriesBefore = int(accessibility.fieldQueries.size());
        const std::optional<AppContext> context = collect();
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->bundleId, QStringLiteral("org.example.Editor"));
        EXPECT_EQ(context->name, QStringLiteral("Editor"));
        EXPECT_EQ(context->windowTitle, QStringLiteral("Draft — Editor"));
        EXPECT_EQ(context->selectedText,
                  c.expectSelection ? std::optional(QStringLiteral("selected words")) : std::nullopt);
        EXPECT_EQ(context->clipboardText,
                  c.expectClipboard ? std::optional(QStringLiteral("clipboard words")) : std::nullopt);
        EXPECT_EQ(context->screenshotOCRText,
                  c.expectScreen ? std::optional(QStringLiteral("Text on screen")) : std::nullopt);
        EXPECT_EQ(context->currentURL, std::nullopt);
        EXPECT_TRUE(context->timestamp.isValid());
        // Only the rows that switch screen text on take a capture, one each: "everything on" and
        // "screen text only".
        EXPECT_EQ(capture.captured.size() - capturesBefore, c.screen ? 1 : 0) << "no screenshot unless asked";
        // The text before the caret and the selection are read whatever the options say.
        EXPECT_EQ(accessibility.fieldQueries.size() - queriesBefore, 2);
        EXPECT_EQ(controller->session().textBeforeCursor, QStringLiteral("Dear Ann"));
    }
}

// Each row gets a fresh monitor, so only the copies made inside that row can count as recent.
// Exactly one recency question is expected per collection, whatever the outcome.
TEST_F(ContextAssemblyTest, RecentOnlyAsksRecencyAtTheEndAndCountsNoWriteOfOurs)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        std::optional<QString> expected;
    };
    const QList<Case> cases {
        {"there at start", [] {}, std::nullopt},
        {"copied 9 s ago",
         [&] {
             userCopies("nine");
             // Nine seconds on the manual clock after the copy: the text still counts as recent
             // and comes in.
             now += 9s;
         },
         QStringLiteral("nine")},
        {"copied 11 s ago",
         [&] {
             userCopies("eleven");
             // Eleven seconds after the copy is past the limit, so no clipboard text comes in.
             now += 11s;
         },
         std::nullopt},
        {"our paste and restore of an old copy",
         [&] {
             userCopies("old");
             now += 60s;
             // Neither our own write nor the restore counts as a copy. The last real copy is still
             // 60 s old, so the clipboard is not recent even though its content has just changed
             // twice.
             pasteboard.write({{plain, "dictated"}}, Pasteboard::WriteKind::own);
             pasteboard.write({{plain, "old"}}, Pasteboard::WriteKind::restore);
             // Lets the monitor see both writes before the collection runs.
             settle();
         },
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pasteboard still holds the earlier rows' text, but a new monitor has not seen it
        // copied. "there at start" checks that content present before monitoring began is not
        // treated as recent.
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, options);
        monitor->startMonitoring();
        c.arrange();
        // Cleared after arrange, so the count covers this row's collection alone.
        recencyQuestions = 0;
        const std::optional<AppContext> context = collect();
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->clipboardText, c.expected);
        EXPECT_EQ(recencyQuestions, 1);
    }
}

// Smart paste is off and there is no target. The context then comes from the frontmost
// application, and from placeholder values once there is no frontmost application either.
TEST_F(ContextAssemblyTest, SmartPasteSettingAndTheFrontmostApplication)
{
    rig.changeDefaults([](GlobalDefaults &global) { global.smartPasteEnabled = false; });
    viewModel.setTarget(std::nullopt);
    workspace.front = editor;
    controller = DictationSessionControllerImpl::make(viewModel, services());
    // A value planted before collecting shows that the collection clears the text before the
    // caret, rather than leaving an old one in place.
    controller->session().textBeforeCursor = QStringLiteral("stale");
    const std::optional<AppContext> context = runTask(controller->collectContext());
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(controller->session().textBeforeCursor, std::nullopt) << "cleared with smart paste off";
    EXPECT_EQ(context->bundleId, QStringLiteral("org.example.Editor"));
    EXPECT_EQ(context->selectedText, QStringLiteral("selected words"));
    // With smart paste off there is one field query, for the selection, against two in the first
    // test, where the text before the caret is also read.
    ASSERT_EQ(accessibility.fieldQueries.size(), 1) << "only the selection";
    EXPECT_TRUE(accessibility.fieldQueries.first().second.selectedText);

    // With nothing in front, collecting still succeeds, with placeholder names and no window
    // title.
    workspace.front.reset();
    const std::optional<AppContext> nobody = collect();
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(nobody->bundleId, QStringLiteral("unknown"));
    EXPECT_EQ(nobody->name, QStringLiteral("Unknown App"));
    EXPECT_EQ(nobody->windowTitle, std::nullopt);
}

// The controller outlives its view model. Collecting then gives nothing, asks the desktop nothing
// and leaves the session's text untouched.
TEST_F(ContextAssemblyTest, NoViewModelNoContextAndNoQuery)
{
    auto gone = std::make_unique<DictationHUDViewModel>(rig.dependencies());
    controller = DictationSessionControllerImpl::make(*gone, services());
    controller->session().textBeforeCursor = QStringLiteral("kept");
    gone.reset();
    EXPECT_EQ(runTask(controller->collectContext()), std::nullopt);
    EXPECT_TRUE(accessibility.fieldQueries.isEmpty());
    EXPECT_EQ(controller->session().textBeforeCursor, QStringLiteral("kept"));
}

// A copy of the target's identifier destroyed twice frees the text under whoever still holds it
// (the per-application settings, the history). Asking for learned terms keeps nothing once they
// came, so the identifier has as many holders with it as without it.
TEST_F(ContextAssemblyTest, AskingForLearnedTermsLeavesTheIdentifiersHoldersAsTheyWere)
{
    // Runs one dictation with learned hints switched on or off, then returns how many QStrings
    // share the target identifier's data, counted once the hints have resolved.
    const auto holdersOnceHinted = [&](bool learn) {
        rig.changeDefaults([learn](GlobalDefaults &global) { global.learnVocabularyHints = learn; });
        RunningApplication target = editor;
        // Built at run time: a literal's text is never counted.
        target.identifier = QString::fromUtf8("org.example.Counted");
        viewModel.setTarget(target);
        controller = DictationSessionControllerImpl::make(viewModel, services());
        controller->startDictation();
        // The count is read only after the hints have resolved, so any holder kept by the
        // learned-terms request would already show.
        EXPECT_TRUE(waitUntil([&] { return controller->session().resolvedHints.has_value(); }));
        // The reference count inside the string's shared data, read directly; `target` itself is
        // one of the holders.
        const int holders = target.identifier.data_ptr().d_ptr()->ref_.loadRelaxed();
        // Cancels, drops the controller and puts the editor back as target, so the second run
        // starts from the state the first began with.
        controller->cancel();
        settle();
        controller.reset();
        viewModel.setTarget(editor);
        settle();
        return holders;
    };
    // Equal counts mean that asking for learned terms leaves no extra holder of the identifier
    // behind.
    EXPECT_EQ(holdersOnceHinted(true), holdersOnceHinted(false));
}

} // namespace
