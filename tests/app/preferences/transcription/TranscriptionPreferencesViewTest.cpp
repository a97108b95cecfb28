// The Transcription tab's widgets over its view model, offscreen: a whole-row click selects,
// updates happen in place (typed key, focus and the open list survive a published change), the
// list's toggle, the key form's states and the model-error alert.
#include "app/preferences/transcription/TranscriptionTabRig.h"

#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/transcription/ServiceOptionRow.h"
#include "app/preferences/transcription/TranscriptionPreferencesView.h"
#include "app/preferences/transcription/WhisperKitModelRow.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;
using test::TranscriptionTabRig;
using test::waitUntil;
using Service = STTServiceType;
using Model = WhisperKitModel;

// Each test gets a fresh rig and view. The view is declared after the rig, so it is destroyed
// first, before the config and dependencies it was built over.
class TranscriptionPreferencesViewTest : public ::testing::Test
{
protected:
    // Selects the service without a save and only then builds the view, so the view opens on that
    // service. The assertion inside this void helper ends only the helper, and the calling test
    // carries on. Every use of view must come after this, because view is null until then.
    void show(Service service)
    {
        rig.changeStt([&](STTConfig &s) { s.selectedService = service; });
        view = std::make_unique<TranscriptionPreferencesView>(rig.config, rig.dependencies());
        view->resize(660, 900);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // isVisibleTo asks whether the widget would be visible whenever the view is. A widget inside a
    // hidden section or row therefore counts as hidden, even while the view is on screen.
    bool shown(QWidget *widget) const { return widget->isVisibleTo(view.get()); }

    TranscriptionTabRig rig;
    std::unique_ptr<TranscriptionPreferencesView> view;
};

TEST_F(TranscriptionPreferencesViewTest, ClickingAnywhereOnARowSelectsItsService)
{
    show(Service::whisperKitLocal);
    ServiceOptionRow *row = view->serviceRow(Service::openAIWhisper);
    // The empty space between the texts and the marks.
    const QPoint gap(row->width() * 2 / 3, row->height() / 2);
    // The click must land on the row itself. If a child widget sat at this point, the child would
    // receive the click and the test would no longer cover the row's own handling.
    ASSERT_EQ(row->childAt(gap), nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, gap);
    EXPECT_EQ(rig.config.sttConfig().selectedService, Service::openAIWhisper);
    EXPECT_TRUE(rig.config.sttConfig().userSelectedService);
    EXPECT_TRUE(shown(view->section(TranscriptionPreferencesView::Section::openAIWhisperSettings)));
    EXPECT_FALSE(shown(view->section(TranscriptionPreferencesView::Section::whisperKitModels)));
    // A click on its title counts as well, also when it is already selected.
    const int saves = rig.sttSaves();
    // The row is already selected here, yet clicking its title still writes the transcription
    // settings exactly once, which the saves counter shows.
    QTest::mouseClick(row, Qt::LeftButton, {}, row->titleLabel()->geometry().center());
    EXPECT_EQ(rig.sttSaves(), saves + 1);
    EXPECT_TRUE(shown(row->warningMark()));
    EXPECT_FALSE(shown(row->loadingMark()));
    EXPECT_TRUE(shown(row->networkMark()));
    // The network mark is expected only on the OpenAI row; Apple Speech's row shows none.
    EXPECT_FALSE(shown(view->serviceRow(Service::appleSpeech)->networkMark()));
}

TEST_F(TranscriptionPreferencesViewTest, APublishedChangeUpdatesInPlaceKeepingTypedTextFocusAndTheOpenList)
{
    show(Service::openAIWhisper);
    // Switching to bring-your-own-key mode through the store, not the widgets, is what makes the
    // key form appear.
    STTConfig stt = rig.config.sttConfig();
    stt.openAIWhisperMode = OpenAIWhisperMode::byok;
    rig.config.setSttConfig(stt);
    QLineEdit *field = view->keyField();
    // The window is activated before setFocus so the field can actually take focus on platforms
    // that allow it.
    view->activateWindow();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("sk-typed"));
    EXPECT_TRUE(view->saveKeyButton()->isEnabled());

