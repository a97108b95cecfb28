// The desktop's own speech recognizer for one locale: recognition of an audio file, and live
// recognition of microphone buffers with partial results. Results reach a handler on the
// recognizer's own thread.
#pragma once

#include "platform/AudioBuffer.h"

#include <QCoroTask>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quill {

// A failure of the recognizer itself; its description is fit to show to the user.
class SpeechRecognitionError : public std::runtime_error
{
public:
    explicit SpeechRecognitionError(const QString &description);

    const QString &description() const { return m_description; }

private:
    QString m_description;
};

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

struct SpeechRecognitionOptions
{
    bool shouldReportPartialResults = false;
    // Words and phrases likely in the audio; a recognizer that can't use them ignores them.
    QStringList contextualStrings;
};

struct SpeechRecognitionResult
{
    bool isFinal = false;
    // The best transcription.
    QString formattedString;
    // One per recognized word of the best transcription, 0 to 1; may be empty.
    QList<double> segmentConfidences;
};

// Called on the recognizer's thread with a result or an error, never both. Partial results
// may come any number of times; then, once the audio has ended, exactly one final result or
// one error. Nothing comes after that, nor after the task is cancelled.
using SpeechResultHandler
    = std::function<void(const std::optional<SpeechRecognitionResult> &result, std::exception_ptr error)>;

// Kept by the caller until the recognition is over: letting it go cancels the recognition.
class SpeechRecognitionTask
{
public:
    virtual ~SpeechRecognitionTask() = default;
    // Stops the recognition; the handler is not called again. Any thread.
    virtual void cancel() = 0;

protected:
    SpeechRecognitionTask() = default;
    Q_DISABLE_COPY_MOVE(SpeechRecognitionTask)
};

class LiveSpeechRecognitionTask : public SpeechRecognitionTask
{
public:
    // One microphone buffer in the device's own format, from any thread, in order.
    virtual void appendAudioBuffer(const AudioBuffer &buffer) = 0;
    // No more audio comes; the final result follows.
    virtual void endAudio() = 0;
};

class SystemSpeechRecognizer
{
public:
    using Factory = std::function<std::shared_ptr<SystemSpeechRecognizer>(const QLocale &locale)>;

    virtual ~SystemSpeechRecognizer() = default;

    // The desktop's recognizer for the locale; none when it has none for that language.
    static std::shared_ptr<SystemSpeechRecognizer> forLocale(const QLocale &locale);
    // Why forLocale() has none, fit to show to the user.
    static QString noRecognizerDescription();

    // Asks the user where the desktop has something to ask.
    virtual QCoro::Task<SpeechAuthorizationStatus> requestAuthorization() = 0;
    // Whether it can recognize now (its model is installed, for instance).
    virtual bool isAvailable() const = 0;
    // Why it can't recognize now, fit to show to the user; empty when it can.
    virtual QString unavailabilityDescription() const = 0;

    // Recognizes a WAV file. The file must stay until the final result or the error.
    virtual std::shared_ptr<SpeechRecognitionTask> recognizeFile(const QString &path, SpeechRecognitionOptions options,
                                                                 SpeechResultHandler handler)
        = 0;
    virtual std::shared_ptr<LiveSpeechRecognitionTask> startLiveRecognition(SpeechRecognitionOptions options,
                                                                            SpeechResultHandler handler)
        = 0;

protected:
    SystemSpeechRecognizer() = default;
    Q_DISABLE_COPY_MOVE(SystemSpeechRecognizer)
};

} // namespace quill
