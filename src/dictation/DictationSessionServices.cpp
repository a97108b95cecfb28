#include "dictation/DictationSessionServices.h"

#include "speech/TranscriptionServiceFactory.h"

#include <optional>

namespace quill {

namespace {
std::optional<DictationSessionServices> &sharedServices()
{
    static std::optional<DictationSessionServices> services;
    return services;
}
} // namespace

DictationSessionServices::ServiceResolver DictationSessionServices::defaultServiceResolver()
{
    return [](const STTConfig &config) {
        return TranscriptionServiceFactory::resolveService(config.selectedService, config.whisperKitModel,
                                                           config.openAIWhisperMode, config.userSelectedService);
    };
}

const DictationSessionServices &DictationSessionServices::shared()
{
    Q_ASSERT_X(sharedServices().has_value(), "DictationSessionServices::shared", "installed at start-up");
    return *sharedServices();
}

void DictationSessionServices::setShared(DictationSessionServices services) { sharedServices() = std::move(services); }

} // namespace quill
