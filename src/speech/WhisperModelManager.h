// The on-device Whisper models on disk: where they live, which are complete, the tiny model
// shipped with the application, downloads, deletion and the space they take. Main thread only;
// it must outlive the downloads it runs.
#pragma once

#include "settings/STTConfig.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace quill {

class WhisperEngine;

class WhisperModelManager final : public QObject
{
    Q_OBJECT

public:
    // The shipped model is copied only when more than this is free.
    static constexpr qint64 bundledCopyMinimumFreeBytes = 60'000'000;

    // The models live in dataFolder's "WhisperKit" folder; the tiny model ships as
    // resourcesFolder's "WhisperKitModels/openai_whisper-tiny.en". Scans the disk at once.
    WhisperModelManager(WhisperEngine &engine, QString dataFolder, QString resourcesFolder, QObject *parent = nullptr);
    ~WhisperModelManager() override;

    // The instance installed with setShared(), else one over the application's data folder
    // that can't download anything.
    static WhisperModelManager &shared();
    static void setShared(WhisperModelManager *manager);

    // 1.0 for a model downloaded through downloadModel(); no entry otherwise.
    const QMap<WhisperKitModel, double> &downloadProgress() const { return m_downloadProgress; }
    const QSet<WhisperKitModel> &downloadingModels() const { return m_downloadingModels; }
    // Complete on disk; what service resolution trusts.
    const QSet<WhisperKitModel> &downloadedModels() const { return m_downloadedModels; }

    // Created (with its parents) each time it is asked for; a failure is ignored.
    QString modelsDirectory() const;
    // Need not exist.
    QString modelFolder(WhisperKitModel model) const;
    // The entries the engine requires that the folder lacks, in their order: a model folder is
    // complete when it holds them all.
    QStringList missingModelFiles(const QString &folder) const;
    static QStringList missingModelFiles(const QString &folder, const QStringList &required);

    void scanDownloadedModels();
    // For a model whose folder failed to load; its files stay.
    void markModelUnavailable(WhisperKitModel model);

    std::optional<QString> bundledTinyModelPath() const;
    // Copies the shipped tiny model into its folder unless it is there; never fails.
    QCoro::Task<> provisionBundledModelIfNeeded();

    // Concurrent requests for one model share one download and its outcome. Throws
    // TranscriptionError (modelDownloadFailed).
    QCoro::Task<> downloadModel(WhisperKitModel model);
    // Removes the model's folder whenever there is one, listed as downloaded or not.
    // Throws std::filesystem::filesystem_error.
    void deleteModel(WhisperKitModel model);

    // Of the downloaded models' folders.
    qint64 totalDiskUsage() const;
    // Bytes of the files below folder, hidden entries skipped and links not followed; 0 when the
    // folder can't be read.
    static qint64 diskUsage(const QString &folder);

Q_SIGNALS:
    void downloadProgressChanged();
    void downloadingModelsChanged();
    void downloadedModelsChanged();

private:
    QCoro::Task<> runDownload(WhisperKitModel model);
    void setDownloaded(WhisperKitModel model, bool downloaded);
    void setDownloading(WhisperKitModel model, bool downloading);
    void setProgress(WhisperKitModel model, std::optional<double> progress);

    WhisperEngine &m_engine;
    QString m_dataFolder;
    QString m_resourcesFolder;
    QMap<WhisperKitModel, double> m_downloadProgress;
    QSet<WhisperKitModel> m_downloadingModels;
    QSet<WhisperKitModel> m_downloadedModels;
    std::map<WhisperKitModel, QCoro::Task<>> m_activeDownloadTasks;
};

} // namespace quill
