/*
 * Holds the dictation HUD's observable state and drives one session controller per dictation. The
 * state moves from idle through waitingForMicrophone, listening and processing to previewing or
 * inserting, and ends in inserted, error or cancelled. Each setter stores a value and emits its
 * change signal. Choices made while defaults aren't loading are written into the target app's
 * config, followed by a "Saved for" toast. Personas and knowledge cards arrive through detached
 * tasks holding a QPointer, so results for a destroyed view model are dropped, and ids the server
 * no longer knows are pruned from config. Insertion and dismissal also run detached and check that
 * the controller and state are still current. A History retry takes the same path, but its result
 * is only recorded and never typed into a window.
 */
#include "dictation/DictationHUDViewModel.h"

#include "desktop/ClipboardMonitor.h"
#include "dictation/DictationNotifier.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "dictation/ToastPresenter.h"
#include "dictation/UrlOpener.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "platform/Permissions.h"
#include "service/APIError.h"
#include "service/QuillbendAPIClient.h"
#include "service/ServiceEndpoints.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/EffectiveConfig.h"
#include "settings/Graphemes.h"

#include <QCoroTimer>

#include <algorithm>

namespace quill {

namespace {

// Skips every leading whitespace character, not only one: "  hi" gives "hi", and text made only of
// spaces gives an empty string.
QString withoutLeadingSpace(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

// Process-wide pointers set by setSharedDesktop and copied into each shared() dependency set; each
// stays null until set, and users of toasts, permissions and defaults check for null.
struct SharedDesktop
{
    ToastPresenter *toasts = nullptr;
    Permissions *permissions = nullptr;
    KeyValueStore *defaults = nullptr;
};

SharedDesktop &sharedDesktop()
{
    static SharedDesktop desktop;
    return desktop;
}

// The cache keeps whole seconds: its dates are written without fractions.
QDateTime wholeSeconds(const QDateTime &date)
{
    // Drops the fraction: 12:00:00.750 becomes 12:00:00 UTC. An invalid date is returned
    // unchanged.
    return date.isValid() ? QDateTime::fromSecsSinceEpoch(date.toSecsSinceEpoch(), Qt::UTC) : date;
}

// Takes the list by value, so truncating the dates leaves the caller's list untouched.
QByteArray personaCache(QList<PersonaResponse> personas)
{
    for (PersonaResponse &persona : personas) {
        persona.lastUsedAt = wholeSeconds(persona.lastUsedAt);
        persona.lastModifiedAt = wholeSeconds(persona.lastModifiedAt);
        if (persona.disabledAt)
            persona.disabledAt = wholeSeconds(*persona.disabledAt);
    }
    return PersonaResponse::listToJson(personas);
}

QString joined(const QSet<QString> &ids)
{
    // The order follows QSet iteration, which is unspecified; the output looks like "[a, b]", and
    // an empty set gives "[]".
    QStringList list(ids.cbegin(), ids.cend());
    return QLatin1Char('[') + list.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

void DictationHUDViewModelDependencies::setSharedDesktop(ToastPresenter *toasts, Permissions *permissions,
                                                         KeyValueStore *defaults)
{
    sharedDesktop() = {toasts, permissions, defaults};
}

// Builds a dependency set from the process-wide instances. The API client lambda asks for the
// shared client on each call rather than holding one.
DictationHUDViewModelDependencies DictationHUDViewModelDependencies::shared()
{
    DictationHUDViewModelDependencies dependencies;
    dependencies.toasts = sharedDesktop().toasts;
    dependencies.permissions = sharedDesktop().permissions;
    dependencies.defaults = sharedDesktop().defaults;
    dependencies.clipboardMonitor = &ClipboardMonitor::shared();
    dependencies.apiClient
        = []() -> std::shared_ptr<QuillbendAPIClientProtocol> { return QuillbendAPIClient::sharedClient(); };
    dependencies.config = &AppConfigStore::shared();
    dependencies.latencyTracker = &DictationLatencyTracker::shared();
    dependencies.urlOpener = &UrlOpener::desktop();
    dependencies.clock = &Clock::system();
    // QTimer waits on the monotonic clock.
    dependencies.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
    dependencies.controllerFactory
        = [](DictationHUDViewModel &viewModel) -> std::shared_ptr<DictationSessionController> {
        return DictationSessionControllerImpl::make(viewModel, DictationSessionServices::shared());
    };
    return dependencies;
}

QString DictationHUDViewModel::billingPageAddress()
{
    return QString::fromUtf16(defaultFrontendBaseAddress) + QStringLiteral("/billing");
}

// The level history starts as levelHistoryLength zeros. toasts, permissions, defaults,
// clipboardMonitor and apiClient are optional and checked where used; the rest are asserted.
// Without a target, the defaults load from the global config.
DictationHUDViewModel::DictationHUDViewModel(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
    , m_audioLevelHistory(levelHistoryLength, 0.0f)
{
    Q_ASSERT(m_dependencies.config && m_dependencies.latencyTracker && m_dependencies.urlOpener && m_dependencies.clock
             && m_dependencies.sleep && m_dependencies.controllerFactory);
    loadSessionDefaults();
}

DictationHUDViewModel::~DictationHUDViewModel()
{
    // A controller still at work is cancelled so it doesn't report into a destroyed view model.
    if (auto controller = std::exchange(m_sessionController, nullptr))
        controller->cancel();
}

void DictationHUDViewModel::setState(const DictationState &state)
{
    // A preview's pieces would repeat the line for each.
    if (!state.is(DictationState::Kind::previewing) || !m_state.is(DictationState::Kind::previewing))
        debugLog("🎤 Dictation: State", describe(state));
    m_state = state;
    // An Insert or Copy waiting for the whole answer goes with the preview (an error, a cancel).
    if (!state.is(DictationState::Kind::previewing))
        setPreviewActionWaiting(std::nullopt);
    Q_EMIT stateChanged();
}

void DictationHUDViewModel::setFallbackNotice(const std::optional<QString> &notice)
{
    m_fallbackNotice = notice;
    Q_EMIT fallbackNoticeChanged();
}

void DictationHUDViewModel::setIsExpanded(bool value)
{
    m_isExpanded = value;
    Q_EMIT isExpandedChanged();
}

void DictationHUDViewModel::setAudioLevel(float value)
{
    m_audioLevel = value;
    Q_EMIT audioLevelChanged();
}

void DictationHUDViewModel::setAudioLevelHistory(QList<float> value)
{
    m_audioLevelHistory = std::move(value);
    Q_EMIT audioLevelHistoryChanged();
}

void DictationHUDViewModel::setStreamingPreviewText(const QString &value)
{
    m_streamingPreviewText = value;
    Q_EMIT streamingPreviewTextChanged();
}

void DictationHUDViewModel::setIsStreamingPreview(bool value)
{
    m_isStreamingPreview = value;
    Q_EMIT isStreamingPreviewChanged();
}

// Unlike the other setters, this emits only on an actual change.
void DictationHUDViewModel::setPreviewActionWaiting(std::optional<PreviewAction> value)
{
    if (m_previewActionWaiting == value)
        return;
    m_previewActionWaiting = value;
    Q_EMIT previewActionWaitingChanged();
}

void DictationHUDViewModel::setSessionPersonaId(const std::optional<QString> &value)
{
    m_sessionPersonaId = value;
    Q_EMIT sessionPersonaIdChanged();
}

void DictationHUDViewModel::setSelectedRewriteMode(DictationRewriteMode value)
{
    m_selectedRewriteMode = value;
    Q_EMIT selectedRewriteModeChanged();
}

void DictationHUDViewModel::setSessionKnowledgeCardIds(const QStringList &value)
{
    m_sessionKnowledgeCardIds = value;
    Q_EMIT sessionKnowledgeCardIdsChanged();
}

void DictationHUDViewModel::setPersonas(const QList<PersonaResponse> &value)
{
    m_personas = value;
    Q_EMIT personasChanged();
}

void DictationHUDViewModel::setSessionIncludeSelection(bool value)
{
    m_sessionIncludeSelection = value;
    Q_EMIT sessionIncludeSelectionChanged();
}

void DictationHUDViewModel::setSessionIncludeClipboard(bool value)
{
    m_sessionIncludeClipboard = value;
    Q_EMIT sessionIncludeClipboardChanged();
}

void DictationHUDViewModel::setSessionIncludeScreenOCR(bool value)
{
    m_sessionIncludeScreenOCR = value;
    Q_EMIT sessionIncludeScreenOCRChanged();
}

// Also sets the session persona id. A cleared persona empties the cards at once; a set one loads
// its cards on a later event-loop turn. The choice is then saved for the target app.
void DictationHUDViewModel::setSelectedPersona(const std::optional<PersonaResponse> &value)
{
    m_selectedPersona = value;
    Q_EMIT selectedPersonaChanged();
    setSessionPersonaId(value ? std::optional<QString>(value->personaId) : std::nullopt);
    if (!value) {
        setKnowledgeCards({});
        setSelectedKnowledgeCardIds({});
    } else {
        detachTask(
            [](QPointer<DictationHUDViewModel> self, QString personaId) -> QCoro::Task<> {
                // Deferred one turn so the setter and its caller finish before the load starts;
                // the QPointer drops the load if the view model is gone by then.
                co_await NextEventLoopTurn {};
                if (self)
                    co_await self->loadKnowledgeCards(personaId);
            }(this, value->personaId),
            "Loading knowledge cards");
    }
    // Nothing is saved while defaults are loading, without a target that has a bundle id, or when
    // the persona is cleared.
    if (m_isLoadingDefaults || !hasBundleTarget() || !value)
        return;
    PerAppConfig entry = m_dependencies.config->config(m_target->bundleId);
    // "Saved" is said only when something was.
    if (entry.personaId == value->personaId)
        return;
    entry.personaId = value->personaId;
    m_dependencies.config->updateConfig(entry);
    showSavedForAppToast();
}

void DictationHUDViewModel::setKnowledgeCards(const QList<KnowledgeCardResponse> &value)
{
    m_knowledgeCards = value;
    Q_EMIT knowledgeCardsChanged();
}

void DictationHUDViewModel::setSelectedKnowledgeCardIds(const QSet<QString> &value)
{
    m_selectedKnowledgeCardIds = value;
    Q_EMIT selectedKnowledgeCardIdsChanged();
}

void DictationHUDViewModel::call(const Callback &callback) const
{
    if (callback)
        callback();
}

// m_isLoadingDefaults stays set while the setters here and loadCachedPersonas run, so applying
// defaults writes no config and shows no toast.
void DictationHUDViewModel::loadSessionDefaults()
{
    m_isLoadingDefaults = true;
    const AppConfigStore &config = *m_dependencies.config;
    // The target app's effective config, or the global defaults merged with no per-app entry.
    const EffectiveConfig effective = hasBundleTarget() ? config.effectiveConfig(m_target->bundleId)
                                                        : EffectiveConfig::merge(config.globalDefaults(), std::nullopt);
    setSessionIncludeSelection(effective.includeSelection);
    setClipboardContextMode(effective.clipboardContextMode);
    switch (effective.clipboardContextMode) {
    case ClipboardContextMode::off:
        setSessionIncludeClipboard(false);
        break;
    case ClipboardContextMode::on:
        setSessionIncludeClipboard(true);
        break;
    case ClipboardContextMode::recentOnly:
        // Without a monitor the recency is unknown here: the context assembly still applies it.
        setSessionIncludeClipboard(!m_dependencies.clipboardMonitor
                                   || m_dependencies.clipboardMonitor->isClipboardRecent());
        break;
    }
    // Consent is an explicit grant: it turns screen text on whatever the setting says.
    const bool consent = m_dependencies.permissions && m_dependencies.permissions->hasScreenTextConsent();
    setSessionIncludeScreenOCR(consent || effective.includeScreenshotOCR);
    setSessionPersonaId(effective.personaId);
    setSelectedRewriteMode(effective.rewriteMode);
    loadCachedPersonas();
    m_isLoadingDefaults = false;
}

void DictationHUDViewModel::loadCachedPersonas()
{
    if (!m_dependencies.defaults)
        return;
    const std::optional<QByteArray> cached = m_dependencies.defaults->value(cachedPersonasKey);
    if (!cached)
        return;
    QList<PersonaResponse> decoded;
    try {
        decoded = PersonaResponse::listFromJson(*cached);
    } catch (...) {
        return; // a cache that won't decode is no cache
    }
    setPersonas(decoded);
    // Selects the cached persona whose id matches the session's; no match leaves the selection
    // unchanged.
    if (!m_sessionPersonaId)
        return;
    for (const PersonaResponse &persona : std::as_const(m_personas)) {
        if (persona.personaId == *m_sessionPersonaId) {
            setSelectedPersona(persona);
            return;
        }
    }
}

QCoro::Task<> DictationHUDViewModel::loadPersonas() { return fetchPersonas(this); }

// self is used before the first await, where it is the live view model. After the fetch it is
// checked, since the view model may be gone by then. A failure is logged and dropped.
QCoro::Task<> DictationHUDViewModel::fetchPersonas(QPointer<DictationHUDViewModel> self)
{
    QList<PersonaResponse> fetched;
    try {
        // A missing client factory is treated like a missing API key: logged, nothing changed.
        if (!self->m_dependencies.apiClient)
            throw APIError::noAPIKey();
        const std::shared_ptr<QuillbendAPIClientProtocol> client = self->m_dependencies.apiClient();
        fetched = co_await client->fetchPersonas();
    } catch (...) {
        debugLog("❌ Failed to load personas for dictation: " + describeError(std::current_exception()));
        co_return;
    }
    if (self)
        self->applyFetchedPersonas(fetched);
}

void DictationHUDViewModel::applyFetchedPersonas(const QList<PersonaResponse> &fetched)
{
    // The fresh list replaces the shown one and, when a store exists, the cache, with dates cut to
    // whole seconds.
    setPersonas(fetched);
    if (m_dependencies.defaults)
        m_dependencies.defaults->setValue(cachedPersonasKey, personaCache(fetched));
    const auto exists = [&fetched](const QString &id) {
        return std::any_of(fetched.cbegin(), fetched.cend(),
                           [&id](const PersonaResponse &persona) { return persona.personaId == id; });
    };
    AppConfigStore &config = *m_dependencies.config;
    if (hasBundleTarget()) {
        const QString bundleId = m_target->bundleId;
        const auto entry = config.perAppConfigs().constFind(bundleId);
        // A per-app persona absent from the fetched list is cleared together with that app's card
        // override. An empty fetched list counts every configured persona as stale.
        if (entry != config.perAppConfigs().constEnd() && entry->personaId && !exists(*entry->personaId)) {
            debugLog("🧹 Cleared stale per-app persona " + *entry->personaId + " for " + bundleId);
            config.clearPersonaOverride(bundleId);
            config.clearKnowledgeCardOverride(bundleId);
        }
    }
    const std::optional<QString> globalPersona = config.globalDefaults().defaultPersonaId;
    // An empty global persona id is left alone.
    if (globalPersona && !globalPersona->isEmpty() && !exists(*globalPersona)) {
        debugLog("🧹 Cleared stale global default persona " + *globalPersona);
        clearGlobalDefaultPersona(*globalPersona);
    }
    if (m_sessionPersonaId) {
        for (const PersonaResponse &persona : fetched) {
            if (persona.personaId == *m_sessionPersonaId) {
                // The dictation's persona, fresh from the service: no choice, so nothing is saved
                // (each opening of the controls fetches the list again).
                const bool loading = std::exchange(m_isLoadingDefaults, true);
                setSelectedPersona(persona);
                m_isLoadingDefaults = loading;
                return;
            }
        }
    }
    // With no session persona in the list, the first fetched persona is chosen; outside a defaults
    // load that choice can be saved for the app.
    if (!fetched.isEmpty())
        setSelectedPersona(fetched.first());
}

// Clears the global default only while it still names this persona, and clears the default cards
// with it before saving.
void DictationHUDViewModel::clearGlobalDefaultPersona(const QString &personaId)
{
    AppConfigStore &config = *m_dependencies.config;
    GlobalDefaults defaults = config.globalDefaults();
    if (defaults.defaultPersonaId != personaId)
        return;
    defaults.defaultPersonaId.reset();
    defaults.defaultKnowledgeCardIds.clear();
    config.setGlobalDefaults(defaults);
    config.save();
}

QCoro::Task<> DictationHUDViewModel::loadKnowledgeCards(QString personaId)
{
    return fetchKnowledgeCards(this, std::move(personaId));
}

// A failure is captured rather than handled inside the catch, so it is handled only after self is
// known to be alive.
QCoro::Task<> DictationHUDViewModel::fetchKnowledgeCards(QPointer<DictationHUDViewModel> self, QString personaId)
{
    QList<KnowledgeCardResponse> cards;
    std::exception_ptr failure;
    try {
        if (!self->m_dependencies.apiClient)
            throw APIError::noAPIKey();
        const std::shared_ptr<QuillbendAPIClientProtocol> client = self->m_dependencies.apiClient();
        cards = co_await client->fetchKnowledgeCards(personaId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        self->handleKnowledgeCardFailure(personaId, failure);
    else
        self->applyKnowledgeCards(personaId, cards);
}

// The selection is the global default cards that appear in the loaded list. Example: defaults [a,
// b] and loaded {b, c} select {b}. If this persona is the global default, the defaults become [b]
// and are saved.
void DictationHUDViewModel::applyKnowledgeCards(const QString &personaId, const QList<KnowledgeCardResponse> &cards)
{
    // A load for a persona the user has since left must not overwrite the one chosen now.
    if (m_sessionPersonaId != personaId) {
        debugLog("📚 Ignoring knowledge cards of persona " + personaId + ": no longer selected");
        return;
    }
    setKnowledgeCards(cards);
    debugLog("📚 Loaded " + QString::number(cards.size()) + " knowledge cards for dictation");
    QSet<QString> valid;
    for (const KnowledgeCardResponse &card : cards)
        valid.insert(card.knowledgeCardId);
    AppConfigStore &config = *m_dependencies.config;
    GlobalDefaults defaults = config.globalDefaults();
    QSet<QString> selected;
    for (const QString &id : std::as_const(defaults.defaultKnowledgeCardIds)) {
        if (valid.contains(id))
            selected.insert(id);
    }
    setSelectedKnowledgeCardIds(selected);
    // The session list takes the set's unspecified order.
    setSessionKnowledgeCardIds(QStringList(selected.cbegin(), selected.cend()));
    // Only the default persona's cards tell which default cards are stale: another persona's
    // list knows nothing of them.
    if (defaults.defaultPersonaId != personaId)
        return;
    const qsizetype before = defaults.defaultKnowledgeCardIds.size();
    defaults.defaultKnowledgeCardIds.removeIf([&valid](const QString &id) { return !valid.contains(id); });
    const qsizetype removed = before - defaults.defaultKnowledgeCardIds.size();
    if (removed == 0)
        return;
    debugLog("🧹 Cleaned up " + QString::number(removed) + " stale knowledge card IDs from config");
    config.setGlobalDefaults(defaults);
    config.save();
}

// Only an HTTP 404 means the persona is gone; other failures just empty the cards when the persona
// is current.
void DictationHUDViewModel::handleKnowledgeCardFailure(const QString &personaId, std::exception_ptr error)
{
    debugLog("❌ Failed to load knowledge cards for dictation: " + describeError(error));
    bool notFound = false;
    try {
        std::rethrow_exception(error);
    } catch (const APIError &apiError) {
        notFound = apiError.kind() == APIError::Kind::httpError && apiError.statusCode() == 404;
    } catch (...) {
    }
    // Read before the clean-up, since selecting another persona below changes the session id.
    const bool current = m_sessionPersonaId == personaId;
    if (notFound) {
        debugLog("🧹 Persona " + personaId + " not found on server — clearing stale config and falling back");
        AppConfigStore &config = *m_dependencies.config;
        if (hasBundleTarget()) {
            const QString bundleId = m_target->bundleId;
            const auto entry = config.perAppConfigs().constFind(bundleId);
            if (entry != config.perAppConfigs().constEnd() && entry->personaId == personaId) {
                config.clearPersonaOverride(bundleId);
                config.clearKnowledgeCardOverride(bundleId);
            }
        }
        clearGlobalDefaultPersona(personaId);
        if (current) {
            // The first known persona with a different id takes over; with none, the selection and
            // session id are cleared.
            const auto other
                = std::find_if(m_personas.cbegin(), m_personas.cend(),
                               [&personaId](const PersonaResponse &p) { return p.personaId != personaId; });
            if (other != m_personas.cend()) {
                setSelectedPersona(*other);
            } else {
                setSelectedPersona(std::nullopt);
                setSessionPersonaId(std::nullopt);
            }
        }
    }
    // A failure for a persona the user has since left doesn't empty the cards now shown.
    if (!current)
        return;
    setKnowledgeCards({});
    setSelectedKnowledgeCardIds({});
}

void DictationHUDViewModel::toggleKnowledgeCard(const QString &cardId)
{
    QSet<QString> selected = m_selectedKnowledgeCardIds;
    // remove() returns false when the id wasn't selected, and then it is added: each call flips
    // one card.
    if (!selected.remove(cardId))
        selected.insert(cardId);
    setSelectedKnowledgeCardIds(selected);
    const QStringList list(selected.cbegin(), selected.cend());
    setSessionKnowledgeCardIds(list);
    debugLog("📚 Selected knowledge cards: " + joined(selected));
    // Saved into the per-persona selection state and the app's last-used cards only with a target
    // and a session persona, and not while defaults load.
    if (m_isLoadingDefaults || !hasBundleTarget() || !m_sessionPersonaId)
        return;
    AppConfigStore &config = *m_dependencies.config;
    KnowledgeCardSelectionState selections = config.knowledgeCardSelections();
    selections.updateSelection(list, m_target->bundleId, *m_sessionPersonaId);
    config.setKnowledgeCardSelections(selections);
    PerAppConfig entry = config.config(m_target->bundleId);
    entry.lastUsedKnowledgeCardIds = list;
    config.updateConfig(entry);
    showSavedForAppToast();
}

// The mode applies to the session at once. It is saved for the app whenever a target exists and
// the mode differs from the stored one.
void DictationHUDViewModel::setRewriteMode(DictationRewriteMode mode)
{
    setSelectedRewriteMode(mode);
    debugLog("🔀 HUD rewrite mode changed to: " + displayName(mode));
    if (!hasBundleTarget())
        return;
    PerAppConfig entry = m_dependencies.config->config(m_target->bundleId);
    if (entry.rewriteMode == mode)
        return;
    entry.rewriteMode = mode;
    m_dependencies.config->updateConfig(entry);
    showSavedForAppToast();
}

// Tapping the toast asks for the app's preferences to open; the QPointer drops the tap if the view
// model is gone. The toast is shown for 2.0 and is skipped without a presenter.
void DictationHUDViewModel::showSavedForAppToast()
{
    if (!hasBundleTarget())
        return;
    const QString bundleId = m_target->bundleId;
    const QString name = m_target->app.displayName.isEmpty() ? bundleId : m_target->app.displayName;
    m_dependencies.config->config(bundleId, name);
    if (!m_dependencies.toasts)
        return;
    const QPointer<DictationHUDViewModel> self(this);
    m_dependencies.toasts->show(
        QStringLiteral("Saved for ") + name,
        [self, bundleId] {
            if (self)
                self->postOpenPreferencesForApp(bundleId);
        },
        2.0);
}

void DictationHUDViewModel::showToast(const QString &message)
{
    if (m_dependencies.toasts)
        m_dependencies.toasts->show(message, {}, 2.0);
}

// A null app clears the target without reloading defaults. Otherwise the app is captured with the
// current time and its defaults are loaded.
void DictationHUDViewModel::setTarget(const std::optional<RunningApplication> &app)
{
    if (!app) {
        m_target.reset();
        return;
    }
    m_target = DictationTarget::capture(*app, m_dependencies.clock->now());
    debugLog("📱 Dictation target:", app->displayName.isEmpty() ? QStringLiteral("unknown") : app->displayName);
    loadSessionDefaults();
}

// Unlike setTarget, defaults aren't reloaded, so the session's choices stay as they are.
void DictationHUDViewModel::adoptTarget(const RunningApplication &app)
{
    m_target = DictationTarget::capture(app, m_dependencies.clock->now());
    debugLog("📱 Dictation target taken at insertion:",
             app.displayName.isEmpty() ? QStringLiteral("unknown") : app.displayName);
}

// Starts only from idle; the level meters are reset to zero first.
void DictationHUDViewModel::startDictation()
{
    if (!m_state.is(DictationState::Kind::idle))
        return;
    setAudioLevelHistory(QList<float>(levelHistoryLength, 0.0f));
    setAudioLevel(0);
    // Personas are fetched only when none is selected, one event-loop turn later.
    if (!m_selectedPersona) {
        detachTask(
            [](QPointer<DictationHUDViewModel> self) -> QCoro::Task<> {
                co_await NextEventLoopTurn {};
                if (self)
                    co_await self->loadPersonas();
            }(this),
            "Loading personas");
    }
    // "Listening" only once the microphone captures: what is said before that is recorded nowhere.
    setState(DictationState::waitingForMicrophone());
    // Each dictation gets a new controller; reset() has already cancelled and released the
    // previous one.
    m_sessionController = m_dependencies.controllerFactory(*this);
    // Held here too: the controller may cancel itself through this view model while starting.
    const std::shared_ptr<DictationSessionController> controller = m_sessionController;
    controller->startDictation();
}

void DictationHUDViewModel::stopDictation()
{
    // Nothing has been recorded yet: what the microphone would catch after this is not what the
    // user said, and uploading it would insert words nobody spoke.
    if (m_state.is(DictationState::Kind::waitingForMicrophone)) {
        cancelDictation();
        return;
    }
    if (!m_state.is(DictationState::Kind::listening))
        return;
    // The HUD shows processing before the controller is told to stop.
    setState(DictationState::processing());
    if (m_sessionController)
        m_sessionController->stopDictation();
}

void DictationHUDViewModel::handleRecordingStarted()
{
    if (m_state.is(DictationState::Kind::waitingForMicrophone))
        setState(DictationState::listening());
}

void DictationHUDViewModel::handleRecordingAutoFinished()
{
    // An automatic stop also moves out of waitingForMicrophone, unlike a manual stop there, which
    // cancels.
    if (m_state.is(DictationState::Kind::listening) || m_state.is(DictationState::Kind::waitingForMicrophone))
        setState(DictationState::processing());
}

void DictationHUDViewModel::cancelDictation()
{
    // Cancelling twice, or from idle, does nothing, and no second dismissal is scheduled.
    if (m_state.is(DictationState::Kind::idle) || m_state.is(DictationState::Kind::cancelled))
        return;
    debugLog("🎤 Dictation: Cancelled from state", describe(m_state));
    // The latency tracker is reset only when it has a session under way.
    if (m_dependencies.latencyTracker->currentSessionId())
        m_dependencies.latencyTracker->reset();
    if (m_sessionController)
        m_sessionController->cancel();
    setState(DictationState::cancelled());
    scheduleDismissal(Dismissal::cancelled);
}

// Accepted only while processing. An empty text fails with emptyTranscript and never reaches the
// controller.
void DictationHUDViewModel::handleTranscription(const QString &text)
{
    if (!m_state.is(DictationState::Kind::processing)) {
        debugLog("🎤 Dictation: Ignoring transcription (state=" + describe(m_state) + ")");
        return;
    }
    if (text.isEmpty()) {
        setState(DictationState::failed(DictationError::emptyTranscript()));
        return;
    }
    if (m_sessionController)
        m_sessionController->processTranscription(text);
}

void DictationHUDViewModel::handleGenerationResult(const QString &text)
{
    if (!m_state.is(DictationState::Kind::processing)) {
        debugLog("🎤 Dictation: Ignoring generation result (state=" + describe(m_state) + ")");
        return;
    }
    const DictationOutputMode mode = m_dependencies.config->globalDefaults().dictationOutputMode;
    debugLog("🎤 Dictation: Generation complete, outputMode=" + toRaw(mode)
             + ", length=" + QString::number(graphemeCount(text)));
    // A History retry's text goes into History, never into a preview or a window.
    if (!m_isHistoryRetry && (mode == DictationOutputMode::previewBeforeInsert || m_holdsResultForPreview)) {
        debugLog("🎤 Dictation: Transitioning to preview state with", graphemeCount(text), "chars");
        setState(DictationState::previewing(text));
        call(onTransitionToPreview);
    } else {
        insertText(text);
    }
}

// Every state but cancelled, idle included, becomes failed.
void DictationHUDViewModel::handleError(const DictationError &error)
{
    if (m_state.is(DictationState::Kind::cancelled)) {
        debugLog("🎤 Dictation: Ignoring error (already cancelled)");
        return;
    }
    setState(DictationState::failed(error));
}

// The preview text starts empty; outside a History retry the HUD switches to an empty preview at
// once.
void DictationHUDViewModel::startStreamingPreview()
{
    setStreamingPreviewText(QString());
    setIsStreamingPreview(true);
    if (m_isHistoryRetry) {
        // Collected whole for History; the HUD goes on processing.
        debugLog("🎤 Dictation: Collecting the retried text");
        return;
    }
    setState(DictationState::previewing(QString()));
    call(onTransitionToPreview);
    debugLog("🎤 Dictation: Started streaming preview");
}

void DictationHUDViewModel::appendStreamingPreview(const QString &chunk)
{
    // Pieces arriving when no streaming preview is on are dropped.
    if (!m_isStreamingPreview)
        return;
    setStreamingPreviewText(m_streamingPreviewText + chunk);
    // In a History retry the text accumulates while the HUD stays in processing.
    if (!m_isHistoryRetry)
        setState(DictationState::previewing(m_streamingPreviewText));
}

void DictationHUDViewModel::finishStreamingPreview()
{
    const bool wasStreaming = m_isStreamingPreview;
    setIsStreamingPreview(false);
    debugLog("🎤 Dictation: Finished streaming preview (" + QString::number(graphemeCount(m_streamingPreviewText))
             + " chars)");
    // A History retry's streamed text is taken as whole here; otherwise an Insert or Copy pressed
    // during streaming now runs.
    if (m_isHistoryRetry && wasStreaming && m_state.is(DictationState::Kind::processing))
        insertText(m_streamingPreviewText);
    else
        runPreviewActionWaiting();
}

void DictationHUDViewModel::runPreviewActionWaiting()
{
    const std::optional<PreviewAction> action = m_previewActionWaiting;
    // Cleared before acting, so the waiting action runs at most once.
    setPreviewActionWaiting(std::nullopt);
    // An answer that failed or was cancelled meanwhile has nothing whole to insert or copy.
    if (!action || !m_state.is(DictationState::Kind::previewing))
        return;
    debugLog("🎤 Dictation: The answer is whole; the preview's", *action == PreviewAction::insert ? "Insert" : "Copy",
             "goes on");
    // A copy: insertText() replaces the state that holds it.
    const QString text = m_state.text;
    if (*action == PreviewAction::copy) {
        Q_EMIT previewReadyToCopy(text);
        return;
    }
    call(onTransitionFromPreview);
    insertText(text);
}

void DictationHUDViewModel::insertPreview()
{
    // A second Insert while an action already waits is ignored.
    if (!m_state.is(DictationState::Kind::previewing) || m_previewActionWaiting)
        return;
    // A part of the answer would go in and the rest be lost, History keeping only that part.
    if (m_isStreamingPreview) {
        debugLog("🎤 Dictation: Insert waits for the whole answer");
        setPreviewActionWaiting(PreviewAction::insert);
        return;
    }
    const QString text = m_state.text;
    call(onTransitionFromPreview);
    insertText(text);
}

// Returns true when the caller may copy now. false means either refused, or deferred until the
// answer is whole, which then arrives through previewReadyToCopy.
bool DictationHUDViewModel::copyPreviewWhenWhole()
{
    if (!m_state.is(DictationState::Kind::previewing) || m_previewActionWaiting)
        return false;
    if (!m_isStreamingPreview)
        return true;
    debugLog("🎤 Dictation: Copy waits for the whole answer");
    setPreviewActionWaiting(PreviewAction::copy);
    return false;
}

void DictationHUDViewModel::recordPreviewCopy(const QString &text)
{
    // Copies made in a History retry aren't reported to the controller.
    if (m_sessionController && !m_isHistoryRetry)
        m_sessionController->recordCopiedText(text);
}

void DictationHUDViewModel::resetStreamingPreview()
{
    setStreamingPreviewText(QString());
    setIsStreamingPreview(false);
    // The preview goes (back to processing): a choice made on it goes with it, seen going.
    setPreviewActionWaiting(std::nullopt);
    debugLog("🎤 Dictation: Reset streaming preview");
}

void DictationHUDViewModel::holdResultForPreview(const QString &keptInField)
{
    m_holdsResultForPreview = true;
    m_textKeptInField = keptInField;
}

// Example: kept " Hello" and answer "Hello world" give " world"; kept "Hi" and answer "Hello" give
// nullopt, as does an empty kept text.
std::optional<QString> DictationHUDViewModel::restAfterTextKeptInField(const QString &text) const
{
    // The stream may have typed a leading space the answer doesn't begin with.
    const QString kept = withoutLeadingSpace(m_textKeptInField);
    const QString answer = withoutLeadingSpace(text);
    if (kept.isEmpty() || !answer.startsWith(kept))
        return std::nullopt;
    return answer.mid(kept.size());
}

void DictationHUDViewModel::insertText(const QString &text)
{
    // Pieces still streaming in would pull the HUD back to the preview and offer a second Insert.
    if (m_isStreamingPreview)
        setIsStreamingPreview(false);
    // A History retry's "insertion" only records the text: nothing is being typed.
    setState(m_isHistoryRetry ? DictationState::processing() : DictationState::inserting());
    // The controller of this moment is captured, so finishInsertion can tell whether the HUD has
    // since moved on.
    detachTask(runInsertion(this, m_sessionController, text), "Inserting the result");
}

QCoro::Task<> DictationHUDViewModel::runInsertion(QPointer<DictationHUDViewModel> self,
                                                  std::shared_ptr<DictationSessionController> controller, QString text)
{
    // Deferred one turn so the state change above is seen before the insertion starts.
    co_await NextEventLoopTurn {};
    bool success = false;
    if (controller) {
        try {
            // An exception counts as a failed insertion, as does a missing controller.
            success = co_await controller->insertText(text);
        } catch (...) {
            success = false;
        }
    }
    if (self)
        self->finishInsertion(controller.get(), success);
}

void DictationHUDViewModel::finishInsertion(const DictationSessionController *controller, bool success)
{
    // An insertion of a dictation the HUD has since left reports into nothing.
    if (controller != m_sessionController.get())
        return;
    // A History retry ends in transcribed or failed; it never passes through inserting.
    if (m_isHistoryRetry && m_state.is(DictationState::Kind::processing)) {
        setState(success ? DictationState::transcribed() : DictationState::failed(DictationError::insertionFailed()));
        return;
    }
    if (!m_state.is(DictationState::Kind::inserting))
        return;
    if (success) {
        setState(DictationState::inserted());
        scheduleDismissal(Dismissal::inserted);
    } else {
        // The controller's own account of the problem is passed on when one exists.
        setState(DictationState::failed(DictationError::insertionFailed(controller ? controller->insertionProblem() : std::nullopt)));
    }
}

void DictationHUDViewModel::scheduleDismissal(Dismissal dismissal)
{
    detachTask(dismissLater(this, m_dependencies.sleep, dismissal), "Dismissing the HUD");
}

QCoro::Task<> DictationHUDViewModel::dismissLater(QPointer<DictationHUDViewModel> self, Dependencies::Sleeper sleep,
                                                  Dismissal dismissal)
{
    try {
        // The wait is longer or shorter by kind: cancelDismissDelay for a cancel,
        // insertedDismissDelay for an insertion.
        co_await sleep(dismissal == Dismissal::cancelled ? cancelDismissDelay : insertedDismissDelay);
    } catch (...) {
        // A sleep cut short still dismisses.
    }
    if (!self)
        co_return;
    if (dismissal == Dismissal::cancelled)
        self->dismissIfStillCancelled();
    else
        self->dismissIfStillInserted();
}

void DictationHUDViewModel::dismissIfStillCancelled()
{
    // A new dictation or a retry during the wait keeps the HUD open.
    if (!m_state.is(DictationState::Kind::cancelled)) {
        debugLog("🎤 Dictation: Skipping delayed dismiss (state changed to " + describe(m_state) + ")");
        return;
    }
    reset();
    call(onDismiss);
}

void DictationHUDViewModel::dismissIfStillInserted()
{
    // Dismisses only if the HUD is still showing the inserted state.
    if (!m_state.is(DictationState::Kind::inserted))
        return;
    reset();
    call(onDismiss);
}

void DictationHUDViewModel::openAccessibilitySettings()
{
    // The remedy on this desktop comes with the HUD; the action still closes the HUD.
    reset();
    call(onDismiss);
}

void DictationHUDViewModel::openUpgradePage()
{
    std::optional<QUrl> address;
    if (m_state.is(DictationState::Kind::error) && m_state.error
        && m_state.error->kind == DictationError::Kind::rateLimitExceeded && m_state.error->upgradeURL) {
        const QUrl given(*m_state.error->upgradeURL, QUrl::StrictMode);
        // The address comes from a server reply: only a web page is opened, nothing that would
        // start another program.
        const QString scheme = given.scheme().toLower();
        if (given.isValid() && (scheme == u"https" || scheme == u"http") && !given.host().isEmpty())
            address = given;
    }
    m_dependencies.urlOpener->open(address.value_or(QUrl(billingPageAddress())));
    reset();
    call(onDismiss);
}

void DictationHUDViewModel::openFrontendPage(const QString &path)
{
    // The path is appended to the base as text before parsing; an address that isn't a web page is
    // logged, not opened.
    const QUrl address(frontendBaseAddress() + path, QUrl::StrictMode);
    // FRONTEND_HOST comes from outside: only a web page is opened, nothing that starts a program.
    const QString scheme = address.scheme().toLower();
    if (address.isValid() && (scheme == u"https" || scheme == u"http") && !address.host().isEmpty())
        m_dependencies.urlOpener->open(address);
    else
        debugLog("⚠️ Not a web page, not opened:", address.toString());
}

void DictationHUDViewModel::toggleExpanded()
{
    setIsExpanded(!m_isExpanded);
    // The expand or collapse callback follows the new value.
    call(m_isExpanded ? onExpand : onCollapse);
}

void DictationHUDViewModel::retry()
{
    // Only the error card offers it: a retry already under way is not started again.
    if (!m_state.is(DictationState::Kind::error))
        return;
    const std::shared_ptr<DictationSessionController> controller = m_sessionController;
    const auto again = [this](const char *what) {
        debugLog("🎤 Dictation:", what);
        setStreamingPreviewText(QString());
        setIsStreamingPreview(false);
        setFallbackNotice(std::nullopt);
        setState(DictationState::processing());
    };
    // The rewrite is preferred when the controller can still redo it; otherwise the recording is
    // transcribed again.
    if (m_isHistoryRetry) {
        // The same History entry again, by what failed: its words through the rewrite, or its
        // recording. No window waits for it, and the microphone has nothing to do with it.
        if (controller && controller->canRetryRewrite()) {
            again("Rewriting the History entry's words again");
            controller->retryRewrite();
        } else if (controller && controller->canRetryTranscription()) {
            again("Retrying the History entry's recording again");
            controller->retryTranscription();
        } else {
            debugLog("🎤 Dictation: Nothing of the History entry is left here to retry");
        }
        return;
    }
    // Only an error equal to failed(transcriptionFailed()) with a kept recording reuses the same
    // controller; every other error starts a new dictation.
    if (m_state == DictationState::failed(DictationError::transcriptionFailed()) && controller
        && controller->canRetryTranscription()) {
        again("Retrying the kept recording");
        controller->retryTranscription();
        return;
    }
    // The target survives the reset, or the retried dictation could never insert.
    const std::optional<DictationTarget> target = m_target;
    reset();
    if (target)
        setTarget(target->app);
    startDictation();
}

bool DictationHUDViewModel::isDictationUnderWay() const
{
    using Kind = DictationState::Kind;
    // Every kind except idle, inserted, error and cancelled counts as under way.
    return m_state.is(Kind::waitingForMicrophone) || m_state.is(Kind::listening) || m_state.is(Kind::processing)
        || m_state.is(Kind::inserting) || m_state.is(Kind::previewing);
}

bool DictationHUDViewModel::retryRecording(QList<float> samples, const HistoryItem &entry)
{
    // Refused while a dictation is under way or when there is no audio; true means the retry has
    // started.
    if (isDictationUnderWay() || samples.isEmpty())
        return false;
    debugLog("🎤 Dictation: Retrying a recording kept in History");
    reset();
    m_isHistoryRetry = true;
    // Every road ends in the preview or in a whole text, so none types into a window; the text
    // then goes to History (insertText()).
    m_holdsResultForPreview = true;
    // A stored mode that doesn't parse leaves the current mode unchanged.
    if (const std::optional<DictationRewriteMode> mode
        = entry.rewriteMode ? fromRaw<DictationRewriteMode>(*entry.rewriteMode) : std::nullopt)
        setSelectedRewriteMode(*mode);
    // The persona of the failed dictation, when it is still there by that name.
    if (entry.personaName && (!m_selectedPersona || m_selectedPersona->name != *entry.personaName)) {
        // The first persona with that name is taken; with none, the current selection stays.
        const auto persona
            = std::find_if(m_personas.cbegin(), m_personas.cend(),
                           [&entry](const PersonaResponse &candidate) { return candidate.name == *entry.personaName; });
        if (persona != m_personas.cend())
            setSelectedPersona(*persona);
    }
    setState(DictationState::processing());
    m_sessionController = m_dependencies.controllerFactory(*this);
    // Held here too, as at a start: the controller may end itself through this view model.
    const std::shared_ptr<DictationSessionController> controller = m_sessionController;
    controller->retryRecording(std::move(samples), entry.id);
    return true;
}

void DictationHUDViewModel::dismissPreview()
{
    // reset() says idle before it lets the controller go, which would then see nothing at work.
    if (auto released = std::exchange(m_sessionController, nullptr))
        released->cancel();
    reset();
}

void DictationHUDViewModel::reset()
{
    // Idle is set first, which also drops any waiting preview action through setState.
    setState(DictationState::idle());
    setIsExpanded(false);
    setAudioLevel(0);
    m_target.reset();
    // A controller released while still at work would report into the next dictation's HUD.
    if (auto released = std::exchange(m_sessionController, nullptr))
        released->cancel();
    setStreamingPreviewText(QString());
    setIsStreamingPreview(false);
    setPreviewActionWaiting(std::nullopt);
    m_holdsResultForPreview = false;
    m_textKeptInField.clear();
    m_isHistoryRetry = false;
    setFallbackNotice(std::nullopt);
    // With the target cleared, the defaults reload from the global config.
    loadSessionDefaults();
}

void DictationHUDViewModel::updateAudioLevel(float level)
{
    setAudioLevel(level);
    m_audioLevelHistory.append(level);
    // Keeps only the latest levelHistoryLength values: each append past that length drops the
    // oldest one.
    if (m_audioLevelHistory.size() > levelHistoryLength)
        m_audioLevelHistory.removeFirst();
    Q_EMIT audioLevelHistoryChanged();
}

void DictationHUDViewModel::postOpenPreferencesForApp(const QString &bundleId)
{
    DictationNotifier::shared().postOpenPreferencesForApp(bundleId);
}

} // namespace quill
