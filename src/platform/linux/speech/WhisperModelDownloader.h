// Fetches a published model file into its model folder: over HTTPS only, into a ".part" file
// in a hidden folder of the download base that the next attempt resumes, and under the final
// name only once its SHA-256 matched.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quill {

struct WhisperModelSource
{
    QUrl url;
    QByteArray sha256; // lower-case hex
    qint64 size = 0; // bytes; 0 when unknown
};

struct WhisperModelDownloadOptions
{
    // No byte for this long ends the attempt; what has arrived is kept for the next.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
    // Tests only: plain HTTP to 127.0.0.1.
    bool allowLoopbackHttp = false;
    // Free bytes on the volume of a folder; none when unknown. Defaults to the volume's own figure.
    std::function<std::optional<qint64>(const QString &folder)> freeSpace;
};

class WhisperModelDownloader
{
public:
    // A complete model folder holds the model under this name.
    static inline const QString modelFileName = QStringLiteral("ggml-model.bin");
    // The download base's hidden folder of unfinished downloads.
    static inline const QString partFolderName = QStringLiteral(".partial-downloads");

    using Options = WhisperModelDownloadOptions;

    explicit WhisperModelDownloader(Options options = {});
    ~WhisperModelDownloader();
    Q_DISABLE_COPY_MOVE(WhisperModelDownloader)

    // A catalogue variant ("openai_whisper-tiny.en") into WhisperEngine::variantFolder(downloadBase, variant).
    // Throws WhisperEngineError.
    QCoro::Task<> download(QString variant, QString downloadBase);
    QCoro::Task<> download(WhisperModelSource source, QString variant, QString downloadBase);

    static QString partFilePath(const QString &downloadBase, const QString &variant, const QByteArray &sha256);

private:
    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace quill
