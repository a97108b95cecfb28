// The model manager counts a folder by its engine's list of files: the on-device engine's one
// model file, the three compiled entries of the null engine and of the test fake; and copies
// the shipped tiny model (the fixture standing in for it) only when the engine's list is there.
#include "OnDeviceFixture.h"

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "platform/linux/speech/WhisperModelDownloader.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quill;
using test::runTask;

namespace {

// The entries that the first test expects the null engine and the fake to require.
const QStringList compiledEntries = {QStringLiteral("MelSpectrogram.mlmodelc"), QStringLiteral("AudioEncoder.mlmodelc"),
                                     QStringLiteral("TextDecoder.mlmodelc")};

// Writes a one-byte file for each entry, creating the folder first. An empty list writes nothing
// and creates no folder.
void writeEntries(const QString &folder, const QStringList &entries)
{
    for (const QString &entry : entries) {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(QDir(folder).filePath(entry));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
}

// The variant's folder under the data folder's WhisperKit directory, where the manager is expected
// to look.
QString folderOf(const QString &dataFolder, WhisperKitModel model)
{
    return WhisperEngine::variantFolder(QDir(dataFolder).filePath(QStringLiteral("WhisperKit")), variantName(model));
}

} // namespace

TEST(OnDeviceModelFilesTest, ManagerCountsFoldersByItsEnginesFiles)
{
    QuillWhisperEngine onDevice;
    test::FakeWhisperEngine fake;
    struct Case
    {
        const char *name;
        WhisperEngine &engine;
        QStringList required;
    };
    // Each engine paired with the list it must report. The folder layout below is derived from
    // that list.
    const Case cases[] = {
        {"on-device engine", onDevice, {WhisperModelDownloader::modelFileName}},
        {"null engine", NullWhisperEngine::instance(), compiledEntries},
        {"test fake", fake, compiledEntries},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.engine.requiredModelFiles(), c.required);
        test::TemporaryDataFolder data;
        // base.en complete, small.en lacking the last entry, medium.en holding the other engines'.
        writeEntries(folderOf(data.path(), WhisperKitModel::baseEn), c.required);
        // sliced drops the last entry. For example, the three compiled entries become
        // MelSpectrogram and AudioEncoder, while the single model file becomes an empty list and
        // leaves no folder at all.
        writeEntries(folderOf(data.path(), WhisperKitModel::smallEn), c.required.sliced(0, c.required.size() - 1));
        // medium.en gets the other layout's files, so it is full but in the wrong layout and must
        // not count.
        writeEntries(folderOf(data.path(), WhisperKitModel::mediumEn),
                     c.required == compiledEntries ? QStringList {WhisperModelDownloader::modelFileName}
                                                   : compiledEntries);

        WhisperModelManager manager(c.engine, data.path(), QString());

        // Only base.en counts as downloaded for each engine.
        EXPECT_EQ(manager.downloadedModels(), QSet<WhisperKitModel> {WhisperKitModel::baseEn});
        // The missing list for small.en is exactly the dropped last entry, even in the on-device
        // case, where that folder was never created.
        EXPECT_EQ(manager.missingModelFiles(folderOf(data.path(), WhisperKitModel::smallEn)),
                  QStringList {c.required.last()});
    }
}

TEST(OnDeviceModelFilesTest, ShippedModelIsCopiedWhenItHoldsTheEnginesFile)
{
    struct Case
    {
        const char *name;
        bool shipsModelFile;
        bool expectProvisioned;
    };
    // With only compiled entries shipped, the on-device engine's model file is absent, so nothing
    // is copied.
    const Case cases[] = {
        {"the model file ships", true, true},
        {"only other entries ship", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDataFolder data;
        test::TemporaryDataFolder resources;
        // Where the tiny model ships inside the resources folder.
        const QString shipped
            = QDir(resources.path()).filePath(QStringLiteral("WhisperKitModels/openai_whisper-tiny.en"));
        if (c.shipsModelFile)
            test::installFixtureModel(shipped);
        else
            writeEntries(shipped, compiledEntries);
        QuillWhisperEngine engine;
        WhisperModelManager manager(engine, data.path(), resources.path());
        // Built before provisioning; it is used only for the load in the provisioned case.
        WhisperKitService service(WhisperKitModel::tinyEn, manager, engine, nullptr);

        runTask(manager.provisionBundledModelIfNeeded());

        EXPECT_EQ(manager.downloadedModels().contains(WhisperKitModel::tinyEn), c.expectProvisioned);
        const QString copied
            = QDir(folderOf(data.path(), WhisperKitModel::tinyEn)).filePath(WhisperModelDownloader::modelFileName);
        EXPECT_EQ(QFileInfo::exists(copied), c.expectProvisioned);
        if (c.expectProvisioned) {
            // The copy has the fixture's size, so the whole file arrived.
            EXPECT_EQ(QFileInfo(copied).size(), QFileInfo(test::fixtureModelPath()).size());
            // Loading the copied model proves the engine can use it.
            runTask(service.loadModelIfNeeded(), std::chrono::seconds(60));
            EXPECT_TRUE(service.isModelLoaded());
        }
    }
}
