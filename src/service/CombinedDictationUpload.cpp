/*
 * Builds the multipart body of a dictation upload and sends it as an event-stream POST, turning
 * each stream line into a callback. dictationUploadBody() writes the audio and each present field,
 * leaving out JSON fields that hold lone surrogates. uploadCombinedDictation() feeds every line to
 * one CombinedDictationLineReader and dispatches the events from a lambda. A stream end or error
 * event stops reading, and the request's outcome then picks the single onComplete or onError;
 * cancellation silences both.
 */
#include "service/CombinedDictationUpload.h"

#include "service/CombinedDictationEvent.h"
#include "service/MultipartFormData.h"
#include "service/NetworkSession.h"
#include "service/SSEStreamHandler.h"
#include "service/ServiceRequest.h"
#include "settings/DebugLog.h"

namespace quill {

namespace {

// Every failure the upload finds itself, as opposed to the service's own error event, is
// serverError and recoverable.
CombinedDictationError serverError(QString message)
{
    return CombinedDictationError(DictationErrorCode::serverError, std::move(message), true);
}

// Text that UTF-8 can carry: no lone surrogate, which JSON writing would have to replace.
bool isWritable(const std::optional<QString> &text) { return !text || text->isValidUtf16(); }

// The context as JSON, or nothing when any of its text fields holds a lone surrogate, so the form
// leaves the field out rather than send replaced characters.
std::optional<QByteArray> desktopContextJson(const DesktopContext &context)
{
    for (const auto *field : {&context.app, &context.windowTitle, &context.url, &context.selectedText,
                              &context.screenContent, &context.clipboard, &context.textBeforeCursor}) {
        if (!isWritable(*field))
            return std::nullopt;
    }
    return context.toJson();
}

// A compact JSON array with one object per trigger map, or nothing at all if any key or value is
// not valid UTF-16: two triggers where only the second holds a lone surrogate still drop the whole
// field.
std::optional<QByteArray> snippetTriggersJson(const QList<QMap<QString, QString>> &triggers)
{
    QJsonArray array;
    for (const QMap<QString, QString> &trigger : triggers) {
        QJsonObject object;
        for (auto it = trigger.cbegin(); it != trigger.cend(); ++it) {
            if (!it.key().isValidUtf16() || !it.value().isValidUtf16())
                return std::nullopt;
            object.insert(it.key(), it.value());
        }
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray dictationUploadBody(const DictationUploadForm &form, const QByteArray &boundary)
{
    MultipartFormData body(boundary, form.audio.size());
    body.addFile("audio", "audio.wav", "audio/wav", form.audio);
    body.addField("persona_id", form.personaId.toUtf8());
    const auto addIfPresent = [&body](QByteArrayView name, const std::optional<QString> &value) {
        if (value)
            body.addField(name, value->toUtf8());
    };
    addIfPresent("knowledge_card_id", form.knowledgeCardId);
    // A context that can't be written is left out silently; the upload still goes ahead.
    if (form.desktopContext) {
        if (const auto json = desktopContextJson(*form.desktopContext))
            body.addField("desktop_context", *json);
    }
    addIfPresent("context", form.context);
    addIfPresent("document", form.document);
    addIfPresent("selection", form.selection);
    if (form.rewriteMode)
        body.addField("rewrite_mode", toRaw(*form.rewriteMode).toUtf8());
    // An empty list is not sent, unlike the optional strings above, which are sent even when
    // empty.
    if (form.snippetTriggers && !form.snippetTriggers->isEmpty()) {
        if (const auto json = snippetTriggersJson(*form.snippetTriggers))
            body.addField("snippet_triggers", *json);
    }
    if (form.hintPrompt && !form.hintPrompt->isEmpty())
        body.addField("hint_prompt", form.hintPrompt->toUtf8());
    return body.finish();
}

QCoro::Task<> uploadCombinedDictation(QString baseURL, QString apiKey, DictationUploadForm form,
                                      CombinedDictationCallbacks callbacks, StreamCancellation cancellation,
                                      StreamTimeouts timeouts)
{
    // Cancelled before starting: no request and no callback.
    if (cancellation.isCancelled())
        co_return;
    // Every failure is logged, but onError runs only if the run has not been cancelled meanwhile.
    const auto fail = [&](CombinedDictationError error) {
        debugLog(QStringLiteral("❌ Dictation upload failed:"), toRaw(error.code()));
        if (callbacks.onError && !cancellation.isCancelled())
            callbacks.onError(std::move(error));
    };

    const auto url = requestUrl(baseURL, QStringLiteral("/dictation/process"));
    if (!url) {
        fail(serverError(QStringLiteral("Invalid URL")));
        co_return;
    }
    const QByteArray boundary = MultipartFormData::newBoundary();
    ServiceRequestOptions options;
    options.bearerKey = apiKey;
    options.contentType = "multipart/form-data; boundary=" + boundary;
    options.accept = "text/event-stream";
    options.transferTimeout = timeouts.silence;
    const QNetworkRequest request = makeServiceRequest(*url, options);
    const QByteArray body = dictationUploadBody(form, boundary);
    // Keeps a single copy of the recording in memory while the request runs; the form is a
    // by-value parameter, so the caller's copy is untouched.
    form.audio = QByteArray(); // the body holds the only copy needed
    debugLog(QStringLiteral("🎤 Uploading dictation:"), body.size() / 1024, QStringLiteral("KB, time-out"),
             static_cast<qint64>(timeouts.whole.count() / 1000), QStringLiteral("s"));

    // The two ways the line handler stops reading; the switch after the request tells them apart.
    bool ended = false;
    std::optional<CombinedDictationError> streamError;
    CombinedDictationLineReader reader;
    // Returns false to stop reading; empty lines, which separate events, and lines that are no
    // event are skipped.
    const auto onLine = [&](QByteArrayView line) {
        if (line.isEmpty())
            return true;
        std::optional<CombinedDictationEvent> event = reader.parseLine(line);
        if (!event)
            return true;
        if (auto *progress = std::get_if<DictationTranscriptionProgressPayload>(&*event)) {
            if (callbacks.onTranscriptionProgress)
                callbacks.onTranscriptionProgress(std::move(progress->partial), progress->progress);
        } else if (auto *complete = std::get_if<DictationTranscriptionCompletePayload>(&*event)) {
            if (callbacks.onTranscriptionComplete)
                callbacks.onTranscriptionComplete(std::move(complete->text));
        } else if (auto *chunk = std::get_if<DictationChunkPayload>(&*event)) {
            if (callbacks.onChunk)
                callbacks.onChunk(std::move(chunk->content));
        } else if (std::holds_alternative<DictationStreamEndPayload>(*event)) {
            ended = true;
            // A character cut at the text's very end comes out as U+FFFD, not nothing.
            if (const QString rest = reader.finish(); !rest.isEmpty() && callbacks.onChunk)
                callbacks.onChunk(rest);
            // Lines after the stream end are never read.
            return false;
        } else if (const auto *error = std::get_if<DictationErrorPayload>(&*event)) {
            // Kept for the fail() call after the request returns, with the service's own code,
            // message and flag.
            streamError = CombinedDictationError(error->code, error->message, error->recoverable);
            return false;
        }
        return true;
    };

    EventStreamOutcome outcome = co_await sendEventStreamRequest(request, body, timeouts, cancellation, onLine);
    using Kind = EventStreamOutcome::Kind;
    // Kind::stopped means onLine returned false, so exactly one of ended and streamError is set.
    switch (outcome.kind) {
    case Kind::stopped:
        if (ended) {
            if (callbacks.onComplete && !cancellation.isCancelled())
                callbacks.onComplete();
        } else {
            fail(*streamError);
        }
        break;
    case Kind::ended:
        // The stream closed without a stream end or error event.
        fail(serverError(QStringLiteral("Stream ended unexpectedly")));
        break;
    case Kind::httpStatus:
        // The body is the message when it is valid UTF-8, otherwise a fixed text.
        fail(serverError(strictUtf8(outcome.body).value_or(QStringLiteral("Unknown error"))));
        break;
    case Kind::notHttp:
        fail(serverError(QStringLiteral("Invalid response")));
        break;
    case Kind::transportFailure:
        fail(serverError(outcome.failure->description()));
        break;
    // Cancelled: no callback at all.
    case Kind::cancelled:
        break;
    }
}

} // namespace quill
