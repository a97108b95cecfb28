// The on-device models on disk: the scan, downloads (coalesced, checked, replacing broken
// folders), deletion, the shipped tiny model's copy and disk usage, on a temporary data folder.
#include "speech/WhisperModelManager.h"
#include "speech/TranscriptionError.h"

#include "support/FakeWhisperEngine.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace quill;
using test::runTask;

namespace {

// Each test builds a WhisperModelManager over temporary data and resources folders and a fake
// engine, seeding model folders on disk through helpers that compute the same paths the manager
// uses. Seeding happens before the manager exists, since the scan test shows that a new manager
// reports folders already complete. Downloads go through the fake engine, whose downloadCount,
// downloadGate, downloadEntries and downloadFailure let a test count, hold back, truncate or fail
// them. runTask drives each download or provisioning coroutine to its end, so the checks after it
// see the finished state. allEntries is the engine's list of required entries, and a folder
// holding all of them counts as complete.
const QStringList allEntries = test::FakeWhisperEngine().requiredModelFiles();

void writeFile(const QString &path, qsizetype size)
{
    // Creates the parent folders first, so a nested path such as an entry's coremldata.bin can be
    // written in one call. The ASSERT_TRUE below ends only this helper, not the calling test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

void makeModel(const QString &folder, const QStringList &entries)
{
    // Each entry becomes a folder holding a 10-byte file, enough for the scan to see the entry as
    // present.
    for (const QString &entry : entries)
        writeFile(QDir(folder).filePath(entry + QStringLiteral("/coremldata.bin")), 10);
}

class WhisperModelManagerTest : public ::testing::Test
{
protected:
    // The folder a manager over the test's data folder gives the model, made before the manager.
    QString folderOf(WhisperKitModel model) const
    {
        // Computed without a manager, so a test can lay out a folder before the manager is
        // constructed and scans it.
        return WhisperEngine::variantFolder(QDir(data.path()).filePath(QStringLiteral("WhisperKit")),
                                            variantName(model));
    }

    std::unique_ptr<WhisperModelManager> makeManager()
    {
        return std::make_unique<WhisperModelManager>(engine, data.path(), resources.path());
    }

    QString shippedTinyModel() const
    {
        return QDir(resources.path()).filePath(QStringLiteral("WhisperKitModels/openai_whisper-tiny.en"));
    }

    // Entries of the models directory whose names start with a dot: staging leftovers.
    QStringList hiddenLeftovers(const WhisperModelManager &manager) const
    {
        // QDir::Hidden is needed for dot-prefixed names to be listed at all; the filter then keeps
        // only those, which is where staging leftovers would appear.
        return QDir(manager.modelsDirectory())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .filter(QRegularExpression(QStringLiteral("^\\.")));
    }

    test::TemporaryDataFolder data;
    test::TemporaryDataFolder resources;
    test::FakeWhisperEngine engine;
};

} // namespace

TEST_F(WhisperModelManagerTest, ScanCountsOnlyCompleteFolders)
{
    makeModel(folderOf(WhisperKitModel::baseEn), allEntries);
    // Only entries 0 and 1, so this folder lacks one entry and must not count as downloaded.
    makeModel(folderOf(WhisperKitModel::smallEn), {allEntries[0], allEntries[1]});
    auto manager = makeManager();

    EXPECT_EQ(manager->downloadedModels(), QSet<WhisperKitModel> {WhisperKitModel::baseEn});
    // A model found complete by the scan gets no progress entry; progress appears only through a
    // download.
    EXPECT_TRUE(manager->downloadProgress().isEmpty());
    EXPECT_TRUE(manager->downloadingModels().isEmpty());
    // modelFolder gives the path even for a model that has no folder and was never downloaded.
    EXPECT_EQ(manager->modelFolder(WhisperKitModel::largeV3), folderOf(WhisperKitModel::largeV3));
    EXPECT_TRUE(manager->modelsDirectory().startsWith(data.path()));
    EXPECT_TRUE(QFileInfo(manager->modelsDirectory()).isDir());
    EXPECT_EQ(manager->missingModelFiles(folderOf(WhisperKitModel::smallEn)),
              QStringList {QStringLiteral("TextDecoder.mlmodelc")});
}

TEST_F(WhisperModelManagerTest, DownloadMarksTheModelDownloaded)
{
    auto manager = makeManager();
    QSignalSpy downloaded(manager.get(), &WhisperModelManager::downloadedModelsChanged);

    runTask(manager->downloadModel(WhisperKitModel::smallEn));

    EXPECT_EQ(engine.downloadCount, 1);
    EXPECT_TRUE(manager->downloadedModels().contains(WhisperKitModel::smallEn));
    // A finished download leaves its progress at 1.0; the default of -1 makes a missing entry fail
    // the check.
    EXPECT_EQ(manager->downloadProgress().value(WhisperKitModel::smallEn, -1.0), 1.0);
    EXPECT_TRUE(manager->downloadingModels().isEmpty());
    EXPECT_EQ(downloaded.count(), 1);
    EXPECT_TRUE(manager->missingModelFiles(folderOf(WhisperKitModel::smallEn)).isEmpty());

    // Once downloaded, another request neither downloads nor touches the progress.
    runTask(manager->downloadModel(WhisperKitModel::smallEn));
    EXPECT_EQ(engine.downloadCount, 1);
}

TEST_F(WhisperModelManagerTest, ConcurrentRequestsShareOneDownloadAndItsOutcome)
{
    // Both outcomes run with their own folder and fake engine, so the failing case starts from an
    // empty disk rather than from the fixture's.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing download" : "successful download");
        test::TemporaryDataFolder folder;
        test::FakeWhisperEngine fake;
        if (fails)
            fake.downloadFailure = QStringLiteral("The network connection was lost.");
        WhisperModelManager manager(fake, folder.path(), {});

        // Holding the gate keeps the first download in flight, so the second request arrives while
        // it is still running.
        fake.downloadGate.hold();
        QCoro::Task<> first = manager.downloadModel(WhisperKitModel::smallEn);
        QCoro::Task<> second = manager.downloadModel(WhisperKitModel::smallEn);
        // Both tasks exist but neither has been run, yet one download has already started: the
        // first call begins it, and the second joins it.
        EXPECT_EQ(fake.downloadCount, 1);
        EXPECT_EQ(manager.downloadingModels(), QSet<WhisperKitModel> {WhisperKitModel::smallEn});
        // While the download is in flight there is no progress entry.
        EXPECT_FALSE(manager.downloadProgress().contains(WhisperKitModel::smallEn));
        fake.downloadGate.release();

        for (QCoro::Task<> *task : {&first, &second}) {
            if (fails) {
                try {
                    runTask(std::move(*task));
                    ADD_FAILURE() << "the download should have failed";
                } catch (const TranscriptionError &error) {
                    EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelDownloadFailed);
                    // The manager wraps the engine's message after a fixed prefix, and both
                    // waiting requests receive this same error.
                    EXPECT_EQ(error.description(),
                              QStringLiteral("Failed to download model: The network connection was lost."));
                }
            } else {
                EXPECT_NO_THROW(runTask(std::move(*task)));
            }
        }
        EXPECT_EQ(fake.downloadCount, 1);
        EXPECT_TRUE(manager.downloadingModels().isEmpty());
        // A failed shared download leaves neither a downloaded mark nor a progress entry.
        EXPECT_EQ(manager.downloadedModels().contains(WhisperKitModel::smallEn), !fails);
        EXPECT_EQ(manager.downloadProgress().contains(WhisperKitModel::smallEn), !fails);
    }
}

