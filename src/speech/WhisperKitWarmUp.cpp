/*
 * Warms up the on-device model that dictation would use now. Each change of the settings or of the
 * downloaded models works out that model again. When the finding is new and the service hasn't
 * loaded that model yet, a pre-warm starts and runs on its own.
 */
#include "speech/WhisperKitWarmUp.h"

#include "settings/AppConfigStore.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

namespace quill {

WhisperKitWarmUp::WhisperKitWarmUp(AppConfigStore &config, WhisperModelManager &models, WhisperKitService &service,
                                   QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_models(models)
    , m_service(service)
{
    connect(&m_config, &AppConfigStore::sttConfigChanged, this, &WhisperKitWarmUp::update);
    connect(&m_models, &WhisperModelManager::downloadedModelsChanged, this, &WhisperKitWarmUp::update);
    update();
}

std::optional<WhisperKitModel> WhisperKitWarmUp::modelInEffect(const STTConfig &config,
                                                               const QSet<WhisperKitModel> &downloaded)
{
    if (config.selectedService != STTServiceType::whisperKitLocal)
        return std::nullopt;
    if (downloaded.contains(config.whisperKitModel))
        return config.whisperKitModel;
    if (!config.userSelectedService && downloaded.contains(WhisperKitModel::tinyEn))
        return WhisperKitModel::tinyEn;
    return std::nullopt;
}

void WhisperKitWarmUp::update()
{
    const std::optional<WhisperKitModel> inEffect = modelInEffect(m_config.sttConfig(), m_models.downloadedModels());
    // A finding of no model is recorded too. When the same model later comes back into effect, it
    // counts as new and is warmed up again.
    if (inEffect == m_inEffect)
        return;
    m_inEffect = inEffect;
    // m_inEffect is already updated at this point, so a model that is loaded when it comes into
    // effect isn't warmed up later either.
    if (!inEffect || (m_service.isModelLoaded() && m_service.currentModel() == *inEffect))
        return;
    // Runs on by itself; the pre-warm never fails.
    [[maybe_unused]] QCoro::Task<> warming = m_service.prewarm(*inEffect);
}

} // namespace quill