    // The same widgets before and after a store change and a sign-in elsewhere.
    rig.config.setLoadingTranscriptionService(true);
    // Only the service key is stored and loaded, standing in for a sign-in elsewhere; no OpenAI
    // key is added. The pointer comparison after it proves the field was updated in place rather
    // than rebuilt.
    rig.storeKeys(true, false);
    EXPECT_EQ(view->keyField(), field);
    EXPECT_EQ(field->text(), QStringLiteral("sk-typed"));
    // Focus is checked only when the platform gave the application a focus window. Without one,
    // hasFocus is false whatever the view does.
    EXPECT_TRUE(field->hasFocus() || !QApplication::focusWindow());
    EXPECT_TRUE(shown(view->serviceLoadingLine()));
    EXPECT_TRUE(shown(view->serviceRow(Service::openAIWhisper)->loadingMark()));
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("sk-..."));
    EXPECT_EQ(view->keyringCaption()->text(), QStringLiteral("Your API key is stored securely in the system keyring"));

    // The mode shows its own line; the typed key waits unchanged for the way back.
    view->modeButton(OpenAIWhisperMode::backendRouted)->click();
    EXPECT_EQ(rig.config.sttConfig().openAIWhisperMode, OpenAIWhisperMode::backendRouted);
    EXPECT_FALSE(shown(view->keyEntryForm()));
    EXPECT_EQ(view->subscriptionStatusLabel()->text(), QStringLiteral("Ready to use with your Quillbend subscription"));
    view->modeButton(OpenAIWhisperMode::byok)->click();
    EXPECT_TRUE(shown(view->keyEntryForm()));
    EXPECT_EQ(field->text(), QStringLiteral("sk-typed"));

    // The open model list survives downloads finishing elsewhere.
    rig.changeStt([](STTConfig &s) { s.selectedService = Service::whisperKitLocal; });
    view->modelListToggle()->click();
    ASSERT_TRUE(shown(view->modelList()));
    WhisperKitModelRow *base = view->modelRow(Model::baseEn);
    // With the defaults, the rig writes 3 entries of 1000 bytes, 3000 bytes in all. The row and
    // the total therefore both read "3 KB", since this is the only model in the test's folder.
    rig.placeModel(Model::baseEn);
    EXPECT_TRUE(shown(view->modelList()));
    EXPECT_EQ(view->modelRow(Model::baseEn), base);
    EXPECT_TRUE(shown(base->useButton()));
    EXPECT_FALSE(shown(base->downloadButton()));
    EXPECT_EQ(base->diskUsageLabel()->text(), QStringLiteral("3 KB"));
    EXPECT_EQ(view->totalDiskUsageLabel()->text(), QStringLiteral("Total: 3 KB"));
}

TEST_F(TranscriptionPreferencesViewTest, TheModelListStartsClosedAndItsTitleOpensIt)
{
    // The model is placed before the view exists, so the view starts with it downloaded. Small
    // (English) is also the model the rig's on-device service was built with, which is why it
    // shows as active.
    rig.placeModel(Model::smallEn);
    show(Service::whisperKitLocal);
    EXPECT_FALSE(shown(view->modelList()));
    EXPECT_EQ(view->activeModelLabel()->text(), QStringLiteral("Small (English)"));
    EXPECT_TRUE(shown(view->activeModelBadge()));
    QToolButton *toggle = view->modelListToggle();
    EXPECT_EQ(toggle->text(), QStringLiteral("All Models"));
    // On the text, not the arrow.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(toggle->width() - 8, toggle->height() / 2));
    // Both the view model's flag and the widget are checked, so the click must reach the view
    // model and the list must follow it.
    EXPECT_TRUE(view->viewModel().isModelListExpanded());
    EXPECT_TRUE(shown(view->modelList()));
    WhisperKitModelRow *small = view->modelRow(Model::smallEn);
    EXPECT_TRUE(shown(small->activeBadge()));
    EXPECT_TRUE(shown(small->recommendedBadge()));
    EXPECT_FALSE(shown(small->useButton()));
    // The active model's delete button stays visible but disabled, and its tooltip gives the
    // reason.
    EXPECT_FALSE(small->deleteButton()->isEnabled());
    EXPECT_EQ(small->deleteButton()->toolTip(), QStringLiteral("Cannot delete the active model"));
    EXPECT_FALSE(shown(view->modelRow(Model::largeV3)->recommendedBadge()));
    // A plain click, at the toggle's centre, closes the list again.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(shown(view->modelList()));
}

