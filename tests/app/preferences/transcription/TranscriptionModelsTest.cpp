// The on-device models through the Transcription tab's view model, over the scripted engine on a
// temporary folder: downloads and what they record, a failed download's alert, deletion and its
// failure, the disk usage, and a download that ends after the tab was closed.
#include "app/preferences/transcription/TranscriptionTabRig.h"

#include <QSignalSpy>

#include <filesystem>

#include <gtest/gtest.h>

namespace quill {
namespace {

using test::TranscriptionTabRig;
using test::waitUntil;
using VM = TranscriptionPreferencesViewModel;
using Model = WhisperKitModel;

class TranscriptionModelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig.placeModel(Model::smallEn);
        rig.changeStt([](STTConfig &s) {
            s.whisperKitModel = Model::smallEn;
            s.whisperKitDownloadedModels = {Model::smallEn};
        });
    }

    // Until the download has ended and its pre-warm has loaded the model.
    bool waitForPrewarm(Model model)
    {
        const QString folder = rig.models.modelFolder(model);
        return waitUntil([&] { return rig.engine.loadedFolders.contains(folder); });
    }

    TranscriptionTabRig rig;
};

TEST_F(TranscriptionModelsTest, DownloadingAnotherModelRecordsItOnceAndLeavesTheActiveOne)
{
    VM vm(rig.config, rig.dependencies());
    rig.engine.downloadGate.hold();
    vm.downloadModel(Model::mediumEn);
    ASSERT_TRUE(waitUntil([&] { return vm.modelRow(Model::mediumEn).state == VM::ModelState::downloading; }));
    EXPECT_TRUE(vm.showsDownloadNotice());
    // A second press while it runs joins the same download.
    vm.downloadModel(Model::mediumEn);
    rig.engine.downloadGate.release();
    ASSERT_TRUE(waitForPrewarm(Model::mediumEn));

    EXPECT_EQ(rig.engine.downloadCount, 1);
    const STTConfig stt = rig.config.sttConfig();
    EXPECT_EQ(stt.whisperKitModel, Model::smallEn);
    EXPECT_EQ(stt.whisperKitDownloadedModels, (QList<Model> {Model::smallEn, Model::mediumEn}));
    EXPECT_EQ(stt.selectedService, STTServiceType::whisperKitLocal);
    const VM::ModelRow medium = vm.modelRow(Model::mediumEn);
    EXPECT_EQ(medium.state, VM::ModelState::downloaded);
    EXPECT_TRUE(medium.showsUseButton);
    EXPECT_FALSE(medium.isActive);
    EXPECT_EQ(medium.diskUsage, QStringLiteral("3 KB"));
    EXPECT_TRUE(vm.modelRow(Model::smallEn).isActive);
    EXPECT_FALSE(vm.showsDownloadNotice());
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("6 KB"));
    EXPECT_FALSE(vm.isShowingModelError());
}

TEST_F(TranscriptionModelsTest, ARepeatedDownloadIsNotRecordedTwice)
{
    // Recorded by the store but gone from the disk.
    rig.changeStt([](STTConfig &s) { s.whisperKitDownloadedModels = {Model::smallEn, Model::baseEn}; });
    VM vm(rig.config, rig.dependencies());
    vm.downloadModel(Model::baseEn);
    ASSERT_TRUE(waitForPrewarm(Model::baseEn));
    // Downloading a model that is complete returns at once.
    vm.downloadModel(Model::smallEn);
    ASSERT_TRUE(waitForPrewarm(Model::smallEn));
    EXPECT_EQ(rig.engine.downloadCount, 1);
    EXPECT_EQ(rig.config.sttConfig().whisperKitDownloadedModels, (QList<Model> {Model::smallEn, Model::baseEn}));
}

TEST_F(TranscriptionModelsTest, AFailedDownloadRaisesTheAlertAndChangesNothing)
{
    rig.engine.downloadFailure = QStringLiteral("the server closed the connection");
    VM vm(rig.config, rig.dependencies());
    const STTConfig before = rig.config.sttConfig();
    const int saves = rig.sttSaves();
    vm.downloadModel(Model::largeV3);
    ASSERT_TRUE(waitUntil([&] { return vm.isShowingModelError(); }));
    EXPECT_EQ(vm.modelErrorText(),
              QStringLiteral("Failed to download Large v3: Failed to download model: "
                             "the server closed the connection"));
    EXPECT_EQ(vm.modelRow(Model::largeV3).state, VM::ModelState::notDownloaded);
    EXPECT_EQ(rig.config.sttConfig(), before);
    EXPECT_EQ(rig.sttSaves(), saves);
    EXPECT_EQ(rig.engine.loadCount, 0);

    // Dismissing keeps the text until the next failure replaces it.
    vm.dismissModelError();
    EXPECT_FALSE(vm.isShowingModelError());
    EXPECT_TRUE(vm.modelErrorMessage().has_value());
}

