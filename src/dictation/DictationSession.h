// The record of one dictation that the controller's paths share: what was started, what came
// back, and what is still to be cleaned up. Owned by the controller; main thread only.
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "dictation/TaskHelpers.h"
#include "platform/AccessibilityElement.h"
#include "settings/AppContext.h"
#include "settings/SnippetExpander.h"
#include "settings/SnippetStreamExpander.h"
#include "settings/SnippetTokenDetokenizer.h"
#include "settings/SnippetTokenStreamDetokenizer.h"
#include "speech/STTHints.h"
#include "speech/ServiceResolution.h"
#include "speech/StreamingTranscriptionService.h"
#include "speech/StreamingTranscriptionSession.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>

namespace quill {

class StreamingDictationTransport;
struct CombinedStream;

// The transport that the capture thread feeds, cleared by the main thread before the transport
// goes: the capture thread never sees a transport that is being destroyed.
class WebSocketAudioSlot
{
public:
    void set(StreamingDictationTransport *transport);
    void clear() { set(nullptr); }
    // Capture thread.
    void send(const QList<float> &samples);

private:
    std::mutex m_lock;
    StreamingDictationTransport *m_transport = nullptr;
};

// The desktop context of the dictation, collected once and awaited by whichever path needs it.
// A cancelled collection stops at its next step and hands its awaiters no context.
struct ContextCollection
{
    SharedResult<std::optional<AppContext>> result;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);

    void cancel()
    {
        *cancelled = true;
        result.complete(std::nullopt);
    }
    bool isCancelled() const { return *cancelled; }
};

struct DictationSession
{
    std::optional<QString> lastGeneratedText;
    // Set by cancel(); every later step that finds it set stops without reporting.
    bool isCancelled = false;
    std::optional<ContextCollection> contextCollectionTask;
    std::shared_ptr<StreamingTranscriptionSession> streamingTranscriptionSession;
    // Keeps a service made for this dictation alive; only refers to the shared on-device one.
    TranscriptionServiceHandle streamingTranscriptionService;
    std::optional<STTHints> resolvedHints;
    std::optional<QString> fallbackServiceName;
    std::optional<QString> fallbackReason;
    std::optional<QList<float>> lastRecordedSamples;
    std::optional<QString> receivedTranscription;
    // The service's latest transcript of this dictation, partial or whole, on any carrier: what
    // is left of the user's words when every road fails after it.
    std::optional<QString> heardTranscript;
    // The history's entry of this dictation's failed transcription, with its recording; a result
    // of a retry takes its place.
    std::optional<QUuid> failedHistoryEntry;
    // The transcript the rewrite failed on, for a retry of the rewrite alone.
    std::optional<QString> transcriptOfFailedRewrite;
    // A text of this dictation (its result, or the transcript of a failed rewrite) is in History.
    bool resultInHistory = false;
    // Why the latest insertion left its text out, as this dictation saw it (no window, the window
    // gone, a paste it didn't take), for the card when the text output has no line of its own.
    std::optional<QString> insertionFailure;
    // The latest insertion was handed to the text output: its problem() is about this text.
    bool insertionReachedOutput = false;
    // The recording came from History: no window waits for the text, which takes the failed
    // entry's place there with its application and persona.
    bool isHistoryRetry = false;
    // Confirmed transcript is typed into the target while recording.
    bool isStreamingTranscriptionDuringRecording = false;
    // Characters of transcript handed to live typing, before spacing and snippets.
    qsizetype liveStreamedRawCharCount = 0;
    std::optional<QString> textBeforeCursor;
    bool hasAppliedLeadingSpace = false;
    std::optional<AccessibilityElement> capturedFocusedElement;
    std::optional<SnippetExpander> snippetExpander;
    std::optional<SnippetStreamExpander> snippetStreamExpander;
    std::optional<SnippetTokenDetokenizer> snippetTokenDetokenizer;
    std::optional<SnippetTokenStreamDetokenizer> snippetTokenStreamDetokenizer;
    std::shared_ptr<StreamingTextOutput> streamingOutputManager;
    std::shared_ptr<StreamingDictationTransport> wsTransport;
    bool isWebSocketStreaming = false;
    // The events of wsTransport and what they have produced so far.
    std::shared_ptr<CombinedStream> webSocketStream;
    // A failed socket's typed text being taken back while the user speaks on: the recording's
    // upload types nothing before it is done.
    std::optional<SharedResult<bool>> takeBackUnderWay;
    const std::shared_ptr<WebSocketAudioSlot> webSocketAudio = std::make_shared<WebSocketAudioSlot>();
};

} // namespace quill
