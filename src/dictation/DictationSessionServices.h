// What a dictation's controller works with. The application installs the shared set at
// start-up; tests build their own over fakes.
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "platform/RunningApplication.h"
#include "settings/STTConfig.h"
#include "speech/ServiceResolution.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace quill {

class AppConfigStore;
class AudioRecorder;
class ContextCollector;
class HistoryStore;
class QuillbendAPIClientProtocol;
class SnippetStore;
class SoundManager;
class StreamingDictationTransport;
class TextOutputManager;
class Workspace;
class STTLearnedHintStore;

struct DictationSessionServices
{
    // Resolves the configured speech-to-text service, with its fall-backs.
    using ServiceResolver = std::function<ServiceResolutionResult(const STTConfig &config)>;

    AudioRecorder *recorder = nullptr;
    SoundManager *sounds = nullptr;
    AppConfigStore *config = nullptr;
    SnippetStore *snippets = nullptr;
    STTLearnedHintStore *learnedHints = nullptr;
    ServiceResolver resolveService;
    // Live typing and streamed answers into the target application.
    StreamingTextOutputFactory makeStreamingOutput;
    HistoryStore *history = nullptr;
    // The desktop context of the target; without a collector a dictation has none.
    ContextCollector *contextCollector = nullptr;
    // The clipboard changed within the last 10 s (ClipboardMonitor); without it, never.
    std::function<bool()> isClipboardRecent;
    // The application in front, when a dictation has no target.
    std::function<std::optional<RunningApplication>()> frontmostApplication;

    // The desktop, for inserting a whole text: whether the target's window is gone, bringing it
    // to the front (false when it did not become active), and the paste itself (false when
    // nothing could be pasted into it).
    std::function<bool(const RunningApplication &target)> isTerminated;
    std::function<QCoro::Task<bool>(RunningApplication target)> activate;
    std::function<QCoro::Task<bool>(QString text, RunningApplication target)> insertWholeText;
    // The same, where an insertion waits for its turn: one no longer wanted when its turn comes
    // (cancelled meanwhile) puts nothing in. None: insertWholeText is used.
    std::function<QCoro::Task<bool>(QString text, RunningApplication target, std::function<bool()> stillWanted)>
        insertWholeTextWhileWanted;
    // Why the latest insertion, whole or streamed, left its text out; empty when nothing the user
    // can act on stood in its way. None: never known.
    std::function<QString()> insertionProblem;

    // The web service's client; throws APIError::noAPIKey without a service key.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> apiClient;
    // The WebSocket transport of a backend dictation, not yet connected; throws without a
    // service key. Unset: no transport, the recording goes out as an upload.
    std::function<QCoro::Task<std::unique_ptr<StreamingDictationTransport>>()> makeTransport;
    // Waits on the monotonic clock.
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;

    // Points the desktop seams at the workspace and the text output.
    void useDesktop(Workspace &workspace, TextOutputManager &textOutput);

    // Through TranscriptionServiceFactory over the application's shared services.
    static ServiceResolver defaultServiceResolver();
    // The shared client of the signed-in service key.
    static std::shared_ptr<QuillbendAPIClientProtocol> sharedAPIClient();
    // A transport for the signed-in service key.
    static QCoro::Task<std::unique_ptr<StreamingDictationTransport>> sharedTransport();

    static const DictationSessionServices &shared();
    static void setShared(DictationSessionServices services);
};

} // namespace quill
