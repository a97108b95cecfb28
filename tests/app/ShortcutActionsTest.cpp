// The paste-last and mode-switch shortcuts over the shell's fakes: which toast each case shows,
// what is pasted or only copied, and which setting a mode shortcut changes.
#include "app/shell/ShellRig.h"

#include "dictation/DictationNotifier.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::ShellRig;
using test::settle;
using test::waitUntil;

// The MIME type under which the fake pasteboard stores and compares plain text.
const QString plain = QStringLiteral("text/plain");
// The front application for most cases; its identifier and display name key its per-application
// settings entry.
const RunningApplication mail {21, 777, QStringLiteral("org.example.Mail"), QStringLiteral("Mail")};

// Sign-in is checked before history, and both before the output mode. The signed-out case has
// history and still gets only the sign-in toast.
TEST(PasteLastTest, ToastsPastesAndCopiesByStateAndOutputMode)
{
    // nothing means no pasteboard write and no paste. pasted means the newest text went out by a
    // paste keystroke and the user's clipboard came back. copied means the newest text stays on
    // the clipboard as a user copy.
    enum class Outcome { nothing, pasted, copied };
    struct Case
    {
        const char *name;
        bool signedIn;
        bool history;
        std::optional<RunningApplication> front;
        std::optional<OutputMode> appMode; // the front application's own setting
        OutputMode globalMode;
        bool accessibility;
        const char *toast; // empty: none
        Outcome outcome;
    };
    // The application's own mode wins over the global one in both directions. Copy-only works
    // without synthetic input, while auto-paste without it gives the X11 toast and does nothing.
    const Case cases[] = {
        {"signed out, though there is history", false, true, mail, std::nullopt, OutputMode::autoPaste, true,
         "Please sign in first", Outcome::nothing},
        {"empty history", true, false, mail, std::nullopt, OutputMode::autoPaste, true, "No transcription history",
         Outcome::nothing},
        {"the application copies only, the default pastes", true, true, mail, OutputMode::copyOnly,
         OutputMode::autoPaste, true, "Copied to clipboard", Outcome::copied},
        {"copy-only needs no synthetic input", true, true, mail, OutputMode::copyOnly, OutputMode::autoPaste, false,
         "Copied to clipboard", Outcome::copied},
        {"nothing in front: the default decides", true, true, std::nullopt, std::nullopt, OutputMode::copyOnly, true,
         "Copied to clipboard", Outcome::copied},
        {"auto-paste", true, true, mail, std::nullopt, OutputMode::autoPaste, true, "", Outcome::pasted},
        {"the application pastes, the default copies", true, true, mail, OutputMode::autoPaste,
         OutputMode::copyOnly, true, "", Outcome::pasted},
        {"auto-paste without synthetic input", true, true, mail, std::nullopt, OutputMode::autoPaste, false,
         "Pasting needs an X11 session with the XTest and XInput extensions", Outcome::nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(c.signedIn);
        // The monitor must see the user's copy first, so copiedAt is a fixed time to compare the
        // shortcut's writes against.
        rig.clipboardMonitor.startMonitoring();
        rig.pasteboard.userCopies({{plain, "the user's"}});
        ASSERT_TRUE(waitUntil([&] { return rig.clipboardMonitor.lastChangeTime().has_value(); }));
        // Lets pending events pass, so the change time read next is the settled one.
        settle();
        const auto copiedAt = rig.clipboardMonitor.lastChangeTime();
        rig.keys.reader = &rig.pasteboard;
        rig.permissions.syntheticInput = c.accessibility;
        rig.workspace.front = c.front;
        if (c.history) {
            // Two entries let the test tell the newest from an older one; only "newest" may be
            // pasted or copied.
            rig.history.add(QStringLiteral("older"));
            rig.history.add(QStringLiteral("newest"));
        }
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.defaultOutputMode = c.globalMode;
        rig.config.setGlobalDefaults(defaults);
        // Only cases with an application mode get an entry for the front application, set to that
        // mode.
        if (c.appMode) {
            PerAppConfig entry = rig.config.config(mail.identifier, mail.displayName);
            entry.outputMode = c.appMode;
            rig.config.updateConfig(entry);
        }
        auto controller = rig.makeController();
        // Writes are counted from here, so the user's setup copy does not count.
        const qsizetype writesBefore = rig.pasteboard.writes.size();

        controller->pasteLastTranscription();

        // An empty toast string means no toast is expected.
        if (*c.toast) {
            ASSERT_EQ(rig.toastPresenter.shown.size(), 1);
            EXPECT_EQ(rig.toastPresenter.shown.first().message, QString::fromUtf8(c.toast));
            // Each toast these cases show lasts 2 seconds and has no tap action.
            EXPECT_EQ(rig.toastPresenter.shown.first().duration, 2.0);
            EXPECT_FALSE(rig.toastPresenter.shown.first().onTap);
        } else {
            EXPECT_TRUE(rig.toastPresenter.shown.isEmpty());
        }
        switch (c.outcome) {
        case Outcome::nothing:
            // Settles first, so a late write or paste would still be counted.
            settle();
            EXPECT_EQ(rig.pasteboard.writes.size(), writesBefore);
            EXPECT_EQ(rig.keys.pastes, 0);
            break;
        case Outcome::copied:
            ASSERT_EQ(rig.pasteboard.writes.size(), writesBefore + 1);
            EXPECT_EQ(rig.pasteboard.writes.last().first, (Pasteboard::Item {{plain, "newest"}}));
            EXPECT_EQ(rig.pasteboard.writes.last().second, Pasteboard::WriteKind::userCopy);
            // The user's copy: the clipboard's recency counts it, and nothing restores the old text.
            EXPECT_TRUE(waitUntil([&] { return rig.clipboardMonitor.lastChangeTime() != copiedAt; }));
            settle();
            EXPECT_EQ(rig.pasteboard.contents().value(plain), "newest");
            EXPECT_EQ(rig.keys.pastes, 0);
            break;
        case Outcome::pasted:
            // The paste is done once one paste keystroke has been sent and the text output no
            // longer holds the backup of the user's clipboard.
            EXPECT_TRUE(waitUntil([&] { return rig.keys.pastes == 1 && !rig.textOutput.isBackupHeld(); }));
            EXPECT_EQ(rig.pasteboard.fetchedTexts.value(0), "newest");
            EXPECT_EQ(rig.pasteboard.contents().value(plain), "the user's") << "restored after the paste";
            // The temporary write and the restore around the paste leave the change time where the
            // user's copy set it.
            EXPECT_EQ(rig.clipboardMonitor.lastChangeTime(), copiedAt) << "our paste is no copy of the user's";
            break;
        }
    }
}

// An existing entry for the front application takes the new mode and gets a name if it had none.
// Otherwise the global mode changes. Only the per-application change gets a toast tap that opens
// that application's preferences.
TEST(ModeSwitchTest, FrontApplicationWithSettingsElseTheGlobalMode)
{
    struct Case
    {
        const char *name;
        bool signedIn;
        std::optional<RunningApplication> front;
        // The outer optional says whether an entry exists. The inner one is that entry's stored
        // name, which may itself be absent.
        std::optional<std::optional<QString>> storedEntry; // absent: none; else its stored name
        DictationRewriteMode mode;
        const char *toast;
        bool tapOpensApplication;
        std::optional<QString> nameAfter;
    };
    // A front application with an empty display name, so the toast and the stored name fall back
    // to its identifier.
    const RunningApplication nameless {22, 778, QStringLiteral("org.example.Notes"), QString()};
    const Case cases[] = {
        {"an application with settings of its own", true, mail, std::optional<QString>(QStringLiteral("Mail")),
         DictationRewriteMode::polish, "Polish for Mail", true, QStringLiteral("Mail")},
        {"its entry without a name gets the running one", true, mail, std::optional<QString>(),
         DictationRewriteMode::clarify, "Clarify for Mail", true, QStringLiteral("Mail")},
        {"a running application without a name is named by its identifier", true, nameless,
         std::optional<QString>(), DictationRewriteMode::cleanup, "Cleanup for org.example.Notes", true,
         QStringLiteral("org.example.Notes")},
        {"an application without an entry changes the default", true, mail, std::nullopt,
         DictationRewriteMode::cleanup, "Dictation: Cleanup", false, std::nullopt},
        {"nothing in front", true, std::nullopt, std::nullopt, DictationRewriteMode::transcriptionOnly,
         "Dictation: Transcription Only", false, std::nullopt},
        {"signed out works too", false, mail, std::optional<QString>(QStringLiteral("Mail")),
         DictationRewriteMode::clarify, "Clarify for Mail", true, QStringLiteral("Mail")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(c.signedIn);
        rig.workspace.front = c.front;
        // An empty id when nothing is in front; no entry is stored in that case.
        const QString id = c.front ? c.front->identifier : QString();
        if (c.storedEntry) {
            PerAppConfig entry;
            entry.bundleId = id;
            entry.appName = *c.storedEntry;
            rig.config.updateConfig(entry);
        }
        GlobalDefaults defaults = rig.config.globalDefaults();
        // The global mode starts at polish, so the per-application cases can check it is left at
        // polish.
        defaults.rewriteMode = DictationRewriteMode::polish;
        rig.config.setGlobalDefaults(defaults);
        // Saved so the store read back from rig.defaults after the switch starts from this state.
        rig.config.save();
        const qsizetype entriesBefore = rig.config.perAppConfigs().size();
        AppDelegate delegate(rig.delegateServices());

        delegate.switchDictationMode(c.mode);

        // A second store over the same key-value store shows what the switch persisted, not only
        // the in-memory state.
        AppConfigStore stored(rig.defaults);
        EXPECT_EQ(stored.perAppConfigs().size(), entriesBefore) << "never creates an entry";
        if (c.tapOpensApplication) {
            EXPECT_EQ(stored.perAppConfigs().value(id).rewriteMode, c.mode);
            EXPECT_EQ(stored.perAppConfigs().value(id).appName, c.nameAfter);
            EXPECT_EQ(stored.globalDefaults().rewriteMode, DictationRewriteMode::polish);
        } else {
            EXPECT_EQ(stored.globalDefaults().rewriteMode, c.mode);
        }
        ASSERT_EQ(rig.toastPresenter.shown.size(), 1);
        const test::FakeToastPresenter::Toast &toast = rig.toastPresenter.shown.first();
        EXPECT_EQ(toast.message, QString::fromUtf8(c.toast));
        EXPECT_EQ(toast.duration, 2.0);
        // The tap action exists exactly when a per-application entry was changed.
        ASSERT_EQ(bool(toast.onTap), c.tapOpensApplication);
        if (toast.onTap) {
            // Tapping the toast must emit openPreferencesForApp on the shared notifier once,
            // carrying the application's identifier.
            QSignalSpy opened(&DictationNotifier::shared(), &DictationNotifier::openPreferencesForApp);
            toast.onTap();
            ASSERT_EQ(opened.count(), 1);
            EXPECT_EQ(opened.first().first().toString(), id);
        }
    }
}

// After launch, the hotkey manager holds both handlers, and calling them shows the same toasts as
// the direct calls. With no history, paste-last gives "No transcription history".
TEST(ModeSwitchTest, TheShortcutsReachTheirHandlersOnceLaunched)
{
    ShellRig rig(true);
    rig.workspace.front = mail;
    AppDelegate delegate(rig.delegateServices());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(rig.hotkeys.onPasteLast);
    ASSERT_TRUE(rig.hotkeys.onModeSwitch);
    rig.hotkeys.onPasteLast();
    rig.hotkeys.onModeSwitch(DictationRewriteMode::clarify);
    QStringList messages;
    for (const auto &toast : rig.toastPresenter.shown)
        messages << toast.message;
    // The order of the toasts follows the order of the calls.
    EXPECT_EQ(messages, (QStringList {"No transcription history", "Dictation: Clarify"}));
    // The launch's checks end with the onboarding's window: the test ends after them.
    ASSERT_TRUE(waitUntil([&] { return delegate.menuBarController()->onboardingWindow(); }));
    // Terminates only after the launch checks are over, so none is left pending when the test
    // ends.
    delegate.applicationWillTerminate();
}

} // namespace
} // namespace quill
