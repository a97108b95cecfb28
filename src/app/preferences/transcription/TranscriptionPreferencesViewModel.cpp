/*
 * Backs the Transcription preferences tab. It reads and writes the transcription settings through
 * the config store, reads model and key state from the model manager and the authentication
 * manager, and turns them into section lists and row structs that the widgets display. Settings
 * changes reach the view through the signals wired in observe(), each of which ends in changed().
 * Disk sizes are cached in m_diskUsage and re-measured when a download ends or a model is deleted.
 * Downloads and key checks run as detached coroutines that hold a QPointer to this object, so a
 * result that arrives after the tab has closed skips the UI update.
 */
#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"

#include "app/preferences/transcription/ByteCountFormat.h"
#include "dictation/TaskHelpers.h"
#include "service/AuthError.h"
#include "service/AuthenticationManager.h"
#include "service/NetworkError.h"
#include "settings/AppConfigStore.h"
#include "speech/TranscriptionError.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"
#include "whisper/ModelCatalogue.h"

#include <QPointer>

#include <filesystem>

namespace quill {

namespace {

// What a failure says to the user: the error's own description where it has one.
QString userFacingText(std::exception_ptr failure)
{
    // Rethrowing is how the concrete type is recovered from an exception_ptr. Handlers are tried
    // top to bottom, so the specific types must stay ahead of std::exception, from which
    // filesystem_error derives.
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError &error) {
        return error.description();
    } catch (const TranscriptionError &error) {
        return error.description();
    } catch (const NetworkError &error) {
        return error.description();
    } catch (const std::filesystem::filesystem_error &error) {
        // The system's text for the code ("Permission denied"), not what() with its paths.
        return QString::fromStdString(error.code().message());
    } catch (const std::exception &error) {
        // Any other standard exception shows its what() text, read as UTF-8.
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    // Reached for exceptions that don't derive from std::exception, which the empty catch-all
    // swallows.
    return QStringLiteral("An unknown error occurred");
}

} // namespace

// m_learnVocabularyHints and m_downloadingCount are seeded from the current state, so the first
// notices compare against real values. For example, with two downloads already running, a later
// drop to one triggers a re-measure.
TranscriptionPreferencesViewModel::TranscriptionPreferencesViewModel(
    AppConfigStore &config, const TranscriptionServiceDependencies &dependencies, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_dependencies(dependencies)
    , m_learnVocabularyHints(config.globalDefaults().learnVocabularyHints)
    , m_downloadingCount(dependencies.modelManager.downloadingModels().size())
{
    // Sizes are measured before any connection, so the rows have figures from the start.
    measureDiskUsage();
    observe();
}

TranscriptionPreferencesViewModel::~TranscriptionPreferencesViewModel() = default;

void TranscriptionPreferencesViewModel::observe()
{
    // Every connection uses this object as its context, so Qt drops them when the view model is
    // destroyed.
    connect(&m_config, &AppConfigStore::sttConfigChanged, this, &TranscriptionPreferencesViewModel::storeChanged);
    connect(&m_config, &AppConfigStore::loadingTranscriptionServiceChanged, this,
            &TranscriptionPreferencesViewModel::changed);
    // globalDefaultsChanged can fire without the vocabulary flag changing, so the handler compares
    // against the cached flag and saves and repaints only on a real change.
    // setLearnVocabularyHints relies on this handler to persist its change.
    connect(&m_config, &AppConfigStore::globalDefaultsChanged, this, [this] {
        // Saved on every change seen while the tab shows, wherever it was made; never at first display.
        const bool learn = m_config.globalDefaults().learnVocabularyHints;
        if (learn == m_learnVocabularyHints)
            return;
        m_learnVocabularyHints = learn;
        m_config.save();
        Q_EMIT changed();
    });
    WhisperModelManager &models = m_dependencies.modelManager;
    connect(&models, &WhisperModelManager::downloadedModelsChanged, this,
            &TranscriptionPreferencesViewModel::downloadedModelsChanged);
    connect(&models, &WhisperModelManager::downloadingModelsChanged, this,
            &TranscriptionPreferencesViewModel::downloadingModelsChanged);
    AuthenticationManager &auth = m_dependencies.authManager;
    // The four signals share one signature, which is what lets a single initializer list of member
    // pointers hold them.
    for (auto signal : {&AuthenticationManager::isAuthenticatedChanged, &AuthenticationManager::apiKeyChanged,
                        &AuthenticationManager::openAIAPIKeyChanged, &AuthenticationManager::hasOpenAIKeyChanged})
        connect(&auth, signal, this, &TranscriptionPreferencesViewModel::changed);
}

void TranscriptionPreferencesViewModel::storeChanged() { Q_EMIT changed(); }

void TranscriptionPreferencesViewModel::downloadedModelsChanged()
{
    // Re-measured before changed(), so the rows rebuilt in response already carry the new sizes.
    measureDiskUsage();
    Q_EMIT changed();
}

void TranscriptionPreferencesViewModel::downloadingModelsChanged()
{
    // A download that ended, also in failure, may have left files behind or taken them.
    const qsizetype count = m_dependencies.modelManager.downloadingModels().size();
    // Only a shrinking set re-measures. Going from 2 downloads to 1 walks the folders; going from
    // 1 to 2 does not, and neither does an equal count.
    if (count < m_downloadingCount)
        measureDiskUsage();
    m_downloadingCount = count;
    Q_EMIT changed();
}

void TranscriptionPreferencesViewModel::measureDiskUsage()
{
    const WhisperModelManager &models = m_dependencies.modelManager;
    // Cleared first, so a model that is no longer downloaded drops out of both the map and the
    // total.
    m_diskUsage.clear();
    m_totalDiskUsage = 0;
    // The total is the sum over the downloaded models, as totalDiskUsage() counts it: each
    // folder is walked once.
    for (const WhisperKitModel model : allCases<WhisperKitModel>()) {
        if (!models.downloadedModels().contains(model))
            continue;
        const qint64 bytes = WhisperModelManager::diskUsage(models.modelFolder(model));
        m_diskUsage.insert(model, bytes);
        m_totalDiskUsage += bytes;
    }
}

STTConfig TranscriptionPreferencesViewModel::sttConfig() const { return m_config.sttConfig(); }

// Writes, then saves. The view refreshes from the store's sttConfigChanged connection, not from
// here.
void TranscriptionPreferencesViewModel::saveSttConfig(const STTConfig &config)
{
    m_config.setSttConfig(config);
    m_config.save();
}

QList<TranscriptionPreferencesViewModel::Section> TranscriptionPreferencesViewModel::sections() const
{
    QList<Section> sections {Section::transcriptionService};
    // Example: with openAIWhisper selected the list is transcriptionService,
    // openAIWhisperSettings, vocabulary; with appleSpeech it is only the first and the last.
    switch (sttConfig().selectedService) {
    case STTServiceType::whisperKitLocal:
        sections.append(Section::whisperKitModels);
        break;
    case STTServiceType::openAIWhisper:
        sections.append(Section::openAIWhisperSettings);
        break;
    case STTServiceType::appleSpeech:
        break;
    }
    sections.append(Section::vocabulary);
    return sections;
}

QString TranscriptionPreferencesViewModel::serviceTitle(STTServiceType service)
{
    // displayName() names the system recognizer for what it is here.
    return displayName(service);
}

QString TranscriptionPreferencesViewModel::serviceDescription(STTServiceType service)
{
    switch (service) {
    case STTServiceType::whisperKitLocal:
        return QStringLiteral("On-device, private");
    case STTServiceType::appleSpeech:
        // PocketSphinx runs on this computer.
        return QStringLiteral("Built-in, on-device");
    case STTServiceType::openAIWhisper:
        return QStringLiteral("Highest quality");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

bool TranscriptionPreferencesViewModel::hasNetworkMark(STTServiceType service)
{
    return service == STTServiceType::openAIWhisper;
}

bool TranscriptionPreferencesViewModel::isServiceReady(STTServiceType service) const
{
    const STTConfig config = sttConfig();
    // Each service is checked with the configured on-device model and remote mode, so every row is
    // judged against the current settings.
    return TranscriptionServiceFactory::checkReadiness(service, config.whisperKitModel, config.openAIWhisperMode,
                                                       m_dependencies)
        .isReady;
}

QString TranscriptionPreferencesViewModel::notReadyExplanation(STTServiceType service) const
{
    // A ready service gets an empty string.
    if (isServiceReady(service))
        return {};
    const STTConfig config = sttConfig();
    const AuthenticationManager &auth = m_dependencies.authManager;
    switch (service) {
    case STTServiceType::whisperKitLocal: {
        const QString name = displayName(config.whisperKitModel);
        // Whether the model is downloading changes both the first and the last sentence.
        const bool downloading = m_dependencies.modelManager.downloadingModels().contains(config.whisperKitModel);
        QString text = downloading ? name + QStringLiteral(" is still downloading. ")
                                   : name + QStringLiteral(" is not downloaded on this computer. ");
        // The dictation replaces only a model it chose itself, never the user's.
        if (config.userSelectedService) {
            text += QStringLiteral("Until it is, dictations can't be transcribed. ");
        } else if (m_dependencies.modelManager.downloadedModels().contains(WhisperKitModel::tinyEn)) {
            text += QStringLiteral("Until it is, dictations are transcribed on this computer with ")
                + displayName(WhisperKitModel::tinyEn) + QStringLiteral(". ");
        } else if (config.openAIWhisperMode == OpenAIWhisperMode::backendRouted && auth.hasUsableAPIKey()) {
            text += QStringLiteral("Until it is, your speech is sent to the Quillbend service to be transcribed. ");
        } else if (config.openAIWhisperMode == OpenAIWhisperMode::byok && auth.hasOpenAIKey()) {
            text += QStringLiteral("Until it is, your speech is sent to OpenAI with your API key to be "
                                   "transcribed. ");
        } else {
            text += QStringLiteral("Until it is, dictations are transcribed on this computer by ")
                + displayName(STTServiceType::appleSpeech) + QStringLiteral(" (English only, less accurate). ");
        }
        text += downloading ? QStringLiteral("It is used as soon as its download ends.")
                            : QStringLiteral("Download it under All Models, or choose a downloaded model with "
                                             "Use.");
        return text;
    }
    // The system recognizer gets no explanation, even when it is not ready.
    case STTServiceType::appleSpeech:
        return {};
    case STTServiceType::openAIWhisper:
        // The text depends only on the mode, which implies whether sign-in or the key is missing.
        if (config.openAIWhisperMode == OpenAIWhisperMode::backendRouted)
            return QStringLiteral("You are not signed in to Quillbend, so dictations can't be transcribed by this "
                                  "service. Sign in under Account, or choose another service.");
        return QStringLiteral("No OpenAI API key is saved, so dictations can't be transcribed by this service. "
                              "Enter your key below, or choose another service.");
    }
    return {};
}

bool TranscriptionPreferencesViewModel::isLoadingTranscriptionService() const
{
    return m_config.isLoadingTranscriptionService();
}

QList<TranscriptionPreferencesViewModel::ServiceRow> TranscriptionPreferencesViewModel::serviceRows() const
{
    const STTServiceType selected = sttConfig().selectedService;
    // Read once before the loop, so every row sees the same loading state.
    const bool loading = isLoadingTranscriptionService();
    QList<ServiceRow> rows;
    for (const STTServiceType service : allCases<STTServiceType>()) {
        ServiceRow row;
        row.service = service;
        row.title = serviceTitle(service);
        row.description = serviceDescription(service);
        row.hasNetworkMark = hasNetworkMark(service);
        row.isSelected = service == selected;
        row.isReady = isServiceReady(service);
        // Only the selected row can show loading. The warning waits until loading ends, and its
        // text is built only while it shows.
        row.isLoading = loading && row.isSelected;
        row.showsWarning = row.isSelected && !row.isReady && !row.isLoading;
        if (row.showsWarning)
            row.warningText = notReadyExplanation(service);
        rows.append(row);
    }
    return rows;
}

void TranscriptionPreferencesViewModel::selectService(STTServiceType service)
{
    STTConfig config = sttConfig();
    config.selectedService = service;
    // Marks the choice as the user's, which stops the fallback wording in notReadyExplanation.
    config.userSelectedService = true;
    saveSttConfig(config);
}

bool TranscriptionPreferencesViewModel::learnVocabularyHints() const { return m_learnVocabularyHints; }

void TranscriptionPreferencesViewModel::setLearnVocabularyHints(bool learn)
{
    // Copies the whole defaults struct and writes it back with one field changed.
    GlobalDefaults defaults = m_config.globalDefaults();
    defaults.learnVocabularyHints = learn;
    // The store's change notice saves.
    m_config.setGlobalDefaults(defaults);
}

bool TranscriptionPreferencesViewModel::showsDownloadNotice() const
{
    return !m_dependencies.modelManager.downloadingModels().isEmpty();
}

WhisperKitModel TranscriptionPreferencesViewModel::activeModel() const { return sttConfig().whisperKitModel; }

qint64 TranscriptionPreferencesViewModel::nominalSize(WhisperKitModel model)
{
    // The catalogue's recorded size of the file we fetch wins over the round figure.
    if (const whisper::CatalogueModel *entry = whisper::findCatalogueModel(toRaw(model).toStdString());
        entry && entry->size > 0)
        return entry->size;
    // Round figures in bytes, used when the catalogue has no entry or records no size. For
    // example, tinyEn without a catalogue size shows formatByteCount(39'000'000).
    switch (model) {
    case WhisperKitModel::tinyEn:
        return 39'000'000;
    case WhisperKitModel::baseEn:
        return 142'000'000;
    case WhisperKitModel::smallEn:
        return 466'000'000;
    case WhisperKitModel::mediumEn:
        return 1'500'000'000;
    case WhisperKitModel::largeV3:
        return 3'100'000'000;
    }
    // Reached only for a value outside the listed enumerators.
    return 0;
}

int TranscriptionPreferencesViewModel::speedDots(WhisperKitModel model)
{
    // Ratings come from the model's position in allCases. The first model gets 5 speed dots and 1
    // quality dot, the second 4 and 2, so the two counts always add up to 6.
    return 5 - int(allCases<WhisperKitModel>().indexOf(model));
}

int TranscriptionPreferencesViewModel::qualityDots(WhisperKitModel model)
{
    return int(allCases<WhisperKitModel>().indexOf(model)) + 1;
}

TranscriptionPreferencesViewModel::ModelRow TranscriptionPreferencesViewModel::modelRow(WhisperKitModel model) const
{
    const WhisperModelManager &models = m_dependencies.modelManager;
    ModelRow row;
    row.model = model;
    row.displayName = displayName(model);
    row.nominalSize = formatByteCount(nominalSize(model));
    row.speedDots = speedDots(model);
    row.qualityDots = qualityDots(model);
    row.isRecommended = model == recommendedModel;
    row.isDownloaded = models.downloadedModels().contains(model);
    row.isActive = model == activeModel();
    row.isDownloading = models.downloadingModels().contains(model);
    // Only downloaded models show a measured size. A model missing from m_diskUsage reads as 0
    // bytes.
    if (row.isDownloaded)
        row.diskUsage = formatByteCount(m_diskUsage.value(model));
    // Downloading wins over downloaded, so a model in both sets shows its spinner.
    row.state = row.isDownloading ? ModelState::downloading
        : row.isDownloaded        ? ModelState::downloaded
                                  : ModelState::notDownloaded;
    // Use appears only on a downloaded model that isn't active. Delete is disabled only for the
    // active model, even when that model isn't downloaded.
    row.showsUseButton = row.state == ModelState::downloaded && !row.isActive;
    row.isDeleteEnabled = !row.isActive;
    row.deleteToolTip
        = row.isActive ? QStringLiteral("Cannot delete the active model") : QStringLiteral("Delete this model");
    return row;
}

QList<TranscriptionPreferencesViewModel::ModelRow> TranscriptionPreferencesViewModel::modelRows() const
{
    QList<ModelRow> rows;
    for (const WhisperKitModel model : allCases<WhisperKitModel>())
        rows.append(modelRow(model));
    return rows;
}

QString TranscriptionPreferencesViewModel::totalDiskUsage() const { return formatByteCount(m_totalDiskUsage); }

void TranscriptionPreferencesViewModel::setModelListExpanded(bool expanded)
{
    // An unchanged value emits nothing.
    if (m_isModelListExpanded == expanded)
        return;
    m_isModelListExpanded = expanded;
    Q_EMIT changed();
}

bool TranscriptionPreferencesViewModel::isAutoDownloadEnabled() const
{
    // Any state other than optedOut counts as enabled.
    return sttConfig().autoDownloadState != AutoDownloadState::optedOut;
}

void TranscriptionPreferencesViewModel::setAutoDownloadEnabled(bool enabled)
{
    // The early return keeps enabling from resetting an existing non-opted-out state back to
    // pending.
    if (enabled == isAutoDownloadEnabled())
        return;
    STTConfig config = sttConfig();
    config.autoDownloadState = enabled ? AutoDownloadState::pending : AutoDownloadState::optedOut;
    saveSttConfig(config);
}

void TranscriptionPreferencesViewModel::downloadModel(WhisperKitModel model)
{
    // Passes pointers to the long-lived objects and a QPointer to this, so the coroutine never
    // touches a destroyed view model.
    detachTask(
        runDownload(&m_config, &m_dependencies.modelManager, &m_dependencies.onDeviceService, model, QPointer(this)),
        "Model download");
}

QCoro::Task<> TranscriptionPreferencesViewModel::runDownload(AppConfigStore *config, WhisperModelManager *models,
                                                             WhisperKitService *onDevice, WhisperKitModel model,
                                                             QPointer<TranscriptionPreferencesViewModel> viewModel)
{
    std::exception_ptr failure;
    try {
        co_await models->downloadModel(model);
    } catch (...) {
        // The error is kept and handled after the try block, where the message is built and the
        // coroutine returns early.
        failure = std::current_exception();
    }
    if (failure) {
        const QString message = QStringLiteral("Failed to download ") + displayName(model) + QStringLiteral(": ")
            + userFacingText(failure);
        // A tab closed during the download loses the alert. A failed model is never recorded in
        // the config.
        if (viewModel)
            viewModel->showModelError(message);
        co_return;
    }
    // Recorded in the config only on success. A pre-warm of the model then starts without being
    // awaited.
    config->addDownloadedModel(model);
    detachTask(onDevice->prewarm(model), "On-device model pre-warm");
}

void TranscriptionPreferencesViewModel::deleteModel(WhisperKitModel model)
{
    try {
        // When set, the injected deleter replaces the manager's call entirely.
        if (m_deleteModel)
            m_deleteModel(model);
        else
            m_dependencies.modelManager.deleteModel(model);
    } catch (...) {
        // On failure the config keeps the model and the sizes are not re-measured.
        showModelError(QStringLiteral("Failed to delete ") + displayName(model) + QStringLiteral(": ")
                       + userFacingText(std::current_exception()));
        return;
    }
    // Removed from the config only after the deletion returned normally.
    m_config.removeDownloadedModel(model);
    // Also when the manager's set did not change: a folder it no longer listed is gone.
    measureDiskUsage();
    Q_EMIT changed();
}

void TranscriptionPreferencesViewModel::useModel(WhisperKitModel model)
{
    STTConfig config = sttConfig();
    // Only the on-device model changes and the selected service stays as it is, yet the choice is
    // still marked as the user's.
    config.whisperKitModel = model;
    config.userSelectedService = true;
    saveSttConfig(config);
}

void TranscriptionPreferencesViewModel::showModelError(const QString &message)
{
    m_modelErrorMessage = message;
    // The message outlives dismissal; only the flag decides whether the alert shows.
    m_showingModelError = true;
    Q_EMIT changed();
}

QString TranscriptionPreferencesViewModel::modelErrorText() const
{
    // Fallback for when no message was ever set.
    return m_modelErrorMessage.value_or(QStringLiteral("An unknown error occurred"));
}

void TranscriptionPreferencesViewModel::dismissModelError()
{
    if (!m_showingModelError)
        return;
    m_showingModelError = false;
    Q_EMIT changed();
}

OpenAIWhisperMode TranscriptionPreferencesViewModel::openAIWhisperMode() const { return sttConfig().openAIWhisperMode; }

void TranscriptionPreferencesViewModel::setOpenAIWhisperMode(OpenAIWhisperMode mode)
{
    STTConfig config = sttConfig();
    config.openAIWhisperMode = mode;
    saveSttConfig(config);
}

bool TranscriptionPreferencesViewModel::hasOpenAIKey() const { return m_dependencies.authManager.hasOpenAIKey(); }

bool TranscriptionPreferencesViewModel::hasUsableAPIKey() const { return m_dependencies.authManager.hasUsableAPIKey(); }

void TranscriptionPreferencesViewModel::setOpenAIKeyInput(const QString &text)
{
    if (m_openAIKeyInput == text)
        return;
    m_openAIKeyInput = text;
    Q_EMIT changed();
}

QString TranscriptionPreferencesViewModel::saveButtonTitle() const
{
    return m_isValidatingKey ? QStringLiteral("Validating...") : QStringLiteral("Save");
}

bool TranscriptionPreferencesViewModel::isSaveEnabled() const
{
    // False for an empty field and while a check runs, which also keeps saveKey from starting a
    // second check.
    return !m_openAIKeyInput.isEmpty() && !m_isValidatingKey;
}

void TranscriptionPreferencesViewModel::saveKey()
{
    if (!isSaveEnabled())
        return;
    // The busy flag and the cleared error are published before the check starts, so the button
    // reads Validating... at once.
    m_isValidatingKey = true;
    m_keyValidationError.reset();
    Q_EMIT changed();
    // Bound to the manager, not the tab: a key checked after the tab closed is still stored.
    detachTask(
        [](AuthenticationManager *auth, QString key,
           QPointer<TranscriptionPreferencesViewModel> self) -> QCoro::Task<> {
            // The lambda captures nothing. The manager pointer, the key copy and the QPointer are
            // parameters, so they live in the coroutine frame for as long as it runs.
            std::optional<QString> failure;
            try {
                co_await auth->setOpenAIKey(key);
            } catch (...) {
                failure = userFacingText(std::current_exception());
            }
            if (self)
                self->keyCheckEnded(failure);
        }(&m_dependencies.authManager, m_openAIKeyInput, QPointer(this)),
        "OpenAI key check");
}

void TranscriptionPreferencesViewModel::keyCheckEnded(const std::optional<QString> &failure)
{
    // A rejected key stays in the field for correction, and a stored one clears it. Either way,
    // validation ends.
    if (failure)
        m_keyValidationError = failure;
    else
        m_openAIKeyInput.clear();
    m_isValidatingKey = false;
    Q_EMIT changed();
}

void TranscriptionPreferencesViewModel::removeKey()
{
    // Removal sets no busy flag. The key state shown refreshes from the manager's signals
    // connected in observe().
    m_keyValidationError.reset();
    detachTask(
        [](AuthenticationManager *auth, QPointer<TranscriptionPreferencesViewModel> self) -> QCoro::Task<> {
            std::optional<QString> failure;
            try {
                co_await auth->removeOpenAIKey();
            } catch (...) {
                failure = userFacingText(std::current_exception());
            }
            if (self)
                self->keyRemovalEnded(failure);
        }(&m_dependencies.authManager, QPointer(this)),
        "OpenAI key removal");
}

void TranscriptionPreferencesViewModel::keyRemovalEnded(const std::optional<QString> &failure)
{
    // The keyring kept the key: it would come back at the next start.
    if (failure) {
        // Success changes nothing here; the manager's own notices repaint the tab.
        m_keyValidationError = failure;
        Q_EMIT changed();
    }
}

} // namespace quill
