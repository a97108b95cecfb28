/*
 * Reads and writes one application's settings in the config store, layered over the global
 * defaults. Each effective value is the application's own value when it has one and the global
 * default otherwise, and a row counts as overridden exactly when its optional field is set.
 * Setters write the application's entry through overrideWrite, and the store's signals come back
 * as changed. Being shown starts a persona load, which on success drops a persona override that is
 * no longer offered and then loads the cards of the persona in effect, which drops card ids no
 * longer offered. Loads run as detached coroutines holding the model, and generation counters let
 * only the newest load of each kind apply its result.
 */
#include "app/preferences/dictation/PerAppSettingsViewModel.h"

#include "dictation/TaskHelpers.h"
#include "platform/Permissions.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"

#include <QScopeGuard>
#include <QSet>

#include <algorithm>

namespace quill {

// The constructor is private and the loads call shared_from_this, so the model must be owned by a
// shared pointer from the start; this is how one is made.
std::shared_ptr<PerAppSettingsViewModel> PerAppSettingsViewModel::create(DictationPreferencesServices services,
                                                                         QString bundleId)
{
    return std::shared_ptr<PerAppSettingsViewModel>(
        new PerAppSettingsViewModel(std::move(services), std::move(bundleId)));
}

// Both store signals are forwarded as changed, so any write, from here or elsewhere, redraws the
// form.
PerAppSettingsViewModel::PerAppSettingsViewModel(DictationPreferencesServices services, QString bundleId)
    : m_services(std::move(services))
    , m_bundleId(std::move(bundleId))
{
    AppConfigStore *store = m_services.config;
    connect(store, &AppConfigStore::globalDefaultsChanged, this, &PerAppSettingsViewModel::changed);
    connect(store, &AppConfigStore::perAppConfigsChanged, this, &PerAppSettingsViewModel::changed);
}

// Returns a copy of the application's entry, or nothing when the store has none for this bundle
// id.
std::optional<PerAppConfig> PerAppSettingsViewModel::appConfig() const
{
    const PerAppConfigMap &configs = m_services.config->perAppConfigs();
    const auto it = configs.constFind(m_bundleId);
    if (it == configs.constEnd())
        return std::nullopt;
    return *it;
}

QString PerAppSettingsViewModel::displayName() const
{
    const std::optional<PerAppConfig> entry = appConfig();
    // Falls back to the bundle id when there is no entry or the entry has no app name.
    return entry && entry->appName ? *entry->appName : m_bundleId;
}

// With no entry every row counts as inherited; the final return covers a value outside the listed
// rows.
bool PerAppSettingsViewModel::hasOverride(Row row) const
{
    const std::optional<PerAppConfig> entry = appConfig();
    if (!entry)
        return false;
    switch (row) {
    case Row::rewriteMode:
        return entry->rewriteMode.has_value();
    case Row::persona:
        return entry->personaId.has_value();
    case Row::knowledgeCards:
        return entry->lastUsedKnowledgeCardIds.has_value();
    case Row::clipboard:
        return entry->clipboardContextMode.has_value();
    case Row::selection:
        return entry->useSelectionContext.has_value();
    case Row::url:
        return entry->useURLContext.has_value();
    case Row::screenshot:
        return entry->useScreenshotOCRContext.has_value();
    case Row::output:
        return entry->outputMode.has_value();
    }
    return false;
}

namespace {
// Picks the application's field when the entry exists and the field is set, else the global value.
// E.g. rewriteMode unset for this application and a global transcription-only mode gives
// transcription only.
template<typename T, typename U>
T effective(const std::optional<PerAppConfig> &entry, std::optional<T> PerAppConfig::*field, const U &global)
{
    if (entry && (*entry.*field))
        return *(*entry.*field);
    return global;
}
} // namespace

DictationRewriteMode PerAppSettingsViewModel::effectiveRewriteMode() const
{
    return effective(appConfig(), &PerAppConfig::rewriteMode, m_services.config->globalDefaults().rewriteMode);
}

QString PerAppSettingsViewModel::effectivePersonaId() const
{
    // A global default of none becomes an empty id, the same value the persona menu uses for its
    // None item.
    return effective(appConfig(), &PerAppConfig::personaId,
                     m_services.config->globalDefaults().defaultPersonaId.value_or(QString()));
}

QStringList PerAppSettingsViewModel::effectiveKnowledgeCardIds() const
{
    return effective(appConfig(), &PerAppConfig::lastUsedKnowledgeCardIds,
                     m_services.config->globalDefaults().defaultKnowledgeCardIds);
}

ClipboardContextMode PerAppSettingsViewModel::effectiveClipboardMode() const
{
    return effective(appConfig(), &PerAppConfig::clipboardContextMode,
                     m_services.config->globalDefaults().clipboardContextMode);
}

bool PerAppSettingsViewModel::effectiveSelectionContext() const
{
    return effective(appConfig(), &PerAppConfig::useSelectionContext,
                     m_services.config->globalDefaults().selectionContextEnabled);
}

bool PerAppSettingsViewModel::effectiveUrlContext() const
{
    return effective(appConfig(), &PerAppConfig::useURLContext, m_services.config->globalDefaults().urlContextEnabled);
}

bool PerAppSettingsViewModel::effectiveScreenshotOCRContext() const
{
    return effective(appConfig(), &PerAppConfig::useScreenshotOCRContext,
                     m_services.config->globalDefaults().screenshotOCRContextEnabled);
}

OutputMode PerAppSettingsViewModel::effectiveOutputMode() const
{
    return effective(appConfig(), &PerAppConfig::outputMode, m_services.config->globalDefaults().defaultOutputMode);
}

bool PerAppSettingsViewModel::isTranscriptionOnly() const
{
    return effectiveRewriteMode() == DictationRewriteMode::transcriptionOnly;
}

// Acts only on a change: becoming shown reloads personas, becoming hidden just records the flag.
void PerAppSettingsViewModel::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    if (shown)
        loadPersonas();
}