TEST_F(WhisperModelManagerTest, DownloadThatLeavesAPartMissingFails)
{
    // The fake writes only two of the entries, so the download finishes but the check afterwards
    // finds TextDecoder.mlmodelc missing.
    engine.downloadEntries = {allEntries[0], allEntries[1]};
    auto manager = makeManager();
    try {
        runTask(manager->downloadModel(WhisperKitModel::baseEn));
        FAIL() << "an incomplete download must not count as done";
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelDownloadFailed);
        EXPECT_TRUE(error.detail().contains(QStringLiteral("TextDecoder.mlmodelc")));
    }
    EXPECT_FALSE(manager->downloadedModels().contains(WhisperKitModel::baseEn));
    EXPECT_FALSE(manager->downloadProgress().contains(WhisperKitModel::baseEn));
    EXPECT_TRUE(manager->downloadingModels().isEmpty());
}

TEST_F(WhisperModelManagerTest, DownloadStartsAfreshInAFolderThatIsNotDownloaded)
{
    struct Case
    {
        const char *name;
        QStringList entries; // of the folder on disk before the download
        bool markedUnavailable; // complete, but it failed to load
    };
    const Case cases[] = {
        {"incomplete folder", {allEntries[0], allEntries[1]}, false},
        {"complete folder that failed to load", allEntries, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDataFolder folder;
        test::FakeWhisperEngine fake;
        const QString modelFolder = WhisperEngine::variantFolder(
            QDir(folder.path()).filePath(QStringLiteral("WhisperKit")), variantName(WhisperKitModel::smallEn));
        makeModel(modelFolder, c.entries);
        // A file that is not part of any model, so its absence after the download shows the old
        // folder was cleared before the fresh download.
        const QString stale = QDir(modelFolder).filePath(QStringLiteral("stale.bin"));
        writeFile(stale, 5);
        WhisperModelManager manager(fake, folder.path(), {});
        // The folder is complete, but marking it unavailable removes it from the downloaded set,
        // so the download replaces it.
        if (c.markedUnavailable)
            manager.markModelUnavailable(WhisperKitModel::smallEn);
        ASSERT_FALSE(manager.downloadedModels().contains(WhisperKitModel::smallEn));

        runTask(manager.downloadModel(WhisperKitModel::smallEn));

        EXPECT_EQ(fake.downloadCount, 1);
        EXPECT_FALSE(QFileInfo::exists(stale));
        EXPECT_TRUE(manager.downloadedModels().contains(WhisperKitModel::smallEn));
    }
}

TEST_F(WhisperModelManagerTest, DeletionRemovesAnyFolderOfTheModel)
{
    struct Case
    {
        const char *name;
        bool folderExists;
        bool markedUnavailable;
    };
    const Case cases[] = {
        {"downloaded model", true, false},
        {"model that failed to load", true, true},
        {"model without a folder", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDataFolder folder;
        test::FakeWhisperEngine fake;
        WhisperModelManager manager(fake, folder.path(), {});
        if (c.folderExists)
            runTask(manager.downloadModel(WhisperKitModel::baseEn));
        if (c.markedUnavailable)
            manager.markModelUnavailable(WhisperKitModel::baseEn);
        const QString modelFolder = manager.modelFolder(WhisperKitModel::baseEn);

        // Deleting a model that has no folder must not throw either.
        EXPECT_NO_THROW(manager.deleteModel(WhisperKitModel::baseEn));

        EXPECT_FALSE(QFileInfo::exists(modelFolder));
        EXPECT_FALSE(manager.downloadedModels().contains(WhisperKitModel::baseEn));
        EXPECT_FALSE(manager.downloadProgress().contains(WhisperKitModel::baseEn));
        // The rest of the models directory stays.
        EXPECT_TRUE(QFileInfo(manager.modelsDirectory()).isDir());
    }
}

TEST_F(WhisperModelManagerTest, FailedDeletionKeepsTheModel)
{
    // Root ignores the permission bits used below, so the deletion would succeed and the test
    // would prove nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions don't stop root from deleting";
    auto manager = makeManager();
    runTask(manager->downloadModel(WhisperKitModel::baseEn));
    const QString parent = QFileInfo(manager->modelFolder(WhisperKitModel::baseEn)).absolutePath();
    // Read and execute without write on the parent means the model folder can't be removed from
    // it.
    QFile::setPermissions(parent, QFile::ReadOwner | QFile::ExeOwner);

    EXPECT_THROW(manager->deleteModel(WhisperKitModel::baseEn), std::filesystem::filesystem_error);
    // Write access comes back right away, so the temporary folder can still be removed when the
    // test ends.
    QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(manager->downloadedModels().contains(WhisperKitModel::baseEn));
    // A failed deletion leaves the downloaded mark and progress just as they were.
    EXPECT_EQ(manager->downloadProgress().value(WhisperKitModel::baseEn), 1.0);
}

TEST_F(WhisperModelManagerTest, ShippedTinyModelIsCopiedWhenNeeded)
{
    struct Case
    {
        const char *name;
        QStringList shipped; // entries of the shipped model; none: it doesn't ship
        std::optional<QStringList> target; // entries already in the target folder
        bool expectDownloaded;
        bool expectFreshCopy;
    };
    const Case cases[] = {
        {"target already complete", {}, allEntries, true, false},
        {"nothing shipped", {}, std::nullopt, false, false},
        {"first copy", allEntries, std::nullopt, true, true},
        {"incomplete target is replaced", allEntries, QStringList {allEntries[0]}, true, true},
        {"incomplete shipped model is not used", {allEntries[0], allEntries[2]}, std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDataFolder folder;
        test::TemporaryDataFolder shippedResources;
        test::FakeWhisperEngine fake;
        const QString shipped
            = QDir(shippedResources.path()).filePath(QStringLiteral("WhisperKitModels/openai_whisper-tiny.en"));
        if (!c.shipped.isEmpty()) {
            makeModel(shipped, c.shipped);
            // A file only the shipped copy has: finding it in the target shows the target came
            // from a fresh copy.
            writeFile(QDir(shipped).filePath(QStringLiteral("config.json")), 42);
        }
        const QString target = WhisperEngine::variantFolder(QDir(folder.path()).filePath(QStringLiteral("WhisperKit")),
                                                            variantName(WhisperKitModel::tinyEn));
        if (c.target) {
            makeModel(target, *c.target);
            // A leftover that a replacing copy must remove. In the "target already complete" case
            // it stays, and the folder still counts as downloaded.
            writeFile(QDir(target).filePath(QStringLiteral("stale.bin")), 5);
        }

        WhisperModelManager manager(fake, folder.path(), shippedResources.path());
        // The shipped path is reported whenever the shipped folder exists, even an incomplete one
        // that provisioning then declines.
        EXPECT_EQ(manager.bundledTinyModelPath().has_value(), !c.shipped.isEmpty());
        runTask(manager.provisionBundledModelIfNeeded());

        EXPECT_EQ(manager.downloadedModels().contains(WhisperKitModel::tinyEn), c.expectDownloaded);
        // Provisioning, like the scan, never records download progress.
        EXPECT_FALSE(manager.downloadProgress().contains(WhisperKitModel::tinyEn));
        EXPECT_EQ(QFileInfo::exists(QDir(target).filePath(QStringLiteral("config.json"))), c.expectFreshCopy);
        if (c.expectFreshCopy) {
            EXPECT_FALSE(QFileInfo::exists(QDir(target).filePath(QStringLiteral("stale.bin"))));
        }
        // Any staging folder used for the copy must be gone afterwards, whether the copy happened
        // or not.
        EXPECT_EQ(hiddenLeftovers(manager), QStringList {});
        // The shipped model stays where it is.
        EXPECT_EQ(QFileInfo::exists(shipped), !c.shipped.isEmpty());
        // Provisioning only copies and never falls back to a download.
        EXPECT_EQ(fake.downloadCount, 0);
    }
}

TEST_F(WhisperModelManagerTest, DiskUsageCountsVisibleFilesWithoutFollowingLinks)
{
    const QString root = data.filePath(QStringLiteral("model"));
    writeFile(root + QStringLiteral("/a.bin"), 100);
    writeFile(root + QStringLiteral("/TextDecoder.mlmodelc/weights/b.bin"), 50);
    // Hidden files and folders are left out of the count: 1000 bytes here and 1000 in .cache
    // below.
    writeFile(root + QStringLiteral("/.DS_Store"), 1000);
    writeFile(root + QStringLiteral("/.cache/c.bin"), 1000);
    const QString outside = data.filePath(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/big.bin"), 100000);
    // Both links point to 100000 bytes outside the model; following either one would push the sum
    // far above 150.
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/linked-folder")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/big.bin"), root + QStringLiteral("/linked-file.bin")));

    // Only a.bin's 100 bytes and b.bin's 50 bytes count, giving 150.
    EXPECT_EQ(WhisperModelManager::diskUsage(root), 150);
    // A path that doesn't exist counts as zero rather than as an error.
    EXPECT_EQ(WhisperModelManager::diskUsage(data.filePath(QStringLiteral("absent"))), 0);

    auto manager = makeManager();
    runTask(manager->downloadModel(WhisperKitModel::tinyEn));
    runTask(manager->downloadModel(WhisperKitModel::baseEn));
    // Three entries of 1000 bytes per downloaded model; a folder not downloaded doesn't count.
    makeModel(folderOf(WhisperKitModel::smallEn), {allEntries[0]});
    // Two downloaded models at 3000 bytes each give 6000. The smallEn folder's 10-byte file is
    // left out because that folder is incomplete.
    EXPECT_EQ(manager->totalDiskUsage(), 6000);
}
