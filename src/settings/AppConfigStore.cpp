/*
 * Holds the app's settings documents in memory: global defaults, per-app configurations,
 * knowledge-card selections and speech-to-text settings. They are loaded once from a KeyValueStore
 * and written back together by save(). Each document decodes on its own, and one that fails keeps
 * its stored bytes in m_undecodable; the next save copies them to a timestamped key before any
 * write. Without stored global defaults, values are built from the older global and dictation
 * documents. Setters signal only on a real change, and the per-app helpers change one entry
 * through storeEntry and then save.
 */
#include "settings/AppConfigStore.h"

#include "settings/AtomicFile.h"
#include "settings/DebugLog.h"
#include "settings/LegacyConfigs.h"

#include <QCollator>
#include <QDateTime>
#include <QHash>
#include <QLocale>

#include <algorithm>

namespace quill {

namespace {

// Installed with setShared(); shared() aborts while it is still null.
AppConfigStore *s_shared = nullptr;

// The document under key, or nothing when it is missing or does not decode. A bad document
// stays where it is; when undecodable is given, it is noted there so that the next save copies it
// aside before overwriting it.
template<typename Decode>
auto decodeStored(const KeyValueStore &defaults, const QString &key, Decode decode,
                  QHash<QString, QByteArray> *undecodable = nullptr) -> std::optional<decltype(decode(QByteArray()))>
{
    const auto data = defaults.value(key);
    if (!data)
        return std::nullopt;
    try {
        // Only DecodingError is caught here; any other exception from decode passes to the caller.
        return decode(*data);
    } catch (const DecodingError &error) {
        debugLog("SETTINGS: ignoring undecodable", key, "-", error.description());
        // The migration reads pass no map, so an undecodable older document is logged but never
        // copied aside.
        if (undecodable)
            undecodable->insert(key, *data);
        return std::nullopt;
    }
}

// Copies an undecodable document to "<key>.bad-<time>" in the same store, and keeps only the
// newest few copies of that key.
bool copyAside(KeyValueStore &defaults, const QString &key, const QByteArray &document)
{
    const QString prefix = key + QStringLiteral(".bad-");
    const QString stamp = AtomicFile::setAsideStamp(QDateTime::currentDateTimeUtc());
    QStringList copies;
    // Gathers the existing copies of this key by their prefix. Naming and ordering the new copy
    // among them is left to AtomicFile.
    for (const QString &stored : defaults.keys()) {
        if (stored.startsWith(prefix))
            copies.append(stored);
    }
    const QString copyKey
        = AtomicFile::setAsideName(prefix, stamp, AtomicFile::orderSetAsideCopies(copies, prefix, stamp));
    // If the copy cannot be stored, nothing is pruned and false makes save() stop before writing.
    if (!defaults.setValue(copyKey, document))
        return false;
    debugLog("SETTINGS: kept the undecodable", key, "as", copyKey);
    copies.append(copyKey);
    // The new copy is appended last, and entries are removed from the front until
    // maxSetAsideCopies remain. For example, with n older copies, the first n + 1 −
    // maxSetAsideCopies listed are removed.
    for (qsizetype i = 0; i + AppConfigStore::maxSetAsideCopies < copies.size(); ++i)
        defaults.remove(copies.at(i));
    return true;
}

PerAppConfigMap decodePerAppConfigs(const QByteArray &data)
{
    const JsonReader json = JsonReader::parse(data);
    PerAppConfigMap map;
    const QJsonObject &object = json.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A null entry is not an absent one: there is no configuration to stand for it.
        if (!it.value().isObject())
            throw DecodingError(it.key(), QStringLiteral("expected an object"));
        // Each entry is stored under its JSON key, not under the entry's own bundleId. One entry
        // that fails makes the whole document undecodable, so no apps are loaded from it.
        map.insert(it.key(), PerAppConfig::fromJson(JsonReader(it.value().toObject(), it.key())));
    }
    return map;
}

QByteArray encodePerAppConfigs(const PerAppConfigMap &map)
{
    JsonWriter object;
    // Entries are written under their map keys, matching how decodePerAppConfigs reads them back.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        object.set(it.key(), it.value().toJsonWriter());
    return object.toJson();
}

} // namespace

