/*
 * Holds the state behind the global defaults form, reading and writing GlobalDefaults through
 * AppConfigStore and loading personas and knowledge cards from the web service. Most setters copy
 * the stored defaults, change one field through change() and write the copy back. The store's
 * change signal then reaches storeChanged, which saves while the form is shown and emits changed.
 * Loads run as detached coroutines holding a shared_ptr to the model, so the model must come from
 * create(). Generation counters let only the newest persona or card load apply its answer, and
 * each successful load drops stored ids the service no longer offers.
 */
#include "app/preferences/dictation/GlobalDefaultsViewModel.h"

#include "app/AppDelegate.h"
#include "dictation/TaskHelpers.h"
#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"

#include <QScopeGuard>
#include <QSet>

#include <algorithm>

namespace quill {

std::shared_ptr<GlobalDefaultsViewModel> GlobalDefaultsViewModel::create(DictationPreferencesServices services)
{
    // A shared_ptr owner is required, since the loads call shared_from_this.
    return std::shared_ptr<GlobalDefaultsViewModel>(new GlobalDefaultsViewModel(std::move(services)));
}

GlobalDefaultsViewModel::GlobalDefaultsViewModel(DictationPreferencesServices services)
    : m_services(std::move(services))
    , m_watched(m_services.config->globalDefaults())
{
    connect(m_services.config, &AppConfigStore::globalDefaultsChanged, this, &GlobalDefaultsViewModel::storeChanged);
}

const GlobalDefaults &GlobalDefaultsViewModel::defaults() const { return m_services.config->globalDefaults(); }

QString GlobalDefaultsViewModel::selectedPersonaId() const { return defaults().defaultPersonaId.value_or(QString()); }

void GlobalDefaultsViewModel::setShowModeComparison(bool show)
{
    if (m_showModeComparison == show)
        return;
    m_showModeComparison = show;
    Q_EMIT changed();
}

void GlobalDefaultsViewModel::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    // What the form finds when it comes on screen is no change of the user's.
    m_watched = defaults();
    if (shown)
        loadPersonas();
}

// Diffs the store against the last snapshot and replaces it. While shown, a change to the
// screenshot switch marks it as touched, and a change to any listed field is saved. Persona and
// card ids are left out because choosePersona, setKnowledgeCard and the pruning steps save on
// their own. changed is emitted whether shown or not.
void GlobalDefaultsViewModel::storeChanged()
{
    const GlobalDefaults now = defaults();
    const GlobalDefaults before = std::exchange(m_watched, now);
    if (m_shown) {
        if (now.screenshotOCRContextEnabled != before.screenshotOCRContextEnabled)
            markScreenshotOCRTouched();
        if (now.rewriteMode != before.rewriteMode || now.clipboardContextMode != before.clipboardContextMode
            || now.selectionContextEnabled != before.selectionContextEnabled
            || now.urlContextEnabled != before.urlContextEnabled
            || now.defaultOutputMode != before.defaultOutputMode
            || now.streamingInsertion != before.streamingInsertion
            || now.smartPasteEnabled != before.smartPasteEnabled)
            m_services.config->save();
    }
    Q_EMIT changed();
}

// Writes to the store without saving: saving happens in storeChanged, or in the callers that save
// explicitly.
template<typename Change>
void GlobalDefaultsViewModel::change(Change apply)
{
    GlobalDefaults value = defaults();
    apply(value);
    m_services.config->setGlobalDefaults(value);
}

void GlobalDefaultsViewModel::setRewriteMode(DictationRewriteMode mode)
{
    change([mode](GlobalDefaults &d) { d.rewriteMode = mode; });
}

void GlobalDefaultsViewModel::setClipboardContextMode(ClipboardContextMode mode)
{
    change([mode](GlobalDefaults &d) { d.clipboardContextMode = mode; });
}

void GlobalDefaultsViewModel::setSelectionContextEnabled(bool enabled)
{
    change([enabled](GlobalDefaults &d) { d.selectionContextEnabled = enabled; });
}

void GlobalDefaultsViewModel::setUrlContextEnabled(bool enabled)
{
    change([enabled](GlobalDefaults &d) { d.urlContextEnabled = enabled; });
}

void GlobalDefaultsViewModel::setScreenshotOCRContextEnabled(bool enabled)
{
    // Enabling without consent stores nothing and only asks for consent. Turning the switch off
    // never needs consent.
    if (enabled && !m_services.permissions->hasScreenTextConsent()) {
        Q_EMIT screenTextConsentNeeded();
        return;
    }
    change([enabled](GlobalDefaults &d) { d.screenshotOCRContextEnabled = enabled; });
}

void GlobalDefaultsViewModel::screenTextConsentAnswered(bool granted)
{
    // Consent is checked again rather than trusting the answer alone. On refusal, changed makes
    // the form reread the stored value.
    if (granted && m_services.permissions->hasScreenTextConsent())
        setScreenshotOCRContextEnabled(true);
    else
        Q_EMIT changed(); // the switch shows the stored value again
}

void GlobalDefaultsViewModel::setDefaultOutputMode(OutputMode mode)
{
    change([mode](GlobalDefaults &d) { d.defaultOutputMode = mode; });
}

void GlobalDefaultsViewModel::setStreamingInsertion(bool enabled)
{
    change([enabled](GlobalDefaults &d) { d.streamingInsertion = enabled; });
}

void GlobalDefaultsViewModel::setSmartPasteEnabled(bool enabled)
{
    change([enabled](GlobalDefaults &d) { d.smartPasteEnabled = enabled; });
}