TEST_F(TranscriptionModelsTest, DeletingAModelRemovesItsFolderAndItsRecord)
{
    rig.placeModel(Model::baseEn, 2000);
    rig.changeStt([](STTConfig &s) { s.whisperKitDownloadedModels = {Model::smallEn, Model::baseEn}; });
    VM vm(rig.config, rig.dependencies());
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("9 KB"));
    const int saves = rig.sttSaves();
    vm.deleteModel(Model::baseEn);
    EXPECT_FALSE(QFileInfo::exists(rig.models.modelFolder(Model::baseEn)));
    EXPECT_EQ(rig.config.sttConfig().whisperKitDownloadedModels, QList<Model> {Model::smallEn});
    EXPECT_EQ(rig.config.sttConfig().whisperKitModel, Model::smallEn);
    EXPECT_EQ(rig.sttSaves(), saves + 1);
    EXPECT_EQ(vm.modelRow(Model::baseEn).state, VM::ModelState::notDownloaded);
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("3 KB"));
    EXPECT_FALSE(vm.isShowingModelError());
}

TEST_F(TranscriptionModelsTest, AFailedDeletionShowsTheSystemsTextAndKeepsTheModel)
{
    rig.placeModel(Model::baseEn);
    rig.changeStt([](STTConfig &s) { s.whisperKitDownloadedModels = {Model::smallEn, Model::baseEn}; });
    VM vm(rig.config, rig.dependencies());
    // Root may remove any folder: the manager's refusal is made here, with the path it would name.
    const QString folder = rig.models.modelFolder(Model::baseEn);
    vm.setModelDeleter([folder](Model) {
        throw std::filesystem::filesystem_error("cannot remove all", std::filesystem::path(folder.toStdString()),
                                                std::make_error_code(std::errc::permission_denied));
    });
    const STTConfig before = rig.config.sttConfig();
    vm.deleteModel(Model::baseEn);
    ASSERT_TRUE(vm.isShowingModelError());
    EXPECT_EQ(vm.modelErrorText(), QStringLiteral("Failed to delete Base (English): Permission denied"));
    EXPECT_EQ(rig.config.sttConfig(), before);
    EXPECT_EQ(vm.modelRow(Model::baseEn).state, VM::ModelState::downloaded);
}

TEST_F(TranscriptionModelsTest, TheTotalCountsOnlyDownloadedModels)
{
    rig.placeModel(Model::tinyEn, 500);
    // A folder missing an entry is not a downloaded model, however large.
    rig.placeModel(Model::largeV3, 50'000'000, 2);
    ASSERT_FALSE(rig.models.downloadedModels().contains(Model::largeV3));
    VM vm(rig.config, rig.dependencies());
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("5 KB"));
    EXPECT_EQ(vm.modelRow(Model::tinyEn).diskUsage, QStringLiteral("2 KB"));
    EXPECT_EQ(vm.modelRow(Model::largeV3).diskUsage, QString());

    // Measured when the set changes, not on every look.
    QFile grown(rig.models.modelFolder(Model::tinyEn) + QStringLiteral("/extra.bin"));
    ASSERT_TRUE(grown.open(QIODevice::WriteOnly));
    grown.write(QByteArray(10'000, 'x'));
    grown.close();
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("5 KB"));
    rig.models.markModelUnavailable(Model::smallEn);
    EXPECT_EQ(vm.totalDiskUsage(), QStringLiteral("12 KB"));
}

TEST_F(TranscriptionModelsTest, ADownloadEndingAfterTheTabClosedIsStillRecordedAndPrewarmed)
{
    auto vm = std::make_unique<VM>(rig.config, rig.dependencies());
    rig.engine.downloadGate.hold();
    vm->downloadModel(Model::mediumEn);
    ASSERT_TRUE(waitUntil([&] { return rig.models.downloadingModels().contains(Model::mediumEn); }));
    vm.reset();
    rig.engine.downloadGate.release();
    ASSERT_TRUE(waitForPrewarm(Model::mediumEn));
    EXPECT_TRUE(rig.config.sttConfig().whisperKitDownloadedModels.contains(Model::mediumEn));
    EXPECT_EQ(rig.config.sttConfig().whisperKitModel, Model::smallEn);

    // A failure after the tab closed has nobody to tell and records nothing.
    rig.engine.downloadFailure = QStringLiteral("gone");
    vm = std::make_unique<VM>(rig.config, rig.dependencies());
    rig.engine.downloadGate.hold();
    vm->downloadModel(Model::largeV3);
    ASSERT_TRUE(waitUntil([&] { return rig.models.downloadingModels().contains(Model::largeV3); }));
    vm.reset();
    rig.engine.downloadGate.release();
    ASSERT_TRUE(waitUntil([&] { return rig.models.downloadingModels().isEmpty(); }));
    EXPECT_FALSE(rig.config.sttConfig().whisperKitDownloadedModels.contains(Model::largeV3));
}

} // namespace
} // namespace quill
