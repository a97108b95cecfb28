// What the HUD view model asks of the controller of one dictation.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quill {

class DictationSessionController
{
public:
    virtual ~DictationSessionController() = default;

    // The last generated or transcribed text of this dictation.
    virtual std::optional<QString> lastGeneratedText() const = 0;
    // Called once, right after the controller is made, with the HUD waiting for the microphone.
    virtual void startDictation() = 0;
    virtual void stopDictation() = 0;
    // Aborts what was started and discards the result; nothing is reported afterwards.
    virtual void cancel() = 0;
    virtual void processTranscription(const QString &transcript) = 0;
    // Activates the target and inserts text; true when it went in.
    virtual QCoro::Task<bool> insertText(QString text) = 0;
    // The preview's text was copied instead of inserted: History keeps it as it keeps an insertion.
    virtual void recordCopiedText(const QString &text) { Q_UNUSED(text); }
    // Why the latest insertion left its text out, where that is known.
    virtual std::optional<QString> insertionProblem() const { return std::nullopt; }
    // This dictation's text is saved in History: a card that couldn't put it in says it's there.
    virtual bool textIsInHistory() const { return false; }
    // Every road of transcription failed, and the recording is still here to try again.
    virtual bool canRetryTranscription() const { return false; }
    // Transcribes the kept recording again, by the roads of the first attempt.
    virtual void retryTranscription() { }
    // The rewrite failed on a transcript this controller still has.
    virtual bool canRetryRewrite() const { return false; }
    // Rewrites that transcript again, as its first rewrite did.
    virtual void retryRewrite() { }
    // Keeps a recording that History holds for a failed dictation, and transcribes it as
    // retryTranscription() does, for no window: the result takes the entry's place.
    virtual void retryRecording(QList<float> samples, QUuid historyEntry)
    {
        Q_UNUSED(samples);
        Q_UNUSED(historyEntry);
    }

protected:
    DictationSessionController() = default;
    Q_DISABLE_COPY_MOVE(DictationSessionController)
};

} // namespace quill
