/*
 * Keeps track of which Whisper models are complete on disk under the data folder's WhisperKit
 * directory. It downloads models through the engine, copies the bundled tiny model into place,
 * deletes models and sums their disk use. A model counts as downloaded only when its folder holds
 * every file the engine requires. scanDownloadedModels() rebuilds that set at construction. The
 * downloaded, downloading and progress setters emit their signals only on a real change. Requests
 * for a model that is already downloading share the running task kept in m_activeDownloadTasks.
 */
#include "speech/WhisperModelManager.h"

#include "platform/WhisperEngine.h"
#include "settings/DataFolder.h"
#include "settings/DebugLog.h"
#include "speech/TranscriptionError.h"

#include <QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUuid>
#include <QtConcurrent>

#include <filesystem>
#include <system_error>

namespace quill {

namespace {

// Set by setShared(). When nothing was set, shared() installs a fallback on first use.
WhisperModelManager *installedManager = nullptr;

// Prefix plus an upper-case UUID without braces, so staging and set-aside folders don't collide
// between attempts.
QString randomName(const QString &prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Converted through UTF-16 so that non-ASCII paths keep their characters.
std::filesystem::path toPath(const QString &path) { return std::filesystem::path(path.toStdU16String()); }

// Ignores failure: what is left over is removed by the next attempt.
void removeFolderQuietly(const QString &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(toPath(path), ignored);
}

// notCopied means the copy was skipped on purpose (too little space, or an incomplete copy) and
// carries no message; failed carries one.
struct CopyOutcome
{
    enum class Result { copied, notCopied, failed };
    Result result = Result::failed;
    QString error;
};

// Links are left behind, so a copy never reaches outside the shipped folder.
bool copyFolder(const QString &source, const QString &destination, QString *error)
{
    if (!QDir().mkpath(destination)) {
        *error = QStringLiteral("Couldn't create ") + destination;
        return false;
    }
    const QDir sourceDir(source);
    QDirIterator it(source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        const QString target = QDir(destination).filePath(sourceDir.relativeFilePath(path));
        if (info.isDir()) {
            if (!QDir().mkpath(target)) {
                *error = QStringLiteral("Couldn't create ") + target;
                return false;
            }
            continue;
        }
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target)) {
            *error = QStringLiteral("Couldn't copy ") + path;
            return false;
        }
    }
    return true;
}

// Runs on a worker thread and touches nothing but the paths it is given. The staging folder
// lies in the models directory, so the final move never crosses file systems.
CopyOutcome copyBundledModel(const QString &source, const QString &staging, const QString &target,
                             const QStringList &required)
{
    using Result = CopyOutcome::Result;
    // Checks the free space of the volume that holds the staging folder's parent. The comparison
    // is strict, so exactly the minimum counts as too little.
    const QStorageInfo storage(QFileInfo(staging).absolutePath());
    if (!storage.isValid())
        return {Result::failed, QStringLiteral("Couldn't read the free space of ") + storage.rootPath()};
    if (storage.bytesAvailable() <= WhisperModelManager::bundledCopyMinimumFreeBytes) {
        debugLog("⚠️ Insufficient disk space for bundled model copy");
        return {Result::notCopied, {}};
    }

    QString error;
    if (!copyFolder(source, staging, &error))
        return {Result::failed, error};

    // The copy is checked before it moves, so the target folder receives only a copy that holds
    // every required file.
    const QStringList missing = WhisperModelManager::missingModelFiles(staging, required);
    if (!missing.isEmpty()) {
        removeFolderQuietly(staging);
        debugLog("⚠️ Bundled model copy verification failed — missing:", missing.join(QStringLiteral(", ")));
        return {Result::notCopied, {}};
    }

    const QString parent = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(parent))
        return {Result::failed, QStringLiteral("Couldn't create ") + parent};

    // A plain rename is enough when nothing is at the target.
    if (QDir().rename(staging, target))
        return {Result::copied, {}};
    // An incomplete target is in the way: set it aside, put the copy in its place, and only
    // then remove the old folder, so a failure leaves the old one where it was.
    const QString setAside = QDir(QFileInfo(staging).absolutePath()).filePath(randomName(QStringLiteral(".replaced-")));
    if (!QDir().rename(target, setAside))
        return {Result::failed, QStringLiteral("Couldn't replace ") + target};
    if (!QDir().rename(staging, target)) {
        // Tries to put the old folder back; the result of this rename isn't checked.
        QDir().rename(setAside, target);
        return {Result::failed, QStringLiteral("Couldn't replace ") + target};
    }
    removeFolderQuietly(setAside);
    return {Result::copied, {}};
}

} // namespace

