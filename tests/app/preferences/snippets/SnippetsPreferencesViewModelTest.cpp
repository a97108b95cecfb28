// The Snippets tab without widgets: "Save" enabling, adding and editing through the sheet, the
// rows' toggles and deletions, the global switch's saves, every import outcome with its toast or
// red caption (files that can't be read, are too large or aren't regular files included), and
// saves that fail, each shown in the caption. Saves run in the background and a large import off
// the main thread, merged into the list as it is when it is done. The list model is checked by
// Qt's model tester.
#include "app/preferences/SnippetsHistoryRig.h"

#include "support/TaskRunner.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quill {
namespace {

using test::SnippetsHistoryRig;
using test::waitUntil;

// The caption expected both for a file one byte over the import limit and for a named pipe, which
// is not a regular file; an invalid export gets a different caption.
const QString tooLarge = QStringLiteral("The file is too large to be a snippet export");

// Tests share one rig holding the snippet store, clock, configuration, toasts and export files.
// Each test seeds the store first and then calls makeViewModel, so the view model starts from the
// seeded list.
class SnippetsPreferencesViewModelTest : public ::testing::Test
{
protected:
    SnippetsPreferencesViewModel &makeViewModel()
    {
        // Assigning a new view model replaces any earlier one. ImportOutcomes relies on this to
        // start each case with a fresh view model over the store it has just reseeded.
        vm = std::make_unique<SnippetsPreferencesViewModel>(rig.snippetServices());
        // The tester watches every signal of the list model for as long as it lives. In Fatal
        // mode, any breach of Qt's model contract aborts the run, such as an insertion whose range
        // disagrees with rowCount.
        tester = std::make_unique<QAbstractItemModelTester>(vm->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        return *vm;
    }

    // The import under way is done, and every save asked for is written and reported.
    void settle()
    {
        // This waits for an import running off the main thread to finish. The EXPECT records a
        // failure if the view model never leaves the busy state, but the checks that follow still
        // run.
        EXPECT_TRUE(waitUntil([&] { return !vm->isImportBusy(); }));
        // Saves are written in the background. Once this returns, savedSnippets() can be compared
        // with the store's list.
        rig.snippets.waitForBackgroundSaves();
        // This delivers events already posted to the main thread. Outcomes reported back from
        // background work then reach the view model before the test reads importError() or the
        // toasts.
        QCoreApplication::sendPostedEvents();
    }

    // An export of count snippets, large enough to be read off the main thread.
    static QByteArray largeExport(int count)
    {
        // A comma goes before every item except the first. With count 2 this gives
        // [{"keyword":"trigger 0","text":"The text that trigger 0 stands for"},{…"trigger 1"…}].
        QByteArray items;
        for (int i = 0; i < count; ++i)
            items += (i ? "," : "") + QByteArray(R"({"keyword":"trigger )") + QByteArray::number(i)
                + R"(","text":"The text that trigger )" + QByteArray::number(i) + R"( stands for"})";
        return "[" + items + "]";
    }

    // The store's triggers in the store's own order. Tests compare this with expected lists to
    // check both which snippets are held and where each one sits.
    QStringList triggers() const
    {
        QStringList list;
        for (const Snippet &snippet : rig.snippets.snippets())
            list.append(snippet.trigger);
        return list;
    }

