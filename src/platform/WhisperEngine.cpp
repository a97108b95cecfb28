/*
 * Holds the Whisper engine's shared helpers: errors that carry user-facing text, the folder each
 * downloaded model variant goes to, and a zlib measure of how repetitive decoded tokens are. It
 * also holds the engine for builds without on-device recognition, which names its model files but
 * throws on every download or load.
 */
#include "platform/WhisperEngine.h"

#include <QByteArray>
#include <QDir>

#include <zlib.h>

namespace quill {

WhisperEngineError::WhisperEngineError(const QString &description)
    : std::runtime_error(description.toStdString())
    , m_description(description)
{
}

QString WhisperEngineError::describe(const std::exception &error)
{
    // Only this kind carries a description fit for the user; any other error falls back to what(),
    // read as local 8-bit text.
    if (const auto *engineError = dynamic_cast<const WhisperEngineError *>(&error))
        return engineError->description();
    return QString::fromLocal8Bit(error.what());
}

QString WhisperEngine::variantFolder(const QString &downloadBase, const QString &variant)
{
    // With base "/d" and variant "v" this gives "/d/models/quillbend/whisper-models/v".
    return QDir(downloadBase).filePath(QStringLiteral("models/") + modelRepository + QLatin1Char('/') + variant);
}

double WhisperEngine::compressionRatio(const QList<int> &tokens)
{
    if (tokens.isEmpty())
        return 0.0;
    // Each token becomes four bytes, low byte first, so three tokens give 12 raw bytes.
    QByteArray raw;
    raw.reserve(tokens.size() * 4);
    for (const int token : tokens) {
        const auto value = static_cast<quint32>(token);
        for (int shift = 0; shift < 32; shift += 8)
            raw.append(static_cast<char>((value >> shift) & 0xff));
    }
    // compressBound leaves room for the worst case; compress2 then lowers compressedSize to the
    // bytes actually written.
    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    QByteArray compressed(static_cast<qsizetype>(compressedSize), Qt::Uninitialized);
    const int status = compress2(reinterpret_cast<Bytef *>(compressed.data()), &compressedSize,
                                 reinterpret_cast<const Bytef *>(raw.constData()), static_cast<uLong>(raw.size()),
                                 Z_DEFAULT_COMPRESSION);
    if (status != Z_OK || compressedSize == 0)
        return 0.0;
    // For example, 400 raw bytes compressed to 40 give a ratio of 10.
    return double(raw.size()) / double(compressedSize);
}

namespace {
QString unavailableText() { return QStringLiteral("On-device speech recognition is not available in this build"); }
} // namespace

QStringList NullWhisperEngine::requiredModelFiles() const
{
    return {QStringLiteral("MelSpectrogram.mlmodelc"), QStringLiteral("AudioEncoder.mlmodelc"),
            QStringLiteral("TextDecoder.mlmodelc")};
}

QCoro::Task<> NullWhisperEngine::downloadModel(QString, QString)
{
    // The co_return below makes this a coroutine, so the exception reaches the caller through the
    // task when it is awaited.
    throw WhisperEngineError(unavailableText());
    co_return;
}

QCoro::Task<std::shared_ptr<WhisperRecognizer>> NullWhisperEngine::loadRecognizer(QString)
{
    throw WhisperEngineError(unavailableText());
    co_return std::shared_ptr<WhisperRecognizer>();
}

NullWhisperEngine &NullWhisperEngine::instance()
{
    // A single engine for the whole process, built on the first call.
    static NullWhisperEngine engine;
    return engine;
}

} // namespace quill