void GlobalDefaultsViewModel::markScreenshotOCRTouched()
{
    // Sets the touched flag and saves straight away, whatever else is pending.
    m_services.defaults->setBool(AppDelegate::screenshotPreferenceTouchedKey, true);
    m_services.config->save();
}

void GlobalDefaultsViewModel::choosePersona(const QString &personaId)
{
    change([&personaId](GlobalDefaults &d) {
        // An empty id means no persona, and also drops the chosen cards.
        d.defaultPersonaId = personaId.isEmpty() ? std::nullopt : std::optional(personaId);
        if (personaId.isEmpty())
            d.defaultKnowledgeCardIds.clear();
    });
    if (personaId.isEmpty()) {
        // The bumped generation makes any card load still running discard its answer.
        ++m_cardGeneration;
        m_knowledgeCards.clear();
        Q_EMIT changed();
    } else {
        loadKnowledgeCards(personaId);
    }
    // Saved here, since storeChanged does not save persona changes.
    m_services.config->save();
}

void GlobalDefaultsViewModel::setKnowledgeCard(const QString &knowledgeCardId, bool on)
{
    change([&](GlobalDefaults &d) {
        // Turning a card off removes every copy of its id. Turning it on adds it only once.
        if (!on)
            d.defaultKnowledgeCardIds.removeAll(knowledgeCardId);
        else if (!d.defaultKnowledgeCardIds.contains(knowledgeCardId))
            d.defaultKnowledgeCardIds.append(knowledgeCardId);
    });
    m_services.config->save();
}

void GlobalDefaultsViewModel::openFrontend(const QString &path) { openFrontendPage(*m_services.urlOpener, path); }

void GlobalDefaultsViewModel::loadPersonas()
{
    m_isLoadingPersonas = true;
    Q_EMIT changed();
    // Each call bumps the generation. Older loads still run to the end but give no answer.
    detachTask(runPersonaLoad(shared_from_this(), ++m_personaGeneration), "Persona load");
}

QCoro::Task<> GlobalDefaultsViewModel::runPersonaLoad(std::shared_ptr<GlobalDefaultsViewModel> self,
                                                      quint64 generation)
{
    // Counts the loads in flight. The guard lowers the count on every exit, including the early
    // co_return.
    ++self->m_runningLoads;
    const auto finished = qScopeGuard([&self] { --self->m_runningLoads; });
    std::optional<QList<PersonaResponse>> loaded;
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
    if (loaded) {
        self->clearStalePersona(*loaded);
    } else {
        self->m_isLoadingPersonas = false;
        Q_EMIT self->changed();
    }
}

// Stores the fetched list, then checks the chosen persona against it. If it is still offered, its
// cards are loaded. If not, the persona and its cards are cleared and saved, and any card load in
// flight is dropped through the generation bump.
void GlobalDefaultsViewModel::clearStalePersona(const QList<PersonaResponse> &personas)
{
    m_isLoadingPersonas = false;
    m_personas = personas;
    Q_EMIT changed();
    const QString current = selectedPersonaId();
    if (current.isEmpty())
        return;
    const bool offered = std::any_of(personas.cbegin(), personas.cend(),
                                     [&](const PersonaResponse &persona) { return persona.personaId == current; });
    if (offered) {
        loadKnowledgeCards(current);
        return;
    }
    debugLog("🧹 Cleared stale default persona", current);
    change([](GlobalDefaults &d) {
        d.defaultPersonaId.reset();
        d.defaultKnowledgeCardIds.clear();
    });
    m_services.config->save();
    ++m_cardGeneration;
    m_knowledgeCards.clear();
    Q_EMIT changed();
}

void GlobalDefaultsViewModel::loadKnowledgeCards(const QString &personaId)
{
    // Each call bumps the card generation, so only the newest card load can apply its answer.
    detachTask(runCardLoad(shared_from_this(), ++m_cardGeneration, personaId), "Knowledge card load");
}

QCoro::Task<> GlobalDefaultsViewModel::runCardLoad(std::shared_ptr<GlobalDefaultsViewModel> self,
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
    // A newer load, or a persona chosen since, makes this answer old news.
    if (generation != self->m_cardGeneration || personaId != self->selectedPersonaId())
        co_return;
    if (loaded) {
        self->pruneStaleKnowledgeCards(*loaded);
    } else {
        // A failed load leaves no cards, which hides the cards section in the form.
        self->m_knowledgeCards.clear();
        Q_EMIT self->changed();
    }
}

// Stores the cards, then drops stored card ids the service no longer offers. For example, stored
// ["a", "b", "c"] with "a" and "c" offered keeps ["a", "c"], logs 1, then writes and saves. When
// nothing is dropped, the stored defaults are left untouched.
void GlobalDefaultsViewModel::pruneStaleKnowledgeCards(const QList<KnowledgeCardResponse> &cards)
{
    m_knowledgeCards = cards;
    Q_EMIT changed();
    QSet<QString> offered;
    for (const KnowledgeCardResponse &card : cards)
        offered.insert(card.knowledgeCardId);
    QStringList kept = defaults().defaultKnowledgeCardIds;
    const qsizetype before = kept.size();
    kept.removeIf([&](const QString &id) { return !offered.contains(id); });
    if (kept.size() == before)
        return;
    debugLog("🧹 Cleaned up", before - kept.size(), "stale knowledge card IDs");
    change([&kept](GlobalDefaults &d) { d.defaultKnowledgeCardIds = kept; });
    m_services.config->save();
}

} // namespace quill