TEST_F(TranscriptionPreferencesViewTest, AFailedDownloadOpensTheAlertWhichOnlyDismisses)
{
    // The failure is set before any download starts, so the first download attempt fails with this
    // message.
    rig.engine.downloadFailure = QStringLiteral("no route to host");
    show(Service::whisperKitLocal);
    view->modelListToggle()->click();
    view->modelRow(Model::mediumEn)->downloadButton()->click();
    // The alert is awaited because the download's failure arrives after the click returns. Its
    // text wraps the engine's message in two prefixes: the model's name, then the manager's own
    // wording.
    ASSERT_TRUE(waitUntil([&] { return view->modelErrorAlert() != nullptr && view->modelErrorAlert()->isVisible(); }));
    QMessageBox *alert = view->modelErrorAlert();
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Model Error"));
    EXPECT_EQ(alert->text(),
              QStringLiteral("Failed to download Medium (English): Failed to download model: no route to host"));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));
    // The single button has the reject role, so dismissing the alert is the only action it offers.
    EXPECT_EQ(alert->buttonRole(alert->buttons().first()), QMessageBox::RejectRole);
    alert->buttons().first()->click();
    // Dismissing clears the view model's error flag, and the row offers the download again.
    EXPECT_TRUE(waitUntil([&] { return !view->viewModel().isShowingModelError(); }));
    EXPECT_TRUE(shown(view->modelRow(Model::mediumEn)->downloadButton()));
}

TEST_F(TranscriptionPreferencesViewTest, TheKeyFormFollowsTheCheckAndTheStoredKey)
{
    // The fake OpenAI answers the key check with 200, but only after a 200 ms pause before the
    // head. That pause keeps the validating state on screen long enough to check the button's text
    // and its disabled state.
    rig.openAI.setHandler("GET", "/v1/models", [](const RecordedRequest &) {
        FakeResponse response = FakeResponse::json(200, QByteArray("{}"));
        response.pauseBeforeHead = 200ms;
        return response;
    });
    rig.changeStt([](STTConfig &s) { s.openAIWhisperMode = OpenAIWhisperMode::byok; });
    show(Service::openAIWhisper);
    EXPECT_FALSE(view->saveKeyButton()->isEnabled());
    EXPECT_FALSE(shown(view->keyErrorLabel()));
    QTest::keyClicks(view->keyField(), QStringLiteral("sk-widget"));
    // Return in the field sends nothing.
    QTest::keyClick(view->keyField(), Qt::Key_Return);
    EXPECT_FALSE(view->viewModel().isValidatingKey());
    view->saveKeyButton()->click();
    EXPECT_EQ(view->saveKeyButton()->text(), QStringLiteral("Validating..."));
    EXPECT_FALSE(view->saveKeyButton()->isEnabled());
    EXPECT_TRUE(view->keyField()->isEnabled());
    // After the check succeeds, the configured-key line replaces the form and the typed key is
    // cleared from the field.
    ASSERT_TRUE(waitUntil([&] { return shown(view->configuredKeyLine()); }));
    EXPECT_FALSE(shown(view->keyEntryForm()));
    EXPECT_EQ(view->keyField()->text(), QString());

    // Removal from the keyring is made to fail. The form comes back at once, and the keyring error
    // shows up later, once the removal has failed.
    rig.secrets.failRemovals = true;
    view->removeKeyButton()->click();
    EXPECT_TRUE(shown(view->keyEntryForm()));
    ASSERT_TRUE(waitUntil([&] { return shown(view->keyErrorLabel()); }));
    EXPECT_EQ(view->keyErrorLabel()->text(), QStringLiteral("Keyring error: -1"));
}

TEST_F(TranscriptionPreferencesViewTest, SwitchesWriteTheStoreAndFollowIt)
{
    show(Service::whisperKitLocal);
    // The count is taken after the view is built, so whatever the view saves at start-up does not
    // count.
    const int defaultsSaves = rig.defaultsSaves();
    EXPECT_TRUE(view->learnVocabularySwitch()->isChecked());
    view->learnVocabularySwitch()->click();
    EXPECT_FALSE(rig.config.globalDefaults().learnVocabularyHints);
    EXPECT_EQ(rig.defaultsSaves(), defaultsSaves + 1);
    view->autoDownloadSwitch()->click();
    EXPECT_EQ(rig.config.sttConfig().autoDownloadState, AutoDownloadState::optedOut);
    // A failed auto-download still leaves the switch on, unlike the opted-out state the switch
    // click wrote above.
    rig.changeStt([](STTConfig &s) { s.autoDownloadState = AutoDownloadState::failed; });
    EXPECT_TRUE(view->autoDownloadSwitch()->isChecked());
}

} // namespace
} // namespace quill
