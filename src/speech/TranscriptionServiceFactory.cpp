#include "speech/TranscriptionServiceFactory.h"

#include "service/AuthenticationManager.h"
#include "speech/OpenAIWhisperService.h"
#include "speech/SystemSpeechService.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

namespace quill {

namespace {

// The end of a fall-back's reason while the model is still on its way.
const QString stillDownloading = QStringLiteral("downloading");

} // namespace

// Built anew on each call, which happens whenever a factory method is called without its last
// argument; the locale is the default QLocale at that moment.
TranscriptionServiceDependencies TranscriptionServiceDependencies::shared()
{
    return {WhisperKitService::shared(), WhisperModelManager::shared(), AuthenticationManager::shared(), QLocale(),
            &SystemSpeechRecognizer::forLocale};
}

// backendRouted checks hasUsableAPIKey() and byok checks hasOpenAIKey(); a mode outside both
// counts as unusable.
bool TranscriptionServiceFactory::remoteRouteIsUsable(OpenAIWhisperMode mode, const AuthenticationManager &authManager)
{
    switch (mode) {
    case OpenAIWhisperMode::backendRouted:
        return authManager.hasUsableAPIKey();
    case OpenAIWhisperMode::byok:
        return authManager.hasOpenAIKey();
    }
    return false;
}

TranscriptionServiceHandle
TranscriptionServiceFactory::makeSystemSpeechService(const TranscriptionServiceDependencies &dependencies)
{
    std::shared_ptr<SystemSpeechRecognizer> recognizer;
    // Without a recognizer factory, the service is still built, with a null recognizer, rather
    // than refused.
    if (dependencies.makeSpeechRecognizer)
        recognizer = dependencies.makeSpeechRecognizer(dependencies.locale);
    return TranscriptionServiceHandle(std::make_shared<SystemSpeechService>(std::move(recognizer)));
}

TranscriptionServiceHandle
TranscriptionServiceFactory::makeService(STTServiceType type, WhisperKitModel model, OpenAIWhisperMode mode,
                                         const TranscriptionServiceDependencies &dependencies)
{
    switch (type) {
    case STTServiceType::whisperKitLocal: {
        // A reference to the one shared service, so the requested model set here applies to that
        // object for everyone who uses it.
        WhisperKitService &service = dependencies.onDeviceService;
        // Cleared when it is the model already held; loaded at the next prepare().
        service.setRequestedModel(model);
        return TranscriptionServiceHandle::refer(service);
    }
    case STTServiceType::appleSpeech:
        return makeSystemSpeechService(dependencies);
    case STTServiceType::openAIWhisper:
        return TranscriptionServiceHandle(std::make_shared<OpenAIWhisperService>(mode, dependencies.authManager));
    }
    // Reached only for a type outside the enum, which gets a default handle.
    return {};
}

ServiceReadiness TranscriptionServiceFactory::checkReadiness(STTServiceType type, WhisperKitModel model,
                                                             OpenAIWhisperMode mode,
                                                             const TranscriptionServiceDependencies &dependencies)
{
    switch (type) {
    case STTServiceType::whisperKitLocal:
        // Readiness rests on the model being downloaded, not on it being loaded; the load and its
        // failures come at the service's prepare().
        if (dependencies.modelManager.downloadedModels().contains(model))
            return {true, std::nullopt};
        return {false, QStringLiteral("Model '") + displayName(model) + QStringLiteral("' not downloaded")};
    case STTServiceType::appleSpeech:
        // Its permission is the service's own concern, in prepare() and transcription.
        return {true, std::nullopt};
    case STTServiceType::openAIWhisper:
        if (remoteRouteIsUsable(mode, dependencies.authManager))
            return {true, std::nullopt};
        // The reason names what the route lacks: a login for the backend route, or the user's own
        // key for BYOK.
        if (mode == OpenAIWhisperMode::backendRouted)
            return {false, QStringLiteral("Not logged in to Quillbend")};
        return {false, QStringLiteral("OpenAI API key not configured")};
    }
    // An unknown type is not ready and, unlike the other refusals, carries no reason;
    // resolveService() covers that with its value_or() texts.
    return {false, std::nullopt};
}

std::optional<QString> TranscriptionServiceFactory::fallbackNotice(const ServiceResolution &resolution)
{
    if (!resolution.isFallback)
        return std::nullopt;
    // A fall-back without a service name is described as "another service".
    const QString name = resolution.fallbackServiceName.value_or(QStringLiteral("another service"));
    // Only a reason ending in the downloading marker, as resolveService() writes while the model
    // is in progress, picks the first text. Any other reason, or none, is reported as a missing
    // model.
    if (resolution.fallbackReason && resolution.fallbackReason->endsWith(stillDownloading))
        return QStringLiteral("Downloading your model — using ") + name;
    return QStringLiteral("Your model isn't downloaded — using ") + name;
}

ServiceResolutionResult
TranscriptionServiceFactory::resolveService(STTServiceType type, WhisperKitModel model, OpenAIWhisperMode mode,
                                            bool userSelected, const TranscriptionServiceDependencies &dependencies)
{
    const ServiceReadiness readiness = checkReadiness(type, model, mode, dependencies);
    if (readiness.isReady)
        return ServiceResolution {makeService(type, model, mode, dependencies), false, std::nullopt, std::nullopt};
    // A service the user chose is never replaced.
    if (userSelected)
        return ServiceResolutionError::serviceNotReady(
            readiness.reason.value_or(QStringLiteral("Service not configured")));
    // Only the on-device service falls back; an unready remote or system service is still an
    // error, even when the user did not pick it.
    if (type != STTServiceType::whisperKitLocal)
        return ServiceResolutionError::serviceNotReady(
            readiness.reason.value_or(QStringLiteral("Service not available")));

    // The default on-device service, its model still missing.
    ServiceResolution resolution;
    resolution.isFallback = true;
    // The downloading check takes precedence over the readiness reason. The reason then reads
    // "Model '<name>' is still downloading", and fallbackNotice() reports the download rather than
    // a missing model.
    resolution.fallbackReason = dependencies.modelManager.downloadingModels().contains(model)
        ? QStringLiteral("Model '") + displayName(model) + QStringLiteral("' is still ") + stillDownloading
        : readiness.reason;
    // The tiny on-device model comes first when it is downloaded; if the missing model is tinyEn
    // itself, this test is false too and the chain moves on. Going through makeService() also
    // makes the shared service request the tiny model.
    if (dependencies.modelManager.downloadedModels().contains(WhisperKitModel::tinyEn)) {
        resolution.service = makeService(STTServiceType::whisperKitLocal, WhisperKitModel::tinyEn, mode, dependencies);
        resolution.fallbackServiceName = displayName(WhisperKitModel::tinyEn);
    } else if (remoteRouteIsUsable(mode, dependencies.authManager)) {
        resolution.service
            = TranscriptionServiceHandle(std::make_shared<OpenAIWhisperService>(mode, dependencies.authManager));
        resolution.fallbackServiceName = displayName(STTServiceType::openAIWhisper);
    } else {
        // Last comes the system recognizer, taken without any readiness check since its permission
        // is settled in its own prepare().
        resolution.service = makeSystemSpeechService(dependencies);
        resolution.fallbackServiceName = displayName(STTServiceType::appleSpeech);
    }
    return resolution;
}

} // namespace quill
