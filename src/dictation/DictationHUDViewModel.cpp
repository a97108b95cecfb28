#include "dictation/DictationHUDViewModel.h"

#include "dictation/DictationNotifier.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "dictation/UrlOpener.h"
#include "platform/Clock.h"
#include "service/ServiceEndpoints.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/EffectiveConfig.h"
#include "settings/Graphemes.h"

#include <QCoroTimer>

namespace quill {

DictationHUDViewModelDependencies DictationHUDViewModelDependencies::shared()
{
    DictationHUDViewModelDependencies dependencies;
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
    if (auto controller = std::exchange(m_sessionController, nullptr))
        controller->cancel();
}

void DictationHUDViewModel::setState(const DictationState &state)
{
    // A preview's pieces would repeat the line for each.
    if (!state.is(DictationState::Kind::previewing) || !m_state.is(DictationState::Kind::previewing))
        debugLog("🎤 Dictation: State", describe(state));
    m_state = state;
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

void DictationHUDViewModel::setSelectedPersona(const std::optional<PersonaResponse> &value)
{
    m_selectedPersona = value;
    Q_EMIT selectedPersonaChanged();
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

void DictationHUDViewModel::loadSessionDefaults()
{
    m_isLoadingDefaults = true;
    const AppConfigStore &config = *m_dependencies.config;
    const EffectiveConfig effective = m_target && !m_target->bundleId.isEmpty()
        ? config.effectiveConfig(m_target->bundleId)
        : EffectiveConfig::merge(config.globalDefaults(), std::nullopt);
    setSessionPersonaId(effective.personaId);
    setSelectedRewriteMode(effective.rewriteMode);
    m_isLoadingDefaults = false;
}

QCoro::Task<> DictationHUDViewModel::loadPersonas()
{
    // The persona list arrives with the session options.
    co_return;
}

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

void DictationHUDViewModel::startDictation()
{
    if (!m_state.is(DictationState::Kind::idle))
        return;
    setAudioLevelHistory(QList<float>(levelHistoryLength, 0.0f));
    setAudioLevel(0);
    if (!m_selectedPersona) {
        detachTask(
            [](QPointer<DictationHUDViewModel> self) -> QCoro::Task<> {
                co_await NextEventLoopTurn {};
                if (self)
                    co_await self->loadPersonas();
            }(this),
            "Loading personas");
    }
    setState(DictationState::listening());
    m_sessionController = m_dependencies.controllerFactory(*this);
    // Held here too: the controller may cancel itself through this view model while starting.
    const std::shared_ptr<DictationSessionController> controller = m_sessionController;
    controller->startDictation();
}

void DictationHUDViewModel::stopDictation()
{
    if (!m_state.is(DictationState::Kind::listening))
        return;
    setState(DictationState::processing());
    if (m_sessionController)
        m_sessionController->stopDictation();
}

void DictationHUDViewModel::handleRecordingAutoFinished()
{
    if (m_state.is(DictationState::Kind::listening))
        setState(DictationState::processing());
}

void DictationHUDViewModel::cancelDictation()
{
    if (m_state.is(DictationState::Kind::idle) || m_state.is(DictationState::Kind::cancelled))
        return;
    debugLog("🎤 Dictation: Cancelled from state", describe(m_state));
    if (m_dependencies.latencyTracker->currentSessionId())
        m_dependencies.latencyTracker->reset();
    if (m_sessionController)
        m_sessionController->cancel();
    setState(DictationState::cancelled());
    scheduleDismissal(Dismissal::cancelled);
}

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
    if (mode == DictationOutputMode::previewBeforeInsert) {
        debugLog("🎤 Dictation: Transitioning to preview state with", graphemeCount(text), "chars");
        setState(DictationState::previewing(text));
        call(onTransitionToPreview);
    } else {
        insertText(text);
    }
}

void DictationHUDViewModel::handleError(const DictationError &error)
{
    if (m_state.is(DictationState::Kind::cancelled)) {
        debugLog("🎤 Dictation: Ignoring error (already cancelled)");
        return;
    }
    setState(DictationState::failed(error));
}

void DictationHUDViewModel::startStreamingPreview()
{
    setStreamingPreviewText(QString());
    setIsStreamingPreview(true);
    setState(DictationState::previewing(QString()));
    call(onTransitionToPreview);
    debugLog("🎤 Dictation: Started streaming preview");
}

void DictationHUDViewModel::appendStreamingPreview(const QString &chunk)
{
    if (!m_isStreamingPreview)
        return;
    setStreamingPreviewText(m_streamingPreviewText + chunk);
    setState(DictationState::previewing(m_streamingPreviewText));
}

void DictationHUDViewModel::finishStreamingPreview()
{
    setIsStreamingPreview(false);
    debugLog("🎤 Dictation: Finished streaming preview (" + QString::number(graphemeCount(m_streamingPreviewText))
             + " chars)");
}

void DictationHUDViewModel::resetStreamingPreview()
{
    setStreamingPreviewText(QString());
    setIsStreamingPreview(false);
    debugLog("🎤 Dictation: Reset streaming preview");
}

void DictationHUDViewModel::insertText(const QString &text)
{
    // Pieces still streaming in would pull the HUD back to the preview and offer a second Insert.
    if (m_isStreamingPreview)
        setIsStreamingPreview(false);
    setState(DictationState::inserting());
    detachTask(runInsertion(this, m_sessionController, text), "Inserting the result");
}

QCoro::Task<> DictationHUDViewModel::runInsertion(QPointer<DictationHUDViewModel> self,
                                                  std::shared_ptr<DictationSessionController> controller, QString text)
{
    co_await NextEventLoopTurn {};
    bool success = false;
    if (controller) {
        try {
            success = co_await controller->insertText(text);
        } catch (...) {
            success = false;
        }
    }
    if (self)
        self->finishInsertion(success);
}

void DictationHUDViewModel::finishInsertion(bool success)
{
    if (!m_state.is(DictationState::Kind::inserting))
        return;
    if (success) {
        setState(DictationState::inserted());
        scheduleDismissal(Dismissal::inserted);
    } else {
        setState(DictationState::failed(DictationError::insertionFailed()));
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
    if (!m_state.is(DictationState::Kind::cancelled)) {
        debugLog("🎤 Dictation: Skipping delayed dismiss (state changed to " + describe(m_state) + ")");
        return;
    }
    reset();
    call(onDismiss);
}

void DictationHUDViewModel::dismissIfStillInserted()
{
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

void DictationHUDViewModel::toggleExpanded()
{
    setIsExpanded(!m_isExpanded);
    call(m_isExpanded ? onExpand : onCollapse);
}

void DictationHUDViewModel::reset()
{
    setState(DictationState::idle());
    setIsExpanded(false);
    setAudioLevel(0);
    m_target.reset();
    // A controller released while still at work would report into the next dictation's HUD.
    if (auto released = std::exchange(m_sessionController, nullptr))
        released->cancel();
    setStreamingPreviewText(QString());
    setIsStreamingPreview(false);
    setFallbackNotice(std::nullopt);
    loadSessionDefaults();
}

void DictationHUDViewModel::updateAudioLevel(float level)
{
    setAudioLevel(level);
    m_audioLevelHistory.append(level);
    if (m_audioLevelHistory.size() > levelHistoryLength)
        m_audioLevelHistory.removeFirst();
    Q_EMIT audioLevelHistoryChanged();
}

void DictationHUDViewModel::postOpenPreferencesForApp(const QString &bundleId)
{
    DictationNotifier::shared().postOpenPreferencesForApp(bundleId);
}

} // namespace quill
