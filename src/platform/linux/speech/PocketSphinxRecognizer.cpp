/*
 * Binds the generic system recognizer factory to PocketSphinx on Linux: a recognizer is made only
 * for a locale that supports() accepts, and it reports itself unavailable until the model's three
 * files are found in its folder. Recognitions are not decoded here; each is handed, together with
 * the recognizer's model folder, to the model cache given at construction.
 */
#include "platform/linux/speech/PocketSphinxRecognizer.h"

#include <QDir>
#include <QFileInfo>

#ifndef QUILL_POCKETSPHINX_MODEL_DIR
// Used by defaultModelFolder() when the build defines no other folder.
#define QUILL_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

namespace quill {

std::shared_ptr<SystemSpeechRecognizer> SystemSpeechRecognizer::forLocale(const QLocale &locale)
{
    // A locale that isn't supported gets a null pointer, so callers must check it;
    // noRecognizerDescription() gives the reason to show.
    if (!PocketSphinxRecognizer::supports(locale))
        return nullptr;
    return std::make_shared<PocketSphinxRecognizer>(locale);
}

QString SystemSpeechRecognizer::noRecognizerDescription()
{
    return QStringLiteral("The system speech recognizer only understands English.");
}

QString PocketSphinxRecognizer::defaultModelFolder() { return QStringLiteral(QUILL_POCKETSPHINX_MODEL_DIR); }

PocketSphinxRecognizer::PocketSphinxRecognizer(const QLocale &locale, QString modelFolder,
                                               PocketSphinxModelCache &cache)
    : m_locale(locale)
    , m_modelFolder(std::move(modelFolder))
    , m_cache(cache)
{
}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

bool PocketSphinxRecognizer::supports(const QLocale &locale)
{
    // The "C" locale of a session without LANG speaks English too.
    return locale.language() == QLocale::English || locale.language() == QLocale::C;
}

bool PocketSphinxRecognizer::isModelInstalled(const QString &modelFolder)
{
    // Only the presence of three files is checked: the acoustic model's mdef, the binary language
    // model and the dictionary, each as a regular file. Their contents are not read.
    const QDir folder(modelFolder);
    return QFileInfo(folder.filePath(QStringLiteral("en-us/mdef"))).isFile()
        && QFileInfo(folder.filePath(QStringLiteral("en-us.lm.bin"))).isFile()
        && QFileInfo(folder.filePath(QStringLiteral("cmudict-en-us.dict"))).isFile();
}

QCoro::Task<SpeechAuthorizationStatus> PocketSphinxRecognizer::requestAuthorization()
{
    co_return SpeechAuthorizationStatus::authorized;
}

// Availability and its description come from one place: an empty description means available.
bool PocketSphinxRecognizer::isAvailable() const { return unavailabilityDescription().isEmpty(); }

QString PocketSphinxRecognizer::unavailabilityDescription() const
{
    // The language check comes first, so a non-English locale reports that reason even when the
    // model is also missing.
    if (!supports(m_locale))
        return noRecognizerDescription();
    if (!isModelInstalled(m_modelFolder))
        return QStringLiteral("The system speech recognizer's English model is not installed.");
    return {};
}

std::shared_ptr<SpeechRecognitionTask> PocketSphinxRecognizer::recognizeFile(const QString &path,
                                                                             SpeechRecognitionOptions options,
                                                                             SpeechResultHandler handler)
{
    return m_cache.recognizeFile(m_modelFolder, path, std::move(options), std::move(handler));
}

std::shared_ptr<LiveSpeechRecognitionTask>
PocketSphinxRecognizer::startLiveRecognition(SpeechRecognitionOptions options, SpeechResultHandler handler)
{
    return m_cache.startLiveRecognition(m_modelFolder, std::move(options), std::move(handler));
}

} // namespace quill