AppConfigStore::AppConfigStore(KeyValueStore &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    // Loading in the constructor means every getter returns stored values from the start.
    load();
}

AppConfigStore &AppConfigStore::shared()
{
    // Aborting instead of returning null keeps the reference return type valid.
    if (!s_shared)
        qFatal("AppConfigStore::shared() used before the application installed one");
    return *s_shared;
}

void AppConfigStore::setShared(AppConfigStore *store)
{
    s_shared = store;
}

void AppConfigStore::load()
{
    // Starts empty on each load, so only documents that fail now will be copied aside by the next
    // save.
    m_undecodable.clear();
    const auto globalDefaults = decodeStored(
        m_defaults, globalDefaultsKey, [](const QByteArray &data) { return GlobalDefaults::fromJson(data); },
        &m_undecodable);
    // The migrated values reach the store with the next save, not before.
    m_globalDefaults = globalDefaults ? *globalDefaults : migratedGlobalDefaults();

    m_perAppConfigs
        = decodeStored(m_defaults, perAppConfigsKey, decodePerAppConfigs, &m_undecodable).value_or(PerAppConfigMap {});

    m_knowledgeCardSelections
        = decodeStored(
              m_defaults, knowledgeCardSelectionsKey,
              [](const QByteArray &data) { return KnowledgeCardSelectionState::fromJson(data); }, &m_undecodable)
              .value_or(KnowledgeCardSelectionState {});

    m_sttConfig = decodeStored(
                      m_defaults, sttConfigKey, [](const QByteArray &data) { return STTConfig::fromJson(data); },
                      &m_undecodable)
                      .value_or(STTConfig {});
}

// Global defaults for a user who has none yet, from the documents of the older version.
// Without those a fresh installation gets the address and screenshot text in its context,
// unlike the defaults of an empty "globalDefaults" document.
GlobalDefaults AppConfigStore::migratedGlobalDefaults() const
{
    GlobalDefaults d;

    const auto global = decodeStored(m_defaults, globalConfigKey, [](const QByteArray &data) {
        return GlobalConfig::fromJson(data);
    });
    if (global) {
        d.defaultPersonaId = global->defaultPersonaId;
        d.clipboardContextMode = global->clipboardContextMode;
        d.selectionContextEnabled = global->selectionContextEnabled;
        d.urlContextEnabled = global->urlContextEnabled;
        d.screenshotOCRContextEnabled = global->screenshotOCRContextEnabled;
        d.defaultOutputMode = global->defaultOutputMode;
        d.debugSaveScreenshotOCR = global->debugSaveScreenshotOCR;
        d.debugBackendURL = global->debugBackendURL;
    } else {
        d.defaultPersonaId = std::nullopt;
        d.clipboardContextMode = ClipboardContextMode::recentOnly;
        d.selectionContextEnabled = true;
        d.urlContextEnabled = true;
        d.screenshotOCRContextEnabled = true;
        d.defaultOutputMode = OutputMode::autoPaste;
        d.debugSaveScreenshotOCR = false;
        d.debugBackendURL = std::nullopt;
    }

    const auto dictation = decodeStored(m_defaults, dictationConfigKey, [](const QByteArray &data) {
        return DictationConfig::fromJson(data);
    });
    if (dictation) {
        // A persona from the dictation document wins over the global one, but an absent one leaves
        // the global choice in place.
        if (dictation->defaultPersonaId)
            d.defaultPersonaId = dictation->defaultPersonaId;
        d.defaultKnowledgeCardIds = dictation->defaultKnowledgeCardIds;
        d.dictationOutputMode = dictation->outputMode;
        d.streamingInsertion = dictation->streamingInsertion;
        d.smartPasteEnabled = dictation->smartPasteEnabled;
        d.rewriteMode = dictation->rewriteMode;
    } else {
        d.defaultKnowledgeCardIds.clear();
        d.dictationOutputMode = DictationOutputMode::autoInsert;
        d.streamingInsertion = true;
        d.smartPasteEnabled = true;
        d.rewriteMode = DictationRewriteMode::polish;
    }

    // These have no counterpart in the older documents, so migration always sets them.
    d.snippetsEnabled = true;
    d.learnVocabularyHints = true;
    d.debugSTTHints = false;
    return d;
}

