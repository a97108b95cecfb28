// Warms the on-device model up ahead of the first dictation that would use it: at the start,
// once a download brings it, after a switch of model or service. Main thread only.
#pragma once

#include "settings/STTConfig.h"

#include <QObject>
#include <QSet>

#include <optional>

namespace quill {

class AppConfigStore;
class WhisperKitService;
class WhisperModelManager;

class WhisperKitWarmUp final : public QObject
{
    Q_OBJECT

public:
    // Looks at once, then whenever the settings or the models on disk change.
    WhisperKitWarmUp(AppConfigStore &config, WhisperModelManager &models, WhisperKitService &service,
                     QObject *parent = nullptr);

    // The model a dictation would take now, as service resolution picks it: the chosen one when
    // it is on disk, else, while the user hasn't chosen the service, the tiny one; none while
    // another service is in effect.
    static std::optional<WhisperKitModel> modelInEffect(const STTConfig &config,
                                                        const QSet<WhisperKitModel> &downloaded);

private:
    void update();

    AppConfigStore &m_config;
    WhisperModelManager &m_models;
    WhisperKitService &m_service;
    // What the last look found: a model is warmed up once each time it comes into effect, not
    // again after the idle time or memory pressure let it go.
    std::optional<WhisperKitModel> m_inEffect;
};

} // namespace quill
