// What the Transcription tab of the preferences shows and does, without widgets: the choice of
// transcription service, the on-device models, the remote service's mode and OpenAI key, and the
// vocabulary switch. It observes the settings store, the model manager and the authentication
// manager and says changed() whenever anything it shows may differ; the tab's local state (typed
// key, messages, the expanded list) lives here and dies with the tab. Main thread only.
#pragma once

#include "settings/STTConfig.h"
#include "speech/TranscriptionServiceFactory.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace quill {

class AppConfigStore;
class WhisperKitService;
class WhisperModelManager;

class TranscriptionPreferencesViewModel : public QObject
{
    Q_OBJECT

public:
    enum class Section { transcriptionService, whisperKitModels, openAIWhisperSettings, vocabulary };

    struct ServiceRow
    {
        STTServiceType service = STTServiceType::whisperKitLocal;
        QString title;
        QString description;
        bool hasNetworkMark = false;
        bool isSelected = false;
        bool isReady = false;
        bool isLoading = false;
        // Selected, neither ready nor loading.
        bool showsWarning = false;
        // What the warning means, in words, while it shows.
        QString warningText;
    };

    // The right-hand side of a model's row, the first that applies.
    enum class ModelState { downloading, downloaded, notDownloaded };

    struct ModelRow
    {
        WhisperKitModel model = WhisperKitModel::smallEn;
        QString displayName;
        QString nominalSize;
        int speedDots = 0;
        int qualityDots = 0;
        bool isRecommended = false;
        bool isDownloaded = false;
        bool isActive = false;
        bool isDownloading = false;
        // Measured when the downloaded set last changed; empty for a model not downloaded.
        QString diskUsage;
        ModelState state = ModelState::notDownloaded;
        bool showsUseButton = false;
        bool isDeleteEnabled = false;
        QString deleteToolTip;
    };

    static inline const WhisperKitModel recommendedModel = WhisperKitModel::smallEn;

    // dependencies: what the readiness check reads, and the model manager, authentication
    // manager and on-device service the tab drives. All of them, and config, outlive every
    // download and key check the tab starts.
    TranscriptionPreferencesViewModel(AppConfigStore &config, const TranscriptionServiceDependencies &dependencies,
                                      QObject *parent = nullptr);
    ~TranscriptionPreferencesViewModel() override;

    // Transcription Service and Vocabulary always; the models or the remote service's settings
    // after the first while that service is selected.
    QList<Section> sections() const;

    QList<ServiceRow> serviceRows() const;
    bool isServiceReady(STTServiceType service) const;
    // For a service that isn't ready: what is missing, where speech goes meanwhile (by the same
    // rules the dictation resolves its service with) and what to do; empty when it is ready.
    QString notReadyExplanation(STTServiceType service) const;
    bool isLoadingTranscriptionService() const;
    // Saves even when the service is already the selected one.
    void selectService(STTServiceType service);
    static QString serviceTitle(STTServiceType service);
    static QString serviceDescription(STTServiceType service);
    static bool hasNetworkMark(STTServiceType service);

    bool learnVocabularyHints() const;
    void setLearnVocabularyHints(bool learn);

    // On-device models.
    bool showsDownloadNotice() const;
    WhisperKitModel activeModel() const;
    QList<ModelRow> modelRows() const;
    ModelRow modelRow(WhisperKitModel model) const;
    QString totalDiskUsage() const;
    bool isModelListExpanded() const { return m_isModelListExpanded; }
    void setModelListExpanded(bool expanded);
    bool isAutoDownloadEnabled() const;
    void setAutoDownloadEnabled(bool enabled);
    // The download runs on when the tab is gone: the store and the pre-warm still follow it.
    void downloadModel(WhisperKitModel model);
    void deleteModel(WhisperKitModel model);
    void useModel(WhisperKitModel model);
    bool isShowingModelError() const { return m_showingModelError; }
    const std::optional<QString> &modelErrorMessage() const { return m_modelErrorMessage; }
    // The alert's message.
    QString modelErrorText() const;
    void dismissModelError();
    // The size the list shows for a model, whether or not it is on disk.
    static qint64 nominalSize(WhisperKitModel model);
    static int speedDots(WhisperKitModel model);
    static int qualityDots(WhisperKitModel model);

    // The remote service.
    OpenAIWhisperMode openAIWhisperMode() const;
    // Leaves the selected service alone.
    void setOpenAIWhisperMode(OpenAIWhisperMode mode);
    bool hasOpenAIKey() const;
    bool hasUsableAPIKey() const;
    const QString &openAIKeyInput() const { return m_openAIKeyInput; }
    void setOpenAIKeyInput(const QString &text);
    bool isValidatingKey() const { return m_isValidatingKey; }
    const std::optional<QString> &keyValidationError() const { return m_keyValidationError; }
    QString saveButtonTitle() const;
    bool isSaveEnabled() const;
    // Checks and stores the key as typed; the check runs on when the tab is gone.
    void saveKey();
    // Clears the published key, then deletes it from the keyring; a keyring that keeps it is
    // reported under the entry form.
    void removeKey();

    // Measured sizes of the downloaded models' folders, walked now.
    void measureDiskUsage();

    // Replaces the manager's deletion, so tests can make it fail where permissions can't (root).
    void setModelDeleter(std::function<void(WhisperKitModel)> deleter) { m_deleteModel = std::move(deleter); }

Q_SIGNALS:
    void changed();

private:
    // Bound to the application's objects, not the tab: a download that ends after the tab was
    // closed is still recorded and pre-warmed; only the alert is dropped.
    static QCoro::Task<> runDownload(AppConfigStore *config, WhisperModelManager *models, WhisperKitService *onDevice,
                                     WhisperKitModel model, QPointer<TranscriptionPreferencesViewModel> viewModel);
    void observe();
    void storeChanged();
    void downloadedModelsChanged();
    void downloadingModelsChanged();
    void showModelError(const QString &message);
    void keyCheckEnded(const std::optional<QString> &failure);
    void keyRemovalEnded(const std::optional<QString> &failure);
    STTConfig sttConfig() const;
    void saveSttConfig(const STTConfig &config);

    AppConfigStore &m_config;
    TranscriptionServiceDependencies m_dependencies;

    std::function<void(WhisperKitModel)> m_deleteModel;
    QMap<WhisperKitModel, qint64> m_diskUsage;
    qint64 m_totalDiskUsage = 0;
    bool m_learnVocabularyHints = false;
    qsizetype m_downloadingCount = 0;

    QString m_openAIKeyInput;
    bool m_isValidatingKey = false;
    std::optional<QString> m_keyValidationError;
    std::optional<QString> m_modelErrorMessage;
    bool m_showingModelError = false;
    bool m_isModelListExpanded = false;
};

} // namespace quill
