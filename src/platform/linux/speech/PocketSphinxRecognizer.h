// The system speech recognizer on Linux: PocketSphinx with Debian's US English model, entirely
// on the device. Decoding runs on the model's worker thread of the model cache, shared with the
// other recognizers of that model, one recognition at a time in the order they were started;
// results reach the handlers on that thread.
#pragma once

#include "platform/SystemSpeechRecognizer.h"
#include "platform/linux/speech/PocketSphinxModelCache.h"

#include <memory>

namespace quill {

class PocketSphinxRecognizer final : public SystemSpeechRecognizer
{
public:
    // The model's folder as Debian installs it: acoustic model "en-us", "en-us.lm.bin",
    // "cmudict-en-us.dict".
    static QString defaultModelFolder();
    // The audio the model was trained on.
    static constexpr int modelSampleRate = 16000;

    // The cache must outlive the recognizer (its tasks may outlive both).
    explicit PocketSphinxRecognizer(const QLocale &locale, QString modelFolder = defaultModelFolder(),
                                    PocketSphinxModelCache &cache = PocketSphinxModelCache::shared());
    ~PocketSphinxRecognizer() override;

    // Whether PocketSphinx recognizes the locale's language: English (or the "C" locale).
    static bool supports(const QLocale &locale);
    // Whether the folder holds the model's files.
    static bool isModelInstalled(const QString &modelFolder);

    // Linux asks nobody: always authorized.
    QCoro::Task<SpeechAuthorizationStatus> requestAuthorization() override;
    // The locale is English and the model is installed.
    bool isAvailable() const override;
    QString unavailabilityDescription() const override;

    // Contextual strings are accepted and ignored: the model's language model and dictionary
    // are fixed, and words can't be weighted at run time.
    std::shared_ptr<SpeechRecognitionTask> recognizeFile(const QString &path, SpeechRecognitionOptions options,
                                                         SpeechResultHandler handler) override;
    std::shared_ptr<LiveSpeechRecognitionTask> startLiveRecognition(SpeechRecognitionOptions options,
                                                                    SpeechResultHandler handler) override;

private:
    QLocale m_locale;
    QString m_modelFolder;
    PocketSphinxModelCache &m_cache;
};

} // namespace quill