// Reads the application's entry from the store, applies the change and writes it back; no changed
// is emitted here, the store's signals bring it.
template<typename Change>
void PerAppSettingsViewModel::overrideWrite(Change apply)
{
    PerAppConfig entry = m_services.config->config(m_bundleId);
    apply(entry);
    m_services.config->updateConfig(entry);
}

void PerAppSettingsViewModel::setRewriteMode(DictationRewriteMode mode)
{
    overrideWrite([mode](PerAppConfig &entry) { entry.rewriteMode = mode; });
}

// An empty id drops both the persona and card overrides and loads nothing. Any other id becomes
// the override, drops the card override, and loads that persona's cards so the card section
// matches.
void PerAppSettingsViewModel::choosePersona(const QString &personaId)
{
    AppConfigStore *store = m_services.config;
    if (personaId.isEmpty()) {
        store->clearPersonaOverride(m_bundleId);
        store->clearKnowledgeCardOverride(m_bundleId);
        return;
    }
    overrideWrite([&personaId](PerAppConfig &entry) { entry.personaId = personaId; });
    // The card choice belonged to the persona before.
    store->clearKnowledgeCardOverride(m_bundleId);
    loadKnowledgeCards(personaId);
}

void PerAppSettingsViewModel::setKnowledgeCard(const QString &knowledgeCardId, bool on)
{
    // While the application inherits, the first toggle starts from the global list.
    QStringList cards = effectiveKnowledgeCardIds();
    // E.g. global cards [c1, c2] and no override: turning c3 on writes the override [c1, c2, c3];
    // turning c1 off writes [c2].
    if (!on)
        cards.removeAll(knowledgeCardId);
    else if (!cards.contains(knowledgeCardId))
        cards.append(knowledgeCardId);
    // The selection state is recorded for this application and the persona in effect, next to the
    // override written below.
    KnowledgeCardSelectionState selections = m_services.config->knowledgeCardSelections();
    selections.updateSelection(cards, m_bundleId, effectivePersonaId());
    m_services.config->setKnowledgeCardSelections(selections);
    // One save stores both.
    overrideWrite([&cards](PerAppConfig &entry) { entry.lastUsedKnowledgeCardIds = cards; });
}

void PerAppSettingsViewModel::setClipboardMode(ClipboardContextMode mode)
{
    overrideWrite([mode](PerAppConfig &entry) { entry.clipboardContextMode = mode; });
}

void PerAppSettingsViewModel::setSelectionContext(bool enabled)
{
    overrideWrite([enabled](PerAppConfig &entry) { entry.useSelectionContext = enabled; });
}

void PerAppSettingsViewModel::setUrlContext(bool enabled)
{
    overrideWrite([enabled](PerAppConfig &entry) { entry.useURLContext = enabled; });
}

