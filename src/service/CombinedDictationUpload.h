// The combined dictation upload: POST "/dictation/process" with the recording and the rewrite
// settings as a multipart form; the reply is an event stream of transcription progress, the
// final transcript, pieces of generated text and a stream end or an error.
#pragma once

#include "service/CombinedDictationError.h"
#include "service/DesktopContext.h"
#include "service/EventStreamRequest.h"
#include "service/StreamCancellation.h"
#include "settings/SettingsEnums.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace quill {

// The form fields of one upload, in the order the form holds them.
struct DictationUploadForm
{
    QByteArray audio; // a WAV file: "audio", "audio.wav"
    QString personaId; // always sent, even when empty
    std::optional<QString> knowledgeCardId; // sent when present, even when empty
    std::optional<DesktopContext> desktopContext; // as JSON; left out when it can't be written
    std::optional<QString> context; // sent when present, even when empty
    std::optional<QString> document; // sent when present, even when empty
    std::optional<QString> selection; // sent when present, even when empty
    std::optional<DictationRewriteMode> rewriteMode;
    std::optional<QList<QMap<QString, QString>>> snippetTriggers; // sent when not empty, as a JSON array
    std::optional<QString> hintPrompt; // sent when not empty
};

struct CombinedDictationCallbacks
{
    // The transcript so far and, when the service tells it, the fraction done. May be unset.
    std::function<void(QString partial, std::optional<double> progress)> onTranscriptionProgress;
    // The final transcript; more than one if the service sends more.
    std::function<void(QString text)> onTranscriptionComplete;
    std::function<void(QString content)> onChunk; // the next piece of generated text
    std::function<void()> onComplete; // the service ended the stream
    std::function<void(CombinedDictationError error)> onError;
};

// The multipart body: the audio part, then each field that is sent, then the closing line.
QByteArray dictationUploadBody(const DictationUploadForm &form, const QByteArray &boundary);

// Exactly one of onComplete and onError ends every run, as the last callback, unless the run
// is cancelled, which ends it without any. Every failure is an onError with a
// CombinedDictationError: serverError and recoverable for the transport, an HTTP status other
// than 200 (the body as message) and a stream that ends without a stream end or error event;
// the service's own code, message and flag for its error event. Callbacks run one at a time,
// in stream order, on the thread that awaits the task. The task does not throw.
QCoro::Task<> uploadCombinedDictation(QString baseURL, QString apiKey, DictationUploadForm form,
                                      CombinedDictationCallbacks callbacks, StreamCancellation cancellation,
                                      StreamTimeouts timeouts);

} // namespace quill
