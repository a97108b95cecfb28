/*
 * Wires up on-device recognition: one engine, a model manager and a transcription service over it,
 * each published as the shared instance for the rest of the application, plus a warm-up started on
 * the first turn of the event loop. The members are built in declaration order, engine then
 * manager then service, because each later one takes references to the earlier ones. The
 * destructor drops the warm-up and unpublishes both shared instances before the members themselves
 * go. resourcesFolder picks the build tree's resources or the installed data folder.
 */
#include "OnDeviceRecognition.h"

#include "platform/linux/speech/QuillWhisperEngine.h"
#include "platform/linux/system/PressureStallMemoryMonitor.h"
#include "settings/AppConfigStore.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperKitWarmUp.h"
#include "speech/WhisperModelManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace quill {

OnDeviceRecognition::OnDeviceRecognition(WhisperKitModel model, const QString &dataFolder,
                                         const QString &resourcesFolder)
    : m_engine(std::make_unique<QuillWhisperEngine>())
    , m_modelManager(std::make_unique<WhisperModelManager>(*m_engine, dataFolder, resourcesFolder))
    , m_service(std::make_unique<WhisperKitService>(model, *m_modelManager, *m_engine,
                                                    std::make_unique<PressureStallMemoryMonitor>()))
{
    // Published before the deferred warm-up runs, so anything looking up the shared manager or
    // service from then on gets these.
    WhisperModelManager::setShared(m_modelManager.get());
    WhisperKitService::setShared(m_service.get());
    // From the first turn of the event loop: the application installs its settings after making
    // this, and the warm-up must not hold up the rest of the start.
    QTimer::singleShot(0, m_service.get(), [this] {
        // Tied to the service as context object: if the service is gone before the event loop
        // turns, the lambda never runs.
        m_warmUp = std::make_unique<WhisperKitWarmUp>(AppConfigStore::shared(), *m_modelManager, *m_service);
    });
}

OnDeviceRecognition::~OnDeviceRecognition()
{
    // The warm-up goes first because it holds references to the manager and service, which are
    // only destroyed after this body ends.
    m_warmUp.reset();
    WhisperKitService::setShared(nullptr);
    WhisperModelManager::setShared(nullptr);
}

QString OnDeviceRecognition::resourcesFolder()
{
    const QString buildFolder = QStringLiteral(QUILL_BUILD_DIR);
    const QString applicationFolder = QDir::cleanPath(QCoreApplication::applicationDirPath());
    // The trailing '/' keeps a sibling folder from matching: with build folder "/b", "/b/bin"
    // selects the build resources but "/b2/bin" does not.
    if (applicationFolder.startsWith(QDir::cleanPath(buildFolder) + QLatin1Char('/')))
        return QDir(buildFolder).filePath(QStringLiteral("resources"));
    return QStringLiteral(QUILL_INSTALLED_DATA_DIR);
}

} // namespace quill