// Scans at once, so downloadedModels() is filled before anyone connects to its signal.
WhisperModelManager::WhisperModelManager(WhisperEngine &engine, QString dataFolder, QString resourcesFolder,
                                         QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_dataFolder(std::move(dataFolder))
    , m_resourcesFolder(std::move(resourcesFolder))
{
    scanDownloadedModels();
}

WhisperModelManager::~WhisperModelManager() = default;

WhisperModelManager &WhisperModelManager::shared()
{
    if (!installedManager) {
        // Never destroyed: downloads may still hold it when the process ends.
        static auto *fallback = new WhisperModelManager(NullWhisperEngine::instance(), DataFolder::defaultPath(), {});
        installedManager = fallback;
    }
    return *installedManager;
}

void WhisperModelManager::setShared(WhisperModelManager *manager) { installedManager = manager; }

// Creates the directory on each call, but only when the data folder exists or could be made. The
// path is returned either way.
QString WhisperModelManager::modelsDirectory() const
{
    const QString path = QDir(m_dataFolder).filePath(QStringLiteral("WhisperKit"));
    if (DataFolder::ensureExists(m_dataFolder))
        QDir().mkpath(path);
    return path;
}

QString WhisperModelManager::modelFolder(WhisperKitModel model) const
{
    return WhisperEngine::variantFolder(modelsDirectory(), variantName(model));
}

QStringList WhisperModelManager::missingModelFiles(const QString &folder) const
{
    return missingModelFiles(folder, m_engine.requiredModelFiles());
}

// Checks only that each file exists, not its size or contents. An empty result means the folder is
// complete.
QStringList WhisperModelManager::missingModelFiles(const QString &folder, const QStringList &required)
{
    QStringList missing;
    const QDir dir(folder);
    for (const QString &name : required) {
        if (!QFileInfo::exists(dir.filePath(name)))
            missing.append(name);
    }
    return missing;
}

// Folders that exist but lack files are logged and left out. The signal is emitted once, and only
// when the set differs from the one held.
void WhisperModelManager::scanDownloadedModels()
{
    debugLog("Scanning for models in:", modelsDirectory());
    QSet<WhisperKitModel> found;
    for (const WhisperKitModel model : allCases<WhisperKitModel>()) {
        const QString folder = modelFolder(model);
        if (!QFileInfo(folder).isDir())
            continue;
        const QStringList missing = missingModelFiles(folder);
        if (missing.isEmpty()) {
            debugLog("  ✓ Found model:", toRaw(model));
            found.insert(model);
        } else {
            debugLog(QStringLiteral("  ✗ Model dir exists but missing: ") + missing.join(QStringLiteral(", "))
                     + QStringLiteral(" for ") + toRaw(model));
        }
    }
    if (found != m_downloadedModels) {
        m_downloadedModels = found;
        Q_EMIT downloadedModelsChanged();
    }
}

// The folder stays on disk: downloadModel() then removes it and starts afresh, and deleteModel()
// can still remove it.
void WhisperModelManager::markModelUnavailable(WhisperKitModel model) { setDownloaded(model, false); }

std::optional<QString> WhisperModelManager::bundledTinyModelPath() const
{
    if (m_resourcesFolder.isEmpty())
        return std::nullopt;
    const QString path
        = QDir(m_resourcesFolder).filePath(QStringLiteral("WhisperKitModels/") + variantName(WhisperKitModel::tinyEn));
    if (!QFileInfo(path).isDir())
        return std::nullopt;
    return path;
}

// A complete target only marks the model as downloaded. The required file list is read here, on
// the calling thread, so the worker never touches m_engine.
QCoro::Task<> WhisperModelManager::provisionBundledModelIfNeeded()
{
    const QString target = modelFolder(WhisperKitModel::tinyEn);
    if (missingModelFiles(target).isEmpty()) {
        setDownloaded(WhisperKitModel::tinyEn, true);
        co_return;
    }
    const std::optional<QString> source = bundledTinyModelPath();
    if (!source) {
        debugLog("⚠️ Bundled tiny.en model not found in app bundle");
        co_return;
    }

    const QString staging = QDir(modelsDirectory()).filePath(randomName(QStringLiteral(".staging-")));
    const CopyOutcome outcome
        = co_await QtConcurrent::run(copyBundledModel, *source, staging, target, m_engine.requiredModelFiles());
    switch (outcome.result) {
    case CopyOutcome::Result::copied:
        setDownloaded(WhisperKitModel::tinyEn, true);
        debugLog("✅ Bundled tiny.en model provisioned to shared path");
        break;
    case CopyOutcome::Result::notCopied:
        break;
    case CopyOutcome::Result::failed:
        debugLog("❌ Failed to provision bundled model:", outcome.error);
        break;
    }

    // After a successful copy the staging folder was renamed away, so this removes only what a
    // skipped or failed copy left behind.
    if (QFileInfo::exists(staging)) {
        std::error_code error;
        std::filesystem::remove_all(toPath(staging), error);
        if (error)
            debugLog("⚠️ Failed to cleanup temp directory:", QString::fromStdString(error.message()));
    }
}

// The running-download check comes before the downloaded check, so a request made during a
// download waits for it instead of returning early.
QCoro::Task<> WhisperModelManager::downloadModel(WhisperKitModel model)
{
    // Nothing below waits before the task is registered, so two requests can't start two downloads.
    if (auto running = m_activeDownloadTasks.find(model); running != m_activeDownloadTasks.end()) {
        debugLog("Coalescing download request for", toRaw(model));
        co_await running->second;
        co_return;
    }
    if (m_downloadedModels.contains(model))
        co_return;

    // A folder of a model that doesn't count as downloaded is incomplete or failed to load:
    // start afresh rather than keep it.
    const QString folder = modelFolder(model);
    if (QFileInfo::exists(folder))
        removeFolderQuietly(folder);

    setDownloading(model, true);
    setProgress(model, std::nullopt);
    auto [entry, inserted] = m_activeDownloadTasks.emplace(model, runDownload(model));
    Q_UNUSED(inserted);

    std::exception_ptr failure;
    try {
        co_await entry->second;
    } catch (...) {
        failure = std::current_exception();
    }
    // The downloading flag and the task entry are cleared on success and on failure alike, before
    // any rethrow, so a failed download can be retried.
    setDownloading(model, false);
    m_activeDownloadTasks.erase(model);
    if (failure)
        std::rethrow_exception(failure);
}

// Failures are gathered into one string, and a null string means success. On failure the progress
// is cleared; on success it is set to 1.0 after the model is marked downloaded.
QCoro::Task<> WhisperModelManager::runDownload(WhisperKitModel model)
{
    debugLog("Starting download of model:", toRaw(model));
    QString failure;
    try {
        co_await m_engine.downloadModel(variantName(model), modelsDirectory());
        // The download's word is not enough: a model that lacks a part can't load.
        const QStringList missing = missingModelFiles(modelFolder(model));
        if (!missing.isEmpty())
            failure = QStringLiteral("the download is missing ") + missing.join(QStringLiteral(", "));
    } catch (const std::exception &error) {
        failure = WhisperEngineError::describe(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!failure.isNull()) {
        setProgress(model, std::nullopt);
        throw TranscriptionError::modelDownloadFailed(failure);
    }
    setDownloaded(model, true);
    setProgress(model, 1.0);
    debugLog("Successfully downloaded model:", toRaw(model));
}

// remove_all throws on failure, which leaves the downloaded state and the progress as they were.
void WhisperModelManager::deleteModel(WhisperKitModel model)
{
    const QString folder = modelFolder(model);
    // A folder that is no longer listed (it failed to load) must still be removable.
    if (!m_downloadedModels.contains(model) && !QFileInfo::exists(folder))
        return;
    std::filesystem::remove_all(toPath(folder)); // throws filesystem_error
    setDownloaded(model, false);
    setProgress(model, std::nullopt);
    debugLog("Deleted model:", toRaw(model));
}

// Sums only the models listed as downloaded; folders of unlisted models aren't counted.
qint64 WhisperModelManager::totalDiskUsage() const
{
    qint64 total = 0;
    for (const WhisperKitModel model : m_downloadedModels)
        total += diskUsage(modelFolder(model));
    return total;
}

// Counts only regular files. Links are skipped and never followed.
qint64 WhisperModelManager::diskUsage(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return 0;
    qint64 total = 0;
    // Without QDir::Hidden, hidden files are skipped and hidden folders not entered; without
    // FollowSymlinks, linked folders are not entered.
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        total += info.size();
    }
    return total;
}

void WhisperModelManager::setDownloaded(WhisperKitModel model, bool downloaded)
{
    if (m_downloadedModels.contains(model) == downloaded)
        return;
    if (downloaded)
        m_downloadedModels.insert(model);
    else
        m_downloadedModels.remove(model);
    Q_EMIT downloadedModelsChanged();
}

void WhisperModelManager::setDownloading(WhisperKitModel model, bool downloading)
{
    if (m_downloadingModels.contains(model) == downloading)
        return;
    if (downloading)
        m_downloadingModels.insert(model);
    else
        m_downloadingModels.remove(model);
    Q_EMIT downloadingModelsChanged();
}

// A missing entry counts as no progress, so setting nullopt where no entry exists changes nothing
// and emits nothing.
void WhisperModelManager::setProgress(WhisperKitModel model, std::optional<double> progress)
{
    const auto current = m_downloadProgress.constFind(model);
    const std::optional<double> old
        = current == m_downloadProgress.constEnd() ? std::nullopt : std::optional<double>(*current);
    if (old == progress)
        return;
    if (progress)
        m_downloadProgress.insert(model, *progress);
    else
        m_downloadProgress.remove(model);
    Q_EMIT downloadProgressChanged();
}

} // namespace quill
