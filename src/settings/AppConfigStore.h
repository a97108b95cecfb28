// The user's settings for the whole application, kept as four JSON documents in the
// key-value store: the global defaults, the per-application overrides, the knowledge-card
// selections and the speech-to-text configuration. Main thread only.
#pragma once

#include "platform/KeyValueStore.h"
#include "settings/EffectiveConfig.h"
#include "settings/GlobalDefaults.h"
#include "settings/KnowledgeCardSelectionState.h"
#include "settings/PerAppConfig.h"
#include "settings/STTConfig.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

namespace quill {

using PerAppConfigMap = QMap<QString, PerAppConfig>;

class AppConfigStore final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quill::GlobalDefaults globalDefaults READ globalDefaults WRITE setGlobalDefaults NOTIFY
                   globalDefaultsChanged)
    Q_PROPERTY(quill::PerAppConfigMap perAppConfigs READ perAppConfigs WRITE setPerAppConfigs NOTIFY
                   perAppConfigsChanged)
    Q_PROPERTY(quill::KnowledgeCardSelectionState knowledgeCardSelections READ knowledgeCardSelections WRITE
                   setKnowledgeCardSelections NOTIFY knowledgeCardSelectionsChanged)
    Q_PROPERTY(quill::STTConfig sttConfig READ sttConfig WRITE setSttConfig NOTIFY sttConfigChanged)
    Q_PROPERTY(bool loadingTranscriptionService READ isLoadingTranscriptionService WRITE
                   setLoadingTranscriptionService NOTIFY loadingTranscriptionServiceChanged)
    Q_PROPERTY(std::optional<QString> pendingAppSelection READ pendingAppSelection WRITE setPendingAppSelection
                   NOTIFY pendingAppSelectionChanged)

public:
    static inline const QString globalDefaultsKey = QStringLiteral("globalDefaults");
    static inline const QString globalConfigKey = QStringLiteral("globalConfig");
    static inline const QString dictationConfigKey = QStringLiteral("dictationConfig");
    static inline const QString perAppConfigsKey = QStringLiteral("perAppConfigs");
    static inline const QString knowledgeCardSelectionsKey = QStringLiteral("knowledgeCardSelections");
    static inline const QString sttConfigKey = QStringLiteral("sttConfig");
    static constexpr int maxSetAsideCopies = 3;

    // Loads once, here; nothing is written until the first save().
    explicit AppConfigStore(KeyValueStore &defaults, QObject *parent = nullptr);

    // The instance the application wires at start-up.
    static AppConfigStore &shared();
    static void setShared(AppConfigStore *store);

    // Values are changed through the setters; a caller that changes one calls save() afterwards.
    const GlobalDefaults &globalDefaults() const { return m_globalDefaults; }
    void setGlobalDefaults(const GlobalDefaults &value);
    const PerAppConfigMap &perAppConfigs() const { return m_perAppConfigs; }
    void setPerAppConfigs(const PerAppConfigMap &value);
    const KnowledgeCardSelectionState &knowledgeCardSelections() const { return m_knowledgeCardSelections; }
    void setKnowledgeCardSelections(const KnowledgeCardSelectionState &value);
    const STTConfig &sttConfig() const { return m_sttConfig; }
    void setSttConfig(const STTConfig &value);
    // Not persisted.
    bool isLoadingTranscriptionService() const { return m_loadingTranscriptionService; }
    void setLoadingTranscriptionService(bool value);
    // Not persisted: the application the preferences window should select when it next shows.
    const std::optional<QString> &pendingAppSelection() const { return m_pendingAppSelection; }
    void setPendingAppSelection(const std::optional<QString> &value);

    // The global defaults merged with the application's overrides; never creates an entry.
    EffectiveConfig effectiveConfig(const QString &bundleId) const;
    // The application's entry, created (and saved) when missing; a name fills an entry that has none.
    PerAppConfig config(const QString &bundleId, const std::optional<QString> &appName = std::nullopt);
    // Stores the entry under its bundleId, replacing any there, and saves.
    void updateConfig(const PerAppConfig &config);
    void removeConfig(const QString &bundleId);
    // By display name (the bundle identifier when there is none), locale-aware, ignoring case.
    QList<PerAppConfig> sortedPerAppConfigs() const;

    // Each drops one override of an existing entry and saves; nothing for an unknown application.
    void clearPersonaOverride(const QString &bundleId);
    void clearRewriteModeOverride(const QString &bundleId);
    void clearOutputModeOverride(const QString &bundleId);
    void clearKnowledgeCardOverride(const QString &bundleId);
    // Drops every override of an existing entry, keeping its bundleId and appName, and saves.
    void resetOverrides(const QString &bundleId);

    // Writes the four documents. Never writes or removes the older keys. A document that did not
    // decode at load is first copied aside, to "<key>.bad-<time>" in the same store (the newest
    // maxSetAsideCopies kept). False when something could not be written; errors go to the debug log.
    bool save();

    // Keep the recorded list of downloaded models in step with the disk.
    void addDownloadedModel(WhisperKitModel model);
    void removeDownloadedModel(WhisperKitModel model);

Q_SIGNALS:
    void globalDefaultsChanged();
    void perAppConfigsChanged();
    void knowledgeCardSelectionsChanged();
    void sttConfigChanged();
    void loadingTranscriptionServiceChanged();
    void pendingAppSelectionChanged();

private:
    void load();
    GlobalDefaults migratedGlobalDefaults() const;
    void storeEntry(const PerAppConfig &config);
    template<typename Change>
    void changeExistingEntry(const QString &bundleId, Change change);

    KeyValueStore &m_defaults;
    GlobalDefaults m_globalDefaults;
    PerAppConfigMap m_perAppConfigs;
    KnowledgeCardSelectionState m_knowledgeCardSelections;
    STTConfig m_sttConfig;
    bool m_loadingTranscriptionService = false;
    std::optional<QString> m_pendingAppSelection;
    // Documents that did not decode at load, by key, until the next save has copied them aside.
    QHash<QString, QByteArray> m_undecodable;
};

} // namespace quill