void AppConfigStore::setGlobalDefaults(const GlobalDefaults &value)
{
    // An equal value returns early, so a no-op set emits no signal; the other setters follow the
    // same rule.
    if (m_globalDefaults == value)
        return;
    m_globalDefaults = value;
    Q_EMIT globalDefaultsChanged();
}

void AppConfigStore::setPerAppConfigs(const PerAppConfigMap &value)
{
    if (m_perAppConfigs == value)
        return;
    m_perAppConfigs = value;
    Q_EMIT perAppConfigsChanged();
}

void AppConfigStore::setKnowledgeCardSelections(const KnowledgeCardSelectionState &value)
{
    if (m_knowledgeCardSelections == value)
        return;
    m_knowledgeCardSelections = value;
    Q_EMIT knowledgeCardSelectionsChanged();
}

void AppConfigStore::setSttConfig(const STTConfig &value)
{
    if (m_sttConfig == value)
        return;
    m_sttConfig = value;
    Q_EMIT sttConfigChanged();
}

void AppConfigStore::setLoadingTranscriptionService(bool value)
{
    if (m_loadingTranscriptionService == value)
        return;
    m_loadingTranscriptionService = value;
    Q_EMIT loadingTranscriptionServiceChanged();
}

void AppConfigStore::setPendingAppSelection(const std::optional<QString> &value)
{
    if (m_pendingAppSelection == value)
        return;
    m_pendingAppSelection = value;
    Q_EMIT pendingAppSelectionChanged();
}

EffectiveConfig AppConfigStore::effectiveConfig(const QString &bundleId) const
{
    const auto it = m_perAppConfigs.constFind(bundleId);
    // An app with no entry merges the global defaults with nothing.
    return EffectiveConfig::merge(m_globalDefaults,
                                  it == m_perAppConfigs.constEnd() ? std::nullopt : std::optional(*it));
}

// Returns the entry, creating and saving a bare one when none exists. An existing entry only gains
// an appName when it has none; a stored name is never replaced.
PerAppConfig AppConfigStore::config(const QString &bundleId, const std::optional<QString> &appName)
{
    const auto it = m_perAppConfigs.constFind(bundleId);
    if (it != m_perAppConfigs.constEnd()) {
        PerAppConfig entry = *it;
        if (appName && !entry.appName) {
            entry.appName = appName;
            storeEntry(entry);
            save();
        }
        return entry;
    }
    PerAppConfig entry;
    entry.bundleId = bundleId;
    entry.appName = appName;
    storeEntry(entry);
    save();
    return entry;
}

void AppConfigStore::updateConfig(const PerAppConfig &config)
{
    storeEntry(config);
    save();
}

void AppConfigStore::removeConfig(const QString &bundleId)
{
    // An unknown bundle id neither signals nor saves.
    if (!m_perAppConfigs.contains(bundleId))
        return;
    m_perAppConfigs.remove(bundleId);
    Q_EMIT perAppConfigsChanged();
    save();
}

QList<PerAppConfig> AppConfigStore::sortedPerAppConfigs() const
{
    // Orders by the locale's collation, ignoring case, using appName or else bundleId. stable_sort
    // keeps the order values() returned for equal keys.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const auto displayKey = [](const PerAppConfig &entry) { return entry.appName.value_or(entry.bundleId); };

    QList<PerAppConfig> entries = m_perAppConfigs.values();
    std::stable_sort(entries.begin(), entries.end(), [&](const PerAppConfig &a, const PerAppConfig &b) {
        return collator.compare(displayKey(a), displayKey(b)) < 0;
    });
    return entries;
}

template<typename Change>
void AppConfigStore::changeExistingEntry(const QString &bundleId, Change change)
{
    // An unknown bundle id is ignored, so the clear and reset helpers never create an entry.
    const auto it = m_perAppConfigs.constFind(bundleId);
    if (it == m_perAppConfigs.constEnd())
        return;
    PerAppConfig entry = *it;
    change(entry);
    storeEntry(entry);
    save();
}