// Turning it on without consent writes nothing and only asks for consent; turning it off never
// needs consent.
void PerAppSettingsViewModel::setScreenshotOCRContext(bool enabled)
{
    if (enabled && !m_services.permissions->hasScreenTextConsent()) {
        Q_EMIT screenTextConsentNeeded();
        return;
    }
    overrideWrite([enabled](PerAppConfig &entry) { entry.useScreenshotOCRContext = enabled; });
}

// Consent is read again from the permissions, not only from the answer, so the setter's own check
// passes before it writes.
void PerAppSettingsViewModel::screenTextConsentAnswered(bool granted)
{
    if (granted && m_services.permissions->hasScreenTextConsent())
        setScreenshotOCRContext(true);
    else
        Q_EMIT changed(); // the switch shows the effective value again
}

void PerAppSettingsViewModel::setOutputMode(OutputMode mode)
{
    overrideWrite([mode](PerAppConfig &entry) { entry.outputMode = mode; });
}

void PerAppSettingsViewModel::reset(Row row)
{
    AppConfigStore *store = m_services.config;
    // The context rows have no clear operation of their own: an unset write.
    const auto unset = [this](auto field) {
        // unset writes only when the application already has an entry, so a reset never creates
        // one.
        if (appConfig())
            overrideWrite([field](PerAppConfig &entry) { (entry.*field).reset(); });
    };
    switch (row) {
    case Row::rewriteMode:
        store->clearRewriteModeOverride(m_bundleId);
        break;
    case Row::persona:
        // Resetting the persona also drops the card choice, then loads the cards of the persona
        // now in effect, the global default if there is one.
        store->clearPersonaOverride(m_bundleId);
        store->clearKnowledgeCardOverride(m_bundleId);
        loadCardsOfEffectivePersona();
        break;
    case Row::knowledgeCards:
        store->clearKnowledgeCardOverride(m_bundleId);
        break;
    case Row::clipboard:
        unset(&PerAppConfig::clipboardContextMode);
        break;
    case Row::selection:
        unset(&PerAppConfig::useSelectionContext);
        break;
    case Row::url:
        unset(&PerAppConfig::useURLContext);
        break;
    case Row::screenshot:
        unset(&PerAppConfig::useScreenshotOCRContext);
        break;
    case Row::output:
        store->clearOutputModeOverride(m_bundleId);
        break;
    }
}

// Drops every override at once; the persona in effect may have changed, so its cards are reloaded.
void PerAppSettingsViewModel::resetAllOverrides()
{
    m_services.config->resetOverrides(m_bundleId);
    loadCardsOfEffectivePersona();
}

// With no persona in effect nothing is loaded, and the card list keeps what it last held.
void PerAppSettingsViewModel::loadCardsOfEffectivePersona()
{
    const QString persona = effectivePersonaId();
    if (!persona.isEmpty())
        loadKnowledgeCards(persona);
}

// The spinner flag is set and announced before the request starts; the pre-incremented generation
// marks this load as the newest.
void PerAppSettingsViewModel::loadPersonas()
{
    m_isLoadingPersonas = true;
    Q_EMIT changed();
    detachTask(runPersonaLoad(shared_from_this(), ++m_personaGeneration), "Persona load");
}

// Static and handed the model by value, so a load keeps it alive after the form is gone.
// m_runningLoads counts loads under way; the scope guard lowers it on every exit, including the
// early co_return below.
QCoro::Task<> PerAppSettingsViewModel::runPersonaLoad(std::shared_ptr<PerAppSettingsViewModel> self,
                                                      quint64 generation)
{
    ++self->m_runningLoads;
    const auto finished = qScopeGuard([&self] { --self->m_runningLoads; });
    std::optional<QList<PersonaResponse>> loaded;
    // A failure is logged and leaves loaded empty; the persona list then keeps what it had.
    try {
        const std::shared_ptr<QuillbendAPIClientProtocol> client = self->m_services.makeClient();
        QList<PersonaResponse> personas = co_await client->fetchPersonas();
        loaded = std::move(personas);
    } catch (const std::exception &error) {
        debugLog("❌ Failed to load personas:", error.what());
    }
    // Only the newest load speaks.
    if (generation != self->m_personaGeneration)
        co_return;
    // Reached only by the newest load: if loads 1 and 2 were started and 1 finishes late, 1
    // differs from 2 and it returns above without touching the spinner flag, which load 2 clears.
    if (loaded) {
        self->clearStalePersona(*loaded);
    } else {
        self->m_isLoadingPersonas = false;
        Q_EMIT self->changed();
    }
}

