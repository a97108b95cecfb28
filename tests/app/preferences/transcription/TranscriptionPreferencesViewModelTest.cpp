// The Transcription tab's view model without widgets: which service rows are selected, ready,
// loading or warn; which sections show; what a choice saves; the five model rows in every state;
// the byte-count formatter; the automatic download switch; the remote service's mode and key form.
#include "app/preferences/transcription/TranscriptionTabRig.h"

#include "app/preferences/transcription/ByteCountFormat.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::TranscriptionTabRig;
using test::waitUntil;
using VM = TranscriptionPreferencesViewModel;
using Service = STTServiceType;
using Model = WhisperKitModel;
using Mode = OpenAIWhisperMode;

// One row's flags: selected, ready, loading, warning, as "S R L W" letters or '-'.
std::string flags(const VM::ServiceRow &row)
{
    // Example: a selected row that is not ready and warns gives "S--W"; an unselected ready row
    // gives "-R--".
    std::string text;
    text += row.isSelected ? 'S' : '-';
    text += row.isReady ? 'R' : '-';
    text += row.isLoading ? 'L' : '-';
    text += row.showsWarning ? 'W' : '-';
    return text;
}

// Each case starts a fresh rig and compares all three rows. For example, "subscription, signed
// out" with a key stored still warns, because in backendRouted mode only sign-in counts, not the
// key.
TEST(TranscriptionPreferencesViewModel, ServiceRowsFollowSelectionReadinessAndLoading)
{
    struct Case
    {
        const char *name;
        Service selected;
        bool modelOnDisk; // small.en, the active model
        Mode mode;
        bool signedIn;
        bool openAIKey;
        // Set on the config before the view model is built. In every loading case the selected row
        // shows L and no W.
        bool loading;
        // The three rows in order: on-device, system recognizer, remote.
        const char *expected[3];
    };
    const Case cases[] = {
        {"on-device, model missing",
         Service::whisperKitLocal,
         false,
         Mode::byok,
         false,
         false,
         false,
         {"S--W", "-R--", "----"}},
        {"on-device, model there",
         Service::whisperKitLocal,
         true,
         Mode::byok,
         false,
         false,
         false,
         {"SR--", "-R--", "----"}},
        {"on-device loading, model missing",
         Service::whisperKitLocal,
         false,
         Mode::byok,
         false,
         false,
         true,
         {"S-L-", "-R--", "----"}},
        {"system recognizer", Service::appleSpeech, false, Mode::byok, false, false, false, {"----", "SR--", "----"}},
        {"system recognizer loading",
         Service::appleSpeech,
         true,
         Mode::byok,
         false,
         false,
         true,
         {"-R--", "SRL-", "----"}},
        {"own key missing", Service::openAIWhisper, true, Mode::byok, true, false, false, {"-R--", "-R--", "S--W"}},
        {"own key stored", Service::openAIWhisper, false, Mode::byok, false, true, false, {"----", "-R--", "SR--"}},
        {"subscription, signed out",
         Service::openAIWhisper,
         false,
         Mode::backendRouted,
         false,
         true,
         false,
         {"----", "-R--", "S--W"}},
        {"subscription, signed in",
         Service::openAIWhisper,
         false,
         Mode::backendRouted,
         true,
         false,
         false,
         {"----", "-R--", "SR--"}},
        {"remote loading, signed out",
         Service::openAIWhisper,
         false,
         Mode::backendRouted,
         false,
         false,
         true,
         {"----", "-R--", "S-L-"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionTabRig rig;
        rig.changeStt([&](STTConfig &s) {
            s.selectedService = c.selected;
            s.whisperKitModel = Model::smallEn;
            s.openAIWhisperMode = c.mode;
        });
        // Without this the "model missing" cases leave the active small.en model's folder absent,
        // so the on-device row is not ready.
        if (c.modelOnDisk)
            rig.placeModel(Model::smallEn);
        rig.storeKeys(c.signedIn, c.openAIKey);
        rig.config.setLoadingTranscriptionService(c.loading);
        VM vm(rig.config, rig.dependencies());
        const QList<VM::ServiceRow> rows = vm.serviceRows();
        // The order is fixed: on-device, system recognizer, remote. The system recognizer row is
        // ready in every case.
        ASSERT_EQ(rows.size(), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(flags(rows[i]), c.expected[i]) << "row " << i;
    }
}

TEST(TranscriptionPreferencesViewModel, TheWarningSaysWhatIsMissingWhereSpeechGoesAndWhatToDo)
{
    struct Case
    {
        const char *name;
        Service selected;
        // Whether the stored choice was the user's. With true, a missing model is never replaced
        // and the text says dictations can't be transcribed; with false, a fallback is named.
        bool userSelected;
        bool tinyOnDisk;
        Mode mode;
        bool signedIn;
        bool openAIKey;
        // Each must be in the text, in this order: what is wrong, where speech goes, what to do.
        QStringList says;
    };
    // The default-model cases show the fallback order. A downloaded tiny model wins even when
    // signed in. Otherwise the signed-in service or the user's own key is used, and with neither,
    // the system recognizer.
    const Case cases[] = {
        {"the default model missing, signed in: the service transcribes",
         Service::whisperKitLocal,
         false,
         false,
         Mode::backendRouted,
         true,
         false,
         {"Small (English) is not downloaded", "your speech is sent to the Quillbend service",
          "Download it under All Models"}},
        {"the default model missing, the user's own key",
         Service::whisperKitLocal,
         false,
         false,
         Mode::byok,
         false,
         true,
         {"Small (English) is not downloaded", "sent to OpenAI with your API key", "Download it"}},
        {"the default model missing, the tiny one there",
         Service::whisperKitLocal,
         false,
         true,
         Mode::backendRouted,
         true,
         false,
         {"Small (English) is not downloaded", "on this computer with Tiny (English)", "Download it"}},
        {"the default model missing, no remote route",
         Service::whisperKitLocal,
         false,
         false,
         Mode::backendRouted,
         false,
         false,
         {"Small (English) is not downloaded", "System Speech Recognition", "Download it"}},
        {"the user's model missing: never replaced",
         Service::whisperKitLocal,
         true,
         true,
         Mode::backendRouted,
         true,
         false,
         {"Small (English) is not downloaded", "dictations can't be transcribed", "Download it"}},
        {"subscription, signed out",
         Service::openAIWhisper,
         true,
         false,
         Mode::backendRouted,
         false,
         false,
         {"not signed in", "can't be transcribed", "Sign in under Account"}},
        {"own key missing",
         Service::openAIWhisper,
         true,
         false,
         Mode::byok,
         true,
         false,
         {"No OpenAI API key", "can't be transcribed", "Enter your key"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionTabRig rig;
        rig.changeStt([&](STTConfig &s) {
            s.selectedService = c.selected;
            s.userSelectedService = c.userSelected;
            s.whisperKitModel = Model::smallEn;
            s.openAIWhisperMode = c.mode;
        });
        if (c.tinyOnDisk)
            rig.placeModel(Model::tinyEn);
        rig.storeKeys(c.signedIn, c.openAIKey);
        VM vm(rig.config, rig.dependencies());
        // The row index is the service's position in allCases, which matches the order of
        // serviceRows.
        const VM::ServiceRow row = vm.serviceRows().at(int(allCases<Service>().indexOf(c.selected)));
        ASSERT_TRUE(row.showsWarning);
        // The search starts after the previous match, so the parts must appear in the listed
        // order. A missing part gives -1, which fails EXPECT_GE, and std::max keeps `at` from
        // going back.
        qsizetype at = 0;
        for (const QString &part : c.says) {
            const qsizetype found = row.warningText.indexOf(part, at);
            EXPECT_GE(found, at) << qPrintable(part) << " in: " << qPrintable(row.warningText);
            at = std::max(at, found);
        }
    }

    // Ready, or not selected: nothing to explain.
    TranscriptionTabRig rig;
    rig.changeStt([](STTConfig &s) {
        s.selectedService = Service::whisperKitLocal;
        s.whisperKitModel = Model::smallEn;
    });
    rig.placeModel(Model::smallEn);
    VM vm(rig.config, rig.dependencies());
    for (const VM::ServiceRow &row : vm.serviceRows())
        EXPECT_TRUE(row.warningText.isEmpty()) << qPrintable(row.title);
}

TEST(TranscriptionPreferencesViewModel, ServiceRowsCarryTheirTextsAndNetworkMarks)
{
    TranscriptionTabRig rig;
    // A default rig is enough, since titles, descriptions and network marks do not depend on the
    // config.
    VM vm(rig.config, rig.dependencies());
    const QList<VM::ServiceRow> rows = vm.serviceRows();
    ASSERT_EQ(rows.size(), 3);
    struct Expected
    {
        Service service;
        const char *title;
        const char *description;
        bool network;
    };
    const Expected expected[] = {
        {Service::whisperKitLocal, "WhisperKit (Local)", "On-device, private", false},
        // PocketSphinx runs locally: no network mark.
        {Service::appleSpeech, "System Speech Recognition", "Built-in, on-device", false},
        {Service::openAIWhisper, "OpenAI Whisper API", "Highest quality", true},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].service, expected[i].service);
        EXPECT_EQ(rows[i].title, QString::fromUtf8(expected[i].title));
        EXPECT_EQ(rows[i].description, QString::fromUtf8(expected[i].description));
        EXPECT_EQ(rows[i].hasNetworkMark, expected[i].network);
    }
}

TEST(TranscriptionPreferencesViewModel, ReadinessFollowsPublishedChangesAtOnce)
{
    TranscriptionTabRig rig;
    rig.changeStt([](STTConfig &s) { s.selectedService = Service::whisperKitLocal; });
    VM vm(rig.config, rig.dependencies());
    // The spy shows the view model signals changes it was never asked to make.
    QSignalSpy changed(&vm, &VM::changed);
    EXPECT_TRUE(vm.serviceRows()[0].showsWarning);
    // The active model's download completes: the warning goes without any action.
    rig.placeModel(Model::smallEn);
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_FALSE(vm.serviceRows()[0].showsWarning);

    // The remote service in own-key mode follows the published key, both ways.
    rig.changeStt([](STTConfig &s) {
        s.selectedService = Service::openAIWhisper;
        s.openAIWhisperMode = Mode::byok;
    });
    EXPECT_TRUE(vm.serviceRows()[2].showsWarning);
    rig.storeKeys(false, true);
    EXPECT_FALSE(vm.serviceRows()[2].showsWarning);
    changed.clear();
    // The key is removed through the manager directly, not through removeKey, so the view model
    // must react to the published change.
    test::runTask(rig.auth.removeOpenAIKey());
    EXPECT_FALSE(changed.isEmpty());
    EXPECT_TRUE(vm.serviceRows()[2].showsWarning);
}

TEST(TranscriptionPreferencesViewModel, SectionsFollowTheSelectedService)
{
    using S = VM::Section;
    struct Case
    {
        Service service;
        QList<S> sections;
    };
    const Case cases[] = {
        {Service::whisperKitLocal, {S::transcriptionService, S::whisperKitModels, S::vocabulary}},
        {Service::appleSpeech, {S::transcriptionService, S::vocabulary}},
        {Service::openAIWhisper, {S::transcriptionService, S::openAIWhisperSettings, S::vocabulary}},
    };
    TranscriptionTabRig rig;
    // One view model serves all three cases; each change goes through the config only.
    VM vm(rig.config, rig.dependencies());
    for (const Case &c : cases) {
        SCOPED_TRACE(toRaw(c.service).toStdString());
        // Wherever the choice was made: here, or in the status menu.
        rig.changeStt([&](STTConfig &s) { s.selectedService = c.service; });
        EXPECT_EQ(vm.sections(), c.sections);
    }
}

TEST(TranscriptionPreferencesViewModel, ChoosingAServiceSavesItAsTheUsersChoiceEvenWhenAlreadySelected)
{
    for (const Service service : allCases<Service>()) {
        for (const bool alreadySelected : {false, true}) {
            SCOPED_TRACE(toRaw(service).toStdString() + (alreadySelected ? " again" : ""));
            TranscriptionTabRig rig;
            rig.changeStt([&](STTConfig &s) {
                // When not already selected, the start is appleSpeech. The skip below drops the
                // pair where that start would already be the chosen service, since the
                // alreadySelected pass covers it.
                s.selectedService = alreadySelected ? service : Service::appleSpeech;
                s.userSelectedService = false;
            });
            if (!alreadySelected && service == Service::appleSpeech)
                continue;
            VM vm(rig.config, rig.dependencies());
            const int before = rig.sttSaves();
            vm.selectService(service);
            EXPECT_EQ(rig.config.sttConfig().selectedService, service);
            EXPECT_TRUE(rig.config.sttConfig().userSelectedService);
            EXPECT_EQ(rig.sttSaves(), before + 1);
            // Parsing the raw stored JSON proves the choice reached the key-value store, not only
            // the in-memory config.
            const STTConfig stored = STTConfig::fromJson(*rig.defaults.value(AppConfigStore::sttConfigKey));
            EXPECT_EQ(stored.selectedService, service);
            EXPECT_TRUE(stored.userSelectedService);
            // Nothing is loaded or downloaded for it.
            EXPECT_EQ(rig.engine.loadCount, 0);
            EXPECT_EQ(rig.engine.downloadCount, 0);
            // Choosing again saves again.
            vm.selectService(service);
            EXPECT_EQ(rig.sttSaves(), before + 2);
        }
    }
}

TEST(TranscriptionPreferencesViewModel, VocabularySwitchSavesOnEveryChangeButNotOnDisplay)
{
    TranscriptionTabRig rig;
    GlobalDefaults startValue = rig.config.globalDefaults();
    startValue.learnVocabularyHints = true;
    rig.config.setGlobalDefaults(startValue);
    VM vm(rig.config, rig.dependencies());
    // Building the view model and reading the switch write nothing.
    EXPECT_EQ(rig.defaultsSaves(), 0);
    EXPECT_TRUE(vm.learnVocabularyHints());

    struct Step
    {
        const char *name;
        std::function<void()> act;
        bool stored;
        int saves;
    };
    // The saves column is the running total after each step. Repeating "off" adds none. The value
    // set elsewhere is read back at once, and changing another default leaves the total at 2.
    const Step steps[] = {
        {"switched off", [&] { vm.setLearnVocabularyHints(false); }, false, 1},
        {"switched off again", [&] { vm.setLearnVocabularyHints(false); }, false, 1},
        {"switched on elsewhere",
         [&] {
             GlobalDefaults d = rig.config.globalDefaults();
             d.learnVocabularyHints = true;
             rig.config.setGlobalDefaults(d);
         },
         true, 2},
        {"another default changed elsewhere",
         [&] {
             GlobalDefaults d = rig.config.globalDefaults();
             d.snippetsEnabled = !d.snippetsEnabled;
             rig.config.setGlobalDefaults(d);
         },
         true, 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(vm.learnVocabularyHints(), step.stored);
        EXPECT_EQ(rig.defaultsSaves(), step.saves);
        const GlobalDefaults stored
            = GlobalDefaults::fromJson(rig.defaults.value(AppConfigStore::globalDefaultsKey).value_or("{}"));
        if (step.saves > 0) {
            EXPECT_EQ(stored.learnVocabularyHints, step.stored);
        }
    }
}

TEST(TranscriptionPreferencesViewModel, ModelsShowNameSizeRatingsAndTheRecommendedBadge)
{
    struct Expected
    {
        Model model;
        const char *name;
        const char *size;
        int speed;
        int quality;
        bool recommended;
    };
    // tiny.en's size is the catalogue's record of the file we fetch.
    const Expected expected[] = {
        {Model::tinyEn, "Tiny (English)", "77.7 MB", 5, 1, false},
        {Model::baseEn, "Base (English)", "142 MB", 4, 2, false},
        {Model::smallEn, "Small (English)", "466 MB", 3, 3, true},
        {Model::mediumEn, "Medium (English)", "1.5 GB", 2, 4, false},
        {Model::largeV3, "Large v3", "3.1 GB", 1, 5, false},
    };
    TranscriptionTabRig rig;
    VM vm(rig.config, rig.dependencies());
    const QList<VM::ModelRow> rows = vm.modelRows();
    // Rows follow catalogue order from smallest to largest. The speed dots fall from 5 to 1 as
    // quality rises from 1 to 5, and only small.en is recommended.
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].model, expected[i].model);
        EXPECT_EQ(rows[i].displayName, QString::fromUtf8(expected[i].name));
        EXPECT_EQ(rows[i].nominalSize, QString::fromUtf8(expected[i].size));
        EXPECT_EQ(rows[i].speedDots, expected[i].speed);
        EXPECT_EQ(rows[i].qualityDots, expected[i].quality);
        EXPECT_EQ(rows[i].isRecommended, expected[i].recommended);
    }
}

TEST(TranscriptionPreferencesViewModel, ModelRowsInEveryState)
{
    using State = VM::ModelState;
    // Each setup targets the medium.en row. Only "active" makes medium.en the active model; every
    // other case keeps small.en active.
    enum class Setup { absent, downloading, downloaded, active, downloadedAndDownloadingAgain };
    struct Case
    {
        const char *name;
        Setup setup;
        State state;
        bool downloaded;
        bool downloading;
        bool active;
        bool use;
        bool deleteEnabled;
        const char *tooltip;
        const char *diskUsage;
        bool notice;
    };
    // Example: the "active" row is downloaded but shows no Use button and has delete disabled,
    // with its own tooltip. Disk usage is empty whenever no folder is placed.
    const Case cases[] = {
        {"absent", Setup::absent, State::notDownloaded, false, false, false, false, true, "Delete this model", "",
         false},
        {"downloading", Setup::downloading, State::downloading, false, true, false, false, true, "Delete this model",
         "", true},
        {"downloaded", Setup::downloaded, State::downloaded, true, false, false, true, true, "Delete this model",
         "3 KB", false},
        {"active", Setup::active, State::downloaded, true, false, true, false, false, "Cannot delete the active model",
         "3 KB", false},
        {"downloaded and downloading again", Setup::downloadedAndDownloadingAgain, State::downloading, true, true,
         false, false, true, "Delete this model", "3 KB", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionTabRig rig;
        rig.changeStt(
            [&](STTConfig &s) { s.whisperKitModel = c.setup == Setup::active ? Model::mediumEn : Model::smallEn; });
        VM vm(rig.config, rig.dependencies());
        // The view model exists before any folder or download appears, so every row reflects a
        // change made after construction.
        switch (c.setup) {
        case Setup::absent:
            break;
        case Setup::downloaded:
        case Setup::active:
            rig.placeModel(Model::mediumEn);
            break;
        case Setup::downloading:
        case Setup::downloadedAndDownloadingAgain:
            // Holding the gate keeps the fake engine's download running, so the downloading state
            // can be read mid-download.
            rig.engine.downloadGate.hold();
            vm.downloadModel(Model::mediumEn);
            ASSERT_TRUE(waitUntil([&] { return rig.models.downloadingModels().contains(Model::mediumEn); }));
            // Placing the folder during a held download makes downloaded and downloading both
            // true. The state still reads downloading, while the disk usage shows 3 KB.
            if (c.setup == Setup::downloadedAndDownloadingAgain)
                rig.placeModel(Model::mediumEn);
            break;
        }
        const VM::ModelRow row = vm.modelRow(Model::mediumEn);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.isDownloaded, c.downloaded);
        EXPECT_EQ(row.isDownloading, c.downloading);
        EXPECT_EQ(row.isActive, c.active);
        EXPECT_EQ(row.showsUseButton, c.use);
        EXPECT_EQ(row.isDeleteEnabled, c.deleteEnabled);
        EXPECT_EQ(row.deleteToolTip, QString::fromUtf8(c.tooltip));
        EXPECT_EQ(row.diskUsage, QString::fromUtf8(c.diskUsage));
        EXPECT_EQ(row.isRecommended, false);
        EXPECT_EQ(vm.showsDownloadNotice(), c.notice);
        EXPECT_EQ(vm.activeModel(), c.setup == Setup::active ? Model::mediumEn : Model::smallEn);
        // Only the two downloading setups hold the gate. Their download and its pre-warm load must
        // finish before the rig is destroyed.
        if (rig.engine.downloadGate.isHeld()) {
            // Let the download and its pre-warm end before the rig goes.
            rig.engine.downloadGate.release();
            EXPECT_TRUE(
                waitUntil([&] { return rig.models.downloadingModels().isEmpty() && rig.engine.loadCount > 0; }));
        }
    }
}

TEST(TranscriptionPreferencesViewModel, UseMakesAModelActiveAsTheUsersChoiceAndLoadsNothing)
{
    TranscriptionTabRig rig;
    rig.placeModel(Model::baseEn);
    // Starting from false shows that useModel sets userSelectedService.
    rig.changeStt([](STTConfig &s) { s.userSelectedService = false; });
    VM vm(rig.config, rig.dependencies());
    const int before = rig.sttSaves();
    vm.useModel(Model::baseEn);
    EXPECT_EQ(rig.config.sttConfig().whisperKitModel, Model::baseEn);
    EXPECT_TRUE(rig.config.sttConfig().userSelectedService);
    EXPECT_EQ(rig.sttSaves(), before + 1);
    EXPECT_EQ(rig.engine.loadCount, 0);
    const VM::ModelRow row = vm.modelRow(Model::baseEn);
    EXPECT_TRUE(row.isActive);
    EXPECT_FALSE(row.showsUseButton);
}

// Decimal units in steps of 1000: KB with no decimals, MB with one, GB with two, trailing zeros
// dropped. For example, 999,500 is 999.5 KB, which rounds to 1000 and so reads "1 MB";
// 2,005,000,000 is 2.005 GB and reads "2.01 GB". Negatives read "0 bytes".
TEST(ByteCountFormat, DecimalUnitsWithTheirOwnPrecision)
{
    struct Case
    {
        qint64 bytes;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {3000, "3 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"}, // 1,000 KB rounded is the next unit
        {1'000'000, "1 MB"},
        {1'050'000, "1.1 MB"},
        {77'704'715, "77.7 MB"},
        {142'000'000, "142 MB"},
        {466'000'000, "466 MB"},
        {999'960'000, "1 GB"},
        {1'500'000'000, "1.5 GB"},
        {1'234'567'890, "1.23 GB"},
        {3'100'000'000, "3.1 GB"},
        {2'005'000'000, "2.01 GB"},
        {1'000'000'000'000, "1 TB"},
        {-5, "0 bytes"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatByteCount(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(TranscriptionPreferencesViewModel, AutoDownloadSwitchMapsTheStateBothWays)
{
    using A = AutoDownloadState;
    struct Case
    {
        A start;
        bool shownOn;
        bool set;
        A stored;
        int saves;
    };
    // The switch shows on for every state except optedOut. Turning it off stores optedOut, and
    // turning it on from optedOut stores pending. Setting the value already shown saves nothing,
    // so completed stays completed.
    const Case cases[] = {
        {A::pending, true, false, A::optedOut, 1},   {A::inProgress, true, false, A::optedOut, 1},
        {A::completed, true, false, A::optedOut, 1}, {A::skipped, true, false, A::optedOut, 1},
        {A::failed, true, false, A::optedOut, 1},    {A::optedOut, false, true, A::pending, 1},
        {A::completed, true, true, A::completed, 0}, {A::optedOut, false, false, A::optedOut, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(toRaw(c.start).toStdString() + (c.set ? " on" : " off"));
        TranscriptionTabRig rig;
        rig.changeStt([&](STTConfig &s) { s.autoDownloadState = c.start; });
        VM vm(rig.config, rig.dependencies());
        EXPECT_EQ(vm.isAutoDownloadEnabled(), c.shownOn);
        vm.setAutoDownloadEnabled(c.set);
        EXPECT_EQ(rig.config.sttConfig().autoDownloadState, c.stored);
        EXPECT_EQ(rig.sttSaves(), c.saves);
    }
    // Off and on again from completed: pending, whatever it was.
    TranscriptionTabRig rig;
    rig.changeStt([](STTConfig &s) { s.autoDownloadState = A::completed; });
    VM vm(rig.config, rig.dependencies());
    vm.setAutoDownloadEnabled(false);
    vm.setAutoDownloadEnabled(true);
    EXPECT_EQ(rig.config.sttConfig().autoDownloadState, A::pending);
    EXPECT_EQ(rig.sttSaves(), 2);
}

TEST(TranscriptionPreferencesViewModel, ModeChangeSavesAndLeavesTheServiceChoiceAlone)
{
    for (const Mode mode : {Mode::byok, Mode::backendRouted}) {
        SCOPED_TRACE(toRaw(mode).toStdString());
        TranscriptionTabRig rig;
        rig.changeStt([&](STTConfig &s) {
            s.selectedService = Service::openAIWhisper;
            s.userSelectedService = false;
            // Starting from the other mode makes each set a real change. userSelectedService must
            // stay false after it.
            s.openAIWhisperMode = mode == Mode::byok ? Mode::backendRouted : Mode::byok;
        });
        VM vm(rig.config, rig.dependencies());
        vm.setOpenAIWhisperMode(mode);
        EXPECT_EQ(vm.openAIWhisperMode(), mode);
        EXPECT_EQ(rig.config.sttConfig().openAIWhisperMode, mode);
        EXPECT_EQ(rig.config.sttConfig().selectedService, Service::openAIWhisper);
        EXPECT_FALSE(rig.config.sttConfig().userSelectedService);
        EXPECT_EQ(rig.sttSaves(), 1);
    }
}

TEST(TranscriptionPreferencesViewModel, SaveIsOfferedOnlyForTypedText)
{
    TranscriptionTabRig rig;
    VM vm(rig.config, rig.dependencies());
    struct Step
    {
        const char *typed;
        bool enabled;
    };
    // A lone blank enables Save, because this check only looks for typed text; blanks are refused
    // later, when the key is sent.
    for (const Step &step : {Step {"", false}, Step {"s", true}, Step {" ", true}, Step {"", false}}) {
        SCOPED_TRACE(step.typed);
        vm.setOpenAIKeyInput(QString::fromUtf8(step.typed));
        EXPECT_EQ(vm.isSaveEnabled(), step.enabled);
        EXPECT_EQ(vm.saveButtonTitle(), QStringLiteral("Save"));
    }
    // Nothing to send: pressing it does nothing.
    vm.saveKey();
    EXPECT_FALSE(vm.isValidatingKey());
    EXPECT_TRUE(rig.openAI.requests().isEmpty());
}

} // namespace
} // namespace quill