    // Declared before vm and tester, so it is destroyed after them. The view model is built from
    // the rig's services and must not outlive them.
    SnippetsHistoryRig rig;
    std::unique_ptr<SnippetsPreferencesViewModel> vm;
    // Declared last, so it is destroyed before the view model whose model it watches.
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// A static check needing no fixture. Each case pairs a trigger and a content with whether Save is
// offered. Leading and trailing spaces are fine as long as some other character remains, as in "
// addr  ".
TEST(SnippetEditorSave, OfferedOnlyWhileBothTextsHoldMoreThanWhiteSpace)
{
    // The em space (U+2003) in one trigger counts as white space, so that trigger is refused just
    // like spaces, tabs and newlines.
    const struct
    {
        QString trigger;
        QString content;
        bool offered;
    } cases[] = {
        {QString(), QStringLiteral("text"), false},
        {QStringLiteral("   "), QStringLiteral("text"), false},
        {QStringLiteral("\n\n"), QStringLiteral("text"), false},
        {QStringLiteral(" \t\r\n\u2003"), QStringLiteral("text"), false},
        {QStringLiteral("addr"), QString(), false},
        {QStringLiteral("addr"), QStringLiteral("  \n\t "), false},
        {QStringLiteral("  addr  "), QStringLiteral("  1 Main St  "), true},
        {QStringLiteral("a"), QStringLiteral("."), true},
    };
    // On failure, both texts are printed in quotes so that white-space cases can be told apart in
    // the log.
    for (const auto &c : cases)
        EXPECT_EQ(SnippetsPreferencesViewModel::canSave(c.trigger, c.content), c.offered)
            << '"' << c.trigger.toStdString() << "\" / \"" << c.content.toStdString() << '"';
}

TEST_F(SnippetsPreferencesViewModelTest, AddingNormalisesTheTriggerAndPutsTheSnippetFirst)
{
    const Snippet existing = rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"));
    rig.snippets.setSnippets({existing});
    makeViewModel();
    // The spy is attached before the add, so it counts only the insertion that the add makes.
    QSignalSpy inserted(vm->model(), &QAbstractItemModel::rowsInserted);

    // Adding opens the sheet titled "Add Snippet" with both texts empty and the snippet enabled.
    vm->beginAdd();
    EXPECT_TRUE(vm->isShowingEditor());
    EXPECT_EQ(vm->editorValues(),
              (SnippetsPreferencesViewModel::EditorValues {QStringLiteral("Add Snippet"), {}, {}, true}));
    // The clock is moved on so that the new snippet's timestamps differ from the existing one's.
    rig.clock.advance(42);
    // The trigger is trimmed and its inner run of space and tab becomes one space, giving "Best
    // Regards". The content is stored exactly as typed, and the unticked switch is honoured.
    vm->saveEditor(QStringLiteral("  Best \t Regards\n"), QStringLiteral("  Kind regards,\n  Ada  "), false);

    EXPECT_FALSE(vm->isShowingEditor());
    ASSERT_EQ(rig.snippets.snippets().size(), 2);
    // New snippets go at the front of the list, ahead of the existing "sig".
    const Snippet added = rig.snippets.snippets().first();
    EXPECT_EQ(added.trigger, QStringLiteral("Best Regards"));
    EXPECT_EQ(added.content, QStringLiteral("  Kind regards,\n  Ada  "));
    EXPECT_FALSE(added.isEnabled);
    EXPECT_EQ(added.createdAt, rig.clock.now());
    EXPECT_EQ(added.updatedAt, rig.clock.now());
    EXPECT_FALSE(added.id.isNull());
    EXPECT_NE(added.id, existing.id);
    // Settling first ensures the background save has been written before it is compared.
    settle();
    EXPECT_EQ(rig.savedSnippets(), rig.snippets.snippets());
    ASSERT_EQ(inserted.count(), 1);
    // The arguments of rowsInserted are (parent, first, last), so the one new row is row 0.
    EXPECT_EQ(inserted.first().at(1).toInt(), 0);

    // The same trigger again is accepted as it is.
    vm->beginAdd();
    // A trigger equal to an existing one is not refused. The newer snippet simply goes first,
    // giving three entries.
    vm->saveEditor(QStringLiteral("Best Regards"), QStringLiteral("other"), true);
    EXPECT_EQ(triggers(),
              (QStringList {QStringLiteral("Best Regards"), QStringLiteral("Best Regards"), QStringLiteral("sig")}));
    // Adding never sets the import caption.
    EXPECT_FALSE(vm->importError());
}

TEST_F(SnippetsPreferencesViewModelTest, EditingKeepsPlaceAndCreationAndCancelStoresNothing)
{
    const QList<Snippet> initial {rig.snippet(QStringLiteral("a"), QStringLiteral("1")),
                                  rig.snippet(QStringLiteral("b"), QStringLiteral("2"), false),
                                  rig.snippet(QStringLiteral("c"), QStringLiteral("3"))};
    rig.snippets.setSnippets(initial);
    makeViewModel();

    // Editing fills the sheet, titled "Edit Snippet", from the snippet itself, including its
    // disabled state.
    vm->beginEdit(initial[1]);
    EXPECT_EQ(vm->editorValues(),
              (SnippetsPreferencesViewModel::EditorValues {QStringLiteral("Edit Snippet"), QStringLiteral("b"),
                                                           QStringLiteral("2"), false}));
    // Cancelling closes the sheet and leaves the store exactly as it was.
    vm->cancelEditor();
    EXPECT_FALSE(vm->isShowingEditor());
    EXPECT_EQ(rig.snippets.snippets(), initial);

    vm->beginEdit(initial[1]);
    rig.clock.advance(60);
    QSignalSpy changedRows(vm->model(), &QAbstractItemModel::dataChanged);
    // " New   Trigger " becomes "New Trigger", as when adding. The content " two " keeps its
    // spaces.
    vm->saveEditor(QStringLiteral(" New   Trigger "), QStringLiteral(" two "), true);
    // The edited snippet stays at index 1 and keeps its id and creation time. Only updatedAt takes
    // the clock's new time.
    const Snippet edited = rig.snippets.snippets().at(1);
    EXPECT_EQ(edited.id, initial[1].id);
    EXPECT_EQ(edited.trigger, QStringLiteral("New Trigger"));
    EXPECT_EQ(edited.content, QStringLiteral(" two "));
    EXPECT_TRUE(edited.isEnabled);
    EXPECT_EQ(edited.createdAt, initial[1].createdAt);
    EXPECT_EQ(edited.updatedAt, rig.clock.now());
    ASSERT_EQ(changedRows.count(), 1);
    // The edit is reported as a single dataChanged on row 1, not as a remove and an insert.
    EXPECT_EQ(changedRows.first().at(0).value<QModelIndex>().row(), 1);

    // A snippet deleted while its sheet was open: nothing changes.
    vm->beginEdit(initial[2]);
    // The snippet open in the sheet is deleted before the sheet is saved.
    vm->deleteSnippet(initial[2].id);
    const QList<Snippet> before = rig.snippets.snippets();
    // Saving now stores nothing, since the edited id is gone, yet the sheet still closes.
    vm->saveEditor(QStringLiteral("zzz"), QStringLiteral("zzz"), true);
    EXPECT_EQ(rig.snippets.snippets(), before);
    EXPECT_FALSE(vm->isShowingEditor());
}

TEST_F(SnippetsPreferencesViewModelTest, TogglingChangesOneRowAndDeletingRemovesEveryCopyOfTheId)
{
    Snippet twin = rig.snippet(QStringLiteral("twin"), QStringLiteral("first copy"));
    // The copy keeps twin's id, so the store holds two entries with one id, at indices 0 and 2.
    Snippet twinCopy = twin;
    twinCopy.content = QStringLiteral("second copy");
    const Snippet other = rig.snippet(QStringLiteral("other"), QStringLiteral("x"));
    rig.snippets.setSnippets({twin, other, twinCopy});
    makeViewModel();

    QSignalSpy changedRows(vm->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy removed(vm->model(), &QAbstractItemModel::rowsRemoved);
    rig.clock.advance(5);
    // "other" sits at index 1, so the toggle changes that row alone, with a new updatedAt and no
    // removal.
    vm->setEnabled(other.id, false);
    EXPECT_FALSE(rig.snippets.snippets().at(1).isEnabled);
    EXPECT_EQ(rig.snippets.snippets().at(1).updatedAt, rig.clock.now());
    ASSERT_EQ(changedRows.count(), 1);
    EXPECT_EQ(changedRows.first().at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(removed.count(), 0);
    settle();
    EXPECT_EQ(rig.savedSnippets(), rig.snippets.snippets());

    // An identifier the store doesn't hold changes nothing; the switch is told to look again.
    QSignalSpy changed(vm.get(), &SnippetsPreferencesViewModel::changed);
    const QList<Snippet> before = rig.snippets.snippets();
    // An unknown id leaves the list untouched. The view model still emits changed once, so a
    // switch bound to it reads its stored value again instead of keeping the flipped state.
    vm->setEnabled(QUuid::createUuid(), false);
    EXPECT_EQ(rig.snippets.snippets(), before);
    EXPECT_EQ(changed.count(), 1);

    // Deleting by id removes both copies of twin, leaving only "other".
    vm->deleteSnippet(twin.id);
    EXPECT_EQ(triggers(), QStringList {QStringLiteral("other")});
    settle();
    EXPECT_EQ(rig.savedSnippets(), rig.snippets.snippets());
    vm->deleteSnippet(other.id);
    // Once the last snippet is deleted, the view model reports itself empty and the model has no
    // rows.
    EXPECT_TRUE(vm->isEmpty());
    EXPECT_EQ(vm->model()->rowCount(), 0);
}

TEST_F(SnippetsPreferencesViewModelTest, TheGlobalSwitchSavesOnlyWhenItsValueChanges)
{
    makeViewModel();
    EXPECT_TRUE(vm->snippetsEnabled());
    // defaultsSaves() counts saves of the global defaults. Building the view model adds none.
    EXPECT_EQ(rig.defaultsSaves(), 0) << "showing the tab saves nothing";
    vm->setSnippetsEnabled(false);
    EXPECT_FALSE(rig.config.globalDefaults().snippetsEnabled);
    EXPECT_EQ(rig.defaultsSaves(), 1);
    // Setting the value it already has adds no save, so the count stays 1.
    vm->setSnippetsEnabled(false);
    EXPECT_EQ(rig.defaultsSaves(), 1);
    // Still editable while expansion is off.
    vm->beginAdd();
    vm->saveEditor(QStringLiteral("addr"), QStringLiteral("1 Main St"), true);
    EXPECT_EQ(triggers(), QStringList {QStringLiteral("addr")});
    // Turning expansion back on is a real change, so the count reaches 2.
    vm->setSnippetsEnabled(true);
    EXPECT_EQ(rig.defaultsSaves(), 2);
    // A change made elsewhere shows here.
    QSignalSpy changed(vm.get(), &SnippetsPreferencesViewModel::changed);
    GlobalDefaults defaults = rig.config.globalDefaults();
    defaults.snippetsEnabled = false;
    // A change written straight to the configuration reaches the view model. At least one changed
    // signal is expected, since more than one may arrive.
    rig.config.setGlobalDefaults(defaults);
    EXPECT_FALSE(vm->snippetsEnabled());
    EXPECT_GE(changed.count(), 1);
}

TEST_F(SnippetsPreferencesViewModelTest, ImportOutcomes)
{
    // This chooses how the file passed to importFileChosen is made: as written from the case's
    // JSON, deleted after being chosen, padded to just over or exactly the byte limit, or replaced
    // by a named pipe.
    enum class File { asWritten, removedAfterChoice, oversized, exactlyAtTheLimit, fifo };
    // Each case gives the store before the import, then the expected toast or caption (at most one
    // is set) and the triggers afterwards. Keys may be keyword/text or name/content, in a bare
    // array or under "snippets". Matching triggers update the existing entry and take the file's
    // spelling: "SIG" replaces "sig", and "hi" then "HI" in one file count as one import and one
    // update. In the over-count case, the empty object at the end makes one more entry than
    // maxImportItems, so the file is rejected and the store is unchanged.
    const struct
    {
        const char *name;
        QByteArray json;
        File file;
        QList<Snippet> stored;
        std::optional<QString> toast;
        std::optional<QString> caption;
        QStringList triggersAfter;
    } cases[] = {
        {"an empty array", "[]", File::asWritten, {}, QStringLiteral("No snippets found"), std::nullopt, {}},
        {"entries without trigger or content",
         R"({"snippets":[{"text":"x"},{"keyword":"k","text":"  "}]})",
         File::asWritten,
         {},
         QStringLiteral("No snippets found"),
         std::nullopt,
         {}},
        {"a lone number",
         "42",
         File::asWritten,
         {},
         std::nullopt,
         QStringLiteral("Unsupported snippet JSON format"),
         {}},
        {"new entries, appended",
         R"([{"keyword":"brb","text":"be right back"},{"name":"omw","content":"on my way"}])",
         File::asWritten,
         {rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"))},
         QStringLiteral("Imported 2 snippets"),
         std::nullopt,
         {QStringLiteral("sig"), QStringLiteral("brb"), QStringLiteral("omw")}},
        {"only updates",
         R"({"snippets":[{"keyword":"SIG","text":"Bob"}]})",
         File::asWritten,
         {rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada")),
          rig.snippet(QStringLiteral("x"), QStringLiteral("y"))},
         QStringLiteral("Imported 0, updated 1"),
         std::nullopt,
         {QStringLiteral("SIG"), QStringLiteral("x")}},
        {"a trigger repeated within the file",
         R"([{"keyword":"hi","text":"a"},{"keyword":"HI","text":"b"}])",
         File::asWritten,
         {},
         QStringLiteral("Imported 1, updated 1"),
         std::nullopt,
         {QStringLiteral("HI")}},
        {"an entry enabling a disabled snippet",
         R"([{"keyword":"addr","text":"1 Main St"}])",
         File::asWritten,
         {rig.snippet(QStringLiteral("addr"), QStringLiteral("old"), false)},
         QStringLiteral("Imported 0, updated 1"),
         std::nullopt,
         {QStringLiteral("addr")}},
        {"more snippets than anyone keeps",
         "[" + QByteArray(R"({"keyword":"k","text":"t"},)").repeated(SnippetStore::maxImportItems) + "{}]",
         File::asWritten,
         {rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"))},
         std::nullopt,
         QStringLiteral("This file holds 5001 snippets, more than the 5000 an import can take. Nothing was imported."),
         {QStringLiteral("sig")}},
        {"an unreadable file",
         "[]",
         File::removedAfterChoice,
         {},
         std::nullopt,
         QStringLiteral("No such file or directory"),
         {}},
        {"a file over 10 MB", "[]", File::oversized, {}, std::nullopt, tooLarge, {}},
        {"a file of exactly 10 MB",
         "[]",
         File::exactlyAtTheLimit,
         {},
         QStringLiteral("No snippets found"),
         std::nullopt,
         {}},
        {"a FIFO named *.json", {}, File::fifo, {}, std::nullopt, tooLarge, {}},
    };
    // Every case reseeds the store, clears earlier toasts and builds a fresh view model, so no
    // case sees another's caption or rows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig.snippets.setSnippets(c.stored);
        rig.toasts.shown.clear();
        makeViewModel();
        // The export is written to a file first. Some cases then delete it, or replace the path
        // with a padded file or a pipe.
        QString path = rig.exportFile(c.json);
        switch (c.file) {
        case File::asWritten:
            break;
        case File::removedAfterChoice:
            // Root reads any file: the read fails because the file is gone once chosen.
            QFile::remove(path);
            break;
        case File::oversized:
        case File::exactlyAtTheLimit: {
            // An empty array padded with spaces to the size.
            const qint64 size = SnippetsPreferencesViewModel::maxImportBytes + (c.file == File::oversized ? 1 : 0);
            // The spaces plus the two brackets come to exactly size bytes. At the limit this is an
            // empty array, giving "No snippets found"; one byte more gives the too-large caption
            // instead.
            path = rig.exportFile(QByteArray(size - 2, ' ').prepend('[').append(']'));
            break;
        }
        case File::fifo:
            path = rig.root.filePath(QStringLiteral("pipe.json"));
            QFile::remove(path);
            // mkfifo makes a named pipe under a .json name. The expected outcome is the too-large
            // caption, with no toast and no change.
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        }
        vm->beginImport();
        // beginImport marks the chooser as open, and choosing a file ends that state at once,
        // whatever the outcome.
        EXPECT_TRUE(vm->isImporting());
        vm->importFileChosen(path);
        EXPECT_FALSE(vm->isImporting());
        settle();
        if (c.toast) {
            ASSERT_EQ(rig.toasts.shown.size(), 1);
            EXPECT_EQ(rig.toasts.shown.first().message, *c.toast);
            // Import toasts last 2 seconds and carry no tap action.
            EXPECT_EQ(rig.toasts.shown.first().duration, 2.0);
            EXPECT_FALSE(rig.toasts.shown.first().onTap);
        } else {
            EXPECT_TRUE(rig.toasts.shown.isEmpty());
        }
        // Both sides are optional, so cases expecting no caption also check that none is set.
        EXPECT_EQ(vm->importError(), c.caption);
        EXPECT_EQ(triggers(), c.triggersAfter);
        for (const Snippet &snippet : rig.snippets.snippets())
            EXPECT_TRUE(snippet.isEnabled || c.stored.contains(snippet));
    }
}

TEST_F(SnippetsPreferencesViewModelTest, TheCaptionClearsWhenAFileIsChosenNotWhenTheChooserIsCancelled)
{
    makeViewModel();
    vm->beginImport();
    // A lone number is not a supported export, so the caption is set and no toast is shown.
    vm->importFileChosen(rig.exportFile("42"));
    ASSERT_EQ(vm->importError(), QStringLiteral("Unsupported snippet JSON format"));
    // Adding leaves it alone.
    vm->beginAdd();
    vm->saveEditor(QStringLiteral("a"), QStringLiteral("b"), true);
    // Saving through the sheet leaves the import caption as it was.
    EXPECT_TRUE(vm->importError());
    vm->beginImport();
    // Closing the chooser without a file keeps the earlier caption as well.
    vm->importCancelled();
    EXPECT_FALSE(vm->isImporting());
    EXPECT_EQ(vm->importError(), QStringLiteral("Unsupported snippet JSON format"));
    vm->beginImport();
    vm->importFileChosen(rig.exportFile(R"([{"keyword":"k","text":"t"}])"));
    // Choosing a file clears the caption immediately, before the import's outcome arrives.
    EXPECT_FALSE(vm->importError());
    settle();
    ASSERT_EQ(rig.toasts.shown.size(), 1);
    // The message reads "Imported 1 snippets" for a single snippet too; no singular form is used.
    EXPECT_EQ(rig.toasts.shown.first().message, QStringLiteral("Imported 1 snippets"));
}

TEST_F(SnippetsPreferencesViewModelTest, FailedSavesShowInTheCaption)
{
    const Snippet stored = rig.snippet(QStringLiteral("sig"), QStringLiteral("Ada"));
    rig.snippets.setSnippets({stored});
    // A first save must succeed before the data folder is broken, so the failures below come only
    // from the break.
    ASSERT_TRUE(rig.snippets.save());
    makeViewModel();
    rig.breakDataFolder();
    // The expected text names the rig's folder and the system error for a path component that is
    // not a directory.
    const QString saveFailure
        = QStringLiteral("Couldn't save your snippets: could not create the folder %1: Not a directory")
              .arg(rig.folder);

    const std::pair<const char *, std::function<void()>> changes[] = {
        {"add",
         [&] {
             vm->beginAdd();
             vm->saveEditor(QStringLiteral("new"), QStringLiteral("text"), true);
         }},
        {"edit",
         [&] {
             vm->beginEdit(stored);
             vm->saveEditor(QStringLiteral("sig"), QStringLiteral("Bob"), true);
         }},
        {"toggle", [&] { vm->setEnabled(stored.id, false); }},
        {"delete", [&] { vm->deleteSnippet(rig.snippets.snippets().first().id); }},
    };
    // The changes run in order on one store: "new" is added at the front, "sig" gets "Bob" and is
    // disabled, and then the first entry, "new", is deleted. Only "sig" is left, and each step's
    // failed save sets the caption with no toast.
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        vm->beginImport();
        vm->importCancelled();
        change();
        settle();
        EXPECT_EQ(vm->importError(), saveFailure);
        EXPECT_TRUE(rig.toasts.shown.isEmpty());
    }
    // The store keeps what could not be saved: the list shows it, the caption says so.
    EXPECT_EQ(triggers(), QStringList {QStringLiteral("sig")});

    // An import that can't be saved is taken back whole, and says so instead of a toast.
    const QList<Snippet> before = rig.snippets.snippets();
    vm->beginImport();
    // Both entries would be merged in the store, but the failed save takes the whole import back.
    // "brb" is gone and "sig" keeps "Bob".
    vm->importFileChosen(rig.exportFile(R"([{"keyword":"brb","text":"be right back"},{"keyword":"sig","text":"Cy"}])"));
    settle();
    ASSERT_TRUE(vm->importError());
    EXPECT_TRUE(vm->importError()->startsWith(QStringLiteral("Couldn't save the imported snippets: ")))
        << vm->importError()->toStdString();
    EXPECT_EQ(rig.snippets.snippets(), before);
    EXPECT_TRUE(rig.toasts.shown.isEmpty());

    // Once saving works again, the next save writes everything and its failure's text goes.
    vm->setEnabled(stored.id, true);
    // The data folder is still broken, so this save fails too and the same text stays in the
    // caption.
    settle();
    EXPECT_EQ(vm->importError(), saveFailure);
    rig.repairDataFolder();
    // The first change after the repair writes the whole store, including earlier unsaved changes,
    // and clears the save failure from the caption.
    vm->setEnabled(stored.id, false);
    settle();
    EXPECT_FALSE(vm->importError());
    EXPECT_EQ(rig.savedSnippets(), rig.snippets.snippets());
}

// A large file is read, decoded and merged off the main thread: the list changes once, when it is
// done, merged into the list as it is then; meanwhile no other import starts.
TEST_F(SnippetsPreferencesViewModelTest, ALargeImportIsMergedIntoTheListAsItIsWhenDone)
{
    // "trigger 7" also appears in the export. This disabled stored snippet with content "mine"
    // becomes the one update.
    const Snippet stored = rig.snippet(QStringLiteral("trigger 7"), QStringLiteral("mine"), false);
    rig.snippets.setSnippets({stored});
    makeViewModel();
    const QByteArray json = largeExport(3000);
    // The export must be larger than the amount read on the main thread, so the read, decode and
    // merge happen in the background.
    ASSERT_GT(json.size(), SnippetsPreferencesViewModel::maxImportBytesReadAtOnce);
    QSignalSpy inserted(vm->model(), &QAbstractItemModel::rowsInserted);

    vm->beginImport();
    vm->importFileChosen(rig.exportFile(json));
    // The view model is busy as soon as the file is chosen, before any of it is merged.
    EXPECT_TRUE(vm->isImportBusy());
    vm->beginImport();
    // While one import runs, beginImport does not open the chooser again.
    EXPECT_FALSE(vm->isImporting()) << "one import at a time";
    // A snippet added and another toggled while the file is read: the import builds on them.
    vm->beginAdd();
    vm->saveEditor(QStringLiteral("added meanwhile"), QStringLiteral("text"), true);
    // The stored snippet is disabled while the file is read. The import later enables it again.
    vm->setEnabled(stored.id, false);
    // Only the snippet added by hand has arrived so far; the import has not touched the list yet.
    EXPECT_EQ(rig.snippets.snippets().size(), 2);
    settle();

    EXPECT_FALSE(vm->importError());
    ASSERT_EQ(rig.toasts.shown.size(), 1);
    // Of 3000 entries, "trigger 7" matches the stored snippet, giving 2999 imported and 1 updated.
    EXPECT_EQ(rig.toasts.shown.first().message, QStringLiteral("Imported 2999, updated 1"));
    const QList<Snippet> &snippets = rig.snippets.snippets();
    // 1 added by hand + 1 stored + 2999 imported = 3001.
    ASSERT_EQ(snippets.size(), 3001);
    EXPECT_EQ(snippets.at(0).trigger, QStringLiteral("added meanwhile"));
    // The updated snippet keeps its id and its place behind the one added meanwhile. It takes the
    // file's content and ends up enabled.
    EXPECT_EQ(snippets.at(1).id, stored.id);
    EXPECT_EQ(snippets.at(1).content, QStringLiteral("The text that trigger 7 stands for"));
    EXPECT_TRUE(snippets.at(1).isEnabled);
    // Imported snippets follow in file order, with "trigger 7" missing from the run since it
    // updated the stored one.
    EXPECT_EQ(snippets.at(2).trigger, QStringLiteral("trigger 0"));
    EXPECT_EQ(snippets.last().trigger, QStringLiteral("trigger 2999"));
    // The import's rows arrive in one insertion after those of the snippet added by hand.
    ASSERT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted.last().at(1).toInt(), 2);
    // The import's rows, 2 through 3000, arrive in one insertion: 2999 rows after the two already
    // there.
    EXPECT_EQ(inserted.last().at(2).toInt(), 3000);
    EXPECT_EQ(rig.savedSnippets(), snippets);

    // A large file that isn't an export says so in the caption, once read.
    vm->importFileChosen(rig.exportFile("[" + QByteArray(100 * 1024, ' ') + "42]"));
    // The file is an array holding a bare number, padded with 100 KiB of spaces. It is rejected
    // once read, with no new toast and no change to the 3001 snippets.
    settle();
    EXPECT_EQ(vm->importError(), QStringLiteral("Unsupported snippet JSON format"));
    EXPECT_EQ(rig.toasts.shown.size(), 1);
    EXPECT_EQ(rig.snippets.snippets().size(), 3001);
}

} // namespace
} // namespace quill
