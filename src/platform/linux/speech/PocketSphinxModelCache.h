// The decoders of the system speech recognizer, one per model for the whole process. Loading a
// model takes a good part of a second, so each is loaded once, on a worker thread of its own,
// and kept; every recognizer of that model queues its recognitions there, in the order they
// started. Results reach the handlers on that thread.
#pragma once

#include "platform/SystemSpeechRecognizer.h"

#include <QLocale>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace quill {

class PocketSphinxWorker;

class PocketSphinxModelCache
{
public:
    PocketSphinxModelCache();
    ~PocketSphinxModelCache();
    Q_DISABLE_COPY_MOVE(PocketSphinxModelCache)

    // The process's own, which the desktop's recognizers use.
    static PocketSphinxModelCache &shared();

    // Starts loading the language's model in the background, so the first dictation doesn't
    // wait for it; nothing for a language without an installed model. Any thread.
    void preload(const QLocale &language);
    void preloadFolder(const QString &modelFolder);

    // A recognition queued on the folder's decoder; letting the task go cancels it.
    std::shared_ptr<SpeechRecognitionTask> recognizeFile(const QString &modelFolder, const QString &path,
                                                         SpeechRecognitionOptions options, SpeechResultHandler handler);
    std::shared_ptr<LiveSpeechRecognitionTask>
    startLiveRecognition(const QString &modelFolder, SpeechRecognitionOptions options, SpeechResultHandler handler);

    // How many times a model was loaded, all folders together.
    int modelLoadCount() const;
    // Samples at the model's rate given to the decoders so far, all folders together.
    qint64 decodedSampleCount() const;

private:
    std::shared_ptr<PocketSphinxWorker> worker(const QString &modelFolder);

    mutable std::mutex m_mutex;
    std::map<QString, std::shared_ptr<PocketSphinxWorker>> m_workers;
};

} // namespace quill
