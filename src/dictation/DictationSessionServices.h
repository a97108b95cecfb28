// What a dictation's controller works with. The application installs the shared set at
// start-up; tests build their own over fakes.
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "settings/STTConfig.h"
#include "speech/ServiceResolution.h"

#include <functional>

namespace quill {

class AppConfigStore;
class AudioRecorder;
class SnippetStore;
class SoundManager;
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
    // Live typing into the target application.
    StreamingTextOutputFactory makeStreamingOutput;

    // Through TranscriptionServiceFactory over the application's shared services.
    static ServiceResolver defaultServiceResolver();

    static const DictationSessionServices &shared();
    static void setShared(DictationSessionServices services);
};

} // namespace quill
