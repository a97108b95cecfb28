// Turns a speech-to-text choice into a service: which object stands for it, whether it can be
// used now, and, for the default on-device service whose model isn't there yet, what stands
// in for it. Main thread only; keeps nothing.
#pragma once

#include "platform/SystemSpeechRecognizer.h"
#include "speech/ServiceResolution.h"

#include <QLocale>

namespace quill {

class AuthenticationManager;
class WhisperKitService;
class WhisperModelManager;

// What the factory reads and hands out.
struct TranscriptionServiceDependencies
{
    WhisperKitService &onDeviceService;
    WhisperModelManager &modelManager;
    AuthenticationManager &authManager;
    // The recognizer of the system speech service, for this locale.
    QLocale locale;
    SystemSpeechRecognizer::Factory makeSpeechRecognizer;

    // The application's shared instances, the current locale and the desktop's recognizer.
    static TranscriptionServiceDependencies shared();
};

struct ServiceReadiness
{
    bool isReady = false;
    // Present exactly when not ready.
    std::optional<QString> reason;
};

class TranscriptionServiceFactory
{
public:
    TranscriptionServiceFactory() = delete;

    // The on-device service is the shared one, referred to and now requesting model (or
    // nothing, when it already holds model); the others are new and owned by the handle.
    static TranscriptionServiceHandle makeService(STTServiceType type, WhisperKitModel model, OpenAIWhisperMode mode,
                                                  const TranscriptionServiceDependencies &dependencies
                                                  = TranscriptionServiceDependencies::shared());

    static ServiceReadiness checkReadiness(STTServiceType type, WhisperKitModel model, OpenAIWhisperMode mode,
                                           const TranscriptionServiceDependencies &dependencies
                                           = TranscriptionServiceDependencies::shared());

    // A service that isn't ready is an error, except the on-device service the user did not
    // choose: it falls back to the tiny model, then to the remote service on the configured
    // route, then to the system recognizer.
    static ServiceResolutionResult
    resolveService(STTServiceType type, WhisperKitModel model, OpenAIWhisperMode mode, bool userSelected,
                   const TranscriptionServiceDependencies &dependencies = TranscriptionServiceDependencies::shared());

    // What the HUD says of a fall-back: that the model is still coming, or that it is missing,
    // and what hears the dictation instead. Absent for a resolution that is no fall-back.
    static std::optional<QString> fallbackNotice(const ServiceResolution &resolution);

private:
    static bool remoteRouteIsUsable(OpenAIWhisperMode mode, const AuthenticationManager &authManager);
    static TranscriptionServiceHandle makeSystemSpeechService(const TranscriptionServiceDependencies &dependencies);
};

} // namespace quill