// Stores the list and stops the spinner, then drops a persona override the list no longer offers,
// together with its card override. E.g. an override of p9 against offered p1 and p2 is cleared,
// and the cards of the global default persona load instead.
void PerAppSettingsViewModel::clearStalePersona(const QList<PersonaResponse> &personas)
{
    m_isLoadingPersonas = false;
    m_personas = personas;
    Q_EMIT changed();
    const std::optional<PerAppConfig> entry = appConfig();
    if (entry && entry->personaId) {
        const QString stale = *entry->personaId;
        const bool offered = std::any_of(personas.cbegin(), personas.cend(),
                                         [&](const PersonaResponse &persona) { return persona.personaId == stale; });
        if (!offered) {
            m_services.config->clearPersonaOverride(m_bundleId);
            m_services.config->clearKnowledgeCardOverride(m_bundleId);
            debugLog("🧹 Cleared stale persona", stale, "and associated knowledge cards for", m_bundleId);
        }
    }
    loadCardsOfEffectivePersona();
}

// Each call becomes the newest card load; an older one still running will discard its answer.
void PerAppSettingsViewModel::loadKnowledgeCards(const QString &personaId)
{
    detachTask(runCardLoad(shared_from_this(), ++m_cardGeneration, personaId), "Knowledge card load");
}

QCoro::Task<> PerAppSettingsViewModel::runCardLoad(std::shared_ptr<PerAppSettingsViewModel> self,
                                                   quint64 generation, QString personaId)
{
    ++self->m_runningLoads;
    const auto finished = qScopeGuard([&self] { --self->m_runningLoads; });
    std::optional<QList<KnowledgeCardResponse>> loaded;
    try {
        const std::shared_ptr<QuillbendAPIClientProtocol> client = self->m_services.makeClient();
        QList<KnowledgeCardResponse> cards = co_await client->fetchKnowledgeCards(personaId);
        loaded = std::move(cards);
    } catch (const std::exception &error) {
        debugLog("❌ Failed to load knowledge cards:", error.what());
    }
    // A newer load, or another persona in effect since, makes this answer old news.
    if (generation != self->m_cardGeneration || personaId != self->effectivePersonaId())
        co_return;
    // On failure the card list is emptied, so no cards of an earlier persona stay on screen.
    if (loaded) {
        self->pruneStaleKnowledgeCards(*loaded, personaId);
    } else {
        self->m_knowledgeCards.clear();
        Q_EMIT self->changed();
    }
}

// Shows the loaded cards, then drops override card ids the persona no longer offers. E.g. the
// override [c1, c2, c3] against offered c1 and c3 keeps [c1, c3]: one id is logged as cleaned, and
// both the selection state and the override are rewritten.
void PerAppSettingsViewModel::pruneStaleKnowledgeCards(const QList<KnowledgeCardResponse> &cards,
                                                       const QString &personaId)
{
    m_knowledgeCards = cards;
    Q_EMIT changed();
    const std::optional<PerAppConfig> entry = appConfig();
    if (!entry || !entry->lastUsedKnowledgeCardIds)
        return;
    QSet<QString> offered;
    for (const KnowledgeCardResponse &card : cards)
        offered.insert(card.knowledgeCardId);
    QStringList kept = *entry->lastUsedKnowledgeCardIds;
    const qsizetype before = kept.size();
    kept.removeIf([&](const QString &id) { return !offered.contains(id); });
    // Nothing was dropped, so nothing is written.
    if (kept.size() == before)
        return;
    debugLog("🧹 Cleaned up", before - kept.size(), "stale knowledge card IDs for", m_bundleId);
    // When none remain, the override is cleared rather than set to an empty list, which
    // hasOverride would still count as an override; the application then inherits the global
    // cards.
    if (kept.isEmpty()) {
        m_services.config->clearKnowledgeCardOverride(m_bundleId);
        return;
    }
    KnowledgeCardSelectionState selections = m_services.config->knowledgeCardSelections();
    selections.updateSelection(kept, m_bundleId, personaId);
    m_services.config->setKnowledgeCardSelections(selections);
    overrideWrite([&kept](PerAppConfig &updated) { updated.lastUsedKnowledgeCardIds = kept; });
}

} // namespace quill
