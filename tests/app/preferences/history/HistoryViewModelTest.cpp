// The History tab without widgets: which fields the search reads (the query used whole),
// previews at the 50-character edge with combining marks and emoji, the details line and the
// tags, relative times, the three contents, expansion kept across searches and new items, Clear
// All with a search active and with a save that fails, copying, and the minute's refresh. The
// filtered list model is checked by Qt's model tester. The Retry of a failed dictation runs
// through the HUD's view model and a real controller over fakes: offered only for a kept
// recording, refused while a dictation is under way, its success taking the entry's place
// without typing into the window in front, its failure keeping the entry; screenshots of the tab
// after a retry came through.
#include "app/preferences/SnippetsHistoryRig.h"
#include "app/preferences/history/HistoryItemRow.h"
#include "app/preferences/history/HistoryView.h"

#include "dictation/DictationTestSupport.h"
#include "service/WavEncoder.h"
#include "speech/TranscriptionError.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::SnippetsHistoryRig;
using Content = HistoryViewModel::Content;

// Fixture for the widget-free tests. The rig supplies the history store, clock, pasteboard and
// toasts. The view model is built only when a test asks, so entries added beforehand are already
// there when it loads.
class HistoryViewModelTest : public ::testing::Test
{
protected:
    // Replaces any earlier view model and attaches a model tester in Fatal mode. A row count,
    // index or signal that breaks Qt's model rules then aborts the test at that moment, instead of
    // surfacing later as a wrong row.
    HistoryViewModel &makeViewModel()
    {
        vm = std::make_unique<HistoryViewModel>(rig.historyServices());
        tester = std::make_unique<QAbstractItemModelTester>(vm->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        return *vm;
    }

    // Reads the rows the filtered model exposes right now, in displayed order, so one comparison
    // checks the filter and the newest-first order together. It dereferences vm, so makeViewModel
    // must have run first.
    QStringList shownTexts() const
    {
        QStringList texts;
        for (const HistoryItem &item : vm->model()->rows())
            texts.append(item.text);
        return texts;
    }

    SnippetsHistoryRig rig;
    std::unique_ptr<HistoryViewModel> vm;
    // Declared after vm, so it is destroyed first and never outlives the model it watches.
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// Entries go in oldest first and the list shows them newest first, which is why the empty query
// yields summary, plain, kate. Each query is a case-insensitive substring match over the text, app
// name, mode name, persona and card names.
TEST_F(HistoryViewModelTest, SearchReadsTextAppModePersonaAndCardsWithTheQueryWhole)
{
    // The one entry carrying every searchable field, plus a bundle identifier that must not match.
    // Its text holds a double space for the untrimmed-query case.
    rig.addHistory(QStringLiteral("notes  with two spaces"), QStringLiteral("Kate"), QStringLiteral("polish"),
                   QStringLiteral("Ada"), QStringList {QStringLiteral("Glossary"), QStringLiteral("Team Names")},
                   QStringLiteral("org.kde.kate"));
    // No app name, persona or cards, only a mode whose display name differs from its raw value.
    rig.addHistory(QStringLiteral("plain words"), std::nullopt, QStringLiteral("transcription_only"), std::nullopt,
                   std::nullopt, QStringLiteral("org.gnome.gedit"));
    // Its text spells out the other entry's raw mode value, so the raw-value query matches this
    // entry through its text alone.
    rig.addHistory(QStringLiteral("summary of transcription_only mode"), QStringLiteral("Firefox"),
                   QStringLiteral("summarize"));
    makeViewModel();
    const QString kate = QStringLiteral("notes  with two spaces");
    const QString plain = QStringLiteral("plain words");
    const QString summary = QStringLiteral("summary of transcription_only mode");

    // Each query with the texts expected in displayed order; an empty list means nothing matches.
    const struct
    {
        QString query;
        QStringList found;
    } cases[] = {
        {QString(), {summary, plain, kate}},
        {QStringLiteral("NOTES"), {kate}},
        {QStringLiteral("kAtE"), {kate}},
        {QStringLiteral("POLISH"), {kate}},
        {QStringLiteral("olis"), {kate}},
        // The mode's name, not its raw value.
        {QStringLiteral("transcription only"), {plain}},
        {QStringLiteral("transcription_only"), {summary}},
        // An unknown raw value is its own name.
        {QStringLiteral("SUMMARIZE"), {summary}},
        {QStringLiteral("ada"), {kate}},
        {QStringLiteral("team"), {kate}},
        // Never the bundle identifier.
        {QStringLiteral("org.kde"), {}},
        {QStringLiteral("gedit"), {}},
        // The query is neither trimmed nor split.
        {QStringLiteral("  "), {kate}},
        {QStringLiteral(" kate"), {}},
        {QStringLiteral("plain notes"), {}},
    };
    // One view model serves every case, so each setSearchText must replace the previous filter
    // entirely. The quoted query in the message shows which case failed, blanks included.
    for (const auto &c : cases) {
        vm->setSearchText(c.query);
        EXPECT_EQ(shownTexts(), c.found) << '"' << c.query.toStdString() << '"';
    }
}

// previewText only flattens: runs of white space, newlines and tabs included, become one space and
// the ends are trimmed. Cutting the line to the row's width is left to the row.
TEST(HistoryPreview, TheWholeTextOnOneLineForTheRowToCut)
{
    // A zero-width-joiner sequence of three emoji. Its 51 copies sit just past the 50-character
    // edge and must come back unchanged, never split inside a sequence.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character
    const struct
    {
        const char *name;
        QString text;
        QString preview;
    } cases[] = {
        {"long text kept whole", QStringLiteral("a").repeated(120), QStringLiteral("a").repeated(120)},
        {"emoji sequences kept whole", family.repeated(51), family.repeated(51)},
        {"blank lines around", QStringLiteral("\n\n  hello there \n\t"), QStringLiteral("hello there")},
        {"paragraphs on one line", QStringLiteral("First line.\n\nSecond  line."),
         QStringLiteral("First line. Second line.")},
        {"only white space", QStringLiteral(" \n "), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HistoryViewModel::previewText(c.text), c.preview) << c.name;

    // A failed dictation shows what was heard of it, quoted; with nothing heard, what became of it.
    HistoryItem failed;
    // A failed entry with only white space heard has no words to show, so the preview falls back
    // to the outcome, unquoted.
    failed.transcriptionFailed = true;
    failed.text = QStringLiteral(" \n ");
    EXPECT_EQ(HistoryViewModel::previewText(failed), QStringLiteral("Transcription failed"));
    EXPECT_FALSE(HistoryViewModel::isPreviewQuoted(failed));
    // When nothing was heard, the cancelled wording wins over the failure wording.
    failed.cancelled = true;
    EXPECT_EQ(HistoryViewModel::previewText(failed), QStringLiteral("Cancelled"));
    EXPECT_FALSE(HistoryViewModel::isPreviewQuoted(failed));
    // Once something was heard, that text, flattened, replaces the outcome and is quoted.
    failed.text = QStringLiteral("Hello\nthere");
    EXPECT_EQ(HistoryViewModel::previewText(failed), QStringLiteral("Hello there"));
    EXPECT_TRUE(HistoryViewModel::isPreviewQuoted(failed));
    // A default item is not failed, so its empty preview still counts as quoted; only the outcome
    // wording goes unquoted.
    HistoryItem blank;
    EXPECT_EQ(HistoryViewModel::previewText(blank), QString());
    EXPECT_TRUE(HistoryViewModel::isPreviewQuoted(blank));
}

// makeWAVData returns an optional that is dereferenced here. recordedSamples returns nullopt for
// any file it does not accept.
TEST(HistoryRecording, TheSamplesOfOurOwnWavFormAndNothingElse)
{
    // Read back, the samples are what was recorded to within a step, and make the same file again.
    const QList<float> samples {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 1e-5f, -0.999f, 0.3333f};
    const QByteArray wav = *makeWAVData(samples);
    const std::optional<QList<float>> read = recordedSamples(wav);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), samples.size());
    // The allowed error is one step of 1/32767 from what went in.
    for (qsizetype i = 0; i < samples.size(); ++i)
        EXPECT_NEAR(read->at(i), samples.at(i), 1.0 / 32767) << i;
    // Re-encoding the decoded samples yields identical bytes, so a file read back and saved again
    // does not drift.
    EXPECT_EQ(makeWAVData(*read), wav);
    // An empty recording decodes to an empty list, not to nullopt.
    EXPECT_EQ(recordedSamples(*makeWAVData(QList<float>())), QList<float>());
    // Covers every level from -32767 to 32767, so every storable sample must survive a decode and
    // re-encode byte for byte.
    QList<float> everyValue;
    for (int value = -32767; value <= 32767; ++value)
        everyValue.append(float(value) / 32767.0f);
    const QByteArray full = *makeWAVData(everyValue);
    // value_or turns a failed parse into an empty list, which fails the comparison instead of
    // dereferencing nullopt.
    EXPECT_EQ(makeWAVData(recordedSamples(full).value_or(QList<float>())), full);

    // Another chunk before the data (a tool that rewrote the file) is stepped over, padding included.
    QByteArray listed = wav.left(36)
        + QByteArray("LIST\x03\x00\x00\x00"
                     "abc\x00",
                     12)
        + wav.mid(36);
    // The extra chunk sits at offset 36, after the 12-byte RIFF header and the 24-byte format
    // chunk. It is 12 bytes: an 8-byte header declaring 3 bytes, the 3 bytes, and one pad byte.
    // The RIFF size at offset 4 is left unchanged, yet the file is still accepted.
    EXPECT_EQ(recordedSamples(listed), read);

    // Copies the valid file and overwrites bytes in place, so each case below differs from a good
    // file in one field only.
    const auto changed = [&wav](qsizetype at, const QByteArray &bytes) {
        QByteArray copy = wav;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // Offsets follow the canonical WAV header: 0 RIFF tag, 8 WAVE tag, 20 format code, 22 channel
    // count, 24 sample rate, 34 bits per sample. Dropping the last byte leaves the data shorter
    // than it declares.
    const struct
    {
        const char *name;
        QByteArray bytes;
    } others[] = {
        {"empty", QByteArray()},
        {"not RIFF", changed(0, "RIFX")},
        {"not WAVE", changed(8, "AVI ")},
        {"float samples", changed(20, QByteArray("\x03\x00", 2))},
        {"stereo", changed(22, QByteArray("\x02\x00", 2))},
        {"44.1 kHz", changed(24, QByteArray("\x44\xAC\x00\x00", 4))},
        {"8 bits", changed(34, QByteArray("\x08\x00", 2))},
        {"data before its format", wav.left(12) + wav.mid(36)},
        {"cut short", wav.left(wav.size() - 1)},
    };
    // Each must give nullopt rather than a partial or misread list of samples.
    for (const auto &other : others)
        EXPECT_FALSE(recordedSamples(other.bytes)) << other.name;
}

TEST(HistoryRelativeTime, FromJustNowToDaysAgo)
{
    // A fixed instant in UTC, so the buckets never depend on the wall clock.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // Every bucket floors. Under 60 s, and any future time, reads "just now". 119 s is 1 min 59 s
    // and reads "1 minute ago"; 7199 s reads "1 hour ago". From 86400 s to 172799 s is
    // "yesterday". Beyond that, whole days are counted with no larger unit.
    const struct
    {
        qint64 secondsAgo;
        const char *text;
    } cases[] = {
        {0, "just now"},       {59, "just now"},       {-3600, "just now"},         {60, "1 minute ago"},
        {119, "1 minute ago"}, {120, "2 minutes ago"}, {3599, "59 minutes ago"},    {3600, "1 hour ago"},
        {7199, "1 hour ago"},  {7200, "2 hours ago"},  {86399, "23 hours ago"},     {86400, "yesterday"},
        {172799, "yesterday"}, {172800, "2 days ago"}, {40 * 86400, "40 days ago"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relativeTimeText(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.text)) << c.secondsAgo;
}

// The details line joins the relative time, the app name (else the bundle identifier, else
// Unknown) and the mode's name with a middle dot. It drops the mode when there is none; persona
// and cards appear only as tags.
TEST_F(HistoryViewModelTest, DetailsLineAndTags)
{
    using Tag = HistoryViewModel::Tag;
    // A known raw mode gets its display name and the slider icon; an unknown one keeps its raw
    // value with the same icon.
    const Tag polish {QStringLiteral("Polish"), QStringLiteral("slider.horizontal.3")};
    // tags is nullopt when mode, persona and card list are all absent, while an empty card list
    // alone gives an empty list. Tags come in the order mode, persona, each card.
    const struct
    {
        const char *name;
        std::optional<QString> app, bundle, mode, persona;
        std::optional<QStringList> cards;
        QString details;
        std::optional<QList<Tag>> tags;
    } cases[] = {
        {"everything", QStringLiteral("Kate"), QStringLiteral("org.kde.kate"), QStringLiteral("polish"),
         QStringLiteral("Ada"), QStringList {QStringLiteral("Glossary"), QStringLiteral("Team")},
         QStringLiteral("5 minutes ago · Kate · Polish"),
         QList<Tag> {polish,
                     {QStringLiteral("Ada"), QStringLiteral("person.circle")},
                     {QStringLiteral("Glossary"), QStringLiteral("lightbulb")},
                     {QStringLiteral("Team"), QStringLiteral("lightbulb")}}},
        {"no name", std::nullopt, QStringLiteral("org.kde.kate"), std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("5 minutes ago · org.kde.kate"), std::nullopt},
        {"no name, no identifier", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("5 minutes ago · Unknown"), std::nullopt},
        {"an unknown mode", QStringLiteral("Kate"), std::nullopt, QStringLiteral("summarize"), std::nullopt,
         std::nullopt, QStringLiteral("5 minutes ago · Kate · summarize"),
         QList<Tag> {{QStringLiteral("summarize"), QStringLiteral("slider.horizontal.3")}}},
        {"an empty card list alone", QStringLiteral("Kate"), std::nullopt, std::nullopt, std::nullopt, QStringList(),
         QStringLiteral("5 minutes ago · Kate"), QList<Tag>()},
        {"a persona alone", QStringLiteral("Kate"), std::nullopt, std::nullopt, QStringLiteral("Bob"), std::nullopt,
         QStringLiteral("5 minutes ago · Kate"), QList<Tag> {{QStringLiteral("Bob"), QStringLiteral("person.circle")}}},
    };
    // The view model is needed only for details, which reads the rig's clock; tags is static.
    makeViewModel();
    for (const auto &c : cases) {
        HistoryItem item;
        item.text = QStringLiteral("text");
        // 300 s before the rig's clock, so every details line starts with "5 minutes ago".
        item.timestamp = rig.clock.now().addSecs(-300);
        item.sourceAppName = c.app;
        item.sourceAppBundleId = c.bundle;
        item.rewriteMode = c.mode;
        item.personaName = c.persona;
        item.knowledgeCardNames = c.cards;
        EXPECT_EQ(vm->details(item).text(), c.details) << c.name;
        EXPECT_EQ(HistoryViewModel::tags(item), c.tags) << c.name;
    }
    // A dictation no road could transcribe says so where the mode would be; its tags stay.
    HistoryItem failed;
    failed.timestamp = rig.clock.now().addSecs(-300);
    failed.sourceAppName = QStringLiteral("Kate");
    failed.rewriteMode = QStringLiteral("polish");
    failed.transcriptionFailed = true;
    EXPECT_EQ(vm->details(failed).text(), QStringLiteral("5 minutes ago · Kate · Transcription failed"));
    EXPECT_EQ(HistoryViewModel::tags(failed), QList<Tag> {polish});
    // One the user cancelled is not listed as a failure.
    failed.cancelled = true;
    EXPECT_EQ(vm->details(failed).text(), QStringLiteral("5 minutes ago · Kate · Cancelled"));
}

// With no history the search bar and Clear All are off, yet the bar stays while a search matches
// nothing. The minute's timer runs only while rows are on screen in a shown tab.
TEST_F(HistoryViewModelTest, ThreeContentsAndTheMinutesRefreshOnlyWhileTheListShows)
{
    makeViewModel();
    // Shown before anything is stored, so only the empty content keeps the timer off here.
    vm->setShown(true);
    EXPECT_EQ(vm->content(), Content::noHistory);
    EXPECT_FALSE(vm->showsSearchBar());
    EXPECT_FALSE(vm->isClearAllEnabled());
    EXPECT_FALSE(vm->isTimeRefreshRunning());

    // Adding an item to a shown view model refreshes the times at once, not only on the next tick.
    QSignalSpy times(vm.get(), &HistoryViewModel::timesChanged);
    rig.addHistory(QStringLiteral("first result"));
    EXPECT_EQ(vm->content(), Content::list);
    EXPECT_TRUE(vm->showsSearchBar());
    EXPECT_TRUE(vm->isClearAllEnabled());
    EXPECT_TRUE(vm->isTimeRefreshRunning());
    EXPECT_EQ(times.count(), 1) << "times refreshed as the list comes";

    // A search that hides every row stops the refresh even though the tab is shown.
    vm->setSearchText(QStringLiteral("nothing like it"));
    EXPECT_EQ(vm->content(), Content::noMatch);
    EXPECT_TRUE(vm->showsSearchBar());
    EXPECT_FALSE(vm->isTimeRefreshRunning());
    vm->setSearchText(QString());
    EXPECT_TRUE(vm->isTimeRefreshRunning());
    vm->setShown(false);
    EXPECT_FALSE(vm->isTimeRefreshRunning());

    // Three hours on with the timer stopped, details still reads the clock at each call, so its
    // text is current without any refresh.
    rig.clock.advance(3 * 3600);
    const HistoryItem item = rig.history.items().first();
    EXPECT_EQ(vm->details(item).time, QStringLiteral("3 hours ago"));
}

// Expansion is kept by item id rather than by row, so filtering and inserting rows must not move
// or drop it.
TEST_F(HistoryViewModelTest, ExpansionSurvivesASearchAndANewItem)
{
    rig.addHistory(QStringLiteral("alpha"));
    rig.addHistory(QStringLiteral("beta"));
    makeViewModel();
    // items() is newest first, so last() is the first entry added, alpha.
    const QUuid alpha = rig.history.items().last().id;
    QSignalSpy expansion(vm.get(), &HistoryViewModel::expansionChanged);
    vm->toggleExpanded(alpha);
    EXPECT_TRUE(vm->isExpanded(alpha));
    ASSERT_EQ(expansion.count(), 1);

    // The filter hides alpha; its expansion must still be there once the search is cleared.
    vm->setSearchText(QStringLiteral("beta"));
    EXPECT_EQ(shownTexts(), QStringList {QStringLiteral("beta")});
    vm->setSearchText(QString());
    EXPECT_TRUE(vm->isExpanded(alpha));

    // The model must insert the new row in place rather than reset; a reset emits no rowsInserted.
    QSignalSpy inserted(vm->model(), &QAbstractItemModel::rowsInserted);
    rig.addHistory(QStringLiteral("gamma"));
    EXPECT_EQ(shownTexts(), (QStringList {QStringLiteral("gamma"), QStringLiteral("beta"), QStringLiteral("alpha")}));
    ASSERT_EQ(inserted.count(), 1) << "the new item is inserted, the rest kept";
    EXPECT_TRUE(vm->isExpanded(alpha));
    // The new entry, first in the store, starts collapsed.
    EXPECT_FALSE(vm->isExpanded(rig.history.items().first().id));
    vm->toggleExpanded(alpha);
    EXPECT_FALSE(vm->isExpanded(alpha));
}

// Clear All takes two steps. The request shows a confirmation, a cancel withdraws it and leaves
// the store as it was, and a confirm clears.
TEST_F(HistoryViewModelTest, ClearAllWithASearchActiveEmptiesBoth)
{
    rig.addHistory(QStringLiteral("one"));
    rig.addHistory(QStringLiteral("two"));
    makeViewModel();
    // With this search only "one" shows, yet the clear is not limited to the filtered rows.
    vm->setSearchText(QStringLiteral("one"));

    vm->requestClearAll();
    EXPECT_TRUE(vm->isShowingClearConfirmation());
    vm->cancelClearAll();
    EXPECT_FALSE(vm->isShowingClearConfirmation());
    EXPECT_EQ(rig.history.items().size(), 2);

    vm->requestClearAll();
    vm->confirmClearAll();
    EXPECT_FALSE(vm->isShowingClearConfirmation());
    // Confirming empties the whole store and drops the search. The tab then shows the
    // empty-history state rather than a search with no match.
    EXPECT_TRUE(rig.history.items().isEmpty());
    EXPECT_TRUE(vm->searchText().isEmpty());
    EXPECT_EQ(vm->content(), Content::noHistory);
    EXPECT_FALSE(vm->clearError());
    // A fresh store read from the same folder is empty too, so the clear was saved, not only
    // applied in memory.
    HistoryStore reloaded(rig.folder, rig.clock);
    EXPECT_TRUE(reloaded.items().isEmpty());
}

// breakDataFolder makes the save fail. The error carries the folder path and the system's reason,
// while the store, the filtered rows and the search text stay as they were.
TEST_F(HistoryViewModelTest, AClearThatCantBeSavedKeepsTheHistoryAndSaysWhy)
{
    rig.addHistory(QStringLiteral("one"));
    rig.addHistory(QStringLiteral("two"));
    makeViewModel();
    vm->setSearchText(QStringLiteral("one"));
    rig.breakDataFolder();

    vm->requestClearAll();
    vm->confirmClearAll();
    EXPECT_EQ(
        vm->clearError(),
        QStringLiteral("Couldn't clear the history: could not create the folder %1: Not a directory").arg(rig.folder));
    EXPECT_EQ(rig.history.items().size(), 2);
    EXPECT_EQ(shownTexts(), QStringList {QStringLiteral("one")});
    EXPECT_EQ(vm->searchText(), QStringLiteral("one"));
    // The error stays until dismissed; afterwards clearError is empty again.
    vm->dismissClearError();
    EXPECT_FALSE(vm->clearError());
}

// Copy takes the stored text as is, leading newlines and trailing spaces kept, unlike the preview.
// It makes one UTF-8 plain-text write marked as the user's own copy and shows a two-second toast
// with no tap action.
TEST_F(HistoryViewModelTest, CopyPutsTheWholeTextOnTheClipboardAsTheUsersOwnCopy)
{
    rig.addHistory(QStringLiteral("\n\n  Dear Ada,\nthanks — ünïcödé 👍  \n"));
    makeViewModel();
    vm->copyToClipboard(rig.history.items().first());
    ASSERT_EQ(rig.pasteboard.writes.size(), 1);
    EXPECT_EQ(rig.pasteboard.writes.first().first,
              (Pasteboard::Item {
                  {QStringLiteral("text/plain"), QStringLiteral("\n\n  Dear Ada,\nthanks — ünïcödé 👍  \n").toUtf8()}}));
    EXPECT_EQ(rig.pasteboard.writes.first().second, Pasteboard::WriteKind::userCopy);
    ASSERT_EQ(rig.toasts.shown.size(), 1);
    EXPECT_EQ(rig.toasts.shown.first().message, QStringLiteral("Copied to clipboard"));
    EXPECT_EQ(rig.toasts.shown.first().duration, 2.0);
    EXPECT_FALSE(rig.toasts.shown.first().onTap);
}

// The tab over the HUD's view model with a real controller; no window has the HUD's dictation,
// and a window of another application is in front, as the preferences would be.
class HistoryRetryTest : public ::testing::Test
{
protected:
    // The view model gets the session's store and clock, its own pasteboard and toasts, the HUD's
    // dictation, and a callback that counts each request to show the HUD.
    HistoryRetryTest()
    {
        // Tests set this fake's text, error and duringTranscribe hook, and read back the
        // recordings it was given in transcribed.
        session.service = std::make_shared<test::FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        // With another application's window in front, the desktop's pasted lists reveal whether a
        // retry typed its text anywhere.
        session.front = test::notepad;
        HistoryViewModel::Services services {&session.history, &pasteboard, &toasts, &session.clock};
        services.dictation = &dictation;
        services.showDictation = [this] { ++hudShown; };
        vm = std::make_unique<HistoryViewModel>(services);
    }

    // A dictation no road could transcribe, as the pipeline leaves it.
    HistoryItem addFailed(const QString &heard = QString(), bool withRecording = true)
    {
        HistoryItem details;
        details.text = heard;
        details.sourceAppBundleId = QStringLiteral("org.kde.kate");
        details.sourceAppName = QStringLiteral("Kate");
        details.rewriteMode = QStringLiteral("polish");
        details.personaName = QStringLiteral("Writer");
        details.knowledgeCardNames = QStringList {QStringLiteral("Style guide")};
        QUuid id;
        // withRecording false passes empty bytes, giving a failed entry with no kept recording.
        // The id comes back through the pointer, and the stored copy, with its recording file
        // name, is returned.
        EXPECT_TRUE(session.history.addFailedTranscription(
            details, withRecording ? *makeWAVData(recording) : QByteArray(), &id));
        return *session.history.item(id);
    }

    bool reaches(DictationState::Kind kind)
    {
        // Controller work runs asynchronously, so the state is polled through test::waitUntil;
        // callers assert on the result.
        return test::waitUntil([&] { return dictation.state().is(kind); });
    }

    test::ControllerRig session;
    // Its initializer uses session's dependencies, so session must be declared above it.
    DictationHUDViewModel dictation {session.controllerDependencies()};
    test::FakePasteboard pasteboard;
    test::FakeToastPresenter toasts;
    int hudShown = 0;
    // Declared after dictation, pasteboard and toasts, so it is destroyed before the objects it
    // points to.
    std::unique_ptr<HistoryViewModel> vm;
    // The samples each failed entry stores as WAV, which a retry must hand to the service again.
    const QList<float> recording = test::constant(0.5f, 1600);
};

// Retry needs three things: a failed entry, a recording file that still exists when asked, and the
// HUD's dictation to run it.
TEST_F(HistoryRetryTest, RetryIsOfferedForAKeptRecordingOfAFailedDictationOnly)
{
    session.history.add(QStringLiteral("a result"));
    const HistoryItem result = session.history.items().first();
    const HistoryItem failed = addFailed(QStringLiteral("Hello"));
    const HistoryItem noRecording = addFailed(QString(), false);
    EXPECT_FALSE(vm->offersRetry(result));
    EXPECT_TRUE(vm->offersRetry(failed));
    EXPECT_FALSE(vm->offersRetry(noRecording));
    EXPECT_TRUE(vm->isRetryEnabled());
    // A recording gone from its folder leaves nothing to retry.
    const HistoryItem gone = addFailed(QStringLiteral("Hi"));
    ASSERT_TRUE(gone.recordingFile);
    // Deleting one entry's file withdraws its retry at once, leaving the other failed entry
    // untouched, since existence is checked at each call.
    ASSERT_TRUE(QFile::remove(session.history.recordingsFolderPath() + u'/' + *gone.recordingFile));
    EXPECT_FALSE(vm->offersRetry(gone));
    EXPECT_TRUE(vm->offersRetry(failed));
    // Without the HUD's dictation there is nothing to retry with.
    HistoryViewModel alone({&session.history, &pasteboard, &toasts, &session.clock});
    EXPECT_FALSE(alone.offersRetry(failed));
    EXPECT_FALSE(alone.isRetryEnabled());
}

TEST_F(HistoryRetryTest, AFailureKeepsTheEntryAndASuccessTakesItsPlaceOutsideTheWindowInFront)
{
    const HistoryItem failed = addFailed();
    const QString recordingPath = session.history.recordingsFolderPath() + u'/' + *failed.recordingFile;
    // Counts changes of the overall enablement, off when a retry starts and on when it ends.
    QSignalSpy enabled(vm.get(), &HistoryViewModel::retryEnabledChanged);

    // Still failing: the HUD shows it, and the one entry stands for both failures.
    session.service->transcribeError = TranscriptionError::apiError(QStringLiteral("503"));
    std::optional<DictationState> whileTranscribing;
    bool enabledWhileTranscribing = true;
    // Runs inside the service call, capturing the HUD state and the enablement while the
    // transcription is in flight.
    session.service->duringTranscribe = [&] {
        whileTranscribing = dictation.state();
        enabledWhileTranscribing = vm->isRetryEnabled();
    };
    vm->retry(failed);
    ASSERT_TRUE(reaches(DictationState::Kind::error));
    EXPECT_EQ(whileTranscribing, DictationState::processing());
    EXPECT_FALSE(enabledWhileTranscribing) << "not while the HUD is busy with it";
    EXPECT_EQ(hudShown, 1);
    // The retry carries the entry's rewrite mode onto the HUD.
    EXPECT_EQ(dictation.selectedRewriteMode(), DictationRewriteMode::polish) << "the entry's mode, not the default";
    EXPECT_EQ(dictation.state(), DictationState::failed(DictationError::transcriptionFailed()));
    EXPECT_TRUE(vm->isRetryEnabled());
    EXPECT_EQ(enabled.count(), 2);
    ASSERT_EQ(session.service->transcribed.size(), 1);
    // Compared as WAV bytes, so the samples must match at the stored quantization rather than as
    // raw floats.
    EXPECT_EQ(makeWAVData(session.service->transcribed.first()), makeWAVData(recording)) << "the same recording";
    // Still exactly the original entry, with its recording kept for another try.
    EXPECT_EQ(session.history.items(), QList<HistoryItem> {failed});
    EXPECT_TRUE(QFile::exists(recordingPath));

    // Back, in transcription only: the text is offered to copy, typed nowhere, and recorded for
    // the failed dictation's application, with its persona and cards.
    session.service->transcribeError.reset();
    session.service->transcribeText = QStringLiteral("Hello there");
    // The retry reads the mode from the item it is given, so this local copy runs in transcription
    // only.
    HistoryItem plain = failed;
    plain.rewriteMode = QStringLiteral("transcription_only");
    vm->retry(plain);
    ASSERT_TRUE(reaches(DictationState::Kind::transcribed)) << describe(dictation.state()).toStdString();
    EXPECT_EQ(dictation.sessionController()->lastGeneratedText(), QStringLiteral("Hello there"));
    // Nothing was pasted into any window and no output was made.
    EXPECT_TRUE(session.desktop.pasted.isEmpty());
    EXPECT_TRUE(session.desktop.pastedInto.isEmpty());
    EXPECT_TRUE(session.outputs.made.isEmpty());
    // The success replaced the failed entry, so there is still one item. It has the new text and
    // the failed entry's app, persona and cards, but no failure flag and no recording, whose file
    // is deleted.
    ASSERT_EQ(session.history.items().size(), 1);
    const HistoryItem result = session.history.items().first();
    EXPECT_EQ(result.text, QStringLiteral("Hello there"));
    EXPECT_EQ(result.sourceAppBundleId, QStringLiteral("org.kde.kate"));
    EXPECT_EQ(result.sourceAppName, QStringLiteral("Kate"));
    EXPECT_EQ(result.rewriteMode, QStringLiteral("transcription_only"));
    EXPECT_EQ(result.personaName, QStringLiteral("Writer"));
    EXPECT_EQ(result.knowledgeCardNames, QStringList {QStringLiteral("Style guide")});
    EXPECT_FALSE(result.transcriptionFailed);
    EXPECT_FALSE(result.recordingFile);
    EXPECT_FALSE(QFile::exists(recordingPath));
    EXPECT_FALSE(vm->offersRetry(result));
    EXPECT_EQ(hudShown, 2);
}

// A cancelled dictation whose retry fails is listed as failed from then on, and a failed one
// whose retry the user cancels as cancelled; one entry throughout.
TEST_F(HistoryRetryTest, TheEntrySaysHowItsLatestAttemptEnded)
{
    const QUuid id = addFailed(QStringLiteral("Hello")).id;
    ASSERT_TRUE(session.history.setCancelled(id, true));
    session.service->transcribeError = TranscriptionError::apiError(QStringLiteral("503"));
    vm->retry(*session.history.item(id));
    ASSERT_TRUE(reaches(DictationState::Kind::error));
    ASSERT_EQ(session.history.items().size(), 1);
    // The failed retry clears the cancelled flag, so the details line reads as a failure again.
    EXPECT_FALSE(session.history.item(id)->cancelled);
    EXPECT_EQ(vm->details(*session.history.item(id)).text(), QStringLiteral("just now · Kate · Transcription failed"));

    session.service->transcribeError.reset();
    session.service->transcribeText = QStringLiteral("Hello there");
    // The user cancels while the transcription is in flight.
    session.service->duringTranscribe = [&] { dictation.cancelDictation(); };
    vm->retry(*session.history.item(id));
    // The store update and the HUD state may land at different times, so each is awaited
    // separately.
    ASSERT_TRUE(test::waitUntil([&] { return session.history.item(id)->cancelled; }));
    ASSERT_TRUE(test::waitUntil([&] { return dictation.state().is(DictationState::Kind::cancelled); }));
    ASSERT_EQ(session.history.items().size(), 1);
    // A cancelled retry changes only the cancelled flag; the entry stays failed, keeps its heard
    // text and still offers a retry.
    EXPECT_TRUE(session.history.item(id)->transcriptionFailed);
    EXPECT_EQ(session.history.item(id)->text, QStringLiteral("Hello"));
    EXPECT_TRUE(vm->offersRetry(*session.history.item(id)));
}

// What the user finds in the tab once a retry came through: the text under the failed dictation's
// application and persona, no Retry left (test-artifacts/preferences/, light and dark).
TEST_F(HistoryRetryTest, TheTabAfterASuccessfulRetry)
{
    session.history.add(QStringLiteral("An earlier dictation"), QStringLiteral("org.gnome.Gedit"),
                        QStringLiteral("Text Editor"), QStringLiteral("cleanup"));
    HistoryItem failed = addFailed(QStringLiteral("Please send"));
    // Only this local copy is switched to transcription only, so the retry produces plain text.
    failed.rewriteMode = QStringLiteral("transcription_only");
    session.service->transcribeText = QStringLiteral("Please send the report today and call me after lunch.");
    vm->retry(failed);
    ASSERT_TRUE(reaches(DictationState::Kind::transcribed)) << describe(dictation.state()).toStdString();

    // A separate view over the same store and dictation, built after the retry settled, with no
    // showDictation callback.
    HistoryViewModel::Services services {&session.history, &pasteboard, &toasts, &session.clock};
    services.dictation = &dictation;
    HistoryView tab(services);
    tab.resize(700, 440);
    tab.show();
    // Waits until both rows exist, the earlier entry and the retried one.
    ASSERT_TRUE(test::waitUntil([&] { return tab.row(1) != nullptr; }));
    const HistoryItem result = tab.row(0)->item();
    EXPECT_EQ(result.text, QStringLiteral("Please send the report today and call me after lunch."));
    EXPECT_TRUE(tab.viewModel().details(result).text().contains(QStringLiteral("Kate")));
    const std::optional<QList<HistoryViewModel::Tag>> tags = HistoryViewModel::tags(result);
    ASSERT_TRUE(tags);
    EXPECT_TRUE(std::any_of(tags->cbegin(), tags->cend(),
                            [](const HistoryViewModel::Tag &tag) { return tag.label == QStringLiteral("Writer"); }));
    EXPECT_FALSE(tab.viewModel().offersRetry(result));
    // Expanded so the screenshot shows the full text and tags; the expansion animates.
    tab.viewModel().setExpanded(result.id, true);

    // Screenshots go two levels above the test binary's folder.
    const QString folder = QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral("../../test-artifacts/preferences"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // A dark desktop theme as it reaches the application: every role, not only the main ones.
    QPalette dark;
    const QColor window(40, 40, 42), base(30, 30, 32), text(235, 235, 235), button(58, 58, 60);
    for (const auto &[role, color] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>> {
             {QPalette::Window, window},
             {QPalette::WindowText, text},
             {QPalette::Base, base},
             {QPalette::AlternateBase, window.lighter(115)},
             {QPalette::Text, text},
             {QPalette::Button, button},
             {QPalette::ButtonText, text},
             {QPalette::Highlight, QColor(10, 132, 255)},
             {QPalette::HighlightedText, Qt::white},
             {QPalette::PlaceholderText, QColor(140, 140, 145)},
             {QPalette::Light, button.lighter(150)},
             {QPalette::Midlight, button.lighter(120)},
             {QPalette::Mid, button.darker(120)},
             {QPalette::Dark, button.darker(150)},
             {QPalette::Shadow, Qt::black}})
        dark.setColor(role, color);
    // The current application palette serves as the light theme. The guard restores it when the
    // test leaves, even through an early ASSERT return.
    const QPalette light = QApplication::palette();
    const auto restore = qScopeGuard([light] { QApplication::setPalette(light); });
    for (const auto &[name, palette] :
         {std::pair {QStringLiteral("light"), light}, std::pair {QStringLiteral("dark"), dark}}) {
        // The desktop's theme reaches the application as its palette.
        QApplication::setPalette(palette);
        // Taken once the rows have settled: the expansion animates.
        ASSERT_TRUE(test::waitUntil([&] {
            // Every QVariantAnimation under the tab must be stopped, so the grab shows settled
            // rows.
            const QList<QVariantAnimation *> animations = tab.findChildren<QVariantAnimation *>();
            return std::none_of(animations.cbegin(), animations.cend(), [](const QVariantAnimation *animation) {
                return animation->state() == QAbstractAnimation::Running;
            });
        }));
        test::settle();
        // Renders the tab as it now stands and saves it as a PNG named after the theme.
        const QImage shot = tab.grab().toImage();
        EXPECT_TRUE(shot.save(folder + QStringLiteral("/history-after-retry-") + name + QStringLiteral(".png")));
    }
}

TEST_F(HistoryRetryTest, NoRetryWhileADictationIsUnderWayOrWithoutItsRecording)
{
    const HistoryItem failed = addFailed(QStringLiteral("Hello"));
    // The HUD dictates into another target, as any ordinary dictation would.
    dictation.setTarget(test::editor);
    dictation.startDictation();
    EXPECT_FALSE(vm->isRetryEnabled()) << "not even while the microphone starts";
    ASSERT_TRUE(reaches(DictationState::Kind::listening));
    EXPECT_FALSE(vm->isRetryEnabled());
    const auto recordingController = dictation.sessionController();
    // A retry during listening is ignored: the state stays listening and the controller is the
    // same object, so the recording under way is not replaced.
    vm->retry(failed);
    EXPECT_EQ(dictation.state(), DictationState::listening());
    EXPECT_EQ(dictation.sessionController(), recordingController);
    // The HUD's own retryRecording refuses as well, so the rule does not rest on the history view
    // model alone.
    EXPECT_FALSE(dictation.retryRecording(recording, failed)) << "the view model refuses it too";
    EXPECT_EQ(hudShown, 0);
    dictation.cancelDictation();
    // Cancelling frees the HUD, and retry is enabled again.
    EXPECT_TRUE(vm->isRetryEnabled());

    // The recording went missing: the user is told, and the HUD stays as it was.
    dictation.reset();
    ASSERT_TRUE(QFile::remove(session.history.recordingsFolderPath() + u'/' + *failed.recordingFile));
    // Reading the file fails before anything reaches the HUD, so the service gets nothing and the
    // entry stays exactly as stored.
    vm->retry(failed);
    EXPECT_EQ(dictation.state(), DictationState::idle());
    EXPECT_EQ(hudShown, 0);
    ASSERT_EQ(toasts.shown.size(), 1);
    EXPECT_EQ(toasts.shown.first().message, QStringLiteral("Couldn't read the recording"));
    EXPECT_TRUE(session.service->transcribed.isEmpty());
    EXPECT_EQ(session.history.items(), QList<HistoryItem> {failed});
}

} // namespace
} // namespace quill