void AppConfigStore::clearPersonaOverride(const QString &bundleId)
{
    changeExistingEntry(bundleId, [](PerAppConfig &entry) { entry.personaId.reset(); });
}

void AppConfigStore::clearRewriteModeOverride(const QString &bundleId)
{
    changeExistingEntry(bundleId, [](PerAppConfig &entry) { entry.rewriteMode.reset(); });
}

void AppConfigStore::clearOutputModeOverride(const QString &bundleId)
{
    changeExistingEntry(bundleId, [](PerAppConfig &entry) { entry.outputMode.reset(); });
}

void AppConfigStore::clearKnowledgeCardOverride(const QString &bundleId)
{
    changeExistingEntry(bundleId, [](PerAppConfig &entry) { entry.lastUsedKnowledgeCardIds.reset(); });
}

void AppConfigStore::resetOverrides(const QString &bundleId)
{
    changeExistingEntry(bundleId, [](PerAppConfig &entry) {
        // Only bundleId and appName survive; every override goes back to PerAppConfig's default.
        PerAppConfig bare;
        bare.bundleId = entry.bundleId;
        bare.appName = entry.appName;
        entry = bare;
    });
}

void AppConfigStore::storeEntry(const PerAppConfig &config)
{
    const auto it = m_perAppConfigs.constFind(config.bundleId);
    // Storing an equal entry changes nothing and emits no signal.
    if (it != m_perAppConfigs.constEnd() && *it == config)
        return;
    m_perAppConfigs.insert(config.bundleId, config);
    Q_EMIT perAppConfigsChanged();
}

// Returns true only if every document was written. Copying aside comes first, and a failed copy
// returns false before any document is touched.
bool AppConfigStore::save()
{
    // What did not decode at load is copied aside before anything overwrites it; until that
    // copy is kept, nothing is written.
    for (auto it = m_undecodable.begin(); it != m_undecodable.end();) {
        if (!copyAside(m_defaults, it.key(), it.value())) {
            debugLog("SETTINGS: couldn't keep the undecodable", it.key(), "-", m_defaults.errorString());
            return false;
        }
        // Each copy leaves the map once kept, so a later save after a failure resumes with only
        // the remaining ones.
        it = m_undecodable.erase(it);
    }
    // None of these encodings can fail: every value the types can hold has a JSON form.
    const std::pair<QString, QByteArray> documents[] = {
        {globalDefaultsKey, m_globalDefaults.toJson()},
        {perAppConfigsKey, encodePerAppConfigs(m_perAppConfigs)},
        {knowledgeCardSelectionsKey, m_knowledgeCardSelections.toJson()},
        {sttConfigKey, m_sttConfig.toJson()},
    };
    bool saved = true;
    // One failed write does not stop the others; the result just becomes false.
    for (const auto &[key, document] : documents) {
        if (!m_defaults.setValue(key, document)) {
            debugLog("SETTINGS: couldn't save", key, "-", m_defaults.errorString());
            saved = false;
        }
    }
    return saved;
}

void AppConfigStore::addDownloadedModel(WhisperKitModel model)
{
    // A model already listed is ignored without saving, so the list holds no duplicates.
    if (m_sttConfig.whisperKitDownloadedModels.contains(model))
        return;
    // Works on a copy so that setSttConfig can compare it with the current value and signal.
    STTConfig changed = m_sttConfig;
    changed.whisperKitDownloadedModels.append(model);
    setSttConfig(changed);
    save();
}

void AppConfigStore::removeDownloadedModel(WhisperKitModel model)
{
    STTConfig changed = m_sttConfig;
    changed.whisperKitDownloadedModels.removeAll(model);
    if (changed.whisperKitModel == model) {
        // Without a downloaded model left, fall back to the default one; it will need downloading.
        changed.whisperKitModel = changed.whisperKitDownloadedModels.isEmpty()
            ? WhisperKitModel::smallEn
            : changed.whisperKitDownloadedModels.constFirst();
        debugLog("SETTINGS: active model", toRaw(model), "removed, switching to", toRaw(changed.whisperKitModel));
    }
    setSttConfig(changed);
    save();
}

} // namespace quill
