#include "OnDeviceRecognition.h"

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "platform/linux/system/PressureStallMemoryMonitor.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include <QCoreApplication>
#include <QDir>

namespace quill {

OnDeviceRecognition::OnDeviceRecognition(WhisperKitModel model, const QString &dataFolder,
                                         const QString &resourcesFolder)
    : m_engine(std::make_unique<QuillWhisperEngine>())
    , m_modelManager(std::make_unique<WhisperModelManager>(*m_engine, dataFolder, resourcesFolder))
    , m_service(std::make_unique<WhisperKitService>(model, *m_modelManager, *m_engine,
                                                    std::make_unique<PressureStallMemoryMonitor>()))
{
    WhisperModelManager::setShared(m_modelManager.get());
    WhisperKitService::setShared(m_service.get());
}

OnDeviceRecognition::~OnDeviceRecognition()
{
    WhisperKitService::setShared(nullptr);
    WhisperModelManager::setShared(nullptr);
}

QString OnDeviceRecognition::resourcesFolder()
{
    const QString buildFolder = QStringLiteral(QUILL_BUILD_DIR);
    const QString applicationFolder = QDir::cleanPath(QCoreApplication::applicationDirPath());
    if (applicationFolder.startsWith(QDir::cleanPath(buildFolder) + QLatin1Char('/')))
        return QDir(buildFolder).filePath(QStringLiteral("resources"));
    return QStringLiteral(QUILL_INSTALLED_DATA_DIR);
}

} // namespace quill
