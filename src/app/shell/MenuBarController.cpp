#include "app/shell/MenuBarController.h"

#include "app/shell/ShellWindow.h"
#include "app/shell/StatusItem.h"
#include "desktop/HotkeyManager.h"
#include "desktop/TextOutputManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationNotifier.h"
#include "dictation/TaskHelpers.h"
#include "dictation/ToastPresenter.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"
#include "service/APIError.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/HistoryStore.h"
#include "speech/WhisperModelManager.h"

#include <QActionGroup>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace quill {

MenuBarController::MenuBarController(Services services, Hud hud, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_hud(std::move(hud))
{
    m_menu = new QMenu;
    // The signed-out form until the first rebuild, so the tray never offers an empty menu.
    addItems(m_menu, menuModel());
    if (m_services.models)
        connect(m_services.models, &WhisperModelManager::downloadingModelsChanged, this,
                &MenuBarController::requestRebuild);
    connect(m_services.config, &AppConfigStore::sttConfigChanged, this, &MenuBarController::requestRebuild);
    connect(m_services.config, &AppConfigStore::globalDefaultsChanged, this, &MenuBarController::requestRebuild);
    connect(m_services.auth, &AuthenticationManager::storedKeysStateChanged, this, &MenuBarController::requestRebuild);
    requestRebuild();
    m_statusItem = new StatusItem(m_menu, m_services.trayGracePeriod, this);
    connect(m_statusItem, &StatusItem::trayMissing, this, &MenuBarController::showTrayNotice);

    if (m_services.prewarmRecorder)
        detachTask(m_services.prewarmRecorder(), "Recorder pre-warm");
    installDismissHook();

    DictationNotifier &notifier = DictationNotifier::shared();
    connect(&notifier, &DictationNotifier::openPreferencesForApp, this, [this](const QString &bundleId) {
        if (!bundleId.isEmpty())
            m_services.config->setPendingAppSelection(bundleId);
        openPreferences(PreferenceTab::dictation);
    });
    connect(&notifier, &DictationNotifier::openPreferencesTranscription, this,
            [this] { openPreferences(PreferenceTab::transcription); });
}

MenuBarController::~MenuBarController()
{
    delete m_preferencesWindow;
    delete m_onboardingWindow;
    // Parentless like the windows: nothing else would delete it.
    delete m_trayNotice;
    delete m_menu;
}

void MenuBarController::requestRebuild()
{
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    // Never under a triggered action's own call: clearing the menu deletes that action.
    QMetaObject::invokeMethod(this, &MenuBarController::rebuildMenu, Qt::QueuedConnection);
}

StatusMenuState MenuBarController::menuState() const
{
    StatusMenuState state;
    const bool signedIn = m_services.auth->isAuthenticated();
    state.isAuthenticated = signedIn;
    state.keyHeldBack = m_services.auth->keyringProblem().has_value();
    state.keyringLocked = m_services.auth->isKeyringLocked();
    state.retryingKeyring = m_services.auth->isLoadingStoredKeys();
    state.hasUsableAPIKey = m_services.auth->hasUsableAPIKey();
    state.hasOpenAIKey = m_services.auth->hasOpenAIKey();
    if (m_services.models) {
        state.downloadedModels = m_services.models->downloadedModels();
        state.downloading = !m_services.models->downloadingModels().isEmpty();
    }
    state.sttConfig = m_services.config->sttConfig();
    state.globalDefaults = m_services.config->globalDefaults();
    // Kept across a sign-out, but shown only signed in.
    if (signedIn) {
        state.personas = m_cachedPersonas;
        state.knowledgeCards = m_cachedKnowledgeCards;
    }
    // Enabled as the General tab's button is: the update manager answers a request it can't run
    // now itself (the running check brought forward, or a build that doesn't check says so).
    state.canCheckForUpdates = bool(m_services.checkForUpdates);
    state.canExportDiagnostics = bool(m_services.exportDiagnostics);
    if (m_services.hotkeys)
        state.dictationShortcut = m_services.hotkeys->assignedTrigger(HotkeyManager::dictationShortcutId);
    state.dictation = dictationMenuChoice();
    return state;
}

DictationMenuChoice MenuBarController::dictationMenuChoice() const
{
    if (!m_hud.viewModel)
        return DictationMenuChoice::start;
    switch (m_hud.viewModel->state().kind) {
    case DictationState::Kind::listening:
        return DictationMenuChoice::stop;
    case DictationState::Kind::waitingForMicrophone:
    case DictationState::Kind::processing:
    case DictationState::Kind::inserting:
        return DictationMenuChoice::cancel;
    default:
        return DictationMenuChoice::start;
    }
}

void MenuBarController::rebuildMenu()
{
    m_rebuildPending = false;
    ++m_rebuildCount;
    m_shownDictationChoice = dictationMenuChoice();
    m_menu->clear();
    // clear() deletes the actions the menu owns, not the submenus and groups it holds.
    qDeleteAll(std::exchange(m_submenus, {}));
    qDeleteAll(std::exchange(m_actionGroups, {}));
    addItems(m_menu, menuModel());
    // The icon says it too, to whoever only points at it.
    if (m_statusItem && m_statusItem->icon()) {
        const AuthenticationManager &auth = *m_services.auth;
        const bool heldBack = !auth.isAuthenticated() && auth.keyringProblem();
        m_statusItem->icon()->setToolTip(
            heldBack ? QStringLiteral("Quillbend Parlex — your key can't be read from the keyring yet")
                     : QStringLiteral("Quillbend Parlex"));
    }
}

void MenuBarController::addItems(QMenu *menu, const QList<StatusMenuItem> &items)
{
    // A menu's exclusive choices form one group: radio items, and a click never unmarks one.
    QActionGroup *choices = nullptr;
    for (const StatusMenuItem &item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        const QString title = StatusMenuModel::escapedTitle(item.title);
        QAction *action = nullptr;
        if (!item.submenu.isEmpty()) {
            auto *submenu = new QMenu(title, m_menu);
            m_submenus.append(submenu);
            addItems(submenu, item.submenu);
            action = menu->addMenu(submenu);
        } else {
            action = menu->addAction(title);
        }
        action->setEnabled(item.enabled);
        action->setCheckable(item.checkable);
        if (item.exclusive) {
            if (!choices) {
                choices = new QActionGroup(m_menu);
                choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
                m_actionGroups.append(choices);
            }
            choices->addAction(action);
        }
        action->setChecked(item.checked);
        if (!item.value.isEmpty())
            action->setData(item.value);
        if (!item.shortcut.isEmpty())
            action->setShortcut(QKeySequence(item.shortcut));
        if (item.action == StatusMenuAction::checkForUpdates)
            m_updateMenuItem = action;
        if (item.action != StatusMenuAction::none && item.submenu.isEmpty())
            connect(action, &QAction::triggered, this,
                    [this, what = item.action, value = item.value] { perform(what, value); });
    }
}

void MenuBarController::setCanCheckForUpdates(bool canCheck)
{
    // The item no longer follows the updater's state (see menuState()); kept for the caller.
    Q_UNUSED(canCheck);
}

void MenuBarController::changeSttConfig(const std::function<void(STTConfig &)> &change)
{
    STTConfig config = m_services.config->sttConfig();
    change(config);
    m_services.config->setSttConfig(config);
    m_services.config->save();
}

void MenuBarController::changeGlobalDefaults(const std::function<void(GlobalDefaults &)> &change)
{
    GlobalDefaults defaults = m_services.config->globalDefaults();
    change(defaults);
    m_services.config->setGlobalDefaults(defaults);
    m_services.config->save();
}

void MenuBarController::perform(StatusMenuAction action, const QString &value)
{
    const auto selectService = [this](STTServiceType service, std::optional<OpenAIWhisperMode> mode = {},
                                      std::optional<WhisperKitModel> model = {}) {
        changeSttConfig([&](STTConfig &config) {
            if (mode)
                config.openAIWhisperMode = *mode;
            if (model)
                config.whisperKitModel = *model;
            config.selectedService = service;
            config.userSelectedService = true;
        });
    };
    switch (action) {
    case StatusMenuAction::none:
        return;
    case StatusMenuAction::startDictation:
        // No target: the text goes to the window in front when it is inserted, the one the
        // closing menu handed the focus back to.
        startDictation(std::nullopt);
        return;
    case StatusMenuAction::stopDictation:
        stopDictation();
        return;
    case StatusMenuAction::cancelDictation:
        if (m_hud.viewModel)
            m_hud.viewModel->cancelDictation();
        m_isDictationActive = false;
        clearHotkeyFlag();
        return;
    case StatusMenuAction::retryKeyring:
        detachTask(m_services.auth->retryStoredKeys(), "Keyring retry");
        return;
    case StatusMenuAction::selectWhisperKit:
        selectService(STTServiceType::whisperKitLocal);
        break;
    case StatusMenuAction::selectWhisperKitModel: {
        const std::optional<WhisperKitModel> model = fromRaw<WhisperKitModel>(value);
        if (!model)
            return;
        selectService(STTServiceType::whisperKitLocal, std::nullopt, model);
        break;
    }
    case StatusMenuAction::selectAppleSpeech:
        selectService(STTServiceType::appleSpeech);
        break;
    case StatusMenuAction::selectOpenAIBackend:
        selectService(STTServiceType::openAIWhisper, OpenAIWhisperMode::backendRouted);
        break;
    case StatusMenuAction::selectOpenAIBYOK:
        selectService(STTServiceType::openAIWhisper, OpenAIWhisperMode::byok);
        break;
    case StatusMenuAction::selectRewriteMode: {
        const std::optional<DictationRewriteMode> mode = fromRaw<DictationRewriteMode>(value);
        if (!mode)
            return;
        changeGlobalDefaults([&](GlobalDefaults &defaults) { defaults.rewriteMode = *mode; });
        break;
    }
    case StatusMenuAction::selectPersona:
        selectPersona(value);
        break;
    case StatusMenuAction::refreshPersonas:
        detachTask(loadPersonasAndCards(), "Persona refresh");
        return;
    case StatusMenuAction::toggleKnowledgeCard:
        if (value.isEmpty())
            return;
        changeGlobalDefaults([&](GlobalDefaults &defaults) {
            if (defaults.defaultKnowledgeCardIds.contains(value))
                defaults.defaultKnowledgeCardIds.removeAll(value);
            else
                defaults.defaultKnowledgeCardIds.append(value);
        });
        break;
    case StatusMenuAction::openPreferences:
        openPreferences(PreferenceTab::dictation);
        return;
    case StatusMenuAction::checkForUpdates:
        if (m_services.checkForUpdates)
            m_services.checkForUpdates();
        return;
    case StatusMenuAction::exportDiagnostics:
        if (m_services.exportDiagnostics)
            m_services.exportDiagnostics();
        return;
    case StatusMenuAction::quit:
        QCoreApplication::quit();
        return;
    }
    // A checkable item flips its own mark when clicked; a choice that changed nothing publishes
    // nothing, so the menu is drawn again from the stored settings either way.
    requestRebuild();
}

std::optional<QString> MenuBarController::shownPersonaId() const
{
    const std::optional<QString> &chosen = m_services.config->globalDefaults().defaultPersonaId;
    if (chosen && !chosen->isEmpty())
        return chosen;
    if (!m_cachedPersonas.isEmpty())
        return m_cachedPersonas.first().personaId;
    return std::nullopt;
}

QCoro::Task<std::optional<QList<KnowledgeCardResponse>>> MenuBarController::loadKnowledgeCards(QString personaId)
{
    std::optional<QList<KnowledgeCardResponse>> result;
    try {
        const std::shared_ptr<QuillbendAPIClientProtocol> client = m_services.makeAPIClient
            ? m_services.makeAPIClient()
            : std::make_shared<QuillbendAPIClient>(*m_services.auth);
        auto request = client->fetchKnowledgeCards(personaId);
        QList<KnowledgeCardResponse> cards = co_await std::move(request);
        result = std::move(cards);
    } catch (const std::exception &error) {
        debugLog("❌ Knowledge cards for the menu failed:", QString::fromUtf8(error.what()));
    }
    co_return result;
}

QCoro::Task<> MenuBarController::loadPersonasAndCards()
{
    QPointer<MenuBarController> self(this);
    const quint64 personaSerial = ++m_personaLoadSerial;
    const quint64 cardSerial = ++m_cardLoadSerial;
    QList<PersonaResponse> personas;
    try {
        const std::shared_ptr<QuillbendAPIClientProtocol> client = m_services.makeAPIClient
            ? m_services.makeAPIClient()
            : std::make_shared<QuillbendAPIClient>(*m_services.auth);
        auto request = client->fetchPersonas();
        personas = co_await std::move(request);
    } catch (const std::exception &error) {
        debugLog("❌ Personas for the menu failed:", QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self || personaSerial != self->m_personaLoadSerial)
        co_return;
    m_cachedPersonas = personas;
    const std::optional<QString> personaId = shownPersonaId();
    if (personaId && cardSerial == m_cardLoadSerial) {
        auto request = loadKnowledgeCards(*personaId);
        const std::optional<QList<KnowledgeCardResponse>> cards = co_await std::move(request);
        if (!self)
            co_return;
        // A later load, or a persona chosen meanwhile, owns the card list now.
        if (cardSerial == m_cardLoadSerial && shownPersonaId() == personaId)
            m_cachedKnowledgeCards = cards.value_or(QList<KnowledgeCardResponse> {});
    }
    debugLog("📋 Personas for the menu loaded:", m_cachedPersonas.size());
    requestRebuild();
}

void MenuBarController::selectPersona(const QString &personaId)
{
    if (personaId.isEmpty()) {
        // The service's default persona: its cards are not the user's choice to keep, as in the
        // preferences.
        ++m_cardLoadSerial;
        changeGlobalDefaults([](GlobalDefaults &defaults) {
            defaults.defaultPersonaId.reset();
            defaults.defaultKnowledgeCardIds.clear();
        });
        // The cards shown become those of the persona shown in its place.
        detachTask(loadPersonasAndCards(), "Personas and cards after choosing none");
        return;
    }
    changeGlobalDefaults([&](GlobalDefaults &defaults) { defaults.defaultPersonaId = personaId; });
    detachTask(loadCardsForSelectedPersona(personaId, ++m_cardLoadSerial), "Knowledge cards of the chosen persona");
}

QCoro::Task<> MenuBarController::loadCardsForSelectedPersona(QString personaId, quint64 serial)
{
    QPointer<MenuBarController> self(this);
    auto request = loadKnowledgeCards(personaId);
    const std::optional<QList<KnowledgeCardResponse>> cards = co_await std::move(request);
    if (!self)
        co_return;
    // Only the newest load, for the persona still chosen, may touch the cards and the selection:
    // a slow answer for an earlier choice would prune the later choice's cards.
    if (serial != m_cardLoadSerial || m_services.config->globalDefaults().defaultPersonaId != personaId)
        co_return;
    m_cachedKnowledgeCards = cards.value_or(QList<KnowledgeCardResponse> {});
    // Pruned only against a list that came: a failed load keeps the selection.
    if (cards) {
        QSet<QString> known;
        for (const KnowledgeCardResponse &card : *cards)
            known.insert(card.knowledgeCardId);
        QStringList kept = m_services.config->globalDefaults().defaultKnowledgeCardIds;
        const qsizetype removed = kept.removeIf([&](const QString &id) { return !known.contains(id); });
        if (removed > 0)
            changeGlobalDefaults([&](GlobalDefaults &defaults) { defaults.defaultKnowledgeCardIds = kept; });
    }
    requestRebuild();
}

void MenuBarController::toast(const QString &message, std::function<void()> onTap)
{
    if (m_services.toasts)
        m_services.toasts->show(message, std::move(onTap), shortcutToastSeconds);
}

void MenuBarController::pasteLastTranscription()
{
    if (!m_services.auth->isAuthenticated()) {
        toast(QStringLiteral("Please sign in first"));
        return;
    }
    const std::optional<HistoryItem> item = m_services.history ? m_services.history->mostRecentItem() : std::nullopt;
    if (!item) {
        toast(QStringLiteral("No transcription history"));
        return;
    }
    const std::optional<RunningApplication> front
        = m_services.workspace ? m_services.workspace->frontmostApplication() : std::nullopt;
    const QString bundleId = front ? front->identifier : QString();
    const OutputMode mode = m_services.config->effectiveConfig(bundleId).outputMode;
    if (mode == OutputMode::copyOnly) {
        // The user's own copy: it replaces whatever was there, for good.
        m_services.pasteboard->write({{QStringLiteral("text/plain"), item->text.toUtf8()}},
                                     Pasteboard::WriteKind::userCopy);
        toast(QStringLiteral("Copied to clipboard"));
        return;
    }
    if (!m_services.textOutput || !m_services.permissions || !m_services.permissions->isAccessibilityTrusted()) {
        toast(QStringLiteral("Pasting needs an X11 session with the XTest and XInput extensions"));
        return;
    }
    // Into the window in front at the press, once the insertions before it (a stream still
    // typing) are done; nowhere else if the user went on to another window meanwhile.
    detachTask(
        [](QPointer<MenuBarController> self, TextOutputManager *output, QString text,
           std::optional<RunningApplication> target) -> QCoro::Task<> {
            const bool inserted = co_await output->insertText(std::move(text), std::move(target));
            if (!inserted && self) {
                const QString problem = output->problem();
                self->toast(problem.isEmpty() ? QStringLiteral("Couldn't paste: the window changed") : problem);
            }
        }(QPointer<MenuBarController>(this), m_services.textOutput, item->text, front),
        "Paste of the last transcription");
}

void MenuBarController::setOverlayEnabled(bool enabled)
{
    requestRebuild();
    if (enabled)
        detachTask(loadPersonasAndCards(), "Personas and cards for the menu");
}

void MenuBarController::installDismissHook()
{
    DictationHUDViewModel *viewModel = m_hud.viewModel;
    if (!viewModel)
        return;
    // So after every dismissal the next press of the shortcut is a start, whatever the mode.
    auto previous = viewModel->onDismiss;
    QPointer<MenuBarController> self(this);
    // An error ends the dictation for the shortcut: its next press (in toggle mode too) is the
    // one that closes the error and starts afresh, and a release does nothing.
    connect(viewModel, &DictationHUDViewModel::stateChanged, this, [this, viewModel] {
        if (viewModel->state().is(DictationState::Kind::error) && pressDismissesErrors())
            clearHotkeyFlag();
        // The menu's dictation item follows the HUD's buttons; a preview's pieces change nothing.
        if (dictationMenuChoice() != m_shownDictationChoice)
            requestRebuild();
    });
    viewModel->onDismiss = [previous, self] {
        if (previous)
            previous();
        if (!self)
            return;
        self->m_isDictationActive = false;
        self->clearHotkeyFlag();
    };
}

bool MenuBarController::pressDismissesErrors() const
{
    return m_services.hotkeys && m_services.hotkeys->route() != ShortcutRoute::keyGrabs;
}

void MenuBarController::clearHotkeyFlag()
{
    if (m_services.hotkeys)
        m_services.hotkeys->setDictationActive(false);
}

void MenuBarController::startDictation(const std::optional<RunningApplication> &target)
{
    if (!m_services.auth->isAuthenticated()) {
        if (m_services.latencyTracker && m_services.latencyTracker->isSessionActive())
            m_services.latencyTracker->reset();
        return;
    }
    DictationHUDViewModel *viewModel = m_hud.viewModel;
    // The HUD busy with a dictation the shortcut didn't start (History's Retry of a kept
    // recording): the user's new words come first and are said only once, while the recording
    // stays in History to retry again. The old text must never meet the window in front.
    if (viewModel && (viewModel->isHistoryRetry() || (!m_isDictationActive && viewModel->isDictationUnderWay()))) {
        const bool retryStopped = viewModel->isHistoryRetry() && viewModel->isDictationUnderWay();
        viewModel->reset();
        m_isDictationActive = false;
        if (retryStopped) {
            debugLog("🎤 Dictation: A retry from History gave way to a new dictation");
            toast(retryStoppedNotice);
        }
    }
    if (viewModel) {
        using Kind = DictationState::Kind;
        switch (viewModel->state().kind) {
        case Kind::inserted:
        case Kind::previewing:
            if (m_isDictationActive)
                return;
            break;
        case Kind::listening:
            if (m_isDictationActive) {
                stopDictation();
                return;
            }
            break;
        // Before the microphone captures there is nothing to stop: the press cancels, as the
        // tray's item says.
        case Kind::waitingForMicrophone:
        case Kind::processing:
        case Kind::inserting:
            if (m_isDictationActive) {
                viewModel->cancelDictation();
                m_isDictationActive = false;
                // In toggle mode the manager's flag would make the next press an end.
                clearHotkeyFlag();
                return;
            }
            break;
        case Kind::error:
            // Where Escape can't reach us (the commands; native windows on the portal's route) the
            // press is the keyboard's only way out of an error: it closes it and starts afresh.
            if (!pressDismissesErrors()) {
                if (m_isDictationActive)
                    return;
                viewModel->reset();
                break;
            }
            // Closed as its × closes it, which clears the flags; this press is then the next
            // dictation's start, for the hotkey manager too.
            viewModel->reset();
            if (viewModel->onDismiss)
                viewModel->onDismiss();
            m_services.hotkeys->setDictationActive(true);
            break;
        case Kind::idle:
        case Kind::cancelled:
        case Kind::transcribed:
            // Reset also without the flag: a shortcut cancel clears it while the view model still
            // shows the cancel, and a press then must start afresh, not meet the old state.
            viewModel->reset();
            if (m_isDictationActive) {
                m_isDictationActive = false;
                clearHotkeyFlag();
            }
            break;
        }
    }
    m_isDictationActive = true;
    if (viewModel) {
        viewModel->setTarget(target);
        viewModel->startDictation();
    }
    if (m_hud.show)
        m_hud.show(target);
}

void MenuBarController::stopDictation()
{
    if (!m_services.auth->isAuthenticated()) {
        m_isDictationActive = false;
        return;
    }
    if (!m_hud.viewModel)
        return;
    m_hud.viewModel->stopDictation();
    // A stop before the microphone captured cancels: the next press starts afresh.
    if (m_hud.viewModel->state().is(DictationState::Kind::cancelled)) {
        m_isDictationActive = false;
        clearHotkeyFlag();
    }
}

void MenuBarController::openPreferences(PreferenceTab tab)
{
    // The tab counts only for a new window: a shown one keeps the tab the user left it on.
    if (!m_preferencesWindow) {
        m_preferencesWindow = new ShellWindow(QStringLiteral("Quillbend Parlex Preferences"), QSize(700, 500), true);
        connect(m_preferencesWindow, &ShellWindow::closing, this, &MenuBarController::preferencesWillClose);
        auto *layout = new QVBoxLayout(m_preferencesWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new PreferencesView(tab, m_services.preferenceTabs, m_preferencesWindow));
    }
    m_services.activation->activate(m_preferencesWindow);
}

void MenuBarController::showOnboardingWindow()
{
    if (!m_onboardingWindow) {
        m_onboardingWindow = new ShellWindow(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
        if (m_services.fillOnboardingWindow)
            m_services.fillOnboardingWindow(m_onboardingWindow);
        // Heard only once the onboarding exists: before, nothing can have posted them.
        DictationNotifier &notifier = DictationNotifier::shared();
        connect(&notifier, &DictationNotifier::openPreferencesHotkeys, this,
                [this] { openPreferences(PreferenceTab::general); });
        connect(&notifier, &DictationNotifier::closeOnboarding, this, &MenuBarController::closeOnboardingWindow);
    }
    m_services.activation->activate(m_onboardingWindow);
}

void MenuBarController::closeOnboardingWindow()
{
    if (m_onboardingWindow)
        m_onboardingWindow->close();
    m_services.activation->setAccessory();
}

QWidget *MenuBarController::visibleWindow() const
{
    if (m_preferencesWindow && m_preferencesWindow->isVisible())
        return m_preferencesWindow;
    if (m_onboardingWindow && m_onboardingWindow->isVisible())
        return m_onboardingWindow;
    return nullptr;
}

void MenuBarController::showTrayNotice()
{
    if (m_trayNoticeShown || m_statusItem->trayAvailable())
        return;
    // Never over the onboarding: it comes once that window is closed.
    if (m_onboardingWindow && m_onboardingWindow->isVisible()) {
        // Queued: the window is still visible while it reports its closing.
        connect(m_onboardingWindow, &ShellWindow::closing, this, &MenuBarController::showTrayNotice,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    m_trayNoticeShown = true;
    auto *notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Quillbend Parlex"),
                                   QStringLiteral("No system tray found"));
    notice->setInformativeText(trayNoticeText());
    // The desktop's answer about its shortcuts may come while the notice is up.
    if (HotkeyManager *hotkeys = m_services.hotkeys) {
        const auto reword = [notice, this] { notice->setInformativeText(trayNoticeText()); };
        connect(hotkeys, &HotkeyManager::shortcutsProblemChanged, notice, reword);
        connect(hotkeys, &HotkeyManager::assignedTriggersChanged, notice, reword);
    }
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowModality(Qt::NonModal);
    // It may come while the user dictates into another window: it never takes the focus.
    notice->setAttribute(Qt::WA_ShowWithoutActivating);
    QPushButton *preferences = notice->addButton(QStringLiteral("Open Preferences"), QMessageBox::YesRole);
    QPushButton *quit = notice->addButton(QStringLiteral("Quit Quillbend Parlex"), QMessageBox::DestructiveRole);
    notice->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    connect(notice, &QMessageBox::buttonClicked, this, [this, preferences, quit](QAbstractButton *button) {
        if (button == preferences)
            openPreferences(PreferenceTab::dictation);
        else if (button == quit)
            QCoreApplication::quit();
    });
    m_trayNotice = notice;
    notice->show();
}

QString MenuBarController::trayNoticeText() const
{
    const QString missing = QStringLiteral(
        "Quillbend Parlex is running, but this desktop shows no system tray, so its menu is out of reach. ");
    const QString again = QStringLiteral("start Quillbend Parlex again to open its preferences.");
    // Where no shortcut of ours reaches the application, only the bound command starts a dictation.
    if (m_services.hotkeys && !m_services.hotkeys->dictationShortcutWorks())
        return missing
            + QStringLiteral("To dictate, bind the command shown in Preferences → General as a custom shortcut in "
                             "your desktop's keyboard settings; ")
            + again;
    return missing + QStringLiteral("The dictation shortcut works as usual; ") + again;
}

void MenuBarController::preferencesWillClose()
{
    m_services.activation->setAccessory();
    // Restarted after the window is gone, without an alert.
    QTimer::singleShot(0, this, [this] {
        if (!m_services.auth->isAuthenticated() || !m_services.hotkeys)
            return;
        m_services.hotkeys->stop();
        m_services.hotkeys->start();
    });
}

} // namespace quill
