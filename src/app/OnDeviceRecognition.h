// The on-device recognizer of the application: one engine, with the shared model manager and
// transcription service over it, and the warm-up of the model in effect. The launch copies the
// shipped tiny model into place.
#pragma once

#include "settings/STTConfig.h"

#include <QString>

#include <memory>

namespace quill {

class WhisperEngine;
class WhisperKitService;
class WhisperKitWarmUp;
class WhisperModelManager;

class OnDeviceRecognition
{
public:
    OnDeviceRecognition(WhisperKitModel model, const QString &dataFolder, const QString &resourcesFolder);
    // Uninstalls the shared manager and service.
    ~OnDeviceRecognition();
    Q_DISABLE_COPY_MOVE(OnDeviceRecognition)

    WhisperEngine &engine() { return *m_engine; }
    WhisperModelManager &modelManager() { return *m_modelManager; }
    WhisperKitService &service() { return *m_service; }

    // Where the shipped tiny model lies: the installed data folder, or the build's resources
    // when the application runs from its build folder.
    static QString resourcesFolder();

private:
    std::unique_ptr<WhisperEngine> m_engine;
    std::unique_ptr<WhisperModelManager> m_modelManager;
    std::unique_ptr<WhisperKitService> m_service;
    std::unique_ptr<WhisperKitWarmUp> m_warmUp;
};

} // namespace quill
