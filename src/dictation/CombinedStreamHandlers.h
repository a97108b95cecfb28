// What the web service's combined answer (transcript and rewrite in one stream) does in a
// dictation, shared by its two carriers, the WebSocket session and the upload: the growing
// transcript typed live, the result typed, previewed or collected as it arrives, the end, and
// the take-back of typed text before a fall-back types it again.
#pragma once

#include "dictation/LiveTranscriptionFeed.h"
#include "settings/SettingsEnums.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quill {

class DictationSessionControllerImpl;
class StreamingTextOutput;

// One carrier's events of one dictation. The choices are fixed when the carrier is made, from
// the global defaults (never a per-application override).
struct CombinedStream
{
    enum class Origin { webSocket, upload };

    Origin origin = Origin::upload;
    bool preview = false; // the output mode previews before inserting
    bool streaming = false; // the answer goes out as it arrives
    DictationRewriteMode rewriteMode = DictationRewriteMode::cleanup;
    // The transcript itself is typed while it grows.
    bool liveTyping = false;
    QString accumulatedText;
    // The transcript typed live, taken back where the service revises it.
    LiveTranscript live;
    // The answer's pieces so far, joined: with live typing the answer is the transcript, which
    // the service may send in any number of pieces after the partials.
    QString answer;
    // Set once the carrier failed or was given up: its events still queued do nothing.
    bool isEnded = false;
    // The service declared the session ready (the WebSocket only).
    bool isReady = false;

    static std::shared_ptr<CombinedStream> make(const DictationSessionControllerImpl &controller, Origin origin);
};

class CombinedStreamHandlers
{
public:
    using Body = std::function<QCoro::Task<>(std::shared_ptr<DictationSessionControllerImpl>)>;

    // Runs body as a task of its own on the main thread, after the events before it started
    // theirs; nothing when the controller is gone by then, or the stream ended.
    static void post(std::weak_ptr<DictationSessionControllerImpl> controller, std::shared_ptr<CombinedStream> stream,
                     Body body, const char *what);

    // The callbacks of the events; each returns at once.
    static void transcriptionProgress(std::weak_ptr<DictationSessionControllerImpl> controller,
                                      std::shared_ptr<CombinedStream> stream, const QString &partial,
                                      std::optional<double> progress);
    static void chunk(std::weak_ptr<DictationSessionControllerImpl> controller, std::shared_ptr<CombinedStream> stream,
                      const QString &text);
    static void complete(std::weak_ptr<DictationSessionControllerImpl> controller,
                         std::shared_ptr<CombinedStream> stream);

    // Deletes what the output typed, once what it was still typing is in, the way it went in and
    // only where the target still shows it. What can't be deleted stays; when an answer follows
    // (answerFollows), that answer then waits in the preview rather than being typed behind it.
    // False when the dictation was cancelled meanwhile.
    static QCoro::Task<bool> takeBack(std::shared_ptr<DictationSessionControllerImpl> controller,
                                      std::shared_ptr<StreamingTextOutput> output, bool answerFollows);
    // Ends a streamed preview before a fall-back hands a transcript to the view model, which
    // takes one only while processing.
    static void returnToProcessing(DictationSessionControllerImpl &controller);

private:
    static void typeTranscript(DictationSessionControllerImpl &controller, CombinedStream &stream, const QString &text,
                               bool needsOutput);
    static void handChunk(DictationSessionControllerImpl &controller, CombinedStream &stream, const QString &text);
    // whileSpeaking: the service ended the stream before the recording ended.
    static QCoro::Task<> finish(std::shared_ptr<DictationSessionControllerImpl> controller,
                                std::shared_ptr<CombinedStream> stream, bool whileSpeaking);
};

} // namespace quill
